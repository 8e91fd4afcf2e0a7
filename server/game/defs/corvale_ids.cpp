/*
 * Builds area and cell ids as text that must match the clients' character for character.
 */
#include "server/game/defs/corvale_ids.hpp"

#include <cstdio>
#include <string>

namespace Halyard::Relay::Common::Corvale {

AreaId CorvaleAreaIds::BuildInterior(std::uint32_t cellRefId) {
  char hex[12];
  // Eight hex digits and the terminator fit in 12 bytes; 0x0001A2B3 gives
  // "L_PersistentDungeon-1A2B3".
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(cellRefId));
  std::string text(InteriorAreaMapName);
  text += '-';
  text += hex;
  return AreaId(text, true);
}

AreaId CorvaleAreaIds::BuildExterior(std::string_view worldSpaceEditorId) {
  std::string text(AreaMapPrefix);
  text += worldSpaceEditorId;
  return AreaId(text, true);
}

CellId CorvaleCellIds::Interior() { return CellId(InteriorCellIdName, true); }

// No space follows the comma: (-3, 12) becomes "-3,12".
CellId CorvaleCellIds::Exterior(std::int32_t x, std::int32_t y) {
  return CellId(std::to_string(x) + "," + std::to_string(y), true);
}

}  // namespace Halyard::Relay::Common::Corvale
