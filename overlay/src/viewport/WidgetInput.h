// Input forwarding from a viewport's overlay widget: the widget class's eight Forward* blueprint
// functions are hooked once per overlay, their parameter blocks read and turned into browser events
// for the viewport whose widget called them. Game thread only.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "overlay/src/viewport/ViewportInterfaces.h"

namespace RC::Unreal {
class UFunction;
}

namespace Halyard::Cef::Unreal {

// Modifier bits of the browser's event flags.
constexpr std::uint32_t kShiftDown = 2, kControlDown = 4, kAltDown = 8;

struct InputHandlers {
  std::function<bool(std::int32_t x, std::int32_t y, std::uint32_t modifiers)> OnMouseMove;
  std::function<void(std::int32_t x, std::int32_t y, std::uint32_t modifiers)> OnMouseLeave;
  std::function<bool(std::int32_t x, std::int32_t y, std::int32_t button, bool up, std::int32_t clickCount,
                     std::uint32_t modifiers)>
      OnMouseButton;
  std::function<bool(std::int32_t x, std::int32_t y, std::int32_t deltaX, std::int32_t deltaY, std::uint32_t modifiers)>
      OnMouseWheel;
  std::function<bool(std::int32_t keyCode, bool up, std::uint32_t modifiers)> OnKey;
  std::function<bool(std::int32_t character, std::uint32_t modifiers)> OnChar;
  std::function<void()> OnFocusLost;
  std::function<void()> OnFocusReceived;
};

class IViewportInputSource {
 public:
  virtual ~IViewportInputSource() = default;
  virtual void SetHandlers(InputHandlers handlers) = 0;
};

class WidgetInputSource;

// The hooks on the overlay widget class, shared by every viewport's source.
class WidgetInputSetup {
 public:
  explicit WidgetInputSetup(const hly_wchar* widgetClassPath) : widgetClassPath_(widgetClassPath) {}
  ~WidgetInputSetup();
  WidgetInputSetup(const WidgetInputSetup&) = delete;
  WidgetInputSetup& operator=(const WidgetInputSetup&) = delete;

  // True when at least one hook is installed; hooks go in once, all in one attempt.
  bool InstallHooks();
  std::unordered_map<void*, WidgetInputSource*> sources;

 private:
  const hly_wchar* widgetClassPath_;
  std::vector<std::pair<RC::Unreal::UFunction*, std::pair<std::int32_t, std::int32_t>>> hooks_;
  std::int32_t lastReportedHookCount_ = -1;
};

class WidgetInputSource final : public IViewportInputSource {
 public:
  WidgetInputSource(WidgetInputSetup& setup, IViewportTarget& target);
  ~WidgetInputSource() override;
  WidgetInputSource(const WidgetInputSource&) = delete;
  WidgetInputSource& operator=(const WidgetInputSource&) = delete;

  void SetHandlers(InputHandlers handlers) override { handlers_ = std::move(handlers); }
  const InputHandlers& Handlers() const { return handlers_; }
  IViewportTarget& Target() { return target_; }

 private:
  void Register();

  WidgetInputSetup& setup_;
  IViewportTarget& target_;
  InputHandlers handlers_;
  void* registeredWidget_ = nullptr;
};

class WidgetInputSourceFactory {
 public:
  explicit WidgetInputSourceFactory(const hly_wchar* widgetClassPath) : setup_(widgetClassPath) {}
  std::unique_ptr<IViewportInputSource> Create(IViewportTarget& target) {
    return std::make_unique<WidgetInputSource>(setup_, target);
  }

 private:
  WidgetInputSetup setup_;
};

}  // namespace Halyard::Cef::Unreal
