// The reference-to-actor registry: Find on the KSR thread (here the benchmark's thread) while the
// game thread pairs and releases about 200 actors a second. Reports the p50 of one lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/smoke.hpp"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/standin/ue4ss.h"

namespace {

namespace ue = hly::standin::ue;

// Two threads share one registry: this one times each lookup by itself while the other keeps
// changing the pairs. The percentiles come from these hand-taken samples, and each sample includes
// the cost of reading the clock.
void BM_RegistryFindWhilePairing(benchmark::State& state) {
  ue::Reset();
  ue::SetGameThread();
  ue::WorldBuilder world;
  auto* cls = world.Class(world.Package(u"/Script/Engine"), u"Actor", nullptr);
  constexpr int kActors = 200;
  std::vector<RC::Unreal::UObject*> actors;
  // Two letters keep the names distinct: i = 27 gives Paired_Bb, i = 199 gives Paired_Rh.
  for (int i = 0; i < kActors; ++i) actors.push_back(world.Object(cls, u"Paired_" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'a' + i / 26)));
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::ReflectionCache properties, functions;
  Brig::Unreal::FPropertyAccessor accessor(properties);
  Brig::Unreal::UFunctionCaller caller(functions);
  Keel::Corvale::KsrUeRegistry registry(gate, accessor, caller);
  // Half paired from the start, so lookups hit and miss.
  for (int i = 0; i < kActors; i += 2) registry.Register(0xFF000000 + i, {actors[i], actors[i], 0x2AF42, 35, {}});

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> changes{0};
  std::thread game([&] {
    int next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // 200 pairings a second; every 100 of them all pairs are released and paired again.
      registry.Register(0xFF000000 + next, {actors[next], actors[next], 0x2AF42, 35, {}});
      changes.fetch_add(1, std::memory_order_relaxed);
      next = (next + 1) % kActors;
      // next has already advanced, so this fires at 100 and at 0, just after actors 99 and 199
      // were registered.
      if (next % 100 == 0) registry.ClearPairs();
      // 1000 / 5 caps the rate at 200 a second; sleeps may run longer, so the pairings counter
      // shows the rate really reached.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<std::int64_t> samples;
  samples.reserve(1 << 18);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const std::uint32_t refId = 0xFF000000 + (i++ % kActors);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry.FindRefIdValue(refId));
    const auto t1 = std::chrono::steady_clock::now();
    // Stopping at the reserved capacity, at least 262144 entries, keeps reallocation out of the
    // run. Later lookups still execute but no longer affect the percentiles.
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
  }
  stop = true;
  // The game thread holds references to the registry, actors and counters, so it must end before
  // they go out of scope.
  game.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    // For 262144 samples the two indices are 131072 and 259522; a single sample gives 0 for both.
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
  state.counters["pairings"] = static_cast<double>(changes.load());
  ue::Reset();
}
BENCHMARK(BM_RegistryFindWhilePairing)->Iterations(Halyard::Bench::iterationsOr(2'000'000))->UseRealTime();

// Asks for the one registered actor with no second thread changing pairs, so the figure is the
// cost without contention.
void BM_RegistryFindByActorWhilePairing(benchmark::State& state) {
  ue::Reset();
  ue::SetGameThread();
  ue::WorldBuilder world;
  auto* cls = world.Class(world.Package(u"/Script/Engine"), u"Actor", nullptr);
  auto* actor = world.Object(cls, u"Only");
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::ReflectionCache properties, functions;
  Brig::Unreal::FPropertyAccessor accessor(properties);
  Brig::Unreal::UFunctionCaller caller(functions);
  Keel::Corvale::KsrUeRegistry registry(gate, accessor, caller);
  registry.Register(0xFF000001, {actor, actor, 0x2AF42, 35, {}});
  for (auto _ : state) benchmark::DoNotOptimize(registry.FindByActor(actor));
  ue::Reset();
}
BENCHMARK(BM_RegistryFindByActorWhilePairing);

}  // namespace

BENCHMARK_MAIN();
