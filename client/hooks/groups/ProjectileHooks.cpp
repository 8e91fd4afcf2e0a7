// Spell projectiles and arrows: the owning client raises each shot's aim for the others, and a
// receiving client replays a puppet's shot with the replicated aim, spawn position and placement.
// Game thread.
// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UStruct.hpp>
#include <Unreal/UnrealVersion.hpp>

#include <cstring>
#include <vector>

#include "client/core/Log.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/PawnRoles.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace projectile {

namespace Offsets = Game::Offsets;
using Control::UObject;

// Goes to the action counter along with the shooter, so arrow shots are numbered under this kind.
constexpr std::uint32_t kArrowShot = 3;
constexpr std::uint8_t kBowShotOfShooter = 1;

using AimFn = void*(GAME_CALL*)(UObject*, double*);
using SpawnFn = void*(GAME_CALL*)(UObject*, double*, void*);
using ShootFn = void(GAME_CALL*)(UObject*, UObject*, double*, float);
AimFn g_capture = nullptr;
AimFn g_apply = nullptr;
SpawnFn g_spawn = nullptr;
ShootFn g_shoot = nullptr;
// Set by MakeProjectileHooks before the detours are registered; they dereference it without a null
// test.
const HookContext* g_context = nullptr;

// Without an event sink the event is dropped, and the shot itself still goes on, since no caller
// gets a result to act on.
template <typename Event>
void Raise(const Event& event, UObject* pawn) {
  if (g_context->Events == nullptr) return;
  g_context->Events->NotifyEcsIfApplicable(GameEvents::EventTypeId<Event>(), &event, pawn);
}

