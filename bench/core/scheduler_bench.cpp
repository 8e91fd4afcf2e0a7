// Pending-action scheduler: cross-thread throughput (producers queue, the owner runs Update), the
// cost of a call that runs at once on the owner thread, and a synchronous round trip. The
// "allocs/action" counter counts heap allocations per call once the lists have grown.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "server/core/pending_action_scheduler.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counting replacement of the global allocation functions (gcc flags malloc/free under them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Halyard::Api::Helpers::PendingActionUpdater;

struct Context {
  std::uint64_t sum = 0;
};

// A payload of a realistic size: a received delta's header and a few fields.
struct Payload {
  std::uint32_t netId;
  std::uint16_t player;
  std::array<std::uint8_t, 48> bytes;
};

void apply(Context& c, Payload p, int tick) { c.sum += p.netId + p.player + p.bytes[0] + static_cast<unsigned>(tick); }

auto silentLog() {
  return [](std::string_view, std::initializer_list<Halyard::Utils::Async::LogProperty>, std::exception_ptr) {};
}

void BM_CrossThreadSchedule(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 20000;
  PendingActionUpdater<Context> scheduler(Context{}, silentLog());
  scheduler.BindOwnerThread();

  std::atomic<bool> quit{false};
  std::atomic<int> finished{0};
  std::barrier round(producers + 1);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (;;) {
        round.arrive_and_wait();
        if (quit.load()) return;
        Payload payload{static_cast<std::uint32_t>(p), 1, {}};
        for (int i = 0; i < kPerProducer; ++i) scheduler.Schedule(&apply, payload, i);
        finished.fetch_add(1);
      }
    });
  }

  std::uint64_t allocs = 0;
  std::uint64_t actions = 0;
  bool warm = false;
  for (auto _ : state) {
    finished.store(0);
    const auto before = allocations.load();
    round.arrive_and_wait();
    while (finished.load() < producers) scheduler.Update();
    scheduler.Update();
    if (warm) {
      allocs += allocations.load() - before;
      actions += static_cast<std::uint64_t>(producers) * kPerProducer;
    }
    warm = true;
  }
  quit.store(true);
  round.arrive_and_wait();
  for (auto& t : threads) t.join();
  benchmark::DoNotOptimize(scheduler.Context().sum);
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
  state.counters["ns/action"] = benchmark::Counter(
      static_cast<double>(state.iterations() * producers * kPerProducer),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/action"] = actions == 0 ? 0.0 : static_cast<double>(allocs) / static_cast<double>(actions);
}
BENCHMARK(BM_CrossThreadSchedule)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two halves apart: queue a batch with no owner competing for the lock, then run it.
void BM_QueueThenUpdate(benchmark::State& state) {
  constexpr int kBatch = 10000;
  PendingActionUpdater<Context> scheduler(Context{}, silentLog());
  std::atomic<bool> bound{false};
  std::thread owner([&] {
    scheduler.BindOwnerThread();
    bound = true;
  });
  owner.join();
  // The owner thread has ended, so this thread is "another thread" and queues; running the queue
  // needs the owner, so the benchmark rebinds around each Update.
  const Payload payload{1, 2, {}};
  double queueNs = 0, updateNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) scheduler.Schedule(&apply, payload, i);
    auto t1 = std::chrono::steady_clock::now();
    scheduler.BindOwnerThread();
    scheduler.Update();
    auto t2 = std::chrono::steady_clock::now();
    std::thread([&] { scheduler.BindOwnerThread(); }).join();
    queueNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    updateNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["queue ns/action"] = queueNs / n;
  state.counters["update ns/action"] = updateNs / n;
  benchmark::DoNotOptimize(scheduler.Context().sum);
}
BENCHMARK(BM_QueueThenUpdate)->Unit(benchmark::kMicrosecond);

void BM_InlineScheduleOnOwner(benchmark::State& state) {
  PendingActionUpdater<Context> scheduler(Context{}, silentLog());
  scheduler.BindOwnerThread();
  const Payload payload{1, 2, {}};
  int tick = 0;
  for (auto _ : state) scheduler.Schedule(&apply, payload, ++tick);
  benchmark::DoNotOptimize(scheduler.Context().sum);
}
BENCHMARK(BM_InlineScheduleOnOwner);

void BM_InlineRunSynchronouslyOnOwner(benchmark::State& state) {
  PendingActionUpdater<Context> scheduler(Context{}, silentLog());
  scheduler.BindOwnerThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scheduler.RunSynchronously(60000, [](Context& c, int x) { return c.sum + x; }, 3));
  }
}
BENCHMARK(BM_InlineRunSynchronouslyOnOwner);

// One waiting caller against an owner that spins on Update: the latency of a synchronous run.
void BM_CrossThreadRunSynchronously(benchmark::State& state) {
  PendingActionUpdater<Context> scheduler(Context{}, silentLog());
  std::atomic<bool> bound{false}, quit{false};
  std::thread owner([&] {
    scheduler.BindOwnerThread();
    bound = true;
    while (!quit.load(std::memory_order_relaxed)) scheduler.Update();
  });
  while (!bound) std::this_thread::yield();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scheduler.RunSynchronously(60000, [](Context& c, int x) { return c.sum + x; }, 3));
  }
  quit = true;
  owner.join();
}
BENCHMARK(BM_CrossThreadRunSynchronously)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
