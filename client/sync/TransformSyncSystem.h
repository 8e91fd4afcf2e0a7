// An actor's place in the world and its TransformComponent in step: where the policy lets the data
// drive the actor, the interpolated location and yaw stay forced on it; where the actor is the
// source, moves the wire form can tell apart are copied into the component; an API write is applied
// once, as a teleport.
#pragma once

#include "client/contracts/ControlContracts.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Systems {

class TransformSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent,
                               Components::LocalInterpolationComponent<Components::TransformComponent>,
                               Components::TransformComponent> {
 public:
  static constexpr const char* kName = "TransformSyncSystem";

  TransformSyncSystem(Keel::Control::Contract::MovementControl& movement, MappingPolicySlot& policy);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::LocalInterpolationComponent<Components::TransformComponent>* interpolation,
              Components::TransformComponent* transform, EntityHandle entity);
  void UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                    Components::LocalInterpolationComponent<Components::TransformComponent>* interpolation,
                    Components::TransformComponent* transform);

 private:
  Keel::Control::Contract::MovementControl& movement_;
  MappingPolicySlot& policy_;
};

}  // namespace Hly::ECS::Systems
