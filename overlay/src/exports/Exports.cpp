// The library's C exports. Each takes the handle first; the HalyardCefUnreal_ ones ignore a null
// handle, the debug verbs need a live one. Nothing leaves an export as an exception.
#define HALYARDCEF_API HLY_EXPORT
#include <HalyardCef/HalyardCefApi.h>

#include <exception>
#include <memory>

#include <utility>

#include "client/core/Log.h"
#include "overlay/src/unreal/EngineLayout.h"
#include "overlay/src/viewport/WidgetSlotDump.h"
#include "overlay/src/viewport/WidgetTarget.h"
#include "overlay/src/exports/Guarded.h"
#include "hly/text.h"
#include "overlay/src/viewport/Placement.h"
#include "overlay/src/backend/UnrealCefBackend.h"

using Halyard::Cef::CefBrowserControl;
using Halyard::Cef::Guarded;
using Halyard::Cef::kOverlayCall;
using Halyard::Cef::Unreal::IViewportRenderer;
using Halyard::Cef::Unreal::UnrealCefBackend;
using Keel::Core::kLogError;
using Keel::Core::Log;

namespace {


// The body's return value of 0 only gives Guarded a type to return. A throw is logged and
// swallowed, so the caller sees no difference.
template <typename Fn>
void Each(void* handle, Fn&& body) noexcept {
  if (handle == nullptr) return;
  Guarded(kOverlayCall, 0, [&] {
    body(*UnrealCefBackend::FromHandle(handle));
    return 0;
  });
}

// Stands both for a call that threw and for arguments that were turned down. Only the throw also
// leaves Guarded's log line.
constexpr std::int32_t kRefused = HalyardCefStatus_LayoutUnusable;

// Does not test for null, so the caller must have done so or must require a live handle.
UnrealCefBackend& Backend(void* handle) { return *UnrealCefBackend::FromHandle(handle); }

// An input verb on the first browser: 0, or 7 without one.
template <typename Fn>
std::int32_t WithBrowser(void* handle, Fn&& send) noexcept {
  // kRefused comes back here only when something throws. Whatever the send call returns is
  // dropped, so Ok means the event was handed over, not that the page reacted.
  return Guarded(kOverlayCall, kRefused, [&]() -> std::int32_t {
    CefBrowserControl* control = Backend(handle).FirstBrowserControl();
    if (control == nullptr) return HalyardCefStatus_NoBrowser;
    send(*control);
    return HalyardCefStatus_Ok;
  });
}

// Writes to `out` only on Ok, so a caller's earlier result survives a failed probe. A null `out`
// is refused before the handle is touched. The logged coordinates come from the result, not from
// the arguments, which matters when `centre` is set and the caller passed 0, 0.
std::int32_t Probe(void* handle, std::int32_t x, std::int32_t y, bool centre, SurfaceProbeResult* out) noexcept {
  if (out == nullptr) return kRefused;
  return Guarded(kOverlayCall, static_cast<std::int32_t>(HalyardCefStatus_InitializeFailed), [&]() -> std::int32_t {
    CefBrowserControl* control = Backend(handle).FirstBrowserControl();
    if (control == nullptr) return HalyardCefStatus_NoBrowser;
    SurfaceProbeResult result{};
    const std::int32_t status = control->ProbeSurface(x, y, centre, result);
    if (status != HalyardCefStatus_Ok) return status;
    // The texel's bytes are in B, G, R, A order, so red is index 2. Bytes 10, 20, 30, 255 are
    // logged as R=30 G=20 B=10 A=255.
    Log(Keel::Core::kLogDefault, "[CefAlpha] Pixel ({}, {}): R={} G={} B={} A={}", result.x, result.y, result.texel[2],
        result.texel[1], result.texel[0], result.texel[3]);
    *out = result;
    return HalyardCefStatus_Ok;
  });
}

}  // namespace

extern "C" {

// The caller owns the returned handle and gives it back through HalyardCefUnreal_Destroy. `status`
// is optional, so each write to it is preceded by a null test.
void* HalyardCefUnreal_Create(const UnrealEngineSettings* layout, const UnrealWidgetSettings* settings,
                              std::int32_t* status) {
  return Guarded<void*>(kOverlayCall, nullptr, [&]() -> void* {
    if (layout == nullptr || settings == nullptr) {
      if (status != nullptr) *status = HalyardCefStatus_LayoutNeverHandedOver;
      return nullptr;
    }
    auto backend = std::make_unique<UnrealCefBackend>(*layout, *settings);
    try {
      // A result other than Ok does not stop the creation: the plug-in still gets a handle, along
      // with the reason in `status`. Only null arguments or an exception lead to a null handle.
      const HalyardCefStatus result = backend->Initialize();
      if (status != nullptr) *status = result;
    } catch (const std::exception& e) {
      // Everything made so far goes with the backend; the plug-in sees a failed start and no handle.
      Log(kLogError, "[Cef] The overlay could not be created: {}.", e.what());
      if (status != nullptr) *status = HalyardCefStatus_InitializeFailed;
      return nullptr;
    }
    // From here the unique_ptr no longer owns the backend, so nothing that can fail should be
    // added after the release.
    return backend.release()->Handle();
  });
}

void HalyardCefUnreal_Teardown(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.Teardown(); });
}

