/*
 * Carries health, magicka and fatigue between a component and its actor by giving RunStandardOrder
 * two callbacks, one writing to the game and one reading from it. The reading side also corrects
 * the game: once a maximum is stored, current health is pushed back to the component's value when
 * the two drift apart. A changed maximum of the local player additionally queues a health shift on
 * the gate, which ShiftPlayerHealthWithMax carries out later.
 */
#include "client/sync/VitalsSyncSystem.h"

#include <algorithm>
#include <cmath>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Hly::ECS::Systems {

using Components::VitalsComponent;
using RC::Unreal::UObject;

namespace {
constexpr std::uint32_t kHealth = 8, kMagicka = 9, kFatigue = 10;
}  // namespace

// tables_ is a second view of the object behind attributes_. It is null when that control does not
// implement the table interface, and WriteToGame then makes single calls.
VitalsSyncSystem::VitalsSyncSystem(Keel::Control::Contract::CorvaleAttributeControl& attributes,
                                   MappingPolicySlot& policy, Keel::Core::KsrThreadGate& gate)
    : NativeQuerySystem(this),
      attributes_(attributes),
      tables_(dynamic_cast<Keel::Control::ActorValueTables*>(&attributes)),
      policy_(policy),
      gate_(gate) {}

void VitalsSyncSystem::Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
                              VitalsComponent* vitals, EntityHandle) {
  UpdateEntity(metadata, mapping, vitals);
}

void VitalsSyncSystem::UpdateEntity(MetadataComponent*, Components::MappingComponent* mapping,
                                    VitalsComponent* vitals) {
  UObject* actor = mapping->Actor;
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<VitalsComponent>);
  RunStandardOrder(
      *policy_, typeId, actor, vitals->_apiMask, SyncShape::Exclusive,
      [&](ToGameFlavour flavour) { WriteToGame(actor, *vitals, flavour == ToGameFlavour::Api); },
      [&] {
        // Dropping the queued writes has to come first; done at the end, it would also throw away
        // the correction sent below.
        attributes_.DiscardPendingWrites(actor);
        // Taken before ReadFromGame, which may fill in _hpBase. With no maximum stored, this pass
        // only seeds the component from the game, and enforcement can begin on the next one.
        const bool hadMaximum = vitals->_hpBase > 0;
        const bool localPlayer = actor == State::GetLocalPlayerPawn();
        float health = 0;
        ReadFromGame(actor, *vitals, hadMaximum, localPlayer, health);
        if (!hadMaximum) return;
        // The data owns current health; the game follows it when they drift apart.
        const float target = std::min(vitals->_hp, vitals->_hpBase);
        if (std::fabs(health - target) <= 0.5f) return;
        if (target <= 0 && localPlayer) return;  // enforcement never kills the local player
        attributes_.SetActorValue(actor, kHealth, target, vitals->_hpBase, true);
      });
}

void VitalsSyncSystem::WriteToGame(UObject* actor, const VitalsComponent& vitals, bool fromApi) {
  if (tables_ != nullptr) {
    // The three arrays are matched by index, so their order must stay the same.
    static constexpr std::uint8_t kIds[] = {kHealth, kMagicka, kFatigue};
    const float values[] = {vitals._hp, vitals._magicka, vitals._fatigue};
    const float bases[] = {vitals._hpBase, vitals._magickaBase, vitals._fatigueBase};
    tables_->SetActorValues(actor, kIds, values, bases, fromApi);
    return;
  }
  attributes_.SetActorValue(actor, kHealth, vitals._hp, vitals._hpBase, fromApi);
  attributes_.SetActorValue(actor, kMagicka, vitals._magicka, vitals._magickaBase, fromApi);
  attributes_.SetActorValue(actor, kFatigue, vitals._fatigue, vitals._fatigueBase, fromApi);
}

// Returns the game's current health through health, because _hp often keeps the component's own
// value instead.
void VitalsSyncSystem::ReadFromGame(UObject* actor, VitalsComponent& vitals, bool hadMaximum, bool localPlayer,
                                    float& health) {
  struct Row {
    std::uint32_t id;
    float VitalsComponent::*current;
    float VitalsComponent::*maximum;
    unsigned currentBit, maximumBit;
  };
  // Dirty bits 0 to 2 mark the current values and 3 to 5 the maximums, so a new fatigue maximum
  // marks bit 5.
  static constexpr Row kRows[] = {{kHealth, &VitalsComponent::_hp, &VitalsComponent::_hpBase, 0, 3},
                                  {kMagicka, &VitalsComponent::_magicka, &VitalsComponent::_magickaBase, 1, 4},
                                  {kFatigue, &VitalsComponent::_fatigue, &VitalsComponent::_fatigueBase, 2, 5}};
  for (const Row& row : kRows) {
    const float current = attributes_.GetFloatModifiedActorValue(actor, row.id);
    const bool isHealth = row.id == kHealth;
    if (isHealth) health = current;
    // Magicka and fatigue follow the game. Health is taken from it only while no maximum is stored
    // and the reading is above zero, so an actor read at 0 does not seed _hp with 0.
    if (!isHealth || (!hadMaximum && current > 0)) {
      WriteIfChanged(vitals.*row.current, current, PlainFloatChanged(vitals.*row.current, current), vitals._dirtyMask,
                     row.currentBit);
    }
    float maximum = attributes_.GetFloatBaseActorValue(actor, row.id);
    if (isHealth && localPlayer) {
      // The bonus is added before the comparison, so the stored maximum of the local player
      // includes it.
      maximum += attributes_.GetPlayerHealthBonus();
      // Only a maximum that is stored shifts health: one within the change rule's 0.1 stays unstored,
      // and shifting for it would move health again every frame without end.
      if (hadMaximum && vitals._hpBase > 0 && PlainFloatChanged(vitals._hpBase, maximum)) {
        // The difference must be taken before the new maximum is stored below. With 100 stored and
        // 120 measured, a shift of 20 is queued and 120 is stored, so the next pass finds no
        // change and queues nothing.
        const float delta = maximum - vitals._hpBase;
        gate_.Enqueue([this, delta] { ShiftPlayerHealthWithMax(delta); });
      }
    }
    WriteIfChanged(vitals.*row.maximum, maximum, PlainFloatChanged(vitals.*row.maximum, maximum), vitals._dirtyMask,
                   row.maximumBit);
  }
}

// Runs later than the pass that queued it, so the player is looked up afresh; if there is none by
// then, the shift is dropped. A negative delta lowers health.
void VitalsSyncSystem::ShiftPlayerHealthWithMax(float delta) const {
  if (Keel::Core::g_GameBase == 0) return;
  void* player = *Keel::Game::GameGlobal<void*>(Keel::Game::Offsets::PlayerCharacter);
  if (player == nullptr) return;
  attributes_.AddHealthChange(Keel::Game::FormIdOf(player), 0, delta);
}

}  // namespace Hly::ECS::Systems
