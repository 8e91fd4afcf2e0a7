// The engine's widget library (UMG) with small real effects: widgets made for the game viewport, its
// list of added widgets with their Z order, visibility and keyboard focus, widget trees with canvas
// slots and image materials, and the geometry a layout gives them. Parameter blocks are in the
// engine's layout.
#include <hly/standin/unreal_core.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/violations.h"
#include "hly/text.h"

namespace hly::standin::ue {

namespace {

// All the library's state, guarded by one non-recursive lock: a function that takes it must not be
// called while it is held. The maps are keyed by object address and own nothing, so stale entries
// go only when ResetWidgetLibrary clears them.
struct WidgetState {
  std::mutex lock;
  std::vector<WidgetLibrary::InViewport> viewport;
  std::map<const U::UObject*, std::uint8_t> visibility;
  U::UObject* focus = nullptr;
  // Number for the next widget from Create. It goes into the object's name, so names differ until
  // the reset.
  std::uint32_t made = 0;
  U::UClass* userWidget = nullptr;
  // Viewport slots as SetWidgetSlot last gave them (the Z order from AddToViewport until then).
  std::map<const U::UObject*, WidgetLibrary::Slot> slots;
  double viewportWidth = 1920, viewportHeight = 1080;
  float scale = 1.0f;
  double originX = 0, originY = 0;
  double cursorX = 0, cursorY = 0;
  std::map<std::u16string, U::UClass*> classes;
  std::map<const U::UObject*, WidgetLibrary::Tree> trees;  // by widget class
  std::map<const U::UObject*, U::UObject*> ownerOfRoot;    // root widget -> its user widget
  std::map<const U::UObject*, WidgetLibrary::Built> built;  // user widget -> its tree
  std::map<const U::UObject*, U::UObject*> slotOf;         // child widget -> its slot
  std::map<const U::UObject*, U::UObject*> parentOf;       // child widget -> its panel
  std::map<const U::UObject*, U::UObject*> contentOf;      // slot -> its child widget
  std::map<const U::UObject*, std::vector<U::UObject*>> children;  // panel -> children in order
  std::map<const U::UObject*, WidgetLibrary::CanvasLayout> canvas;  // canvas slot -> layout
  std::map<const U::UObject*, bool> drawsMaterial;         // image -> its brush has a material
  std::map<const U::UObject*, U::UObject*> materials;      // image -> its dynamic material
  std::map<const U::UObject*, std::map<std::u16string, U::UObject*>> textureParameters;
  std::uint32_t materialsMade = 0;
};
WidgetState& W() {
  static WidgetState* s = new WidgetState;
  return *s;
}

// Gives typed access to a parameter block at a byte offset. Nothing is checked, so every offset
// used in Install must agree with the order, size and alignment of the parameters declared beside
// it.
template <typename T>
T& At(void* parms, std::size_t offset) {
  return *reinterpret_cast<T*>(static_cast<std::uint8_t*>(parms) + offset);
}

// Numbered(STR("Image"), 3) gives "Image_3".
std::u16string Numbered(RC::StringViewType name, std::uint32_t n) {
  std::u16string out = hly::ToU16(name) + u"_";
  for (char c : std::to_string(n)) out.push_back(static_cast<char16_t>(c));
  return out;
}

// Writes the pointer straight into the object's memory at the offset reflection reports. A class
// without that property is left alone, so a misspelled name has no visible effect.
void SetObjectProperty(U::UObject* object, const char16_t* name, U::UObject* value) {
  U::FProperty* property = object->GetPropertyByNameInChain(hly::FromU16(name).c_str());
  if (property == nullptr) return;
  std::memcpy(reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal(), &value, sizeof value);
}

// The stand-in's geometry struct and the engine's AnchorData as laid out below.
struct GeometryData {
  double localWidth, localHeight, scale, absoluteX, absoluteY;
};
// Two doubles of size, one of scale and two of position make 5 * 8 = 40 bytes, the same order as
// the Geometry struct that Install declares. The Slate functions rely on it when they place the
// next parameter at 40.
static_assert(sizeof(GeometryData) == 40);
struct AnchorBlock {
  float offsets[4];
  double anchors[4];
  double alignment[2];
};
// 4 floats, 4 doubles and 2 doubles make 16 + 32 + 16 = 64 bytes, matching AnchorData as declared
// in Install, so SetLayout and GetLayout can copy it whole.
static_assert(sizeof(AnchorBlock) == 64);

// A rectangle in slate units from the viewport's top-left corner.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  // Stays false for a widget that does not hang from anything in the viewport, which tells it
  // apart from one laid out with zero size.
  bool laidOut = false;
};

// Anchors in fractions of the parent, offsets in slate units: on an axis whose anchors coincide the
// far offset is the size, otherwise the inset from the far anchor; alignment shifts by the size.
Box Place(const Box& parent, const double (&anchors)[4], const double (&offsets)[4], const double (&alignment)[2],
          bool sizeToContent) {
  Box box;
  box.laidOut = true;
  // In a parent 1920 wide, anchors 0.5 and 0.5 with offset 0, size 200 and alignment 0.5 give left
  // = 960 and x = 960 - 100 = 860. Anchors 0 and 1 with offsets 10 and 30 give left = 10 and width
  // 1920 - 30 - 10 = 1880.
  const double left = parent.x + anchors[0] * parent.width + offsets[0];
  const double top = parent.y + anchors[1] * parent.height + offsets[1];
  // No content is measured here, so a widget sized to its content gets 0 on this axis. A stretched
  // axis ignores the flag and keeps its insets.
  box.width = anchors[0] == anchors[2] ? (sizeToContent ? 0 : offsets[2])
                                       : parent.x + anchors[2] * parent.width - offsets[2] - left;
  box.height = anchors[1] == anchors[3] ? (sizeToContent ? 0 : offsets[3])
                                        : parent.y + anchors[3] * parent.height - offsets[3] - top;
  // The shift uses the width, so it can only be applied after the width is known.
  box.x = left - alignment[0] * box.width;
  box.y = top - alignment[1] * box.height;
  return box;
}

// Under the lock.
Box BoxOf(const U::UObject* widget) {
  // Climbs from the widget to one listed in the viewport and applies the placements on the way
  // back. A child asks its panel, a root panel asks its user widget, and the user widget is placed
  // by its viewport slot. Boxes are worked out afresh on each call, so changes of viewport, scale
  // or slot need no invalidation.
  WidgetState& w = W();
  const bool listed = std::any_of(w.viewport.begin(), w.viewport.end(),
                                  [widget](const WidgetLibrary::InViewport& e) { return e.widget == widget; });
  if (listed) {
    const WidgetLibrary::Slot slot = w.slots[widget];
    const double offsets[4] = {slot.offsets[0], slot.offsets[1], slot.offsets[2], slot.offsets[3]};
    // The viewport is kept in pixels and slots are in slate units: 1920 pixels at scale 1.5 are
    // 1280 units. The scale must not be zero.
    const Box whole{0, 0, w.viewportWidth / w.scale, w.viewportHeight / w.scale, true};
    return Place(whole, slot.anchors, offsets, slot.alignment, false);
  }
  // A root panel has no slot of its own and fills its user widget.
  if (auto it = w.ownerOfRoot.find(widget); it != w.ownerOfRoot.end()) return BoxOf(it->second);
  const auto parent = w.parentOf.find(widget);
  if (parent == w.parentOf.end()) return {};
  const Box outer = BoxOf(parent->second);
  // If the chain above does not reach the viewport, nothing below it is laid out either.
  if (!outer.laidOut) return {};
  const auto layout = w.canvas.find(w.slotOf[widget]);
  if (layout == w.canvas.end()) return outer;  // a plain panel slot fills its panel
  const WidgetLibrary::CanvasLayout& l = layout->second;
  return Place(outer, l.anchors, l.offsets, l.alignment, l.autoSize);
}

// Takes the lock itself, so callers must not hold it.
GeometryData GeometryOf(const U::UObject* widget) {
  std::lock_guard lock(W().lock);
  const Box box = BoxOf(widget);
  // The scale stays 1 for a widget that is not laid out, so code dividing by it, such as
  // ScreenToWidgetLocal, still gets finite numbers.
  if (!box.laidOut) return {0, 0, 1, 0, 0};
  const double s = W().scale;
  // Size stays in slate units while the position becomes desktop pixels: origin 100, x 10 and
  // scale 2 give 100 + 10 * 2 = 120.
  return {box.width, box.height, s, W().originX + box.x * s, W().originY + box.y * s};
}

// Builds the tree a widget of `type` is authored with, if its class (or a super class) has one.
void BuildTree(U::UObject* widget, U::UClass* type) {
  WidgetLibrary::Tree tree;
  U::UClass *treeClass, *canvasClass, *canvasSlotClass, *panelSlotClass;
  {
    // The tree and classes are copied out under the lock, so that the objects below are built
    // without holding it.
    std::lock_guard lock(W().lock);
    // The search goes from the class itself upwards, so a tree set on a subclass wins over the one
    // its super class has.
    const U::UStruct* c = type;
    while (c != nullptr && !W().trees.contains(c)) c = c->GetSuperStruct();
    if (c == nullptr) return;
    tree = W().trees[c];
    treeClass = W().classes[u"WidgetTree"];
    canvasClass = W().classes[u"CanvasPanel"];
    canvasSlotClass = W().classes[u"CanvasPanelSlot"];
    panelSlotClass = W().classes[u"PanelSlot"];
  }
  // A tree without a root builds nothing, and TreeOf then returns an empty result for the widget.
  if (tree.root == nullptr) return;
  WorldBuilder make;
  // The outer chain runs widget, WidgetTree, then root and child. The slot is made inside the root
  // panel.
  U::UObject* treeObject = make.Object(treeClass, u"WidgetTree", widget);
  U::UObject* root = make.Object(tree.root, Numbered(tree.root->GetName(), 0), treeObject);
  SetObjectProperty(widget, u"WidgetTree", treeObject);
  SetObjectProperty(treeObject, u"RootWidget", root);
  U::UObject* child = nullptr;
  U::UObject* slot = nullptr;
  // The kind of root decides the slot class. Only a canvas child gets a layout, while a child of
  // any other panel fills it.
  const bool inCanvas = root->IsA(canvasClass);
  if (tree.child != nullptr) {
    child = make.Object(tree.child, Numbered(tree.child->GetName(), 0), treeObject);
    slot = make.Object(inCanvas ? canvasSlotClass : panelSlotClass,
                       Numbered(inCanvas ? STR("CanvasPanelSlot") : STR("PanelSlot"), 0), root);
    // These properties link the objects both ways: the child finds its slot, and the slot finds
    // its panel and its child. Code walking the widgets through reflection depends on them.
    SetObjectProperty(child, u"Slot", slot);
    SetObjectProperty(slot, u"Parent", root);
    SetObjectProperty(slot, u"Content", child);
  }
  // The same links are stored again in the maps. BoxOf, GetChildAt and the canvas functions read
  // the maps and not the properties, so the two must be kept in step.
  std::lock_guard lock(W().lock);
  W().ownerOfRoot[root] = widget;
  W().built[widget] = {root, child};
  // A root without a child still gets an entry, an empty list.
  W().children[root] = child != nullptr ? std::vector<U::UObject*>{child} : std::vector<U::UObject*>{};
  if (child != nullptr) {
    W().slotOf[child] = slot;
    W().parentOf[child] = root;
    W().contentOf[slot] = child;
    // Decides whether GetDynamicMaterial will hand out a material for this child.
    W().drawsMaterial[child] = tree.material;
    if (inCanvas) W().canvas[slot] = WidgetLibrary::CanvasLayout{};
  }
}

}  // namespace

