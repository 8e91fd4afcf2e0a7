// Turning the player's view toward a point: from eye height, through the controller's rotation.
// Game thread.
#pragma once

#include <string>

#include "client/engine/ue/UFunctionCaller.h"
#include "client/snippets/agent/WorldReaders.h"

namespace Keel::GameAgent {

inline constexpr float EyeHeight = 110.0f;
inline constexpr float CharacterAimRaise = 100.0f;

// "Looking at {label}: {bearing}, {metres} m away."; std::runtime_error when the view cannot be turned.
std::string LookAt(Brig::Unreal::UFunctionCaller& caller, const Point& player, const Point& target,
                   const std::string& label);
// Where to aim at a snapshot object: people and creatures a little above their feet.
Point AimPoint(const WorldSnapshot& snapshot, std::uint32_t formId, Point at);

}  // namespace Keel::GameAgent
