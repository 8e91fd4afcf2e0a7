/*
 * Joins a widget target, a renderer and an attached browser into one viewport. Tick drives the
 * game-thread side: it negotiates sizes, tells the page whether it is hidden, and shows the
 * content once a frame exists. OnPresent runs on the render thread and hands the browser's current
 * frame to the renderer. The two sides share the atomic presenting_ flag, and the attachment lock
 * held by callers covers the browser pointer and renderer changes. SetInputSource has to come
 * before Attach, because Attach is what installs the input handlers.
 */
#include "overlay/src/viewport/UnrealCefViewport.h"

#include <chrono>

#include "client/core/Log.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::Log;

namespace {

bool Positive(ViewportSize s) { return s.width > 0 && s.height > 0; }

}  // namespace

// The renderer is kept only when there is a target; target_ is declared before renderer_, so it is
// already set when it is tested here.
UnrealCefViewport::UnrealCefViewport(std::uint64_t id, std::unique_ptr<IViewportTarget> target,
                                     std::unique_ptr<IViewportRenderer> renderer)
    : id_(id), target_(std::move(target)), renderer_(target_ ? std::move(renderer) : nullptr) {}

UnrealCefViewport::~UnrealCefViewport() {
  input_.reset();  // its widget listener lives in the target
  renderer_.reset();  // before the target that owns its texture
  target_.reset();
}

void UnrealCefViewport::Attach(UnrealCefBrowser* browser) {
  attachedBrowser_ = browser;
  // Forgetting both sizes makes the next SizeStep send the placed size to the new browser, and
  // keeps the image hidden until a matching size is drawn again.
  toldSize_ = {};
  drawnSize_ = {};
  // The widget may already have focus from before this browser came, so the page is given the
  // current state.
  if (browser != nullptr) browser->control->SetFocus(focused_);
  if (!input_) return;
  if (browser == nullptr) {
    input_->SetHandlers({});
    return;
  }
  // Forwarded events go to the browser whatever the mode; only a Game viewport answers unhandled.
  const auto handled = [this] { return inputMode_.load() != ViewportInputMode::Game; };
  // The handlers hold this raw pointer, so they must be replaced or cleared before the control
  // goes away; Attach(nullptr) and Detach both clear them.
  CefBrowserControl* control = browser->control;
  InputHandlers h;
  h.OnMouseMove = [control, handled](std::int32_t x, std::int32_t y, std::uint32_t m) {
    control->SendMouseMove(x, y, m, false);
    return handled();
  };
  h.OnMouseLeave = [control](std::int32_t x, std::int32_t y, std::uint32_t m) { control->SendMouseMove(x, y, m, true); };
  h.OnMouseButton = [this, control, handled](std::int32_t x, std::int32_t y, std::int32_t button, bool up,
                                             std::int32_t clicks, std::uint32_t m) {
    // The policy hears of the press and the release in every input mode, and keeps its routes
    // still in between.
    if (policy_ != nullptr) policy_->SetPointerHeld(!up);
    control->SendMouseButton(x, y, button, up, clicks, m);
    return handled();
  };
  h.OnMouseWheel = [control, handled](std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, std::uint32_t m) {
    control->SendMouseWheel(x, y, dx, dy, m);
    return handled();
  };
  h.OnKey = [control, handled](std::int32_t key, bool up, std::uint32_t m) {
    control->SendKeyEvent(up ? 2 : 0, m, key, 0, 0, false);
    return handled();
  };
  h.OnChar = [control, handled](std::int32_t character, std::uint32_t m) {
    control->SendKeyEvent(3, m, character, 0, static_cast<char16_t>(character), false);
    return handled();
  };
  h.OnFocusLost = [this, control] {
    focused_ = false;
    control->SetFocus(false);
    control->SendBlur();
  };
  h.OnFocusReceived = [this, control] {
    focused_ = true;
    control->SetFocus(true);
  };
  input_->SetHandlers(std::move(h));
}

void UnrealCefViewport::SetResizeDelay(std::int32_t milliseconds) {
  if (milliseconds < 0) {
    resizeDelay_.reset();
    return;
  }
  // An existing delay keeps its pending size and deadline; the new duration counts from the next
  // time a deadline is set.
  if (!resizeDelay_) resizeDelay_ = ResizeDelay{};
  resizeDelay_->delayMilliseconds = static_cast<std::uint64_t>(milliseconds);
}

