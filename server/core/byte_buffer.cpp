/*
 * Words the reader's end-of-data error: needing 4 bytes at position 6 of 8 reports 2 left.
 */
#include "server/core/byte_buffer.hpp"

#include <string>

namespace Halyard::Core {

void ByteReader::throwEnd(std::size_t n) const {
  throw InvalidDataException("Unexpected end of data: " + std::to_string(n) + " bytes needed at position " +
                             std::to_string(pos_) + ", " + std::to_string(remaining()) + " left.");
}

}  // namespace Halyard::Core
