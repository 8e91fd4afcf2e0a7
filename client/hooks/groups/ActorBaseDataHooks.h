// The actor level rule, shared with its tests.
#pragma once

#include <cstdint>

namespace Keel::Hooks {

inline constexpr std::uint8_t kPlayerRelativeLevel = 0x80;

// The fields of the older engine's actor base data that the level rule reads.
struct ActorBaseDataLevels {
  std::uint8_t Flags;
  std::int16_t Offset;
  std::uint16_t Minimum;  // 0: none
  std::uint16_t Maximum;  // 0: none
};

// A player-relative level from the server's level: offset + level, kept within the minimum and
// maximum that are set, and at least 1.
std::uint16_t RelativeLevel(const ActorBaseDataLevels& data, std::uint16_t overrideLevel);

}  // namespace Keel::Hooks
