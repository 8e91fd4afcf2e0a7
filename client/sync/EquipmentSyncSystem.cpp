/*
 * Moves an actor's items and weapon poison between its component list and the equipment control.
 * Update skips entities without a live actor and hands RunStandardOrder two steps: one pushes the
 * list to the game, the other either seeds the game or reads it back. Both directions go through
 * scratch_, one buffer shared by all entities, so its content means nothing beyond the call that
 * filled it.
 */
#include "client/sync/EquipmentSyncSystem.h"

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Hly::ECS::Systems {

using namespace Components;
using RC::Unreal::UObject;

EquipmentSyncSystem::EquipmentSyncSystem(Keel::Control::Contract::EquipmentControl& equipment,
                                         MappingPolicySlot& policy)
    : NativeQuerySystem(this), equipment_(equipment), policy_(policy) {}

void EquipmentSyncSystem::Update(MetadataComponent* metadata, MappingComponent* mapping, EquipmentComponent* equipment,
                                 LocalEquipmentComponent* local, EntityHandle) {
  UpdateEntity(metadata, mapping, equipment, local);
}

void EquipmentSyncSystem::UpdateEntity(MetadataComponent*, MappingComponent* mapping, EquipmentComponent* equipment,
                                       LocalEquipmentComponent* local) {
  UObject* actor = mapping->Actor;
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<EquipmentComponent>);
  const bool seeded = equipment->_isServerSeeded != 0;
  RunStandardOrder(
      *policy_, typeId, actor, equipment->_apiMask, SyncShape::Exclusive,
      [&](ToGameFlavour flavour) { ApplyEquipmentToGame(actor, *local, flavour == ToGameFlavour::Api, seeded); },
      [&] {
        // Until the control reports the actor as seeded, a list with content is pushed, not read,
        // so the game's items cannot replace it: 3 items on an unseeded actor reach the last
        // branch. An empty list is read at once, unless the server seeded it; then empty is a real
        // value and is pushed as well.
        const std::int32_t count = local->Items.Count();  // checks the list
        if (count == 0 && !seeded) {
          LoadFromGame(actor, *local);
        } else if (equipment_.IsEquipmentSeeded(actor)) {
          LoadFromGame(actor, *local);
        } else {
          ApplyEquipmentToGame(actor, *local, true, seeded);
        }
      });
}

void EquipmentSyncSystem::ApplyEquipmentToGame(UObject* actor, const LocalEquipmentComponent& local, bool flag,
                                               bool seeded) {
  // The three assignments replace what a read for another actor may have left in the buffer.
  scratch_.Items.assign(local.Items.begin(), local.Items.end());
  scratch_.PoisonFormId = local.CurrentPoison;
  scratch_.ServerSeeded = seeded ? 1 : 0;
  equipment_.SetDesiredEquipment(actor, scratch_, flag);
}

void EquipmentSyncSystem::LoadFromGame(UObject* actor, LocalEquipmentComponent& local) {
  if (actor == nullptr) {
    Keel::Core::Log(Keel::Core::kLogError, "[EquipmentSyncSystem] LoadFromGame: actor is null!");
    return;
  }
  equipment_.ReadEquipment(actor, scratch_);
  if (scratch_.Items.empty()) return;  // an empty read changes nothing, not even the poison
  // Compared with this entity's own items, not with whatever was read last for another actor, so
  // a read that differs is always written.
  local.Items.AssignIfChanged(scratch_.Items);
  if (scratch_.PoisonFormId != local.CurrentPoison) local.CurrentPoison = scratch_.PoisonFormId;
}

}  // namespace Hly::ECS::Systems
