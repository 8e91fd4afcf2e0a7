// The game's fifteen archetypes, registered with the world store in a fixed order (so their ids are
// consecutive after the core ones), and the pairing of the shape names server-side mods use with
// those ids.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/world/store.hpp"

namespace Halyard::Relay {

using Api::ECS::Worlds::ArchetypeId;

// The shape type names mods name archetypes by, each with its id.
class IArchetypeShapeBindings {
 public:
  virtual ~IArchetypeShapeBindings() = default;
  virtual std::vector<std::pair<std::string_view, ArchetypeId>> Bindings() const = 0;
};

class ServerCorvaleArchetypeRegistration final : public Api::ECS::Worlds::IArchetypeRegistration,
                                                 public IArchetypeShapeBindings {
 public:
  struct Row {
    std::string_view Name;
    std::string_view Shape;
  };
  static const std::array<Row, 15>& Rows();

  void Register(Api::ECS::Worlds::IArchetypeRegistry& store) override;
  std::vector<std::pair<std::string_view, ArchetypeId>> Bindings() const override;

  ArchetypeId MainCharacter, DroppedItem, Furniture, AlchemyForm, SpellForm, Npc, Summon, Container, Flora,
      EnchantedItemForm, Spawner, LeveledListTemplate, ContainerTemplate, ItemValues, NpcTemplate;

 private:
  std::array<ArchetypeId*, 15> members();
  std::array<const ArchetypeId*, 15> members() const;
};

}  // namespace Halyard::Relay
