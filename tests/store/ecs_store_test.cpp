#include <gtest/gtest.h>

#include <cmath>

#include "server/store/ecs/column_memory.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Column blocks grow from malloc memory to mapped regions, then to regions in whole huge pages that
// move (their pages, uncopied) when they cannot grow in place: every step keeps the rows, zeroed
// growth reads zero, and a shrink keeps what it keeps.
TEST(ColumnMemoryTest, BlocksKeepTheirBytesAcrossGrowthMovesAndShrinks) {
  using Halyard::Relay::Ecs::columnFree;
  using Halyard::Relay::Ecs::columnRealloc;
  using Halyard::Relay::Ecs::columnReallocZeroed;
  const auto word = [](std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u + 7); };
  std::size_t size = 4096;
  auto* block = static_cast<std::uint32_t*>(columnReallocZeroed(nullptr, size));
  for (std::size_t i = 0; i < size / 4; ++i) block[i] = word(i);
  for (const std::size_t grown : {std::size_t{64} << 10, std::size_t{300} << 10, std::size_t{1536} << 10,
                                  std::size_t{3} << 20, std::size_t{5} << 20, std::size_t{9} << 20}) {
    block = static_cast<std::uint32_t*>(columnReallocZeroed(block, grown));
    for (std::size_t i = 0; i < size / 4; ++i) ASSERT_EQ(block[i], word(i)) << grown << " at " << i;
    for (std::size_t i = size / 4; i < grown / 4; ++i) ASSERT_EQ(block[i], 0u) << grown << " at " << i;
    for (std::size_t i = size / 4; i < grown / 4; ++i) block[i] = word(i);
    size = grown;
  }
  block = static_cast<std::uint32_t*>(columnRealloc(block, std::size_t{1200} << 10));
  block = static_cast<std::uint32_t*>(columnRealloc(block, std::size_t{1800} << 10));
  for (std::size_t i = 0; i < (std::size_t{1200} << 10) / 4; ++i) ASSERT_EQ(block[i], word(i)) << i;
  columnFree(block);
}


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestSchema();
    FakeModHost::calls.clear();
  }
  Entity create(const Tags& tags = {}) { return store.CreateEntity(tags); }
  Entity createWith(const Velocity& v, const Health& h) {
    return store.rentBatch().Add(v).Add(h).CreateEntity();
  }
  SchemaFirst schemaFirst;
  EntityStore store;
};

TEST_F(StoreTest, IdsAreSequentialThenRecycledLastFreedFirst) {
  std::vector<Entity> entities;
  for (int i = 0; i < 6; ++i) entities.push_back(create());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(entities[static_cast<size_t>(i)].Id, i + 1);
  entities[4].DeleteEntity();  // id 5
  entities[2].DeleteEntity();  // id 3
  EXPECT_EQ(create().Id, 3);
  EXPECT_EQ(create().Id, 5);
  EXPECT_EQ(create().Id, 7);
  EXPECT_EQ(store.ToString(), "entities: 7");
}

TEST_F(StoreTest, RecycledIdTakenExplicitlyMeanwhileIsSkipped) {
  for (int i = 0; i < 3; ++i) create();
  store.GetEntityById(2).DeleteEntity();
  int16_t revision;
  store.CreateEntityNode(store.DefaultArchetype(), 2, revision);  // a caller chose id 2
  EXPECT_EQ(store.NewId(), 4);
}

TEST_F(StoreTest, NodesGrowByDoublingAtEntity129) {
  EXPECT_EQ(store.Nodes().size(), 128u);
  for (int i = 0; i < 127; ++i) create();
  EXPECT_EQ(store.Nodes().size(), 128u);
  create();  // id 128
  EXPECT_EQ(store.Nodes().size(), 256u);
}

TEST_F(StoreTest, BatchCreationGrowsNodesToo) {
  for (int i = 0; i < 128; ++i) store.rentBatch().Add(Health{i}).CreateEntity();
  EXPECT_EQ(store.Nodes().size(), 256u);
  EXPECT_EQ(store.GetEntityById(128).GetComponent<Health>().value, 127);
}

