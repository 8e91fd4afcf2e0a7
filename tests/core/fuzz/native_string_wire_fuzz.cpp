// Reads fixed inline strings off arbitrary bytes: every input either decodes or raises
// InvalidOperationException, never reads past its input, and what decodes writes back and reads
// again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native/errors.hpp"
#include "server/core/native_string_wire.hpp"

namespace {

using namespace Quenby::Native::Container;

template <typename S>
void roundTrip(const std::uint8_t* data, std::size_t size) {
  Halyard::Core::ByteReader reader(data, size);
  while (!reader.atEnd()) {
    S value;
    try {
      value = NetSerializationExtensions::Deserialize<S>(reader);
    } catch (const Halyard::InvalidOperationException&) {
      return;
    }
    Halyard::Core::ByteWriter writer;
    NetSerializationExtensions::Serialize(value, writer);
    Halyard::Core::ByteReader again(writer.bytes());
    if (!(NetSerializationExtensions::Deserialize<S>(again) == value) || !again.atEnd()) std::abort();
    (void)value.ToManaged();
    (void)value.GetHashCode();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  roundTrip<NativeString256>(data, size);
  roundTrip<NativeString64>(data, size);
  return 0;
}
