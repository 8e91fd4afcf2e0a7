// Call overhead of a fake-image function: direct C++ call, the image function unhooked, and hooked
// with a pass-through detour (through the framework's guard) in near and absolute mode.
#include <benchmark/benchmark.h>

#include <polyhook2/Detour/x64Detour.hpp>

#include "client/engine/detours/HookFramework.h"
#include "client/engine/game/GameModule.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint64_t);

// Times one small addition reached in different ways: through a plain pointer, through a fake
// image, and through a detour that forwards to its trampoline. A last benchmark times the removal
// of many such hooks at once. The trampolines are globals because a detour is a plain function
// with no state of its own, so a detour may run only once its trampoline is filled in.
__attribute__((noinline)) std::uint64_t GAME_CALL Fake(std::uint64_t a, std::uint64_t b) {
  benchmark::DoNotOptimize(a);
  return a + b;
}

Fn g_tramp = nullptr;
std::uint64_t GAME_CALL PassThrough(std::uint64_t a, std::uint64_t b) { return g_tramp(a, b); }

constexpr std::uint64_t kOffset = 0x100000;

void BM_DirectCall(benchmark::State& state) {
  Fn fn = &Fake;
  // Hides the pointer's value from the compiler, so the call stays indirect like the image calls
  // it is compared with.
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
  // Set before the install, and put back to false at the end because the setting is global and
  // would carry over to later benchmarks.
  PLH::x64Detour::forceAbsoluteModeForTesting(absolute);
  Keel::Hooks::HookGroup group;
  // The hook is described in every variant but installed only when asked, so the unhooked run has
  // the same setup.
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

// Removing 150 installed hooks, as an uninstall or a hot reload does: every target restored, then
// one wait of the call guards' grace period (50 ms) for them all.
constexpr int kManyHooks = 150;
// One trampoline per target: NthPassThrough<N> fixes its index at compile time. Targets lie 0x100
// apart, so number 149 is at 0x100000 + 0x9500 = 0x109500.
Fn g_manyTramps[kManyHooks] = {};
template <int N>
std::uint64_t GAME_CALL NthPassThrough(std::uint64_t a, std::uint64_t b) {
  return g_manyTramps[N](a, b);
}
template <int... N>
void AddMany(Keel::Hooks::HookGroup& group, std::integer_sequence<int, N...>) {
  (group.AddDetourHook<&NthPassThrough<N>>(kOffset + 0x100 * N, &g_manyTramps[N], HLY_W("Many"), true), ...);
}

void BM_Remove150Hooks(benchmark::State& state) {
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  for (int n = 0; n < kManyHooks; ++n) image.Function(kOffset + 0x100 * n, reinterpret_cast<const void*>(&Fake));
  image.Seal();
  Keel::Core::RecordGameModule();
  for (auto _ : state) {
    state.PauseTiming();
    Keel::Hooks::HookGroup group;
    AddMany(group, std::make_integer_sequence<int, kManyHooks>());
    Keel::Hooks::InstallHooks(group);
    state.ResumeTiming();
    // The only timed step: replacing the group removes its hooks. Each round installs them anew
    // with the clock paused.
    group = Keel::Hooks::HookGroup();
  }
  Keel::Core::g_GameBase = 0;
}
// Real time, because a wait uses hardly any CPU time and would barely show otherwise.
BENCHMARK(BM_Remove150Hooks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