// Declares the UMG types and their functions, then records the classes that other methods look up.
// Structs come before the functions that pass them and super classes before their subclasses,
// since each declaration takes pointers to earlier ones. It returns the UserWidget class and has
// to run again after ResetWidgetLibrary.
U::UClass* WidgetLibrary::Install(WorldBuilder& world) {
  using K = PropertyKind;
  U::UObject* umg = world.Package(u"/Script/UMG");
  U::UObject* core = world.Package(u"/Script/CoreUObject");
  U::UObject* slate = world.Package(u"/Script/SlateCore");
  U::UScriptStruct* vector = world.Struct(core, u"Vector2D", {{u"X", K::Double}, {u"Y", K::Double}});
  // Fills in a struct property whose type was already declared. The flags matter only for out
  // parameters such as those of AbsoluteToViewport.
  auto structSpec = [](const char16_t* name, U::UScriptStruct* type, std::uint64_t flags = 0) {
    PropertySpec spec{name, K::Struct};
    spec.structType = type;
    spec.flags = flags;
    return spec;
  };
  U::UScriptStruct* geometry = world.Struct(
      slate, u"Geometry",
      {structSpec(u"LocalSize", vector), {u"Scale", K::Double}, structSpec(u"AbsolutePosition", vector)});
  U::UScriptStruct* margin = world.Struct(
      slate, u"Margin", {{u"Left", K::Float}, {u"Top", K::Float}, {u"Right", K::Float}, {u"Bottom", K::Float}});
  U::UScriptStruct* anchors = world.Struct(world.Package(u"/Script/Slate"), u"Anchors",
                                           {structSpec(u"Minimum", vector), structSpec(u"Maximum", vector)});
  U::UScriptStruct* anchorData = world.Struct(
      umg, u"AnchorData",
      {structSpec(u"Offsets", margin), structSpec(u"Anchors", anchors), structSpec(u"Alignment", vector)});

  U::UClass* panelSlot = world.Class(umg, u"PanelSlot", nullptr, {{u"Parent", K::Object}, {u"Content", K::Object}});
  U::UClass* widget =
      world.Class(umg, u"Widget", nullptr, {{u"bIsFocusable", K::Bool}, {u"Slot", K::Object, -1, 1, panelSlot}});
  // With no inputs the return value is at offset 0. GeometryOf locks for itself, so the handler
  // does not.
  world.Function(widget, u"GetCachedGeometry", {structSpec(u"ReturnValue", geometry)},
                 [](U::UObject* self, void* p) { At<GeometryData>(p, 0) = GeometryOf(self); }, u"ReturnValue");
  world.Function(widget, u"SetVisibility", {{u"InVisibility", K::UInt8}}, [](U::UObject* self, void* p) {
    std::lock_guard lock(W().lock);
    W().visibility[self] = At<std::uint8_t>(p, 0);
  });
  world.Function(widget, u"GetVisibility", {{u"ReturnValue", K::UInt8}},
                 [](U::UObject* self, void* p) { At<std::uint8_t>(p, 0) = Visibility(self); }, u"ReturnValue");
  world.Function(widget, u"RemoveFromParent", {}, [](U::UObject* self, void*) {
    std::lock_guard lock(W().lock);
    // Only the viewport list and the focus are changed. The viewport slot is kept, so a widget
    // added again later appears where it was placed before.
    std::erase_if(W().viewport, [self](const InViewport& e) { return e.widget == self; });
    // Focus must not stay on a widget that has left the screen.
    if (W().focus == self) W().focus = nullptr;
  });
  world.Function(widget, u"SetKeyboardFocus", {}, [](U::UObject* self, void*) {
    std::lock_guard lock(W().lock);
    W().focus = self;
  });
  world.Function(widget, u"HasKeyboardFocus", {{u"ReturnValue", K::Bool}},
                 [](U::UObject* self, void* p) {
                   std::lock_guard lock(W().lock);
                   At<std::uint8_t>(p, 0) = W().focus == self ? 1 : 0;
                 },
                 u"ReturnValue");

  U::UClass* panel = world.Class(umg, u"PanelWidget", widget);
  world.Function(panel, u"GetChildAt", {{u"Index", K::Int32}, {u"ReturnValue", K::Object}},
                 [](U::UObject* self, void* p) {
                   std::lock_guard lock(W().lock);
                   // A panel without an entry gets an empty list here, so each index on it answers
                   // null.
                   const auto& children = W().children[self];
                   const std::int32_t index = At<std::int32_t>(p, 0);
                   // The index takes 4 bytes and the pointer needs 8-byte alignment, so the return
                   // value is at 8. A negative index is tested before the cast, which would
                   // otherwise turn it into a huge positive one.
                   At<U::UObject*>(p, 8) =
                       index >= 0 && static_cast<std::size_t>(index) < children.size() ? children[index] : nullptr;
                 },
                 u"ReturnValue");
  U::UClass* canvasPanel = world.Class(umg, u"CanvasPanel", panel);
  U::UClass* canvasSlot = world.Class(umg, u"CanvasPanelSlot", panelSlot);
  world.Function(canvasSlot, u"SetLayout", {structSpec(u"InLayoutData", anchorData)}, [](U::UObject* self, void* p) {
    const AnchorBlock block = At<AnchorBlock>(p, 0);
    std::lock_guard lock(W().lock);
    // The entry is edited in place so that its autoSize, which is not part of AnchorData, survives
    // a new layout.
    CanvasLayout& layout = W().canvas[self];
    for (int i = 0; i < 4; ++i) layout.anchors[i] = block.anchors[i];
    for (int i = 0; i < 4; ++i) layout.offsets[i] = block.offsets[i];
    layout.alignment[0] = block.alignment[0];
    layout.alignment[1] = block.alignment[1];
  });
  world.Function(canvasSlot, u"GetLayout", {structSpec(u"ReturnValue", anchorData)},
                 [](U::UObject* self, void* p) {
                   // CanvasSlot takes the lock, so this handler must not. It returns a default
                   // layout if none is stored for the slot.
                   const CanvasLayout layout = CanvasSlot(self);
                   AnchorBlock block{};
                   for (int i = 0; i < 4; ++i) block.anchors[i] = layout.anchors[i];
                   // The engine's margins are floats and the stored offsets are doubles. Values
                   // that came in through SetLayout return unchanged, since they were floats to
                   // begin with.
                   for (int i = 0; i < 4; ++i) block.offsets[i] = static_cast<float>(layout.offsets[i]);
                   block.alignment[0] = layout.alignment[0];
                   block.alignment[1] = layout.alignment[1];
                   At<AnchorBlock>(p, 0) = block;
                 },
                 u"ReturnValue");
  world.Function(canvasSlot, u"SetAutoSize", {{u"InbAutoSize", K::Bool}}, [](U::UObject* self, void* p) {
    std::lock_guard lock(W().lock);
    // Only an axis whose anchors coincide is affected, as Place shows.
    W().canvas[self].autoSize = At<std::uint8_t>(p, 0) != 0;
  });

  U::UObject* engine = world.Package(u"/Script/Engine");
  U::UClass* material = world.Class(engine, u"MaterialInstanceDynamic", nullptr);
  world.Function(material, u"SetTextureParameterValue", {{u"ParameterName", K::Name}, {u"Value", K::Object}},
                 [](U::UObject* self, void* p) {
                   const std::u16string name(hly::ToU16(At<U::FName>(p, 0).ToString()));
                   std::lock_guard lock(W().lock);
                   // The name fills the first 8 bytes, so the texture pointer is at 8. Setting a
                   // parameter again replaces its value, and a stored null reads the same through
                   // TextureParameter as one that was not set.
                   W().textureParameters[self][name] = At<U::UObject*>(p, 8);
                 });
  U::UClass* image = world.Class(umg, u"Image", widget);
  world.Function(image, u"GetDynamicMaterial", {{u"ReturnValue", K::Object}},
                 [material](U::UObject* self, void* p) {
                   // Cleared first, so that an image whose brush has no material answers null
                   // through the early return.
                   At<U::UObject*>(p, 0) = nullptr;
                   std::uint32_t n;
                   {
                     std::lock_guard lock(W().lock);
                     if (!W().drawsMaterial[self]) return;
                     // An image keeps its first material, so later calls return the same object
                     // with the parameters already set on it.
                     if (auto it = W().materials.find(self); it != W().materials.end()) {
                       At<U::UObject*>(p, 0) = it->second;
                       return;
                     }
                     // The number is reserved under the lock, and the object is then made with the
                     // lock released.
                     n = W().materialsMade++;
                   }
                   // The image is the outer of its material. The class is captured by value
                   // because Install's locals are gone when this runs.
                   U::UObject* made = WorldBuilder{}.Object(material, Numbered(STR("MaterialInstanceDynamic"), n), self);
                   std::lock_guard lock(W().lock);
                   W().materials[self] = made;
                   At<U::UObject*>(p, 0) = made;
                 },
                 u"ReturnValue");

  U::UClass* tree = world.Class(umg, u"WidgetTree", nullptr, {{u"RootWidget", K::Object, -1, 1, widget}});
  U::UClass* user = world.Class(umg, u"UserWidget", widget, {{u"WidgetTree", K::Object, -1, 1, tree}});
  world.Function(user, u"AddToViewport", {{u"ZOrder", K::Int32}}, [](U::UObject* self, void* p) {
    std::lock_guard lock(W().lock);
    const bool listed =
        std::any_of(W().viewport.begin(), W().viewport.end(), [self](const InViewport& e) { return e.widget == self; });
    // Adding a listed widget again changes nothing, not even its Z order.
    if (listed) return;
    W().viewport.push_back({self, At<std::int32_t>(p, 0)});
    // A slot given by SetWidgetSlot beforehand is kept. Otherwise anchors 0, 0, 1, 1 with zero
    // offsets make the widget fill the viewport.
    if (!W().slots.contains(self)) W().slots[self] = Slot{{0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0}, At<std::int32_t>(p, 0)};
  });
  world.Function(user, u"IsInViewport", {{u"ReturnValue", K::Bool}},
                 [](U::UObject* self, void* p) {
                   std::lock_guard lock(W().lock);
                   At<std::uint8_t>(p, 0) = std::any_of(W().viewport.begin(), W().viewport.end(),
                                                        [self](const InViewport& e) { return e.widget == self; });
                 },
                 u"ReturnValue");

  U::UClass* library = world.Class(umg, u"WidgetBlueprintLibrary", nullptr);
  world.Function(library, u"Create",
                 {{u"WorldContextObject", K::Object},
                  {u"WidgetType", K::Class},
                  {u"OwningPlayer", K::Object},
                  {u"ReturnValue", K::Object}},
                 [](U::UObject*, void* p) {
                   // Three 8-byte parameters come first, so the return value is at 24. It is
                   // cleared at once, so each refusal below answers null.
                   At<U::UObject*>(p, 24) = nullptr;
                   if (At<U::UObject*>(p, 0) == nullptr) {
                     hly::standin::ReportViolation("UE4SS: Create without a world context");
                     return;
                   }
                   auto* type = At<U::UClass*>(p, 8);
                   U::UClass* base;
                   std::uint32_t n;
                   {
                     std::lock_guard lock(W().lock);
                     // Read from the state at call time, since Install stores the class only after
                     // this handler has been declared.
                     base = W().userWidget;
                     // The number is taken before the type is checked, so a refused type uses one
                     // up: after a refusal at 0 the next widget ends in "_1".
                     n = W().made++;
                   }
                   // The order matters: null is ruled out first, then the object must itself be a
                   // class before it is compared with UserWidget.
                   if (type == nullptr || !type->IsA(U::UClass::StaticClass()) || !type->IsChildOf(base)) return;
                   U::UObject* made = WorldBuilder{}.Object(type, Numbered(type->GetName(), n));
                   // The tree is complete before the widget is returned, so a caller can find its
                   // root and child straight away.
                   BuildTree(made, type);
                   At<U::UObject*>(p, 24) = made;
                 },
                 u"ReturnValue");
  world.Function(library, u"SetFocusToGameViewport", {}, [](U::UObject*, void*) {
    std::lock_guard lock(W().lock);
    // The game viewport is no widget here, so giving it the focus means that no widget has it.
    W().focus = nullptr;
  });

  // The viewport slot in the engine's layout: Anchors (4 doubles), Offsets (4 floats), Alignment
  // (2 doubles), ZOrder.
  U::UScriptStruct* slotStruct = world.Struct(umg, u"GameViewportWidgetSlot",
                                              {{u"Anchors", K::Struct, 0, 1, nullptr, nullptr, K::Int32, K::Int32, 32},
                                               {u"Offsets", K::Struct, 32, 1, nullptr, nullptr, K::Int32, K::Int32, 16},
                                               {u"Alignment", K::Struct, 48, 1, nullptr, nullptr, K::Int32, K::Int32, 16},
                                               {u"ZOrder", K::Int32, 64}});
  // The slot struct declares its offsets outright: 32 bytes of anchors, 16 of offsets and 16 of
  // alignment put ZOrder at 64. The C++ Slot must have the same layout, because the two functions
  // below copy it byte for byte.
  auto slotSpec = [slotStruct](const char16_t* name) {
    PropertySpec spec{name, K::Struct};
    spec.structType = slotStruct;
    return spec;
  };
  U::UClass* subsystem = world.Class(umg, u"GameViewportSubsystem", nullptr);
  world.Function(subsystem, u"GetWidgetSlot", {{u"Widget", K::Object}, slotSpec(u"ReturnValue")},
                 [](U::UObject*, void* p) {
                   // ViewportSlot locks for itself and gives a default Slot for a widget that has
                   // none.
                   const Slot slot = ViewportSlot(At<U::UObject*>(p, 0));
                   std::memcpy(static_cast<std::uint8_t*>(p) + 8, &slot, sizeof slot);
                 },
                 u"ReturnValue");
  world.Function(subsystem, u"SetWidgetSlot", {{u"Widget", K::Object}, slotSpec(u"Slot")}, [](U::UObject*, void* p) {
    Slot slot;
    std::memcpy(&slot, static_cast<std::uint8_t*>(p) + 8, sizeof slot);
    std::lock_guard lock(W().lock);
    // The widget need not be in the viewport yet, so a slot can be set before AddToViewport. The Z
    // order in the viewport list is separate and is not changed here.
    W().slots[At<U::UObject*>(p, 0)] = slot;
  });
  world.Object(subsystem, u"GameViewportSubsystem_0");

  U::UClass* layout = world.Class(umg, u"WidgetLayoutLibrary", nullptr);
  world.Function(layout, u"GetViewportScale", {{u"WorldContextObject", K::Object}, {u"ReturnValue", K::Float}},
                 [](U::UObject*, void* p) {
                   std::lock_guard lock(W().lock);
                   // The world context takes the first 8 bytes and is not checked here.
                   At<float>(p, 8) = W().scale;
                 },
                 u"ReturnValue");
  PropertySpec sizeReturn{u"ReturnValue", K::Struct};
  sizeReturn.structType = vector;
  world.Function(layout, u"GetViewportSize", {{u"WorldContextObject", K::Object}, sizeReturn},
                 [](U::UObject*, void* p) {
                   if (At<U::UObject*>(p, 0) == nullptr) return;  // no world: the engine answers 0, 0
                   std::lock_guard lock(W().lock);
                   At<double>(p, 8) = W().viewportWidth;
                   At<double>(p, 16) = W().viewportHeight;
                 },
                 u"ReturnValue");
  world.Function(layout, u"GetMousePositionOnPlatform", {structSpec(u"ReturnValue", vector)},
                 [](U::UObject*, void* p) {
                   std::lock_guard lock(W().lock);
                   // The position is given back exactly as SetCursor stored it, without origin or
                   // scale.
                   At<double>(p, 0) = W().cursorX;
                   At<double>(p, 8) = W().cursorY;
                 },
                 u"ReturnValue");

  // SlateBlueprintLibrary over the stand-in's geometry: sizes, local to desktop, desktop to viewport.
  U::UClass* slateLibrary = world.Class(umg, u"SlateBlueprintLibrary", nullptr);
  const PropertySpec geometryParam = structSpec(u"Geometry", geometry);
  world.Function(slateLibrary, u"GetAbsoluteSize", {geometryParam, structSpec(u"ReturnValue", vector)},
                 [](U::UObject*, void* p) {
                   const GeometryData g = At<GeometryData>(p, 0);
                   // The geometry fills the first 40 bytes, so the result starts at 40. A local
                   // width of 200 at scale 1.5 gives 300 pixels.
                   At<double>(p, 40) = g.localWidth * g.scale;
                   At<double>(p, 48) = g.localHeight * g.scale;
                 },
                 u"ReturnValue");
  world.Function(slateLibrary, u"GetLocalSize", {geometryParam, structSpec(u"ReturnValue", vector)},
                 [](U::UObject*, void* p) {
                   const GeometryData g = At<GeometryData>(p, 0);
                   At<double>(p, 40) = g.localWidth;
                   At<double>(p, 48) = g.localHeight;
                 },
                 u"ReturnValue");
  world.Function(slateLibrary, u"LocalToAbsolute",
                 {geometryParam, structSpec(u"LocalCoordinate", vector), structSpec(u"ReturnValue", vector)},
                 [](U::UObject*, void* p) {
                   const GeometryData g = At<GeometryData>(p, 0);
                   // The local point is at 40 and the result at 56. With absoluteX 100 and scale
                   // 2, local 10 becomes 120.
                   At<double>(p, 56) = g.absoluteX + At<double>(p, 40) * g.scale;
                   At<double>(p, 64) = g.absoluteY + At<double>(p, 48) * g.scale;
                 },
                 u"ReturnValue");
  world.Function(slateLibrary, u"AbsoluteToViewport",
                 {{u"WorldContextObject", K::Object}, structSpec(u"AbsoluteDesktopCoordinate", vector),
                  structSpec(u"PixelPosition", vector, U::CPF_OutParm),
                  structSpec(u"ViewportPosition", vector, U::CPF_OutParm)},
                 [](U::UObject*, void* p) {
                   // The out parameters are not written when the call is refused.
                   if (At<U::UObject*>(p, 0) == nullptr) {
                     hly::standin::ReportViolation("UE4SS: AbsoluteToViewport without a world context");
                     return;
                   }
                   std::lock_guard lock(W().lock);
                   // The desktop point is at 8, the pixel result at 24 and the viewport result at
                   // 40. With origin 100 and scale 1.5, desktop 400 gives pixel 300 and viewport
                   // 200.
                   const double x = At<double>(p, 8) - W().originX;
                   const double y = At<double>(p, 16) - W().originY;
                   At<double>(p, 24) = x;
                   At<double>(p, 32) = y;
                   At<double>(p, 40) = x / W().scale;
                   At<double>(p, 48) = y / W().scale;
                 });
  world.Function(slateLibrary, u"ScreenToWidgetLocal",
                 {{u"WorldContextObject", K::Object}, geometryParam, structSpec(u"ScreenPosition", vector),
                  structSpec(u"LocalCoordinate", vector, U::CPF_OutParm), {u"bIncludeWindowPosition", K::Bool}},
                 [](U::UObject*, void* p) {
                   if (At<U::UObject*>(p, 0) == nullptr) {
                     hly::standin::ReportViolation("UE4SS: ScreenToWidgetLocal without a world context");
                     return;
                   }
                   // After the 8-byte context come the geometry at 8, the screen point at 48, the
                   // local result at 64 and the flag at 80.
                   const GeometryData g = At<GeometryData>(p, 8);
                   double x = At<double>(p, 48);
                   double y = At<double>(p, 56);
                   // Without the flag the point is relative to the viewport, so the origin is
                   // added to bring it into the same desktop space as the geometry. With the flag
                   // it is taken as a desktop position already.
                   if (At<std::uint8_t>(p, 80) == 0) {
                     std::lock_guard lock(W().lock);
                     x += W().originX;
                     y += W().originY;
                   }
                   // The reverse of LocalToAbsolute: desktop 120 with absoluteX 100 and scale 2
                   // gives local 10.
                   At<double>(p, 64) = (x - g.absoluteX) / g.scale;
                   At<double>(p, 72) = (y - g.absoluteY) / g.scale;
                 });

  // Taken only here because the declarations above do not touch the state; their handlers lock
  // when they are called.
  std::lock_guard lock(W().lock);
  W().userWidget = user;
  // These are the classes BuildTree and UmgClass find by name. The function libraries and the
  // viewport subsystem are not among them, so UmgClass answers null for those.
  for (U::UClass* c : {widget, panel, canvasPanel, image, panelSlot, canvasSlot, tree, user, material}) {
    W().classes[hly::ToU16(c->GetName())] = c;
  }
  return user;
}

