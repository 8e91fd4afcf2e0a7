#include "client/hooks/LoadDoorPursuit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/core/Log.h"

namespace Keel::Hooks {

std::vector<std::uint32_t> RankLoadDoorPursuers(std::vector<PursuerDistance> pursuers, std::int32_t limit) {
  // Deterministic on every client: distance, then id.
  std::sort(pursuers.begin(), pursuers.end(), [](const PursuerDistance& a, const PursuerDistance& b) {
    if (a.squaredDistance != b.squaredDistance) return a.squaredDistance < b.squaredDistance;
    return a.refId < b.refId;
  });
  std::vector<std::uint32_t> ranked;
  for (const PursuerDistance& pursuer : pursuers) {
    if (static_cast<std::int64_t>(ranked.size()) >= limit) break;
    ranked.push_back(pursuer.refId);
    Core::Log(Core::kLogDefault, "[Combat] refId=0x{:08X} ranked {} of {} to take the load door, {:.0f} units from it",
              pursuer.refId, ranked.size(), pursuers.size(), std::sqrt(pursuer.squaredDistance));
  }
  return ranked;
}

std::string LoadDoorTransitText(bool exterior, const std::string& worldSpaceEditorId, std::uint32_t cellFormId) {
  if (exterior) return "L_" + worldSpaceEditorId;
  return "L_" + fmt::format("{}-{:X}", "", cellFormId);
}

std::int32_t GridCoordinate(float coordinate) { return static_cast<std::int32_t>(std::floor(coordinate / 4096.0f)); }

}  // namespace Keel::Hooks
