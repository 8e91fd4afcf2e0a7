/*
 * Declares the game's component types to two registries: the full list for the entity store and a
 * smaller list for saving. The full registration also writes to the schema's type registrar, which
 * learns the value types of the two indexed components and the two cell and door tags. Every type
 * in the saved list is in the full list as well. The two lists are independent calls, so adding a
 * component to the full list does not make it saved.
 */
#include "server/app/module/corvale_component_registration.hpp"

#include "server/game/components/corvale_indexes.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/game/defs/tags.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

using namespace Common::Corvale::ECS::Components;
using Api::ECS::Components::PersistentIdComponent;

// The order is the order of the store's struct indexes after the replication types; keep it.
void CorvaleComponentRegistration::Register(AllComponentRegistry& registry) {
  // Indexed here and again with its key type near the end of this method; the two calls belong
  // together. Position matters as well: Nickname is second and AnimationMovement third, so a type
  // put between them would move AnimationMovement and everything after it up by one index.
  registry.RegisterIndexedComponent<MainCharacterComponent>();
  registry.RegisterComponent<NicknameComponent>();
  registry.RegisterComponent<AnimationMovementComponent>();
  registry.RegisterComponent<AnimationStateComponent>();
  registry.RegisterComponent<TransformComponent>();
  registry.RegisterComponent<AppearanceComponent>();
  registry.RegisterComponent<CharacterIdentityComponent>();
  registry.RegisterComponent<EquipmentComponent>();
  registry.RegisterComponent<VitalsComponent>();
  registry.RegisterComponent<PlayerActivityComponent>();
  registry.RegisterComponent<EffectsAttributesComponent>();
  registry.RegisterComponent<SkillAttributesComponent>();
  registry.RegisterComponent<SocialAttributesComponent>();
  registry.RegisterComponent<ParentCellComponent>();
  registry.RegisterComponent<BaseIdComponent>();
  registry.RegisterComponent<RefIdComponent>();
  registry.RegisterComponent<StackCountComponent>();
  registry.RegisterComponent<DroppedItemExtraDataComponent>();
  registry.RegisterComponent<QuiverComponent>();
  registry.RegisterComponent<SpellFormComponent>();
  registry.RegisterComponent<AlchemyFormComponent>();
  registry.RegisterComponent<EnchantedItemFormComponent>();
  registry.RegisterComponent<DialogueComponent>();
  registry.RegisterComponent<JournalComponent>();
  registry.RegisterComponent<TimeComponent>();
  registry.RegisterComponent<WeatherComponent>();
  registry.RegisterComponent<WorldStateComponent>();
  registry.RegisterComponent<SpokenTopicsComponent>();
  registry.RegisterComponent<DifficultyComponent>();
  registry.RegisterComponent<CellDiscoveryComponent>();
  registry.RegisterComponent<CellSeedingComponent>();
  registry.RegisterComponent<PresenceComponent>();
  // The other indexed component. It keeps its place in the middle of the list, since grouping it
  // with MainCharacterComponent would renumber the types between them.
  registry.RegisterIndexedComponent<PersistentIdComponent>();
  registry.RegisterComponent<ScalingComponent>();
  registry.RegisterComponent<ServerRefIdsComponent>();
  registry.RegisterComponent<LevelComponent>();
  registry.RegisterComponent<CellHandoffTargetComponent>();
  registry.RegisterComponent<CombatTargetComponent>();
  registry.RegisterComponent<DoorFollowComponent>();
  registry.RegisterComponent<SummonedByComponent>();
  registry.RegisterComponent<SpawnOriginComponent>();
  registry.RegisterComponent<SpawnerStateComponent>();
  registry.RegisterComponent<AiIntentComponent>();
  registry.RegisterComponent<AiStateComponent>();
  registry.RegisterComponent<Api::ECS::Components::SaveLayerComponent>();
  registry.RegisterComponent<PlayerSaveStateComponent>();
  registry.RegisterComponent<PlayerSaveStatusComponent>();
  registry.RegisterComponent<ContainerItemsComponent>();
  registry.RegisterComponent<ContainerTemplateComponent>();
  registry.RegisterComponent<LeveledListTemplateComponent>();
  registry.RegisterComponent<ItemValuesComponent>();
  registry.RegisterComponent<FloraComponent>();
  registry.RegisterComponent<NpcTemplateComponent>();
  // Adding a new type after this one leaves the positions of the game types above unchanged.
  registry.RegisterComponent<SeedOriginComponent>();

  // The tags are no components and sit in no archetype, but the systems add them at run time.
  registrar_->RegisterIndexedComponentStruct<MainCharacterComponent, Api::Idents::PlayerId>();
  // An indexed component is looked up by a value, so the registrar needs that value's type too:
  // PlayerId for the main character and the PersistentId value for this one. A further indexed
  // component needs both RegisterIndexedComponent above and a call like this one.
  registrar_->RegisterIndexedComponentStruct<PersistentIdComponent, Api::ECS::Values::PersistentId>();
  // Tags go to the registrar alone and not to the component registry, so they take no place in the
  // ordered list above.
  registrar_->RegisterTag<Common::Corvale::ECS::Tags::CorvaleCellHandoffTag>();
  registrar_->RegisterTag<Common::Corvale::ECS::Tags::LoadDoorTraversalTag>();
}

// This order is separate from the one above: EquipmentComponent comes first here but eighth there.
// Leaving a type out means this registration does not offer it for saving. AiIntentComponent is
// listed while AiStateComponent is not, and the same goes for time, weather, journal and the
// animation components. A component that must survive a restart through this registry needs a line
// here as well as in the full list.
void CorvaleSavableComponentRegistration::Register(SavableComponentRegistry& registry) {
  registry.RegisterComponent<EquipmentComponent>();
  registry.RegisterComponent<QuiverComponent>();
  registry.RegisterComponent<SkillAttributesComponent>();
  registry.RegisterComponent<EffectsAttributesComponent>();
  registry.RegisterComponent<SocialAttributesComponent>();
  registry.RegisterComponent<AppearanceComponent>();
  registry.RegisterComponent<CharacterIdentityComponent>();
  registry.RegisterComponent<BaseIdComponent>();
  registry.RegisterComponent<RefIdComponent>();
  registry.RegisterComponent<TransformComponent>();
  registry.RegisterComponent<ParentCellComponent>();
  registry.RegisterComponent<StackCountComponent>();
  registry.RegisterComponent<VitalsComponent>();
  registry.RegisterComponent<LevelComponent>();
  registry.RegisterComponent<SpawnOriginComponent>();
  registry.RegisterComponent<AiIntentComponent>();
  registry.RegisterComponent<DroppedItemExtraDataComponent>();
  registry.RegisterComponent<CellSeedingComponent>();
  registry.RegisterComponent<ServerRefIdsComponent>();
  registry.RegisterComponent<PresenceComponent>();
  registry.RegisterComponent<ContainerItemsComponent>();
  registry.RegisterComponent<ContainerTemplateComponent>();
  registry.RegisterComponent<LeveledListTemplateComponent>();
  registry.RegisterComponent<ItemValuesComponent>();
  registry.RegisterComponent<FloraComponent>();
  registry.RegisterComponent<NpcTemplateComponent>();
  registry.RegisterComponent<SeedOriginComponent>();
  // SpawnerStateComponent is listed along with SpawnOriginComponent above, so both spawn-related
  // types are registered for saving.
  registry.RegisterComponent<SpawnerStateComponent>();
}

}  // namespace Halyard::Relay
