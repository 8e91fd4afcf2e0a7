// Hits, detection and the sneak indicator bent for puppets (the older engine's thread), and the
// pawn's spell casts, releases and bow attacks turned into game events or held back for puppets
// (game thread).
#include <Unreal/UObject.hpp>

#include <string>

#include "client/contracts/ControlTypes.h"
#include "client/core/Log.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/PawnRoles.h"
#include "client/hooks/PuppetReferences.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace combat {

namespace Offsets = Game::Offsets;
using Control::UObject;

constexpr std::size_t kOpponentList = 0x828;
constexpr std::size_t kDetectionActor = 0x70;
constexpr std::uint32_t kSpellRelease = 0;

using HitFn = void(GAME_CALL*)(void*, void*, std::uint8_t, void*, void*, std::uint32_t, float, std::uint8_t);
using HudFn = std::uint8_t(GAME_CALL*)(void*, void*, std::int32_t, float);
using SightFn = std::uint8_t(GAME_CALL*)(void*, std::int8_t, void*, std::int8_t, std::uint32_t*, std::int8_t);
using DetectionFn = std::int32_t(GAME_CALL*)(void*, std::int8_t, void*, std::uint8_t*, std::int8_t, std::int8_t);
using ActorTestFn = bool(GAME_CALL*)(void*);
using CombatTargetFn = bool(GAME_CALL*)(void*, void*);
using VoidFn = void(GAME_CALL*)();
using ReticleFn = void(GAME_CALL*)(std::int32_t);
using OpponentsFn = bool(GAME_CALL*)(void*, std::int8_t);
using PawnFn = void(GAME_CALL*)(UObject*);
using ReleaseFn = void(GAME_CALL*)(UObject*, bool);
using BowFn = void(GAME_CALL*)(UObject*, float, bool);

HitFn g_hit = nullptr;
HudFn g_hud = nullptr;
SightFn g_sight = nullptr;
DetectionFn g_detection = nullptr;
ActorTestFn g_sneaking = nullptr;
CombatTargetFn g_combatTarget = nullptr;
VoidFn g_updateSneakHud = nullptr;
VoidFn g_driveSneakHud = nullptr;
ReticleFn g_reticle = nullptr;
OpponentsFn g_opponents = nullptr;
ActorTestFn g_belowThreshold = nullptr;
ActorTestFn g_combatPackage = nullptr;
PawnFn g_spellCast = nullptr;
ReleaseFn g_release = nullptr;
BowFn g_bow = nullptr;
const HookContext* g_context = nullptr;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};

// The NPC whose line of sight to the player is forced while its detection is computed, and the answer.
thread_local void* t_forcedSightActor = nullptr;
// Meaningful only while t_forcedSightActor is set; both are per thread, so a detection computed on
// one thread cannot affect sight checks on another.
thread_local std::uint8_t t_forcedSightValue = 0;

// Dereferences without a check, so the context must be stored and its combat control present
// before a detour uses this.
Control::Contract::CombatControl& Combat() { return *g_context->Controls.CombatControl; }

// --- older engine's thread ---

void GAME_CALL CombatHitData(void* actor, void* b, std::uint8_t c, void* attacker, void* e, std::uint32_t f,
                             float multiplier, std::uint8_t h) {
  // A puppet is marked only for a hit with a multiplier above 1, when it is not already a combat
  // target and the attacker is absent or in the combat state. While the game processes the hit,
  // the mark makes IsSneakingUndetected answer true and IsCombatTarget answer false for that
  // puppet.
  void* puppet = nullptr;
  if (actor != nullptr && multiplier > 1.0f && actor != *kPlayer && IsPuppetRef(g_context, actor) &&
      !Combat().IsCombatTarget(Game::FormIdOf(actor)) && (attacker == nullptr || Combat().KsrIsInCombatState(attacker)))
    puppet = actor;
  ValueScope<void*> hit(t_hitPuppet, puppet);
  // Hits without a bonus silence HUD messages for the length of the call: at depth 0, a multiplier
  // of 1.0 raises it to 1 and HudMessageQueue drops messages, while 3.0 leaves it at 0. Adding to
  // the current depth keeps an outer suppression in force during a nested hit.
  ValueScope<std::int32_t> hud(t_hudSuppressDepth, t_hudSuppressDepth + (multiplier > 1.0f ? 0 : 1));
  g_hit(actor, b, c, attacker, e, f, multiplier, h);
}

