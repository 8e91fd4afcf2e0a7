// The engine's widget library (UMG) with small real effects: widgets made for the game viewport, its
// list of added widgets with their Z order, visibility and keyboard focus. Parameter blocks are in
// the engine's layout.
#include <Unreal/Core.hpp>

#include <algorithm>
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
  U::UClass* widget = world.Class(umg, u"Widget", nullptr);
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
    if (!listed) W().viewport.push_back({self, At<std::int32_t>(p, 0)});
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
}

}  // namespace hly::standin::ue
