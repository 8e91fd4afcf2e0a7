// Slot names and file names on arbitrary text: what decodes encodes back to the same name, and a
// parsed slot prints as the path it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/persistence/save_slot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Halyard::Relay::Persistence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string raw;
  if (SlotNames::TryDecode(text, raw) && SlotNames::Encode(raw) != text) std::abort();
  SaveSlot slot;
  if (SaveSlot::TryParse(text, slot) && (!slot.IsStorable() || slot.ToString() != text)) std::abort();
  return 0;
}
