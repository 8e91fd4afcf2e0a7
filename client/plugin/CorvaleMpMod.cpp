#include "client/plugin/CorvaleMpMod.h"

#include <UE4SSProgram.hpp>

#include <Windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "client/engine/game/CrashHandler.h"
#include "client/core/HwWatch.h"
#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "client/hooks/ActorSetAvHook.h"
#include "client/engine/detours/PairingSpawnHooks.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/engine/ksr/KsrTickProbe.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/plugin/DependencyContainer.h"
#include "client/core/snippets/SnippetRunner.h"
#include "native/native_tracker.hpp"

// "<version> (commit <revision>)", generated when the build is configured (build_text.cpp): the
// revision changes with every commit, and as a definition it made every source of the library miss
// the compile cache.
extern const char kHlyBuildText[];

namespace Hly {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::Log;

namespace {

// Each loaded copy of the plug-in has its own.
bool g_firstTickDone = false;
// Set by uninstall_mod: the loader may still run this copy's tick callback, whose captured mod
// object is gone by then.
std::atomic<bool> g_uninstalled{false};
// The loader may call uninstall_mod from its own event-loop thread (its hot reload runs there)
// while the game thread goes on dispatching ProcessEvent through the callback lists the uninstall
// erases from, and ticking the hooks it removes: the steps are then handed to the game thread,
// which runs them first thing in its next tick while the caller waits.
struct UninstallHandover {
  explicit UninstallHandover(RC::CppUserModBase* m) : mod(m) {}
  RC::CppUserModBase* mod;
  std::mutex lock;
  std::condition_variable doneSignal;
  bool done = false;
};
std::atomic<UninstallHandover*> g_handover{nullptr};
// The thread of the last engine tick (none before the first).
std::atomic<std::thread::id> g_gameThread{};
// Set once on_program_start registered the engine-tick callback: the loader has no way to remove it.
std::atomic<bool> g_tickRegistered{false};
// The plug-in's hardware-watch handle; -1 while it holds no watch.
std::int32_t g_watchHandle = -1;
// The same stop as uninstall_mod's, once more when the library unloads.
const Keel::Core::HwWatch::StopAtUnload g_watchStopAtUnload{&g_watchHandle};

struct StepContext {
  CorvaleMpMod* mod;
  RC::Unreal::UEngine* engine;
  float deltaSeconds;
  DependencyContainer* root;
};

using StepFn = void (*)(StepContext&);
struct Step {
  int number;
  StepFn run;
};

void RunSteps(const Step* steps, std::size_t count, StepContext& context) {
  for (std::size_t i = 0; i < count; ++i) steps[i].run(context);
}

hly::WString ModuleDirectory() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModuleDirectory), &module);
  hly_wchar path[260] = {};
  const DWORD length = GetModuleFileNameW(module, path, 260);
  if (length == 0 || length >= 260) throw std::runtime_error("the plug-in's module path cannot be read");
  hly::WString full(path, length);
  const std::size_t slash = full.find_last_of(HLY_W('\\'));
  return slash == hly::WString::npos ? hly::WString() : full.substr(0, slash);
}

const char* kBuildText = kHlyBuildText;

