/*
 * Reads the menus open on screen into plain data: texts, buttons and list entries, each placed as
 * a fraction of the game window. CollectMenus picks the active menus and walks each widget tree;
 * WalkWidget decides what becomes a part, and AddPart asks the engine for its geometry and state.
 * MenusJson and ChooseUiPart then work on that result alone, without touching widgets. The
 * geometry functions are looked up once and kept in unlocked shared state, so walks must not
 * overlap.
 */
#include "client/snippets/agent/UiReader.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include <Unreal/FProperty.hpp>
#include <Unreal/FScriptArray.hpp>
#include <Unreal/FText.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/Property/FArrayProperty.hpp>
#include <Unreal/Property/FStructProperty.hpp>
#include <Unreal/Property/FTextProperty.hpp>
#include <Unreal/UScriptStruct.hpp>
#include <Unreal/UStruct.hpp>

#include <fmt/format.h>

#include "client/snippets/agent/AgentJson.h"
#include "client/snippets/agent/EngineCalls.h"
#include "client/snippets/agent/GameWindow.h"
#include "hly/platform.h"
#include "hly/text.h"

namespace Keel::GameAgent {

using RC::Unreal::FArrayProperty;
using RC::Unreal::FProperty;
using RC::Unreal::FStructProperty;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;
using RC::Unreal::UStruct;

namespace {

// Size of the stack buffer that holds a called function's parameters and return value. FitsBlock
// refuses functions that need more, because the call would write past the end.
constexpr std::size_t kParamsBytes = 512;
using ParamBlock = std::array<std::uint8_t, kParamsBytes>;

UFunction* FindFunctionByPath(const RC::CharType* path) {
  return RC::Unreal::UObjectGlobals::StaticFindObject<UFunction*>(nullptr, nullptr, path);
}

// The block is zeroed and large enough for the function, or the function is not to be called.
bool FitsBlock(const UFunction* function) { return function != nullptr && function->GetParmsSize() <= kParamsBytes; }

FProperty* PropertyOf(UObject* object, const RC::CharType* name) {
  return object->GetPropertyByNameInChain(name);
}

// On failure out is left untouched, so callers set the value they want for a missing property
// beforehand. Only the size is compared, not the property's type: T has to match what the named
// property really holds.
template <typename T>
bool ReadValue(UObject* object, const RC::CharType* name, T& out) {
  FProperty* property = PropertyOf(object, name);
  if (property == nullptr || property->GetSize() < static_cast<std::int32_t>(sizeof(T))) return false;
  std::memcpy(&out, property->ContainerPtrToValuePtr<void>(object), sizeof(T));
  return true;
}

UObject* ObjectValue(UObject* object, const RC::CharType* name) {
  UObject* value = nullptr;
  return ReadValue(object, name, value) ? value : nullptr;
}

// Guards the loops over engine memory: a negative count, or one above the capacity, means the
// address does not hold a usable array, and throwing beats reading through it.
const RC::Unreal::FScriptArray& CheckedArray(const void* address) {
  const auto& array = *static_cast<const RC::Unreal::FScriptArray*>(address);
  if (array.Num() < 0 || array.Num() > array.Max()) {
    throw std::runtime_error("Array failed invariants check, ArrayNum exceeds ArrayMax.");
  }
  return array;
}

void AppendPointers(const void* arrayAddress, std::vector<UObject*>& out) {
  const RC::Unreal::FScriptArray& array = CheckedArray(arrayAddress);
  const auto* items = static_cast<UObject* const*>(array.GetData());
  for (std::int32_t i = 0; i < array.Num(); ++i) {
    if (items[i] != nullptr) out.push_back(items[i]);
  }
}

// Collapsed (1), Hidden (2) or all but transparent: nothing of it is on screen.
bool IsShown(UObject* widget) {
  // A widget that lacks either property counts as shown. Other visibility values pass, and an
  // opacity of 0.05 hides the widget while 0.06 does not.
  std::uint8_t visibility = 0;
  if (ReadValue(widget, HLY_W("Visibility"), visibility) && (visibility == 1 || visibility == 2)) return false;
  float opacity = 1;
  return !(ReadValue(widget, HLY_W("RenderOpacity"), opacity) && opacity <= 0.05f);
}

bool IsTextWidget(const UObject* widget) {
  return IsOfClass(widget, HLY_W("TextBlock")) || IsOfClass(widget, HLY_W("RichTextBlock"));
}

// Gives the direct children to descend into, which are stored differently by widget family: a user
// widget has one root in its tree, a panel has slots with content, and a list keeps its live entry
// widgets in a pool. A widget of none of these classes has no children here.
std::vector<UObject*> WidgetChildren(UObject* widget) {
  std::vector<UObject*> children;
  if (IsOfClass(widget, HLY_W("UserWidget"))) {
    UObject* tree = ObjectValue(widget, HLY_W("WidgetTree"));
    if (UObject* root = tree != nullptr ? ObjectValue(tree, HLY_W("RootWidget")) : nullptr; root != nullptr) {
      children.push_back(root);
    }
    return children;
  }
  if (IsOfClass(widget, HLY_W("PanelWidget"))) {
    if (FProperty* slotsProperty = PropertyOf(widget, HLY_W("Slots")); slotsProperty != nullptr) {
      std::vector<UObject*> slots;
      AppendPointers(slotsProperty->ContainerPtrToValuePtr<void>(widget), slots);
      // Stays -1 for a panel that is not a switcher, or when the index cannot be read, and then
      // all slots count. With an index of 1 and three slots only slots[1] is followed, as a
      // switcher shows one page at a time.
      std::int32_t active = -1;
      if (IsOfClass(widget, HLY_W("WidgetSwitcher"))) ReadValue(widget, HLY_W("ActiveWidgetIndex"), active);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (active >= 0 && static_cast<std::size_t>(active) != i) continue;
        if (UObject* content = ObjectValue(slots[i], HLY_W("Content")); content != nullptr) children.push_back(content);
      }
    }
  }
  if (IsOfClass(widget, HLY_W("ListViewBase"))) {
    FProperty* pool = PropertyOf(widget, HLY_W("EntryWidgetPool"));
    if (pool != nullptr && pool->IsA<FStructProperty>()) {
      auto* structure = static_cast<FStructProperty*>(pool)->GetStruct();
      FProperty* active = structure != nullptr ? FindPropertyByName(structure, HLY_W("ActiveWidgets")) : nullptr;
      if (active != nullptr && active->IsA<FArrayProperty>()) {
        // Two nested offsets: the inner call finds the pool struct within the widget, the outer
        // one finds the ActiveWidgets array within that struct.
        AppendPointers(active->ContainerPtrToValuePtr<void>(pool->ContainerPtrToValuePtr<void>(widget)), children);
      }
    }
  }
  return children;
}

// Returns an empty string for a missing or non-FText property and for text that is only
// whitespace, which callers treat as nothing to report. Otherwise the ends are trimmed and inner
// newlines become spaces: " Play\nNow " gives "Play Now".
std::string ReadWidgetText(UObject* widget) {
  FProperty* property = PropertyOf(widget, HLY_W("Text"));
  if (property == nullptr || !property->IsA<RC::Unreal::FTextProperty>()) return {};
  std::string text = hly::U8(property->ContainerPtrToValuePtr<RC::Unreal::FText>(widget)->ToString());
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Looked separates "not searched yet" from "searched and not found", so a function the engine
// lacks is not searched for again with each part.
struct GeometryFunctions {
  bool Looked = false;
  UFunction* CachedGeometry = nullptr;
  UFunction* LocalToAbsolute = nullptr;
  UFunction* AbsoluteSize = nullptr;
};
GeometryFunctions g_geometry;

struct Vector2 {
  double X = 0, Y = 0;
};

// A library function's two-component result: doubles from a 16-byte return value, else floats.
bool CallVectorFunction(Brig::Unreal::UFunctionCaller& caller, UFunction* function, const std::uint8_t* geometry,
                        std::int32_t geometrySize, bool withLocal, Vector2& out) {
  if (!FitsBlock(function)) return false;
  FProperty* geometryParam = FindPropertyByName(function, HLY_W("Geometry"));
  FProperty* result = FindPropertyByName(function, HLY_W("ReturnValue"));
  // The geometry is copied as raw bytes from one function's result into another's parameter, so
  // both must have exactly the same size.
  if (geometryParam == nullptr || result == nullptr || geometryParam->GetSize() != geometrySize) return false;
  if (withLocal && FindPropertyByName(function, HLY_W("LocalCoordinate")) == nullptr) return false;
  // The zeroed block also supplies the LocalCoordinate argument: it stays (0, 0), so
  // LocalToAbsolute returns the widget's top-left corner.
  ParamBlock block{};
  std::memcpy(geometryParam->ContainerPtrToValuePtr<void>(block.data()), geometry, static_cast<std::size_t>(geometrySize));
  UObject* library = caller.ResolveCached(function);
  if (library == nullptr || !InvokeCatching(library, function, block.data())) return false;
  const auto* value = result->ContainerPtrToValuePtr<std::uint8_t>(block.data());
  if (result->GetSize() == 16) {
    std::memcpy(&out.X, value, 8);
    std::memcpy(&out.Y, value + 8, 8);
  } else {
    float x = 0, y = 0;
    std::memcpy(&x, value, 4);
    std::memcpy(&y, value + 4, 4);
    out = Vector2{x, y};
  }
  return true;
}

// Made anew for each menu, except that Noted refers to one set shared by all of them. Menu must
// point at a live UiMenu for the whole walk.
struct WalkState {
  Brig::Unreal::UFunctionCaller& Caller;
  const GameWindowInfo& Window;
  std::unordered_set<const UObject*>& Noted;  // reached below some menu, over all menus
  UiMenu* Menu = nullptr;
  std::unordered_set<const UObject*> Entries;  // list-entry widgets of the current menu
};

// Adds one part to the current menu, or silently nothing when a function is missing, a call fails,
// or the widget has no real size or lies outside the window. One unreadable widget therefore does
// not end the walk.
void AddPart(WalkState& state, UObject* widget, UiPartKind kind, std::string text) {
  if (!g_geometry.Looked) {
    g_geometry.Looked = true;
    g_geometry.CachedGeometry = FindFunctionByPath(HLY_W("/Script/UMG.Widget:GetCachedGeometry"));
    g_geometry.LocalToAbsolute = FindFunctionByPath(HLY_W("/Script/UMG.SlateBlueprintLibrary:LocalToAbsolute"));
    g_geometry.AbsoluteSize = FindFunctionByPath(HLY_W("/Script/UMG.SlateBlueprintLibrary:GetAbsoluteSize"));
  }
  UFunction* cached = g_geometry.CachedGeometry;
  if (!FitsBlock(cached) || !FitsBlock(g_geometry.LocalToAbsolute) || !FitsBlock(g_geometry.AbsoluteSize)) return;
  FProperty* geometryResult = FindPropertyByName(cached, HLY_W("ReturnValue"));
  if (geometryResult == nullptr) return;
  ParamBlock block{};
  if (!InvokeCatching(widget, cached, block.data())) return;
  const auto* geometry = geometryResult->ContainerPtrToValuePtr<std::uint8_t>(block.data());
  const std::int32_t size = geometryResult->GetSize();
  Vector2 corner, extent;
  if (!CallVectorFunction(state.Caller, g_geometry.LocalToAbsolute, geometry, size, true, corner)) return;
  if (!CallVectorFunction(state.Caller, g_geometry.AbsoluteSize, geometry, size, false, extent)) return;
  const GameWindowInfo& window = state.Window;
  // Written as a negated "greater than" so that a NaN extent is rejected too. The window checks
  // keep the divisions below from dividing by zero.
  if (!(extent.X > 0.5 && extent.Y > 0.5) || window.Width <= 0 || window.Height <= 0) return;
  UiPart part;
  part.Kind = kind;
  part.Text = std::move(text);
  // Absolute position to window fraction: with Left 100 and Width 1600, a corner at 500 gives X =
  // 0.25, and an extent of 400 gives W = 0.25.
  part.X = (corner.X - window.Left) / window.Width;
  part.Y = (corner.Y - window.Top) / window.Height;
  part.W = extent.X / window.Width;
  part.H = extent.Y / window.Height;
  // Falls back to true so that a failed call does not make ChooseUiPart refuse the part as
  // disabled.
  part.Enabled = CallBoolFunction(widget, HLY_W("/Script/UMG.Widget:GetIsEnabled"), true);
  part.Focused = CallBoolFunction(widget, HLY_W("/Script/UMG.Widget:HasKeyboardFocus"), false);
  // The class test comes first because GetSelected belongs to CommonButtonBase and must not be
  // invoked on other widgets.
  part.Selected = IsOfClass(widget, HLY_W("CommonButtonBase")) &&
                  CallBoolFunction(widget, HLY_W("/Script/CommonUI.CommonButtonBase:GetSelected"), false);
  // Drops only parts wholly outside the window. One with X = -0.1 and W = 0.2 still reaches into
  // it and is kept.
  if (part.X + part.W < 0 || part.Y > 1 || part.X > 1 || part.Y + part.H < 0) return;
  state.Menu->Parts.push_back(std::move(part));
}

// Gathers the visible texts below a button or entry, depth first. The depth carries on from
// WalkWidget, so MaxWidgetDepth is measured from the menu, not from the button.
void CollectTexts(UObject* widget, int depth, std::vector<std::string>& texts) {
  if (depth > MaxWidgetDepth || widget == nullptr || !IsShown(widget)) return;
  if (IsTextWidget(widget)) {
    if (std::string text = ReadWidgetText(widget); !text.empty()) texts.push_back(std::move(text));
  }
  for (UObject* child : WidgetChildren(widget)) CollectTexts(child, depth + 1, texts);
}

void WalkWidget(UObject* widget, int depth, WalkState& state) {
  if (depth > MaxWidgetDepth || widget == nullptr || state.Menu->Parts.size() >= MaxUiParts) return;
  if (!IsShown(widget)) return;
  // The menu itself, at depth 0, is left out; otherwise CollectMenus would find every menu in the
  // set and discard them all.
  if (depth >= 1) state.Noted.insert(widget);
  UiPartKind kind;
  // Tested before the button classes, so a list entry that is also a button is reported as an
  // entry.
  if (state.Entries.contains(widget)) {
    kind = UiPartKind::Entry;
  } else if (IsOfClass(widget, HLY_W("Button")) || IsOfClass(widget, HLY_W("CommonButtonBase"))) {
    kind = UiPartKind::Button;
  } else if (IsTextWidget(widget)) {
    if (std::string text = ReadWidgetText(widget); !text.empty()) AddPart(state, widget, UiPartKind::Text, std::move(text));
    return;
  } else {
    const std::vector<UObject*> children = WidgetChildren(widget);
    // Must happen before the loop descends, since the children recognise themselves as entries by
    // this set.
    if (IsOfClass(widget, HLY_W("ListViewBase"))) state.Entries.insert(children.begin(), children.end());
    for (UObject* child : children) WalkWidget(child, depth + 1, state);
    return;
  }
  // A button or entry becomes a single part labelled with all its texts, and nothing inside it
  // becomes a part of its own. Texts "Sword" and "12" give "Sword | 12"; with no texts the part is
  // still added, with an empty label.
  std::vector<std::string> texts;
  for (UObject* child : WidgetChildren(widget)) CollectTexts(child, depth + 1, texts);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i > 0 ? " | " : "") + texts[i];
  AddPart(state, widget, kind, std::move(joined));
}

// IsActivated decides when it can be called; being in the viewport is only the answer used when
// that call is not possible.
bool IsActiveMenu(UObject* menu) {
  const bool inViewport = CallBoolFunction(menu, HLY_W("/Script/UMG.UserWidget:IsInViewport"), false);
  return CallBoolFunction(menu, HLY_W("/Script/CommonUI.CommonActivatableWidget:IsActivated"), inViewport);
}

// Changes only A to Z and leaves other UTF-8 bytes alone, so ChooseUiPart ignores case for ASCII
// letters but not for accented ones.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string UiPartKindName(UiPartKind kind) {
  switch (kind) {
    case UiPartKind::Text: return "text";
    case UiPartKind::Button: return "button";
    case UiPartKind::Entry: return "entry";
  }
  throw std::invalid_argument("Unknown UI part kind.");
}

