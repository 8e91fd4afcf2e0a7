// Bookkeeping of the menu freezes that the menu-freeze hooks keep from the game during gameplay,
// so the shared world runs on behind menus.
#pragma once

#include <cstdint>

namespace RC::Unreal {
class FName;
}

namespace Keel::Hooks {

// A freeze of the game with `reason` (null reads "<null>"): true when it is bypassed (counted and
// not passed on), which happens only for the menu-state handler's reason during gameplay. Logs
// either way.
bool BypassFreeze(const RC::Unreal::FName* reason, bool freezeOlderEngine, bool inGameplay);
// An unfreeze: true when it releases one bypassed freeze of that reason (not passed on).
bool BypassUnfreeze(const RC::Unreal::FName* reason);

// Some bypassed freeze is outstanding. Any thread.
bool IsOriginalGameFrozen();
// A finished load drops what is still outstanding, logging how many.
void ClearStaleBypassedFreezes();

// The thread that last entered the game's update, and whether `threadId` is that thread.
void NoteGameUpdateThread(std::uint32_t threadId);
bool IsGameUpdateThread(std::uint32_t threadId);

}  // namespace Keel::Hooks

namespace Keel::Hooks {
// The game's own IsMenuMode, bypassing the detour; false until the hook was installed once.
bool IsMenuModeUnhooked();
}  // namespace Keel::Hooks
