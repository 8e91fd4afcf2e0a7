/*
 * Applies incoming game events to pawns and to the control objects of this client.
 * RegisterEventHandlers wraps each listed record type in a closure and hands it to the event
 * manager; the closure unpacks the record and calls the matching On method, which drives the
 * controls or a script function. The control set may be null, in which case the handlers skip the
 * work that needs it. For spell releases and bow shots the action index and the aim are stored
 * before the attack is sent.
 */
#include "client/events/CorvaleEventHandlers.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/GameEvents.h"
#include "hly/text.h"

namespace Hly::GameEvents {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::Log;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;
namespace Events = Keel::GameEvents;

namespace {

// Handled types in registration order, with the call each closure makes.
#define HLY_EVENT_HANDLERS(X)                                                                                      \
  X(MeleeHitEvent, OnMeleeHit(e.Attacker, e.Struck, e.PowerAttack != 0, e.SneakDamageMultiplier))                \
  X(CharacterDiedEvent, OnCharacterDied(e.Pawn))                                                                  \
  X(DockEvent, OnDock(e.Actor, e.Target, e.Marker1, e.Marker2, e.SitSleepState))                                  \
  X(UndockEvent, OnUndock(e.Actor))                                                                               \
  X(CharacterRebirthEvent, OnCharacterRebirth(e.Pawn))                                                            \
  X(SpellCastEvent, OnSpellCast(e.Caster, e.SpellFormId))                                                         \
  X(SpellReleaseCastEvent, OnSpellReleaseCast(e.Caster, e.Flag, e.Aim, e.CastIndex))                             \
  X(ProjectileAimUpdateEvent, OnProjectileAimUpdate(e.Caster, e.Position, e.Direction))                          \
  X(BowReleaseEvent, OnBowRelease(e))                                                                             \
  X(PlayerConsumeEvent, OnPlayerConsume(e.Pawn, e.FormId, e.IsIngredient != 0))                                  \
  X(GroupTimeSkipResultEvent, OnGroupTimeSkipResult(e))

// Kinds of ActionIndexCounter the handlers record.
constexpr std::uint32_t kSpellReleaseKind = 0;
constexpr std::uint32_t kArrowShotKind = 3;
// The actor value of health.
constexpr std::uint32_t kHealthActorValue = 8;

// A refused time skip's note stays on screen this long, centred.
constexpr float kTimeSkipMessageSeconds = 4.0f;

std::string NameOf(const UObject* object) { return hly::U8(Keel::Control::GetObjectNameOrNull(object)); }

// Zero stands for no id: the pawn lacks the component, the component is no longer live, or the
// property is missing.
std::uint32_t ReadRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn) {
  UObject* component = properties.GetObjectValue(pawn, HLY_W("KSRRefComponent"));
  if (component == nullptr || !Keel::Control::IsLiveObject(component)) return 0;
  const void* value = properties.GetValuePtr(component, HLY_W("FormIDInstance"));
  if (value == nullptr) return 0;
  std::uint32_t id;
  // The property's address comes untyped, so its first four bytes are copied out as the id.
  std::memcpy(&id, value, sizeof id);
  return id;
}

bool HasLivePairing(std::uint32_t refId) { return Keel::Game::KsrActorByRefId(refId) != nullptr; }

// The parameter block of the pawn function "SendMeleeHitOnPairedPawn".
struct MeleeHitParams {
  // The layout must match what the script function reads: pointer at 0, flag at 8, three bytes of
  // padding, float at 12, 16 bytes in all.
  UObject* Struck;
  std::uint8_t PowerAttack;
  std::uint8_t Padding[3];
  float SneakDamageMultiplier;
};
static_assert(sizeof(MeleeHitParams) == 16 && offsetof(MeleeHitParams, SneakDamageMultiplier) == 12);

}  // namespace

CorvaleEventHandlers::CorvaleEventHandlers(Events::NativeMappedEventManager& events, Interop::ClosureStore& closures,
                                           Brig::Unreal::UFunctionCaller& functions,
                                           Brig::Unreal::FPropertyAccessor& properties,
                                           State::ActionIndexCounter& actionIndices,
                                           const Keel::Control::ControlSet* controls)
    : events_(events), closures_(closures), functions_(functions), properties_(properties),
      actionIndices_(actionIndices), controls_(controls) {}


void CorvaleEventHandlers::RegisterEventHandlers() {
// The braces give each expansion its own scope, so the name closure can repeat. The closure
// captures this, so the handlers object has to outlive the closures in the store.
#define HLY_REGISTER(record, call)                                                                  \
  {                                                                                                 \
    const auto closure = closures_.Add<Events::record>([this](const Events::record& e) { call; }); \
    events_.RegisterNativeGameEventHandler(Events::EventTypeId<Events::record>(), &closure);        \
  }
  HLY_EVENT_HANDLERS(HLY_REGISTER)
#undef HLY_REGISTER
}

