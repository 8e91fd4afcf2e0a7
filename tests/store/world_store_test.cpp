// The world store: archetype registration and ids, names, the owner thread, the persistent-id
// filter, builder filters and modifiers, native initialisation and the 256-archetype limit.
#include <gtest/gtest.h>

#include <thread>

#include "server/core/logging/test_log_sink.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/world/store.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

using namespace Halyard::Api::ECS::Worlds;
using Halyard::Api::ECS::Components::PersistentIdComponent;
using Halyard::Api::ECS::Values::PersistentId;
using Halyard::Api::Idents::ArchetypeId;

// The one test component with a SaveName. An archetype that contains it is given a
// PersistentIdComponent by the store's filter.
struct Savable {
  static constexpr std::string_view SaveName() noexcept { return "Savable"; }
  int32_t value = 0;
};
// Owns a native buffer that creation must allocate.
struct WithNative {
  int32_t capacity = 0;
  Quenby::Native::LowLevel::AllocatorKind kind{};
  // Sets a capacity other than the default 0, so a test can see that creation called it and with
  // which allocator.
  void Init(Quenby::Native::LowLevel::AllocatorKind allocatorKind) {
    kind = allocatorKind;
    capacity = 8;
  }
};

// Replaces whatever schema is installed unless it is the one built here earlier.
// PersistentIdComponent is registered as indexed because the tests look entities up through its
// component index.
const EntitySchema& useWorldSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterIndexedComponentStruct<PersistentIdComponent, PersistentId>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterComponent<Mana>();
  registrar.RegisterComponent<Savable>();
  registrar.RegisterComponent<WithNative>();
  registrar.RegisterTag<TagA>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

struct WorldSchemaFirst {
  WorldSchemaFirst() { useWorldSchema(); }
};

// Records what it is shown.
struct RecordingFilter : IArchetypeBuilderCallback {
  // One text form per callback: a bare name for a component without a value, "=" after it for one
  // with a value, "#" for a single tag, "stride index:size" and "tags count". The filter leaves
  // the builder as it is.
  std::vector<std::string> seen;
  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type) override { seen.push_back(type.name); }
  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type, const void*) override {
    seen.push_back(type.name + "=");
  }
  void AcceptTag(ArchetypeBuilder&, const TagTypeInfo& tag) override { seen.push_back("#" + tag.name); }
  void AcceptStrideComponent(ArchetypeBuilder&, int32_t index, int32_t size) override {
    seen.push_back("stride " + std::to_string(index) + ":" + std::to_string(size));
  }
  void AcceptTags(ArchetypeBuilder&, const Tags& tags) override { seen.push_back("tags " + std::to_string(tags.Count())); }
};

struct WorldStoreTest : ::testing::Test {
  WorldSchemaFirst schemaFirst;
  // Declared after the schema and before the store that wraps it. Members are built in this order
  // and destroyed in reverse, so the wrapped store outlives its wrapper.
  EntityStore entities;
  std::shared_ptr<Halyard::Core::TestLogSink> sink = std::make_shared<Halyard::Core::TestLogSink>();
  Store store{entities, Halyard::Core::LoggerConfiguration()
                            .minimumLevel(Halyard::Core::LogLevel::Debug)
                            .writeTo(sink)
                            .createLogger()};

  WorldStoreTest() { store.SetOwnerThread(std::this_thread::get_id()); }
  static std::shared_ptr<ArchetypeBuilder> builder() { return std::make_shared<ArchetypeBuilder>(); }
  // Shapes a new builder before it is registered. Callers pass generic lambdas, in which the
  // builder's type is dependent, so explicit template calls there need the `template` keyword.
  template <class F>
  static std::shared_ptr<ArchetypeBuilder> built(F&& shape) {
    auto b = builder();
    shape(*b);
    return b;
  }
};

