// The server's archetypes: each builder's components in order, the save layers, and replication.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/game/components/corvale_component_utils.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {
namespace {

using Api::ECS::Components::SaveLayerComponent;
using Api::ECS::Worlds::ArchetypeBuilder;
using Api::ECS::Worlds::ComponentTypeInfo;
using Api::ECS::Worlds::TagTypeInfo;

// One row per entry: "Name" for a type without a value, "SaveLayerComponent=<layer>" for the save
// layer's value, "Name=value" for any other value, "#Tag" and "tags"/"stride" for the rest.
class Recorder final : public Api::ECS::Worlds::IArchetypeBuilderCallback {
 public:
  // Rows are appended in the order in which the builder calls back, so comparing the whole vector
  // checks order as well as content.
  std::vector<std::string> rows;
  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type) override { rows.push_back(type.name); }
  // The value arrives untyped. The type id is compared first because the cast to
  // SaveLayerComponent is valid only for that type; other values are recorded just as present, so
  // these tests do not notice when their content changes.
  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type, const void* value) override {
    if (type.type == Relay::Ecs::typeIdOf<SaveLayerComponent>()) {
      rows.push_back(type.name + "=" +
                     std::to_string(static_cast<int>(static_cast<const SaveLayerComponent*>(value)->Layer)));
    } else {
      rows.push_back(type.name + "=value");
    }
  }
  // Tags and strides get rows of their own, so an archetype that gained one unexpectedly would
  // fail the comparison with its expected rows.
  void AcceptTag(ArchetypeBuilder&, const TagTypeInfo& tag) override { rows.push_back("#" + tag.name); }
  void AcceptStrideComponent(ArchetypeBuilder&, int32_t, int32_t) override { rows.push_back("stride"); }
  void AcceptTags(ArchetypeBuilder&, const Api::ECS::Worlds::Tags&) override { rows.push_back("tags"); }
};

// Accept replays what the builder holds into a fresh Recorder, so rows from one builder never mix
// with those of another.
std::vector<std::string> rowsOf(ArchetypeBuilder& builder) {
  Recorder recorder;
  builder.Accept(recorder);
  return recorder.rows;
}

using U = CorvaleComponentUtils;
using Rows = std::vector<std::string>;

// The twelve components shared by the Npc and Summon archetypes and by AddNpcComponents, in the
// order in which they must appear. A change here shifts the expectation of all three.
const Rows npc12 = {"TransformComponent",     "AnimationMovementComponent", "AnimationStateComponent",
                    "ParentCellComponent",    "CellHandoffTargetComponent", "CombatTargetComponent",
                    "DoorFollowComponent",    "RefIdComponent",             "BaseIdComponent",
                    "EquipmentComponent",     "VitalsComponent",            "LevelComponent"};