std::vector<WidgetLibrary::InViewport> WidgetLibrary::Viewport() {
  std::lock_guard lock(W().lock);
  // A copy in the order the widgets were added, not sorted by Z order.
  return W().viewport;
}

std::uint8_t WidgetLibrary::Visibility(const U::UObject* widget) {
  std::lock_guard lock(W().lock);
  auto it = W().visibility.find(widget);
  // A widget whose visibility was not set reads as 0.
  return it == W().visibility.end() ? 0 : it->second;
}

WidgetLibrary::Slot WidgetLibrary::ViewportSlot(const U::UObject* widget) {
  std::lock_guard lock(W().lock);
  auto it = W().slots.find(widget);
  return it == W().slots.end() ? Slot{} : it->second;
}

// Widgets already on screen follow the new size at the next geometry query. The scale is a
// divisor, so it must not be zero.
void WidgetLibrary::SetViewport(double width, double height, float scale) {
  std::lock_guard lock(W().lock);
  W().viewportWidth = width;
  W().viewportHeight = height;
  W().scale = scale;
}

// Moves absolute positions but not the boxes within the viewport, so LaidOut gives the same
// rectangle for a laid-out widget.
void WidgetLibrary::SetViewportOrigin(double x, double y) {
  std::lock_guard lock(W().lock);
  W().originX = x;
  W().originY = y;
}

