// The networked registration: the whole id table is the wire contract with the clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/game/components/corvale_networked_component_registration.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {
namespace {

// Builds the registry from both registrations and compares all 256 possible ids with a fixed list.
// For each listed id it also follows the full type name to the delivery method, then checks the
// typed lookups on two components. A new, moved or removed component fails here until the list is
// changed to match.
TEST(CorvaleNetworkedComponentRegistration, PinsEveryIdAndDelivery) {
  DefaultNetworkedComponentRegistration scopes;
  CorvaleNetworkedComponentRegistration game;
  NetworkedComponentRegistry registry(Core::Logger{}, {&scopes, &game});

  // An entry's position is the id it must have: AnimationMovementComponent is 5,
  // TransformComponent is 7. Inserting a name in the middle shifts every later id, which clients
  // would then read as another component.
  const std::vector<std::string> expected = {
      "PlayerScopeComponent", "AreaScopeComponent", "CellScopeComponent", "EmptyScopeDeletionComponent",
      "MainCharacterComponent", "AnimationMovementComponent", "AnimationStateComponent", "TransformComponent",
      "AppearanceComponent", "EquipmentComponent", "VitalsComponent", "PlayerActivityComponent",
      "EffectsAttributesComponent", "SkillAttributesComponent", "SocialAttributesComponent", "ParentCellComponent",
      "BaseIdComponent", "RefIdComponent", "StackCountComponent", "DroppedItemExtraDataComponent", "QuiverComponent",
      "SpellFormComponent", "AlchemyFormComponent", "EnchantedItemFormComponent", "DialogueComponent",
      "JournalComponent", "TimeComponent", "WeatherComponent", "NicknameComponent", "WorldStateComponent",
      "SpokenTopicsComponent", "DifficultyComponent", "CellDiscoveryComponent", "ScalingComponent",
      "ServerRefIdsComponent", "LevelComponent", "CellHandoffTargetComponent", "CombatTargetComponent",
      "DoorFollowComponent", "SummonedByComponent", "PlayerSaveStateComponent", "PlayerSaveStatusComponent",
      "SpawnOriginComponent", "SpawnerStateComponent", "AiIntentComponent", "AiStateComponent",
      "CellSeedingComponent", "PresenceComponent", "ContainerItemsComponent", "ContainerTemplateComponent",
      "LeveledListTemplateComponent", "ItemValuesComponent", "FloraComponent", "NpcTemplateComponent",
      "SeedOriginComponent", "CharacterIdentityComponent"};
  ASSERT_EQ(expected.size(), 56u);
  // Ids 56 to 255 must resolve to null, so a component registered beyond the list is caught as
  // well.
  for (std::size_t id = 0; id < 256; ++id) {
    const TypeOps* type = registry.TypeById(NetworkedComponentId(static_cast<std::uint8_t>(id)));
    if (id >= expected.size()) {
      EXPECT_EQ(type, nullptr) << id;
      continue;
    }
    ASSERT_NE(type, nullptr) << id;
    EXPECT_EQ(type->name, expected[id]) << "id " << id;
    const DeliveryMethod delivery = registry.lookup(type->fullName).Delivery;
    // Exactly these two components may be sent unreliably. Any other type must be reliable and
    // ordered, including one newly added to the list.
    const bool unreliable = expected[id] == "AnimationMovementComponent" || expected[id] == "TransformComponent";
    EXPECT_EQ(delivery, unreliable ? DeliveryMethod::Unreliable : DeliveryMethod::ReliableOrdered) << expected[id];
  }
  using namespace Components;
  // 55 is the last of the 56 entries, since ids start at 0.
  EXPECT_EQ(registry.GetNetworkedComponentId<CharacterIdentityComponent>().Value, 55);
  EXPECT_EQ(registry.GetNetworkedComponentDeliveryMethod<AnimationMovementComponent>(), DeliveryMethod::Unreliable);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
