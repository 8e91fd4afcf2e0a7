// Entity store figures: query iteration against plain vectors, batch creation, archetype moves and
// command-buffer playback. Run: build/bench/store/bench_ecs (pinned: taskset -c 3 ...)
// The smoke run uses a hundredth of each entity count.
// The Shape* workloads (2-float position and velocity, a 48-byte payload; 10k, 100k and 1M entities)
// are the ones the store is compared on with other entity stores; ns per entity is 1e9 / items_per_second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/support/smoke.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/create_entity_batch.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/value_index.hpp"

namespace {

using namespace Halyard::Relay::Ecs;

struct Velocity {
  float x = 0, y = 0, z = 0;
};
struct Health {
  int32_t value = 0;
};
struct Marked {};
struct PlanarPosition {
  float x = 0, y = 0;
};
struct PlanarVelocity {
  float x = 0, y = 0;
};
struct Payload {
  uint64_t words[6] = {};
};
struct NetKey {
  int32_t value = 0;
  int32_t GetIndexedValue() const { return value; }
};

void ensureSchema() {
  if (EntitySchemaHolder::TryGetSchema()) return;
  TypeRegistrar registrar;
  registrar.RegisterIndexedComponentStruct<NetKey, int32_t>();
  registrar.RegisterComponent<Velocity>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterComponent<PlanarPosition>();
  registrar.RegisterComponent<PlanarVelocity>();
  registrar.RegisterComponent<Payload>();
  registrar.RegisterTag<Marked>();
  SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
}

void fill(EntityStore& store, int count) {
  CreateEntityBatch batch(store);
  batch.Add(Position{1, 2, 3}).Add(Velocity{0.5f, 0.25f, 0.125f});
  for (int i = 0; i < count; ++i) batch.CreateEntity();
}

using Halyard::Bench::sizeOr;

// Entities of the query and creation benchmarks, and of the single-shape stores further down.
const int kEntities = sizeOr(1'000'000, 10'000);
const int kCount = sizeOr(100'000, 1'000);

void BM_PlainVectors(benchmark::State& state) {
  std::vector<Position> positions(kEntities, Position{1, 2, 3});
  std::vector<Velocity> velocities(kEntities, Velocity{0.5f, 0.25f, 0.125f});
  for (auto _ : state) {
    Position* p = positions.data();
    const Velocity* v = velocities.data();
    for (size_t i = 0, n = positions.size(); i < n; ++i) {
      p[i].x += v[i].x;
      p[i].y += v[i].y;
      p[i].z += v[i].z;
    }
    benchmark::DoNotOptimize(positions.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_PlainVectors)->Unit(benchmark::kMicrosecond);

void BM_QueryChunks(benchmark::State& state) {
  ensureSchema();
  EntityStore store;
  fill(store, kEntities);
  auto query = store.Query<Position, Velocity>();
  for (auto _ : state) {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& positions = chunks.ChunkAt<0>();
      const auto& velocities = chunks.ChunkAt<1>();
      Position* p = positions.components + positions.start;
      const Velocity* v = velocities.components + velocities.start;
      for (int32_t i = 0, n = positions.length; i < n; ++i) {
        p[i].x += v[i].x;
        p[i].y += v[i].y;
        p[i].z += v[i].z;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_QueryChunks)->Unit(benchmark::kMicrosecond);

void BM_QueryForEachEntity(benchmark::State& state) {
  ensureSchema();
  EntityStore store;
  fill(store, kEntities);
  auto query = store.Query<Position, Velocity>();
  for (auto _ : state) {
    query.ForEachEntity([](Position& p, Velocity& v, Entity) {
      p.x += v.x;
      p.y += v.y;
      p.z += v.z;
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_QueryForEachEntity)->Unit(benchmark::kMicrosecond);

// Each iteration gets a fresh store: it is made and prepared outside the timing, `timed` runs
// inside it, and the store's destruction is left out again.
template <class Prepare, class Timed>
void eachFreshStore(benchmark::State& state, Prepare prepare, Timed timed) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<EntityStore>();
    auto prepared = prepare(*store);
    state.ResumeTiming();
    timed(*store, prepared);
    benchmark::DoNotOptimize(store->Count());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
constexpr auto kNothing = [](EntityStore&) { return 0; };

void BM_BatchCreate(benchmark::State& state) {
  ensureSchema();
  eachFreshStore(state, kNothing, [](EntityStore& store, int) { fill(store, kEntities); });
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_BatchCreate)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(5));

// Steady state: the store already owns the memory (ids recycled, columns and nodes kept).
void BM_BatchCreateWarm(benchmark::State& state) {
  ensureSchema();
  eachFreshStore(
      state,
      [](EntityStore& store) {
        fill(store, kEntities);
        for (int id = 1; id <= kEntities; ++id) store.GetEntityById(id).DeleteEntity();
        return 0;
      },
      [](EntityStore& store, int) { fill(store, kEntities); });
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_BatchCreateWarm)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(3));

// What filling the same bytes costs without a store: growing vectors of a 24-byte node, an id and
// both components. On machines where first-touch page faults are dear this dominates both.
void BM_PlainCreateBaseline(benchmark::State& state) {
  struct Node {
    void* archetype;
    int32_t row, references, linked;
    int16_t revision;
    uint8_t a, b;
  };
  for (auto _ : state) {
    std::vector<Node> nodes;
    std::vector<int32_t> ids;
    std::vector<Position> positions;
    std::vector<Velocity> velocities;
    for (int i = 0; i < kEntities; ++i) {
      nodes.push_back({&nodes, i, 0, 0, 0, 0, 0});
      ids.push_back(i);
      positions.push_back({1, 2, 3});
      velocities.push_back({0.5f, 0.25f, 0.125f});
    }
    benchmark::DoNotOptimize(nodes.data());
    state.PauseTiming();
    nodes = {};
    ids = {};
    positions = {};
    velocities = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_PlainCreateBaseline)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(5));

void BM_AddRemoveComponent(benchmark::State& state) {
  ensureSchema();
  EntityStore store;
  std::vector<Entity> entities;
  {
    CreateEntityBatch batch(store);
    batch.Add(Position{});
    for (int i = 0; i < kCount; ++i) entities.push_back(batch.CreateEntity());
  }
  for (auto _ : state) {
    for (const Entity& e : entities) e.AddComponent(Health{1});
    for (const Entity& e : entities) e.RemoveComponent<Health>();
  }
  state.SetItemsProcessed(state.iterations() * kCount * 2);
}
BENCHMARK(BM_AddRemoveComponent)->Unit(benchmark::kMillisecond);

void BM_CommandBufferTagPlayback(benchmark::State& state) {
  ensureSchema();
  EntityStore store;
  fill(store, kCount);
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  bool add = true;
  for (auto _ : state) {
    state.PauseTiming();
    for (int id = 1; id <= kCount; ++id) {
      buffer->ChangeTag(id, TagInfo<Marked>::Index(), add ? TagChange::Add : TagChange::Remove);
    }
    add = !add;
    state.ResumeTiming();
    buffer->Playback();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CommandBufferTagPlayback)->Unit(benchmark::kMillisecond);

// Bytes per entity of a typical entity: node, id column and component columns, with the
// archetype's spare capacity, for 100,000 entities of one shape.
void BM_MemoryPerEntity(benchmark::State& state) {
  ensureSchema();
  double bytes = 0;
  for (auto _ : state) {
    EntityStore store;
    CreateEntityBatch batch(store);
    batch.Add(Position{}).Add(Rotation{}).Add(Velocity{}).Add(Health{});
    Entity last;
    for (int i = 0; i < kCount; ++i) last = batch.CreateEntity();
    const Archetype& a = last.GetArchetype();
    size_t rowBytes = sizeof(int32_t);
    for (const auto& heap : a.structHeaps) {
      rowBytes += static_cast<size_t>(SchemaTypeUtils::GetComponentType(heap->structIndex).structSize);
    }
    bytes = static_cast<double>(store.Nodes().size() * sizeof(EntityNode) +
                                static_cast<size_t>(a.capacity) * rowBytes) / kCount;
    state.counters["row_bytes"] = static_cast<double>(rowBytes);
  }
  state.counters["bytes_per_entity"] = bytes;
  state.counters["node_bytes"] = sizeof(EntityNode);
}
BENCHMARK(BM_MemoryPerEntity)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- entity-shape workloads -------------------------------------------------------------------

int64_t shapeCount(const benchmark::State& state) { return Halyard::Bench::sizeOr<int64_t>(state.range(0), 100); }

void shapeSizes(benchmark::internal::Benchmark* b) { b->Arg(10'000)->Arg(100'000)->Arg(1'000'000); }

std::vector<Entity> createShaped(EntityStore& store, int64_t count, bool halfWithPayload) {
  std::vector<Entity> entities;
  entities.reserve(static_cast<size_t>(count));
  CreateEntityBatch plain(store);
  plain.Add(PlanarPosition{1, 2}).Add(PlanarVelocity{0.5f, 0.25f});
  CreateEntityBatch carrying(store);
  carrying.Add(PlanarPosition{1, 2}).Add(PlanarVelocity{0.5f, 0.25f}).Add(Payload{});
  for (int64_t i = 0; i < count; ++i) {
    entities.push_back(halfWithPayload && (i & 1) ? carrying.CreateEntity() : plain.CreateEntity());
  }
  return entities;
}

// Every entity loses its position and gets it back: two archetype moves per entity.
void BM_ShapeRemoveAdd(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  EntityStore store;
  const std::vector<Entity> entities = createShaped(store, count, false);
  for (auto _ : state) {
    for (const Entity& e : entities) {
      e.RemoveComponent<PlanarPosition>();
      e.AddComponent(PlanarPosition{3, 4});
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeRemoveAdd)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

// Entities created one by one, each then given a position and a velocity, into a fresh store.
void BM_ShapeCreateThenAdd(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  eachFreshStore(state, kNothing, [count](EntityStore& store, int) {
    for (int64_t i = 0; i < count; ++i) {
      const Entity e = store.CreateEntity();
      e.AddComponent(PlanarPosition{1, 2});
      e.AddComponent(PlanarVelocity{0.5f, 0.25f});
    }
  });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeCreateThenAdd)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

// A batch of entities with position and velocity into a fresh store; the first store of the
// process was made and dropped before (as the server's worlds are).
void BM_ShapeBatchCreateCold(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  { EntityStore first; }
  eachFreshStore(state, kNothing, [count](EntityStore& store, int) {
    CreateEntityBatch batch(store);
    batch.Add(PlanarPosition{1, 2}).Add(PlanarVelocity{0.5f, 0.25f});
    for (int64_t i = 0; i < count; ++i) batch.CreateEntity();
  });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeBatchCreateCold)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

// Every entity of a store deleted one by one (the row moves behind each deletion included).
void BM_ShapeDestroy(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  eachFreshStore(
      state, [count](EntityStore& store) { return createShaped(store, count, false); },
      [](EntityStore&, const std::vector<Entity>& entities) {
        for (const Entity& e : entities) e.DeleteEntity();
      });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeDestroy)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

// Position and velocity updated over all entities, half of which also carry a payload: two
// archetypes, walked chunk by chunk.
void BM_ShapeMixedChunks(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  EntityStore store;
  createShaped(store, count, true);
  auto query = store.Query<PlanarPosition, PlanarVelocity>();
  constexpr float dt = 1.0f / 60;
  for (auto _ : state) {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      PlanarPosition* p = chunks.ChunkAt<0>().Span().data();
      const PlanarVelocity* v = chunks.ChunkAt<1>().Span().data();
      for (int32_t i = 0, n = chunks.ChunkAt<0>().length; i < n; ++i) {
        p[i].x += v[i].x * dt;
        p[i].y += v[i].y * dt;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeMixedChunks)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

// The same update through the per-entity loop.
void BM_ShapeMixedForEachEntity(benchmark::State& state) {
  ensureSchema();
  const int64_t count = shapeCount(state);
  EntityStore store;
  createShaped(store, count, true);
  auto query = store.Query<PlanarPosition, PlanarVelocity>();
  constexpr float dt = 1.0f / 60;
  for (auto _ : state) {
    query.ForEachEntity([](PlanarPosition& p, PlanarVelocity& v, Entity) {
      p.x += v.x * dt;
      p.y += v.y * dt;
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShapeMixedForEachEntity)->Apply(shapeSizes)->Unit(benchmark::kMicrosecond);

}  // namespace

// Exact-value lookups in a value index of 100,000 entities with one entity per value (the network-id
// case), probing values in a scattered order.
void BM_IndexLookup(benchmark::State& state) {
  ensureSchema();
  EntityStore store;
  CreateEntityBatch batch(store);
  for (int i = 0; i < kCount; ++i) batch.Add(NetKey{i}).CreateEntity();
  auto& index = IndexExtensions::ComponentIndex<NetKey>(store);
  int32_t probe = 0;
  for (auto _ : state) {
    probe = (probe + 7919) % kCount;
    const Entities found = index[probe];
    benchmark::DoNotOptimize(found[0].Id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexLookup);

BENCHMARK_MAIN();
