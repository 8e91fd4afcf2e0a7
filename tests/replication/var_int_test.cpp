/*
 * Pins the byte formats of the replication stream: variable-length integers, quantized values,
 * half floats and raw vectors. Most tests write a value, compare the exact bytes and read them
 * back, so that a matching mistake in writer and reader cannot cancel out. Refused input is
 * checked by exception type, and for the integers by message as well. The variable-length decoders
 * are also run with spare bytes behind the value, because they take another path when enough input
 * is left.
 */
#include "server/replication/var_int.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/replication/quantization.hpp"

namespace Halyard::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes written(const Core::ByteWriter& w) { return Bytes(w.bytes().begin(), w.bytes().end()); }

// Each byte carries seven bits, lowest first, and its high bit says that more follow. For 300 the
// low seven bits are 0x2C, written as 0xAC with the high bit set, and 300 >> 7 leaves 0x02. The
// cases sit on both sides of the points where the length grows.
TEST(VarUInt, EncodesLowGroupFirst) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
      {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    Core::ByteWriter w;
    PutVarUInt(w, c.value);
    EXPECT_EQ(written(w), c.bytes) << c.value;
    EXPECT_EQ(varUIntSize(c.value), c.bytes.size());
    Core::ByteReader r(c.bytes);
    EXPECT_EQ(GetVarUInt(r), c.value);
    EXPECT_TRUE(r.atEnd());
    // With more input behind it the decoder takes its unchecked path: same value, same length.
    Bytes padded = c.bytes;
    // 0xEE has its high bit set, so a decoder that read one byte too far would go on and miss both
    // the value and the position.
    padded.insert(padded.end(), 5, 0xEE);
    Core::ByteReader p(padded);
    EXPECT_EQ(GetVarUInt(p), c.value);
    EXPECT_EQ(p.position(), c.bytes.size());
  }
}

// Sixteen bits need at most three bytes: 65535 gives two full groups of seven, and the two bits
// left over make the final 0x03.
TEST(VarUShort, EncodesLowGroupFirst) {
  struct Case {
    std::uint16_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}}, {65535, {0xFF, 0xFF, 0x03}},
  };
  for (const auto& c : cases) {
    Core::ByteWriter w;
    PutVarUShort(w, c.value);
    EXPECT_EQ(written(w), c.bytes) << c.value;
    Core::ByteReader r(c.bytes);
    EXPECT_EQ(GetVarUShort(r), c.value);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(VarUShort{42}.ToString(), "42");
}