void UnrealCefViewport::SetInputSource(std::unique_ptr<IViewportInputSource> input, IInputPolicy* policy) {
  input_ = std::move(input);
  policy_ = policy;
}

void UnrealCefViewport::Detach() {
  // Presenting ends and the renderer lets go before the target is despawned.
  presenting_.store(false);
  if (renderer_) {
    renderer_->StopPresenting(true);
    renderer_->Release();
  }
  if (target_) target_->Despawn();
  if (input_) input_->SetHandlers({});
  armed_ = false;
  attachedBrowser_ = nullptr;
}

void UnrealCefViewport::EnterWorld(void* world) {
  // Presents that run during the spawn see presenting as false; the earlier state is put back
  // afterwards, so changing worlds doesn't end a presentation.
  const bool was = presenting_.exchange(false);
  if (target_) target_->Spawn(world);
  presenting_.store(was);
}

void UnrealCefViewport::LeaveWorld() {
  const bool was = presenting_.exchange(false);
  if (target_) target_->Despawn();
  presenting_.store(was);
  // Resetting these makes the next world start over: the renderer is told to show its content
  // again, the page gets its size again, and the first shown or hidden state is logged again.
  contentShown_ = false;
  drawnSize_ = {};
  toldSize_ = {};
  pageShown_.reset();
}

void UnrealCefViewport::Tick() {
  if (renderer_) renderer_->Refresh();
  if (target_) SizeStep();
  if (attachedBrowser_ != nullptr) {
    // Until the bridge has started the page counts as hidden, whatever SetVisible asked for.
    const bool hidden = bridgeSeen_ ? !visible_ : true;
    // The control is told only on a change, or when nothing has been sent to this browser yet.
    if (!hiddenSent_ || *hiddenSent_ != hidden) {
      hiddenSent_ = hidden;
      attachedBrowser_->control->SetHidden(hidden);
    }
  } else {
    // With no browser the memory is cleared, so the next one is told its state even if it equals
    // the last one sent.
    hiddenSent_.reset();
  }
  if (visible_ && !contentShown_ && attachedBrowser_ != nullptr && renderer_) {
    if (std::shared_ptr<CefViewport> viewport = attachedBrowser_->control->GetViewport()) {
      CefActiveFrameInfo frame;
      viewport->GetActiveFrame(&frame);
      // Content is shown only once the browser has a frame with a resource; until then this is
      // tried again every tick.
      if (frame.resource != nullptr) {
        renderer_->SetShown(true);
        contentShown_ = true;
      }
    }
  }
  if (renderer_) renderer_->Refresh();
}

void UnrealCefViewport::SizeStep() {
  if (const ViewportSize screen = target_->GetViewportSize(); screen != screenSize_) {
    screenSize_ = screen;
    target_->Reapply();
  }
  const ViewportSize placed = target_->GetPlacedSize();
  if (resizeDelay_) {
    ResizeDelay& d = *resizeDelay_;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Each new size restarts the wait: with a delay of 200 ms, changes at 0 and 150 ms are applied
    // at 350 ms. A size that isn't above zero leaves a running wait alone.
    if (Positive(placed) && (!d.pending || placed != d.pendingSize)) {
      d.pendingSize = placed;
      // Milliseconds to the steady clock's nanoseconds: 200 becomes 200,000,000.
      d.deadline = now + static_cast<std::int64_t>(d.delayMilliseconds) * 1'000'000;
      d.pending = true;
    }
    if (d.pending && now >= d.deadline) {
      d.pending = false;
      drawnSize_ = d.pendingSize;
      target_->SetDrawnSize(drawnSize_);
    }
  } else if (renderer_) {
    // When nothing has been presented the last drawn size stays in force.
    if (const ViewportSize presented = renderer_->GetPresentedSize(); Positive(presented)) {
      drawnSize_ = presented;
      target_->SetDrawnSize(presented);
    }
  }
  // The match must be exact. After a resize from 800x600 to 1000x600 the image is hidden until a
  // surface of 1000x600 is drawn, so it never appears stretched.
  const bool shown = Positive(placed) && drawnSize_ == placed;
  if (!pageShown_ || *pageShown_ != shown) {
    pageShown_ = shown;
    Log(kLogDefault, "[Cef] Viewport {} page {}: wants {}x{}, has {}x{}.", id_, shown ? "shown" : "hidden",
        placed.width, placed.height, drawnSize_.width, drawnSize_.height);
  }
  target_->SetImageVisible(shown);
  // Focus asked for earlier is given here, once, because it waits for the image to be visible.
  if (shown && focusWanted_) {
    focusWanted_ = false;
    target_->SetFocused(true);
  }
  if (Positive(placed) && placed != toldSize_) {
    Log(kLogDefault, "[Cef] Viewport {} asks for {}x{}, was {}x{}{}.", id_, placed.width, placed.height,
        toldSize_.width, toldSize_.height, attachedBrowser_ != nullptr ? "" : ", but no browser is attached");
    // Recorded even without a browser, which keeps the log line from repeating every tick; Attach
    // clears it, so a later browser still gets the size.
    toldSize_ = placed;
    if (attachedBrowser_ != nullptr) attachedBrowser_->control->SetViewSize(placed.width, placed.height);
  }
}

