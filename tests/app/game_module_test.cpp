// The game's archetypes: registration order and names, the shapes mods see, replication and save
// layers; and the schema the game's component list builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "tests/app/game_systems_world.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;
using WorldBuilder = Api::ECS::Worlds::ArchetypeBuilder;

namespace {

// Finds the save layer a builder gives its entities, by replaying its entries.
class SaveLayerProbe final : public Api::ECS::Worlds::IArchetypeBuilderCallback {
 public:
  // The overload without a value carries nothing to read, so a builder that lists
  // SaveLayerComponent as a bare type leaves the layer empty here.
  void AcceptComponentType(WorldBuilder&, const Api::ECS::Worlds::ComponentTypeInfo&) override {}
  void AcceptComponentType(WorldBuilder&, const Api::ECS::Worlds::ComponentTypeInfo& type,
                           const void* value) override {
    // The value arrives as an untyped pointer, so the type id has to match before the cast below;
    // the null check covers an entry that has a type but no value.
    if (value && type.type == Ecs::typeIdOf<SaveLayerComponent>()) {
      layer = static_cast<const SaveLayerComponent*>(value)->Layer;
    }
  }
  // Both tag callbacks add one per call, so a call that brings several tags still counts once.
  // That is enough for the test, which asks for zero.
  void AcceptTag(WorldBuilder&, const Api::ECS::Worlds::TagTypeInfo&) override { ++tags; }
  void AcceptStrideComponent(WorldBuilder&, int32_t, int32_t) override {}
  void AcceptTags(WorldBuilder&, const Ecs::Tags&) override { ++tags; }
  // Stays empty when no entry sets a layer, which compares equal to the std::nullopt rows of the
  // expected table. A second entry would overwrite the first.
  std::optional<SaveLayer> layer;
  int tags = 0;
};

// Takes the place of the store during registration: it keeps names and builders in call order and
// hands out ids in sequence, while its other methods do nothing or return a fixed value.
class RecordingRegistry final : public Api::ECS::Worlds::IArchetypeRegistry {
 public:
  struct Registered {
    std::string name;
    std::shared_ptr<WorldBuilder> builder;
  };
  Api::Idents::ArchetypeId RegisterArchetype(const std::string& name, std::shared_ptr<WorldBuilder> builder) override {
    registered.push_back({name, std::move(builder)});
    // The size is read after the push, so the first archetype gets 4 + 1 - 1 = 4 and the fifteenth
    // 4 + 15 - 1 = 18.
    return Api::Idents::ArchetypeId(static_cast<std::uint8_t>(firstId + registered.size() - 1));
  }
  // Archetypes registered through this call leave no record and get a default id, so they would
  // not count towards the fifteen.
  Api::Idents::ArchetypeId RegisterArchetypeCore(std::shared_ptr<WorldBuilder>) override { return {}; }
  void ModifyArchetype(Api::Idents::ArchetypeId, const std::function<void(WorldBuilder&)>&) override {}
  void RegisterFilter(std::shared_ptr<Api::ECS::Worlds::IArchetypeBuilderCallback>) override {}
  Ecs::Entity CreateEntity(Api::Idents::ArchetypeId, const std::function<void(Api::ECS::Worlds::EntityBuilder&)>&,
                           bool) override {
    return {};
  }
  bool IsReplicated(Api::Idents::ArchetypeId) const override { return true; }

  std::uint8_t firstId = 4;  // after the core World, Area, Player and Cell
  std::vector<Registered> registered;
};

}  // namespace

