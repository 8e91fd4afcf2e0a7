// What the item transfer group shares with the container-menu hooks and its tests.
#pragma once

#include <cstdint>

namespace Keel::Hooks {

struct HookContext;

// The container menu's take-all or put-all (`menu` is the running transfer's menu). False when the
// server has no part in it: a barter, the second mode, no container or base form, a container whose
// contents are not replicated. A put-all into a server container is refused; a take-all asks the
// server once per stack of the changed inventory and once for each entry's remainder and each base
// container entry, then runs the game's menu close. KSR thread.
bool RequestTransferAll(const HookContext& context, void* menu);

// One barter step's share of the gold paid for `itemsLeft` items: `count` of them cost
// count × paid / left (64-bit product); the last step takes what is left. Both values shrink.
std::int32_t SplitPaidGold(std::int32_t& paidGold, std::int32_t& itemsLeft, std::int32_t count);

}  // namespace Keel::Hooks
