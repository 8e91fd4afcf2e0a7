// The one overlay object of the process behind the handle: the copied blocks, the RHI access, the
// browser runtime host, the viewports and browser records, the bridge state and the stage timings.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hly/text.h"
#include "overlay/src/cef/CefRuntimeHost.h"
#include "overlay/src/unreal/D3D12DynamicRHIProxy.h"
#include "overlay/src/viewport/ObjectPinRegistry.h"
#include "overlay/src/viewport/PageHitTestPolicy.h"
#include "overlay/src/viewport/UnrealCefViewport.h"
#include "overlay/src/viewport/WidgetRenderer.h"

namespace Halyard::Cef::Unreal {

// Microseconds of one timed stage: written by one thread, read and reset by the game thread.
struct StageStats {
  std::atomic<std::uint64_t> totalMicroseconds{0};
  std::atomic<std::uint64_t> worstMicroseconds{0};
  std::atomic<std::uint64_t> frames{0};
  void Add(std::uint64_t microseconds);
  void Reset();
};

const char* StatusText(std::int32_t status);

class UnrealCefBackend {
 public:
  UnrealCefBackend(const UnrealEngineSettings& layout, const UnrealWidgetSettings& settings);
  ~UnrealCefBackend();
  UnrealCefBackend(const UnrealCefBackend&) = delete;
  UnrealCefBackend& operator=(const UnrealCefBackend&) = delete;

  static UnrealCefBackend* FromHandle(void* handle) { return static_cast<UnrealCefBackend*>(handle); }
  void* Handle() { return &binding; }

  HalyardCefStatus Initialize();
  HalyardCefStatus Status() const { return status; }
  void OnGameThreadTick();
  void OnRhiPresent();
  void OnEnteredGameplay(void* worldContext);
  void OnLeavingGameplay();
  bool Teardown();
  void Shutdown();

  UnrealCefViewport* CreateViewport(std::uint64_t id);
  UnrealCefViewport* FindViewport(std::uint64_t id);
  UnrealCefViewport* FirstViewport();
  CefBrowserControl* FirstBrowserControl();
  bool StartBridge();
  bool StopBridge();
  bool PresentBrowser();
  bool PresentNone();
  bool SetFocused(bool focused);
  void LogStats();

  HalyardCefNativeBinding* FillNativeBinding();
  // The four callbacks the input policy reaches the viewports and the player's cursor through.
  InputPolicyCallbacks PolicyCallbacks();

  // Members the binding's callbacks reach.
  HalyardCefNativeBinding binding{};  // first: its address is the handle
  UnrealEngineSettings layout;
  UnrealWidgetSettings settings;
  ObjectPinRegistry pins;
  D3D12DynamicRHIProxy rhi;
  // Makes each viewport's widget target; none until the widget target is built.
  std::function<std::unique_ptr<IViewportTarget>(UnrealCefBackend&)> targetFactory;
  HalyardCefStatus status = HalyardCefStatus_RuntimeNotInstalled;
  bool standInWarned = false;
  std::unique_ptr<IInputPolicy> policy;
  StageStats hitTestStats;
  StageStats viewportStats;
  StageStats presentStats;
  std::unique_ptr<CefRuntimeHost> host;
  // Outlives the viewports: their input sources are registered in its setup.
  std::unique_ptr<WidgetInputSourceFactory> inputFactory;
  // The render thread walks the viewports and their attachments at each present while the game
  // thread changes them: both hold this lock for the walk or the change.
  std::mutex attachMutex;
  std::unordered_map<std::uint64_t, std::unique_ptr<UnrealCefViewport>> viewports;
  std::unordered_map<std::uint64_t, std::unique_ptr<UnrealCefBrowser>> browsers;
  void* world = nullptr;
  std::atomic<bool> bridgeRunning{false};

 private:
  // Deep copies of the widget settings' texts: the plug-in that owns the originals may be unloaded
  // by a hot reload while the overlay lives on.
  hly::WString widgetClass_;
  hly::WString seamTexture_;
  hly::WString textureParameter_;
};

}  // namespace Halyard::Cef::Unreal
