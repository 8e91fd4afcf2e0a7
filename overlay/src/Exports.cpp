// The library's C exports. Each takes the handle first; the HalyardCefUnreal_ ones ignore a null
// handle, the debug verbs need a live one. Nothing leaves an export as an exception.
#define HALYARDCEF_API HLY_EXPORT
#include <HalyardCef/HalyardCefApi.h>

#include <exception>
#include <memory>

#include "client/core/Log.h"
#include "client/core/Pending.h"
#include "overlay/src/UnrealCefBackend.h"

using Halyard::Cef::Unreal::UnrealCefBackend;
using Keel::Core::kLogError;
using Keel::Core::Log;

namespace {

const Keel::Core::PendingRow& kVerbs = HLY_PENDING(overlay, "The page, input, probe and sizing debug verbs");
const Keel::Core::PendingRow& kSeamVerb = HLY_PENDING(overlay, "The texture seam check verb");
const Keel::Core::PendingRow& kSlotVerb = HLY_PENDING(overlay, "The widget slot dump");

// Runs the body and turns an exception into a log line plus the fallback value. Callers with
// nothing to return pass 0 and let the body return 0, because R has to be a real type. Being
// noexcept, it ends the process if something escapes the handlers themselves, such as a throw
// while logging.
template <typename R, typename Fn>
R Guarded(R fallback, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    Log(kLogError, "[Cef] An overlay call failed: {}", e.what());
  } catch (...) {
    Log(kLogError, "[Cef] An overlay call failed.");
  }
  return fallback;
}

// Serves the void exports: a null handle is a silent no-op, otherwise the handle is turned back
// into its backend and the body runs under Guarded.
template <typename Fn>
void Each(void* handle, Fn&& body) noexcept {
  if (handle == nullptr) return;
  Guarded(0, [&] {
    body(*UnrealCefBackend::FromHandle(handle));
    return 0;
  });
}

// A verb whose body comes with a later part of the overlay.
template <typename R>
R PendingVerb(const Keel::Core::PendingRow& row, R neutral) noexcept {
  // The caller gets the neutral value whether ReachPending returns or throws, so the result does
  // not depend on how a pending row is reported.
  return Guarded(neutral, [&] {
    Keel::Core::ReachPending(row);
    return neutral;
  });
}

// Held as a plain int32 because the verbs that return it have that type, and PendingVerb takes its
// return type from this argument.
constexpr std::int32_t kRefused = HalyardCefStatus_LayoutUnusable;

}  // namespace

extern "C" {

// Builds a backend and hands its ownership to the caller as an opaque handle, to be given back
// through HalyardCefUnreal_Destroy. A start that ends in a status other than Ok still yields a
// handle, so the caller must read the status or ask HalyardCefUnreal_IsAvailable. Null settings or
// layout, or an exception from Initialize, yield no handle. The status pointer may be null.
void* HalyardCefUnreal_Create(const UnrealEngineSettings* layout, const UnrealWidgetSettings* settings,
                              std::int32_t* status) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    if (layout == nullptr || settings == nullptr) {
      if (status != nullptr) *status = HalyardCefStatus_LayoutNeverHandedOver;
      return nullptr;
    }
    auto backend = std::make_unique<UnrealCefBackend>(*layout, *settings);
    try {
      const HalyardCefStatus result = backend->Initialize();
      if (status != nullptr) *status = result;
    } catch (const std::exception& e) {
      // Everything made so far goes with the backend; the plug-in sees a failed start and no handle.
      Log(kLogError, "[Cef] The overlay could not be created: {}.", e.what());
      if (status != nullptr) *status = HalyardCefStatus_InitializeFailed;
      return nullptr;
    }
    // release() comes last, so until this point the unique_ptr destroys the backend on every way
    // out.
    return backend.release()->Handle();
  });
}

// Closes viewports and browsers but keeps the backend and the handle, so HalyardCefUnreal_Destroy
// is still needed afterwards.
void HalyardCefUnreal_Teardown(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.Teardown(); });
}

// Ends the handle's life: after this call it must not be passed to any export again.
void HalyardCefUnreal_Destroy(void* handle) {
  if (handle == nullptr) return;
  UnrealCefBackend* backend = UnrealCefBackend::FromHandle(handle);
  // Shutdown and delete have a guard each, so an exception in the first does not keep the second
  // from running.
  Guarded(0, [&] {
    backend->Shutdown();
    return 0;
  });
  Guarded(0, [&] {
    delete backend;
    return 0;
  });
}

// Compares the stored status only and starts nothing, so polling it is cheap. A null handle counts
// as unavailable.
bool HalyardCefUnreal_IsAvailable(void* handle) {
  return handle != nullptr && UnrealCefBackend::FromHandle(handle)->Status() == HalyardCefStatus_Ok;
}

