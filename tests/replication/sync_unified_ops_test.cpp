// The unified registry's per-type operations: the archetype step and the chunk walk that hands a
// mod raw entities and raw component values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "server/replication/scope_components.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/unified_component_ops.hpp"

namespace Halyard::Relay {
namespace {

using Api::ECS::Components::SaveLayer;
using Api::ECS::Components::SaveLayerComponent;
using Api::Multiplayer::Interop::ChunkComponent;

class UnifiedSchemaTypes final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterComponent<SaveLayerComponent>();
  }
};

// Installs this suite's schema unless it is the one installed now. `ours` remembers the last one
// built here; when another suite has put its own in place the pointers differ and the schema is
// built again. The core types are registered before the component list.
void useUnifiedSchema() {
  static const Ecs::EntitySchema* ours = nullptr;
  if (ours && Ecs::EntitySchemaHolder::TryGetSchema() == ours) return;
  Ecs::EntitySchemaHolder::ResetForTesting();
  Ecs::TypeRegistrar registrar;
  ReplicationSchema::RegisterCoreTypes(registrar);
  UnifiedSchemaTypes types;
  AllComponentRegistry all({&types});
  ReplicationSchema::RegisterComponents(registrar, all);
  ours = &Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
}

// What one callback received, copied out while the pointers were valid.
struct Call {
  // Copied because the array handed to the callback belongs to the walk, not to the test.
  std::vector<Ecs::RawEntity> entities;
  std::vector<std::int32_t> layers;  // the T values, read through the record (SaveLayerComponent walks)
  const void* pointer = nullptr;
  // Starts as a non-null dummy, so a test that expects null proves that the callback was really
  // given null and not that the field was left untouched.
  const void* heap = reinterpret_cast<const void*>(1);
  std::int32_t stride = 0;
  std::int32_t n = 0;
  std::int32_t count = 0;
  std::int32_t scratchLength = 0;
};

// Global because the callback is passed as a plain function, which has no object to carry state
// in. The fixture's constructor resets both variables, so no test sees the calls of the one
// before.
std::vector<Call> calls;
bool throwInCallback = false;

// Stores one call and reads just the first component record, which is enough for the one-type
// walks here.
void record(Ecs::RawEntity* entities, ChunkComponent* comps, std::int32_t n, std::int32_t count) {
  Call call;
  call.entities.assign(entities, entities + count);
  call.pointer = comps[0].Pointer;
  call.heap = comps[0].Heap;
  call.stride = comps[0].Stride;
  call.n = n;
  call.count = count;
  call.scratchLength = RawEntityScratch::Length();
  // A stride of 4 is taken to mean SaveLayerComponent, whose value is read as one 32-bit integer.
  // Larger types such as AreaScopeComponent skip this and leave `layers` empty.
  if (comps[0].Stride == 4) {
    for (std::int32_t i = 0; i < count; ++i) {
      std::int32_t layer = 0;
      // Row i starts 4 * i bytes in. memcpy reads it without assuming that the raw pointer may be
      // used as an integer pointer.
      std::memcpy(&layer, static_cast<const char*>(comps[0].Pointer) + 4 * i, 4);
      call.layers.push_back(layer);
    }
  }
  // The call is stored before the throw, so a failing callback is still counted.
  calls.push_back(std::move(call));
  if (throwInCallback) throw std::runtime_error("mod failed");
}

class UnifiedOps : public ::testing::Test {
 protected:
  // The comma expression installs the schema while the first member is being initialized, and so
  // before `store` is constructed.
  UnifiedOps() : schema((useUnifiedSchema(), 0)) {
    calls.clear();
    throwInCallback = false;
  }

  // Asking for the deletion component puts the entity into a second archetype, which is how the
  // tests get more than one chunk call.
  Ecs::Entity create(SaveLayer layer, bool withDeletion = false) {
    Ecs::CreateEntityBatch batch(store);
    batch.Add(SaveLayerComponent{layer});
    if (withDeletion) batch.Add(EmptyScopeDeletionComponent{});
    return batch.CreateEntity();
  }

  // Its value is unused. It must stay declared above `store`, because members are initialized in
  // declaration order and the schema has to be in place first.
  int schema;
  Ecs::EntityStore store;
};

TEST_F(UnifiedOps, ArchetypeStepAddsTheTypeWithoutAValue) {
  auto ops = typeOpsOf<SaveLayerComponent>().makeUnifiedOps();
  Api::ECS::Worlds::ArchetypeBuilder builder;
  ops->AddToArchetype(builder);
  EXPECT_TRUE(builder.Contains<SaveLayerComponent>());
  EXPECT_EQ(builder.EntryCount(), 1);
  EXPECT_EQ(builder.ToString(), "ArchetypeBuilder [SaveLayerComponent]");
}

// Walks twice, on an empty store and on one that holds just a foreign type, since either could
// wrongly produce a call with zero entities.
TEST_F(UnifiedOps, ATypeWithoutEntitiesNeverCallsBack) {
  auto ops = typeOpsOf<AreaScopeComponent>().makeUnifiedOps();
  ops->WalkChunks(store, &record);
  create(SaveLayer::Cell);  // another type's entity
  ops->WalkChunks(store, &record);
  EXPECT_TRUE(calls.empty());
}

