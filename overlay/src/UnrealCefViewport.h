// The game side of one overlay viewport: its input mode, the browser record it shows and the
// widget, texture and input source that later parts of the overlay give it.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/cef_base.h"
#include "overlay/src/CefBrowserControl.h"

namespace Halyard::Cef::Unreal {

// ViewportInputMode: 0 Game, 1 PageHitTest, 2 Page.
enum class ViewportInputMode : std::uint32_t { Game = 0, PageHitTest = 1, Page = 2 };

struct UnrealCefBrowser {
  std::uint64_t id = 0;
  CefRefPtr<CefBrowserControl> control;
};

class UnrealCefViewport {
 public:
  explicit UnrealCefViewport(std::uint64_t id) : id_(id) {}
  UnrealCefViewport(const UnrealCefViewport&) = delete;
  UnrealCefViewport& operator=(const UnrealCefViewport&) = delete;

  std::uint64_t Id() const { return id_; }
  ViewportInputMode InputMode() const { return inputMode_.load(); }
  void SetInputMode(ViewportInputMode mode) { inputMode_.store(mode); }
  // Game thread; the record belongs to the backend and outlives the attachment.
  void Attach(UnrealCefBrowser* browser) { browser_ = browser; }
  void Detach() { browser_ = nullptr; }
  UnrealCefBrowser* Browser() const { return browser_; }
  std::uint64_t BrowserId() const { return browser_ != nullptr ? browser_->id : 0; }

  void SetVisible(bool visible);
  void SetFocused(bool focused);
  void SetFocusable(bool focusable);
  bool PresentBrowser(bool bridgeRunning);
  bool PresentNone();
  void EnterWorld(void* world);
  void LeaveWorld();
  void Tick();
  // Render thread.
  void OnPresent(std::uint64_t completedFence, std::uint64_t frameNumber);

 private:
  const std::uint64_t id_;
  std::atomic<ViewportInputMode> inputMode_{ViewportInputMode::Game};
  UnrealCefBrowser* browser_ = nullptr;
};

}  // namespace Halyard::Cef::Unreal