TEST(ServerCorvaleArchetypeRegistration, RegistersFifteenArchetypesInOrderWithTheirShapesAndLayers) {
  AppTest::useGameSchema();
  ServerCorvaleArchetypeRegistration registration;
  // Id 0 marks a binding that has not been registered yet. The bindings are fetched again after
  // Register, when the ids are filled in.
  for (const auto& [shape, id] : registration.Bindings()) EXPECT_EQ(id.Value, 0) << shape;

  RecordingRegistry store;
  registration.Register(store);
  struct Row {
    const char* name;
    const char* shape;
    bool replicated;
    std::optional<SaveLayer> layer;
  };
  // Row i is compared with registration i and binding i, and its id must be 4 + i, so a row
  // inserted in the middle shifts the id of those after it. A std::nullopt layer means the builder
  // holds no save layer value.
  const std::vector<Row> expected = {
      {"MainCharacter", "CorvaleMp.Sdk.Common.Archetypes.MainCharacter", true, SaveLayer::Player},
      {"DroppedItem", "CorvaleMp.Sdk.Common.Archetypes.DroppedItem", true, SaveLayer::Cell},
      {"Furniture", "CorvaleMp.Sdk.Common.Archetypes.Furniture", true, SaveLayer::Cell},
      {"AlchemyForm", "CorvaleMp.Sdk.Common.Archetypes.AlchemyForm", true, std::nullopt},
      {"SpellForm", "CorvaleMp.Sdk.Common.Archetypes.SpellForm", true, std::nullopt},
      {"Npc", "CorvaleMp.Sdk.Common.Archetypes.Npc", true, SaveLayer::Cell},
      {"Summon", "CorvaleMp.Sdk.Common.Archetypes.ServerSummon", true, std::nullopt},
      {"Container", "CorvaleMp.Sdk.Common.Archetypes.Container", true, SaveLayer::Cell},
      {"Flora", "CorvaleMp.Sdk.Common.Archetypes.Flora", true, SaveLayer::Cell},
      {"EnchantedItemForm", "CorvaleMp.Sdk.Common.Archetypes.EnchantedItemForm", true, std::nullopt},
      {"Spawner", "CorvaleMp.Sdk.Serverside.Archetypes.Spawner", false, SaveLayer::Global},
      {"LeveledListTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.LeveledListTemplate", false, SaveLayer::Global},
      {"ContainerTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.ContainerTemplate", false, SaveLayer::Global},
      {"ItemValues", "CorvaleMp.Sdk.Serverside.Archetypes.ItemValues", false, SaveLayer::Global},
      {"NpcTemplate", "CorvaleMp.Sdk.Serverside.Archetypes.NpcTemplate", false, SaveLayer::Global},
  };
  // Both sizes are asserted rather than expected, because the loop below indexes the two lists by
  // the rows of the table.
  ASSERT_EQ(store.registered.size(), expected.size());
  const auto bindings = registration.Bindings();
  ASSERT_EQ(bindings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(store.registered[i].name, expected[i].name);
    EXPECT_EQ(store.registered[i].builder->IsReplicated, expected[i].replicated);
    // The probe is made anew for each row; a shared one would carry Furniture's Cell layer over to
    // AlchemyForm, which has none.
    SaveLayerProbe probe;
    store.registered[i].builder->Accept(probe);
    EXPECT_EQ(probe.layer, expected[i].layer);
    EXPECT_EQ(probe.tags, 0);
    EXPECT_EQ(bindings[i].first, expected[i].shape);
    EXPECT_EQ(bindings[i].second.Value, 4 + i);
  }
  // Summon is row 6, so its id is 4 + 6 = 10. The indices 6 and 5 below are the Summon and Npc
  // rows: a summon has the component naming its master but no AI intents, which the Npc has.
  EXPECT_EQ(registration.Summon.Value, 10);
  EXPECT_TRUE(store.registered[6].builder->Contains<AppTest::SummonedByComponent>());
  EXPECT_TRUE(store.registered[5].builder->Contains<AppTest::AiIntentComponent>());
  EXPECT_FALSE(store.registered[6].builder->Contains<AppTest::AiIntentComponent>());
}

TEST(CorvaleComponentRegistration, SchemaKnowsTheGameTagsAndIndexedLookups) {
  AppTest::useGameSchema();
  EXPECT_GE(Ecs::TagInfo<AppTest::CorvaleCellHandoffTag>::Index(), 0);
  EXPECT_GE(Ecs::TagInfo<AppTest::LoadDoorTraversalTag>::Index(), 0);
  // The main character is found by its player through the store's index.
  AppTest::GameWorld w;
  // The cell has the server as its master and no players, so the lookup below depends on the
  // component alone.
  Ecs::Entity cell = w.cellScope(AppTest::cellId("Vale", "0,0"), PlayerId::Server, {});
  Ecs::Entity e = w.entityIn(cell, PlayerId(7));
  AppTest::MainCharacterComponent mc;
  mc.PlayerId(PlayerId(7));
  e.AddComponent(mc);
  auto* index = &Ecs::IndexExtensions::ComponentIndex<AppTest::MainCharacterComponent, PlayerId>(w.store);
  ASSERT_NE(index, nullptr);
  const Ecs::Entities found = (*index)[PlayerId(7)];
  std::vector<std::int32_t> ids;
  // Collecting the ids lets one comparison prove both that the entity is found and that nothing
  // else is listed for player 7.
  for (std::int32_t i = 0; i < found.Count(); ++i) ids.push_back(found[i].Id);
  // An empty result becomes a null pointer, so the assertion stops the test before the
  // dereference.
  const auto* holders = ids.empty() ? nullptr : &ids;
  ASSERT_NE(holders, nullptr);
  EXPECT_EQ(*holders, std::vector<std::int32_t>{e.Id});
}
