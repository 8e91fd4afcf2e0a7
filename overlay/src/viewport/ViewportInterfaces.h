// The parts a game-side viewport is made of, as interfaces: its target (the widget with its image and
// texture) and its renderer (which points the texture at browser surfaces).
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <cstdint>
#include <functional>

#include "overlay/src/cef/CefViewport.h"

namespace Halyard::Cef {
class CefBrowserControl;
}

namespace Halyard::Cef::Unreal {

struct ViewportSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ViewportSize&) const = default;
};

// ViewportPlacement: anchors, offsets and scale-free pixel placement (eight floats).
struct ViewportPlacement {
  float anchorMinX, anchorMinY, anchorMaxX, anchorMaxY;
  float offsetMinX, offsetMinY, offsetMaxX, offsetMaxY;
};
static_assert(sizeof(ViewportPlacement) == 32);

class IViewportTarget {
 public:
  virtual ~IViewportTarget() = default;
  virtual void Spawn(void* worldContext) = 0;
  virtual void Despawn() = 0;
  virtual void* GetTexture() = 0;
  virtual void* GetWidget() = 0;
  virtual void AddWidgetListener(std::function<void()> listener) = 0;
  virtual void SetShown(bool shown) = 0;
  virtual void SetHitTestable(bool hitTestable) = 0;
  virtual void SetFocusable(bool focusable) = 0;
  virtual void SetFocused(bool focused) = 0;
  virtual ViewportSize GetPlacedSize() = 0;
  virtual void SetDrawnSize(ViewportSize size) = 0;
  virtual void SetPlacement(const ViewportPlacement& placement) = 0;
  virtual void SetImageVisible(bool visible) = 0;
  virtual void Reapply() = 0;
  virtual ViewportSize GetViewportSize() = 0;
  virtual void LogSlot() = 0;
  // The image's size in pixels as last laid out; 0, 0 when it cannot be read.
  virtual ViewportSize GetImageSize() = 0;
};

// What a viewport hands its renderer once per present.
struct ViewportPresentFrame {
  CefBrowserControl* control = nullptr;
  CefActiveFrameInfo frame;
  std::uint64_t frameNumber = 0;
  std::uint64_t completedFenceValue = 0;
  bool presenting = false;
};

class IViewportRenderer {
 public:
  virtual ~IViewportRenderer() = default;
  virtual bool Arm() = 0;
  virtual void StopPresenting(bool disarm) = 0;
  virtual bool IsArmed() const = 0;
  virtual void SetShown(bool shown) = 0;
  virtual void Refresh() = 0;
  virtual ViewportSize GetPresentedSize() const = 0;
  virtual void Present(const ViewportPresentFrame& frame) = 0;  // render thread
  virtual void Resume() = 0;
  virtual void Release() = 0;
  virtual void LogStats() = 0;
};

}  // namespace Halyard::Cef::Unreal
