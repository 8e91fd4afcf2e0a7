// The game-state report's JSON: the game's state, the player's place and facing, and the nearest
// objects of each kind with position, distance and direction. Built on the game thread from a
// snapshot already read on the engine thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/snippets/agent/AgentNames.h"
#include "client/snippets/agent/WorldReaders.h"

namespace Keel::GameAgent {

enum class AgentState : std::int32_t { InGameplay = 0, MainMenu = 1, Loading = 2, InGameplayWithMenu = 3 };

inline constexpr double ObjectScanRadius = 3500.0;
inline constexpr std::size_t MaxDoorsListed = 20;
inline constexpr std::size_t MaxObjectsListed = 10;

// The answer while loading or at the main menu, which needs no engine read.
std::string GameStateWithoutWorld(AgentState state);
// The answer in gameplay: "no cell" without a snapshot; `viewYaw` is absent when the controller's
// rotation could not be read.
std::string GameStateJson(const std::optional<WorldSnapshot>& snapshot, std::int32_t menuCode,
                          std::optional<double> viewYaw, DisplayNameCache& names);
// The cell's editor name, else its world key without a leading "LOC_FN_".
std::string HintKey(const Place& cell);
std::string ObjectLine(const NearbyObject& object, const WorldSnapshot& snapshot, DisplayNameCache& names);

}  // namespace Keel::GameAgent