std::uint8_t GAME_CALL HudMessageQueue(void* a, void* b, std::int32_t c, float d) {
  if (t_hudSuppressDepth > 0) return 0;
  return g_hud(a, b, c, d);
}

std::uint8_t GAME_CALL CheckLineOfSight(void* actor, std::int8_t b, void* target, std::int8_t d, std::uint32_t* out,
                                        std::int8_t f) {
  // The forced answer covers just the NPC whose detection GetDetectionValue is computing, and just
  // its view of the player. Other pairs get the game's real sight check.
  if (actor != nullptr && actor == t_forcedSightActor && target != nullptr && target == *kPlayer) {
    if (out != nullptr) *out = t_forcedSightValue != 0 ? 1 : 3;
    return t_forcedSightValue;
  }
  return g_sight(actor, b, target, d, out, f);
}

// Steers one case: an NPC with a tracked flag detecting the player. The flag replaces the line of
// sight result during the game's calculation and is then handed to the caller and the combat
// control. Null arguments, other targets and untracked NPCs go to the game with their arguments
// unchanged.
std::int32_t GAME_CALL GetDetectionValue(void* actor, std::int8_t b, void* target, std::uint8_t* out, std::int8_t e,
                                         std::int8_t f) {
  void* player = *kPlayer;
  if (actor == nullptr || target == nullptr || actor == player || target != player)
    return g_detection(actor, b, target, out, e, f);
  const Control::ByteLookup tracked = Combat().TryGetRefFlag(Game::FormIdOf(actor));
  if (!tracked.Found) return g_detection(actor, b, target, out, e, f);
  const std::uint8_t flag = tracked.Value != 0 ? 1 : 0;
  std::int32_t result = 0;
  {
    // Both scopes close with this block, so the forced sight is gone before the result is reported
    // below.
    ValueScope<void*> forcedActor(t_forcedSightActor, actor);
    ValueScope<std::uint8_t> forcedValue(t_forcedSightValue, flag);
    std::uint8_t local = 0;
    // The game writes its output into a local, because the caller's buffer is to receive the
    // tracked flag instead. The second and last arguments are fixed at 1 and 0 whatever the caller
    // passed.
    result = g_detection(actor, 1, player, &local, e, 0);
  }
  // A set flag lifts results from -99 to 1 up to 1, so -40 becomes 1. Results outside that range,
  // such as 25 or -100, are kept.
  if (flag != 0 && result >= -99 && result <= 1) result = 1;
  if (out != nullptr) *out = flag;
  Combat().KsrComputeDetection(actor, result, flag != 0);
  return result;
}

bool GAME_CALL IsSneakingUndetected(void* actor) {
  if (actor == nullptr) return g_sneaking(actor);
  // Tested before the game is asked, so a marked hit puppet counts as undetected whatever its real
  // state.
  if (actor == t_hitPuppet) return true;
  const bool r = g_sneaking(actor);
  // The player's answer depends on who is asking. During a sneak HUD refresh, sneaking or being
  // detected is enough, provided the player is in the combat state. Otherwise the player must be
  // sneaking, and detection makes the answer false unless a reticle icon is being resolved:
  // sneaking while detected gives false at pickpocket depth 0 and true at depth 1.
  if (actor == *kPlayer) {
    const bool detected = Combat().DetectedFlag();
    if (t_sneakHudDepth > 0) return (r || detected) && Combat().KsrIsInCombatState(actor);
    return r && (t_pickpocketResolveDepth > 0 || !detected);
  }
  if (!r) return false;
  // For other actors the game's yes stands while no pawn is detected; after that it is withdrawn
  // from combat targets.
  if (!Combat().AnyPawnDetected()) return true;
  return !Combat().IsCombatTarget(Game::FormIdOf(actor));
}

bool GAME_CALL IsCombatTarget(void* x, void* actor) {
  // The null test is needed because t_hitPuppet is null when no puppet is marked, and a null actor
  // would then match it.
  if (actor != nullptr && actor == t_hitPuppet) return false;
  return g_combatTarget(x, actor);
}

// The three refresh detours only raise a depth around the game's call. The opponent, threshold,
// package and sneaking detours read it and change their answers during a refresh, leaving ordinary
// game logic alone. Being a count, it stays above zero when a nested refresh ends inside an outer
// one.
void GAME_CALL UpdateSneakHud() {
  DepthScope refreshing(t_sneakHudDepth);
  g_updateSneakHud();
}
void GAME_CALL DriveSneakHud() {
  DepthScope refreshing(t_sneakHudDepth);
  g_driveSneakHud();
}
void GAME_CALL UpdateReticleSneakVisibility(std::int32_t value) {
  DepthScope refreshing(t_sneakHudDepth);
  g_reticle(value);
}

