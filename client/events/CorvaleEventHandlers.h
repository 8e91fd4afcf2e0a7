// The in-game handlers of events other players raise: one closure per handled record type,
// registered with the managed event manager after start-up distributed the managed bindings.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/ClosureStore.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Hly::GameEvents {

class CorvaleEventHandlers {
 public:
  CorvaleEventHandlers(Keel::GameEvents::NativeMappedEventManager& events, Interop::ClosureStore& closures,
                       Brig::Unreal::UFunctionCaller& functions, Brig::Unreal::FPropertyAccessor& properties,
                       State::ActionIndexCounter& actionIndices,
                       const Keel::Control::ControlSet* controls = nullptr);

  // Registers the 11 handled types in their documented order.
  void RegisterEventHandlers();

  // Sends a hit on a pawn that has a live pairing with the older engine; drops it (logged) otherwise.
  void OnMeleeHit(RC::Unreal::UObject* attacker, RC::Unreal::UObject* struck, bool powerAttack,
                  float sneakDamageMultiplier);
  void OnCharacterDied(RC::Unreal::UObject* pawn);
  void OnDock(RC::Unreal::UObject* actor, RC::Unreal::UObject* target, std::int32_t marker1, std::int32_t marker2,
              std::uint8_t sitSleepState);
  void OnUndock(RC::Unreal::UObject* actor);
  bool OnCharacterRebirth(RC::Unreal::UObject* pawn);
  void OnSpellCast(RC::Unreal::UObject* caster, std::uint32_t spellFormId);
  void OnSpellReleaseCast(RC::Unreal::UObject* caster, std::uint8_t flag, const Keel::GameEvents::Vector3f& aim,
                          std::uint32_t castIndex);
  void OnProjectileAimUpdate(RC::Unreal::UObject* caster, const Keel::GameEvents::Vector3f& position,
                             const Keel::GameEvents::Vector3f& direction);
  void OnBowRelease(const Keel::GameEvents::BowReleaseEvent& record);
  void OnPlayerConsume(RC::Unreal::UObject* pawn, std::uint32_t formId, bool isIngredient);
  void OnGroupTimeSkipResult(const Keel::GameEvents::GroupTimeSkipResultEvent& record);

  // The HUD text of a refused group time skip.
  static const char* TimeSkipRejectionText(std::uint8_t reason);

 private:
  Keel::GameEvents::NativeMappedEventManager& events_;
  Interop::ClosureStore& closures_;
  Brig::Unreal::UFunctionCaller& functions_;
  Brig::Unreal::FPropertyAccessor& properties_;
  State::ActionIndexCounter& actionIndices_;
  // The controls the handlers call; null: the handlers do only their own part (checks, logs).
  const Keel::Control::ControlSet* controls_;
};

}  // namespace Hly::GameEvents