TEST_F(WorldStoreTest, IdsInRegistrationOrderAndCaseSensitiveNames) {
  // Unnamed archetypes take ids from the same sequence, so the next named one gets 2. "npc" and
  // "Npc" are different names.
  EXPECT_EQ(store.RegisterArchetype("Npc", builder()), ArchetypeId(0));
  EXPECT_EQ(store.RegisterArchetypeCore(builder()), ArchetypeId(1));
  EXPECT_EQ(store.RegisterArchetype("npc", builder()), ArchetypeId(2));
  try {
    // The error names the holder of the name, and the failed call leaves "Npc" on archetype 0.
    store.RegisterArchetype("Npc", builder());
    ADD_FAILURE();
  } catch (const Halyard::InvalidOperationException& error) {
    EXPECT_STREQ(error.what(), "Archetype name 'Npc' is already registered as ArchetypeId[0].");
  }
  try {
    store.RegisterArchetype("", builder());
    ADD_FAILURE();
  } catch (const Halyard::ArgumentException& error) {
    EXPECT_EQ(error.message(), "An archetype name must not be empty.");
    EXPECT_EQ(error.paramName(), "name");
  }
  ArchetypeId id;
  std::string name;
  EXPECT_TRUE(store.TryGetArchetypeId("npc", id));
  EXPECT_EQ(id, ArchetypeId(2));
  EXPECT_FALSE(store.TryGetArchetypeName(ArchetypeId(1), name));  // unnamed
  EXPECT_TRUE(store.TryGetArchetypeName(ArchetypeId(0), name));
  EXPECT_EQ(name, "Npc");
  try {
    store.IsReplicated(ArchetypeId(9));
    ADD_FAILURE();
  } catch (const Halyard::ArgumentException& error) {
    EXPECT_EQ(error.message(), "Archetype with ID ArchetypeId[9] is not registered.");
  }
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  // Naming comes after registering, so the first registration writes two events. Templates are
  // compared, not the text with the values filled in.
  EXPECT_EQ(events[0].messageTemplate, "Registering archetype {ArchetypeId} {Builder}");
  EXPECT_EQ(events[1].messageTemplate, "Named archetype {ArchetypeId} '{Name}'");
}

TEST_F(WorldStoreTest, EntitiesAreCreatedOnlyOnTheOwnerThread) {
  const ArchetypeId id = store.RegisterArchetypeCore(builder());
  // A new store belongs to the thread that created it until another takes it over.
  EntityStore otherEntities;
  Store handedOver(otherEntities, {});
  handedOver.RegisterArchetypeCore(builder());
  // `id` came from the fixture's store but fits here too: the first archetype of either store has
  // id 0.
  EXPECT_TRUE(handedOver.CreateEntity(id).IsAlive());
  // Joined at once, so the owner has changed before the next line. The new owner is a thread that
  // has ended, which leaves the current thread locked out.
  std::thread([&] { handedOver.SetOwnerThread(std::this_thread::get_id()); }).join();
  const char* message = "Store can only be accessed from the thread it was created on.";
  try {
    handedOver.CreateEntity(id);
    ADD_FAILURE();
  } catch (const Halyard::InvalidOperationException& error) {
    EXPECT_STREQ(error.what(), message);
  }
  // Just the entity made before the handover exists; the refused call created nothing.
  EXPECT_EQ(otherEntities.Count(), 1);
  std::string fromOther;
  // The exception has to be caught inside the thread, because one that leaves a thread function
  // ends the process. The text is handed over in fromOther, which is read after the join.
  std::thread([&] {
    try {
      store.CreateEntity(id);
    } catch (const Halyard::InvalidOperationException& error) {
      fromOther = error.what();
    }
  }).join();
  EXPECT_EQ(fromOther, message);
  EXPECT_EQ(entities.Count(), 0);

  std::vector<int32_t> deleted;
  store.EntityDeletedHook = [&](const EntityDelete& e) { deleted.push_back(e.entity.Id); };
  Entity e = store.CreateEntity(id);
  // Deleted through the entity, not through the world store; the hook still hears of it.
  e.DeleteEntity();
  EXPECT_EQ(deleted, std::vector<int32_t>{e.Id});
}

