// The save archive reader on arbitrary bytes: every failure is invalid data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "native/errors.hpp"
#include "server/persistence/save_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)Halyard::Relay::Persistence::SaveArchive::Read(std::span(data, size));
  } catch (const Halyard::InvalidDataException&) {
  }
  return 0;
}
