// The game side of one overlay viewport: its target (the widget), its renderer (the texture swap),
// the browser record it shows, the size negotiation between placement, drawn image and page, and the
// hand-over of the browser's newest frame to the renderer at each present.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "include/cef_base.h"
#include "overlay/src/cef/CefBrowserControl.h"
#include "overlay/src/viewport/PageHitTestPolicy.h"
#include "overlay/src/viewport/ViewportInterfaces.h"
#include "overlay/src/viewport/WidgetInput.h"

namespace Halyard::Cef::Unreal {

// ViewportInputMode: 0 Game, 1 PageHitTest, 2 Page.
enum class ViewportInputMode : std::uint32_t { Game = 0, PageHitTest = 1, Page = 2 };

// The record names the control; the counted reference lives in the runtime host's registry.
struct UnrealCefBrowser {
  std::uint64_t id = 0;
  CefBrowserControl* control = nullptr;
};

class UnrealCefViewport {
 public:
  // Without a target there is no renderer either: the viewport can show nothing.
  UnrealCefViewport(std::uint64_t id, std::unique_ptr<IViewportTarget> target,
                    std::unique_ptr<IViewportRenderer> renderer);
  // The widget's forwarded input, made over the target; the policy hears of held mouse buttons.
  void SetInputSource(std::unique_ptr<IViewportInputSource> input, IInputPolicy* policy);
  ~UnrealCefViewport();
  UnrealCefViewport(const UnrealCefViewport&) = delete;
  UnrealCefViewport& operator=(const UnrealCefViewport&) = delete;

  std::uint64_t Id() const { return id_; }
  IViewportTarget* Target() const { return target_.get(); }
  IViewportRenderer* Renderer() const { return renderer_.get(); }
  ViewportInputMode InputMode() const { return inputMode_.load(); }
  void SetInputMode(ViewportInputMode mode) { inputMode_.store(mode); }
  std::uint64_t BrowserId() const { return attachedBrowser_ != nullptr ? attachedBrowser_->id : 0; }
  bool Presenting() const { return presenting_.load(); }

  // Game thread; callers hold the backend's attachment lock, which the present walk holds too.
  void Attach(UnrealCefBrowser* browser);
  // Game thread, on a viewport already out of the backend's map (no present reaches it), without the
  // attachment lock: releasing waits for the GPU, and the render thread signals what it waits for.
  void Detach();
  void EnterWorld(void* world);
  void LeaveWorld();

  void Tick();
  // Under the attachment lock: both change the renderer a present may be swapping through.
  bool PresentBrowser(bool bridgeRunning);
  bool PresentNone();
  // Under the attachment lock.
  void OnBridgeStarted();
  // Under the attachment lock: presenting ends and the texture shows its own image again.
  void OnBridgeStopped();
  // Game thread, after OnBridgeStopped and outside the attachment lock: gives the aliases back once
  // the GPU passed them (the renderer's bounded wait).
  void ReleaseAliases();
  void SetVisible(bool visible);
  void SetFocused(bool focused);
  void SetFocusable(bool focusable);
  void LogSizes();
  // The cursor in the page's pixels to the attached browser's page; nothing without a browser.
  void SendCursor(std::int32_t x, std::int32_t y);
  // The size the image is drawn at (a debug verb); the target applies it when both are above 0.
  void SetDrawnSize(std::int32_t width, std::int32_t height);
  // Debug: the drawn size follows the placed size once it has settled for this long instead of
  // following the presented surface; negative switches the simulation off.
  void SetResizeDelay(std::int32_t milliseconds);
  bool RefreshViewSize();
  bool InvalidatePage();
  bool RehidePage();
  // Render thread.
  void OnPresent(std::uint64_t completedFenceValue, std::uint64_t frameNumber);

 private:
  void SizeStep();

  const std::uint64_t id_;
  std::unique_ptr<IViewportTarget> target_;
  std::unique_ptr<IViewportRenderer> renderer_;
  std::unique_ptr<IViewportInputSource> input_;
  IInputPolicy* policy_ = nullptr;
  UnrealCefBrowser* attachedBrowser_ = nullptr;
  std::optional<bool> pageShown_;
  ViewportSize screenSize_;
  ViewportSize drawnSize_;
  std::optional<bool> hiddenSent_;
  ViewportSize toldSize_;
  bool armed_ = false;
  bool visible_ = false;
  bool bridgeSeen_ = false;
  bool contentShown_ = false;
  bool focused_ = false;
  bool focusable_ = true;
  std::atomic<ViewportInputMode> inputMode_{ViewportInputMode::PageHitTest};
  bool focusWanted_ = false;
  std::atomic<bool> presenting_{false};
  struct ResizeDelay {
    ViewportSize pendingSize;
    std::int64_t deadline = 0;  // steady clock, nanoseconds
    bool pending = false;
    std::uint64_t delayMilliseconds = 0;
  };
  std::optional<ResizeDelay> resizeDelay_;
};

}  // namespace Halyard::Cef::Unreal
