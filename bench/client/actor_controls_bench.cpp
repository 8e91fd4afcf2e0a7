// The visibility control's per-tick pass on the fake older engine, called on the benchmark's thread:
// 64 tracked characters, half of them under a chameleon effect. "allocs/op" counts heap allocations
// per pass once the snapshot has grown (the pass is meant to allocate nothing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "bench/support/smoke.hpp"
#include "client/controls/VisibilityControl.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"

namespace {

using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;

void BM_VisibilityPass(benchmark::State& state) {
  const auto characters = Halyard::Bench::sizeOr<std::uint32_t>(64, 4);
  GameImageBuilder image{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine{image};
  engine.Install();
  image.Seal();
  Keel::Core::RecordGameModule();
  void* npc = engine.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
  Keel::Core::KsrThreadGate gate;
  hly::test::FakeSpawnControl spawns;
  Keel::Control::ActorAddedCallback added;
  spawns.OnAddActorAddedCallback = [&](Keel::Control::ActorTypeId, Keel::Control::ActorAddedCallback cb) { added = cb; };
  Keel::Control::VisibilityControl control(gate, spawns);
  for (std::uint32_t i = 0; i < characters; ++i) {
    void* actor = engine.AddActor(0xFF000100 + i, npc);
    if (i % 2 == 0) engine.SetActorValue(actor, 46, 40.0f);
    added(nullptr, 0xFF000100 + i, true);
  }
  engine.SetRecording(false);
  control.KsrTick();  // the snapshot reaches its size
  const auto before = Halyard::Bench::g_allocations.load();
  for (auto _ : state) control.KsrTick();
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(Halyard::Bench::g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["characters"] = static_cast<double>(characters);
  if (control.GetVisibility(0xFF000100) != 0.4f) state.SkipWithError("the chameleon value was not measured");
  gate.Shutdown();
}
BENCHMARK(BM_VisibilityPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
