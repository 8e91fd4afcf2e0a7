// A character's look between the mapped actor and its AppearanceComponent: applied to the actor only
// when a field is dirty or the entity was never synced, read from it once per entity and again on a
// recapture request (the race and sex menu was accepted).
#pragma once

#include <cstdint>

#include "client/controls/AppearanceControl.h"
#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Systems {

class AppearanceSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::AppearanceComponent,
                               Components::LocalAppearanceComponent> {
 public:
  static constexpr const char* kName = "AppearanceSyncSystem";

  AppearanceSyncSystem(Keel::Control::AppearanceControl& appearance, MappingPolicySlot& policy,
                       const SessionStateBlock& session);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::AppearanceComponent* appearance, Components::LocalAppearanceComponent* local,
              EntityHandle entity);
  // The per-entity step; the puppet mirror runs it on its own copies too.
  void SyncAppearance(MetadataComponent* metadata, Components::MappingComponent* mapping,
                      Components::AppearanceComponent* appearance, Components::LocalAppearanceComponent* local);
  void CopyAppearanceToGame(const Components::AppearanceComponent* appearance, RC::Unreal::UObject* actor);
  void CopyAppearanceToData(RC::Unreal::UObject* actor, Components::AppearanceComponent& appearance);

 private:
  Keel::Control::AppearanceControl& control_;
  MappingPolicySlot& policy_;
  const SessionStateBlock& session_;
};

}  // namespace Hly::ECS::Systems
