// The save-layer component: its save form, and its savable job on scope entities of the core
// archetypes (the job reads in place and never adds the component).
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <thread>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/save_layer_registration.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "tests/replication/test_components.hpp"

namespace Halyard::Relay {
namespace {

using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;

// The writer is local to this call, so its output is copied into a string that outlives it.
std::string saveText(const SaveLayerComponent& c) {
  Core::JsonWriter writer;
  c.WriteSave(writer);
  return std::string(writer.written());
}

TEST(SaveLayerComponent, SaveFormPerLayer) {
  struct Case {
    SaveLayer layer;
    const char* text;
  };
  // The numbers 0 to 3 are the saved form of the layers. Renumbering the enum would make text
  // saved earlier load as another layer, so each pair is spelled out here.
  for (const Case& c : {Case{SaveLayer::Global, R"({"Layer":0})"}, Case{SaveLayer::Player, R"({"Layer":1})"},
                        Case{SaveLayer::Area, R"({"Layer":2})"}, Case{SaveLayer::Cell, R"({"Layer":3})"}}) {
    EXPECT_EQ(saveText(SaveLayerComponent{c.layer}), c.text);
    // Starting from Global means the Player, Area and Cell rows pass only if ReadSave really
    // changes the field.
    SaveLayerComponent read{SaveLayer::Global};
    read.ReadSave(Core::JsonDocument::parse(c.text).root());
    EXPECT_EQ(read.Layer, c.layer) << c.text;
  }
}

TEST(SaveLayerComponent, ReadKeepsTheLayerWhenAbsentAndRefusesBadValues) {
  // Cell is saved as 3, not 0, so a read that reset the field to zero would show up in the checks
  // below.
  SaveLayerComponent c{SaveLayer::Cell};
  c.ReadSave(Core::JsonDocument::parse("{}").root());
  EXPECT_EQ(c.Layer, SaveLayer::Cell);
  c.ReadSave(Core::JsonDocument::parse(R"({"Other":1})").root());
  EXPECT_EQ(c.Layer, SaveLayer::Cell);
  // Two kinds of failure are kept apart. The wrong JSON kind, a string for the number or an array
  // for the object, throws InvalidOperationException; a number that is no 32-bit integer throws
  // FormatException. 4294967296 is 2^32, which would become 0, or Global, if it were cut to 32
  // bits.
  EXPECT_THROW(c.ReadSave(Core::JsonDocument::parse(R"({"Layer":"Area"})").root()), InvalidOperationException);
  EXPECT_THROW(c.ReadSave(Core::JsonDocument::parse(R"({"Layer":2.5})").root()), FormatException);
  EXPECT_THROW(c.ReadSave(Core::JsonDocument::parse(R"({"Layer":4294967296})").root()), FormatException);
  EXPECT_THROW(c.ReadSave(Core::JsonDocument::parse("[2]").root()), InvalidOperationException);
  // None of the four failed reads may have touched the field.
  EXPECT_EQ(c.Layer, SaveLayer::Cell);
}

TEST(SaveLayerComponent, TypeFacts) {
  const TypeOps& ops = typeOpsOf<SaveLayerComponent>();
  EXPECT_EQ(ops.name, "SaveLayerComponent");
  EXPECT_EQ(ops.size, 4);
  EXPECT_TRUE(ops.savable);
  EXPECT_FALSE(ops.networked);
  EXPECT_FALSE(ops.indexed);
  // Both pointers are null for this savable type that is not networked, so code going through the
  // ops must test them before calling.
  EXPECT_EQ(ops.makeDeltaJob, nullptr);
  EXPECT_EQ(ops.changeComponent, nullptr);
}

// The save jobs a savable registry yields, in its order (as the job registration makes them).
class SaveNames final : public IComponentVisitor {
 public:
  std::vector<std::string> names;
  // Makes a temporary job just to ask its name, and copies the name before the job is destroyed at
  // the end of the statement.
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void*) override {
    names.emplace_back(type.makeSavableJob()->SaveName());
  }
  void AcceptModComponent(ComponentRegistryBase&, const std::string& name, const Ecs::ModComponentInfo&) override {
    names.push_back(name);
  }
};

class GameSavables final : public IComponentRegistration<SavableComponentRegistry> {
 public:
  void Register(SavableComponentRegistry& registry) override {
    registry.RegisterComponent<Testing::TestStateComponent>();
  }
};

TEST(SaveLayerComponent, JoinsTheSavableTypesAfterTheGamesOwn) {
  GameSavables game;
  SaveLayerSavableRegistration layer;
  // List order decides job order: game comes first, so its type precedes the layer component in
  // the expected names.
  SavableComponentRegistry savables({&game, &layer});
  SaveNames visitor;
  savables.Accept(visitor);
  EXPECT_EQ(visitor.names, (std::vector<std::string>{"TestStateComponent", "SaveLayerComponent"}));
}

class AreaLayerRegistration final : public IComponentRegistration<AreaComponentRegistry> {
 public:
  void Register(AreaComponentRegistry& registry) override {
    // Registers a value rather than just the type; new area scopes start with this layer.
    registry.RegisterComponent(SaveLayerComponent{SaveLayer::Area});
  }
};

class SchemaTypes final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterComponent<SaveLayerComponent>();
  }
};