TEST_F(WorldStoreTest, SavableArchetypesGetExactlyOnePersistentId) {
  const ArchetypeId savable = store.RegisterArchetypeCore(built([](auto& b) { b.template Add<Health>().Add(Savable{3}); }));
  // Already has the id component, so the filter must not add a second one. The builder text below
  // shows a single entry.
  auto withId = builder();
  withId->Add<PersistentIdComponent>().Add<Savable>();
  const ArchetypeId kept = store.RegisterArchetypeCore(withId);
  const ArchetypeId plain = store.RegisterArchetypeCore(built([](auto& b) { b.template Add<Health>(); }));
  EXPECT_EQ(withId->ToString(), "ArchetypeBuilder [PersistentIdComponent, Savable]");
  Entity a = store.CreateEntity(savable);
  EXPECT_TRUE(a.HasComponent<PersistentIdComponent>());
  // The filter adds the component without a value, and creation does not assign an id.
  EXPECT_TRUE(a.GetComponent<PersistentIdComponent>().Value.isEmpty());
  EXPECT_EQ(a.GetComponent<Savable>().value, 3);
  EXPECT_TRUE(store.CreateEntity(kept).HasComponent<PersistentIdComponent>());
  EXPECT_FALSE(store.CreateEntity(plain).HasComponent<PersistentIdComponent>());
  // Indexed from creation on: both carry the empty id.
  EXPECT_EQ(IndexExtensions::ComponentIndex<PersistentIdComponent>(entities)[PersistentId{}].Count(), 2);
}

TEST_F(WorldStoreTest, FiltersSeeEntriesButNotLaterSingleTags) {
  auto b = builder();
  b->Add<Health>().Add(Mana{2}).Add(1, 4);
  auto filter = std::make_shared<RecordingFilter>();
  // Registering replays what the builder already holds, so the filter sees Health, Mana with its
  // value and the stride entry at once.
  b->RegisterFilter(filter);
  // Not shown to the registered filter, unlike the AddTags call after it. That is why `seen` ends
  // with "tags 1" and has no "#TagA".
  b->AddTag<TagA>();
  b->AddTags(tagsOf<TagA>());
  EXPECT_EQ(filter->seen, (std::vector<std::string>{"Health", "Mana=", "stride 1:4", "tags 1"}));
  RecordingFilter all;
  b->Accept(all);
  // Accept walks the complete builder: three component entries, the single tag and the tag set, in
  // the order they were added.
  EXPECT_EQ(all.seen.size(), 5u);
  EXPECT_EQ(all.seen[3], "#TagA");
  // Contains does not report a tag added with AddTag, even on the same builder.
  EXPECT_FALSE(builder()->AddTag<TagA>().Contains<TagA>());
  EXPECT_TRUE(b->Contains<Mana>());
  EXPECT_FALSE(b->Contains<Savable>());
}

