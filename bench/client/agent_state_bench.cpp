// Game agent: the game-state report for 100 objects around the player. The world snapshot is read on
// the fake older engine's thread (engine_ms, the part the engine's frame pays) and the JSON is built
// on the calling thread (json_ms); total_ms is both (goal: at most 2 ms per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bench/support/smoke.hpp"
#include "client/engine/game/GameModule.h"
#include "client/snippets/agent/AgentReports.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using namespace Keel::GameAgent;

// Builds a fake game world in memory once, then times two halves of one report against it: reading
// the cell into a snapshot, and turning that snapshot into JSON. Setup order matters: the engine
// goes into the image, the image is sealed, the game base is recorded, and then the cell is
// filled. NotDead sits in an actor virtual slot and answers zero for whichever actor it is called
// on.
std::uint8_t GAME_CALL NotDead(void*, std::int32_t) { return 0; }

void BM_GameState100(benchmark::State& state) {
  GameImageBuilder image(GameImageBuilder::DefaultPlacement());
  FakeKsrEngine engine(image);
  engine.SetActorVirtual(108, reinterpret_cast<const void*>(&NotDead));
  engine.Install();
  image.Seal();
  Keel::Core::RecordGameModule();

  // An interior cell holding the player and the objects: {reference, next} entries at +0xB8.
  void* cell = engine.AddCell(0x100, true);
  FakeKsrEngine::Write<void*>(cell, 0xA0, nullptr);
  std::deque<std::vector<std::uint8_t>> entries;
  void* tail = cell;
  std::size_t slot = 0xB8;
  // Appends to a singly linked list: the first entry's address is written into the cell at 0xB8,
  // each later one into the previous entry at offset 8. Entries start as 16 zero bytes, so the
  // last next pointer stays null and ends the list.
  auto place = [&](void* reference, float x, float y) {
    FakeKsrEngine::Write<void*>(reference, 0x80, cell);
    FakeKsrEngine::Write<float>(reference, 0x64, x);
    FakeKsrEngine::Write<float>(reference, 0x68, y);
    auto& entry = entries.emplace_back(16, 0);
    FakeKsrEngine::Write<void*>(entry.data(), 0, reference);
    FakeKsrEngine::Write<void*>(tail, slot, entry.data());
    tail = entry.data();
    slot = 8;
  };
  void* player = engine.AddActor(0x14, engine.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc, "Player"));
  place(player, 0, 0);
  engine.SetPlayer(player);
  const int count = Halyard::Bench::sizeOr(100, 10);
  const std::uint8_t types[] = {24, 35, 36, 23, 19, 18};
  // Types repeat every six objects and 35 and 36 become actors, so 100 objects give 34 actors and
  // 66 plain references. Object 99 gets type 23 (99 % 6 = 3), x 663 (3663 % 3000) and y 2247 (5247
  // % 3000).
  for (int i = 0; i < count; ++i) {
    const std::uint8_t type = types[i % 6];
    void* base = engine.AddBaseForm(0x1000 + i, type, "Object " + std::to_string(i));
    void* reference = type == 35 || type == 36 ? engine.AddActor(0x2000 + i, base) : engine.AddReference(0x2000 + i, base);
    place(reference, static_cast<float>((i * 37) % 3000), static_cast<float>((i * 53) % 3000));
  }

  hly::test::KsrCalls ksr;
  std::int64_t engineNs = 0, jsonNs = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<WorldSnapshot> snapshot;
    ksr.Run([&] {
      // The clock is read inside the job, so handing it to the other thread is not counted.
      const auto begin = std::chrono::steady_clock::now();
      snapshot = ReadWorldSnapshot(ObjectScanRadius);
      engineNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
    });
    const auto begin = std::chrono::steady_clock::now();
    // A new cache per iteration, so no report profits from names an earlier one looked up.
    DisplayNameCache names([](const std::string& key) { return key; });
    const std::string json = GameStateJson(snapshot, 0, 90.0, names);
    jsonNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  const auto n = static_cast<double>(state.iterations());
  // Summed nanoseconds to milliseconds per call: 600,000,000 ns over 500 iterations gives 1.2.
  state.counters["engine_ms"] = static_cast<double>(engineNs) / n / 1e6;
  state.counters["json_ms"] = static_cast<double>(jsonNs) / n / 1e6;
  state.counters["total_ms"] = static_cast<double>(engineNs + jsonNs) / n / 1e6;
  state.counters["json_bytes"] = static_cast<double>(bytes);
  Keel::Core::g_GameBase = 0;
}
BENCHMARK(BM_GameState100)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(500));

}  // namespace

BENCHMARK_MAIN();
