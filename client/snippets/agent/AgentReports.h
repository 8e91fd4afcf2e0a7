// The game-state report's JSON: the game's state, the player's place and facing, and the nearest
// objects of each kind with position, distance and direction. Built on the game thread from a
// snapshot already read on the engine thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The session's players as JSON, ascending by id: the local one at the read's player point, others at
// their character (found through their actor's owner) or null. `sessionIds` are the session list's
// ids in list order; `filter` 0 lists everyone, else only that id (std::invalid_argument when the
// session has no such player).
std::string PlayersJson(const CharactersRead& read, std::uint16_t localId, const std::vector<std::uint16_t>& sessionIds,
                        const std::map<std::uint16_t, CharacterEntry>& characters, std::int64_t filter,
                        const std::function<std::string(std::uint16_t)>& nameOf);

}  // namespace Keel::GameAgent