// Puppets never keep the sneak indicator in its combat state.
bool GAME_CALL PlayerHasCombatOpponents(void* actor, std::int8_t x) {
  if (!g_opponents(actor, x)) return false;
  if (actor == nullptr || t_sneakHudDepth <= 0) return true;
  // Each node holds the opponent at offset 0 and the next node at offset 8. The walk stops at the
  // first opponent that is not a puppet, so a list of puppets alone ends in false although the
  // game said true.
  for (void* node = Game::Field<void*>{kOpponentList}.Read(actor); node != nullptr;
       node = Game::Field<void*>{8}.Read(node)) {
    void* opponent = Game::Field<void*>{0}.Read(node);
    if (opponent != nullptr && !IsPuppetRef(g_context, opponent)) return true;
  }
  return false;
}

bool GAME_CALL CombatDetectionBelowThreshold(void* data) {
  // During a refresh a puppet's detection always counts as below the threshold, without asking the
  // game.
  if (data != nullptr && t_sneakHudDepth > 0) {
    void* actor = Game::Field<void*>{kDetectionActor}.Read(data);
    if (actor != nullptr && IsPuppetRef(g_context, actor)) return true;
  }
  return g_belowThreshold(data);
}

bool GAME_CALL RunsCombatPackage(void* actor) {
  // The same exception for combat packages: a puppet reports none during a refresh, and the game's
  // answer holds at other times.
  if (actor != nullptr && t_sneakHudDepth > 0 && IsPuppetRef(g_context, actor)) return false;
  return g_combatPackage(actor);
}

// --- game thread ---

PawnRole RoleOf(UObject* pawn) { return PawnRoleOf(*g_context, pawn); }

// The event type selects the id sent along with the event's address. Callers pass a local, so the
// address is valid only during the call; without an event sink the event is dropped.
template <typename Event>
void Raise(const Event& event, UObject* pawn) {
  if (g_context->Events == nullptr) return;
  g_context->Events->NotifyEcsIfApplicable(GameEvents::EventTypeId<Event>(), &event, pawn);
}

std::string NameOf(UObject* object) { return hly::U8(object->GetName()); }

void GAME_CALL SendSpellCast(UObject* pawn) {
  g_spellCast(pawn);
  // The game's cast has already run for every role; the steps below are for pawns simulated here.
  if (pawn == nullptr || RoleOf(pawn) != PawnRole::SimulatedHere) return;
  // Forgets the previous release, so that the one belonging to this cast is not taken for a repeat
  // of it in SendSpellReleaseCast.
  g_context->Controls.ProjectileAimStore->ClearPreparedRelease(pawn);
  GameEvents::SpellCastEvent event{};
  event.Caster = pawn;
  event.SpellFormId = g_context->Controls.MagicControl->GetCurrentSpellFormId(pawn);
  Raise(event, pawn);
}

void GAME_CALL SendSpellReleaseCast(UObject* pawn, bool flag) {
  if (pawn == nullptr) return g_release(pawn, flag);
  switch (RoleOf(pawn)) {
    // The game's release runs first and runs even for a duplicate; the check after it holds back
    // only the event and the new cast index.
    case PawnRole::SimulatedHere: {
      g_release(pawn, flag);
      auto* aims = g_context->Controls.ProjectileAimStore;
      if (aims->IsReleasePreparedRecently(pawn)) {
        Core::Log(Core::kLogDefault, "[SafeRoll] Suppressed duplicate release caster={}", NameOf(pawn));
        return;
      }
      double x = 0, y = 0, z = 0;
      // The local player's aim is preferred, then the stored aim, then zeros. Resetting between
      // attempts keeps values from a failed read out of the event.
      if (!aims->ReadLocalPlayerAim(pawn, &x, &y, &z)) {
        x = y = z = 0;
        if (!aims->TryGetLocalAim(pawn, &x, &y, &z)) x = y = z = 0;
      }
      // The same index goes into the aim store and the event, so both refer to one release.
      // Without an action counter it is 0.
      const std::uint32_t castIndex = g_context->Actions != nullptr ? g_context->Actions->Next(pawn, kSpellRelease) : 0;
      aims->PrepareRelease(pawn, static_cast<std::int32_t>(castIndex));
      Core::Log(Core::kLogDefault, "[SafeRoll] Prepared castIndex={} caster={}", castIndex, NameOf(pawn));
      GameEvents::SpellReleaseCastEvent event{};
      event.Caster = pawn;
      event.Flag = flag ? 1 : 0;
      event.Aim = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
      event.CastIndex = castIndex;
      Raise(event, pawn);
      return;
    }
    case PawnRole::Puppet:
      // A puppet's release reaches the game only while the cast flag is set; otherwise it is
      // swallowed here.
      if (g_context->Controls.MagicControl->GetCastFlag() != 0) g_release(pawn, flag);
      return;
    case PawnRole::Other:
      return g_release(pawn, flag);
  }
}

