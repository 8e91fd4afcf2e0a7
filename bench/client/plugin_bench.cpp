// Plug-in core: network-id lookups while the managed side publishes 1,000 entries at 60 Hz (p50
// and p99 per lookup), the snippet runner's idle pump per tick, ProcessEvent fan-out to callbacks
// that filter by function name, reflection-cache hits, and the game-thread job queue's drain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/ecs/NetworkIdRegistry.h"
#include "client/hooks/PairingInitializationHook.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/core/snippets/SnippetRunner.h"
#include "hly/standin/ue4ss.h"

namespace {

using Hly::ECS::Registry::NativeNetworkIdRegistry;

// Keys are multiples of 64, from 64 to 64000, and stay the same in every round; only the last
// field changes. For k = 3 in round 5 the record is {192, 3, 1, 5}. The round is cut to 16 bits,
// so 65536 wraps to 0.
std::vector<NativeNetworkIdRegistry::PublishedRecord> Records(std::uint32_t round) {
  std::vector<NativeNetworkIdRegistry::PublishedRecord> records;
  for (std::uint64_t k = 1; k <= 1000; ++k) {
    records.push_back({k * 64, static_cast<std::uint32_t>(k), 1, static_cast<std::uint16_t>(round)});
  }
  return records;
}

void BM_NetworkIdFindDuringPublish(benchmark::State& state) {
  NativeNetworkIdRegistry registry;
  auto first = Records(0);
  // Published once before the thread starts, so the first lookups already have entries to find.
  NativeNetworkIdRegistry::Publish(&registry, first.data(), 1000);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    std::uint32_t round = 0;
    while (!stop.load()) {
      auto records = Records(++round);
      NativeNetworkIdRegistry::Publish(&registry, records.data(), static_cast<std::int32_t>(records.size()));
      // 16,667 microseconds is one period at 60 Hz. Building and publishing the records come on
      // top, so the real rate is slightly lower.
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
  });
  std::vector<std::int64_t> samples;
  // Room for 1,048,576 samples is reserved up front so that push_back never reallocates inside the
  // loop. Once it is full, lookups continue but are no longer sampled.
  samples.reserve(1 << 20);
  std::uint64_t key = 64;
  Hly::ECS::NetworkId id{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry.Find(reinterpret_cast<const void*>(key), &id));
    const auto end = std::chrono::steady_clock::now();
    // The sample covers only the span between the two clock reads, while the library's own time
    // per iteration also includes those reads and this store. The count is in clock ticks, so the
    // ns counters rely on a steady_clock with a one-nanosecond period.
    if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
    // Walks the published keys in order and returns to 64 after 64000, a lap of 1,000 lookups.
    key = key == 64000 ? 64 : key + 64;
  }
  // The publisher uses the registry and the flag by reference, so it has to be joined before they
  // leave scope. The join can wait out a remaining sleep, which falls outside the timed loop.
  stop = true;
  publisher.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // With 1,000 samples these are the sorted elements 500 and 990. Both indices stay below the
    // size for any non-empty set.
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(BM_NetworkIdFindDuringPublish);

// Nothing in flight: the pump's cost beyond the managed call.
void BM_SnippetPumpIdle(benchmark::State& state) {
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  for (auto _ : state) runner.Pump();
}
BENCHMARK(BM_SnippetPumpIdle);

namespace ue = hly::standin::ue;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

struct EngineWorld {
  EngineWorld() {
    ue::Reset();
    ue::SetGameThread();
    ue::WorldBuilder build;
    RC::Unreal::UClass* cls = build.Class(build.Package(u"/Script/Bench"), u"BenchActor", nullptr);
    function = build.Function(cls, u"ReceiveTick", {});
    other = build.Function(cls, u"OtherEvent", {});
    object = build.Object(cls, u"BenchActor_0");
  }
  ~EngineWorld() { ue::Reset(); }
  UFunction* function;
  UFunction* other;
  UObject* object;
};

