// The model of a hand-installed single detour: process-wide engine and trampoline, its own lines.
#pragma once

#include <cstdint>

#include "hly/platform.h"

namespace Keel::Hooks::ActorSetAvHook {

// The game's actor-value setter as the detour sees it.
using Fn = std::uint64_t(GAME_CALL*)(void* actor, std::uint32_t actorValue, float value, void* source);

void Install();
void Uninstall();
// The trampoline currently published (0 when removed), for diagnostics and tests.
std::uint64_t Trampoline();

}  // namespace Keel::Hooks::ActorSetAvHook
