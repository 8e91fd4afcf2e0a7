// Component disposal: the store releases what a component value owns exactly once, when the value
// leaves the store (entity deleted, component removed, store destroyed), never when a row only
// moves between archetypes, and only after the events about it ran. Run under ASan/LSan these
// tests also show that no list block leaks and none is freed twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/native_list.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

using Quenby::Native::Container::NativeList;
using Quenby::Native::LowLevel::AllocatorKind;

std::vector<int32_t>& disposals() {
  static std::vector<int32_t> log;
  return log;
}

// Owns a native list, as generated components with collections do; logs its tag when disposed.
struct Owned {
  NativeList<int32_t> items;
  int32_t tag = 0;
  void Dispose() {
    disposals().push_back(tag);
    items.Dispose();  // throws "not created" for a list never created, as generated code does
  }
};

// Two lists, like most generated components: Dispose() stops at the first list never created, so
// only DisposeCreated() releases a second list that was created alone.
struct Pair {
  NativeList<int32_t> first;
  NativeList<int32_t> second;
  void Dispose() {
    first.Dispose();
    second.Dispose();
  }
  void DisposeCreated() {
    disposals().push_back(-1);
    if (first.IsCreated()) first.Dispose();
    if (second.IsCreated()) second.Dispose();
  }
};

// Fails to dispose when its value is negative.
struct Fragile {
  int32_t value = 0;
  void Dispose() {
    if (value < 0) throw std::runtime_error("fragile");
    disposals().push_back(1000 + value);
  }
};

const EntitySchema& useDisposeSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterComponent<Owned>();
  registrar.RegisterComponent<Fragile>();
  registrar.RegisterComponent<Pair>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterTag<TagA>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

struct DisposeSchemaFirst {
  DisposeSchemaFirst() {
    useDisposeSchema();
    disposals().clear();
  }
};

Owned owned(int32_t tag, std::initializer_list<int32_t> values = {7}) {
  Owned o;
  o.tag = tag;
  o.items.TryCreate(AllocatorKind::Cpp);
  for (int32_t v : values) o.items.Add(v);
  return o;
}

std::vector<int32_t> sorted(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ComponentDispose, OnlyTypesWithDisposeGetTheOperation) {
  const EntitySchema& schema = useDisposeSchema();
  EXPECT_NE(schema.components[static_cast<size_t>(StructInfo<Owned>::Index())]->dispose, nullptr);
  EXPECT_NE(schema.components[static_cast<size_t>(StructInfo<Fragile>::Index())]->dispose, nullptr);
  EXPECT_EQ(schema.components[static_cast<size_t>(StructInfo<Health>::Index())]->dispose, nullptr);
  static_assert(DisposableComponent<Owned> && !DisposableComponent<Health>);
}

// Each case starts from entity 1 [Owned 1, Health] and entity 2 [Owned 2] and runs one operation
// on entity 1. `now`: disposals right after it; at the end the store's destruction must have
// disposed every value exactly once.
struct Case {
  const char* name;
  std::function<void(EntityStore&, const Entity&)> run;
  std::vector<int32_t> now;
  std::vector<int32_t> atEnd;
};

TEST(ComponentDispose, EachValueIsDisposedOnceWhenItLeavesTheStore) {
  const std::vector<Case> cases = {
      {"delete", [](EntityStore&, const Entity& e) { e.DeleteEntity(); }, {1}, {1, 2}},
      {"remove", [](EntityStore&, const Entity& e) { e.RemoveComponent<Owned>(); }, {1}, {1, 2}},
      {"remove another type", [](EntityStore&, const Entity& e) { e.RemoveComponent<Health>(); }, {}, {1, 2}},
      {"add another type", [](EntityStore&, const Entity& e) { e.AddComponent(Fragile{5}); }, {}, {1, 2, 1005}},
      {"add a tag", [](EntityStore&, const Entity& e) { e.AddTag<TagA>(); }, {}, {1, 2}},
      {"overwrite after disposing the old value",
       [](EntityStore&, const Entity& e) {
         e.GetComponent<Owned>().Dispose();  // the caller's part: the store never disposes on overwrite
         e.AddComponent(owned(3));
       },
       {1},
       {1, 2, 3}},
      {"remove, then delete the entity",
       [](EntityStore&, const Entity& e) {
         e.RemoveComponent<Owned>();
         e.DeleteEntity();
       },
       {1},
       {1, 2}},
      {"playback delete",
       [](EntityStore& store, const Entity& e) {
         CommandBuffer* buffer = store.GetCommandBuffer();
         buffer->DeleteEntity(e.Id);
         buffer->Playback();
       },
       {1},
       {1, 2}},
      {"playback remove",
       [](EntityStore& store, const Entity& e) {
         CommandBuffer* buffer = store.GetCommandBuffer();
         buffer->RemoveComponent<Owned>(e.Id);
         buffer->Playback();
       },
       {1},
       {1, 2}},
      {"playback add then remove: the removal decides",
       [](EntityStore& store, const Entity& e) {
         CommandBuffer* buffer = store.GetCommandBuffer();
         buffer->AddComponent(e.Id, Owned{});  // never played: nothing of it is stored
         buffer->RemoveComponent<Owned>(e.Id);
         buffer->Playback();
       },
       {1},
       {1, 2}},
      {"playback moves rows",
       [](EntityStore& store, const Entity& e) {
         CommandBuffer* buffer = store.GetCommandBuffer();
         buffer->RemoveComponent<Health>(e.Id);
         buffer->AddTag<TagA>(e.Id);
         buffer->AddComponent(2, Fragile{6});
         buffer->Playback();
       },
       {},
       {1, 2, 1006}},
      {"playback removes from a never-stored entity",
       [](EntityStore& store, const Entity&) {
         CommandBuffer* buffer = store.GetCommandBuffer();
         const int32_t id = buffer->CreateEntity();
         buffer->RemoveComponent<Owned>(id);
         buffer->Playback();
       },
       {},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DisposeSchemaFirst schemaFirst;
      EntityStore store;
      const Entity first = store.CreateEntity();
      first.AddComponent(owned(1, {10, 11}));
      first.AddComponent(Health{1});
      store.CreateEntity().AddComponent(owned(2));
      c.run(store, first);
      EXPECT_EQ(disposals(), c.now);
      // The other entity's value survived whatever moved around it.
      EXPECT_EQ(store.GetEntityById(2).GetComponent<Owned>().items[0], 7);
    }
    EXPECT_EQ(sorted(disposals()), c.atEnd);
  }
}