// --- start-up ---
void LogOnInit(StepContext&) { Log(kLogDefault, "[CorvaleMp] OnInit"); }
void RecordModule(StepContext&) { Keel::Core::RecordGameModule(); }
hly::WString g_moduleDir;
hly::WString g_runtimeConfig;
void WorkOutPaths(StepContext&) {
  g_moduleDir = ModuleDirectory();
  g_runtimeConfig = g_moduleDir + HLY_W("\\CorvaleMpClientMod.runtimeconfig.json");
}
void CreateRoot(StepContext& c) {
  c.root = DependencyContainer::GetOrCreate(g_moduleDir, g_runtimeConfig, c.mod->Hot() ? &c.mod->Handoff() : nullptr);
}
void BindTracker(StepContext& c) {
  Log(kLogDefault, "[CorvaleMp] Binding native tracker.");
  c.root->Entry.InitNativeTracker(Quenby::Native::LowLevel::NativeTracker::Instance.GetBlock());
}
void LogBindingInput(StepContext&) { Log(kLogDefault, "[CorvaleMp] Binding input."); }
void StoreModObject(StepContext& c) { c.root->InputHandler.SetModObject(c.mod); }
void LogInjection(StepContext&) { Log(kLogDefault, "[CorvaleMp] Dependency injection initialized."); }
void CreateOverlay(StepContext& c) {
  const UnrealEngineSettings layout = HalyardCefBridge::MakeEngineSettings();
  c.root->Overlay.Create(&layout, &HalyardCefBridge::WidgetSettings());
}
void ManagedInit(StepContext& c) {
  c.root->Entry.Init();
  Log(kLogDefault, "[CorvaleMp] Managed entry point initialized.");
}
void BindNative(StepContext& c) {
  BindNativeTable table{};
  c.root->MakeNativeBindings(table);
  c.root->Entry.BindNative(table);
  Log(kLogDefault, "[CorvaleMp] Native bindings set up.");
}
void ManagedBindings(StepContext& c) {
  const ManagedBindingTable table = c.root->Entry.GetManagedBinding();
  c.root->SetManagedBindings(table);
  Log(kLogDefault, "[CorvaleMp] Managed bindings set up.");
}
void InstallCrashHandler(StepContext&) { Keel::Core::CrashHandler::Install(); }
void CheckComponents(StepContext& c) {
  ECS::Registry::NativeComponentCheck::Report(ECS::Registry::NativeComponentRegistry::Instance(), c.root->Loader);
}
void RegisterEventHandlers(StepContext& c) { c.root->EventHandlers.RegisterEventHandlers(); }
// An NPC the spawn control lets go is forgotten by the NPC simulation (its mode, swap and freeze).
void RegisterSpawnControl(StepContext& c) {
  Keel::Control::RegisterActorTypes(c.root->Spawns, c.root->Puppets, c.root->Registry,
                                    [root = c.root](Keel::Control::UObject* pawn) { root->NpcSimulation.ForgetPawn(pawn); });
}
bool CopySpawnCapture(void* out) {
  return Keel::Hooks::SendCommandHook::CopyLastCapture(static_cast<Keel::Hooks::SpawnPairedActorCapture*>(out));
}
void* SendCommandTrampoline() { return reinterpret_cast<void*>(Keel::Hooks::SendCommandHook::GetTrampoline()); }
// The replay reaches the send-command hook's capture through these (the control sits below the hooks).
void SetSpawnReplayContext(StepContext& c) {
  c.root->Spawns.SetReplaySource({&CopySpawnCapture, &SendCommandTrampoline});
  c.root->Spawns.SetSpawnReplayContext(&Keel::Core::TheKsrThreadGate());
}
void LogGameModule(StepContext&) {
  Log(kLogDefault, "[CorvaleMp] g_GameBase=0x{:X} g_GameSize=0x{:X}", Keel::Core::g_GameBase, Keel::Core::g_GameSize);
}
void InstallTickProbe(StepContext&) { Keel::Core::KsrTickProbe::Install(&Keel::Core::TheKsrThreadGate()); }
void InstallActorSetAvHook(StepContext&) { Keel::Hooks::ActorSetAvHook::Install(); }
void InstallSendCommandHook(StepContext&) { Keel::Hooks::SendCommandHook::Install(); }
void InitializeScriptCommands(StepContext& c) { c.root->ScriptCommands.Initialize(); }
void InstallSpawnActorAndStringParamHooks(StepContext& c) {
  Keel::Hooks::SpawnActorHook::Install(*c.root->HookContext.Controls.SpawnControl);
  Keel::Hooks::StringParamHook::Install();
}
// Groups 1-11 in the first run (three steps between the single detours), 12-25 in the second.
void InstallCombatAndFastTravelGroups(StepContext& c) { c.root->Hooks.Install(1, 2); }
void InstallQuestStageToCharacterCreationGroups(StepContext& c) { c.root->Hooks.Install(3, 5); }
void InstallItemTransferToLeveledSpawnGroups(StepContext& c) { c.root->Hooks.Install(6, 11); }
void InstallCharacterToViewportPresentGroups(StepContext& c) { c.root->Hooks.Install(12, 25); }
void StartPairingInitialization(StepContext& c) { c.root->PairingInitialization.Start(); }
void InstallHookControl(StepContext& c) { c.root->TickHooks.Install(); }
void OpenTraceLog(StepContext& c) {
  // The working directory is the game's (through Win32), never the host process's own.
  hly::WString path(MAX_PATH, HLY_W('\0'));
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
  if (n >= path.size()) {
    path.resize(n);
    n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
  }
  path.resize(n < path.size() ? n : 0);
  if (!path.empty() && path.back() != HLY_W('\\')) path += HLY_W('\\');
  c.root->TraceLog.Open(path + HLY_W("Process.log"), 64);
}
void InstallDialogueHooks(StepContext& c) {
  c.root->DialogueResponses.Install();
  c.root->TopicsSaid.Install();
}
void InstallLocalizationBypass(StepContext& c) { c.root->LocalizationBypass.Install(); }
void InstallItemUseHook(StepContext& c) { c.root->ItemUse.Install(); }
void InstallSendMeleeHitHook(StepContext& c) { c.root->SendMeleeHit.Install(); }
void StartPuppetMirror(StepContext& c) { c.root->PuppetMirror.Start(); }
void CommitConsoleCommands(StepContext& c) { c.root->ConsoleCommands.Commit(); }
void SyncCulture(StepContext& c) { c.root->Culture.SyncCulture(); }
void SetModVersionText(StepContext& c) { c.root->ModVersion.SetVersionText(hly::WidenBytes(HLY_BUILD_VERSION)); }
void ManagedInitUnreal(StepContext& c) { c.root->Entry.InitUnreal(); }
void RegisterManagedSnippets(StepContext& c) {
  c.root->Entry.RegisterManagedSnippets(Keel::SnippetRuntime::SnippetRegistry::Instance());
}
void InstallSnippetDriver(StepContext& c) {
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  auto driver = c.root->Entry.MakeSnippetDriver();
  std::lock_guard lock(Keel::SnippetRuntime::SnippetLock());
  runner.ManagedDriver = std::move(driver);
}
void BeginRestore(StepContext& c) {
  std::uint8_t block[kReconnectStateSize] = {};
  if (c.mod->Hot()) {
    std::memcpy(block, c.mod->Handoff().Reconnect, sizeof block);
  } else {
    block[0] = 1;  // the 16-bit value 1, then zeros
  }
  c.root->Entry.BeginRestoreAfterLoad(block);
}
void InstallMovementControl(StepContext& c) { c.root->Movement.Install(); }
void LogMovement(StepContext&) { Log(kLogDefault, "[MOVE] MovementControl initialized."); }

