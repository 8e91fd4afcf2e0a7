/*
 * Owns the overlay's runtime, viewports and browser records, and drives them from the game's tick,
 * present and world events. Initialize checks the layout and the installed runtime, starts CEF and
 * resolves the RHI; its status decides whether StartBridge and PresentBrowser may run. StartBridge
 * arms the fence and raises bridgeRunning, after which each present passes fence progress to the
 * viewports and signals the next value. attachMutex keeps presents apart from changes to the
 * viewport map and its attachments. Teardown removes viewports before browsers, and Shutdown stops
 * CEF after it.
 */
#include "overlay/src/backend/UnrealCefBackend.h"

#include <Windows.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include "client/core/Log.h"
#include "overlay/src/cef/BrowserReport.h"
#include "overlay/src/cef/RuntimeRedirect.h"
#include "overlay/src/unreal/EngineLayout.h"
#include "overlay/src/unreal/UnrealCalls.h"
#include "overlay/src/viewport/SeedTexture.h"
#include "overlay/src/viewport/WidgetTarget.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::Log;

namespace {


// The index is the status value, so entries must stay in the order of HalyardCefStatus: 1 gives
// the unusable layout text.
constexpr const char* kStatusTexts[] = {
    "CEF is available",
    "the engine layout this mod supplied is not usable",
    "the CEF runtime is not installed",
    "the CEF library is present but would not load",
    "the HalyardCef library is missing an entry point this mod needs",
    "CEF failed to initialize",
    "a browser did not confirm its close",
    "there is no browser",
    "the engine layout was never handed over",
};

hly::WString Copy(const hly_wchar* text) { return text != nullptr ? hly::WString(text) : hly::WString(); }

// Times a stage into its counters, also when it leaves by an exception.
class StageTimer {
 public:
  explicit StageTimer(StageStats& stats) : stats_(stats), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    // Nanoseconds are divided down to whole microseconds with the rest dropped: 2,500,700 ns is
    // counted as 2500.
    stats_.Add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
               1000);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  StageStats& stats_;
  std::chrono::steady_clock::time_point start_;
};

// Asks for the size first, then reads. The first call counts the terminating null and the second
// does not: a four-character value gives size 5 and length 4. A length of size or more means the
// variable grew in between, and that is treated as unset, like an empty or missing one.
hly::WString EnvironmentVariable(const hly_wchar* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  hly::WString value(size, HLY_W('\0'));
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  return value;
}

// The world an object lives in: itself or its nearest outer of class World.
void* WorldOf(RC::Unreal::UObject* object) {
  for (RC::Unreal::UObject* o = object; o != nullptr; o = o->GetOuterPrivate()) {
    const RC::Unreal::UClass* cls = o->GetClassPrivate();
    if (cls != nullptr && cls->GetName() == HLY_W("World")) return o;
  }
  return nullptr;
}

}  // namespace

void StageStats::Add(std::uint64_t microseconds) {
  totalMicroseconds.fetch_add(microseconds, std::memory_order_relaxed);
  std::uint64_t worst = worstMicroseconds.load(std::memory_order_relaxed);
  // A failed exchange reloads worst with the current value, so the loop ends once this sample is
  // stored or another thread has stored one at least as large.
  while (microseconds > worst && !worstMicroseconds.compare_exchange_weak(worst, microseconds)) {
  }
  frames.fetch_add(1, std::memory_order_relaxed);
}

void StageStats::Reset() {
  totalMicroseconds.store(0);
  worstMicroseconds.store(0);
  frames.store(0);
}

const char* StatusText(std::int32_t status) {
  // Status values cross the C interface as plain integers, so negative and too large ones are
  // caught before they index the table.
  if (status < 0 || status >= static_cast<std::int32_t>(std::size(kStatusTexts))) return "unrecognised CEF status";
  return kStatusTexts[status];
}

