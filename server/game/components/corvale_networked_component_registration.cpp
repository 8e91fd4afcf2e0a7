/*
 * Registers the game's networked component types one by one, each with the delivery method for its
 * updates. The position of a call is its only numbering: the first gets id 4 and the last, the
 * 52nd, id 55. Nothing here checks the order, so a moved, inserted or removed line silently
 * renumbers what follows. Whether an entity is replicated is a separate choice, made when its
 * archetype is built.
 */
#include "server/game/components/corvale_networked_component_registration.hpp"

#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/scope_components.hpp"
#include "server/game/components/corvale_indexes.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/type_ops_of.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

using namespace Components;

// Ids follow from counting calls: MainCharacterComponent is 4, AnimationMovementComponent 5,
// AnimationStateComponent 6 and TransformComponent 7. Inserting a type after the first would turn
// 5 into 6 and so on, and a client with the old list would read one component's bytes as
// another's. Adding at the end leaves existing ids alone, but both sides still need the same list.
void CorvaleNetworkedComponentRegistration::Register(INetworkedComponentRegistry& registry) {
  constexpr DeliveryMethod reliable = DeliveryMethod::ReliableOrdered;
  registry.RegisterComponent<MainCharacterComponent>(reliable);
  // Movement and, two lines below, the transform are the two unreliable entries. Their updates may
  // be lost, so no logic may count on seeing every one.
  registry.RegisterComponent<AnimationMovementComponent>(DeliveryMethod::Unreliable);
  registry.RegisterComponent<AnimationStateComponent>(reliable);
  registry.RegisterComponent<TransformComponent>(DeliveryMethod::Unreliable);
  registry.RegisterComponent<AppearanceComponent>(reliable);
  registry.RegisterComponent<EquipmentComponent>(reliable);
  registry.RegisterComponent<VitalsComponent>(reliable);
  registry.RegisterComponent<PlayerActivityComponent>(reliable);
  registry.RegisterComponent<EffectsAttributesComponent>(reliable);
  registry.RegisterComponent<SkillAttributesComponent>(reliable);
  registry.RegisterComponent<SocialAttributesComponent>(reliable);
  registry.RegisterComponent<ParentCellComponent>(reliable);
  registry.RegisterComponent<BaseIdComponent>(reliable);
  registry.RegisterComponent<RefIdComponent>(reliable);
  registry.RegisterComponent<StackCountComponent>(reliable);
  registry.RegisterComponent<DroppedItemExtraDataComponent>(reliable);
  registry.RegisterComponent<QuiverComponent>(reliable);
  registry.RegisterComponent<SpellFormComponent>(reliable);
  registry.RegisterComponent<AlchemyFormComponent>(reliable);
  registry.RegisterComponent<EnchantedItemFormComponent>(reliable);
  registry.RegisterComponent<DialogueComponent>(reliable);
  registry.RegisterComponent<JournalComponent>(reliable);
  registry.RegisterComponent<TimeComponent>(reliable);
  registry.RegisterComponent<WeatherComponent>(reliable);
  // Stands 25th here and so has id 28, while the native registration lists it second; the two
  // orders are independent and must not be aligned.
  registry.RegisterComponent<NicknameComponent>(reliable);
  registry.RegisterComponent<WorldStateComponent>(reliable);
  registry.RegisterComponent<SpokenTopicsComponent>(reliable);
  registry.RegisterComponent<DifficultyComponent>(reliable);
  registry.RegisterComponent<CellDiscoveryComponent>(reliable);
  registry.RegisterComponent<ScalingComponent>(reliable);
  registry.RegisterComponent<ServerRefIdsComponent>(reliable);
  registry.RegisterComponent<LevelComponent>(reliable);
  registry.RegisterComponent<CellHandoffTargetComponent>(reliable);
  registry.RegisterComponent<CombatTargetComponent>(reliable);
  registry.RegisterComponent<DoorFollowComponent>(reliable);
  registry.RegisterComponent<SummonedByComponent>(reliable);
  registry.RegisterComponent<Relay::PlayerSaveStateComponent>(reliable);
  registry.RegisterComponent<Relay::PlayerSaveStatusComponent>(reliable);
  registry.RegisterComponent<SpawnOriginComponent>(reliable);
  // Spawner state, like the template and item value types below, sits on archetypes built
  // unreplicated. Its line still takes id 43, and dropping it would shift every later id down by
  // one.
  registry.RegisterComponent<SpawnerStateComponent>(reliable);
  registry.RegisterComponent<AiIntentComponent>(reliable);
  registry.RegisterComponent<AiStateComponent>(reliable);
  registry.RegisterComponent<CellSeedingComponent>(reliable);
  registry.RegisterComponent<PresenceComponent>(reliable);
  registry.RegisterComponent<ContainerItemsComponent>(reliable);
  registry.RegisterComponent<ContainerTemplateComponent>(reliable);
  registry.RegisterComponent<LeveledListTemplateComponent>(reliable);
  registry.RegisterComponent<ItemValuesComponent>(reliable);
  registry.RegisterComponent<FloraComponent>(reliable);
  registry.RegisterComponent<NpcTemplateComponent>(reliable);
  registry.RegisterComponent<SeedOriginComponent>(reliable);
  registry.RegisterComponent<CharacterIdentityComponent>(reliable);
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