// Walks up the superclass chain, so subclasses match as well. The name must equal the reflected
// class name exactly, and a null object is of no class.
bool IsOfClass(const UObject* object, RC::StringViewType className) {
  if (object == nullptr) return false;
  for (const UStruct* s = object->GetClass(); s != nullptr; s = s->GetSuperStruct()) {
    if (s->GetName() == className) return true;
  }
  return false;
}

FProperty* FindPropertyByName(UStruct* structure, RC::StringViewType name) {
  for (FProperty* property : structure->ForEachProperty()) {
    if (property->GetName() == name) return property;
  }
  return nullptr;
}

// Meant for functions that need no arguments, since any parameters are sent as zeros. The object
// must be of the class that owns the function; a failed lookup or call gives the fallback.
bool CallBoolFunction(UObject* object, const RC::CharType* functionPath, bool fallback) {
  UFunction* function = FindFunctionByPath(functionPath);
  if (!FitsBlock(function)) return fallback;
  FProperty* result = FindPropertyByName(function, HLY_W("ReturnValue"));
  if (result == nullptr) return fallback;
  ParamBlock block{};
  if (!InvokeCatching(object, function, block.data())) return fallback;
  return block[static_cast<std::size_t>(result->GetOffset_Internal())] != 0;
}

// The longer prefix is tried first, or "VLegacyMapMenu_C" would lose only its "V". As written it
// becomes "MapMenu", and "VPlinthMenu" becomes "PlinthMenu".
std::string MenuName(std::string_view className) {
  std::string name(className);
  if (name.size() > 6 && name.starts_with("VLegacy")) {
    name.erase(0, 7);
  } else if (name.starts_with("V")) {
    name.erase(0, 1);
  }
  if (name.size() > 1 && name.ends_with("_C")) name.resize(name.size() - 2);
  return name;
}