TEST_F(StoreTest, IdLookupAndValidationTexts) {
  EXPECT_FALSE(store.GetEntityById(0).IsAlive());
  EXPECT_EQ(errorOf([&] { store.GetEntityById(-1); }), "id: -1. expect in [0, current max id: 127]");
  EXPECT_EQ(errorOf([&] { store.GetEntityById(128); }), "id: 128. expect in [0, current max id: 127]");
  Entity e;
  EXPECT_FALSE(store.TryGetEntityById(500, e));
  EXPECT_EQ(e.Store(), nullptr);
  const Entity first = create();
  EXPECT_TRUE(store.TryGetEntityById(first.Id, e));
  EXPECT_EQ(e, first);
  EXPECT_EQ(errorOf([&] { store.CheckEntityId(0); }), "invalid entity id <= 0. was: 0 (Parameter 'id')");
  EXPECT_EQ(errorOf([&] { store.CheckEntityId(1); }), "id already in use in EntityStore. id: 1 (Parameter 'id')");
  EXPECT_NO_THROW(store.CheckEntityId(1000));
}

TEST_F(StoreTest, StaleHandleIsDeadAfterReuse) {
  const Entity old = store.rentBatch().Add(Health{5}).CreateEntity();
  old.DeleteEntity();
  const Entity reused = create();
  ASSERT_EQ(reused.Id, old.Id);
  EXPECT_EQ(reused.Revision, old.Revision + 1);
  EXPECT_FALSE(old.IsAlive());
  EXPECT_NE(old, reused);
  EXPECT_EQ(old.ToString(), "id: 1  null");
  EXPECT_EQ(errorOf([&] { old.GetComponent<Health>(); }), "entity is null. id: 1");
  EXPECT_EQ(errorOf([&] { old.AddComponent(Health{1}); }), "entity is null. id: 1");
  EXPECT_EQ(errorOf([&] { old.DeleteEntity(); }), "entity is null. id: 1");
  EXPECT_EQ(errorOf([&] { (void)old.Name(); }), "entity is null. id: 1");
  EXPECT_THROW(old.GetComponent<Health>(), NullReferenceException);
}

TEST_F(StoreTest, RevisionWrapsAfter65536Reuses) {
  const Entity first = create();
  for (int i = 0; i < 65536; ++i) store.GetEntityById(first.Id).DeleteEntity(), create();
  const Entity now = store.GetEntityById(first.Id);
  EXPECT_EQ(now.Revision, first.Revision);
  EXPECT_TRUE(first.IsAlive());  // the wrapped revision makes the first handle valid again
}

TEST_F(StoreTest, EntityEqualityHashAndRawEntity) {
  const Entity a = create();
  const Entity stale(&store, a.Id, static_cast<int16_t>(a.Revision - 1));
  EXPECT_NE(a, stale);
  EXPECT_EQ(Entity(&store, 5, -1).GetHashCode(), 5 ^ -1);
  EXPECT_EQ((RawEntity{7, 2}), (RawEntity{7, 2}));
  EXPECT_EQ((RawEntity{7, 2}).ToString(), "7");
  Position nan{std::nanf(""), 0, 0};
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE((Position{0.0f, 0, 0}) == (Position{-0.0f, 0, 0}));
}

TEST_F(StoreTest, TagChangesReportWhetherTheSetChanged) {
  const Entity e = create(tagsOf<TagA>());
  Archetype* before = &e.GetArchetype();
  EXPECT_FALSE(e.AddTag<TagA>());
  EXPECT_EQ(&e.GetArchetype(), before);
  EXPECT_FALSE(e.RemoveTag<TagB>());
  EXPECT_TRUE(e.AddTag<TagB>());
  EXPECT_EQ(e.GetTags(), (tagsOf<TagA, TagB>()));
  EXPECT_TRUE(e.RemoveTags(tagsOf<TagA, TagB>()));
  EXPECT_EQ(&e.GetArchetype(), &store.DefaultArchetype());
}

TEST_F(StoreTest, ShrinkFlagIsSetOnANewStore) {
  EXPECT_TRUE(store.ShrinkArchetypes());
  EXPECT_EQ(store.ArchetypeCapacity(), 512);
}

