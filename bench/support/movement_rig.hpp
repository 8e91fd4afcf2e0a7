// A movement control over the fake pawn world with the collaborators it needs (reflection caches,
// animation playback, hooks, magic), as the benchmarks of the movement entries and of their users
// build it: every pawn spawned through Track gets a tracked entry, as a puppet does. The caller owns
// the stand-in engine (reset, game thread, object array) around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/AnimationControl.h"
#include "client/controls/HookControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/ue4ss.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/PawnWorld.h"

namespace Halyard::Bench {

class MovementRig {
 public:
  // pawnParent: the pawn class's parent (one that adds the properties a benchmark's other controls read).
  explicit MovementRig(hly::standin::ue::WorldBuilder& build, RC::Unreal::UClass* pawnParent = nullptr)
      : world(InstalledWorld(build), pawnParent) {
    world.Record = false;
    spawns.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId, Keel::Control::ActorAddedCallback callback) {
      added_.push_back(std::move(callback));
    };
    movement.emplace(properties, functions, animation, spawns, hooks, playback, magic);
  }
  MovementRig(const MovementRig&) = delete;
  MovementRig& operator=(const MovementRig&) = delete;

  // A new pawn with its parts, announced as spawned so the control tracks it.
  hly::test::PawnWorld::Parts Track(const std::u16string& name, std::uint32_t refId) {
    hly::test::PawnWorld::Parts parts = world.Spawn(name);
    for (auto& callback : added_) callback(parts.Pawn, refId, true);
    return parts;
  }
  Keel::Control::MovementControl::ActorControlEntry& EntryOf(RC::Unreal::UObject* pawn) { return *movement->Find(pawn); }

  hly::test::PawnWorld world;
  Brig::Unreal::ReflectionCache propertyCache, functionCache;
  Brig::Unreal::FPropertyAccessor properties{propertyCache};
  Brig::Unreal::UFunctionCaller functions{functionCache};
  Brig::Unreal::AnimationAccessor animation{properties, functions};
  Keel::Control::AnimationControl playback{functions, animation};
  Keel::ProcessEventCallbackRegistry registry;
  Keel::Control::HookControl hooks{properties, registry};
  hly::test::FakeSpawnControl spawns;
  Keel::Core::KsrThreadGate gate;
  Keel::Control::MagicControl magic{properties, functions, spawns, gate};
  std::optional<Keel::Control::MovementControl> movement;  // built once the spawn callbacks are caught

 private:
  // The engine library (delta seconds and the calls the entries make) goes in before the pawn classes.
  static hly::standin::ue::WorldBuilder& InstalledWorld(hly::standin::ue::WorldBuilder& build) {
    hly::standin::ue::EngineLibrary::Install(build);
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    hly::standin::ue::EngineLibrary::SetDeltaSeconds(0.016);
    return build;
  }

  std::vector<Keel::Control::ActorAddedCallback> added_;
};

}  // namespace Halyard::Bench
