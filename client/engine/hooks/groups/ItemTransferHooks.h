// What the item transfer group shares with the container-menu hooks and its tests.
#pragma once

#include <cstdint>

namespace Keel::Hooks {

// One barter step's share of the gold paid for `itemsLeft` items: `count` of them cost
// count × paid / left (64-bit product); the last step takes what is left. Both values shrink.
std::int32_t SplitPaidGold(std::int32_t& paidGold, std::int32_t& itemsLeft, std::int32_t count);

}  // namespace Keel::Hooks
