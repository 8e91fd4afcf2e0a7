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
// - A user widget has a widget tree only when its class was given one (SetTree); Create builds it
//   anew for every widget: the tree, its root, the root's one child and the slot holding the child
//   (a CanvasPanelSlot in a canvas, a plain PanelSlot otherwise), all outered to the widget.
// - GetDynamicMaterial makes the image's material instance on its first call and answers the same
//   one afterwards; an image whose brush has no material answers null.
// - Layout is computed when asked, not at a tick: a user widget in the viewport covers its viewport
//   slot (anchors in fractions of the viewport, offsets in slate units, the right and bottom offsets a
//   size on an axis whose anchors coincide and an inset otherwise); its root covers the same
//   rectangle; a canvas child is placed by its canvas slot the same way inside its canvas. A child
//   sized to its content has size 0 (the stand-in's content has none). Widgets outside the viewport
//   have an empty geometry (size 0 at 0, 0).
// - Pixels are slate units times the viewport scale; the viewport's top-left corner is at the desktop
//   position SetViewportOrigin gives (0, 0 until then). GetMousePositionOnPlatform answers the desktop
//   position SetCursor gives; ScreenToWidgetLocal takes a desktop position with
//   bIncludeWindowPosition and one relative to the viewport's window without it.
// - The geometry struct is the stand-in's own: local size, scale and absolute position as doubles.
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
  // The desktop position of the viewport's top-left corner.
  static void SetViewportOrigin(double x, double y);
  // The platform cursor on the desktop (0, 0 until set).
  static void SetCursor(double x, double y);

  // The widget tree Create builds for widgets of a class: a root of class `root` (CanvasPanel, or any
  // UMG class) with one child of class `child` (none when null); `material` says whether the child's
  // brush draws a material.
  struct Tree {
    U::UClass* root = nullptr;
    U::UClass* child = nullptr;
    bool material = true;
  };
  static void SetTree(U::UClass* widgetClass, Tree tree);
  // What Create built in a user widget: the root and its child (null when none).
  struct Built {
    U::UObject* root = nullptr;
    U::UObject* child = nullptr;
  };
  static Built TreeOf(const U::UObject* userWidget);
  // A UMG class Install made, by short name ("CanvasPanel", "Image", "PanelWidget"...); null when unknown.
  static U::UClass* UmgClass(const std::u16string& name);
  // The texture a material instance's parameter was last given; null when never set.
  static U::UObject* TextureParameter(const U::UObject* material, const std::u16string& parameter);
  // The material instance GetDynamicMaterial made for an image; null before.
  static U::UObject* DynamicMaterial(const U::UObject* image);
  // A widget's canvas slot (or a slot itself) as SetLayout and SetAutoSize left it (anchors min x,
  // min y, max x, max y; offsets left, top, right, bottom; alignment x, y); all zeros and auto size on
  // for a new slot.
  struct CanvasLayout {
    double anchors[4] = {};
    double offsets[4] = {};
    double alignment[2] = {};
    bool autoSize = true;
  };
  static CanvasLayout CanvasSlot(const U::UObject* widgetOrSlot);
  // The rectangle a widget covers in viewport pixels (x, y, width, height), as its geometry says.
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  static Rect LaidOut(const U::UObject* widget);
};
// Back to an empty viewport (Reset does this too).
HLY_STANDIN_API void ResetWidgetLibrary();

}  // namespace hly::standin::ue
