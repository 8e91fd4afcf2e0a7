/*
 * Raises an event for the managed client before the game docks or undocks an actor. Each detour
 * fills its event, hands it to Raise, which sends it under the type id registered for that event
 * type, and then runs the game's function. Exceptions thrown while the event is built or sent are
 * swallowed, so the game's function still runs and its result is returned.
 */
#include <Unreal/UObject.hpp>

#include <string>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace docking {

constexpr std::uint64_t kCommitDocking = Game::Offsets::CommitDocking;
constexpr std::uint64_t kCommitUndocking = Game::Offsets::CommitUndocking;
using DockFn = void*(GAME_CALL*)(void* actor, void* target);
DockFn g_dock = nullptr;
DockFn g_undock = nullptr;
const HookContext* g_context = nullptr;

// Null gives a placeholder, so the log line can be written for a missing actor or target.
std::string NameOf(void* object) {
  return object == nullptr ? std::string("<null>") : hly::U8(static_cast<RC::Unreal::UObject*>(object)->GetName());
}

template <typename Event>
void Raise(const Event& event, void* contextObject) {
  // Without an event sink the event is dropped and docking goes on as usual.
  if (g_context->Events == nullptr) return;
  g_context->Events->NotifyEcsIfApplicable(
      static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<Event>), &event, contextObject);
}

// The managed client hears of every sit and stand before the game acts.
void* GAME_CALL CommitDocking(void* actor, void* target) {
  try {
    auto* control = g_context->Controls.DockingControl;
    auto* pawn = static_cast<Control::UObject*>(actor);
    GameEvents::DockEvent event{};
    event.Actor = pawn;
    event.Target = static_cast<Control::UObject*>(target);
    // Read before g_dock runs, so the event carries the state and markers from before the game
    // commits the docking.
    event.SitSleepState = control->GetSitSleepState(pawn);
    event.Marker1 = control->GetMarkerPrimary(pawn);
    event.Marker2 = control->GetMarkerSecondary(pawn);
    Core::Log(Core::kLogError, "[Docking] CommitDocking dockingActor={} dockTarget={} sitSleepState={} marker={}/{}",
              NameOf(actor), NameOf(target), event.SitSleepState, event.Marker1, event.Marker2);
    Raise(event, actor);
  } catch (...) {
    // Never into the game's code.
  }
  return g_dock(actor, target);
}

void* GAME_CALL CommitUndocking(void* actor, void* value) {
  try {
    // The event carries the actor alone; value goes only to the game.
    GameEvents::UndockEvent event{static_cast<Control::UObject*>(actor)};
    Raise(event, actor);
  } catch (...) {
  }
  return g_undock(actor, value);
}

}  // namespace docking

HookGroup MakeDockingHooks(const HookContext& context) {
  docking::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&docking::CommitDocking>(docking::kCommitDocking, &docking::g_dock, HLY_W("CommitDocking"), true);
  group.AddDetourHook<&docking::CommitUndocking>(docking::kCommitUndocking, &docking::g_undock, HLY_W("CommitUndocking"),
                                                 true);
  return group;
}

}  // namespace Keel::Hooks
