// The engine's widget library (UMG) with small real effects: widgets made for the game viewport, its
// list of added widgets with their Z order, visibility and keyboard focus. Parameter blocks are in
// the engine's layout.
#include <Unreal/Core.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "hly/standin/ue4ss_widgets.h"
#include "hly/standin/violations.h"

namespace hly::standin::ue {

namespace {

struct WidgetState {
  std::mutex lock;
  std::vector<WidgetLibrary::InViewport> viewport;
  std::map<const U::UObject*, std::uint8_t> visibility;
  U::UObject* focus = nullptr;
  std::uint32_t made = 0;
  U::UClass* userWidget = nullptr;
  // Viewport slots as SetWidgetSlot last gave them (the Z order from AddToViewport until then).
  std::map<const U::UObject*, WidgetLibrary::Slot> slots;
  double viewportWidth = 1920, viewportHeight = 1080;
  float scale = 1.0f;
};
WidgetState& W() {
  static WidgetState* s = new WidgetState;
  return *s;
}

template <typename T>
T& At(void* parms, std::size_t offset) {
  return *reinterpret_cast<T*>(static_cast<std::uint8_t*>(parms) + offset);
}

}  // namespace

U::UClass* WidgetLibrary::Install(WorldBuilder& world) {
  using K = PropertyKind;
  U::UObject* umg = world.Package(u"/Script/UMG");
  U::UClass* widget = world.Class(umg, u"Widget", nullptr, {{u"bIsFocusable", K::Bool}});
  world.Function(widget, u"SetVisibility", {{u"InVisibility", K::UInt8}}, [](U::UObject* self, void* p) {
    std::lock_guard lock(W().lock);
    W().visibility[self] = At<std::uint8_t>(p, 0);
  });
  world.Function(widget, u"GetVisibility", {{u"ReturnValue", K::UInt8}},
                 [](U::UObject* self, void* p) { At<std::uint8_t>(p, 0) = Visibility(self); }, u"ReturnValue");
  world.Function(widget, u"RemoveFromParent", {}, [](U::UObject* self, void*) {
    std::lock_guard lock(W().lock);
    std::erase_if(W().viewport, [self](const InViewport& e) { return e.widget == self; });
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

  U::UClass* user = world.Class(umg, u"UserWidget", widget);
  world.Function(user, u"AddToViewport", {{u"ZOrder", K::Int32}}, [](U::UObject* self, void* p) {
    std::lock_guard lock(W().lock);
    const bool listed =
        std::any_of(W().viewport.begin(), W().viewport.end(), [self](const InViewport& e) { return e.widget == self; });
    if (listed) return;
    W().viewport.push_back({self, At<std::int32_t>(p, 0)});
    if (!W().slots.contains(self)) W().slots[self] = Slot{0, 0, 1, 1, 0, 0, 0, 0, 0, 0, At<std::int32_t>(p, 0)};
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
                     base = W().userWidget;
                     n = W().made++;
                   }
                   if (type == nullptr || !type->IsA(U::UClass::StaticClass()) || !type->IsChildOf(base)) return;
                   At<U::UObject*>(p, 24) = WorldBuilder{}.Object(type, type->GetName() + u"_" + [n] {
                     std::u16string digits;
                     for (char c : std::to_string(n)) digits.push_back(static_cast<char16_t>(c));
                     return digits;
                   }());
                 },
                 u"ReturnValue");
  world.Function(library, u"SetFocusToGameViewport", {}, [](U::UObject*, void*) {
    std::lock_guard lock(W().lock);
    W().focus = nullptr;
  });

  // The viewport slot in the engine's layout: Anchors (4 doubles), Offsets (4 floats), Alignment
  // (2 doubles), ZOrder.
  U::UScriptStruct* slotStruct = world.Struct(umg, u"GameViewportWidgetSlot",
                                              {{u"Anchors", K::Struct, 0, 1, nullptr, nullptr, K::Int32, K::Int32, 32},
                                               {u"Offsets", K::Struct, 32, 1, nullptr, nullptr, K::Int32, K::Int32, 16},
                                               {u"Alignment", K::Struct, 48, 1, nullptr, nullptr, K::Int32, K::Int32, 16},
                                               {u"ZOrder", K::Int32, 64}});
  auto slotSpec = [slotStruct](const char16_t* name) {
    PropertySpec spec{name, K::Struct};
    spec.structType = slotStruct;
    return spec;
  };
  U::UClass* subsystem = world.Class(umg, u"GameViewportSubsystem", nullptr);
  world.Function(subsystem, u"GetWidgetSlot", {{u"Widget", K::Object}, slotSpec(u"ReturnValue")},
                 [](U::UObject*, void* p) {
                   const Slot slot = ViewportSlot(At<U::UObject*>(p, 0));
                   std::memcpy(static_cast<std::uint8_t*>(p) + 8, &slot, sizeof slot);
                 },
                 u"ReturnValue");
  world.Function(subsystem, u"SetWidgetSlot", {{u"Widget", K::Object}, slotSpec(u"Slot")}, [](U::UObject*, void* p) {
    Slot slot;
    std::memcpy(&slot, static_cast<std::uint8_t*>(p) + 8, sizeof slot);
    std::lock_guard lock(W().lock);
    W().slots[At<U::UObject*>(p, 0)] = slot;
  });
  world.Object(subsystem, u"GameViewportSubsystem_0");

  U::UObject* core = world.Package(u"/Script/CoreUObject");
  U::UScriptStruct* vector = world.Struct(core, u"Vector2D", {{u"X", K::Double}, {u"Y", K::Double}});
  U::UClass* layout = world.Class(umg, u"WidgetLayoutLibrary", nullptr);
  world.Function(layout, u"GetViewportScale", {{u"WorldContextObject", K::Object}, {u"ReturnValue", K::Float}},
                 [](U::UObject*, void* p) {
                   std::lock_guard lock(W().lock);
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
  std::lock_guard lock(W().lock);
  W().userWidget = user;
  return user;
}

std::vector<WidgetLibrary::InViewport> WidgetLibrary::Viewport() {
  std::lock_guard lock(W().lock);
  return W().viewport;
}

std::uint8_t WidgetLibrary::Visibility(const U::UObject* widget) {
  std::lock_guard lock(W().lock);
  auto it = W().visibility.find(widget);
  return it == W().visibility.end() ? 0 : it->second;
}

WidgetLibrary::Slot WidgetLibrary::ViewportSlot(const U::UObject* widget) {
  std::lock_guard lock(W().lock);
  auto it = W().slots.find(widget);
  return it == W().slots.end() ? Slot{} : it->second;
}

void WidgetLibrary::SetViewport(double width, double height, float scale) {
  std::lock_guard lock(W().lock);
  W().viewportWidth = width;
  W().viewportHeight = height;
  W().scale = scale;
}

U::UObject* WidgetLibrary::KeyboardFocus() {
  std::lock_guard lock(W().lock);
  return W().focus;
}

void ResetWidgetLibrary() {
  std::lock_guard lock(W().lock);
  W().viewport.clear();
  W().visibility.clear();
  W().focus = nullptr;
  W().made = 0;
  W().userWidget = nullptr;
  W().slots.clear();
  W().viewportWidth = 1920;
  W().viewportHeight = 1080;
  W().scale = 1.0f;
}

}  // namespace hly::standin::ue
