// The values the movement entry mirrors that are not engine types of their own: vectors and rotators
// in the engine's layout, and the bits of a pawn's nine state booleans.
#pragma once

#include <cstdint>

namespace Keel::Control {

// Engine vectors and rotators in the engine's own layout (doubles).
struct EngineVector {
  double X = 0;
  double Y = 0;
  double Z = 0;
  bool operator==(const EngineVector&) const = default;
};
struct EngineRotator {
  double Pitch = 0;
  double Yaw = 0;
  double Roll = 0;
  bool operator==(const EngineRotator&) const = default;
};
static_assert(sizeof(EngineVector) == 24 && sizeof(EngineRotator) == 24);

// Bits of the nine state booleans of a pawn's state component, in the properties' order.
using CharacterStateFlags = std::uint16_t;
enum CharacterStateBit : std::uint16_t {
  kStateIsRunning = 1u << 0,
  kStateIsSneaking = 1u << 1,
  kStateIsSwimming = 1u << 2,
  kStateIsJumping = 1u << 3,
  kStateIsBlocking = 1u << 4,
  kStateIsStaggered = 1u << 5,
  kStateIsFalling = 1u << 6,
  kStateIsDodging = 1u << 7,
  kStateHasTorchEquipped = 1u << 8,
};
inline constexpr int kCharacterStateCount = 9;

}  // namespace Keel::Control