TEST_F(StoreTest, ArchetypeGrowsAt513AndShrinksToItsFloor) {
  std::vector<Entity> entities;
  for (int i = 0; i < 513; ++i) entities.push_back(store.rentBatch().Add(Health{i}).CreateEntity());
  Archetype& a = entities[0].GetArchetype();
  EXPECT_EQ(a.capacity, 1024);
  EXPECT_EQ(a.shrinkThreshold, -1);
  for (int i = 513; i < 2049; ++i) entities.push_back(store.rentBatch().Add(Health{i}).CreateEntity());
  EXPECT_EQ(a.capacity, 4096);
  EXPECT_EQ(a.shrinkThreshold, 1024);

  auto deleteDownTo = [&](int32_t count) {
    while (a.entityCount > count) {
      entities.back().DeleteEntity();
      entities.pop_back();
    }
  };
  // Extra archetypes raise the total capacity until shrinking is allowed (flag recomputed there).
  int extra = 2;
  auto addArchetypesUntilShrinkAllowed = [&] {
    while (!store.ShrinkArchetypes()) {
      ComponentTypes types;
      types.Add(StructInfo<Velocity>::Index());
      for (int bit = 0; bit < 8; ++bit) {
        if (extra & (1 << bit)) types.Add(StructInfo<EntityName>::Index() + bit);
      }
      ++extra;
      store.GetArchetype(types, {});
    }
  };
  deleteDownTo(1025);
  addArchetypesUntilShrinkAllowed();
  EXPECT_EQ(a.capacity, 4096);
  deleteDownTo(1024);
  EXPECT_EQ(a.capacity, 2048);
  EXPECT_EQ(a.shrinkThreshold, 512);
  deleteDownTo(513);
  addArchetypesUntilShrinkAllowed();
  deleteDownTo(512);
  EXPECT_EQ(a.capacity, 1024);
  EXPECT_EQ(a.shrinkThreshold, -1);
  for (int i : {0, 511}) EXPECT_EQ(entities[static_cast<size_t>(i)].GetComponent<Health>().value, i);
  deleteDownTo(0);
  EXPECT_EQ(a.capacity, 1024);
}

// A crowd deleted while the store's capacity was not yet far past its count leaves its archetype
// at the crowd's size; asked to, the store shrinks each such archetype as far as a removal would.
TEST_F(StoreTest, ArchetypesEmptiedByDeletionsShrinkWhenAsked) {
  std::vector<Entity> entities;
  for (int i = 0; i < 2049; ++i) entities.push_back(store.rentBatch().Add(Health{i}).CreateEntity());
  Archetype& a = entities[0].GetArchetype();
  ASSERT_EQ(a.capacity, 4096);
  while (entities.size() > 300) {
    entities.back().DeleteEntity();
    entities.pop_back();
  }
  ASSERT_EQ(a.capacity, 4096) << "shrunk as the rows were removed";
  EXPECT_EQ(store.ShrinkEmptiedArchetypes(), 4096 - 1024);
  EXPECT_EQ(a.capacity, 1024);
  EXPECT_EQ(store.ShrinkEmptiedArchetypes(), 0);
  for (int i : {0, 299}) EXPECT_EQ(entities[static_cast<size_t>(i)].GetComponent<Health>().value, i);
}

TEST_F(StoreTest, SwapRemoveMovesTheLastRowAndUpdatesItsNode) {
  const Entity e0 = createWith({1, 0, 0}, {10});
  const Entity e1 = createWith({2, 0, 0}, {11});
  const Entity e2 = createWith({3, 0, 0}, {12});
  Archetype& a = e0.GetArchetype();
  e2.DeleteEntity();  // last row: nothing moves
  EXPECT_EQ(store.Nodes()[e1.Id].compIndex, 1);
  const Entity e3 = createWith({4, 0, 0}, {13});
  e0.DeleteEntity();  // row 0: the entity of row 2 moves in
  EXPECT_EQ(a.entityCount, 2);
  EXPECT_EQ(a.entityIds[0], e3.Id);
  EXPECT_EQ(store.Nodes()[e3.Id].compIndex, 0);
  EXPECT_EQ(e3.GetComponent<Health>().value, 13);
  EXPECT_EQ(e1.GetComponent<Velocity>().x, 2);
}