// The first list is taken by value and extended, so npc12 itself stays unchanged when it is passed
// in.
Rows concat(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One archetype: a label for failure messages, its factory, and the rows and replication flag that
// are expected of it.
struct Case {
  const char* name;
  std::function<U::Builder()> make;
  Rows rows;
  // In this table the archetypes with save layer 0 are the ones that are not replicated: the four
  // template and value archetypes and the Spawner. Those with layer 1 or 3, or with no save layer,
  // are replicated.
  bool replicated;
};

TEST(CorvaleComponentUtils, EveryArchetypeInOrder) {
  // Position counts as much as presence: DroppedItem has its save layer sixth, after
  // StackCountComponent, while Furniture starts with it. Moving an Add call inside a factory
  // therefore fails here even though the set of components stays the same.
  const std::vector<Case> cases = {
      {"MainCharacter", U::GetServerMainCharacterArchetype,
       {"MainCharacterComponent", "TransformComponent", "AnimationMovementComponent", "AnimationStateComponent",
        "AppearanceComponent", "CharacterIdentityComponent", "EquipmentComponent", "VitalsComponent",
        "PlayerActivityComponent", "EffectsAttributesComponent", "SkillAttributesComponent",
        "SocialAttributesComponent", "ParentCellComponent", "BaseIdComponent", "QuiverComponent", "LevelComponent",
        "PlayerSaveStateComponent", "PlayerSaveStatusComponent", "SaveLayerComponent=1"},
       true},
      {"AlchemyForm", U::GetServerAlchemyFormEntityArchetype, {"AlchemyFormComponent"}, true},
      {"SpellForm", U::GetServerSpellFormEntityArchetype, {"SpellFormComponent"}, true},
      {"EnchantedItemForm", U::GetServerEnchantedItemFormEntityArchetype, {"EnchantedItemFormComponent"}, true},
      {"DroppedItem", U::GetServerDroppedItemArchetype,
       {"TransformComponent", "ParentCellComponent", "RefIdComponent", "BaseIdComponent", "StackCountComponent",
        "SaveLayerComponent=3", "DroppedItemExtraDataComponent", "PresenceComponent", "SeedOriginComponent"},
       true},
      {"Furniture", U::GetServerFurnitureArchetype,
       {"SaveLayerComponent=3", "TransformComponent", "RefIdComponent", "BaseIdComponent", "PresenceComponent"},
       true},
      {"Container", U::GetServerContainerArchetype,
       {"SaveLayerComponent=3", "TransformComponent", "RefIdComponent", "BaseIdComponent", "PresenceComponent",
        "ContainerItemsComponent"},
       true},
      {"Flora", U::GetServerFloraArchetype,
       {"SaveLayerComponent=3", "TransformComponent", "RefIdComponent", "BaseIdComponent", "PresenceComponent",
        "FloraComponent"},
       true},
      {"ContainerTemplate", U::GetServerContainerTemplateArchetype,
       {"SaveLayerComponent=0", "RefIdComponent", "ContainerTemplateComponent"},
       false},
      {"NpcTemplate", U::GetServerNpcTemplateArchetype, {"SaveLayerComponent=0", "NpcTemplateComponent"}, false},
      {"ItemValues", U::GetServerItemValuesArchetype, {"SaveLayerComponent=0", "ItemValuesComponent"}, false},
      {"LeveledListTemplate", U::GetServerLeveledListTemplateArchetype,
       {"SaveLayerComponent=0", "LeveledListTemplateComponent"},
       false},
      {"Npc", U::GetServerNpcArchetype,
       concat(npc12, {"SaveLayerComponent=3", "SpawnOriginComponent", "AiIntentComponent", "AiStateComponent"}),
       true},
      {"Spawner", U::GetServerSpawnerArchetype,
       {"SaveLayerComponent=0", "RefIdComponent", "BaseIdComponent", "TransformComponent", "ParentCellComponent",
        "LevelComponent", "SpawnerStateComponent"},
       false},
      {"Summon", U::GetServerSummonArchetype, concat(npc12, {"SummonedByComponent"}), true},
  };
  // Guards the table against a row being dropped by accident; adding an archetype means raising
  // this number too.
  ASSERT_EQ(cases.size(), 15u);
  for (const Case& c : cases) {
    // Each factory is called twice to show that it builds a new object every time. With a shared
    // builder, a caller that adds a component would change the archetype for everyone else.
    const U::Builder first = c.make();
    const U::Builder second = c.make();
    // This stops the test instead of only recording a failure, because the builder is dereferenced
    // below.
    ASSERT_NE(first, nullptr) << c.name;
    EXPECT_NE(first.get(), second.get()) << c.name;
    EXPECT_EQ(rowsOf(*first), c.rows) << c.name;
    // The second builder must give the same rows, so building the first one leaves nothing behind
    // that changes the next.
    EXPECT_EQ(rowsOf(*second), c.rows) << c.name;
    EXPECT_EQ(first->IsReplicated, c.replicated) << c.name;
    // The expectation comes from the label: the three names containing "Form" and Summon have no
    // save layer, and the other eleven have one. A new row with "Form" in its name would thus be
    // expected to lack it.
    EXPECT_EQ(first->Contains<SaveLayerComponent>(),
              std::string(c.name).find("Form") == std::string::npos && std::string(c.name) != "Summon")
        << c.name;
  }
}

TEST(CorvaleComponentUtils, AddNpcComponentsReturnsTheSameBuilder) {
  ArchetypeBuilder builder;
  // An existing component shows that the NPC set is appended after what is already there; a
  // default SaveLayerComponent is recorded as layer 0.
  builder.Add(SaveLayerComponent{});
  // Addresses are compared because the call must hand back the caller's own builder, not a copy,
  // so that chained calls keep extending the same one.
  EXPECT_EQ(&U::AddNpcComponents(builder), &builder);
  EXPECT_EQ(rowsOf(builder), concat({"SaveLayerComponent=0"}, npc12));
  // The builder is replicated although it carries layer 0, so the flag does not simply follow the
  // save layer.
  EXPECT_TRUE(builder.IsReplicated);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
