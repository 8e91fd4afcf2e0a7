/*
 * Checks the float encodings: scalars mapped to integer codes over a range, angles mapped to codes
 * that wrap, and 16-bit half floats. Each pair of functions is tested with fixed codes in one
 * direction and decoded values in the other. The half decoder is checked against plain arithmetic
 * for all 65536 patterns, and finite ones must also encode back to the same bits.
 */
#include "native/float_encoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "native/errors.hpp"

namespace Q = Halyard::Relay::Quantization;

namespace {

// 2^20, so the range from -kWorld to kWorld is 2^21 wide.
constexpr float kWorld = 1048576.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(Quantization, StepsOfSupportedWidthsAndRefusesOthers) {
  // The step count is 2^bits - 2, for example 256 - 2 = 254. Being even, it gives the middle of a
  // range its own code: 127 of 254.
  EXPECT_EQ(Q::StepsOf(8), 254u);
  EXPECT_EQ(Q::StepsOf(16), 65534u);
  EXPECT_EQ(Q::StepsOf(24), 16777214u);
  for (int bits : {0, 7, 12, 32, -8}) {
    try {
      Q::StepsOf(bits);
      // Reached when no error was thrown, which would otherwise pass unnoticed.
      FAIL() << bits;
    } catch (const Halyard::ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.paramName(), "bits");
      EXPECT_EQ(e.message(), "Quantized fields use 8, 16 or 24 bits.");
    }
  }
  EXPECT_THROW(Q::quantize(0.5f, 0, 1, 12), Halyard::ArgumentOutOfRangeException);
  EXPECT_THROW(Q::Dequantize(1, 12, 0, 1), Halyard::ArgumentOutOfRangeException);
}

TEST(Quantization, ScalarCodes) {
  struct Case {
    float value, min, max;
    int bits;
    std::uint32_t code;
  };
  // Values outside the range and infinities clamp to the nearer end, and NaN becomes code 0.
  // Inside it, the scaled value is rounded: 0.004 * 254 = 1.016 gives 1.
  const Case cases[] = {
      {-kWorld, -kWorld, kWorld, 24, 0},
      {kWorld, -kWorld, kWorld, 24, 16777214},
      {0.0f, -kWorld, kWorld, 24, 8388607},
      {kNaN, -kWorld, kWorld, 24, 0},
      {1073741824.0f, -kWorld, kWorld, 24, 16777214},
      {-kInf, -kWorld, kWorld, 24, 0},
      {kInf, -kWorld, kWorld, 24, 16777214},
      {0.5f, 0, 1, 8, 127},  // 0.5 * 254 = 127 exactly
      {0.004f, 0, 1, 8, 1},
      {-0.25f, 0, 1, 8, 0},
      {2.0f, 0, 1, 8, 254},
      {0.25f, 0, 1, 16, 16384},  // 16383.5 rounds up
  };
  for (const auto& c : cases) EXPECT_EQ(Q::quantize(c.value, c.min, c.max, c.bits), c.code) << c.value;
}

TEST(Quantization, DequantizeInvertsWithinHalfAStep) {
  // Both ends of the range must come back exactly, not just within tolerance.
  EXPECT_EQ(Q::Dequantize(0, 24, -kWorld, kWorld), -kWorld);
  EXPECT_EQ(Q::Dequantize(16777214, 24, -kWorld, kWorld), kWorld);
  EXPECT_EQ(Q::Dequantize(127, 8, 0, 1), 0.5f);
  // A code above the steps is never written but decodes beyond max.
  EXPECT_GT(Q::Dequantize(255, 8, 0, 1), 1.0f);
  // 2097152 / 16777214 is about 0.125, so a value may move by about 0.0625. The 1e-3 below is
  // slack on top of that.
  const double step = 2.0 * kWorld / 16777214;
  for (float v : {-1048000.5f, -3.25f, 0.125f, 12345.678f, 1048575.0f}) {
    const float back = Q::Dequantize(Q::quantize(v, -kWorld, kWorld, 24), 24, -kWorld, kWorld);
    EXPECT_LE(std::fabs(static_cast<double>(back) - v), step / 2 + 1e-3) << v;
  }
}