// The schema is shared by the whole process. It is rebuilt only when the current one is not the
// one built here, for instance after another test replaced it.
void useSaveLayerSchema() {
  static const Ecs::EntitySchema* ours = nullptr;
  if (ours && Ecs::EntitySchemaHolder::TryGetSchema() == ours) return;
  Ecs::EntitySchemaHolder::ResetForTesting();
  Ecs::TypeRegistrar registrar;
  ReplicationSchema::RegisterCoreTypes(registrar);
  SchemaTypes types;
  AllComponentRegistry all({&types});
  ReplicationSchema::RegisterComponents(registrar, all);
  ours = &Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
}

class SaveLayerJob : public ::testing::Test {
 protected:
  // The comma expression installs the schema and then yields 0. Members initialize in declaration
  // order, so schema must stay declared ahead of store and world for them to be built under this
  // schema.
  SaveLayerJob() : schema((useSaveLayerSchema(), 0)), world(store, Core::Logger()) {
    world.SetOwnerThread(std::this_thread::get_id());
    area.Register(world);
    bare = world.RegisterArchetype("Bare", std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>());
  }

  int schema;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  // layers, areaComponents and area each use the one before, so their order matters too.
  AreaLayerRegistration layers;
  AreaComponentRegistry areaComponents{{&layers}};
  DefaultAreaArchetypeRegistration area{areaComponents, WellKnownArchetype::Area};
  ArchetypeId bare;
  std::unique_ptr<ISavableComponentJob> job = typeOpsOf<SaveLayerComponent>().makeSavableJob();
  NoEntityRefsContext context;
};

TEST_F(SaveLayerJob, WritesAndReadsTheAreaScopeLayer) {
  EXPECT_EQ(job->SaveName(), "SaveLayerComponent");
  EXPECT_EQ(job->Version(), 1);
  const Ecs::Entity scope = world.CreateEntity(area.Id(), nullptr, false);
  ASSERT_TRUE(job->Has(scope));
  EXPECT_EQ(scope.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Area);

  Core::JsonWriter writer;
  ASSERT_TRUE(job->TryWrite(scope, writer, context));
  EXPECT_EQ(writer.written(), R"({"Layer":2})");

  ASSERT_TRUE(job->Read(scope, Core::JsonDocument::parse(R"({"Layer":3})").root(), context));
  EXPECT_EQ(scope.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Cell);
  // True means the entity has the component, not that the value changed: an empty object keeps
  // Cell.
  ASSERT_TRUE(job->Read(scope, Core::JsonDocument::parse("{}").root(), context));
  EXPECT_EQ(scope.GetComponent<SaveLayerComponent>().Layer, SaveLayer::Cell);
}

TEST_F(SaveLayerJob, AnEntityWithoutTheComponentIsLeftAlone) {
  const Ecs::Entity plain = world.CreateEntity(bare, nullptr, false);
  Core::JsonWriter writer;
  EXPECT_FALSE(job->Has(plain));
  EXPECT_FALSE(job->TryWrite(plain, writer, context));
  EXPECT_TRUE(writer.written().empty());
  // Even valid data is refused here, and the next check shows that reading did not add the
  // component.
  EXPECT_FALSE(job->Read(plain, Core::JsonDocument::parse(R"({"Layer":3})").root(), context));
  EXPECT_FALSE(plain.HasComponent<SaveLayerComponent>());
}

}  // namespace
}  // namespace Halyard::Relay