// The NPC simulation debug key: whether its last press set the paired pawns to Local.
bool g_npcSimulationLastSetLocal = false;
void NpcSimulationToggle() {
  DependencyContainer::Access access;
  if (DependencyContainer* root = access.Get(); root != nullptr) {
    Keel::Control::ToggleNpcSimulation(root->NpcSimulation, root->Registry, g_npcSimulationLastSetLocal);
  }
}
void NpcSimulationToggleKey();
void RegisterNpcSimulationKey(StepContext& c) {
  // The mod object frees the record and drops the binding when it is destroyed.
  RC::UE4SSProgram::get_program().register_keydown_event(RC::Input::NUM_NINE, RC::Input::Handler::ModifierKeyArray{},
                                                         &NpcSimulationToggleKey, 2,
                                                         new RC::KeyDownEventData{0, c.mod});
}
void LogCompleted(StepContext&) { Log(kLogDefault, "[CorvaleMp] on_unreal_init completed"); }

#define HLY_STEP(number, fn) Step{number, &fn},
const Step kStartUp[] = {
    HLY_STEP(1, LogOnInit) HLY_STEP(2, RecordModule) HLY_STEP(3, WorkOutPaths) HLY_STEP(4, CreateRoot)
    HLY_STEP(5, BindTracker) HLY_STEP(6, LogBindingInput)
    HLY_STEP(6, StoreModObject)
    HLY_STEP(7, LogInjection)
    HLY_STEP(8, CreateOverlay)
    HLY_STEP(9, ManagedInit) HLY_STEP(10, BindNative) HLY_STEP(11, ManagedBindings)
    HLY_STEP(12, CheckComponents)
    HLY_STEP(13, RegisterEventHandlers)
    HLY_STEP(14, RegisterSpawnControl)
    HLY_STEP(15, InstallCrashHandler)
    HLY_STEP(16, LogGameModule) HLY_STEP(17, InstallTickProbe)
    HLY_STEP(18, InstallActorSetAvHook)
    HLY_STEP(18, InstallSendCommandHook)
    HLY_STEP(19, SetSpawnReplayContext)
    HLY_STEP(20, InstallSpawnActorAndStringParamHooks)
    HLY_STEP(21, InitializeScriptCommands)
    HLY_STEP(22, InstallSendMeleeHitHook)
    HLY_STEP(23, InstallCombatAndFastTravelGroups)
    HLY_STEP(24, InstallDialogueHooks)
    HLY_STEP(25, InstallQuestStageToCharacterCreationGroups)
    HLY_STEP(26, InstallLocalizationBypass)
    HLY_STEP(26, InstallItemUseHook)
    HLY_STEP(27, InstallItemTransferToLeveledSpawnGroups)
    HLY_STEP(28, InstallHookControl)
    HLY_STEP(29, OpenTraceLog)
    HLY_STEP(30, InstallMovementControl)
    HLY_STEP(31, StartPairingInitialization)
    HLY_STEP(32, StartPuppetMirror)
    HLY_STEP(33, CommitConsoleCommands)
    HLY_STEP(34, InstallCharacterToViewportPresentGroups)
    HLY_STEP(35, SyncCulture)
    HLY_STEP(36, SetModVersionText)
    HLY_STEP(37, ManagedInitUnreal) HLY_STEP(38, RegisterManagedSnippets) HLY_STEP(39, InstallSnippetDriver)
    HLY_STEP(40, BeginRestore) HLY_STEP(41, LogMovement)
    HLY_STEP(42, RegisterNpcSimulationKey)
    HLY_STEP(43, LogCompleted)};