TEST_F(StoreTest, MoveCopiesSharedComponentsResetsNewOnesDropsTheRest) {
  const Entity e = createWith({1, 2, 3}, {42});
  Archetype& source = e.GetArchetype();
  Archetype& target = store.GetArchetype(typesOf<Health, Mana>(), {});
  // Leave garbage in the row the entity will take, to see the reset.
  target.TypedHeap(StructInfo<Mana>::Index())->Components<Mana>()[0].value = 99;
  EntityNode& node = store.Nodes()[e.Id];
  node.compIndex = source.MoveEntityTo(e.Id, node.compIndex, target);
  node.archetype = &target;
  EXPECT_EQ(e.GetComponent<Health>().value, 42);
  EXPECT_EQ(e.GetComponent<Mana>().value, 0);
  EXPECT_FALSE(e.HasComponent<Velocity>());
  EXPECT_EQ(source.entityCount, 0);
}

TEST_F(StoreTest, TransitionEdgesRememberEveryTargetAndTheWayBack) {
  Archetype& base = store.DefaultArchetype();
  const int32_t firsts[] = {StructInfo<Velocity>::Index(), StructInfo<Health>::Index(), StructInfo<Mana>::Index(),
                            StructInfo<Position>::Index(), StructInfo<Rotation>::Index()};
  std::vector<Archetype*> results;
  for (int32_t index : firsts) results.push_back(&store.GetArchetypeWith(base, index));
  const int32_t archetypes = store.ArchetypeCount();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const ArchetypeEdge& edge = base.Edge(firsts[i]);
    ASSERT_NE(edge.with, nullptr);
    EXPECT_EQ(edge.with->target, results[i]);
    ComponentTypes expected;
    expected.Add(firsts[i]);
    EXPECT_EQ(results[i]->componentTypes, expected);
    // Asked again, and asked the other way: the same archetypes, none made anew.
    EXPECT_EQ(&store.GetArchetypeWith(base, firsts[i]), results[i]);
    ASSERT_NE(results[i]->Edge(firsts[i]).without, nullptr);
    EXPECT_EQ(results[i]->Edge(firsts[i]).without->target, &base);
    EXPECT_EQ(&store.GetArchetypeWithout(*results[i], firsts[i]), &base);
  }
  EXPECT_EQ(store.ArchetypeCount(), archetypes);
  // An edge to the archetype itself: adding a type it has, removing one it lacks.
  EXPECT_EQ(&store.GetArchetypeWith(*results[0], firsts[0]), results[0]);
  EXPECT_EQ(&store.GetArchetypeWithout(base, firsts[0]), &base);
}

TEST_F(StoreTest, KeysHashComponentsAndTagsAlikeButCompareThemApart) {
  ArchetypeKey withComponent, withTag;
  withComponent.componentTypes.Add(5);
  withTag.tags.Add(5);
  withComponent.CalculateHashCode();
  withTag.CalculateHashCode();
  EXPECT_EQ(withComponent.hash, withTag.hash);
  EXPECT_FALSE(ArchetypeKeyEqualityComparer{}(&withComponent, &withTag));
  EXPECT_NE(&store.GetArchetype(typesOf<Health>(), {}), &store.GetArchetype({}, tagsOf<TagA>()));
}

TEST_F(StoreTest, ArchetypeRegistrationChecksTheIndex) {
  auto archetype = Archetype::CreateWithComponentTypes(store, 7, typesOf<Mana>(), {});
  EXPECT_EQ(errorOf([&] { store.AddArchetype(std::move(archetype)); }), "invalid archIndex. expect: 1, was: 7");
}

TEST_F(StoreTest, ArchetypeAndKeyTexts) {
  const Entity e = store.rentBatch().Add(Velocity{}).Add(Health{}).AddTag<TagA>().CreateEntity();
  EXPECT_EQ(e.GetArchetype().ToString(), "[Velocity, Health, #TagA]  entities: 1");
  EXPECT_EQ(e.GetArchetype().key.ToString(), "Key: [Velocity, Health, #TagA]");
  EXPECT_EQ(e.GetArchetype().componentTypes.ToString(), "Components: [Velocity, Health]");
  EXPECT_EQ((tagsOf<TagA, TagB>().ToString()), "Tags: [#TagA, #TagB]");
  EXPECT_EQ(ComponentTypesFromSignature(SignatureOf<Health, Velocity>()), (typesOf<Health, Velocity>()));
  EXPECT_THROW(ComponentTypesFromSignature(SignatureIndexes{}), Halyard::IndexOutOfRangeException);
}