// The settings structure holds raw string pointers that belong to the caller. The strings are
// copied into members and the pointers in the copied structure redirected to them, so the caller
// may free its own after the call. Null stays null and does not become an empty string, which
// keeps the two cases distinct for later readers.
UnrealCefBackend::UnrealCefBackend(const UnrealEngineSettings& layoutIn, const UnrealWidgetSettings& settingsIn)
    : layout(layoutIn),
      settings(settingsIn),
      widgetClass_(Copy(settingsIn.overlayWidgetClass)),
      seamTexture_(Copy(settingsIn.seamTexture)),
      textureParameter_(Copy(settingsIn.textureParameter)) {
  settings.overlayWidgetClass = settingsIn.overlayWidgetClass != nullptr ? widgetClass_.c_str() : nullptr;
  settings.seamTexture = settingsIn.seamTexture != nullptr ? seamTexture_.c_str() : nullptr;
  settings.textureParameter = settingsIn.textureParameter != nullptr ? textureParameter_.c_str() : nullptr;
  inputFactory = std::make_unique<WidgetInputSourceFactory>(settings.overlayWidgetClass);
  targetFactory = [](UnrealCefBackend& backend) -> std::unique_ptr<IViewportTarget> {
    return std::make_unique<WidgetTarget>(backend.pins, backend.settings, ImportSeedTexture);
  };
}

UnrealCefBackend::~UnrealCefBackend() {
  // A browser that never confirmed its close stays registered and may still deliver a hit-test
  // answer on the runtime's thread: not to the policy that goes with this object.
  if (host) host->ClearSinks();
}

// Stages run from cheap checks to the real start, and the first failure ends the sequence with its
// status stored and returned. A missing runtime is an expected outcome and is logged at the
// default level.
HalyardCefStatus UnrealCefBackend::Initialize() {
  const auto finish = [this](HalyardCefStatus value) {
    status = value;
    return value;
  };
  if (const HalyardCefStatus v = Validate(layout); v != HalyardCefStatus_Ok) {
    Log(kLogError, "[Cef] {}.", StatusText(v));
    return finish(v);
  }
  hly::WString directory = LibraryFolder();
  if (directory.empty()) {
    Log(kLogError, "[Cef] Could not locate this module's own directory.");
    return finish(HalyardCefStatus_LibraryWouldNotLoad);
  }
  directory.pop_back();  // the folder's trailing backslash

  const hly::WString& runtime = CefRuntimePath();
  bool installed = false;
  if (!runtime.empty()) {
    if (GetFileAttributesW(runtime.c_str()) != INVALID_FILE_ATTRIBUTES) {
      installed = true;
    } else if (const DWORD error = GetLastError(); !IsNotFoundError(error)) {
      // Only a not-found error counts as not installed. Another error, such as denied access, says
      // nothing about presence, so it is thrown; HalyardCefUnreal_Create turns that into
      // InitializeFailed.
      throw std::runtime_error("the CEF runtime's file could not be checked (error " + std::to_string(error) + ")");
    }
  }
  if (!installed) {
    Log(kLogDefault, "[Cef] The CEF runtime is not installed; web UI unavailable this session.");
    return finish(HalyardCefStatus_RuntimeNotInstalled);
  }

  // Stays empty when LOCALAPPDATA is unset, and the host is then given an empty cache path.
  hly::WString cache;
  if (const hly::WString local = EnvironmentVariable(HLY_W("LOCALAPPDATA")); !local.empty()) {
    cache = local + HLY_W("\\Halyard\\CefCache");
  }
  const hly::WString locales = directory + HLY_W("\\locales");
  const hly::WString subprocess = directory + HLY_W("\\HalyardCefChild.exe");
  Log(kLogDefault, "[Cef] Initializing CEF from {}", hly::Utf16ToUtf8(directory));

  policy = std::make_unique<PageHitTestPolicy>(PolicyCallbacks());

  host = std::make_unique<CefRuntimeHost>(directory, directory, locales, subprocess, cache);
  if (const std::int32_t r = host->Initialize(); r != 0) {
    Log(kLogError, "[Cef] CefInitialize failed (status {}).", r);
    // Teardown and Shutdown test host, so dropping it makes both do nothing after a failed start.
    host.reset();
    // A runtime file that would not load is its own status; any other failure is a failed start.
    return finish(r == HalyardCefStatus_LibraryWouldNotLoad ? HalyardCefStatus_LibraryWouldNotLoad
                                                            : HalyardCefStatus_InitializeFailed);
  }
  finish(HalyardCefStatus_Ok);
  Log(kLogDefault, "[Cef] CEF initialized; web UI available.");
  // A failed resolve leaves the status at Ok. It shows up later, when ArmReleaseFence finds no
  // instance and StartBridge returns false.
  if (rhi.Resolve(&layout)) {
    Log(kLogDefault, "[Cef] Importing onto the engine's D3D12 device {:#x}.",
        reinterpret_cast<std::uintptr_t>(rhi.GetDevice()));
  }
  VerifyTextureSeam(layout, settings.seamTexture, true);  // its verdict is only reported
  return HalyardCefStatus_Ok;
}

