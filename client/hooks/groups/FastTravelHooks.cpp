/*
 * Holds the game clock still while a fast travel runs. FastTravelExecute raises
 * t_timeAdvanceSuppressDepth around the game's travel function, and AdvanceGameClock drops the
 * calls that arrive while it is above zero. The two detours depend on each other: neither holds
 * the clock back alone.
 */
#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/HookThreadState.h"

namespace Keel::Hooks {

namespace fast_travel {

constexpr std::uint64_t kFastTravelExecute = Game::Offsets::FastTravelExecute;
constexpr std::uint64_t kAdvanceGameClock = Game::Offsets::AdvanceGameClock;

using ExecuteFn = void*(GAME_CALL*)(void*, void*, void*, void*);
using AdvanceFn = void(GAME_CALL*)(void*, void*, void*, void*);
ExecuteFn g_execute = nullptr;
AdvanceFn g_advance = nullptr;

// The shared world's clock is not skipped by one player's travel.
void* GAME_CALL FastTravelExecute(void* a, void* b, void* c, void* d) {
  void* result;
  {
    // The inner block limits the suppression to the game's travel call, so it has ended before the
    // log line is written.
    DepthScope suppress(t_timeAdvanceSuppressDepth);
    result = g_execute(a, b, c, d);
  }
  Core::Log(Core::kLogDefault, "[FastTravel] travel executed, time advance suppressed");
  return result;
}

void GAME_CALL AdvanceGameClock(void* a, void* b, void* c, void* d) {
  // A dropped call is not stored or made up for later.
  if (t_timeAdvanceSuppressDepth <= 0) g_advance(a, b, c, d);
}

}  // namespace fast_travel

HookGroup MakeFastTravelHooks(const HookContext&) {
  HookGroup group;
  group.AddDetourHook<&fast_travel::FastTravelExecute>(fast_travel::kFastTravelExecute, &fast_travel::g_execute,
                                                       HLY_W("FastTravelExecute"), true);
  group.AddDetourHook<&fast_travel::AdvanceGameClock>(fast_travel::kAdvanceGameClock, &fast_travel::g_advance,
                                                      HLY_W("AdvanceGameClock"), true);
  return group;
}

}  // namespace Keel::Hooks
