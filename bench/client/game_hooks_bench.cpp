// Added cost of the game hooks on hot paths: ProcessEvent with the sleep/wait request's callback
// against the registry with none, and the menu-freeze world update and menu check through their
// detours against the game's own functions.
#include <benchmark/benchmark.h>

#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <optional>

#include "client/contracts/ControlContracts.h"
#include "client/core/ProcessTraceLog.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/SleepWait.h"
#include "client/managed/MappingBridge.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/ue4ss.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace ue = hly::standin::ue;

// Measures hook cost by running the same call with and without the hook and leaving the difference
// to the reader. The ProcessEvent pair shares this small object world, whose registry is either
// empty or holds the sleep/wait hook. The other pairs put a trivial function at a fixed offset of
// a fake image, optionally install one hook group over it, and call it through the image address.
// Each run empties its group before it clears the recorded game base.
struct World {
  World() {
    ue::Reset();
    ue::SetGameThread();
    ue::WorldBuilder build;
    RC::Unreal::UClass* cls = build.Class(build.Package(HLY_W("/Script/Bench")), HLY_W("WBP_HudMenu_C"), nullptr);
    function = build.Function(cls, HLY_W("Tick"), {});
    object = build.Object(cls, HLY_W("Hud"));
    callbacks.emplace();
  }
  ~World() {
    // The registry goes before the object world it was built on. Left to the implicit member
    // destruction it would go after this body, and so after the reset.
    callbacks.reset();
    ue::Reset();
  }
  RC::Unreal::UFunction* function;
  RC::Unreal::UObject* object;
  // Optional so that the constructor can build it after the reset and the game-thread setup, and
  // the destructor can end it early.
  std::optional<Keel::ProcessEventCallbackRegistry> callbacks;
};

void BM_ProcessEventNoCallbacks(benchmark::State& state) {
  World world;
  // Tick is built with an empty parameter list, so a null parameter block is enough.
  for (auto _ : state) world.object->ProcessEvent(world.function, nullptr);
}
BENCHMARK(BM_ProcessEventNoCallbacks);

// The sleep/wait request registered: every other call passes on its cached verdict.
void BM_ProcessEventSleepWait(benchmark::State& state) {
  World world;
  // The managed client's stand-in behind the event manager (never reached on this path).
  hly::standin::nativehost::Reset();
  hly::test::FakeManagedClient managed;
  hly::test::Sandbox sandbox;
  const std::u16string dir = u"C:\\Game\\Mods\\CorvaleMp\\dlls";
  // Placeholder files at the paths the settings name; their contents are no real configuration or
  // library.
  sandbox.Write(dir + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
  sandbox.Write(dir + u"\\AlcBootstrap.dll", "MZ");
  DotNetSettings settings{dir, dir + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                          u"AlcBootstrap.AlcHost, AlcBootstrap"};
  DotNetLoader loader(settings, nullptr);
  Keel::GameEvents::NativeMappedEventManager events(loader, nullptr);
  hly::test::FakeTimeControl time;
  Brig::Unreal::ReflectionCache functionCache, propertyCache;
  Brig::Unreal::UFunctionCaller functions(functionCache);
  Brig::Unreal::FPropertyAccessor properties(propertyCache);
  // The hook is handed the registry, controls, event manager and accessors declared above. Keep it
  // declared last, so that it is destroyed before them.
  Keel::Hooks::SleepWaitHook hook(*world.callbacks, time, events, properties, functions);
  for (auto _ : state) world.object->ProcessEvent(world.function, nullptr);
  // Stopped by hand once the timed loop ends, while the registry and the event manager still
  // exist.
  hook.Stop();
  hly::standin::nativehost::Reset();
}
BENCHMARK(BM_ProcessEventSleepWait);

// IsMenuMode as the world update asks it, unhooked and through the menu-freeze group.
bool GAME_CALL GameIsMenuMode() { return false; }
// Both variants run this same body, so the image, the call through a pointer and the loop cost the
// same and the difference is the detour alone.
void RunIsMenuMode(benchmark::State& state, bool hooked) {
  constexpr std::uint64_t kIsMenuMode = 0x65699B0;
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  image.Function(kIsMenuMode, reinterpret_cast<const void*>(&GameIsMenuMode));
  // All functions must be placed in the image before it is sealed, and the base is recorded after
  // that, ahead of any hook install that works from offsets.
  image.Seal();
  Keel::Core::RecordGameModule();
  hly::test::FakeControls controls;
  Keel::Hooks::HookContext context;
  context.Controls = controls.Set();
  Keel::Hooks::HookGroup group;
  if (hooked) {
    group = Keel::Hooks::BuildHookGroup(17, context);
    Keel::Hooks::InstallHooks(group);
  }
  auto* isMenuMode = image.At<bool GAME_CALL()>(kIsMenuMode);
  for (auto _ : state) benchmark::DoNotOptimize(isMenuMode());
  // Assigning an empty group drops the installed hooks while the image they patch still exists and
  // its base is still recorded.
  group = Keel::Hooks::HookGroup();
  Keel::Core::g_GameBase = 0;
}
void BM_IsMenuModeUnhooked(benchmark::State& state) { RunIsMenuMode(state, false); }
void BM_IsMenuModeHooked(benchmark::State& state) { RunIsMenuMode(state, true); }
BENCHMARK(BM_IsMenuModeUnhooked);
BENCHMARK(BM_IsMenuModeHooked);

// The call-trace detour on UFunction::Invoke with tracing off, against the game's own function.
__attribute__((noinline)) void GAME_CALL GameInvoke(void* function, void* object, void*, void*) {
  // The body is kept trivial but not empty: both pointers count as used, so the compiler cannot
  // drop the arguments.
  benchmark::DoNotOptimize(function);
  benchmark::DoNotOptimize(object);
}
void RunInvoke(benchmark::State& state, bool hooked) {
  constexpr std::uint64_t kInvoke = 0x1000650;
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  image.Function(kInvoke, reinterpret_cast<const void*>(&GameInvoke));
  image.Seal();
  Keel::Core::RecordGameModule();
  Keel::Core::ProcessTraceLog trace;  // never opened: tracing off, as the plug-in runs
  Keel::Hooks::HookContext context;
  // The context holds a plain pointer, so the log has to outlive the group; declaring it first
  // ensures that.
  context.TraceLog = &trace;
  Keel::Hooks::HookGroup group;
  if (hooked) {
    group = Keel::Hooks::BuildHookGroup(21, context);
    Keel::Hooks::InstallHooks(group);
  }
  auto* invoke = image.At<void GAME_CALL(void*, void*, void*, void*)>(kInvoke);
  // Two ints lend their addresses as distinct non-null arguments. They are not engine objects:
  // code that reads through them as such would run past four bytes.
  int function = 0, object = 0;
  for (auto _ : state) invoke(&function, &object, nullptr, nullptr);
  group = Keel::Hooks::HookGroup();
  Keel::Core::g_GameBase = 0;
}
void BM_InvokeUnhooked(benchmark::State& state) { RunInvoke(state, false); }
void BM_InvokeTracingOff(benchmark::State& state) { RunInvoke(state, true); }
BENCHMARK(BM_InvokeUnhooked);
BENCHMARK(BM_InvokeTracingOff);

}  // namespace

BENCHMARK_MAIN();
