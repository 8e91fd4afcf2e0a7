// The 17-slot table the managed client drives the overlay through. Every slot runs on the game
// thread; refusals are log lines and null or false results, never exceptions.
#include <cstring>

#include <utility>

#include "client/core/Log.h"
#include "overlay/src/backend/UnrealCefBackend.h"
#include "overlay/src/cef/RuntimeRedirect.h"
#include "overlay/src/exports/Guarded.h"
#include "overlay/src/unreal/UnrealCalls.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using Keel::Core::Log;

namespace {


// `context` is the value FillNativeBinding stored in binding.Handle. It is not tested here, so a
// slot must be called with the handle of a live backend.
UnrealCefBackend& B(void* context) { return *UnrealCefBackend::FromHandle(context); }

void RefuseViewport(const char* verb, std::uint64_t id) {
  Log(kLogError, "[Cef] Cannot {} viewport {}: there is no such viewport. A refused one does nothing.", verb, id);
}

bool IsAvailable(void* context) {
  return Guarded(kBindingCall, false, [&] { return context != nullptr && B(context).status == HalyardCefStatus_Ok; });
}

// Takes no context, because the path depends on the library's folder and not on a backend. It can
// be asked for even when the overlay is unavailable.
const hly_wchar* GetRuntimePathSlot() { return GetRuntimePath(); }

// Every refusal returns null and comes before the record is stored, so a refused id leaves no
// entry in b.browsers. The order is availability, graphics device, then the id.
cef_render_handler_t* CreateRenderHandler(void* context, std::uint64_t browserId) {
  return Guarded<cef_render_handler_t*>(kBindingCall, nullptr, [&]() -> cef_render_handler_t* {
    UnrealCefBackend& b = B(context);
    if (b.status != HalyardCefStatus_Ok || !b.host) {
      // The warning is given once per backend; later requests are turned down silently.
      if (!b.standInWarned) {
        b.standInWarned = true;
        Log(kLogWarning,
            "[Cef] A browser was requested but there will not be one: {}. The mod gets a stand-in, and nothing "
            "else in the session is affected.",
            StatusText(b.status));
      }
      return nullptr;
    }
    // Checked before the control is made, since the control is given this device to import
    // surfaces onto.
    ID3D12Device* device = b.rhi.GetDevice();
    if (device == nullptr) {
      Log(kLogError, "[Cef] No surface handler: no graphics device has been provided.");
      return nullptr;
    }
    const auto inUse = [&] { Log(kLogError, "[Cef] Refused a render handler: browser id {} is in use.", browserId); };
    if (b.browsers.contains(browserId)) {
      inUse();
      return nullptr;
    }
    CefRefPtr<CefBrowserControl> control = new CefBrowserControl(browserId, b.policy.get());
    control->SetImportDevice(device);
    // The host keeps its own table of ids, so an id that is free in b.browsers can still be
    // refused here. Both refusals log the same line.
    if (!b.host->RegisterBrowser(browserId, control)) {
      inUse();
      return nullptr;
    }
    cef_render_handler_t* handler = control->GetRenderHandler();
    auto record = std::make_unique<UnrealCefBrowser>();
    record->id = browserId;
    record->control = control.get();
    b.browsers.emplace(browserId, std::move(record));
    control->SetSurfaceLease(4);
    // When the bridge is already running, the new browser has to be told at once.
    // ShowBrowserInViewport repeats this for a browser that gets shown.
    if (b.bridgeRunning.load()) control->SetPresenting(true);
    return handler;
  });
}

bool AttachBrowser(void* context, std::uint64_t browserId, cef_browser_t* browser) {
  return Guarded(kBindingCall, false, [&] {
    UnrealCefBackend& b = B(context);
    const auto it = b.browsers.find(browserId);
    // An unknown id and a null browser share one warning, so the line does not prove that the id
    // is missing.
    if (it == b.browsers.end() || browser == nullptr) {
      Log(kLogWarning, "[Cef] Cannot attach a handle to browser {}: no such browser.", browserId);
      return false;
    }
    return it->second->control->AttachBrowser(browser);
  });
}

// Looks the browser up in the host, not in b.browsers. Null means there was no host, no client or
// no such browser.
cef_client_t* InterceptClient(void* context, std::uint64_t browserId, cef_client_t* client) {
  return Guarded<cef_client_t*>(kBindingCall, nullptr, [&]() -> cef_client_t* {
    UnrealCefBackend& b = B(context);
    if (!b.host || client == nullptr) return nullptr;
    CefBrowserControl* control = b.host->FindBrowser(browserId);
    return control != nullptr ? control->InterceptClient(client) : nullptr;
  });
}

// An unknown id is ignored without a log line, unlike in the viewport slots.
void DetachBrowser(void* context, std::uint64_t browserId) {
  Guarded(kBindingCall, 0, [&] {
    UnrealCefBackend& b = B(context);
    if (!b.host) return 0;
    if (CefBrowserControl* control = b.host->FindBrowser(browserId)) {
      // Read first: marking it closed may drop the last other reference to the control.
      IPageHitTestSink* sink = control->Sink();
      control->MarkClosed();
      if (sink != nullptr) sink->ForgetBrowser(browserId);
    }
    return 0;
  });
}

void CreateViewportSlot(void* context, std::uint64_t viewportId) {
  Guarded(kBindingCall, 0, [&] {
    UnrealCefBackend& b = B(context);
    if (!b.host) return 0;
    // The host decides first. If it refuses the id, no overlay viewport is made, so the two tables
    // do not drift apart.
    if (!b.host->CreateViewport(viewportId)) {
      Log(kLogError, "[Cef] CefViewport {} was refused.", viewportId);
      return 0;
    }
    UnrealCefViewport* viewport = b.CreateViewport(viewportId);
    // A viewport made while a world is already set enters it now instead of waiting for the next
    // one.
    if (viewport != nullptr && b.world != nullptr) viewport->EnterWorld(b.world);
    return 0;
  });
}

// Runs in three steps: take the viewport out of the map under attachMutex, detach and destroy it
// with the mutex released, then have the host drop its entry for the id.
void DestroyViewport(void* context, std::uint64_t viewportId) {
  Guarded(kBindingCall, 0, [&] {
    UnrealCefBackend& b = B(context);
    std::unique_ptr<UnrealCefViewport> taken;
    {
      std::lock_guard lock(b.attachMutex);
      const auto it = b.viewports.find(viewportId);
      if (it == b.viewports.end()) {
        RefuseViewport("destroy", viewportId);
        return 0;
      }
      // Moving the pointer out before the erase keeps the viewport alive past the lock; erasing
      // alone would destroy it while the mutex is held.
      taken = std::move(it->second);
      b.viewports.erase(it);
    }
    // Out of the present's reach: the detach waits for the GPU without holding the render thread.
    taken->Detach();
    taken.reset();
    if (b.host) b.host->DestroyViewport(viewportId);
    return 0;
  });
}

void ShowBrowserInViewport(void* context, std::uint64_t viewportId, std::uint64_t browserId) {
  Guarded(kBindingCall, 0, [&] {
    UnrealCefBackend& b = B(context);
    if (!b.host) return 0;
    // A status other than 0 stops here, before the overlay's viewport is touched, so it keeps what
    // it was showing.
    if (const std::int32_t s = b.host->ShowBrowserInViewport(viewportId, browserId); s != 0) {
      Log(kLogError, "[Cef] Browser {} could not be shown in viewport {}, status {}.", browserId, viewportId, s);
      return 0;
    }
    UnrealCefViewport* viewport = b.FindViewport(viewportId);
    if (viewport == nullptr) return 0;
    const auto it = b.browsers.find(browserId);
    // Browser id 0 stands for no browser. It gives a null record, and so does an id missing from
    // b.browsers; Attach is then called with null.
    UnrealCefBrowser* record = browserId != 0 && it != b.browsers.end() ? it->second.get() : nullptr;
    {
      // Held only around Attach, since the render thread may be presenting this viewport.
      std::lock_guard lock(b.attachMutex);
      viewport->Attach(record);
    }
    if (record != nullptr && b.bridgeRunning.load()) record->control->SetPresenting(true);
    return 0;
  });
}

// The viewport slots share their refusal; `act` runs for a known viewport.
template <typename Act>
void WithViewport(void* context, std::uint64_t viewportId, const char* verb, Act&& act) {
  // `act` runs without attachMutex. One that changes what the render thread presents must take it
  // itself, as SetViewportVisible does.
  Guarded(kBindingCall, 0, [&] {
    UnrealCefViewport* viewport = B(context).FindViewport(viewportId);
    if (viewport == nullptr) {
      RefuseViewport(verb, viewportId);
      return 0;
    }
    act(B(context), *viewport);
    return 0;
  });
}

// Showing first starts the bridge and presents the browser, then sets the visibility. Hiding only
// sets the visibility and leaves the bridge running.
void SetViewportVisible(void* context, std::uint64_t viewportId, bool visible) {
  WithViewport(context, viewportId, "show or hide", [&](UnrealCefBackend& b, UnrealCefViewport& viewport) {
    if (visible) {
      // The result is not used: bridgeRunning is read afterwards, so PresentBrowser learns the
      // actual state whether or not the start worked.
      b.StartBridge();
      // A re-show changes the renderer of a viewport the render thread may be presenting.
      std::lock_guard lock(b.attachMutex);
      viewport.PresentBrowser(b.bridgeRunning.load());
    }
    viewport.SetVisible(visible);
  });
}

void SetViewportFocused(void* context, std::uint64_t viewportId, bool focused) {
  WithViewport(context, viewportId, "focus",
               [&](UnrealCefBackend&, UnrealCefViewport& viewport) { viewport.SetFocused(focused); });
}

void SetViewportFocusable(void* context, std::uint64_t viewportId, bool focusable) {
  WithViewport(context, viewportId, "make focusable",
               [&](UnrealCefBackend&, UnrealCefViewport& viewport) { viewport.SetFocusable(focusable); });
}

// Null without a world, as well as when the world has no player controller, so both callers treat
// the two cases alike.
RC::Unreal::UObject* Controller(UnrealCefBackend& b) {
  return b.world != nullptr ? GetPlayerController(static_cast<RC::Unreal::UObject*>(b.world)) : nullptr;
}

void SetInputToUi(void* context, bool ui) {
  Guarded(kBindingCall, 0, [&] {
    RC::Unreal::UObject* controller = Controller(B(context));
    if (controller == nullptr) {
      Log(kLogError, "[CefInput] No player controller. There is no pawn at the main menu or before a save loads.");
      return 0;
    }
    if (ui) {
      SetInputModeUiOnly(controller, nullptr);
    } else {
      SetInputModeGameOnly(controller);
    }
    Log(kLogDefault, "[CefInput] Input now belongs to {}.", ui ? "the UI" : "the game");
    return 0;
  });
}

void SetMouseCursorVisible(void* context, bool show) {
  Guarded(kBindingCall, 0, [&] {
    RC::Unreal::UObject* controller = Controller(B(context));
    if (controller == nullptr) {
      Log(kLogError, "[CefInput] No player controller, so the cursor cannot be shown or hidden.");
      return 0;
    }
    // The cursor is set by writing the controller's property by name. A name the controller does
    // not have can only show up as this log line.
    if (!SetBoolProperty(controller, HLY_W("bShowMouseCursor"), show)) {
      Log(kLogError, "[CefInput] Could not set bShowMouseCursor.");
    }
    return 0;
  });
}

// `placement` must point to a whole ViewportPlacement even if the viewport turns out to be
// unknown, because it is copied before the lookup. The copy also means the caller's memory is not
// needed after the call.
void PlaceViewport(void* context, std::uint64_t viewportId, const void* placement) {
  ViewportPlacement copy;
  std::memcpy(&copy, placement, sizeof copy);  // read before anything else, as the caller expects
  WithViewport(context, viewportId, "place", [&](UnrealCefBackend&, UnrealCefViewport& viewport) {
    if (IViewportTarget* target = viewport.Target()) target->SetPlacement(copy);
  });
}

void SetViewportInputMode(void* context, std::uint64_t viewportId, std::uint32_t mode) {
  WithViewport(context, viewportId, "set the input mode of", [&](UnrealCefBackend&, UnrealCefViewport& viewport) {
    // The range is tested before the cast to the enum: 0, 1 and 2 pass, 3 is logged and leaves the
    // mode as it was.
    if (mode > 2) {
      Log(kLogError, "[CefInput] {} is not an input mode, so viewport {} was not changed.", mode, viewportId);
      return;
    }
    viewport.SetInputMode(static_cast<ViewportInputMode>(mode));
    Log(kLogDefault, "[CefInput] Viewport {} input mode is now {}.", viewportId, mode);
  });
}

// Drops the function's type, so the compiler no longer checks the call. Changing a slot's
// parameters or return type means changing the managed client's declaration with it.
template <typename Fn>
void* Slot(Fn* fn) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace

// The handle and sixteen function pointers make up the seventeen slots. Filling the table again
// writes the same values, so repeated calls are fine.
HalyardCefNativeBinding* UnrealCefBackend::FillNativeBinding() {
  binding.Handle = Handle();
  binding.IsAvailable = Slot(&IsAvailable);
  binding.GetRuntimePath = Slot(&GetRuntimePathSlot);
  binding.CreateRenderHandler = Slot(&CreateRenderHandler);
  binding.AttachBrowser = Slot(&AttachBrowser);
  binding.InterceptClient = Slot(&InterceptClient);
  binding.DetachBrowser = Slot(&DetachBrowser);
  binding.CreateViewport = Slot(&CreateViewportSlot);
  binding.DestroyViewport = Slot(&DestroyViewport);
  binding.ShowBrowserInViewport = Slot(&ShowBrowserInViewport);
  binding.SetViewportVisible = Slot(&SetViewportVisible);
  binding.SetViewportFocused = Slot(&SetViewportFocused);
  binding.SetViewportFocusable = Slot(&SetViewportFocusable);
  binding.SetInputToUi = Slot(&SetInputToUi);
  binding.SetMouseCursorVisible = Slot(&SetMouseCursorVisible);
  binding.PlaceViewport = Slot(&PlaceViewport);
  binding.SetViewportInputMode = Slot(&SetViewportInputMode);
  return &binding;
}

}  // namespace Halyard::Cef::Unreal