// Shutdown and delete have separate guards, so a throw from Shutdown is logged and the backend is
// still freed. The handle, and the binding table that lives inside the backend, must not be used
// afterwards.
void HalyardCefUnreal_Destroy(void* handle) {
  if (handle == nullptr) return;
  UnrealCefBackend* backend = UnrealCefBackend::FromHandle(handle);
  Guarded(kOverlayCall, 0, [&] {
    backend->Shutdown();
    return 0;
  });
  Guarded(kOverlayCall, 0, [&] {
    delete backend;
    return 0;
  });
}

// A handle alone proves little, since Create also returns one when Initialize reports a failure.
// This looks at the backend's status instead.
bool HalyardCefUnreal_IsAvailable(void* handle) {
  return handle != nullptr && UnrealCefBackend::FromHandle(handle)->Status() == HalyardCefStatus_Ok;
}

// Returns a pointer into the backend, not a copy. The managed client must stop using it before the
// backend is destroyed.
HalyardCefNativeBinding* HalyardCefUnreal_GetNativeBinding(void* handle) {
  if (handle == nullptr) return nullptr;
  return Guarded<HalyardCefNativeBinding*>(kOverlayCall, nullptr,
                                           [&] { return UnrealCefBackend::FromHandle(handle)->FillNativeBinding(); });
}

void HalyardCefUnreal_OnGameThreadTick(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.OnGameThreadTick(); });
}

// The three engine pointers are not used: the present works from the backend's own state.
void HalyardCefUnreal_OnRhiPresent(void* handle, void*, void*, void*) {
  Each(handle, [](UnrealCefBackend& b) { b.OnRhiPresent(); });
}

void HalyardCefUnreal_OnEnteredGameplay(void* handle, void* worldContext) {
  Each(handle, [&](UnrealCefBackend& b) { b.OnEnteredGameplay(worldContext); });
}

void HalyardCefUnreal_OnLeavingGameplay(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.OnLeavingGameplay(); });
}

void HalyardCefDebug_SetOverlayVisible(void* handle, bool visible) {
  Guarded(kOverlayCall, 0, [&] {
    // Without a renderer there is nothing to show or hide, and the call does nothing.
    if (IViewportRenderer* renderer = Backend(handle).FirstViewport()->Renderer()) renderer->SetShown(visible);
    return 0;
  });
}

bool HalyardCefDebug_VerifyTextureSeam(void* handle) {
  if (handle == nullptr) return false;
  return Guarded(kOverlayCall, false, [&] {
    UnrealCefBackend& backend = Backend(handle);
    auto* renderer = backend.FirstViewport()->Renderer();
    // A presenting texture declares the browser's size, not the authored one.
    const bool armed = renderer != nullptr && renderer->IsArmed();
    return Halyard::Cef::Unreal::VerifyTextureSeam(backend.layout, backend.settings.seamTexture, !armed);
  });
}

bool HalyardCefDebug_PresentNone(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).PresentNone(); });
}

// Makes the same StartBridge call that showing a viewport through the binding does.
bool HalyardCefDebug_StartLoop(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).StartBridge(); });
}

bool HalyardCefDebug_StopLoop(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).StopBridge(); });
}

bool HalyardCefDebug_PresentBrowser(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).PresentBrowser(); });
}

std::int32_t HalyardCefDebug_SendMouseMove(void* handle, std::int32_t x, std::int32_t y, std::uint32_t modifiers) {
  return WithBrowser(handle, [&](CefBrowserControl& c) { c.SendMouseMove(x, y, modifiers, false); });
}

std::int32_t HalyardCefDebug_SendMouseButton(void* handle, std::int32_t x, std::int32_t y, std::int32_t button,
                                             bool up, std::int32_t clickCount, std::uint32_t modifiers) {
  return WithBrowser(handle, [&](CefBrowserControl& c) { c.SendMouseButton(x, y, button, up, clickCount, modifiers); });
}

std::int32_t HalyardCefDebug_SendMouseWheel(void* handle, std::int32_t x, std::int32_t y, std::int32_t deltaX,
                                            std::int32_t deltaY, std::uint32_t modifiers) {
  return WithBrowser(handle, [&](CefBrowserControl& c) { c.SendMouseWheel(x, y, deltaX, deltaY, modifiers); });
}

