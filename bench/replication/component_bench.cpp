// Generated components on the send and apply paths: delta encode and delta apply per entity.
// Writers are reused and the readers' scratch containers warm, so neither path allocates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/replication/test_components.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/replication/scope_components.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using Testing::TestAllKindsComponent;
using Testing::TestTransformComponent;

namespace {

// Used for vector sizes, loop bounds and the divisor in perEntity, so a benchmark calling that
// helper must process exactly this many entities per iteration.
constexpr int Entities = 1000;

// The flags multiply the count by the iterations, divide by elapsed time, then invert, giving
// seconds per entity: a 50 microsecond iteration over 1000 entities reports 50 ns.
void perEntity(benchmark::State& state) {
  state.counters["per_entity"] =
      benchmark::Counter(Entities, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Values depend only on the index, so runs are repeatable: entity 2 gets position (7, -2.5, 102)
// and rotation 2, while entity 360 wraps back to rotation 0.
std::vector<TestTransformComponent> movingTransforms() {
  std::vector<TestTransformComponent> v(Entities);
  for (int i = 0; i < Entities; ++i) {
    v[i].Position({i * 3.5f, -i * 1.25f, 100.0f + i});
    v[i].Rotation(static_cast<float>(i % 360));
  }
  return v;
}

void BM_TransformDeltaEncode(benchmark::State& state) {
  const auto components = movingTransforms();
  Core::ByteWriter writer(64 * Entities);
  for (auto _ : state) {
    // Without the reset, each iteration would append another 1000 deltas to the previous ones.
    writer.reset();
    for (const auto& c : components) c.WriteDelta(writer);
    benchmark::DoNotOptimize(writer.data());
  }
  perEntity(state);
}
BENCHMARK(BM_TransformDeltaEncode);

void BM_TransformDeltaApply(benchmark::State& state) {
  const auto source = movingTransforms();
  Core::ByteWriter writer;
  // Encoding happens once, before the timed loop, so only the apply side is measured.
  for (const auto& c : source) c.WriteDelta(writer);
  std::vector<TestTransformComponent> targets(Entities);
  for (auto _ : state) {
    // A fresh reader starts each iteration at the first delta again. Deltas lie back to back, so
    // targets must be read in the order the source was written.
    Core::ByteReader reader(writer.bytes());
    for (auto& c : targets) {
      c.ReadDelta(reader);
      c.ClearDirty();
    }
    benchmark::DoNotOptimize(targets.data());
  }
  perEntity(state);
}
BENCHMARK(BM_TransformDeltaApply);

void BM_AreaScopeDeltaEncodeApply(benchmark::State& state) {
  std::vector<AreaScopeComponent> source(Entities), targets(Entities);
  for (int i = 0; i < Entities; ++i) {
    // Fifty areas are shared by 20 entities each: entities 0 and 50 both get WorldSpace0 and
    // player 1.
    source[i].Area(Api::Idents::AreaId("WorldSpace" + std::to_string(i % 50), false));
    source[i].Master(Api::Idents::PlayerId(static_cast<std::uint16_t>(i % 50 + 1)));
  }
  Core::ByteWriter writer(300 * Entities);
  // Each iteration times a full round trip, so the per-entity figure covers one encode plus one
  // apply.
  for (auto _ : state) {
    writer.reset();
    for (const auto& c : source) c.WriteDelta(writer);
    Core::ByteReader reader(writer.bytes());
    for (auto& c : targets) c.ReadDelta(reader);
    benchmark::DoNotOptimize(targets.data());
  }
  perEntity(state);
}
BENCHMARK(BM_AreaScopeDeltaEncodeApply);

// A wide component with a list and a dictionary dirty besides a few scalars.
void BM_AllKindsDeltaEncodeApply(benchmark::State& state) {
  // This differs from Entities, so the counter below is built from n instead of through perEntity.
  constexpr int n = 100;
  std::vector<TestAllKindsComponent> source(n), targets(n);
  for (int i = 0; i < n; ++i) {
    source[i].Init(Quenby::Native::LowLevel::AllocatorKind::Cpp);
    targets[i].Init(Quenby::Native::LowLevel::AllocatorKind::Cpp);
    source[i].Int(i);
    source[i].Heading(static_cast<float>(i));
    // Every source component gets keys 0 to 3 with values 0, 0.5, 1 and 1.5.
    for (std::uint16_t k = 0; k < 4; ++k) source[i].AddEntries({k, k * 0.5f});
    source[i].SetValues(static_cast<std::uint32_t>(i), 1.5f);
  }
  Core::ByteWriter writer;
  for (auto _ : state) {
    writer.reset();
    for (const auto& c : source) c.WriteDelta(writer);
    Core::ByteReader reader(writer.bytes());
    for (auto& c : targets) c.ReadDelta(reader);
    benchmark::DoNotOptimize(targets.data());
  }
  state.counters["per_entity"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Pairs with the Init calls above, and runs after the loop so that teardown is not timed.
  for (auto& c : source) c.Dispose();
  for (auto& c : targets) c.Dispose();
}
BENCHMARK(BM_AllKindsDeltaEncodeApply);

}  // namespace

BENCHMARK_MAIN();
