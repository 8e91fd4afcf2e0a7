// Areas and cells the relay tests join and activate.
#pragma once

#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::Testing {

inline const Api::Idents::AreaId kHarbor("Harbor", false);
inline const Api::Idents::FullCellId kQuay(kHarbor, Api::Idents::CellId("Quay", false));

}  // namespace Halyard::Relay::Testing
