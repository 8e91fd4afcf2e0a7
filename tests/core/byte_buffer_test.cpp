/*
 * Fixes the byte layout shared by ByteWriter and ByteReader, and how both fail. Values are written
 * in one order, compared with a literal byte list, and read back in that same order, since the
 * bytes carry no type tags. Input that is too short must raise on reading, and data that is too
 * long must be refused on writing.
 */
#include "server/core/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <array>

using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;

namespace {

TEST(ByteBuffer, PrimitivesStringsAndArraysRoundTrip) {
  ByteWriter w;
  w.put<std::uint8_t>(0xAB);
  w.put<std::int16_t>(-2);
  w.put<std::uint32_t>(0x01020304);
  w.put<float>(1.5f);
  w.put<bool>(true);
  w.putString("hé");
  w.putString("");
  const std::array<std::int32_t, 2> ints{7, -7};
  w.putArray<std::int32_t>(ints);
  const std::array<std::string, 2> strs{"a", ""};
  w.putStringArray(strs);

  // Numbers are little-endian: -2 is 0xFFFE and lands as FE FF, and 1.5f is 0x3FC00000, so 3F
  // comes last. An array count is the plain number of elements, while the count of a non-empty
  // string is one above its byte length.
  const std::vector<std::uint8_t> expected{
      0xAB, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0xC0, 0x3F, 0x01,
      0x04, 0x00, 'h',  0xC3, 0xA9,             // "hé": 3 UTF-8 bytes, count 4
      0x00, 0x00,                               // empty string
      0x02, 0x00, 0x07, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF,
      0x02, 0x00, 0x02, 0x00, 'a', 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().end()), expected);

  ByteReader r(w.bytes());
  EXPECT_EQ(r.get<std::uint8_t>(), 0xAB);
  EXPECT_EQ(r.get<std::int16_t>(), -2);
  EXPECT_EQ(r.get<std::uint32_t>(), 0x01020304u);
  EXPECT_EQ(r.get<float>(), 1.5f);
  EXPECT_TRUE(r.get<bool>());
  EXPECT_EQ(r.getString(), "hé");
  EXPECT_EQ(r.getString(), "");
  EXPECT_EQ(r.getArray<std::int32_t>(), (std::vector<std::int32_t>{7, -7}));
  EXPECT_EQ(r.getStringArray(), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(r.atEnd());
}

TEST(ByteBuffer, TruncatedInputRaisesInvalidData) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    void (*read)(ByteReader&);
  };
  // The counts promise more than follows: 0x0010 means 15 string bytes with one left, and 0xFFFF
  // elements of 8 bytes would need 524280 bytes with two left.
  const Case cases[] = {
      {"int past end", {1, 2, 3}, [](ByteReader& r) { r.get<std::uint32_t>(); }},
      {"string longer than data", {0x10, 0x00, 'a'}, [](ByteReader& r) { r.getString(); }},
      {"array count beyond data", {0xFF, 0xFF, 1, 2}, [](ByteReader& r) { r.getArray<std::uint64_t>(); }},
      {"string array count beyond data", {0xFF, 0xFF}, [](ByteReader& r) { r.getStringArray(); }},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    EXPECT_THROW(c.read(r), Halyard::InvalidDataException) << c.name;
  }
}

TEST(ByteBuffer, OverLongWritesAreRefusedBeforeWriting) {
  ByteWriter w;
  // 70000 is past 65535, the largest two-byte count. The size check at the end shows that not even
  // the count was written.
  std::vector<std::uint8_t> big(70000);
  EXPECT_THROW(w.putArray<std::uint8_t>(big), Halyard::ArgumentException);
  EXPECT_THROW(w.putString(std::string(70000, 'x')), Halyard::ArgumentException);
  EXPECT_EQ(w.size(), 0u);
}

}  // namespace
