/*
 * Checks a 16-byte identifier through its text, wire, hash and ordering forms, mostly against one
 * sample whose sixteen bytes all differ, so a misplaced byte shows. The first three groups are
 * stored least significant byte first, the last eight bytes in printed order. Text and ordering
 * have to undo that storage order, while the wire form copies it as it is.
 */
#include "server/core/guid.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"

using Halyard::Core::Guid;

namespace {

// 00112233-4455-6677-8899-aabbccddeeff held in GUID byte order.
const Guid kSample(std::array<std::uint8_t, 16>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                                0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

}  // namespace

// The stored bytes 33 22 11 00 print as 00112233, and 55 44 as 4455. Leaving out the format letter
// gives the hyphenated form, but an unknown letter throws instead of falling back to it.
TEST(Guid, TextFormsPrintGroupsMostSignificantFirst) {
  EXPECT_EQ(kSample.toString('N'), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(kSample.toString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(kSample.toString('B'), "{00112233-4455-6677-8899-aabbccddeeff}");
  EXPECT_EQ(kSample.toString('P'), "(00112233-4455-6677-8899-aabbccddeeff)");
  EXPECT_EQ(Guid().toString('N'), std::string(32, '0'));
  EXPECT_THROW(kSample.toString('X'), Halyard::FormatException);
}

// parse works out the shape from the text itself and drops white space around it, whereas
// parseExact is told the shape by a letter.
TEST(Guid, ParsesEveryFormInEitherCase) {
  for (const char* text : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                           "00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-AABBCCDDEEFF}",
                           "(00112233-4455-6677-8899-aabbccddeeff)", "  00112233-4455-6677-8899-aabbccddeeff\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Guid::parse(text), kSample);
  }
  EXPECT_EQ(Guid::parseExact("00112233445566778899aabbccddeeff", 'N'), kSample);
  EXPECT_EQ(Guid::parseExact("00112233-4455-6677-8899-aabbccddeeff", 'D'), kSample);
}

TEST(Guid, RefusesMalformedText) {
  // Several entries have the right length, so a length check alone would pass them: the fourth is
  // 36 characters with its last hyphen missing, and the fifth has its first hyphen one place
  // early. The last two are 32 characters with a sign or a 0x prefix that a general number parser
  // might accept.
  for (const char* text : {"", "0011223344556677889aabbccddeeff", "00112233445566778899aabbccddeefg",
                           "00112233-4455-6677-8899aabbccddeeff0", "0011223-34455-6677-8899-aabbccddeeff",
                           "{00112233-4455-6677-8899-aabbccddeeff)", "[00112233-4455-6677-8899-aabbccddeeff]",
                           "+0112233445566778899aabbccddeeff", "0x112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Guid::tryParse(text).has_value());
    try {
      Guid::parse(text);
      ADD_FAILURE();
    } catch (const Halyard::FormatException& e) {
      EXPECT_STREQ(e.what(), "Unrecognized Guid format.");
    }
  }
  // The exact forms take nothing around them and only their own shape.
  EXPECT_FALSE(Guid::tryParseExact(" 00112233445566778899aabbccddeeff", 'N'));
  EXPECT_FALSE(Guid::tryParseExact("00112233-4455-6677-8899-aabbccddeeff", 'N'));
  EXPECT_FALSE(Guid::tryParseExact("00112233445566778899aabbccddeeff", 'D'));
  EXPECT_THROW(Guid::parseExact("00112233445566778899aabbccddeeff", 'D'), Halyard::FormatException);
}

TEST(Guid, WireFormIsTheSixteenBytesInGuidOrder) {
  Halyard::Core::ByteWriter w;
  kSample.writeTo(w);
  const std::vector<std::uint8_t> expected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::vector<std::uint8_t>(w.data(), w.data() + w.size()), expected);
  Halyard::Core::ByteReader r(w.bytes());
  EXPECT_EQ(Guid::readFrom(r), kSample);
  // One byte short is reported by kind of caller: a reader that runs out raises
  // InvalidDataException, while a span of the wrong length is an ArgumentException.
  Halyard::Core::ByteReader shortReader(expected.data(), 15);
  EXPECT_THROW(Guid::readFrom(shortReader), Halyard::InvalidDataException);
  EXPECT_THROW(Guid::fromBytes(std::span(expected).first(15)), Halyard::ArgumentException);
  EXPECT_EQ(Guid::fromBytes(expected), kSample);
}

// Each word is four stored bytes read little-endian, so the second, 55 44 77 66, becomes
// 0x66774455 and mixes groups two and three. The four together give 0x22222222.
TEST(Guid, HashIsTheXorOfTheFourWords) {
  // 0x00112233 ^ 0x66774455 ^ 0xbbaa9988 ^ 0xffeeddcc
  EXPECT_EQ(kSample.hashCode(), 0x00112233u ^ 0x66774455u ^ 0xBBAA9988u ^ 0xFFEEDDCCu);
  EXPECT_EQ(Guid().hashCode(), 0u);
}

// Comparing stored bytes would put big (00 01 00 00) before one (01 00 00 00), and comparing
// signed groups would put negative first. Earlier groups outweigh later ones, so third, whose
// first group is zero, sorts below one.
TEST(Guid, OrdersByGroupsAsUnsignedNumbers) {
  const Guid one = Guid::parse("00000001-0000-0000-0000-000000000000");       // bytes 01 00 00 00
  const Guid big = Guid::parse("00000100-0000-0000-0000-000000000000");       // bytes 00 01 00 00
  const Guid negative = Guid::parse("ffffffff-0000-0000-0000-000000000000");  // -1 as a signed group
  const Guid third = Guid::parse("00000000-0000-0001-0000-000000000000");
  const Guid tail = Guid::parse("00000000-0000-0000-0000-000000000001");
  const std::set<Guid> sorted{negative, big, one, third, tail, Guid()};
  EXPECT_EQ(std::vector<Guid>(sorted.begin(), sorted.end()),
            (std::vector<Guid>{Guid(), tail, third, one, big, negative}));
}

TEST(Guid, NewGuidsAreRandomVersion4) {
  std::unordered_set<Guid> seen;
  for (int i = 0; i < 200; ++i) {
    const Guid g = Guid::newGuid();
    EXPECT_FALSE(g.isEmpty());
    const std::string text = g.toString();
    // Index 14 is the first digit of the third group, which holds the version. Index 19 opens the
    // fourth group, where the top two bits must be 10, leaving 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(Guid::parse(text), g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
}