// Does not use WithBrowser because it has refusals of its own to return. The browser is checked
// first, so null text without a browser reports the missing browser.
std::int32_t HalyardCefDebug_SendText(void* handle, const char* utf8) {
  return Guarded(kOverlayCall, kRefused, [&]() -> std::int32_t {
    CefBrowserControl* control = Backend(handle).FirstBrowserControl();
    if (control == nullptr) return HalyardCefStatus_NoBrowser;
    if (utf8 == nullptr) return kRefused;
    const hly::WString text = hly::Utf8ToUtf16(utf8);
    // Text outside the Basic Multilingual Plane is refused whole.
    for (const hly_wchar unit : text) {
      // Surrogate units run from D800 to DFFF and share their top five bits, which the mask keeps.
      // U+1F600 becomes D83D DE00, and D83D masked is D800, so it is refused. U+00E9 masked is 0
      // and passes. All units are checked before anything is sent, so no partial text reaches the
      // page.
      if ((static_cast<std::uint32_t>(unit) & 0xF800u) == 0xD800u) return kRefused;
    }
    control->SendText(text);
    return HalyardCefStatus_Ok;
  });
}

// One call is a whole key press: the down and up events carry the same code and modifiers, so no
// key is left held. No character event is sent, so typing text is the job of SendText.
std::int32_t HalyardCefDebug_SendKey(void* handle, std::int32_t windowsKeyCode, std::uint32_t modifiers) {
  return WithBrowser(handle, [&](CefBrowserControl& c) {
    c.SendKeyEvent(KEYEVENT_RAWKEYDOWN, modifiers, windowsKeyCode, 0, 0, false);
    c.SendKeyEvent(KEYEVENT_KEYUP, modifiers, windowsKeyCode, 0, 0, false);
  });
}

bool HalyardCefDebug_SetFocused(void* handle, bool focused) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).SetFocused(focused); });
}

std::int32_t HalyardCefDebug_ProbeSurfaceCentre(void* handle, SurfaceProbeResult* out) {
  return Probe(handle, 0, 0, true, out);
}

std::int32_t HalyardCefDebug_ProbeSurface(void* handle, std::int32_t x, std::int32_t y, SurfaceProbeResult* out) {
  return Probe(handle, x, y, false, out);
}

void HalyardCefDebug_LogStats(void* handle) {
  Guarded(kOverlayCall, 0, [&] {
    Backend(handle).LogStats();
    return 0;
  });
}

bool HalyardCefDebug_RefreshViewSize(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).FirstViewport()->RefreshViewSize(); });
}

bool HalyardCefDebug_InvalidatePage(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).FirstViewport()->InvalidatePage(); });
}

bool HalyardCefDebug_RehidePage(void* handle) {
  return Guarded(kOverlayCall, false, [&] { return Backend(handle).FirstViewport()->RehidePage(); });
}

// Logs nothing while the first viewport has no target.
void HalyardCefDebug_LogWidgetSlot(void* handle) {
  Each(handle, [](UnrealCefBackend& backend) {
    if (auto* target = backend.FirstViewport()->Target()) {
      Halyard::Cef::Unreal::LogGameViewportWidgetSlot(static_cast<RC::Unreal::UObject*>(target->GetWidget()));
      target->LogSlot();
    }
  });
}

// Returns the number of named placements whatever happens, even if the guarded part throws. An
// index past the end therefore works as a query: 0xFFFFFFFF changes nothing and still gives the
// count.
std::int32_t HalyardCefDebug_SetNamedPlacement(void* handle, std::uint32_t index) {
  Guarded(kOverlayCall, 0, [&] {
    if (index >= Halyard::Cef::Unreal::kNamedPlacements.size()) return 0;
    if (auto* target = Backend(handle).FirstViewport()->Target()) {
      target->SetPlacement(Halyard::Cef::Unreal::kNamedPlacements[index]);
    }
    return 0;
  });
  return static_cast<std::int32_t>(Halyard::Cef::Unreal::kNamedPlacements.size());
}

void HalyardCefDebug_SetDrawnSize(void* handle, std::int32_t width, std::int32_t height) {
  Guarded(kOverlayCall, 0, [&] {
    Backend(handle).FirstViewport()->SetDrawnSize(width, height);
    return 0;
  });
}

void HalyardCefDebug_SetResizeDelay(void* handle, std::int32_t milliseconds) {
  Each(handle, [&](UnrealCefBackend& backend) { backend.FirstViewport()->SetResizeDelay(milliseconds); });
}

}  // extern "C"
