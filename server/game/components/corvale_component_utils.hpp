// The server's game archetypes: each operation returns a new builder holding one archetype's
// components in a fixed order (all zero, except the save layer that files the entity's saves).
// Templates, item values and spawners are server-only and built unreplicated.
#pragma once

#include <memory>

namespace Halyard::Api::ECS::Worlds {
class ArchetypeBuilder;
}

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

class CorvaleComponentUtils {
 public:
  using ArchetypeBuilder = Api::ECS::Worlds::ArchetypeBuilder;
  using Builder = std::shared_ptr<ArchetypeBuilder>;

  CorvaleComponentUtils() = delete;

  static Builder GetServerMainCharacterArchetype();
  static Builder GetServerAlchemyFormEntityArchetype();
  static Builder GetServerSpellFormEntityArchetype();
  static Builder GetServerEnchantedItemFormEntityArchetype();
  static Builder GetServerDroppedItemArchetype();
  static Builder GetServerFurnitureArchetype();
  static Builder GetServerContainerArchetype();
  static Builder GetServerFloraArchetype();
  static Builder GetServerContainerTemplateArchetype();
  static Builder GetServerNpcTemplateArchetype();
  static Builder GetServerItemValuesArchetype();
  static Builder GetServerLeveledListTemplateArchetype();
  static Builder GetServerNpcArchetype();
  static Builder GetServerSpawnerArchetype();
  static Builder GetServerSummonArchetype();

  // The twelve components NPCs and summons share; returns the same builder.
  static ArchetypeBuilder& AddNpcComponents(ArchetypeBuilder& builder);
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