TEST_F(UnifiedOps, OneCallPerArchetypeWithTheRawEntitiesAndValues) {
  const Ecs::Entity a = create(SaveLayer::Player);
  const Ecs::Entity b = create(SaveLayer::Cell);
  const Ecs::Entity c = create(SaveLayer::Area, true);
  auto ops = typeOpsOf<SaveLayerComponent>().makeUnifiedOps();
  ops->WalkChunks(store, &record);
  ASSERT_EQ(calls.size(), 2u);
  // The order in which archetypes are visited is not relied on, so the two calls are told apart by
  // their counts, 2 and 1.
  const Call& first = calls[0].count == 2 ? calls[0] : calls[1];
  const Call& second = calls[0].count == 2 ? calls[1] : calls[0];
  for (const Call* call : {&first, &second}) {
    EXPECT_EQ(call->n, 1);
    EXPECT_EQ(call->stride, 4);
    EXPECT_EQ(call->heap, nullptr);
  }
  // Entities and values must line up row by row: a is Player and reads as 1, b is Cell and reads
  // as 3.
  EXPECT_EQ(first.entities, (std::vector<Ecs::RawEntity>{{a.Id, a.Revision, 0}, {b.Id, b.Revision, 0}}));
  EXPECT_EQ(first.layers, (std::vector<std::int32_t>{1, 3}));
  // The callback gets the address of the stored component itself, not of a copy, so what a mod
  // writes there lands in the store.
  EXPECT_EQ(first.pointer, &a.GetComponent<SaveLayerComponent>());
  EXPECT_EQ(second.entities, (std::vector<Ecs::RawEntity>{{c.Id, c.Revision, 0}}));
  EXPECT_EQ(second.layers, (std::vector<std::int32_t>{2}));

  // The entry keeps its query: entities created since the last walk are seen, deleted ones are not.
  calls.clear();
  b.DeleteEntity();
  const Ecs::Entity d = create(SaveLayer::Global);
  ops->WalkChunks(store, &record);
  std::vector<std::int32_t> ids;
  for (const Call& call : calls)
    for (const Ecs::RawEntity& e : call.entities) ids.push_back(e.Id);
  // Sorted on both sides because the order of rows and archetypes after a deletion is not part of
  // what is checked.
  std::sort(ids.begin(), ids.end());
  std::vector<std::int32_t> expected = {a.Id, c.Id, d.Id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

// The layers cycle through 0 to 3, so a value shifted by one row would no longer match i % 4. The
// scratch buffer is measured during the callback and must hold the whole chunk at once.
TEST_F(UnifiedOps, AThousandEntityChunkArrivesInOneCall) {
  std::vector<Ecs::Entity> created;
  for (int i = 0; i < 1000; ++i) created.push_back(create(static_cast<SaveLayer>(i % 4)));
  auto ops = typeOpsOf<SaveLayerComponent>().makeUnifiedOps();
  ops->WalkChunks(store, &record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 1000);
  EXPECT_GE(calls[0].scratchLength, 1000);
  ASSERT_EQ(calls[0].entities.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(calls[0].entities[i].Id, created[i].Id);
    EXPECT_EQ(calls[0].layers[i], i % 4);
  }
}

// Uses a type much larger than 4 bytes, so a stride fixed at the size of SaveLayerComponent would
// fail here.
TEST_F(UnifiedOps, RecordSizeIsTheTypeSize) {
  Ecs::CreateEntityBatch batch(store);
  batch.Add(AreaScopeComponent{});
  const Ecs::Entity e = batch.CreateEntity();
  typeOpsOf<AreaScopeComponent>().makeUnifiedOps()->WalkChunks(store, &record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stride, 260);
  EXPECT_EQ(calls[0].pointer, &e.GetComponent<AreaScopeComponent>());
}

// Two archetypes are needed: with one, a walk that went on after the exception would look the same
// as one that stopped.
TEST_F(UnifiedOps, TheStructureLockIsReleasedWhenTheCallbackThrows) {
  create(SaveLayer::Cell);
  create(SaveLayer::Cell, true);
  auto ops = typeOpsOf<SaveLayerComponent>().makeUnifiedOps();
  throwInCallback = true;
  EXPECT_THROW(ops->WalkChunks(store, &record), std::runtime_error);
  EXPECT_EQ(calls.size(), 1u);  // the walk ended at the failing chunk
  // Both counters must be back at zero, the lock's readers and the depth of running query loops;
  // one left behind would keep blocking structural changes on this store.
  EXPECT_EQ(store.GetStructuralLock().CurrentReadCount(), 0);
  EXPECT_EQ(store.QueryLoopDepth().load(), 0);
  const Ecs::Entity later = create(SaveLayer::Player);  // structural changes work again
  EXPECT_TRUE(later.HasComponent<SaveLayerComponent>());
}

TEST_F(UnifiedOps, MovingRowsInsideTheCallbackIsRefused) {
  // Static because the lambda below captures nothing and can reach only variables of static
  // storage. They outlive the test, so both are set again before the walk.
  static Ecs::Entity target;
  static bool refused = false;
  target = create(SaveLayer::Cell);
  refused = false;
  auto ops = typeOpsOf<SaveLayerComponent>().makeUnifiedOps();
  // Adding a component would move the entity to another archetype while the callback still holds
  // pointers into its present rows. The exception is caught inside the callback, so the walk
  // itself ends normally.
  ops->WalkChunks(store, [](Ecs::RawEntity*, ChunkComponent*, std::int32_t, std::int32_t) {
    try {
      target.AddComponent(EmptyScopeDeletionComponent{});
    } catch (const Ecs::LockRecursionException&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(target.HasComponent<EmptyScopeDeletionComponent>());
  EXPECT_TRUE(target.AddComponent(EmptyScopeDeletionComponent{}));  // after the walk it is allowed
}

}  // namespace
}  // namespace Halyard::Relay