// Builds the policy's view of the overlays. The callbacks capture this object and look the widget
// up anew on each call, so a widget that has meanwhile gone is ignored instead of being reached
// through a stale viewport pointer.
InputPolicyCallbacks UnrealCefBackend::PolicyCallbacks() {
  const auto viewportOf = [this](void* widget) -> UnrealCefViewport* {
    for (auto& [id, viewport] : viewports) {
      if (viewport->Target() != nullptr && viewport->Target()->GetWidget() == widget) return viewport.get();
    }
    return nullptr;
  };
  InputPolicyCallbacks callbacks;
  callbacks.listOverlays = [this] {
    std::vector<InputPolicyOverlay> overlays;
    for (auto& [id, viewport] : viewports) {
      void* widget = viewport->Target() != nullptr ? viewport->Target()->GetWidget() : nullptr;
      if (widget != nullptr) {
        overlays.push_back({widget, static_cast<std::uint32_t>(viewport->InputMode()), viewport->BrowserId()});
      }
    }
    return overlays;
  };
  callbacks.isCursorShown = [this] {
    // Without a world or a player controller the cursor counts as hidden.
    RC::Unreal::UObject* controller =
        world != nullptr ? GetPlayerController(static_cast<RC::Unreal::UObject*>(world)) : nullptr;
    return controller != nullptr && GetBoolProperty(controller, HLY_W("bShowMouseCursor"), false);
  };
  callbacks.sendCursor = [viewportOf](void* widget, std::int32_t x, std::int32_t y) {
    if (UnrealCefViewport* viewport = viewportOf(widget)) viewport->SendCursor(x, y);
  };
  callbacks.setPageInput = [viewportOf](void* widget, bool pageInput) {
    if (UnrealCefViewport* viewport = viewportOf(widget)) viewport->Target()->SetHitTestable(pageInput);
  };
  return callbacks;
}

// The policy ticks first, so an input change it makes through its callbacks is in place when the
// viewports tick. The two stages are timed separately, the first only while its block lasts.
void UnrealCefBackend::OnGameThreadTick() {
  if (policy) {
    StageTimer timer(hitTestStats);
    policy->Tick();
  }
  StageTimer timer(viewportStats);
  for (auto& [id, viewport] : viewports) viewport->Tick();
}

// Costs one atomic load while the bridge is down. The completed value is read before the walk, so
// viewports judge their held surfaces by a value the GPU has surely passed, and the signal is
// queued after the walk, behind the work the viewports did for this frame.
void UnrealCefBackend::OnRhiPresent() {
  if (!bridgeRunning.load(std::memory_order_acquire)) return;
  StageTimer timer(presentStats);
  const std::uint64_t completed = rhi.CompletedFenceValue();
  const std::uint64_t frame = rhi.NextFrameNumber();
  {
    std::lock_guard lock(attachMutex);
    for (auto& [id, viewport] : viewports) viewport->OnPresent(completed, frame);
  }
  rhi.SignalReleaseFence();
}

void UnrealCefBackend::OnEnteredGameplay(void* worldContext) {
  if (worldContext == nullptr) {
    Log(kLogError, "[Cef] Gameplay began with nothing to locate the world by; the overlay cannot appear.");
    return;
  }
  world = WorldOf(static_cast<RC::Unreal::UObject*>(worldContext));
  if (world == nullptr) {
    Log(kLogError, "[Cef] The object given for the world has no world.");
    return;
  }
  // CreateViewport takes attachMutex itself, so it has to run before the lock below.
  if (viewports.empty()) CreateViewport(1);
  std::lock_guard lock(attachMutex);
  for (auto& [id, viewport] : viewports) viewport->EnterWorld(world);
}