// --- per-tick pump ---
void OverlayTick(StepContext& c) { c.root->Overlay.OnGameThreadTick(); }
void TickWidgets(StepContext& c) { c.root->Widgets.Tick(); }
void GameFlowFrame(StepContext& c) { c.root->GameFlow.OnFrame(); }
void RunGameThreadJobs(StepContext&) { Keel::Core::UeJobQueue::Instance().RunPending(); }
void ManagedUpdate(StepContext& c) { c.root->Entry.Update(c.deltaSeconds); }
void PumpSnippets(StepContext&) { Keel::SnippetRuntime::SnippetRunner::Instance().Pump(); }
const Step kPump[] = {
    HLY_STEP(1, RunGameThreadJobs)
    HLY_STEP(2, OverlayTick)
    HLY_STEP(3, GameFlowFrame)
    HLY_STEP(4, TickWidgets)
    HLY_STEP(5, ManagedUpdate) HLY_STEP(6, PumpSnippets)};

// --- uninstall ---
void UninstallDeInit(StepContext& c) {
  if (c.root != nullptr) c.root->Entry.DeInit();
}
void TearDownOverlay(StepContext& c) {
  if (c.root != nullptr) c.root->Overlay.Teardown();
}
void DeinitializeWidgets(StepContext& c) {
  if (c.root != nullptr) c.root->Widgets.Deinitialize();
}
void RemoveTickProbe(StepContext&) { Keel::Core::KsrTickProbe::Remove(); }
void ShutDownGate(StepContext&) { Keel::Core::TheKsrThreadGate().Shutdown(); }
void UninstallActorSetAvHook(StepContext&) { Keel::Hooks::ActorSetAvHook::Uninstall(); }
void UninstallPairingSpawnHooks(StepContext&) {
  Keel::Hooks::SendCommandHook::Uninstall();
  Keel::Hooks::SpawnActorHook::Uninstall();
  Keel::Hooks::StringParamHook::Uninstall();
}
void StopWatch(StepContext&) { Keel::Core::HwWatch::Stop(&g_watchHandle); }
void RemoveCrashHandler(StepContext&) { Keel::Core::CrashHandler::Remove(); }
void DisposeTracker(StepContext& c) {
  if (c.root != nullptr) c.root->Entry.DisposeNativeTracker();
}
void FlushTrace(StepContext& c) {
  if (c.root != nullptr) c.root->TraceLog.Flush();
}
void DeleteMod(StepContext& c) { delete c.mod; }
void DestroyRoot(StepContext&) { DependencyContainer::Destroy(); }
// The loader keeps calling a registered tick callback after the unload; the callback does nothing
// once uninstalled, but its code must stay mapped.
void KeepForTickCallback(StepContext&) {
  if (g_tickRegistered.load(std::memory_order_acquire)) {
    Keel::Core::KeepModuleLoaded("The loader keeps the engine-tick callback");
  }
}
const Step kUninstall[] = {
    HLY_STEP(1, UninstallDeInit)
    HLY_STEP(2, DeinitializeWidgets)
    HLY_STEP(3, TearDownOverlay)
    HLY_STEP(4, RemoveTickProbe) HLY_STEP(5, ShutDownGate)
    HLY_STEP(6, UninstallActorSetAvHook)
    HLY_STEP(6, UninstallPairingSpawnHooks)
    HLY_STEP(7, StopWatch)
    HLY_STEP(8, RemoveCrashHandler)
    HLY_STEP(9, DisposeTracker) HLY_STEP(10, FlushTrace) HLY_STEP(11, DeleteMod) HLY_STEP(12, DestroyRoot)
    HLY_STEP(12, KeepForTickCallback)};