void CorvaleEventHandlers::OnMeleeHit(UObject* attacker, UObject* struck, bool powerAttack, float sneakDamageMultiplier) {
  std::uint32_t refId = 0;
  // The comma expression keeps the id that was read, so the log below can tell a pawn without an
  // id (0) from one whose id has no actor. A null struck pawn leaves it 0 as well.
  const bool paired = struck != nullptr && (refId = ReadRefId(properties_, struck), HasLivePairing(refId));
  if (!paired) {
    Log(kLogError,
        "[MeleeHit] Dropping hit, struck pawn has no live ksr pairing: struck='{}' refId=0x{:08X} attacker='{}' "
        "isPowerAttack={} sneakDamageMultiplier={}",
        NameOf(struck), refId, NameOf(attacker),
        powerAttack, sneakDamageMultiplier);
    return;
  }
  MeleeHitParams params{};
  params.Struck = struck;
  params.PowerAttack = powerAttack ? 1 : 0;
  // NaN, infinity and values below 1 become 1, so the script function receives a finite factor of
  // at least 1: 0.5 gives 1.0, 3.0 stays 3.0.
  params.SneakDamageMultiplier =
      std::isfinite(sneakDamageMultiplier) && sneakDamageMultiplier >= 1.0f ? sneakDamageMultiplier : 1.0f;
  // Tested after the pairing, so a null attacker is still logged when the struck pawn is unpaired;
  // with a paired pawn the hit ends here silently.
  if (attacker == nullptr) return;
  UFunction* function = functions_.FindFunction(attacker, HLY_W("SendMeleeHitOnPairedPawn"));
  if (function == nullptr) return;
  try {
    attacker->ProcessEvent(function, &params);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(function, e.what());
  }
}

void CorvaleEventHandlers::OnCharacterDied(UObject* pawn) {
  if (pawn == nullptr) return;
  // A dead pawn's entry neither forces nor reads values while the ragdoll plays.
  if (controls_ != nullptr) {
    // A pawn without an entry is no error; the ragdoll is started either way.
    if (Keel::Control::ActorControlEntry* entry = controls_->MovementControl->FindEntry(pawn)) entry->Dead = 1;
  }
  std::uint8_t ragdollMode = 3;
  functions_.CallWithParams(pawn, HLY_W("DoRagdoll"), &ragdollMode);
}

void CorvaleEventHandlers::OnDock(UObject* actor, UObject* target, std::int32_t marker1, std::int32_t marker2,
                                  std::uint8_t sitSleepState) {
  Log(kLogDefault, "Received dock: dockingActor='{}' target='{}' sitSleepState={}", NameOf(actor), NameOf(target),
      sitSleepState);
  if (actor == nullptr || target == nullptr || controls_ == nullptr) return;
  // The commit takes both markers, while the furniture is marked in use by marker2 alone; OnUndock
  // frees the one GetMarkerSecondary reports.
  controls_->DockingControl->CommitDock(actor, target, marker1, marker2, sitSleepState);
  controls_->FurnitureControl->SetMarkerInUse(target, marker2, true);
}

void CorvaleEventHandlers::OnUndock(UObject* actor) {
  Log(kLogDefault, "Received undock: dockingActor='{}'", NameOf(actor));
  if (actor == nullptr || controls_ == nullptr) return;
  // Read before the undock clears what the pawn was docked to.
  UObject* target = controls_->DockingControl->GetDockTarget(actor);
  const std::int32_t marker = controls_->DockingControl->GetMarkerSecondary(actor);
  controls_->DockingControl->CommitUndock(actor, nullptr);
  // Without a dock target there is no furniture to free; the undock above is committed regardless.
  if (target != nullptr) controls_->FurnitureControl->SetMarkerInUse(target, marker, false);
}

// The result is that of the controller call alone: false without controls, for a null controller,
// a missing function or a standard exception. Whether the heal was sent is only logged.
bool CorvaleEventHandlers::OnCharacterRebirth(UObject* pawn) {
  if (controls_ == nullptr) return false;
  // The pawn comes back at its full base health, healed by itself.
  Events::HealthChangedEvent heal{};
  heal.Victim = pawn;
  heal.Attacker = pawn;
  // The base value is the amount whatever health the pawn has at this moment.
  heal.Amount = controls_->CorvaleAttributeControl->GetFloatBaseActorValue(pawn, kHealthActorValue);
  const bool sent = events_.NotifyEcsIfApplicable(Events::EventTypeId<Events::HealthChangedEvent>(), &heal, pawn);
  Log(kLogDefault, "[Rebirth] heal of {} for the local player sent={}", heal.Amount, sent);
  return functions_.Call(controls_->Possession->GetController(pawn), HLY_W("QuickLoadInput_Pressed"));
}