// With 16 bits a full turn is 65536 codes, and angles wrap instead of clamping. 359.999 scales to
// about 65535.8, rounds to 65536 and wraps to 0. -90 counts as 270, and 270 / 360 * 65536 = 49152.
// Decoding returns the upper half as negative angles, so 32768 comes back as -180, not 180.
TEST(Quantization, Angles) {
  EXPECT_EQ(Q::QuantizeAngle(16, 359.999f), 0u);
  EXPECT_EQ(Q::QuantizeAngle(16, -90.0f), 49152u);
  EXPECT_EQ(Q::DequantizeAngle(49152, 16), -90.0f);
  EXPECT_EQ(Q::QuantizeAngle(16, 180.0f), 32768u);
  EXPECT_EQ(Q::DequantizeAngle(32768, 16), -180.0f);
  EXPECT_EQ(Q::QuantizeAngle(16, 90.0f), 16384u);
  EXPECT_EQ(Q::QuantizeAngle(16, 450.0f), 16384u);
  EXPECT_EQ(Q::QuantizeAngle(16, -720.0f), 0u);
  // Infinity has no direction, so it becomes 0 like NaN, where the scalar encoder would clamp it.
  EXPECT_EQ(Q::QuantizeAngle(16, kNaN), 0u);
  EXPECT_EQ(Q::QuantizeAngle(16, kInf), 0u);
  EXPECT_EQ(Q::QuantizeAngle(8, -kInf), 0u);
  EXPECT_EQ(Q::DequantizeAngle(16384, 16), 90.0f);
  EXPECT_EQ(Q::DequantizeAngle(0, 16), 0.0f);
  EXPECT_EQ(Q::DequantizeAngle(65535, 16), static_cast<float>(-360.0 / 65536));
  // The argument order differs: QuantizeAngle takes the width first, DequantizeAngle takes it
  // second.
  EXPECT_THROW(Q::QuantizeAngle(0, 1.0f), Halyard::ArgumentOutOfRangeException);
  EXPECT_THROW(Q::DequantizeAngle(0, 33), Halyard::ArgumentOutOfRangeException);
}

TEST(Quantization, AngleDistance) {
  // The plain difference is 340, but the shorter way round is 360 - 340 = 20.
  EXPECT_EQ(Q::AngleDistance(10, 350), 20.0f);
  EXPECT_EQ(Q::AngleDistance(350, 10), 20.0f);
  EXPECT_EQ(Q::AngleDistance(-170, 170), 20.0f);
  EXPECT_EQ(Q::AngleDistance(0, 180), 180.0f);
  EXPECT_EQ(Q::AngleDistance(720, 0), 0.0f);
  // NaN is passed on here, not replaced by 0 as in QuantizeAngle.
  EXPECT_TRUE(std::isnan(Q::AngleDistance(kNaN, 0)));
}

TEST(HalfFloat, ToHalfBits) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const float tiny = std::ldexp(1.0f, -25);
  // Finite values too large for a half stop at 0x7BFF (65504), so infinity codes come from
  // infinite input alone. Near 1.0 neighbouring halves are 2^-10 apart, which makes 1 + 2^-11 an
  // exact tie.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {70000.0f, 0x7BFF},
      {-70000.0f, 0xFBFF},
      {65520.0f, 0x7BFF},  // rounding would reach infinity
      {1e30f, 0x7BFF},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {kNaN, 0x7E00},
      {-kNaN, 0xFE00},
      {std::bit_cast<float>(0x7F800001u), 0x7E00},  // signalling NaN becomes quiet
      {tiny, 0x0000},                                 // exactly half the smallest subnormal: tie to even
      {std::nextafter(tiny, 1.0f), 0x0001},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},  // 1.5 ulp: tie to even goes up
      {std::ldexp(1.0f, -26), 0x0000},
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
      {std::ldexp(1023.0f, -24), 0x03FF},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},                        // tie, even stays
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},                        // tie, odd rounds up
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},  // just above tie
      {0.1f, 0x2E66},
      {std::bit_cast<float>(0x00000001u), 0x0000},  // float subnormal
  };
  // The raw bits are printed as well, because different NaNs look the same as text.
  for (const auto& c : cases)
    EXPECT_EQ(Q::ToHalfBits(c.value), c.bits) << c.value << " " << std::hex << std::bit_cast<std::uint32_t>(c.value);
}

TEST(HalfFloat, FromHalfBitsIsExactForEveryPattern) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = Q::FromHalfBits(static_cast<std::uint16_t>(h));
    // Five exponent bits above ten mantissa bits.
    const std::uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 31) {
      if (m == 0) {
        ASSERT_TRUE(std::isinf(f)) << h;
      } else {
        ASSERT_TRUE(std::isnan(f)) << h;
        // The ten payload bits sit at the top of the float's 23 mantissa bits, hence the shift by
        // 13.
        ASSERT_EQ((std::bit_cast<std::uint32_t>(f) >> 13) & 0x3FF, m) << "payload kept " << h;
      }
      ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0);
      // Infinities and NaNs stop here, as the formula below covers finite values.
      continue;
    }
    // Exponent 0 means a subnormal, m * 2^-24. Otherwise the hidden bit adds 1024: 0x3C00 has e =
    // 15 and m = 0, giving 1024 * 2^-10 = 1.
    const double expected = e == 0 ? sign * std::ldexp(static_cast<double>(m), -24)
                                   : sign * std::ldexp(1024.0 + m, static_cast<int>(e) - 25);
    ASSERT_EQ(static_cast<double>(f), expected) << h;
    // -0.0 equals 0.0 in the comparison above, so the sign needs its own check.
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    // Every finite half survives the round trip.
    ASSERT_EQ(Q::ToHalfBits(f), h) << h;
  }
}

}  // namespace
