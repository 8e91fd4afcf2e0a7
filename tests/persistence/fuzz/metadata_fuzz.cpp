// "metadata.json" decoding on arbitrary bytes: every failure is invalid data, and what decodes
// encodes to a document that decodes stably (absent texts come back as "" once written as null).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/errors.hpp"
#include "server/persistence/save_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Halyard::Relay::Persistence::SaveMetadata;
  try {
    const SaveMetadata once = SaveMetadata::FromJson(SaveMetadata::ToJson(SaveMetadata::FromJson(std::span(data, size))));
    if (!(SaveMetadata::FromJson(SaveMetadata::ToJson(once)) == once)) std::abort();
  } catch (const Halyard::InvalidDataException&) {
  }
  return 0;
}