// Nothing registered: the engine's own ProcessEvent on the stand-in, the base the others add to.
void BM_ProcessEventBase(benchmark::State& state) {
  EngineWorld world;
  for (auto _ : state) world.object->ProcessEvent(world.function, nullptr);
}
BENCHMARK(BM_ProcessEventBase);

// The registry attached with N pre-callbacks, each filtering on another function's name index.
void BM_ProcessEventDispatch(benchmark::State& state) {
  EngineWorld world;
  Keel::ProcessEventCallbackRegistry registry;
  // The name is reduced to its index once, so each callback compares two integers. The loop fires
  // ReceiveTick while the filter wants OtherEvent, so hits stays 0 and the path measured is the
  // rejecting one.
  const std::uint32_t wanted = world.other->GetNamePrivate().GetComparisonIndex();
  std::uint64_t hits = 0;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    registry.AddPreCallback([wanted, &hits](UObject*, UFunction* function, void*) {
      if (function->GetNamePrivate().GetComparisonIndex() == wanted) ++hits;
    });
  }
  for (auto _ : state) world.object->ProcessEvent(world.function, nullptr);
  benchmark::DoNotOptimize(hits);
}
// Zero callbacks shows the cost of the registry alone; the growth from 0 to 10, divided by ten,
// approximates one callback.
BENCHMARK(BM_ProcessEventDispatch)->Arg(0)->Arg(3)->Arg(10);

// The pairing hook's post-callback on a ProcessEvent that is not a pairing: one name comparison.
void BM_ProcessEventWithPairingHook(benchmark::State& state) {
  EngineWorld world;
  Keel::ProcessEventCallbackRegistry registry;
  Brig::Unreal::ReflectionCache propertyCache, functionCache;
  Brig::Unreal::FPropertyAccessor properties(propertyCache);
  Brig::Unreal::UFunctionCaller functions(functionCache);
  Keel::Core::KsrThreadGate gate;
  Keel::Corvale::KsrUeRegistry pairs(gate, properties, functions);
  Keel::Hooks::PairingInitializationHook hook(pairs, registry, properties, functions);
  // Both variants construct the same objects and differ only in this call, so the gap between
  // Arg(0) and Arg(1) is the cost of the started hook.
  if (state.range(0) != 0) hook.Start();
  for (auto _ : state) world.object->ProcessEvent(world.function, nullptr);
}
BENCHMARK(BM_ProcessEventWithPairingHook)->Arg(0)->Arg(1);

void BM_ReflectionCacheHit(benchmark::State& state) {
  EngineWorld world;
  Brig::Unreal::ReflectionCache cache;
  const RC::Unreal::FName name(u"ReceiveTick", RC::Unreal::FNAME_Add);
  // Fills the cache before timing, so that the first measured lookup is already a hit.
  cache.FindFunction(world.object, name);
  for (auto _ : state) benchmark::DoNotOptimize(cache.FindFunction(world.object, name));
}
BENCHMARK(BM_ReflectionCacheHit);

// 1,000 jobs posted by three threads, then one drain; the time is the drain's, per job.
void BM_JobQueueDrain(benchmark::State& state) {
  Keel::Core::UeJobQueue queue;
  std::uint64_t ran = 0;
  double drainNs = 0;
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
      posters.emplace_back([&queue, &ran, t] {
        // 334 + 333 + 333 = 1,000 jobs, the number the per-job figure divides by.
        for (int i = 0; i < (t == 0 ? 334 : 333); ++i) queue.Post([&ran] { ++ran; });
      });
    }
    // All posters finish before the clock starts, so the drain meets a full queue and no
    // concurrent posting.
    for (std::thread& poster : posters) poster.join();
    const auto start = std::chrono::steady_clock::now();
    queue.RunPending();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    drainNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
  // Two iterations of 50,000 ns each would give 100,000 / 2,000 = 50 ns per job.
  state.counters["ns_per_job"] = drainNs / (static_cast<double>(state.iterations()) * 1000.0);
  benchmark::DoNotOptimize(ran);
}
// Manual time makes the library use the value passed to SetIterationTime, leaving thread creation
// and posting out of the result.
BENCHMARK(BM_JobQueueDrain)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