void GAME_CALL SendBowAttack(UObject* pawn, float value, bool flag) {
  if (pawn == nullptr) return g_bow(pawn, value, flag);
  switch (RoleOf(pawn)) {
    case PawnRole::SimulatedHere:
      // Recorded before the game's attack runs, unlike the spell detours, which let the game go
      // first.
      g_context->Controls.BowControl->RecordBowAttack(pawn, value, flag);
      return g_bow(pawn, value, flag);
    case PawnRole::Puppet:
      // Puppets are gated as with spell releases, here by the bow flag.
      if (g_context->Controls.BowControl->GetBowFlag() != 0) g_bow(pawn, value, flag);
      return;
    case PawnRole::Other:
      return g_bow(pawn, value, flag);
  }
}

}  // namespace combat

HookGroup MakeCombatHooks(const HookContext& context) {
  using namespace combat;
  // Only the address is kept, so the context must outlive the installed detours.
  g_context = &context;
  HookGroup group;
  // Each row pairs a replacement with the slot through which it reaches the game's function, so
  // the slot's type must match the replacement's signature.
  group.AddDetourHook<&CombatHitData>(Offsets::CombatHitData, &g_hit, HLY_W("CombatHitData"), true);
  group.AddDetourHook<&HudMessageQueue>(Offsets::HudMessageQueue, &g_hud, HLY_W("HudMessageQueue"), true);
  group.AddDetourHook<&CheckLineOfSight>(Offsets::CheckLineOfSight, &g_sight, HLY_W("CheckLineOfSight"), true);
  group.AddDetourHook<&GetDetectionValue>(Offsets::GetDetectionValue, &g_detection, HLY_W("GetDetectionValue"), true);
  group.AddDetourHook<&IsSneakingUndetected>(Offsets::IsSneakingUndetected, &g_sneaking, HLY_W("IsSneakingUndetected"),
                                             true);
  group.AddDetourHook<&combat::IsCombatTarget>(Offsets::IsCombatTarget, &g_combatTarget, HLY_W("IsCombatTarget"), true);
  group.AddDetourHook<&UpdateSneakHud>(Offsets::UpdateSneakHud, &g_updateSneakHud, HLY_W("UpdateSneakHud"), true);
  group.AddDetourHook<&DriveSneakHud>(Offsets::DriveSneakHud, &g_driveSneakHud, HLY_W("DriveSneakHud"), true);
  group.AddDetourHook<&UpdateReticleSneakVisibility>(Offsets::UpdateReticleSneakVisibility, &g_reticle,
                                                     HLY_W("UpdateReticleSneakVisibility"), true);
  group.AddDetourHook<&PlayerHasCombatOpponents>(Offsets::PlayerHasCombatOpponents, &g_opponents,
                                                 HLY_W("PlayerHasCombatOpponents"), true);
  group.AddDetourHook<&CombatDetectionBelowThreshold>(Offsets::CombatDetectionBelowThreshold, &g_belowThreshold,
                                                      HLY_W("CombatDetectionBelowThreshold"), true);
  group.AddDetourHook<&RunsCombatPackage>(Offsets::RunsCombatPackage, &g_combatPackage, HLY_W("RunsCombatPackage"),
                                          true);
  group.AddDetourHook<&SendSpellCast>(Offsets::SendSpellCast, &g_spellCast, HLY_W("SendSpellCast"), true);
  group.AddDetourHook<&SendSpellReleaseCast>(Offsets::SendSpellReleaseCast, &g_release, HLY_W("SendSpellReleaseCast"),
                                             true);
  group.AddDetourHook<&SendBowAttack>(Offsets::SendBowAttack, &g_bow, HLY_W("SendBowAttack"), true);
  return group;
}

}  // namespace Keel::Hooks