// Four bytes carry 28 bits, so the fifth may add four and 0x10 is the first value too large. In
// the short form the third byte may add two, which makes 0x04 the first refused. A last byte with
// its high bit set is reported as too long instead, as 0xAB shows.
TEST(VarInt, MalformedInputIsRefusedWithItsMessage) {
  struct Case {
    bool shortForm;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {false, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "A varint's fifth byte is 0x10, which goes past 32 bits"},
      {false, {0xFF, 0xFF, 0xFF, 0xFF, 0xAB}, "A varint takes more than 5 bytes"},
      {false, {0x80, 0x80, 0x80, 0x80, 0x80}, "A varint takes more than 5 bytes"},
      {false, {0x80}, "The stream ends in the middle of a varint"},
      {false, {}, "The stream ends in the middle of a varint"},
      {false, {0xFF, 0xFF, 0xFF, 0xFF}, "The stream ends in the middle of a varint"},
      {true, {0xFF, 0xFF, 0x04}, "A varint's third byte is 0x04, which goes past 16 bits"},
      {true, {0xFF, 0xFF, 0x7F}, "A varint's third byte is 0x7F, which goes past 16 bits"},
      {true, {0x80, 0x80, 0x80}, "A varint takes more than 3 bytes"},
      {true, {0x80}, "The stream ends in the middle of a varint"},
      {true, {}, "The stream ends in the middle of a varint"},
  };
  for (const auto& c : cases) {
    // Truncated input must not be padded: 0x80 followed by 0x00 is a complete encoding of zero and
    // would no longer fail.
    const bool truncated = c.message == "The stream ends in the middle of a varint";
    // Padding sends the decoder down its unchecked path; a truncated input stays as it is.
    for (std::size_t pad : {std::size_t{0}, truncated ? std::size_t{0} : std::size_t{5}}) {
      Bytes input = c.bytes;
      input.insert(input.end(), pad, 0x00);
      Core::ByteReader r(input);
      try {
        if (c.shortForm)
          GetVarUShort(r);
        else
          GetVarUInt(r);
        ADD_FAILURE() << c.message;
      } catch (const InvalidDataException& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// Eight values of five bytes take 40 of the 64 reserved, so an unchanged buffer address shows that
// nothing was reallocated.
TEST(VarInt, EncodersDoNotAllocateIntoAReusedWriter) {
  Core::ByteWriter w(64);
  const auto* before = w.buffer().data();
  for (int i = 0; i < 8; ++i) PutVarUInt(w, 0xFFFFFFFFu);
  EXPECT_EQ(w.buffer().data(), before);
}

TEST(QuantizedBytes, WidthsTakeWholeLittleEndianBytes) {
  struct Case {
    int bits;
    std::uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {8, 0xAB, {0xAB}},
      {16, 0xABCD, {0xCD, 0xAB}},
      {24, 0xABCDEF, {0xEF, 0xCD, 0xAB}},
      {24, 16777214, {0xFE, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Core::ByteWriter w;
    Quantization::PutBits(w, c.value, c.bits);
    EXPECT_EQ(written(w), c.bytes);
    Core::ByteReader r(c.bytes);
    EXPECT_EQ(Quantization::GetBits(r, c.bits), c.value);
  }
  Core::ByteWriter w;
  // Twelve bits are not a whole number of bytes. The writer must still be empty afterwards, so the
  // width is checked before a byte goes out.
  EXPECT_THROW(Quantization::PutBits(w, 1, 12), ArgumentOutOfRangeException);
  EXPECT_EQ(w.size(), 0u);
  const Bytes two{1, 2};
  Core::ByteReader r(two);
  // The width is judged before the input: 32 is refused as an argument although two bytes would be
  // too few anyway, while 24 is a valid width and fails for lack of data.
  EXPECT_THROW(Quantization::GetBits(r, 32), ArgumentOutOfRangeException);
  EXPECT_THROW(Quantization::GetBits(r, 24), InvalidDataException);
}

// Over this range 24 bits give steps of about 0.125, with 16777214 as the top value. Zero falls on
// 8388607, written FF FF 7F, and the tolerance of 0.07 is just over half a step.
TEST(QuantizedBytes, VectorsAreReadXYZ) {
  Core::ByteWriter w;
  for (float v : {-1048576.0f, 0.0f, 1048576.0f})
    Quantization::PutBits(w, Quantization::quantize(v, -1048576.0f, 1048576.0f, 24), 24);
  EXPECT_EQ(written(w), (Bytes{0, 0, 0, 0xFF, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF}));
  Core::ByteReader r(w.bytes());
  const Vector3 v = Quantization::ReadVector3(r, 24, -1048576.0f, 1048576.0f);
  EXPECT_EQ(v.x, -1048576.0f);
  EXPECT_NEAR(v.y, 0.0f, 0.07f);
  EXPECT_EQ(v.z, 1048576.0f);

  Core::ByteWriter h;
  for (float f : {1.0f, -2.0f, 0.5f}) Quantization::putHalf(h, f);
  // As half floats 1, -2 and 0.5 are 0x3C00, 0xC000 and 0x3800, each written low byte first.
  EXPECT_EQ(written(h), (Bytes{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38}));
  Core::ByteReader hr(h.bytes());
  EXPECT_EQ(Quantization::ReadHalfVector3(hr), (Vector3{1.0f, -2.0f, 0.5f}));
  Core::ByteReader hr2(h.bytes());
  EXPECT_EQ(Quantization::ReadHalfVector2(hr2), (Vector2{1.0f, -2.0f}));
}

// Negative zero is checked through its bytes, where the sign bit shows as 0x80; the comparison
// after reading could not tell it from plain zero. The two vectors use up all 28 bytes, so the
// third read must fail.
TEST(RawVectors, FourByteFloatsInOrder) {
  Core::ByteWriter w;
  Serialize(Vector3{1.0f, 2.0f, -0.0f}, w);
  Serialize(Vector4{0, 0, 0, 1.0f}, w);
  EXPECT_EQ(written(w), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0x80,  //
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}));
  Core::ByteReader r(w.bytes());
  Vector3 a;
  Vector4 b;
  Deserialize(a, r);
  Deserialize(b, r);
  EXPECT_EQ(a, (Vector3{1.0f, 2.0f, -0.0f}));
  EXPECT_EQ(b, (Vector4{0, 0, 0, 1.0f}));
  EXPECT_THROW(Deserialize(a, r), InvalidDataException);
}

}  // namespace
}  // namespace Halyard::Relay