void CorvaleEventHandlers::OnSpellCast(UObject* caster, std::uint32_t spellFormId) {
  if (caster == nullptr) return;
  if (controls_ != nullptr) controls_->MagicControl->CastSpellOnActor(caster, spellFormId);
}

void CorvaleEventHandlers::OnSpellReleaseCast(UObject* caster, std::uint8_t flag,
                                              const Events::Vector3f& aim, std::uint32_t castIndex) {
  if (caster == nullptr) return;
  // Recorded ahead of the controls check, so the cast index is kept even without a control set.
  actionIndices_.Set(caster, kSpellReleaseKind, castIndex);
  if (controls_ == nullptr) return;
  // The aim goes in before the cast is sent, so that the cast can find this aim and not an earlier
  // one.
  controls_->ProjectileAimStore->StoreRemoteSpellAim(caster, aim.X, aim.Y, aim.Z);
  controls_->MagicControl->SendSpellReleaseCast(caster, flag != 0);
}

void CorvaleEventHandlers::OnProjectileAimUpdate(UObject* caster, const Events::Vector3f& position,
                                                 const Events::Vector3f& direction) {
  if (caster == nullptr) return;
  if (controls_ == nullptr) return;
  // The direction goes through the same store call as the aim of a spell release; the position has
  // a call of its own.
  controls_->ProjectileAimStore->StoreRemoteSpellAim(caster, direction.X, direction.Y, direction.Z);
  controls_->ProjectileAimStore->StoreRemoteAimUpdate(caster, position.X, position.Y, position.Z);
}

void CorvaleEventHandlers::OnBowRelease(const Events::BowReleaseEvent& record) {
  if (record.Shooter == nullptr) return;
  actionIndices_.Set(record.Shooter, kArrowShotKind, record.ActionIndex);
  if (controls_ == nullptr) return;
  // Direction fills elements 0 to 2 and location 3 to 5. StoreRemoteBowShot gets a bare array, so
  // nothing but this order tells the two apart.
  const double shot[6] = {record.Direction.X, record.Direction.Y, record.Direction.Z,
                          record.Location.X,  record.Location.Y,  record.Location.Z};
  controls_->ProjectileAimStore->StoreRemoteBowShot(record.Shooter, true, shot);
  controls_->BowControl->SendBowAttack(record.Shooter, record.BowAttackValue, record.BowAttackFlag != 0);
}

void CorvaleEventHandlers::OnPlayerConsume(UObject* pawn, std::uint32_t formId, bool isIngredient) {
  // Form id 0 is treated as nothing to consume.
  if (pawn == nullptr || formId == 0 || controls_ == nullptr) return;
  controls_->ConsumableControl->Consume(pawn, formId, isIngredient);
}

// Returns string literals, so the pointer stays valid after the call. A reason without a case of
// its own, such as 0 or 7, gets the general text.
const char* CorvaleEventHandlers::TimeSkipRejectionText(std::uint8_t reason) {
  switch (reason) {
    case 1: return "Cannot proceed: another player is in combat";
    case 2: return "Cannot proceed: another player is in a conversation";
    default: return "Cannot proceed right now";
  }
}

void CorvaleEventHandlers::OnGroupTimeSkipResult(const Events::GroupTimeSkipResultEvent& record) {
  if (record.Accepted != 0) {
    Log(kLogDefault, "[GroupTimeSkip] accepted, applying gameHour={} days={}.", record.GameHour, record.DaysPassed);
    if (controls_ == nullptr) return;
    controls_->TimeControl->ApplyTime({record.GameHour, record.DaysPassed, record.TimeScale});
    // Rolled by the clock master alone, and after ApplyTime, so the new time is in place first; a
    // client that is not the master leaves the weather as it is here.
    if (controls_->TimeControl->IsClockMaster()) controls_->WeatherControl->RollAndApplyWeather();
    return;
  }
  Log(kLogDefault, "[GroupTimeSkip] rejected (reason={}).", record.RejectionReason);
  if (controls_ == nullptr) return;
  controls_->HudControl->QueueMessage(hly::WidenBytes(TimeSkipRejectionText(record.RejectionReason)),
                                      Keel::Control::HudPosition::Center, kTimeSkipMessageSeconds);
}

}  // namespace Hly::GameEvents