TEST_F(WorldStoreTest, CreationRunsConstructorConfigureNativeInitAndHook) {
  const ArchetypeId id = store.RegisterArchetype("Thing", built([](auto& b) { b.Add(Health{10}).template Add<WithNative>().template AddTag<TagA>(); }));
  std::vector<std::string> hooks;
  store.EntityCreatedHook = [&](ArchetypeId archetype, RawEntity entity, bool local) {
    hooks.push_back(archetype.ToString() + " " + std::to_string(entity.Id) + (local ? " local" : " remote"));
  };
  // The configure callback runs after the archetype's own values are set, so Health goes from 10
  // to 99. It may also add components the archetype lacks, such as Mana, and the entity still
  // counts as created from that archetype.
  Entity e = store.CreateEntity(id, [](EntityBuilder& b) { b.Add(Health{99}).Add(Mana{1}); }, false);
  EXPECT_EQ(e.GetComponent<Health>().value, 99);
  EXPECT_TRUE(e.HasComponent<Mana>());
  EXPECT_TRUE(e.HasTag<TagA>());
  // 8 can come only from WithNative::Init, as the default capacity is 0.
  EXPECT_EQ(e.GetComponent<WithNative>().capacity, 8);
  EXPECT_EQ(e.GetComponent<WithNative>().kind, Quenby::Native::LowLevel::AllocatorKind::Cpp);
  EXPECT_EQ(hooks, std::vector<std::string>{"ArchetypeId[0] " + std::to_string(e.Id) + " remote"});
  ArchetypeId of;
  EXPECT_TRUE(store.TryGetArchetypeOf(e.Id, of));
  EXPECT_EQ(of, id);
  // Created directly in the wrapped store, so no archetype is recorded for it.
  Entity plain = entities.CreateEntity();
  EXPECT_FALSE(store.TryGetArchetypeOf(plain.Id, of));
}

TEST_F(WorldStoreTest, ModifiedArchetypesCreateTheNewShapeFromThenOn) {
  const ArchetypeId id = store.RegisterArchetypeCore(built([](auto& b) { b.template Add<Health>(); }));
  Entity before = store.CreateEntity(id);
  // Changes what later creations produce. Entities that exist already keep their components, as
  // `before` shows.
  store.ModifyArchetype(id, [](ArchetypeBuilder& b) { b.Add(Savable{1}); });
  Entity after = store.CreateEntity(id);
  EXPECT_FALSE(before.HasComponent<Savable>());
  EXPECT_TRUE(after.HasComponent<Savable>());
  // The persistent-id filter is registered on the builder, so it sees the modifier's addition.
  EXPECT_TRUE(after.HasComponent<PersistentIdComponent>());
  EXPECT_THROW(store.ModifyArchetype(ArchetypeId(7), [](ArchetypeBuilder&) {}), Halyard::ArgumentException);
  // A filter registered on the store later reaches every registered builder.
  auto filter = std::make_shared<RecordingFilter>();
  store.RegisterFilter(filter);
  // Order of the builder's entries: the original Health, the modifier's Savable, then the id
  // component that the persistent-id filter added in response.
  EXPECT_EQ(filter->seen, (std::vector<std::string>{"Health", "Savable=", "PersistentIdComponent"}));
}

TEST_F(WorldStoreTest, The257thArchetypeIsRefusedAndTheFirstKept) {
  const ArchetypeId first = store.RegisterArchetype("First", built([](auto& b) { b.template Add<Health>(); }));
  // Together with "First" this makes 256 archetypes, with ids 0 to 255, so the next registration
  // has no id left.
  for (int i = 1; i < 256; ++i) store.RegisterArchetypeCore(builder());
  EXPECT_THROW(store.RegisterArchetype("Late", built([](auto& b) { b.template Add<Mana>(); })), Halyard::InvalidOperationException);
  ArchetypeId id;
  // The refused registration must leave no trace: its name is unknown, and id 0 still creates
  // Health rather than the Mana of the refused builder.
  EXPECT_FALSE(store.TryGetArchetypeId("Late", id));
  EXPECT_TRUE(store.CreateEntity(first).HasComponent<Health>());
  // The last id is usable, and a plain builder is replicated unless Unreplicated() was called on
  // it.
  EXPECT_TRUE(store.IsReplicated(ArchetypeId(255)));
}

TEST_F(WorldStoreTest, RootGroupRunsOverTheWrappedStore) {
  // The store puts the entity store it wraps into its root group on construction, which also gives
  // the group a command buffer for it.
  EXPECT_EQ(store.RootGroup().Stores().size(), 1u);
  EXPECT_EQ(store.RootGroup().CommandBuffers().size(), 1u);
  EXPECT_FALSE(builder()->Unreplicated().IsReplicated);
}

}  // namespace
}  // namespace EcsTest