std::vector<UiMenu> CollectMenus(Brig::Unreal::UFunctionCaller& caller) {
  const GameWindowInfo window = FindGameWindow();
  std::vector<UObject*> found;
  RC::Unreal::UObjectGlobals::FindAllOf(HLY_W("VPlinthMenu"), found);
  std::vector<UiMenu> menus;
  std::vector<const UObject*> menuObjects;
  std::unordered_set<const UObject*> noted;
  for (UObject* menu : found) {
    if (menu == nullptr || !IsShown(menu) || !IsActiveMenu(menu)) continue;
    UiMenu entry;
    entry.Name = MenuName(hly::U8(menu->GetClass()->GetName()));
    WalkState state{caller, window, noted, &entry, {}};
    WalkWidget(menu, 0, state);
    menus.push_back(std::move(entry));
    menuObjects.push_back(menu);
  }
  // A menu reached inside another is already among that one's parts, so it is dropped here. This
  // needs a second pass because a nested menu can be found before the one that holds it; menus and
  // menuObjects share their indices for this.
  std::vector<UiMenu> outer;
  for (std::size_t i = 0; i < menus.size(); ++i) {
    if (!noted.contains(menuObjects[i])) outer.push_back(std::move(menus[i]));
  }
  return outer;
}

std::vector<UiMenu> CollectMenus() {
  // Static so that cached lookups last between calls; functions is declared first because caller
  // is built from it.
  static Brig::Unreal::ReflectionCache functions;
  static Brig::Unreal::UFunctionCaller caller(functions);
  return CollectMenus(caller);
}