void UnrealCefBackend::OnLeavingGameplay() {
  std::lock_guard lock(attachMutex);
  for (auto& [id, viewport] : viewports) viewport->LeaveWorld();
  // Cleared under the same lock as the walk; isCursorShown then answers false until gameplay is
  // entered again.
  world = nullptr;
}

// Returns the existing viewport for a known id, so repeated calls are harmless. Id 0 is refused. A
// new viewport gets a target, a renderer that works on that target, and an input source made from
// it; when the factory gives no target, it has none of the three.
UnrealCefViewport* UnrealCefBackend::CreateViewport(std::uint64_t id) {
  if (id == 0) return nullptr;
  std::lock_guard lock(attachMutex);
  auto [it, inserted] = viewports.try_emplace(id);
  if (!inserted) return it->second.get();
  std::unique_ptr<IViewportTarget> target;
  if (targetFactory) target = targetFactory(*this);
  std::unique_ptr<IViewportRenderer> renderer;
  if (target) renderer = std::make_unique<WidgetRenderer>(layout, pins, rhi, *target);
  // The raw pointer is taken now because target is empty after the move below, while the object
  // itself lives on in the viewport.
  IViewportTarget* targetOf = target.get();
  it->second = std::make_unique<UnrealCefViewport>(id, std::move(target), std::move(renderer));
  if (targetOf != nullptr) it->second->SetInputSource(inputFactory->Create(*targetOf), policy.get());
  // A viewport made while the bridge runs has missed the walk in StartBridge and is told here.
  if (bridgeRunning.load()) it->second->OnBridgeStarted();
  return it->second.get();
}

UnrealCefViewport* UnrealCefBackend::FindViewport(std::uint64_t id) {
  const auto it = viewports.find(id);
  return it != viewports.end() ? it->second.get() : nullptr;
}

UnrealCefViewport* UnrealCefBackend::FirstViewport() {
  if (viewports.empty()) return CreateViewport(1);
  return viewports.begin()->second.get();
}

CefBrowserControl* UnrealCefBackend::FirstBrowserControl() {
  return browsers.empty() ? nullptr : browsers.begin()->second->control;
}

// Needs status Ok and an armed fence, in that order, and changes nothing if either is lacking.
// Calling it on a running bridge reports success.
bool UnrealCefBackend::StartBridge() {
  if (bridgeRunning.load()) {
    Log(kLogDefault, "[CefBridge] The CEF loop is already running.");
    return true;
  }
  if (status != HalyardCefStatus_Ok) {
    Log(kLogError, "[CefBridge] Cannot start: {}.", StatusText(status));
    return false;
  }
  if (!rhi.ArmReleaseFence()) return false;
  for (auto& [id, record] : browsers) record->control->SetPresenting(true);
  {
    std::lock_guard lock(attachMutex);
    // The release store pairs with the acquire load in OnRhiPresent: a present that sees the flag
    // also sees the armed fence. Such a present still waits for the lock until the viewports have
    // been told.
    bridgeRunning.store(true, std::memory_order_release);
    for (auto& [id, viewport] : viewports) viewport->OnBridgeStarted();
  }
  Log(kLogDefault, "[CefBridge] Started. Frames are reported and surfaces held.");
  return true;
}

bool UnrealCefBackend::StopBridge() {
  if (!bridgeRunning.load()) {
    Log(kLogDefault, "[CefBridge] The CEF loop is not running.");
    return true;
  }
  {
    // No present is inside the walk once the flag is down.
    std::lock_guard lock(attachMutex);
    for (auto& [id, viewport] : viewports) viewport->OnBridgeStopped();
    bridgeRunning.store(false, std::memory_order_release);
  }
  // The GPU is waited for outside the lock: the frame being waited for is signalled by a present
  // that may be waiting for the lock. A present still walking only releases what the GPU passed.
  for (auto& [id, viewport] : viewports) viewport->ReleaseAliases();
  for (auto& [id, record] : browsers) record->control->SetPresenting(false);
  Log(kLogDefault, "[CefBridge] Stopped; every held surface is back with Chromium.");
  return true;
}

