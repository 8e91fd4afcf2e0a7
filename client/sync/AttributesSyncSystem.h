// The effect, skill and social actor values between their three dictionary components and the
// mapped actor, each with its own type id and fixed id table.
#pragma once

#include <cstdint>
#include <span>

#include "client/contracts/ControlContracts.h"
#include "client/controls/AttributeControl.h"
#include "client/ecs/Components.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS::Systems {

class AttributesSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::MappingComponent, Components::EffectsAttributesComponent,
                               Components::SkillAttributesComponent, Components::SocialAttributesComponent> {
 public:
  static constexpr const char* kName = "AttributesSyncSystem";

  AttributesSyncSystem(Keel::Control::Contract::CorvaleAttributeControl& attributes,
                       Keel::Control::Contract::MovementControl& movement, MappingPolicySlot& policy);

  void Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
              Components::EffectsAttributesComponent* effects, Components::SkillAttributesComponent* skills,
              Components::SocialAttributesComponent* social, EntityHandle entity);
  void UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                    Components::EffectsAttributesComponent* effects, Components::SkillAttributesComponent* skills,
                    Components::SocialAttributesComponent* social);

  static std::span<const std::uint8_t> EffectIds();
  static std::span<const std::uint8_t> SkillIds();
  static std::span<const std::uint8_t> SocialIds();

 private:
  // The actor's movement entry, looked up by the first of an update's three steps that reads the game.
  struct EntryLookup {
    bool Done = false;
    const Keel::Control::ActorControlEntry* Entry = nullptr;
  };
  void Step(RC::Unreal::UObject* actor, std::uint32_t typeId, Components::AttributeDictionaryComponent& component,
            std::span<const std::uint8_t> ids, EntryLookup& entry);

  Keel::Control::Contract::CorvaleAttributeControl& attributes_;
  // The same control's table calls when it offers them (the built control does; doubles need not).
  Keel::Control::ActorValueTables* tables_;
  Keel::Control::Contract::MovementControl& movement_;
  MappingPolicySlot& policy_;
};

}  // namespace Hly::ECS::Systems