TEST_F(StoreTest, ComponentHeapLengthTextAndAddresses) {
  const Entity e = createWith({1, 0, 0}, {1});
  Archetype& a = e.GetArchetype();
  ComponentHeap& heap = *a.TypedHeap(StructInfo<Velocity>::Index());
  EXPECT_EQ(heap.ComponentsLength(), 512);
  EXPECT_EQ(heap.ToString(), "StructHeap<Velocity>  Capacity: 512");
  void* first = heap.GetComponentPointer(0);
  EXPECT_TRUE(heap.Pinned());
  EXPECT_EQ(heap.GetComponentPointer(0), first);
  for (int i = 0; i < 512; ++i) createWith({}, {});
  EXPECT_EQ(heap.ComponentsLength(), 1024);
  // Growth may move the block or extend it in place; the values come along either way.
  EXPECT_EQ(static_cast<Velocity*>(heap.GetComponentPointer(0))->x, 1);

  const Entity named = store.rentBatch().Add(EntityName{"Door"}).CreateEntity();
  ComponentHeap& names = *named.GetArchetype().nameHeap;
  EXPECT_EQ(static_cast<EntityName*>(names.GetComponentPointer(0))->value, "Door");
  EXPECT_FALSE(names.Pinned());
}

TEST_F(StoreTest, ANewEntityNeverInheritsTheModRowOfADeletedOne) {
  const int32_t mod = 1;
  const Entity first = store.rentBatch().Add(mod, 4).Add(Health{1}).CreateEntity();
  const Archetype* archetype = &first.GetArchetype();
  auto& heap = static_cast<ExternallyManagedHeap&>(*first.GetArchetype().Heap(mod));
  auto& values = FakeModHost::columns[static_cast<size_t>(FakeModHost::slotOf(heap.Self()))].values;
  values[0] = 77;
  first.DeleteEntity();
  const Entity second = store.rentBatch().Add(mod, 4).Add(Health{2}).CreateEntity();
  ASSERT_EQ(&second.GetArchetype(), archetype);
  EXPECT_EQ(values[0], 0) << "the row the new entity took";
}

TEST_F(StoreTest, ModComponentColumnsAreDrivenThroughTheHost) {
  const int32_t mod = 1;
  const Entity e = store.rentBatch().Add(mod, 4).Add(Health{1}).CreateEntity();
  Archetype& source = e.GetArchetype();
  auto& sourceHeap = static_cast<ExternallyManagedHeap&>(*source.Heap(mod));
  FakeModHost::columns[static_cast<size_t>(FakeModHost::slotOf(sourceHeap.Self()))].values[0] = 77;
  EXPECT_EQ(sourceHeap.ComponentsLength(), 512);
  EXPECT_EQ(sourceHeap.Tag(), 7);

  FakeModHost::calls.clear();
  e.AddComponent(Mana{3});  // both archetypes have the mod component: copyTo names the target's self
  auto& targetHeap = static_cast<ExternallyManagedHeap&>(*e.GetArchetype().Heap(mod));
  ASSERT_FALSE(FakeModHost::calls.empty());
  EXPECT_EQ(FakeModHost::calls[1], "copyTo " + std::to_string(FakeModHost::slotOf(sourceHeap.Self())) + " 0 " +
                                       std::to_string(targetHeap.Self()) + " 0");
  EXPECT_EQ(FakeModHost::columns[static_cast<size_t>(FakeModHost::slotOf(targetHeap.Self()))].values[0], 77);

  // An entity moving into an archetype that gains the mod component gets a default row.
  const Entity plain = store.rentBatch().Add(Health{2}).Add(Mana{2}).CreateEntity();
  FakeModHost::calls.clear();
  Archetype& withMod = store.GetArchetypeWith(plain.GetArchetype(), mod);
  EntityNode& node = store.Nodes()[plain.Id];
  node.compIndex = plain.GetArchetype().MoveEntityTo(plain.Id, node.compIndex, withMod);
  node.archetype = &withMod;
  EXPECT_EQ(FakeModHost::calls.back(), "setDefault " + std::to_string(FakeModHost::slotOf(targetHeap.Self())) + " 1");

  EXPECT_EQ(errorOf([&] { targetHeap.GetComponentPointer(0); }),
            "A mod component has no address the AOT side may hold: its array lives in the embedded runtime "
            "and cannot be pinned. Pass Self and the index to the mod instead.");
  EXPECT_EQ(errorOf([&] { targetHeap.StashComponent(0); }), "Stash is not supported for mod components.");
  ComponentHeap& health = *withMod.TypedHeap(StructInfo<Health>::Index());
  EXPECT_THROW(targetHeap.CopyComponentTo(0, health, 0), InvalidCastException);
  uint64_t block[8] = {};
  FakeModHost::fill<15>(block);
  block[4] = 0;
  EXPECT_THROW(ExternallyManagedHeap(1, block), Halyard::ArgumentException);
}