// Takes exactly three doubles. Large coordinates lose precision here: 123456.789 becomes
// 123456.7890625.
GameEvents::Vector3f Narrow(const double* d) {
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

// The actor's location; zero without an actor or the function.
GameEvents::Vector3f ActorLocation(UObject* actor) {
  // Three doubles take 24 bytes, so the buffer also has room for the 12 bytes of a float vector;
  // ToPoint3f then makes floats of the raw result.
  double buffer[3] = {};
  if (actor == nullptr || g_context->Functions == nullptr ||
      !g_context->Functions->CallWithParams(actor, HLY_W("K2_GetActorLocation"), buffer))
    return {};
  const Control::Point3f p = Control::ToPoint3f(buffer);
  return {p.X, p.Y, p.Z};
}

// Teleports the actor without a sweep; the location is doubles from engine 5.0 on, floats before.
void SetActorLocation(UObject* actor, const double* location) {
  if (actor == nullptr || g_context->Functions == nullptr) return;
  RC::Unreal::UFunction* function = g_context->Functions->FindFunction(actor, HLY_W("K2_SetActorLocation"));
  if (function == nullptr) return;
  // The block is sized from the function's own parameters and zeroed, so whatever is not set below
  // goes in as zero or false. That is what leaves the sweep off.
  std::vector<std::uint8_t> params(function->GetParmsSize() + 16, 0);
  // FNAME_Find only looks a name up and does not create it. A parameter that is not found gives
  // null, and its step below is skipped.
  auto offsetOf = [&](const RC::CharType* name) -> RC::Unreal::FProperty* {
    return function->FindProperty(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
  };
  if (auto* at = offsetOf(HLY_W("NewLocation"))) {
    std::uint8_t* out = params.data() + at->GetOffset_Internal();
    // The width has to match the engine: copying 24 bytes of doubles over a 12-byte float vector
    // would overwrite the parameters behind it.
    if (RC::Unreal::Version::IsBelow(5, 0)) {
      const float f[3] = {static_cast<float>(location[0]), static_cast<float>(location[1]), static_cast<float>(location[2])};
      std::memcpy(out, f, sizeof f);
    } else {
      std::memcpy(out, location, 3 * sizeof(double));
    }
  }
  // A bool property can be a single bit inside its byte, so the value is set through the property
  // instead of by a plain byte write.
  if (auto* teleport = offsetOf(HLY_W("bTeleport"))) {
    static_cast<RC::Unreal::FBoolProperty*>(teleport)->SetPropertyValue(params.data() + teleport->GetOffset_Internal(),
                                                                         true);
  }
  g_context->Functions->CallWithParams(actor, HLY_W("K2_SetActorLocation"), params.data());
}

// The game's function runs first and `direction` is read only afterwards, so the stored and the
// sent aim are what the game left in the buffer. Pawns not simulated here return right after that
// call.
void* GAME_CALL CaptureProjectileAim(UObject* caster, double* direction) {
  void* result = g_capture(caster, direction);
  if (caster == nullptr || direction == nullptr || PawnRoleOf(*g_context, caster) != PawnRole::SimulatedHere)
    return result;
  auto* aims = g_context->Controls.ProjectileAimStore;
  // The aim is stored before the cast index is asked for, so it is kept even for a call that
  // raises no event.
  aims->StoreLocalAim(caster, direction[0], direction[1], direction[2]);
  std::int32_t castIndex = 0;
  // Taking the index is what ties the event to a prepared cast; without one nothing is sent.
  if (!aims->TryTakePreparedCastIndex(caster, &castIndex)) return result;
  double position[3] = {};
  // A failed read sets all three components to zero, so no half-filled position goes into the
  // event.
  if (!aims->KsrReadProjectileAim(caster, &position[0], &position[1], &position[2])) position[0] = position[1] = position[2] = 0;
  GameEvents::ProjectileAimUpdateEvent event{};
  event.Caster = caster;
  event.Position = Narrow(position);
  event.Direction = Narrow(direction);
  event.CastIndex = static_cast<std::uint32_t>(castIndex);
  Raise(event, caster);
  Core::Log(Core::kLogDefault, "[OWNER] Spell caster={} pos=({:.2f},{:.2f},{:.2f}) dir=({:.4f},{:.4f},{:.4f}) castIndex={}",
            static_cast<const void*>(caster), event.Position.X, event.Position.Y, event.Position.Z, event.Direction.X,
            event.Direction.Y, event.Direction.Z, castIndex);
  return result;
}

// For a puppet with a stored aim the game's function is not called at all: the aim is copied to
// `out`, and `out` is the result. Every other case goes to the game's function unchanged.
void* GAME_CALL ApplyProjectileAim(UObject* pawn, double* out) {
  if (pawn != nullptr && out != nullptr && PawnRoleOf(*g_context, pawn) == PawnRole::Puppet) {
    // The lookup fills a local array, so `out` is untouched when no aim is stored.
    double aim[3];
    if (g_context->Controls.ProjectileAimStore->TryGetAim(pawn, &aim[0], &aim[1], &aim[2])) {
      std::memcpy(out, aim, sizeof aim);
      return out;
    }
  }
  return g_apply(pawn, out);
}

// Unlike the aim, the game's function always runs here, and a stored position then overwrites what
// it wrote to `out`. The order matters, because the game's result would otherwise replace the
// replicated one. There is no role test: a pawn without a stored position keeps the game's.
void* GAME_CALL ApplyProjectileSpawnPosition(UObject* pawn, double* out, void* x) {
  void* result = g_spawn(pawn, out, x);
  double position[3];
  if (out != nullptr &&
      g_context->Controls.ProjectileAimStore->TryGetSpawnPosition(pawn, &position[0], &position[1], &position[2])) {
    std::memcpy(out, position, sizeof position);
    Core::Log(Core::kLogDefault, "[RECEIVER] Spell-pos caster={} pos=({:.2f},{:.2f},{:.2f})", static_cast<const void*>(pawn), position[0],
              position[1], position[2]);
  }
  return result;
}

// Both roles do their work before the single g_shoot call at the end. The owner reports the
// projectile's location as it is before launch, and a puppet's shot has its direction and location
// replaced in time for the game to use them.
void GAME_CALL ShootAmunition(UObject* projectile, UObject* shooter, double* direction, float speed) {
  // The role lookup needs a shooter and both branches read the direction, so a call lacking either
  // goes straight to the game.
  if (shooter == nullptr || direction == nullptr) return g_shoot(projectile, shooter, direction, speed);
  switch (PawnRoleOf(*g_context, shooter)) {
    case PawnRole::SimulatedHere: {
      GameEvents::BowReleaseEvent event{};
      event.Shooter = shooter;
      event.Direction = Narrow(direction);
      event.Location = ActorLocation(projectile);
      float value = 0.5f;
      bool flag = false;
      // The defaults are set again on failure, because the call may have changed them before it
      // gave up.
      if (!g_context->Controls.BowControl->TryGetBowAttack(shooter, &value, &flag)) value = 0.5f, flag = false;
      event.BowAttackValue = value;
      event.BowAttackFlag = flag ? 1 : 0;
      // Without an action counter the index is 0.
      event.ActionIndex = g_context->Actions != nullptr ? g_context->Actions->Next(shooter, kArrowShot) : 0;
      Raise(event, shooter);
      Core::Log(Core::kLogDefault,
                "[OWNER] Arrow shooter={} pos=({:.2f},{:.2f},{:.2f}) dir=({:.4f},{:.4f},{:.4f}) speed={:.1f} actionIndex={}",
                static_cast<const void*>(shooter), event.Location.X, event.Location.Y, event.Location.Z, event.Direction.X,
                event.Direction.Y, event.Direction.Z, speed, event.ActionIndex);
      break;
    }
    case PawnRole::Puppet: {
      // Elements 0 to 2 are the direction, 3 to 5 the spawn position.
      double shot[6];
      const bool synced = g_context->Controls.ProjectileAimStore->TryGetBowShot(shooter, kBowShotOfShooter, shot);
      if (synced) {
        // Written into the caller's own buffer, which g_shoot receives below. Without a replicated
        // shot the game's direction and location stay as they are.
        std::memcpy(direction, shot, 3 * sizeof(double));
        SetActorLocation(projectile, shot + 3);
      }
      // Read back after the teleport, so the log shows where the projectile really is, even if the
      // move did not take place.
      const GameEvents::Vector3f at = ActorLocation(projectile);
      Core::Log(Core::kLogDefault,
                "[RECEIVER] Arrow shooter={} pos=({:.2f},{:.2f},{:.2f}) dir=({:.4f},{:.4f},{:.4f}) speed={:.1f} synced={}",
                static_cast<const void*>(shooter), at.X, at.Y, at.Z, direction[0], direction[1], direction[2], speed, synced);
      break;
    }
    case PawnRole::Other:
      break;
  }
  g_shoot(projectile, shooter, direction, speed);
}

}  // namespace projectile

HookGroup MakeProjectileHooks(const HookContext& context) {
  using namespace projectile;
  // Only the address is kept, so the context must outlive the hooks.
  g_context = &context;
  HookGroup group;
  group.AddDetourHook<&CaptureProjectileAim>(Offsets::CaptureProjectileAim, &g_capture, HLY_W("CaptureProjectileAim"),
                                             true);
  group.AddDetourHook<&ApplyProjectileAim>(Offsets::ApplyProjectileAim, &g_apply, HLY_W("ApplyProjectileAim"), true);
  group.AddDetourHook<&ApplyProjectileSpawnPosition>(Offsets::ApplyProjectileSpawnPosition, &g_spawn,
                                                     HLY_W("ApplyProjectileSpawnPosition"), true);
  group.AddDetourHook<&ShootAmunition>(Offsets::ShootAmunition, &g_shoot, HLY_W("ShootAmunition"), true);
  return group;
}

}  // namespace Keel::Hooks
