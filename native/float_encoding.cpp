/*
 * Converts floats to compact integer codes and back: steps within a range, fractions of a turn,
 * and 16-bit halves. A code carries neither its width nor its range, so the decoder must be given
 * the same ones as the encoder. The step and angle arithmetic runs in double, because a float's
 * 24-bit significand leaves no room for rounding at the wider widths.
 */
#include "native/float_encoding.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "native/errors.hpp"

namespace Halyard::Relay::Quantization {
namespace {

[[noreturn]] void throwBadWidth() {
  throw ArgumentOutOfRangeException("bits", "Quantized fields use 8, 16 or 24 bits.");
}

std::uint32_t saturateToU32(double r) {
  // Written as a negated test so that NaN also lands here; casting NaN or a value of 2^32 or more
  // to an integer is undefined.
  if (!(r > 0)) return 0;
  if (r >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

void checkAngleWidth(int bits) {
  // Shifts by 0 or more than 32 bits are meaningless (and undefined); no field uses them.
  if (bits < 1 || bits > 32) throw ArgumentOutOfRangeException("bits");
}

}  // namespace

std::uint32_t StepsOf(int bits) {
  switch (bits) {
    case 8:
      return 254;
    case 16:
      return 65534;
    case 24:
      return 16777214;
    default:
      throwBadWidth();
  }
}

std::uint32_t quantize(float value, float min, float max, int bits) {
  const std::uint32_t steps = StepsOf(bits);
  if (std::isnan(value)) return 0;
  // Multiplying by the reciprocal can round differently from dividing, so rewriting this may
  // change the codes produced.
  const double t = (static_cast<double>(value) - static_cast<double>(min)) *
                   (1.0 / (static_cast<double>(max) - static_cast<double>(min)));
  if (t <= 0) return 0;
  if (t >= 1) return steps;
  // For 1 in the range 0 to 4 at 8 bits, t is 0.25, t * 254 is 63.5 and the code is 64. If min
  // equals max and value, t is NaN, passes both tests above and ends as 0.
  return saturateToU32(std::floor(t * steps + 0.5));
}

float Dequantize(std::uint32_t q, int bits, float min, float max) {
  const double steps = StepsOf(bits);
  // A code above the step count is not clamped: 255 at 8 bits decodes slightly beyond max.
  return static_cast<float>((static_cast<double>(max) - static_cast<double>(min)) * q / steps +
                            static_cast<double>(min));
}

std::uint32_t QuantizeAngle(int bits, float degrees) {
  checkAngleWidth(bits);
  if (!std::isfinite(degrees)) return 0;
  const double turns = static_cast<double>(degrees) / 360.0;
  // Subtracting the floor brings negative angles into [0, 1): -90 degrees is -0.25 turns and
  // becomes 0.75, code 192 at 8 bits.
  const double fraction = turns - std::floor(turns);
  const double n = std::ldexp(1.0, bits);
  const std::uint32_t mask =
      bits == 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint32_t{1} << bits) - 1;
  // At 8 bits, 359.9 degrees rounds to 256, which the mask folds to 0.
  return saturateToU32(std::floor(n * fraction + 0.5)) & mask;
}

float DequantizeAngle(std::uint32_t q, int bits) {
  checkAngleWidth(bits);
  const double n = std::ldexp(1.0, bits);
  const double code = q;
  // Codes from half a turn up stand for negative angles: 192 at 8 bits becomes -64, hence -90
  // degrees.
  const double turn = code < n / 2 ? code : code - n;
  return static_cast<float>(turn * 360.0 / n);
}

float AngleDistance(float a, float b) {
  const double d = std::fabs(std::fmod(static_cast<double>(a) - static_cast<double>(b), 360.0));
  return static_cast<float>(d > 180 ? 360 - d : d);
}

std::uint16_t ToHalfBits(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const auto s = static_cast<std::uint32_t>((f >> 16) & 0x8000u);
  const int e = static_cast<int>((f >> 23) & 0xFFu);
  const std::uint32_t m = f & 0x7FFFFFu;

  if (e == 255) return static_cast<std::uint16_t>(s | 0x7C00u | (m != 0 ? 0x200u : 0u));
  // Subtracting 112 moves the exponent bias from 127 to 15; 65536 has e = 143, giving 31, and
  // saturates.
  if (e - 112 >= 31) return static_cast<std::uint16_t>(s | 0x7BFFu);
  if (e - 112 >= 1) {
    std::uint32_t h = (static_cast<std::uint32_t>(e - 112) << 10) | (m >> 13);
    const std::uint32_t r = m & 0x1FFFu;
    if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++h;
    // The round-up may carry into the exponent, which is correct until it reaches infinity's
    // pattern: 65520 ties, rounds to 0x7C00 and is pulled back to 0x7BFF.
    if (h >= 0x7C00u) return static_cast<std::uint16_t>(s | 0x7BFFu);
    return static_cast<std::uint16_t>(s | h);
  }
  if (e < 102) return static_cast<std::uint16_t>(s);

  const std::uint32_t mant = m | 0x800000u;
  const int k = 126 - e;  // 14 to 24
  std::uint32_t h = mant >> k;
  const std::uint32_t r = mant & ((1u << k) - 1u);
  const std::uint32_t half = 1u << (k - 1);
  // A carry to 0x400 is already the encoding of the smallest normal half.
  if (r > half || (r == half && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(s | h);
}

float FromHalfBits(std::uint16_t bits) {
  const std::uint32_t s = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t e = (bits >> 10) & 0x1Fu;
  std::uint32_t m = bits & 0x3FFu;
  std::uint32_t out;
  if (e == 31) {
    out = s | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    out = s | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    out = s;
  } else {
    // Subnormal half: normalise into a normal float.
    std::uint32_t fe = 113;
    // Ends because m is nonzero here; m = 1 takes ten shifts and leaves fe = 103, which is 2^-24.
    while ((m & 0x400u) == 0) {
      m <<= 1;
      --fe;
    }
    out = s | (fe << 23) | ((m & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace Halyard::Relay::Quantization
