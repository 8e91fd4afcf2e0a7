// Decides per overlay widget whether the page or the game gets the mouse: every game tick the
// platform cursor is mapped into each widget and sent to its page, and the page's last answer and
// the viewport's input mode set the widget's page input. Answers arrive on the runtime's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "overlay/src/cef/CefBrowserControl.h"

namespace Halyard::Cef::Unreal {

class IInputPolicy : public IPageHitTestSink {
 public:
  virtual ~IInputPolicy() = default;
  virtual void SetPointerHeld(bool held) = 0;
  virtual void Tick() = 0;
};

struct InputPolicyOverlay {
  void* widget = nullptr;
  std::uint32_t inputMode = 0;  // ViewportInputMode
  std::uint64_t browserId = 0;
};

struct InputPolicyCallbacks {
  std::function<std::vector<InputPolicyOverlay>()> listOverlays;
  std::function<bool()> isCursorShown;
  std::function<void(void* widget, std::int32_t x, std::int32_t y)> sendCursor;
  std::function<void(void* widget, bool pageInput)> setPageInput;
};

class PageHitTestPolicy final : public IInputPolicy {
 public:
  explicit PageHitTestPolicy(InputPolicyCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  void OnPageHitTest(std::uint64_t browserId, bool overPage) override;
  void ForgetBrowser(std::uint64_t browserId) override;
  void SetPointerHeld(bool held) override { pointerHeld_ = held; }
  void Tick() override;

 private:
  struct Route {
    bool pageInput = false;
    std::uint64_t generation = 0;
  };
  // The cursor in the widget's page pixels; (-1, -1) when it cannot be placed there.
  static void MapCursor(void* widget, double screenX, double screenY, std::int32_t& x, std::int32_t& y);

  InputPolicyCallbacks callbacks_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, bool> answers_;  // guarded by mutex_
  bool pointerHeld_ = false;
  std::unordered_map<void*, Route> routes_;
  std::uint64_t generation_ = 0;
  bool cursorHiddenLatched_ = false;
};

}  // namespace Halyard::Cef::Unreal