// Null means either that no handle was given or that filling the binding threw; the log tells the
// second case.
HalyardCefNativeBinding* HalyardCefUnreal_GetNativeBinding(void* handle) {
  if (handle == nullptr) return nullptr;
  return Guarded<HalyardCefNativeBinding*>(nullptr,
                                           [&] { return UnrealCefBackend::FromHandle(handle)->FillNativeBinding(); });
}

void HalyardCefUnreal_OnGameThreadTick(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.OnGameThreadTick(); });
}

// The three further arguments are accepted and ignored; the backend works from the RHI it resolved
// itself.
void HalyardCefUnreal_OnRhiPresent(void* handle, void*, void*, void*) {
  Each(handle, [](UnrealCefBackend& b) { b.OnRhiPresent(); });
}

void HalyardCefUnreal_OnEnteredGameplay(void* handle, void* worldContext) {
  Each(handle, [&](UnrealCefBackend& b) { b.OnEnteredGameplay(worldContext); });
}

void HalyardCefUnreal_OnLeavingGameplay(void* handle) {
  Each(handle, [](UnrealCefBackend& b) { b.OnLeavingGameplay(); });
}

void HalyardCefDebug_SetOverlayVisible(void*, bool) { PendingVerb(kVerbs, 0); }

bool HalyardCefDebug_VerifyTextureSeam(void*) { return PendingVerb(kSeamVerb, false); }

// Unlike the calls that go through Each, this verb and the loop, browser, focus and statistics
// verbs do not test the handle for null. False covers both a refusal by the backend and an
// exception.
bool HalyardCefDebug_PresentNone(void* handle) {
  return Guarded(false, [&] { return UnrealCefBackend::FromHandle(handle)->PresentNone(); });
}

bool HalyardCefDebug_StartLoop(void* handle) {
  return Guarded(false, [&] { return UnrealCefBackend::FromHandle(handle)->StartBridge(); });
}

// Also true when the loop was not running, since StopBridge treats that as already done.
bool HalyardCefDebug_StopLoop(void* handle) {
  return Guarded(false, [&] { return UnrealCefBackend::FromHandle(handle)->StopBridge(); });
}

bool HalyardCefDebug_PresentBrowser(void* handle) {
  return Guarded(false, [&] { return UnrealCefBackend::FromHandle(handle)->PresentBrowser(); });
}

// The input verbs ignore their arguments, handle included, and report the refusal status, so a
// caller can tell that no event was delivered.
std::int32_t HalyardCefDebug_SendMouseMove(void*, std::int32_t, std::int32_t, std::uint32_t) {
  return PendingVerb(kVerbs, kRefused);
}

std::int32_t HalyardCefDebug_SendMouseButton(void*, std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t,
                                             std::uint32_t) {
  return PendingVerb(kVerbs, kRefused);
}

std::int32_t HalyardCefDebug_SendMouseWheel(void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                            std::uint32_t) {
  return PendingVerb(kVerbs, kRefused);
}

std::int32_t HalyardCefDebug_SendText(void*, const char*) { return PendingVerb(kVerbs, kRefused); }

std::int32_t HalyardCefDebug_SendKey(void*, std::int32_t, std::uint32_t) { return PendingVerb(kVerbs, kRefused); }

bool HalyardCefDebug_SetFocused(void* handle, bool focused) {
  return Guarded(false, [&] { return UnrealCefBackend::FromHandle(handle)->SetFocused(focused); });
}

// Both probe verbs return a failure status and leave the result structure unwritten, so its
// contents must not be read after the call.
std::int32_t HalyardCefDebug_ProbeSurfaceCentre(void*, SurfaceProbeResult*) {
  return PendingVerb(kVerbs, static_cast<std::int32_t>(HalyardCefStatus_InitializeFailed));
}

std::int32_t HalyardCefDebug_ProbeSurface(void*, std::int32_t, std::int32_t, SurfaceProbeResult*) {
  return PendingVerb(kVerbs, static_cast<std::int32_t>(HalyardCefStatus_InitializeFailed));
}

void HalyardCefDebug_LogStats(void* handle) {
  Guarded(0, [&] {
    UnrealCefBackend::FromHandle(handle)->LogStats();
    return 0;
  });
}

bool HalyardCefDebug_RefreshViewSize(void*) { return PendingVerb(kVerbs, false); }

bool HalyardCefDebug_InvalidatePage(void*) { return PendingVerb(kVerbs, false); }

bool HalyardCefDebug_RehidePage(void*) { return PendingVerb(kVerbs, false); }

void HalyardCefDebug_LogWidgetSlot(void*) { PendingVerb(kSlotVerb, 0); }

std::int32_t HalyardCefDebug_SetNamedPlacement(void*, std::uint32_t) { return PendingVerb(kVerbs, kRefused); }

void HalyardCefDebug_SetDrawnSize(void*, std::int32_t, std::int32_t) { PendingVerb(kVerbs, 0); }

void HalyardCefDebug_SetResizeDelay(void*, std::int32_t) { PendingVerb(kVerbs, 0); }

}  // extern "C"
