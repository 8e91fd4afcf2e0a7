#include "server/app/module/server_corvale_archetype_registration.hpp"

#include <memory>

#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Api::ECS::Worlds::ArchetypeBuilder;
using Builder = std::shared_ptr<ArchetypeBuilder>;

namespace {

using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;

Builder fresh() { return std::make_shared<ArchetypeBuilder>(); }

// A new builder whose first component is the save layer L.
Builder layered(SaveLayer layer) {
  auto b = fresh();
  b->Add(SaveLayerComponent{layer});
  return b;
}

Builder addNpcComponents(Builder b) {
  b->Add<TransformComponent>()
      .Add<AnimationMovementComponent>()
      .Add<AnimationStateComponent>()
      .Add<ParentCellComponent>()
      .Add<CellHandoffTargetComponent>()
      .Add<CombatTargetComponent>()
      .Add<DoorFollowComponent>()
      .Add<RefIdComponent>()
      .Add<BaseIdComponent>()
      .Add<EquipmentComponent>()
      .Add<VitalsComponent>()
      .Add<LevelComponent>();
  return b;
}

Builder placedObject() {
  auto b = layered(SaveLayer::Cell);
  b->Add<TransformComponent>().Add<RefIdComponent>().Add<BaseIdComponent>().Add<PresenceComponent>();
  return b;
}

Builder builderOf(std::size_t row) {
  Builder b;
  switch (row) {
    case 0:
      b = fresh();
      b->Add<MainCharacterComponent>()
          .Add<TransformComponent>()
          .Add<AnimationMovementComponent>()
          .Add<AnimationStateComponent>()
          .Add<AppearanceComponent>()
          .Add<CharacterIdentityComponent>()
          .Add<EquipmentComponent>()
          .Add<VitalsComponent>()
          .Add<PlayerActivityComponent>()
          .Add<EffectsAttributesComponent>()
          .Add<SkillAttributesComponent>()
          .Add<SocialAttributesComponent>()
          .Add<ParentCellComponent>()
          .Add<BaseIdComponent>()
          .Add<QuiverComponent>()
          .Add<LevelComponent>()
          .Add<PlayerSaveStateComponent>()
          .Add<PlayerSaveStatusComponent>()
          .Add(SaveLayerComponent{SaveLayer::Player});
      return b;
    case 1:
      b = fresh();
      b->Add<TransformComponent>()
          .Add<ParentCellComponent>()
          .Add<RefIdComponent>()
          .Add<BaseIdComponent>()
          .Add<StackCountComponent>()
          .Add(SaveLayerComponent{SaveLayer::Cell})
          .Add<DroppedItemExtraDataComponent>()
          .Add<PresenceComponent>()
          .Add<SeedOriginComponent>();
      return b;
    case 2: return placedObject();
    case 3: b = fresh(); b->Add<AlchemyFormComponent>(); return b;
    case 4: b = fresh(); b->Add<SpellFormComponent>(); return b;
    case 5:
      b = addNpcComponents(fresh());
      b->Add(SaveLayerComponent{SaveLayer::Cell})
          .Add<SpawnOriginComponent>().Add<AiIntentComponent>().Add<AiStateComponent>();
      return b;
    case 6: b = addNpcComponents(fresh()); b->Add<SummonedByComponent>(); return b;
    case 7: b = placedObject(); b->Add<ContainerItemsComponent>(); return b;
    case 8: b = placedObject(); b->Add<FloraComponent>(); return b;
    case 9: b = fresh(); b->Add<EnchantedItemFormComponent>(); return b;
    case 10:
      b = layered(SaveLayer::Global);
      b->Add<RefIdComponent>()
          .Add<BaseIdComponent>()
          .Add<TransformComponent>()
          .Add<ParentCellComponent>()
          .Add<LevelComponent>()
          .Add<SpawnerStateComponent>()
          .Unreplicated();
      return b;
    case 11: b = layered(SaveLayer::Global); b->Add<LeveledListTemplateComponent>().Unreplicated(); return b;
    case 12: b = layered(SaveLayer::Global); b->Add<RefIdComponent>().Add<ContainerTemplateComponent>().Unreplicated(); return b;
    case 13: b = layered(SaveLayer::Global); b->Add<ItemValuesComponent>().Unreplicated(); return b;
    default: b = layered(SaveLayer::Global); b->Add<NpcTemplateComponent>().Unreplicated(); return b;
  }
}

}  // namespace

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
  return {&MainCharacter, &DroppedItem, &Furniture, &AlchemyForm,      &SpellForm,
          &Npc,           &Summon,      &Container, &Flora,            &EnchantedItemForm,
          &Spawner,       &LeveledListTemplate,     &ContainerTemplate, &ItemValues, &NpcTemplate};
}

std::array<const ArchetypeId*, 15> ServerCorvaleArchetypeRegistration::members() const {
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
  for (std::size_t row = 0; row < Rows().size(); ++row) bindings.emplace_back(Rows()[row].Shape, *ids[row]);
  return bindings;
}

}  // namespace Halyard::Relay
