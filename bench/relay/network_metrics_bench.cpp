// The metrics' hot paths. Recording a 6-byte EcsDelta and a 300-byte RPC against a plain loop doing
// the same relaxed adds (goal: at most 1.5x, no allocation, also with a sampler thread running);
// Emit of the log buffer with 4 subscribers against none (goal: at most 2x); and the log ring
// against the locked deque it replaced, with 8 logging threads (goal: at least as fast).
// The "allocs/op" counter comes from a counting operator new; it counts per thread, so that the
// counting does not itself make the logging threads contend on one shared counter.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/server_logging.hpp"

namespace {
constinit thread_local std::int64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Halyard::Relay {
namespace {

std::vector<std::uint8_t> deltaMessage() { return {250, 1, 0, 0, 0, 7}; }
std::vector<std::uint8_t> rpcMessage() { return std::vector<std::uint8_t>(300, 17); }

void countAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(t_allocations - before) /
                                                   static_cast<double>(state.iterations()));
}

// What recording must cost at least: the same relaxed adds on plain arrays.
struct PlainCounters {
  std::array<std::array<std::atomic<std::int64_t>, 4>, 256> byCode{};
  std::array<std::array<std::atomic<std::int64_t>, 4>, 256> byComponent{};
};

void BM_PlainLoop(benchmark::State& state) {
  static PlainCounters counters;
  const auto message = state.range(0) == 0 ? deltaMessage() : rpcMessage();
  const std::span<const std::uint8_t> m(message);
  const auto before = t_allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.data());
    auto& c = counters.byCode[m[0]];
    c[0].fetch_add(static_cast<std::int64_t>(m.size()), std::memory_order_relaxed);
    c[1].fetch_add(1, std::memory_order_relaxed);
    if (m[0] == 250 && m.size() >= 6) {
      auto& k = counters.byComponent[m[5]];
      k[0].fetch_add(static_cast<std::int64_t>(m.size()), std::memory_order_relaxed);
      k[1].fetch_add(1, std::memory_order_relaxed);
    }
    auto& o = counters.byCode[m[0]];
    o[2].fetch_add(static_cast<std::int64_t>(m.size()) * 3, std::memory_order_relaxed);
    o[3].fetch_add(3, std::memory_order_relaxed);
    if (m[0] == 250 && m.size() >= 6) {
      auto& k = counters.byComponent[m[5]];
      k[2].fetch_add(static_cast<std::int64_t>(m.size()) * 3, std::memory_order_relaxed);
      k[3].fetch_add(3, std::memory_order_relaxed);
    }
  }
  countAllocations(state, before);
}
BENCHMARK(BM_PlainLoop)->Arg(0)->Arg(1)->ArgName("rpc");

void BM_RecordIngressEgress(benchmark::State& state) {
  static NetworkMetricsCollector collector;
  const auto message = state.range(0) == 0 ? deltaMessage() : rpcMessage();
  const bool sampling = state.range(1) != 0;
  std::atomic<bool> done{false};
  std::thread sampler;
  if (sampling) {
    sampler = std::thread([&] {
      while (!done.load(std::memory_order_relaxed)) {
        collector.Sample({});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const auto before = t_allocations;
  for (auto _ : state) {
    collector.RecordIngress(message);
    collector.RecordEgress(message, 3);
  }
  if (!sampling) countAllocations(state, before);
  done = true;
  if (sampler.joinable()) sampler.join();
}
BENCHMARK(BM_RecordIngressEgress)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->ArgNames({"rpc", "sampler"});

Core::LogEvent sampleEvent() {
  Core::LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.messageTemplate = "Player {PlayerId} joined area {Area}";
  e.properties = {{"PlayerId", Core::LogValue(42)}, {"Area", Core::LogValue(std::string("Vale"))}};
  return e;
}

void BM_Emit(benchmark::State& state) {
  AdminPanelLogBuffer buffer;
  std::vector<Core::Subscription<LogEntryRef>> subscriptions;
  for (int i = 0; i < state.range(0); ++i) subscriptions.push_back(buffer.Subscribe());
  const auto event = sampleEvent();
  for (auto _ : state) buffer.emit(event);
}
BENCHMARK(BM_Emit)->Arg(0)->Arg(4)->ArgName("subscribers");

// The buffer as it was: events copied into a deque under one lock.
class LockedDequeBuffer final : public Core::ILogSink {
 public:
  void emit(const Core::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    if (entries_.size() == 1000) entries_.pop_front();
    entries_.push_back(event);
  }

 private:
  std::mutex mutex_;
  std::deque<Core::LogEvent> entries_;
};

void BM_LockedDeque8Threads(benchmark::State& state) {
  static LockedDequeBuffer buffer;
  const auto event = sampleEvent();
  for (auto _ : state) buffer.emit(event);
}
BENCHMARK(BM_LockedDeque8Threads)->Threads(8)->UseRealTime();

void BM_Ring8Threads(benchmark::State& state) {
  static AdminPanelLogBuffer buffer;
  const auto event = sampleEvent();
  for (auto _ : state) buffer.emit(event);
}
BENCHMARK(BM_Ring8Threads)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace Halyard::Relay

BENCHMARK_MAIN();
