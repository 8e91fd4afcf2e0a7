/*
 * Registers the game's archetypes with the world store and pairs the resulting ids with the shape
 * names that mods use. Three lists share one row index: the names in Rows(), the builders in
 * builderOf() and the id fields in members(). Register walks the rows and stores each id in its
 * field; Bindings later reads the same fields back, so it is of use only after Register.
 */
#include "server/app/module/server_corvale_archetype_registration.hpp"

#include <memory>

#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/game/components/corvale_component_utils.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Api::ECS::Worlds::ArchetypeBuilder;
using Builder = std::shared_ptr<ArchetypeBuilder>;

namespace {

// The server's archetypes are the game definitions' own; the rows below only name them.
Builder builderOf(std::size_t row) {
  using Utils = Common::Corvale::ECS::Registry::CorvaleComponentUtils;
  // The case numbers are positions in Rows(). Row 14 has no case of its own and falls to the
  // default, as would any higher row, so a row added without a case would silently be built as an
  // NpcTemplate.
  switch (row) {
    case 0: return Utils::GetServerMainCharacterArchetype();
    case 1: return Utils::GetServerDroppedItemArchetype();
    case 2: return Utils::GetServerFurnitureArchetype();
    case 3: return Utils::GetServerAlchemyFormEntityArchetype();
    case 4: return Utils::GetServerSpellFormEntityArchetype();
    case 5: return Utils::GetServerNpcArchetype();
    case 6: return Utils::GetServerSummonArchetype();
    case 7: return Utils::GetServerContainerArchetype();
    case 8: return Utils::GetServerFloraArchetype();
    case 9: return Utils::GetServerEnchantedItemFormEntityArchetype();
    case 10: return Utils::GetServerSpawnerArchetype();
    case 11: return Utils::GetServerLeveledListTemplateArchetype();
    case 12: return Utils::GetServerContainerTemplateArchetype();
    case 13: return Utils::GetServerItemValuesArchetype();
    default: return Utils::GetServerNpcTemplateArchetype();
  }
}

}  // namespace

// Name is what the store registers, Shape what mods refer to, and the two need not agree: row 6 is
// "Summon" to the store but ends in "ServerSummon" for mods. Reordering rows changes the order of
// registration, and the other two lists must be reordered with it.
const std::array<ServerCorvaleArchetypeRegistration::Row, 15>& ServerCorvaleArchetypeRegistration::Rows() {
  static const std::array<Row, 15> rows = {{
      {"MainCharacter", "CorvaleMp.Sdk.Common.Archetypes.MainCharacter"},
      {"DroppedItem", "CorvaleMp.Sdk.Common.Archetypes.DroppedItem"},
      {"Furniture", "CorvaleMp.Sdk.Common.Archetypes.Furniture"},
      {"AlchemyForm", "CorvaleMp.Sdk.Common.Archetypes.AlchemyForm"},
      {"SpellForm", "CorvaleMp.Sdk.Common.Archetypes.SpellForm"},
      {"Npc", "CorvaleMp.Sdk.Common.Archetypes.Npc"},
      {"Summon", "CorvaleMp.Sdk.Common.Archetypes.ServerSummon"},
      {"Container", "CorvaleMp.Sdk.Common.Archetypes.Container"},
      {"Flora", "CorvaleMp.Sdk.Common.Archetypes.Flora"},
      {"EnchantedItemForm", "CorvaleMp.Sdk.Common.Archetypes.EnchantedItemForm"},
      {"Spawner", "CorvaleMp.Sdk.Serverside.Archetypes.Spawner"},
      {"LeveledListTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.LeveledListTemplate"},
      {"ContainerTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.ContainerTemplate"},
      {"ItemValues", "CorvaleMp.Sdk.Serverside.Archetypes.ItemValues"},
      {"NpcTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.NpcTemplate"},
  }};
  return rows;
}

std::array<ArchetypeId*, 15> ServerCorvaleArchetypeRegistration::members() {
  // Same order as Rows(): index 5 is &Npc, matching the "Npc" row and case 5 of builderOf. An
  // entry left out would still compile, leaving a null pointer at the end that Register writes
  // through.
  return {&MainCharacter, &DroppedItem, &Furniture, &AlchemyForm,      &SpellForm,
          &Npc,           &Summon,      &Container, &Flora,            &EnchantedItemForm,
          &Spawner,       &LeveledListTemplate,     &ContainerTemplate, &ItemValues, &NpcTemplate};
}

std::array<const ArchetypeId*, 15> ServerCorvaleArchetypeRegistration::members() const {
  // The cast lets both overloads share one list. The non-const one only takes addresses, and the
  // copy below makes the pointers const again before they leave.
  auto all = const_cast<ServerCorvaleArchetypeRegistration*>(this)->members();
  std::array<const ArchetypeId*, 15> out{};
  for (std::size_t i = 0; i < all.size(); ++i) out[i] = all[i];
  return out;
}

void ServerCorvaleArchetypeRegistration::Register(Api::ECS::Worlds::IArchetypeRegistry& store) {
  const auto ids = members();
  for (std::size_t row = 0; row < Rows().size(); ++row) {
    *ids[row] = store.RegisterArchetype(std::string(Rows()[row].Name), builderOf(row));
  }
}

std::vector<std::pair<std::string_view, ArchetypeId>> ServerCorvaleArchetypeRegistration::Bindings() const {
  std::vector<std::pair<std::string_view, ArchetypeId>> bindings;
  const auto ids = members();
  // The names are views of string literals, so they stay valid after this object is gone; the ids
  // are copies taken at the time of the call.
  for (std::size_t row = 0; row < Rows().size(); ++row) bindings.emplace_back(Rows()[row].Shape, *ids[row]);
  return bindings;
}

}  // namespace Halyard::Relay