bool UnrealCefBackend::PresentBrowser() {
  if (status != HalyardCefStatus_Ok) {
    Log(kLogError, "[CefBridge] Cannot present: {}.", StatusText(status));
    return false;
  }
  // Fetched before locking, since FirstViewport may have to create the viewport and would then
  // lock attachMutex itself.
  UnrealCefViewport* viewport = FirstViewport();
  std::lock_guard lock(attachMutex);
  return viewport->PresentBrowser(bridgeRunning.load());
}

bool UnrealCefBackend::PresentNone() {
  UnrealCefViewport* viewport = FirstViewport();
  std::lock_guard lock(attachMutex);
  return viewport->PresentNone();
}

// Goes to the first viewport, creating it if there is none, and always reports true.
bool UnrealCefBackend::SetFocused(bool focused) {
  FirstViewport()->SetFocused(focused);
  return true;
}

// Prints browsers, then viewports, then stage timings, and clears the timings at the end, so each
// report covers the time since the previous one.
void UnrealCefBackend::LogStats() {
  if (browsers.empty()) {
    Log(kLogDefault, "[Cef] No browsers exist.");
  } else {
    for (auto& [id, record] : browsers) {
      Log(kLogDefault, "[Cef] Browser {}:", id);
      LogBrowserReport(record->control);
    }
  }
  for (auto& [id, viewport] : viewports) {
    viewport->LogSizes();
    if (IViewportRenderer* renderer = viewport->Renderer()) renderer->LogStats();
  }
  const struct {
    const char* name;
    // References, so the reset at the end reaches the real counters and not copies.
    StageStats& stats;
  } stages[] = {{"Hit test ", hitTestStats}, {"Viewports", viewportStats}, {"Present  ", presentStats}};
  for (const auto& stage : stages) {
    const std::uint64_t frames = stage.stats.frames.load();
    // Zero frames gives 0 and avoids a division by zero; 1000 us over 4 frames gives 250.
    const double average =
        frames == 0 ? 0.0 : static_cast<double>(stage.stats.totalMicroseconds.load()) / static_cast<double>(frames);
    Log(kLogDefault, "[Cef] {}: {} frames, {:.0f} us average, {} us worst.", stage.name, frames, average,
        stage.stats.worstMicroseconds.load());
  }
  for (const auto& stage : stages) stage.stats.Reset();
}

// Removes viewports, then closes browsers, and is true at once if there is no host. False means a
// browser did not confirm its close.
bool UnrealCefBackend::Teardown() {
  if (!host) return true;
  // Taken out under the lock, detached (which waits for the GPU) and destroyed outside it.
  std::vector<std::unique_ptr<UnrealCefViewport>> taken;
  {
    std::lock_guard lock(attachMutex);
    for (auto& [id, viewport] : viewports) taken.push_back(std::move(viewport));
    viewports.clear();
  }
  for (auto& viewport : taken) viewport->Detach();
  taken.clear();
  std::vector<std::uint64_t> ids;
  // The ids are saved before the records are dropped, because the host is asked for each control
  // by id afterwards.
  for (auto& [id, record] : browsers) ids.push_back(id);
  browsers.clear();
  for (const std::uint64_t id : ids) {
    CefBrowserControl* control = host->FindBrowser(id);
    if (control != nullptr && !control->CloseAndWait(2000)) {
      Log(kLogError, "[Cef] Browser {} did not confirm its close in time; it may still be alive.", id);
      // Leaves before the unregister loop, so in this case the host keeps all these browsers
      // registered, the closed ones too.
      return false;
    }
  }
  for (const std::uint64_t id : ids) host->UnregisterBrowser(id);
  return true;
}

void UnrealCefBackend::Shutdown() {
  // A false from Teardown skips the host's shutdown, so CEF is not taken down under a browser that
  // has just failed to close.
  if (host && Teardown()) {
    if (const std::int32_t r = host->Shutdown(); r != 0) {
      Log(kLogError, "[Cef] Shutdown reported status {}; CEF may not have gone down cleanly.", r);
    } else {
      Log(kLogDefault, "[Cef] CEF shut down.");
    }
  }
}

}  // namespace Halyard::Cef::Unreal
