/*
 * Assembles the component sets that characters, world objects, NPCs and server-only data start
 * from. Each operation takes an empty builder from fresh(), or a furniture one, chains Add calls
 * on it and returns the shared pointer; nothing is kept between calls. Containers and flora extend
 * the furniture set, and NPCs and summons both start with AddNpcComponents, so a change to either
 * base reaches all its users. The save layer is Player for the main character, Cell for objects
 * and NPCs, and Global for templates, item values and spawners.
 */
#include "server/game/components/corvale_component_utils.hpp"

#include "server/game/components/corvale_indexes.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

using namespace Components;
using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;
using Builder = CorvaleComponentUtils::Builder;

namespace {
// A new builder per call lets a caller append more components without altering what another caller
// received.
Builder fresh() { return std::make_shared<CorvaleComponentUtils::ArchetypeBuilder>(); }
// The layer has to be passed as a value, because Add<T>() without an argument would give the zero
// layer instead of the chosen one.
SaveLayerComponent layer(SaveLayer value) { return SaveLayerComponent{value}; }
}  // namespace

// Nineteen components with the save layer last. There is no RefIdComponent here, unlike on NPCs
// and dropped items, so code handling both must not assume one.
Builder CorvaleComponentUtils::GetServerMainCharacterArchetype() {
  Builder b = fresh();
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
      .Add(layer(SaveLayer::Player));
  return b;
}

// Form entities hold their single form component and no save layer, here and in the next two
// operations.
Builder CorvaleComponentUtils::GetServerAlchemyFormEntityArchetype() {
  Builder b = fresh();
  b->Add<AlchemyFormComponent>();
  return b;
}

Builder CorvaleComponentUtils::GetServerSpellFormEntityArchetype() {
  Builder b = fresh();
  b->Add<SpellFormComponent>();
  return b;
}

Builder CorvaleComponentUtils::GetServerEnchantedItemFormEntityArchetype() {
  Builder b = fresh();
  b->Add<EnchantedItemFormComponent>();
  return b;
}

// Lists its components itself instead of extending furniture, since it also needs a parent cell
// and places the save layer after the stack count.
Builder CorvaleComponentUtils::GetServerDroppedItemArchetype() {
  Builder b = fresh();
  b->Add<TransformComponent>()
      .Add<ParentCellComponent>()
      .Add<RefIdComponent>()
      .Add<BaseIdComponent>()
      .Add<StackCountComponent>()
      .Add(layer(SaveLayer::Cell))
      .Add<DroppedItemExtraDataComponent>()
      .Add<PresenceComponent>()
      .Add<SeedOriginComponent>();
  return b;
}

// Base of the container and flora sets: a component added here appears in those too, ahead of
// their own.
Builder CorvaleComponentUtils::GetServerFurnitureArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Cell))
      .Add<TransformComponent>()
      .Add<RefIdComponent>()
      .Add<BaseIdComponent>()
      .Add<PresenceComponent>();
  return b;
}

// The furniture call returns a new builder, so the sixth component added here never shows up on
// plain furniture.
Builder CorvaleComponentUtils::GetServerContainerArchetype() {
  Builder b = GetServerFurnitureArchetype();
  b->Add<ContainerItemsComponent>();
  return b;
}

Builder CorvaleComponentUtils::GetServerFloraArchetype() {
  Builder b = GetServerFurnitureArchetype();
  b->Add<FloraComponent>();
  return b;
}

// Keeps a reference id, which the NPC template, item values and leveled list sets below do
// without.
Builder CorvaleComponentUtils::GetServerContainerTemplateArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Global)).Add<RefIdComponent>().Add<ContainerTemplateComponent>().Unreplicated();
  return b;
}

Builder CorvaleComponentUtils::GetServerNpcTemplateArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Global)).Add<NpcTemplateComponent>().Unreplicated();
  return b;
}

Builder CorvaleComponentUtils::GetServerItemValuesArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Global)).Add<ItemValuesComponent>().Unreplicated();
  return b;
}

Builder CorvaleComponentUtils::GetServerLeveledListTemplateArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Global)).Add<LeveledListTemplateComponent>().Unreplicated();
  return b;
}

// Twelve shared components plus four of its own make sixteen; the shared ones come first.
Builder CorvaleComponentUtils::GetServerNpcArchetype() {
  Builder b = fresh();
  AddNpcComponents(*b)
      .Add(layer(SaveLayer::Cell))
      .Add<SpawnOriginComponent>()
      .Add<AiIntentComponent>()
      .Add<AiStateComponent>();
  return b;
}

// Has a transform and a parent cell, yet is filed under the Global layer and not with its cell.
Builder CorvaleComponentUtils::GetServerSpawnerArchetype() {
  Builder b = fresh();
  b->Add(layer(SaveLayer::Global))
      .Add<RefIdComponent>()
      .Add<BaseIdComponent>()
      .Add<TransformComponent>()
      .Add<ParentCellComponent>()
      .Add<LevelComponent>()
      .Add<SpawnerStateComponent>()
      .Unreplicated();
  return b;
}

// Thirteen components: the shared twelve and the summoner link. Without a save layer, spawn origin
// or AI components, a summon cannot be treated as a full NPC.
Builder CorvaleComponentUtils::GetServerSummonArchetype() {
  Builder b = fresh();
  AddNpcComponents(*b).Add<SummonedByComponent>();
  return b;
}

// Appends in place and returns the reference it was given, so the caller must keep the owning
// shared pointer alive while chaining.
CorvaleComponentUtils::ArchetypeBuilder& CorvaleComponentUtils::AddNpcComponents(ArchetypeBuilder& builder) {
  return builder.Add<TransformComponent>()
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
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
