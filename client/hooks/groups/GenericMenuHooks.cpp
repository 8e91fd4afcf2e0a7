/*
 * Stops two of the game's menus from opening, chosen by file name, and passes other calls on to
 * the game. A blocked call returns 0 without reaching it.
 */
#include <cstring>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/hooks/HookGroups.h"
#include "client/engine/detours/HookThreadState.h"

namespace Keel::Hooks {

namespace generic_menu {

constexpr std::uint64_t kShowGenericMenu = Game::Offsets::ShowGenericMenu;
using ShowFn = std::uint64_t(GAME_CALL*)(const char*, void*, void*, void*);
ShowFn g_show = nullptr;

std::uint64_t GAME_CALL ShowGenericMenu(const char* file, void* a, void* b, void* c) {
  if (file == nullptr) return g_show(file, a, b, c);
  // Blocked only while the suppress depth is above zero; at other times this popup opens normally.
  if (t_questPopupSuppressDepth > 0 && std::strcmp(file, "quest_added.xml") == 0) {
    Core::Log(Core::kLogDefault, "[GenericMenu] Suppressed the quest popup menu.");
    return 0;
  }
  // Blocked at all times. The comparison is exact, so a name with a folder in front would pass.
  if (std::strcmp(file, "skill_perk.xml") == 0) return 0;
  return g_show(file, a, b, c);
}

}  // namespace generic_menu

HookGroup MakeGenericMenuHooks(const HookContext&) {
  HookGroup group;
  group.AddDetourHook<&generic_menu::ShowGenericMenu>(generic_menu::kShowGenericMenu, &generic_menu::g_show,
                                                      HLY_W("ShowGenericMenu"), true);
  return group;
}

}  // namespace Keel::Hooks
