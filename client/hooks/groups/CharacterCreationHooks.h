// The character creation group's combining rule, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Keel::Hooks {

inline constexpr std::size_t kAttributeCount = 8;
inline constexpr std::size_t kSkillCount = 21;

// A trained value s kept across a menu visit: the change from the open value o to the freshly
// calculated n is added to s; a rise stops at 100, or at s when s is already above it.
std::uint8_t CombineStat(std::uint8_t start, std::uint8_t open, std::uint8_t now);

// The session outlives every group; a test starts from none.
void ResetCharacterCreationSessionForTesting();

}  // namespace Keel::Hooks