#undef HLY_STEP

template <std::size_t N>
constexpr std::size_t CountOf(const Step (&)[N]) {
  return N;
}

// One guard for everything called from outside: an exception logged, never passed on.
template <class F>
void Guarded(const char* what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      Log(kLogError, "[CorvaleMp] {} exception escaped: {}", what, e.what() != nullptr ? e.what() : "<null>");
    } catch (...) {
    }
  } catch (...) {
    try {
      Log(kLogError, "[CorvaleMp] {} exception escaped.", what);
    } catch (...) {
    }
  }
}

// Runs on the loader's input thread: it only logs and hands the toggle to the game thread.
void NpcSimulationToggleKey() {
  Guarded("NpcSimulationToggleKey", [] {
    Log(kLogDefault, "[NpcSimulation] toggle key pressed");
    Keel::Core::UeJobQueue::Instance().Post(&NpcSimulationToggle);
  });
}

}  // namespace

CorvaleMpMod::CorvaleMpMod(const HandoffRecord* handoff) {
  hot_ = handoff != nullptr;
  if (hot_) {
    handoff_ = *handoff;
  } else {
    handoff_.Size = kHandoffRecordSize;
    handoff_.OverlayHandle = 0;
    handoff_.OverlayStatus = kOverlayStatusRuntimeNotInstalled;
  }
  ModName = HLY_W("CorvaleMp");
  ModVersion = HLY_W("0.1");
  ModAuthors = HLY_W("Halyard");
  Log(kLogDefault, "[CorvaleMp] Mod loaded ({}). build {}", hot_ ? "hot-reload" : "cold start",
      hly::U8(hly::WidenBytes(kBuildText)));
}

CorvaleMpMod::~CorvaleMpMod() = default;

namespace {
// The uninstall steps, on whichever thread uninstall_mod chose.
void RunUninstall(RC::CppUserModBase* mod) {
  g_uninstalled.store(true, std::memory_order_release);
  StepContext context{static_cast<CorvaleMpMod*>(mod), nullptr, 0.0f, DependencyContainer::Instance()};
  // Each step on its own: one failing stop must not keep the others from running.
  for (const Step& step : kUninstall) {
    Guarded("uninstall_mod", [&] { step.run(context); });
  }
}
}  // namespace

void CorvaleMpMod::on_program_start() {
  Log(kLogDefault, "[CorvaleMp] Hooking tick");
  g_tickRegistered.store(true, std::memory_order_release);
  RC::Unreal::Hook::RegisterEngineTickPostCallback([this](RC::Unreal::UEngine* engine, float deltaSeconds) {
    g_gameThread.store(std::this_thread::get_id(), std::memory_order_release);
    if (UninstallHandover* handover = g_handover.exchange(nullptr, std::memory_order_acq_rel)) {
      RunUninstall(handover->mod);
      // Signalled under the lock: the waiter owns the handover and ends it as soon as it may return.
      std::lock_guard lock(handover->lock);
      handover->done = true;
      handover->doneSignal.notify_all();
      return;
    }
    if (g_uninstalled.load(std::memory_order_acquire)) return;
    if (!g_firstTickDone) {
      Guarded("on_unreal_init", [] { Log(kLogDefault, "[CorvaleMp] Initializing on first tick"); });
      g_firstTickDone = true;
      OnInit(engine);
    }
    OnUpdate(engine, deltaSeconds);
  });
  Log(kLogDefault, "[CorvaleMp] Hooking tick completed");
}

void CorvaleMpMod::OnInit(RC::Unreal::UEngine* engine) {
  StepContext context{this, engine, 0.0f, DependencyContainer::Instance()};
  Guarded("on_unreal_init", [&] { RunSteps(kStartUp, CountOf(kStartUp), context); });
}