TEST_F(StoreTest, AddAndRemoveComponentResultsAndEvents) {
  const Entity e = create();
  std::vector<std::string> events;
  int32_t previous = -1;
  store.OnComponentAdded().Add([&](const ComponentChanged& c) {
    events.push_back(c.ToString());
    if (const Health* old = c.OldComponent<Health>()) previous = old->value;
  });
  store.OnComponentRemoved().Add([&](const ComponentChanged& c) { events.push_back(c.ToString()); });
  EXPECT_TRUE(e.AddComponent(Health{1}));
  Archetype* archetype = &e.GetArchetype();
  EXPECT_FALSE(e.AddComponent(Health{2}));
  EXPECT_EQ(&e.GetArchetype(), archetype);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(e.GetComponent<Health>().value, 2);
  EXPECT_FALSE(e.RemoveComponent<Mana>());
  EXPECT_TRUE(e.RemoveComponent<Health>());
  EXPECT_EQ(events, (std::vector<std::string>{"entity: 1 - event > Add Component: [Health]",
                                              "entity: 1 - event > Update Component: [Health]",
                                              "entity: 1 - event > Remove Component: [Health]"}));
  Health h{5};
  EXPECT_FALSE(e.TryGetComponent(h));
  EXPECT_EQ(h.value, 0);
  EXPECT_THROW(e.GetComponent<Health>(), NullReferenceException);
}

TEST_F(StoreTest, EntityTextForms) {
  const Entity bare = create();
  EXPECT_EQ(bare.ToString(), "id: 1  []");
  const Entity door = store.rentBatch().Add(EntityName{"Door"}).Add(Position{}).AddTag<Disabled>().CreateEntity();
  EXPECT_EQ(door.ToString(), "id: 2  \"Door\"  [EntityName, Position, #Disabled]");
  EXPECT_EQ(door.Name().value, "Door");
  const Entity unnamed = store.rentBatch().Add(Position{}).CreateEntity();
  EXPECT_EQ(unnamed.ToString(), "id: 3  [Position]");
  EXPECT_EQ(EntityUtils::EntityToString(nullptr, 3, 0), "null");
  EXPECT_EQ(store.Nodes()[3].ToString(), "Created");
  EXPECT_EQ(store.Nodes()[4].ToString(), "");
}

TEST_F(StoreTest, DeleteEventSeesTheEntityAliveAndAThrowingSubscriberDoesNotStopIt) {
  const Entity e = createWith({}, {9});
  int seen = 0;
  store.OnEntityDelete().Add([&](const EntityDelete& d) {
    EXPECT_TRUE(d.entity.IsAlive());
    seen = d.entity.GetComponent<Health>().value;
    throw std::runtime_error("subscriber failed");
  });
  EXPECT_THROW(e.DeleteEntity(), std::runtime_error);
  EXPECT_EQ(seen, 9);
  EXPECT_FALSE(e.IsAlive());
  EXPECT_EQ(store.Count(), 0);
}