bool UnrealCefViewport::PresentBrowser(bool bridgeRunning) {
  // A running presentation is ended before the renderer is armed again.
  if (presenting_.load()) {
    presenting_.store(false);
    if (renderer_) renderer_->StopPresenting(false);
  }
  if (!renderer_ || !renderer_->Arm()) return false;
  // Stays set even when there is nothing to show yet, so that OnBridgeStarted can pick up
  // presenting later. True therefore means armed, not visible.
  armed_ = true;
  if (!bridgeRunning) {
    Log(kLogDefault, "[CefBridge] Armed, but the CEF loop is not running, so there is nothing to show yet.");
  } else if (attachedBrowser_ != nullptr) {
    presenting_.store(true);
    Log(kLogDefault, "[CefBridge] Presenting the browser. Every engine frame promotes the newest paint.");
  } else {
    Log(kLogDefault, "[CefBridge] Armed, but no mod has created a browser, so there is nothing to show yet.");
  }
  return true;
}

bool UnrealCefViewport::PresentNone() {
  if (armed_) {
    presenting_.store(false);
    if (renderer_) renderer_->StopPresenting(true);
    // Without this a later OnBridgeStarted would resume presenting the browser.
    armed_ = false;
    Log(kLogDefault, "[CefBridge] The overlay shows its own texture again. The CEF loop is untouched.");
  } else {
    Log(kLogDefault, "[CefBridge] The overlay already shows its own texture.");
  }
  return true;
}

void UnrealCefViewport::OnBridgeStarted() {
  bridgeSeen_ = true;
  // No browser is needed here: OnPresent returns early until one is attached.
  if (armed_ && renderer_ && renderer_->IsArmed()) {
    renderer_->Resume();
    presenting_.store(true);
    Log(kLogDefault, "[CefBridge] Started, and resumed presenting the browser.");
  }
}

void UnrealCefViewport::OnBridgeStopped() {
  // Makes the next Tick tell an attached page that it is hidden. armed_ is left alone, so a
  // restart resumes presenting.
  bridgeSeen_ = false;
  presenting_.store(false);
  if (renderer_) renderer_->StopPresenting(false);
}

void UnrealCefViewport::ReleaseAliases() {
  if (renderer_) renderer_->Release();
}

void UnrealCefViewport::SetVisible(bool visible) {
  visible_ = visible;
  // Hiding acts at once, while showing waits for Tick to find a frame.
  if (!visible) {
    if (renderer_) renderer_->SetShown(false);
    contentShown_ = false;
  }
}

void UnrealCefViewport::SetFocused(bool focused) {
  // A request for focus is only noted here and granted by SizeStep once the page is shown; false
  // cancels a waiting request and also takes focus away now.
  focusWanted_ = focused;
  if (!focused && target_) target_->SetFocused(false);
}

void UnrealCefViewport::SetFocusable(bool focusable) {
  focusable_ = focusable;
  if (!target_) return;
  target_->SetFocusable(focusable);
  // focused_ isn't changed here; it follows the widget's own focus events through the handlers set
  // in Attach.
  if (!focusable && focused_) target_->SetFocused(false);
}