TEST(ComponentDispose, HandlersSeeTheValueBeforeItIsDisposed) {
  DisposeSchemaFirst schemaFirst;
  EntityStore store;
  std::vector<std::string> seen;
  store.OnEntityDelete().Add([&](const EntityDelete& e) {
    const Owned& value = e.entity.GetComponent<Owned>();
    seen.push_back("delete " + std::to_string(value.items[1]) + " disposed " + std::to_string(disposals().size()));
  });
  store.OnComponentRemoved().Add([&](const ComponentChanged& e) {
    const Owned* old = e.OldComponent<Owned>();
    seen.push_back("remove " + std::to_string(old->items[1]) + " disposed " + std::to_string(disposals().size()));
  });
  const Entity a = store.CreateEntity();
  a.AddComponent(owned(1, {1, 11}));
  const Entity b = store.CreateEntity();
  b.AddComponent(owned(2, {2, 22}));
  const Entity c = store.CreateEntity();
  c.AddComponent(owned(3, {3, 33}));

  a.DeleteEntity();
  b.RemoveComponent<Owned>();
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->RemoveComponent<Owned>(c.Id);
  buffer->Playback();
  EXPECT_EQ(seen, (std::vector<std::string>{"delete 11 disposed 0", "remove 22 disposed 1", "remove 33 disposed 2"}));
  EXPECT_EQ(disposals(), (std::vector<int32_t>{1, 2, 3}));
}

TEST(ComponentDispose, RemovalInsideARemovalHandlerDisposesEachValueOnce) {
  // The nested removal reuses the column's stash: the outer removal must dispose its own value.
  DisposeSchemaFirst schemaFirst;
  EntityStore store;
  const Entity a = store.CreateEntity();
  a.AddComponent(owned(1));
  const Entity b = store.CreateEntity();
  b.AddComponent(owned(2));
  store.OnComponentRemoved().Add([&](const ComponentChanged& e) {
    if (e.Id == a.Id) b.RemoveComponent<Owned>();
  });
  a.RemoveComponent<Owned>();
  EXPECT_EQ(disposals(), (std::vector<int32_t>{2, 1}));
}

TEST(ComponentDispose, ListsNeverCreatedAreNoError) {
  DisposeSchemaFirst schemaFirst;
  auto store = std::make_unique<EntityStore>();
  Owned blank;
  blank.tag = 4;
  const Entity a = store->CreateEntity();
  a.AddComponent(blank);
  const Entity b = store->CreateEntity();
  b.AddComponent(blank);
  store->CreateEntity().AddComponent(blank);
  EXPECT_NO_THROW(a.DeleteEntity());
  EXPECT_NO_THROW(b.RemoveComponent<Owned>());
  EXPECT_NO_THROW(store.reset());
  EXPECT_EQ(disposals(), (std::vector<int32_t>{4, 4, 4}));
}

TEST(ComponentDispose, DisposeCreatedIsPreferredSoALaterCreatedListIsReleased) {
  // Under LeakSanitizer a plain Dispose() would leave `second` of each value behind.
  DisposeSchemaFirst schemaFirst;
  auto store = std::make_unique<EntityStore>();
  for (int i = 0; i < 3; ++i) {
    Pair pair;
    pair.second.TryCreate(AllocatorKind::Cpp);
    pair.second.Add(i);
    store->CreateEntity().AddComponent(pair);
  }
  store->GetEntityById(1).DeleteEntity();
  store->GetEntityById(2).RemoveComponent<Pair>();
  store.reset();
  EXPECT_EQ(disposals(), (std::vector<int32_t>{-1, -1, -1}));
}

TEST(ComponentDispose, AFailingDisposeStillDeletesAndReleasesTheRestOfTheRow) {
  DisposeSchemaFirst schemaFirst;
  auto store = std::make_unique<EntityStore>();
  const Entity a = store->CreateEntity();
  a.AddComponent(Fragile{-1});
  a.AddComponent(owned(1));
  const Entity b = store->CreateEntity();
  b.AddComponent(Fragile{2});
  b.AddComponent(owned(2));
  EXPECT_THROW(a.DeleteEntity(), std::runtime_error);
  EXPECT_FALSE(a.IsAlive());
  EXPECT_EQ(store->Count(), 1);
  EXPECT_EQ(b.GetComponent<Owned>().items[0], 7);  // b took a's row intact
  EXPECT_EQ(disposals(), (std::vector<int32_t>{1}));

  const Entity c = store->CreateEntity();
  c.AddComponent(Fragile{-1});
  EXPECT_THROW(c.RemoveComponent<Fragile>(), std::runtime_error);
  EXPECT_FALSE(c.HasComponent<Fragile>());

  store->CreateEntity().AddComponent(Fragile{-1});
  EXPECT_NO_THROW(store.reset());  // the destructor reports nothing and releases the other rows
  EXPECT_EQ(sorted(disposals()), (std::vector<int32_t>{1, 2, 1002}));
}

}  // namespace
}  // namespace EcsTest
