// Plug-in core: network-id lookups while the managed side publishes 1,000 entries at 60 Hz (p50
// and p99 per lookup), and the snippet runner's idle pump per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/ecs/NetworkIdRegistry.h"
#include "client/snippets/SnippetRunner.h"

namespace {

using Hly::ECS::Registry::NativeNetworkIdRegistry;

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
  NativeNetworkIdRegistry::Publish(&registry, first.data(), 1000);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    std::uint32_t round = 0;
    while (!stop.load()) {
      auto records = Records(++round);
      NativeNetworkIdRegistry::Publish(&registry, records.data(), static_cast<std::int32_t>(records.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
  });
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::uint64_t key = 64;
  Hly::ECS::NetworkId id{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(registry.Find(reinterpret_cast<const void*>(key), &id));
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
    key = key == 64000 ? 64 : key + 64;
  }
  stop = true;
  publisher.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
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

}  // namespace

BENCHMARK_MAIN();
