// Float encodings of the relay wire, shared byte for byte by the server and the client libraries:
// quantized step codes, angles as fractions of a turn and IEEE 754 half floats. Pure functions on
// values; the byte-level reads and writes live with the server's byte reader and writer.
#pragma once

#include <cstdint>

namespace Halyard {

// Plain single-precision vectors as components and RPC payloads carry them (x first).
struct Vector2 {
  float x = 0, y = 0;
  friend bool operator==(const Vector2&, const Vector2&) = default;
};
struct Vector3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vector3&, const Vector3&) = default;
};
struct Vector4 {
  float x = 0, y = 0, z = 0, w = 0;
  friend bool operator==(const Vector4&, const Vector4&) = default;
};
static_assert(sizeof(Vector2) == 8 && sizeof(Vector3) == 12 && sizeof(Vector4) == 16);

}  // namespace Halyard

namespace Halyard::Relay::Quantization {

// Steps of a quantized field: 2^bits - 2, so the top code is never produced. Only 8, 16 and 24
// bits are supported; other widths raise ArgumentOutOfRangeException("bits").
std::uint32_t StepsOf(int bits);

// Step code of a value for [Quantize(min, max, bits)]: 0 for NaN or at/below min, StepsOf(bits)
// at/above max, otherwise the nearest step. Generated component code calls this for every field.
std::uint32_t quantize(float value, float min, float max, int bits);

// min + (max - min) * q / steps, in double precision, rounded to float.
float Dequantize(std::uint32_t q, int bits, float min, float max);

// An angle in degrees as a bits-wide fraction of a full turn; NaN and infinities give 0, a value
// rounding up to a whole turn wraps to 0. Any width from 1 to 32 bits works.
std::uint32_t QuantizeAngle(int bits, float degrees);

// The angle of a code, in [-180, 180).
float DequantizeAngle(std::uint32_t q, int bits);

// Absolute angular distance in degrees, 0 to 180 (NaN when either input is NaN).
float AngleDistance(float a, float b);

// IEEE 754 binary16, round to nearest with ties to even. Overflow saturates to +/-65504 (0x7BFF)
// instead of infinity; every NaN becomes the quiet NaN 0x7E00 with its sign.
std::uint16_t ToHalfBits(float value);

// Exact conversion back, subnormal halves included; NaN payloads are kept.
float FromHalfBits(std::uint16_t bits);

}  // namespace Halyard::Relay::Quantization
