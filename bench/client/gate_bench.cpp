// The engine-thread gate: drain cost per frame with 20 recurring and 100 one-shot jobs queued by 4
// producers, Enqueue latency (p50), and heap allocations per frame once only recurring jobs remain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "client/engine/ksr/KsrThreadGate.h"

using Halyard::Bench::g_allocations;

namespace {

using Keel::Core::KsrThreadGate;

std::atomic<std::uint64_t> g_sink{0};

void BM_DrainFrame(benchmark::State& state) {
  KsrThreadGate gate;
  for (int i = 0; i < 20; ++i) gate.AddRecurring([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
  // Four producers live for the whole run, so starting and ending threads stays out of the timed
  // frames; each round they queue 25 one-shot jobs apiece.
  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t round = 0;
  int done = 0;
  bool quit = false;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      std::uint64_t seen = 0;
      for (;;) {
        {
          std::unique_lock l(lock);
          cv.wait(l, [&] { return quit || round != seen; });
          if (quit) return;
          seen = round;
        }
        for (int i = 0; i < 25; ++i) gate.Enqueue([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
        {
          std::lock_guard l(lock);
          ++done;
        }
        cv.notify_all();
      }
    });
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::unique_lock l(lock);
      done = 0;
      ++round;
      cv.notify_all();
      cv.wait(l, [&] { return done == 4; });
    }
    state.ResumeTiming();
    gate.OnKsrTick();
  }
  {
    std::lock_guard l(lock);
    quit = true;
  }
  cv.notify_all();
  for (auto& t : producers) t.join();
  state.counters["jobs_per_frame"] = 120;
}
BENCHMARK(BM_DrainFrame)->UseRealTime();

// The same 120 job bodies called in a row: the drain's own cost is BM_DrainFrame minus this.
void BM_JobBodiesOnly(benchmark::State& state) {
  std::vector<KsrThreadGate::Callable> jobs;
  for (int i = 0; i < 120; ++i) jobs.emplace_back([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
  for (auto _ : state) {
    for (auto& job : jobs) job();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_JobBodiesOnly)->UseRealTime();

void BM_EnqueueP50(benchmark::State& state) {
  KsrThreadGate gate;
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    gate.Enqueue([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
    const auto t1 = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
    if (samples.size() % 1000 == 0) {
      state.PauseTiming();
      gate.OnKsrTick();
      state.ResumeTiming();
    }
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
}
BENCHMARK(BM_EnqueueP50);

void BM_RecurringOnlyFrameAllocations(benchmark::State& state) {
  KsrThreadGate gate;
  for (int i = 0; i < 20; ++i) gate.AddRecurring([] { g_sink.fetch_add(1, std::memory_order_relaxed); });
  gate.OnKsrTick();  // warm-up: capacities settle
  gate.OnKsrTick();
  const std::uint64_t before = g_allocations.load();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    gate.OnKsrTick();
    ++frames;
  }
  state.counters["allocations_per_frame"] =
      frames == 0 ? 0.0 : static_cast<double>(g_allocations.load() - before) / static_cast<double>(frames);
}
BENCHMARK(BM_RecurringOnlyFrameAllocations);

}  // namespace

BENCHMARK_MAIN();