void WidgetLibrary::SetTree(U::UClass* widgetClass, Tree tree) {
  std::lock_guard lock(W().lock);
  // Used by widgets created from now on, including those of subclasses without a tree of their
  // own. Existing widgets keep the tree they were built with.
  W().trees[widgetClass] = tree;
}

WidgetLibrary::Built WidgetLibrary::TreeOf(const U::UObject* userWidget) {
  std::lock_guard lock(W().lock);
  auto it = W().built.find(userWidget);
  return it == W().built.end() ? Built{} : it->second;
}

U::UClass* WidgetLibrary::UmgClass(const std::u16string& name) {
  std::lock_guard lock(W().lock);
  auto it = W().classes.find(name);
  return it == W().classes.end() ? nullptr : it->second;
}

U::UObject* WidgetLibrary::TextureParameter(const U::UObject* material, const std::u16string& parameter) {
  std::lock_guard lock(W().lock);
  auto it = W().textureParameters.find(material);
  if (it == W().textureParameters.end()) return nullptr;
  auto value = it->second.find(parameter);
  return value == it->second.end() ? nullptr : value->second;
}

// Only looks the material up. It does not make one, so the answer is null until GetDynamicMaterial
// has been called on the image.
U::UObject* WidgetLibrary::DynamicMaterial(const U::UObject* image) {
  std::lock_guard lock(W().lock);
  auto it = W().materials.find(image);
  return it == W().materials.end() ? nullptr : it->second;
}

