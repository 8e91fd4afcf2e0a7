// Test control of the UE4SS stand-in's widget library (UMG): user widgets made through
// WidgetBlueprintLibrary:Create, the game viewport's widget list, visibility and keyboard focus.
// Client code never includes this.
//
// Strictness: Create without a world context is a violation (as the other script libraries).
// Assumptions:
// - Create answers null for a widget type that is not a class derived from /Script/UMG.UserWidget;
//   a made widget is named "<class name>_<n>" and has no outer.
// - AddToViewport of a widget already in the viewport changes nothing (the engine warns); the list
//   keeps the order of adding. RemoveFromParent takes a widget out of the viewport and takes its
//   keyboard focus away; on a widget that is nowhere it does nothing.
// - A widget's visibility is what SetVisibility last gave it, 0 (Visible) before that.
// - GameViewportSubsystem_0 is the one subsystem; GetWidgetSlot of a widget never added answers zeros.
// - GetViewportSize without a world context answers 0, 0.
// - The viewport's own widgets are not collected while listed is not modelled: collecting one leaves
//   a stale entry a test can see.
#pragma once

#include <cstdint>
#include <vector>

#include "hly/standin/ue4ss.h"

namespace hly::standin::ue {

class HLY_STANDIN_API WidgetLibrary {
 public:
  // /Script/UMG: Widget (SetVisibility, GetVisibility, RemoveFromParent, SetKeyboardFocus,
  // HasKeyboardFocus), UserWidget (AddToViewport, IsInViewport) and WidgetBlueprintLibrary (Create,
  // SetFocusToGameViewport), GameViewportSubsystem (GetWidgetSlot, SetWidgetSlot) and
  // WidgetLayoutLibrary (GetViewportScale, GetViewportSize). Returns the UserWidget class, the base of widget blueprint fixtures.
  static U::UClass* Install(WorldBuilder& world);
  struct InViewport {
    U::UObject* widget = nullptr;
    std::int32_t zOrder = 0;
    bool operator==(const InViewport&) const = default;
  };
  static std::vector<InViewport> Viewport();
  static std::uint8_t Visibility(const U::UObject* widget);
  // The widget with keyboard focus; null when the game viewport has it.
  static U::UObject* KeyboardFocus();
  // A widget's viewport slot (GameViewportSubsystem:Get/SetWidgetSlot): a widget added to the viewport
  // starts at the whole viewport with its Z order; a widget never added reads all zeros.
  struct Slot {
    double anchors[4] = {};  // min x, min y, max x, max y
    float offsets[4] = {};   // left, top, right, bottom
    double alignment[2] = {};
    std::int32_t zOrder = 0;
    std::int32_t padding = 0;
  };
  static_assert(sizeof(Slot) == 72);
  static Slot ViewportSlot(const U::UObject* widget);
  // What WidgetLayoutLibrary reports: the viewport's pixel size (1920 x 1080) and UI scale (1).
  static void SetViewport(double width, double height, float scale);
};
// Back to an empty viewport (Reset does this too).
HLY_STANDIN_API void ResetWidgetLibrary();

}  // namespace hly::standin::ue
