// Call overhead of a fake-image function: direct C++ call, the image function unhooked, and hooked
// with a pass-through detour (through the framework's guard) in near and absolute mode.
#include <benchmark/benchmark.h>

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/engine/game/GameModule.h"
#include "client/engine/hooks/HookFramework.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint64_t);

__attribute__((noinline)) std::uint64_t GAME_CALL Fake(std::uint64_t a, std::uint64_t b) {
  benchmark::DoNotOptimize(a);
  return a + b;
}

Fn g_tramp = nullptr;
std::uint64_t GAME_CALL PassThrough(std::uint64_t a, std::uint64_t b) { return g_tramp(a, b); }

constexpr std::uint64_t kOffset = 0x100000;

void BM_DirectCall(benchmark::State& state) {
  Fn fn = &Fake;
  benchmark::DoNotOptimize(fn);
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fn(i++, 1));
}
BENCHMARK(BM_DirectCall);

void RunImage(benchmark::State& state, bool hooked, bool absolute) {
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  image.Function(kOffset, reinterpret_cast<const void*>(&Fake));
  image.Seal();
  Keel::Core::RecordGameModule();
  PLH::x64Detour::forceAbsoluteModeForTesting(absolute);
  Keel::Hooks::HookGroup group;
  group.AddDetourHook<&PassThrough>(kOffset, &g_tramp, HLY_W("Bench"), true);
  if (hooked) Keel::Hooks::InstallHooks(group);
  auto fn = image.At<std::remove_pointer_t<Fn>>(kOffset);
  benchmark::DoNotOptimize(fn);
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fn(i++, 1));
  group = Keel::Hooks::HookGroup();
  PLH::x64Detour::forceAbsoluteModeForTesting(false);
  Keel::Core::g_GameBase = 0;
}

void BM_ImageUnhooked(benchmark::State& state) { RunImage(state, false, false); }
void BM_ImageHookedNear(benchmark::State& state) { RunImage(state, true, false); }
void BM_ImageHookedAbsolute(benchmark::State& state) { RunImage(state, true, true); }
BENCHMARK(BM_ImageUnhooked);
BENCHMARK(BM_ImageHookedNear);
BENCHMARK(BM_ImageHookedAbsolute);

}  // namespace

BENCHMARK_MAIN();