WidgetLibrary::CanvasLayout WidgetLibrary::CanvasSlot(const U::UObject* widgetOrSlot) {
  std::lock_guard lock(W().lock);
  const U::UObject* slot = widgetOrSlot;
  // A child widget is translated to its slot. Anything else is taken to be a slot already, so both
  // kinds of pointer work.
  if (auto it = W().slotOf.find(widgetOrSlot); it != W().slotOf.end()) slot = it->second;
  auto it = W().canvas.find(slot);
  return it == W().canvas.end() ? CanvasLayout{} : it->second;
}

WidgetLibrary::Rect WidgetLibrary::LaidOut(const U::UObject* widget) {
  // GeometryOf locks and unlocks by itself, so it has to be called before the lock is taken here.
  const GeometryData g = GeometryOf(widget);
  std::lock_guard lock(W().lock);
  // Taking the origin off again leaves pixels from the viewport's corner, with the size scaled to
  // pixels too.
  return {g.absoluteX - W().originX, g.absoluteY - W().originY, g.localWidth * g.scale, g.localHeight * g.scale};
}

void WidgetLibrary::SetCursor(double x, double y) {
  std::lock_guard lock(W().lock);
  W().cursorX = x;
  W().cursorY = y;
}

U::UObject* WidgetLibrary::KeyboardFocus() {
  std::lock_guard lock(W().lock);
  return W().focus;
}

// Puts the state back to the defaults in WidgetState. The maps have to be emptied along with the
// world's objects, or a new object at a reused address would inherit an old one's slot, visibility
// or material.
void ResetWidgetLibrary() {
  std::lock_guard lock(W().lock);
  W().viewport.clear();
  W().visibility.clear();
  W().focus = nullptr;
  W().made = 0;
  // Create compares against this class, so Install must store it again before widgets can be made.
  W().userWidget = nullptr;
  W().slots.clear();
  W().viewportWidth = 1920;
  W().viewportHeight = 1080;
  W().scale = 1.0f;
  W().originX = W().originY = 0;
  W().cursorX = W().cursorY = 0;
  W().classes.clear();
  W().trees.clear();
  W().ownerOfRoot.clear();
  W().built.clear();
  W().slotOf.clear();
  W().parentOf.clear();
  W().contentOf.clear();
  W().children.clear();
  W().canvas.clear();
  W().drawsMaterial.clear();
  W().materials.clear();
  W().textureParameters.clear();
  W().materialsMade = 0;
}

}  // namespace hly::standin::ue