TEST_F(StoreTest, CreateEventsAndTagEventOfTaggedCreation) {
  std::vector<std::string> texts;
  store.OnEntityCreate().Add([&](const EntityCreate& c) { texts.push_back(c.ToString()); });
  store.OnTagsChanged().Add([&](const TagsChanged& t) { texts.push_back(t.ToString()); });
  create(tagsOf<TagA>());
  store.rentBatch().AddTag<TagB>().CreateEntity();  // batches raise no tag event
  store.GetEntityById(1).AddTag<TagB>();
  store.GetEntityById(1).RemoveTag<TagA>();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "entity: 1 - event > EntityCreate", "entity: 1 - event > Add Tags: [#TagA]",
                       "entity: 2 - event > EntityCreate", "entity: 1 - event > Add Tags: [#TagB]",
                       "entity: 1 - event > Remove Tags: [#TagA]"}));
  EXPECT_EQ((ChildEntitiesChanged{&store, ChildEntitiesChangedAction::Add, 3, 7, 0}).ToString(),
            "entity: 3 - event > Add Child[0] = 7");
  EXPECT_EQ((EntityDelete{Entity(&store, 4, 0)}).ToString(), "entity: 4 - event > EntityDelete");
}

TEST_F(StoreTest, PerEntityHandlersAreRoutedAndDroppedWithTheEntity) {
  const Entity a = create();
  const Entity b = create();
  int forA = 0;
  store.AddEntityTagsChangedHandler(a.Id, [&](const TagsChanged&) { ++forA; });
  EXPECT_EQ(store.Nodes()[a.Id].eventFlags, 2);
  b.AddTag<TagA>();
  a.AddTag<TagA>();
  EXPECT_EQ(forA, 1);
  a.DeleteEntity();
  EXPECT_FALSE(store.OnTagsChanged().HasSubscribers());
}

TEST_F(StoreTest, EntitiesOfOneEntity) {
  const Entity e = create();
  const Entities single = Entities::Single(&store, e.Id);
  EXPECT_EQ(single[0], e);
  EXPECT_EQ(errorOf([&] { single[1]; }), "Index was out of range. Must be >= 0 and < Entities.Count");
}

TEST_F(StoreTest, BatchTextsValuesAndReturn) {
  CreateEntityBatch batch(store);
  EXPECT_EQ(batch.ToString(), "empty");
  const Entity empty = batch.CreateEntity();
  EXPECT_EQ(&empty.GetArchetype(), &store.DefaultArchetype());
  batch.Add(Health{1}).Add(Health{2}).AddTag<TagA>();
  EXPECT_EQ(batch.ToString(), "add: [Health, #TagA]");
  const Entity second = batch.CreateEntity();
  const Entity third = batch.CreateEntity();  // a batch without autoReturn stays usable
  EXPECT_EQ(second.GetComponent<Health>().value, 2);
  EXPECT_EQ(&second.GetArchetype(), &third.GetArchetype());

  CreateEntityBatch& pooled = store.rentBatch();
  pooled.Add(Velocity{}).CreateEntity();
  EXPECT_EQ(pooled.ToString(), "batch returned");
  EXPECT_EQ(errorOf([&] { pooled.Add(Health{}); }), "batch already returned");
  EXPECT_EQ(&store.rentBatch(), &pooled);  // the pool hands it out again, with empty sets
  EXPECT_EQ(pooled.ToString(), "empty");
}

// The mod host holds the query-loop depth over its callbacks without the read lock; the owner's
// typed changes along edges they already know are refused then as any other, and change nothing.
TEST_F(StoreTest, AQueryLoopDepthWithoutTheReadLockRefusesTypedChanges) {
  const Entity e = createWith({}, {1});
  e.AddComponent(Mana{1});  // both edges of Mana known, as the short path needs
  e.RemoveComponent<Mana>();
  ASSERT_TRUE(store.GetStructuralLock().IsOwnedUncontended());
  const std::string loops = "within query loops. See: docs/ARCHITECTURE.md#entity-store-structural-changes";
  store.QueryLoopDepth().fetch_add(1);
  EXPECT_EQ(errorOf([&] { e.AddComponent(Mana{2}); }), loops);
  EXPECT_EQ(errorOf([&] { e.RemoveComponent<Health>(); }), loops);
  store.QueryLoopDepth().fetch_sub(1);
  EXPECT_FALSE(e.HasComponent<Mana>());
  EXPECT_EQ(e.GetComponent<Health>().value, 1);
  EXPECT_FALSE(store.GetStructuralLock().IsWriteLockHeld());
  EXPECT_TRUE(e.AddComponent(Mana{3}));
  EXPECT_EQ(e.GetComponent<Mana>().value, 3);
}