void UnrealCefViewport::LogSizes() {
  // Parts that are absent are logged as zero sizes, so this can be called in any state.
  const ViewportSize screen = target_ ? target_->GetViewportSize() : ViewportSize{};
  const ViewportSize placed = target_ ? target_->GetPlacedSize() : ViewportSize{};
  CefBrowserControl::Size browser;
  CefActiveFrameInfo frame;
  if (attachedBrowser_ != nullptr) {
    browser = attachedBrowser_->control->ViewSize();
    if (std::shared_ptr<CefViewport> viewport = attachedBrowser_->control->GetViewport()) {
      viewport->GetActiveFrame(&frame);
    }
  }
  Log(kLogDefault,
      "[Cef] Viewport {} sizes: screen {}x{}, desired {}x{}, told {}x{}, browser has {}x{}, surface {}x{}, presented "
      "{}x{}.",
      id_, screen.width, screen.height, placed.width, placed.height, toldSize_.width, toldSize_.height, browser.width,
      browser.height, frame.width, frame.height, drawnSize_.width, drawnSize_.height);
}

void UnrealCefViewport::SendCursor(std::int32_t x, std::int32_t y) {
  if (attachedBrowser_ != nullptr) attachedBrowser_->control->SendCursor(x, y);
}

void UnrealCefViewport::SetDrawnSize(std::int32_t width, std::int32_t height) {
  // Without a resize delay, the next SizeStep replaces this with the presented size if there is
  // one.
  drawnSize_ = {width, height};
  if (target_) target_->SetDrawnSize(drawnSize_);
}

bool UnrealCefViewport::RefreshViewSize() {
  // A control that declines the request ends in the same error line and false as having no
  // browser; InvalidatePage works the same way.
  if (attachedBrowser_ != nullptr && attachedBrowser_->control->NotifyResized()) {
    const CefBrowserControl::Size size = attachedBrowser_->control->ViewSize();
    Log(kLogDefault, "[Cef] Viewport {} asked its browser to look at {}x{} again.", id_, size.width, size.height);
    return true;
  }
  Log(Keel::Core::kLogError, "[Cef] Viewport {} has no browser to ask about its size.", id_);
  return false;
}

bool UnrealCefViewport::InvalidatePage() {
  if (attachedBrowser_ != nullptr && attachedBrowser_->control->Invalidate()) {
    Log(kLogDefault, "[Cef] Viewport {} damaged its page.", id_);
    return true;
  }
  Log(Keel::Core::kLogError, "[Cef] Viewport {} has no browser to damage.", id_);
  return false;
}

bool UnrealCefViewport::RehidePage() {
  if (attachedBrowser_ == nullptr) {
    Log(Keel::Core::kLogError, "[Cef] Viewport {} has no browser to hide.", id_);
    return false;
  }
  attachedBrowser_->control->SetHidden(true);
  // Restores the state Tick last sent, so a page that was meant to be hidden stays hidden; if
  // nothing was sent yet the page is shown. hiddenSent_ stays valid because the final state equals
  // it.
  attachedBrowser_->control->SetHidden(hiddenSent_.value_or(false));
  Log(kLogDefault, "[Cef] Viewport {} hid and showed its page again.", id_);
  return true;
}

void UnrealCefViewport::OnPresent(std::uint64_t completedFenceValue, std::uint64_t frameNumber) {
  if (attachedBrowser_ == nullptr) return;
  CefBrowserControl* control = attachedBrowser_->control;
  // The shared pointer keeps the browser's viewport alive until this present is done.
  std::shared_ptr<CefViewport> viewport = control->GetViewport();
  if (!viewport) return;
  // Comes before GetActiveFrame, so the record describes the frame that is active after this
  // present was reported.
  viewport->OnPresent(frameNumber, completedFenceValue);
  if (!renderer_) return;
  ViewportPresentFrame record;
  record.control = control;
  viewport->GetActiveFrame(&record.frame);
  record.frameNumber = frameNumber;
  record.completedFenceValue = completedFenceValue;
  // The renderer is called even when not presenting, and learns that from this flag.
  record.presenting = presenting_.load();
  renderer_->Present(record);
}

}  // namespace Halyard::Cef::Unreal
