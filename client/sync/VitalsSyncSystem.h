// Health, magicka and fatigue between the VitalsComponent and the mapped actor's actor values. For an
// actor whose maximum health the data knows, the data owns its current health.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"
#include "client/controls/AttributeControl.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Hly::ECS::Systems {

class VitalsSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::VitalsComponent> {
 public:
  static constexpr const char* kName = "VitalsSyncSystem";

  VitalsSyncSystem(Keel::Control::Contract::CorvaleAttributeControl& attributes, MappingPolicySlot& policy,
                   Keel::Core::KsrThreadGate& gate);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping, Components::VitalsComponent* vitals,
              EntityHandle entity);
  void UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                    Components::VitalsComponent* vitals);
  // Engine thread: moves the player's published health by the change of its maximum.
  void ShiftPlayerHealthWithMax(float delta) const;

 private:
  void WriteToGame(RC::Unreal::UObject* actor, const Components::VitalsComponent& vitals, bool fromApi);
  void ReadFromGame(RC::Unreal::UObject* actor, Components::VitalsComponent& vitals, bool hadMaximum,
                    bool localPlayer, float& health);

  Keel::Control::Contract::CorvaleAttributeControl& attributes_;
  Keel::Control::ActorValueTables* tables_;  // the same control's table calls, when it offers them
  MappingPolicySlot& policy_;
  Keel::Core::KsrThreadGate& gate_;
};

}  // namespace Hly::ECS::Systems