TEST_F(StoreTest, StructuralChangeInsideAQueryLoopIsRefused) {
  const Entity e = createWith({}, {1});
  auto query = store.Query<Health>();
  std::string error;
  query.ForEachEntity([&](Health&, Entity entity) {
    error = errorOf([&] { entity.AddTag<TagA>(); });
    EXPECT_THROW(entity.AddComponent(Mana{}), LockRecursionException);
    EXPECT_THROW(entity.RemoveComponent<Health>(), LockRecursionException);
  });
  EXPECT_EQ(error, StructuralLock::kWriteWithReadMessage);
  EXPECT_FALSE(e.HasTag<TagA>());
  EXPECT_FALSE(e.HasComponent<Mana>());
  EXPECT_TRUE(e.AddTag<TagA>());  // the lock was released

  // A handler running inside a structural change (write lock held) that enumerates and changes.
  const Entity other = createWith({}, {2});
  std::string inner;
  store.OnComponentAdded().Add([&](const ComponentChanged&) {
    auto q = store.Query<Health>();
    q.ForEachEntity([&](Health&, Entity) { inner = errorOf([&] { other.AddComponent(Mana{}); }); });
  });
  e.AddComponent(Velocity{});
  EXPECT_EQ(inner, "within query loops. See: docs/ARCHITECTURE.md#entity-store-structural-changes");
  EXPECT_FALSE(other.HasComponent<Mana>());
}

}  // namespace
}  // namespace EcsTest

#include "server/store/ecs/entity_extensions.hpp"

namespace EcsTest {
namespace {

TEST_F(StoreTest, MultiComponentAddMovesOnceAndReportsEachType) {
  const Entity e = store.rentBatch().Add(Health{1}).CreateEntity();
  std::vector<std::string> events;
  int32_t previous = -1;
  store.OnComponentAdded().Add([&](const ComponentChanged& c) {
    events.push_back(c.ToString());
    if (c.action == ComponentChangedAction::Update) previous = c.OldComponent<Health>()->value;
  });
  store.OnTagsChanged().Add([&](const TagsChanged& t) { events.push_back(t.ToString()); });
  const int32_t archetypesBefore = store.ArchetypeCount();
  EntityExtensions::Add(e, tagsOf<TagA>(), Health{2}, Velocity{3, 0, 0});
  EXPECT_EQ(store.ArchetypeCount(), archetypesBefore + 1);  // no intermediate archetypes
  EXPECT_EQ(e.GetComponent<Health>().value, 2);
  EXPECT_EQ(e.GetComponent<Velocity>().x, 3);
  EXPECT_TRUE(e.HasTag<TagA>());
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"entity: 1 - event > Add Tags: [#TagA]",
                                              "entity: 1 - event > Update Component: [Health]",
                                              "entity: 1 - event > Add Component: [Velocity]"}));
}

TEST_F(StoreTest, MultiComponentSetNamesOnlyTheMissingTypes) {
  const Entity e = store.rentBatch().Add(Health{1}).CreateEntity();
  std::string error;
  try {
    EntityExtensions::Set(e, Health{5}, Velocity{}, Mana{});
  } catch (const MissingComponentException& ex) {
    error = ex.what();
  }
  EXPECT_EQ(error, "entity id: 1  [Health] - missing: [Velocity, Mana]");
  EXPECT_EQ(e.GetComponent<Health>().value, 1);  // nothing written
  EntityExtensions::Set(e, Health{6});
  EXPECT_EQ(e.GetComponent<Health>().value, 6);
}

}  // namespace
}  // namespace EcsTest

namespace EcsTest {
namespace {

TEST(BuiltinTexts, UnresolvedAndFriends) {
  Unresolved unresolved;
  EXPECT_EQ(unresolved.ToString(), "unresolved");
  unresolved.components = {{"a", {'1'}}, {"b", {}}};
  unresolved.tags = {"T"};
  EXPECT_EQ(unresolved.ToString(), "unresolved components: \"a\", \"b\" tags: \"T\"");
  EXPECT_EQ(unresolved.components[0].ToString(), "\"a\": 1");
  EXPECT_EQ(unresolved.components[1].ToString(), "\"b\": null");
  EXPECT_EQ((UniqueEntity{"x"}).ToString(), "UniqueEntity: 'x'");
  EXPECT_EQ((EntityName{"Door"}).ToString(), "'Door'");
}

}  // namespace
}  // namespace EcsTest
