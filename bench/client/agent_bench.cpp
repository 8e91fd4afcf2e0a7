// Game agent: A* routes on a 256 x 256 path grid, 8-connected, with a quarter of the cells blocked
// (fixed seed), between random pairs of open cells: p50 and p99 per route (goal: p99 at most 5 ms).
// Apart from that, the worst case: a goal that nothing links to, so every search runs through the
// whole reachable part of the grid before it ends without a route.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/smoke.hpp"
#include "client/snippets/agent/PathGrid.h"

namespace {

using namespace Keel::GameAgent;

struct BenchGrid {
  PathGrid Grid;
  std::int32_t OpenCount = 0;
};

BenchGrid MakeGrid(int side) {
  std::mt19937 random(20261218);
  std::bernoulli_distribution blocked(0.25);
  std::vector<bool> open(static_cast<std::size_t>(side * side));
  for (std::size_t i = 0; i < open.size(); ++i) open[i] = !blocked(random);
  std::vector<RawPathNode> raw;
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) {
      if (!open[static_cast<std::size_t>(r * side + c)]) continue;
      // Engine-like spacing and a little height, so distances are not all whole numbers.
      RawPathNode node{static_cast<std::uint64_t>(r * side + c), c * 256.0f, r * 256.0f,
                       static_cast<float>((r * 7 + c * 13) % 40), {}};
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int nr = r + dr, nc = c + dc;
          const bool inside = nr >= 0 && nr < side && nc >= 0 && nc < side;
          if ((dr || dc) && inside && open[static_cast<std::size_t>(nr * side + nc)])
            node.Links.push_back(static_cast<std::uint64_t>(nr * side + nc));
        }
      raw.push_back(std::move(node));
    }
  BenchGrid out;
  out.Grid = BuildPathGrid(raw);
  out.OpenCount = static_cast<std::int32_t>(out.Grid.Nodes().size());
  return out;
}

void RouteSamples(benchmark::State& state, const BenchGrid& grid, bool unreachableGoal) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> pick(0, grid.OpenCount - 1);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 16);
  std::int64_t found = 0;
  for (auto _ : state) {
    const std::int32_t start = pick(random);
    const std::int32_t goal = unreachableGoal ? grid.OpenCount : pick(random);
    const auto begin = std::chrono::steady_clock::now();
    const Route route = FindRoute(grid.Grid, start, goal);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(route.Nodes.data());
    found += route.Found ? 1 : 0;
    if (samples.size() < samples.capacity())
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ms"] = static_cast<double>(samples[samples.size() / 2]) / 1e6;
    state.counters["p99_ms"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1e6;
    state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(samples.size());
  }
}
void BM_FindRoute256(benchmark::State& state) {
  RouteSamples(state, MakeGrid(Halyard::Bench::sizeOr(256, 16)), false);
}
BENCHMARK(BM_FindRoute256)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(2000));

void BM_FindRoute256Unreachable(benchmark::State& state) {
  BenchGrid grid = MakeGrid(Halyard::Bench::sizeOr(256, 16));
  // In the middle of the map, so the heuristic draws the search toward it from every side.
  const float middle = static_cast<float>(Halyard::Bench::sizeOr(256, 16)) * 128.0f;
  grid.Grid.AddNode({middle, middle, 0, {}});
  IndexReach(grid.Grid);
  RouteSamples(state, grid, true);
}
BENCHMARK(BM_FindRoute256Unreachable)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(300));

}  // namespace

BENCHMARK_MAIN();