std::string MenusJson(const std::vector<UiMenu>& menus) {
  std::string out = "{\"menus\": [";
  for (std::size_t m = 0; m < menus.size(); ++m) {
    if (m > 0) out += ", ";
    out += "{\"menu\": " + JsonQuote(menus[m].Name) + ", \"parts\": [";
    const std::vector<UiPart>& parts = menus[m].Parts;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const UiPart& part = parts[p];
      if (p > 0) out += ", ";
      out += fmt::format(
          "{{\"kind\": {}, \"text\": {}, \"x\": {}, \"y\": {}, \"w\": {}, \"h\": {}, \"enabled\": {}, "
          "\"selected\": {}, \"focused\": {}}}",
          JsonQuote(UiPartKindName(part.Kind)), JsonQuote(part.Text), JsonNumber(part.X), JsonNumber(part.Y),
          JsonNumber(part.W), JsonNumber(part.H), part.Enabled, part.Selected, part.Focused);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Matches without regard to ASCII case, and any exact match shuts out the partial ones. With
// "Play" and "Play Online" on screen, "Play" has one candidate, so index 1 throws; "pla" has two.
// An empty wanted text matches only parts without text. The index counts in menu and part order.
UiPart ChooseUiPart(const std::vector<UiMenu>& menus, std::string_view wanted, std::int32_t index) {
  const std::string needle = LowerAscii(std::string(wanted));
  std::vector<const UiPart*> exact, partial;
  std::string onScreen;
  for (const UiMenu& menu : menus) {
    for (const UiPart& part : menu.Parts) {
      const std::string text = LowerAscii(part.Text);
      if (text == needle) {
        exact.push_back(&part);
      } else if (!needle.empty() && needle.size() <= text.size() && text.find(needle) != std::string::npos) {
        partial.push_back(&part);
      }
      // The length is checked before appending, so the list stops growing once it passes 599 bytes
      // but the last text is never cut.
      if (onScreen.size() <= 599 && !part.Text.empty()) {
        if (!onScreen.empty()) onScreen += "; ";
        onScreen += part.Text;
      }
    }
  }
  const std::vector<const UiPart*>& candidates = exact.empty() ? partial : exact;
  if (candidates.empty()) {
    throw std::runtime_error(fmt::format("Nothing open on screen says '{}'. On screen: {}.", wanted,
                                         onScreen.empty() ? "no menu is open" : onScreen));
  }
  if (index < 0 || static_cast<std::size_t>(index) >= candidates.size()) {
    throw std::invalid_argument(
        fmt::format("'{}' is on screen {} time(s); index {} is not one of them.", wanted, candidates.size(), index));
  }
  const UiPart& chosen = *candidates[static_cast<std::size_t>(index)];
  // Checked after the index is applied, so a disabled match is reported rather than skipped in
  // favour of the next one.
  if (!chosen.Enabled) throw std::runtime_error(fmt::format("'{}' is on screen but disabled.", chosen.Text));
  return chosen;
}

// Clears Looked as well as the pointers, so the next AddPart searches for the functions again.
void ForgetUiLookupsForTesting() { g_geometry = GeometryFunctions{}; }

}  // namespace Keel::GameAgent
