/*
 * Converts host game positions and yaw to Unreal's, and positions to exterior cell coordinates.
 */
#include "server/game/defs/ksr_unreal_space.hpp"

#include <cmath>
#include <cstdint>

namespace Halyard::Relay::Common::Corvale {

namespace {
// 180 / pi evaluated in floats (bits 0x42652EE0), one ulp below the float nearest 180/pi.
constexpr float kDegreesPerRadian = 57.2957763671875f;
// 1 / 4096, exact.
constexpr float kCellsPerKsrUnit = 0.000244140625f;
}  // namespace

Vector3 KsrUnrealSpace::ToUnrealLocation(Vector3 p) noexcept {
  const float c = CentimetersPerKsrUnit;
  // Negating y switches between the two games' handedness.
  return {p.x * c, p.y * -c, p.z * c};
}

float KsrUnrealSpace::ToUnrealYawDegrees(float r) noexcept {
  const float degrees = r * kDegreesPerRadian;
  return degrees + UnrealYawOffsetDegrees;
}

std::int32_t KsrUnrealSpace::ToExteriorCellCoordinate(float c) noexcept {
  // Floor, not truncation: -1 lies in cell -1, and 4096 starts cell 1.
  const float f = std::floor(c * kCellsPerKsrUnit);
  // Casting NaN or an out-of-range float is undefined, so those cases return first.
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f < -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(f);
}

}  // namespace Halyard::Relay::Common::Corvale
