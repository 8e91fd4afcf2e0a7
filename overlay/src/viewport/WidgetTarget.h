// A viewport's overlay widget in the game viewport: spawned from the plug-in's widget class, its
// image bound to the viewport's own texture, placed, sized, shown and focused through engine calls.
// Game thread only.
#pragma once

#include <HalyardCef/HalyardCefApi.h>

#include <functional>
#include <memory>
#include <vector>

#include "overlay/src/unreal/UnrealCalls.h"
#include "overlay/src/viewport/ObjectPinRegistry.h"
#include "overlay/src/viewport/Placement.h"
#include "overlay/src/viewport/ViewportInterfaces.h"

namespace Halyard::Cef::Unreal {

// Makes the viewport's texture the image draws (null when it cannot be had).
using TextureMaker = std::function<UObject*(UObject* worldContext)>;

bool SetViewportWidgetSlot(UObject* widget, const SlotLayout& layout);
bool WriteSlotLayout(UStruct* slotStruct, void* memory, const SlotLayout& layout);
bool SetCanvasSlotLayout(UObject* widget, const SlotLayout& layout);
bool SetWidgetVisible(UObject* widget, bool visible);
UObject* GetRootWidget(UObject* userWidget);
UObject* GetChildWidget(UObject* panel, std::int32_t index);
bool GetCanvasSlotLayout(UObject* widget, SlotLayout& out);

class WidgetTarget final : public IViewportTarget {
 public:
  WidgetTarget(ObjectPinRegistry& pins, const UnrealWidgetSettings& settings, TextureMaker makeTexture);
  ~WidgetTarget() override;
  WidgetTarget(const WidgetTarget&) = delete;
  WidgetTarget& operator=(const WidgetTarget&) = delete;

  void Spawn(void* worldContext) override;
  void Despawn() override;
  void* GetTexture() override { return texture_; }
  void* GetWidget() override { return widget_; }
  void AddWidgetListener(std::function<void()> listener) override { listeners_.push_back(std::move(listener)); }
  void SetShown(bool shown) override;
  void SetHitTestable(bool hitTestable) override;
  void SetFocusable(bool focusable) override;
  void SetFocused(bool focused) override;
  ViewportSize GetPlacedSize() override;
  void SetDrawnSize(ViewportSize size) override;
  void SetPlacement(const ViewportPlacement& placement) override;
  void SetImageVisible(bool visible) override;
  void Reapply() override;
  ViewportSize GetViewportSize() override;
  // The "[CefSlot]" lines of the frame, the image and its canvas slot.
  void LogSlot() override;
  ViewportSize GetImageSize() override;

  bool Disabled() const { return disabled_; }

 private:
  void BindImage();
  void ApplyImageSize();
  void ApplyVisibility();
  void RemoveWidget();

  ObjectPinRegistry& pins_;
  const UnrealWidgetSettings& settings_;
  TextureMaker makeTexture_;
  UObject* widget_ = nullptr;
  UObject* texture_ = nullptr;
  bool ownsTexturePin_ = false;
  UObject* rootWidget_ = nullptr;
  UObject* image_ = nullptr;
  ViewportPlacement placement_ = kNamedPlacements[0];
  ViewportSize drawnSize_;
  bool focusable_ = true;
  bool imageVisible_ = false;
  bool shown_ = false;
  bool hitTestable_ = true;
  std::int32_t appliedVisibility_ = -1;
  bool disabled_ = false;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace Halyard::Cef::Unreal
