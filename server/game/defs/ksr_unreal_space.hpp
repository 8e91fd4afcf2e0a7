// Mapping from the host game's space to the engine's: units, axes, yaw and exterior cell grid.
// All arithmetic is in 32-bit floats, one multiplication per component, so every peer gets the same bits.
#pragma once

#include <cstdint>

#include "native/float_encoding.hpp"

namespace Halyard::Relay::Common::Corvale {

struct KsrUnrealSpace {
  // The float nearest 10/7 (bits 0x3FB6DB6E).
  static constexpr float CentimetersPerKsrUnit = 1.4285714626312256f;
  static constexpr float UnrealYawOffsetDegrees = -90.0f;
  static constexpr float KsrUnitsPerExteriorCell = 4096.0f;

  // The y axis flips; x and z keep their sign.
  static Vector3 ToUnrealLocation(Vector3 ksrPosition) noexcept;
  // Not wrapped into any range.
  static float ToUnrealYawDegrees(float ksrRotationZRadians) noexcept;
  // floor(c / 4096) saturated to int32; NaN gives 0.
  static std::int32_t ToExteriorCellCoordinate(float ksrCoordinate) noexcept;
};

}  // namespace Halyard::Relay::Common::Corvale
