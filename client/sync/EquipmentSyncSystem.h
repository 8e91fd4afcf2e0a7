// An actor's carried and worn items and weapon poison between the client-only equipment list and
// the equipment control, which applies and observes them on the engine thread.
#pragma once

#include "client/contracts/ControlContracts.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Systems {

class EquipmentSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::EquipmentComponent,
                               Components::LocalEquipmentComponent> {
 public:
  static constexpr const char* kName = "EquipmentSyncSystem";

  EquipmentSyncSystem(Keel::Control::Contract::EquipmentControl& equipment, MappingPolicySlot& policy);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::EquipmentComponent* equipment, Components::LocalEquipmentComponent* local,
              EntityHandle entity);
  void UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                    Components::EquipmentComponent* equipment, Components::LocalEquipmentComponent* local);
  void ApplyEquipmentToGame(RC::Unreal::UObject* actor, const Components::LocalEquipmentComponent& local, bool flag,
                            bool seeded);
  void LoadFromGame(RC::Unreal::UObject* actor, Components::LocalEquipmentComponent& local);

 private:
  Keel::Control::Contract::EquipmentControl& equipment_;
  MappingPolicySlot& policy_;
  Keel::Control::EquipmentSnapshot scratch_;
};

}  // namespace Hly::ECS::Systems
