// Area and cell ids of the host game's interiors and exteriors. Every id built here is held as
// UTF-16 (form byte 1), as the clients build the same ids.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::Common::Corvale {

using Halyard::Api::Idents::AreaId;
using Halyard::Api::Idents::CellId;

struct CorvaleAreaIds {
  static constexpr std::string_view AreaMapPrefix = "L_";
  static constexpr std::string_view InteriorAreaMapName = "L_PersistentDungeon";

  // "L_PersistentDungeon-" + the reference id in upper-case hex without leading zeros.
  static AreaId BuildInterior(std::uint32_t cellRefId);
  // "L_" + the world space's editor id; more than 125 characters are too long for an id.
  static AreaId BuildExterior(std::string_view worldSpaceEditorId);
};

struct CorvaleCellIds {
  static constexpr std::string_view InteriorCellIdName = "interior";

  // The one cell id of every interior.
  static CellId Interior();
  // "x,y" in decimal.
  static CellId Exterior(std::int32_t x, std::int32_t y);
};

}  // namespace Halyard::Relay::Common::Corvale