void CorvaleMpMod::OnUpdate(RC::Unreal::UEngine* engine, float deltaSeconds) {
  StepContext context{this, engine, deltaSeconds, DependencyContainer::Instance()};
  if (context.root == nullptr) return;  // no root: start-up failed before it or never ran
  Guarded("on_update", [&] { RunSteps(kPump, CountOf(kPump), context); });
}

}  // namespace Hly

// --- exports ---
using Hly::CorvaleMpMod;
using Hly::DependencyContainer;
using Hly::HandoffRecord;

HLY_EXPORT RC::CppUserModBase* start_mod() { return new CorvaleMpMod(nullptr); }

HLY_EXPORT RC::CppUserModBase* start_mod_with_handoff(const void* state, std::int32_t size) {
  if (state != nullptr && size == static_cast<std::int32_t>(Hly::kHandoffRecordSize)) {
    HandoffRecord record;
    std::memcpy(&record, state, sizeof record);
    return new CorvaleMpMod(&record);
  }
  return new CorvaleMpMod(nullptr);
}

// Managed failures in the next four are logged and answered with the neutral value: nothing may
// escape into the loader.
HLY_EXPORT std::uint32_t save_mod_state(void* buffer, std::uint32_t capacity) {
  std::uint32_t written = 0;
  Hly::Guarded("save_mod_state", [&] {
    DependencyContainer* root = DependencyContainer::Instance();
    if (root == nullptr) return;
    HandoffRecord record{};
    record.Size = Hly::kHandoffRecordSize;
    std::memcpy(record.LoaderHandoff, root->Loader.GetHandoff().bytes, 8);
    // A failed capture still hands the runtime and the overlay over, with empty reconnect bytes:
    // without the loader's bytes the next copy would start a second runtime in this process.
    bool captured = false;
    Hly::Guarded("save_mod_state", [&] {
      root->Entry.CaptureReconnectState(record.Reconnect);
      captured = true;
    });
    if (!captured) std::memset(record.Reconnect, 0, sizeof record.Reconnect);
    record.OverlayHandle = root->Overlay.Handle();
    record.OverlayStatus = static_cast<std::uint32_t>(root->Overlay.Status());
    if (buffer != nullptr && capacity >= Hly::kHandoffRecordSize) std::memcpy(buffer, &record, sizeof record);
    written = Hly::kHandoffRecordSize;
  });
  return written;
}

HLY_EXPORT bool is_restore_after_load_complete() {
  bool complete = false;
  Hly::Guarded("is_restore_after_load_complete", [&] {
    if (DependencyContainer* root = DependencyContainer::Instance()) complete = root->Entry.IsRestoreAfterLoadComplete();
  });
  return complete;
}

HLY_EXPORT void begin_cleanup_before_unload() {
  Hly::Guarded("begin_cleanup_before_unload", [] {
    if (DependencyContainer* root = DependencyContainer::Instance()) root->Entry.BeginCleanUpBeforeUnload();
  });
}

HLY_EXPORT bool is_cleanup_before_unload_complete() {
  bool complete = true;
  Hly::Guarded("is_cleanup_before_unload_complete", [&] {
    if (DependencyContainer* root = DependencyContainer::Instance()) complete = root->Entry.IsCleanUpBeforeUnloadComplete();
  });
  return complete;
}

HLY_EXPORT void uninstall_mod(RC::CppUserModBase* mod) {
  using namespace std::chrono_literals;
  const std::thread::id game = Hly::g_gameThread.load(std::memory_order_acquire);
  if (game != std::thread::id{} && game != std::this_thread::get_id() &&
      !Hly::g_uninstalled.load(std::memory_order_acquire)) {
    Hly::UninstallHandover handover(mod);
    Hly::g_handover.store(&handover, std::memory_order_release);
    std::unique_lock lock(handover.lock);
    // A generous ceiling: a game thread that no longer ticks (the game closing) leaves the steps here.
    if (handover.doneSignal.wait_for(lock, 30s, [&] { return handover.done; })) return;
    Hly::UninstallHandover* expected = &handover;
    if (!Hly::g_handover.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      handover.doneSignal.wait(lock, [&] { return handover.done; });  // the game thread took it meanwhile
      return;
    }
    Keel::Core::Log(Keel::Core::kLogError,
                    "[CorvaleMp] uninstall_mod: the game thread did not tick; uninstalling on the caller's thread.");
  }
  Hly::RunUninstall(mod);
}
