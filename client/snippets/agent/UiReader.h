// The game's open menus as the agent sees them: menu widgets walked through reflection into texts,
// buttons and list entries with their boxes as fractions of the game window. Game thread only.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UStruct.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::GameAgent {

enum class UiPartKind : std::int32_t { Text = 0, Button = 1, Entry = 2 };

inline constexpr std::size_t MaxUiParts = 200;
inline constexpr int MaxWidgetDepth = 48;

struct UiPart {
  UiPartKind Kind = UiPartKind::Text;
  std::string Text;
  double X = 0, Y = 0, W = 0, H = 0;  // fractions of the client width and height
  bool Enabled = true;
  bool Selected = false;
  bool Focused = false;
};

struct UiMenu {
  std::string Name;
  std::vector<UiPart> Parts;  // walk order
};

// "text", "button", "entry"; std::invalid_argument for any other value.
std::string UiPartKindName(UiPartKind kind);

// The open menus, outer ones only. Reflection that cannot be done drops a part or gives a default;
// only a widget array failing its invariant raises.
std::vector<UiMenu> CollectMenus(Brig::Unreal::UFunctionCaller& caller);
// The same with the reader's own caller, whose default objects are checked for life on each use.
std::vector<UiMenu> CollectMenus();
std::string MenusJson(const std::vector<UiMenu>& menus);
// The menu name from its class name: "VPauseMenu_C" -> "PauseMenu", "VLegacyInventory" -> "Inventory".
std::string MenuName(std::string_view className);

// The part ga_click_ui clicks: exact text matches (ASCII case-insensitive) first, else partial
// ones, the index-th in walk order. Raises the caller-facing messages when none fits.
UiPart ChooseUiPart(const std::vector<UiMenu>& menus, std::string_view wanted, std::int32_t index);

// Reflection helpers shared with the other engine readers.
bool IsOfClass(const RC::Unreal::UObject* object, RC::StringViewType className);
RC::Unreal::FProperty* FindPropertyByName(RC::Unreal::UStruct* structure, RC::StringViewType name);
// ProcessEvent with a zeroed 512-byte block; the default when the function is missing, too large,
// without ReturnValue, or throws (logged).
bool CallBoolFunction(RC::Unreal::UObject* object, const RC::CharType* functionPath, bool fallback);

// The geometry functions are looked up once per process; a test that rebuilds the world forgets them.
void ForgetUiLookupsForTesting();

}  // namespace Keel::GameAgent
