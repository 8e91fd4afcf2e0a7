/*
 * Fixes the byte format of NativeString64 and NativeString256: a count byte, a form byte, then the
 * content. Helpers turn a string into bytes, read it back, or capture the error together with the
 * reader's position. The tests use them to compare exact bytes, to round-trip full strings and to
 * check how malformed input is refused.
 */
#include "server/core/native_string_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/errors.hpp"

using namespace Quenby::Native::Container;
using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {

template <typename S>
Bytes wire(const S& s) {
  ByteWriter w;
  NetSerializationExtensions::Serialize(s, w);
  return Bytes(w.data(), w.data() + w.size());
}

template <typename S>
S read(const Bytes& bytes, std::size_t* consumed = nullptr) {
  ByteReader r(bytes.data(), bytes.size());
  S s = NetSerializationExtensions::Deserialize<S>(r);
  if (consumed) *consumed = r.position();
  return s;
}

template <typename S>
std::pair<std::string, std::size_t> failure(const Bytes& bytes) {
  // The reader is declared outside the try block so that its position can still be read after the
  // exception.
  ByteReader r(bytes.data(), bytes.size());
  try {
    NetSerializationExtensions::Deserialize<S>(r);
  } catch (const Halyard::InvalidOperationException& e) {
    return {e.what(), r.position()};
  }
  return {"no error", r.position()};
}

}  // namespace

TEST(NativeStringWire, WritesWorkedExamples) {
  // Form 0 is UTF-8 and form 1 UTF-16, both with a byte count. Form 2 sends UTF-16 whose units are
  // all below 0x80 as one byte each and counts units, so "abc" takes 3 content bytes and not 6. An
  // empty UTF-16 string also uses form 2.
  const std::vector<std::pair<NativeString256, Bytes>> cases = {
      {NativeString256("abc", true), {0x03, 0x02, 0x61, 0x62, 0x63}},
      {NativeString256("abc", false), {0x03, 0x00, 0x61, 0x62, 0x63}},
      {NativeString256(), {0x00, 0x00}},
      {NativeString256("", true), {0x00, 0x02}},
      // a and U+00E9: not every unit below 0x80, so form 1 with the byte count.
      {NativeString256("a\xC3\xA9", true), {0x04, 0x01, 0x61, 0x00, 0xE9, 0x00}},
      {NativeString256("a\xC3\xA9", false), {0x03, 0x00, 0x61, 0xC3, 0xA9}},
      // U+0100 has a zero low byte but a non-zero high byte.
      {NativeString256("\xC4\x80", true), {0x02, 0x01, 0x00, 0x01}},
  };
  for (const auto& [s, bytes] : cases) {
    EXPECT_EQ(wire(s), bytes);
    std::size_t consumed = 0;
    EXPECT_EQ(read<NativeString256>(bytes, &consumed), s);
    EXPECT_EQ(consumed, bytes.size());
  }
  EXPECT_EQ(wire(NativeString64("abc", true)), (Bytes{0x03, 0x02, 0x61, 0x62, 0x63}));
}

TEST(NativeStringWire, OddLengthUtf16IsNeverCompacted) {
  const std::uint8_t odd[] = {0x61, 0x00, 0x62};
  // Three bytes do not divide into 16-bit units, so they are sent unchanged as form 1 with count
  // 3.
  EXPECT_EQ(wire(NativeString64(odd, 3, true)), (Bytes{0x03, 0x01, 0x61, 0x00, 0x62}));
}

TEST(NativeStringWire, CompactFormWidensBackToUtf16) {
  // The last byte, 0xEE, lies beyond the count of 2 and must be left unread.
  const NativeString256 s = read<NativeString256>({0x02, 0x02, 0x68, 0x69, 0xEE});
  EXPECT_EQ(s, NativeString256("hi", true));
  EXPECT_EQ(s.form, 1);
  // The length is in bytes after widening: two units make 4.
  EXPECT_EQ(s.length, 4);
  // A compact byte of 0x80 or more is still widened as it is (the writer never sends one).
  EXPECT_EQ(read<NativeString64>({0x01, 0x02, 0xE9}), NativeString64("\xC3\xA9", true));
}

TEST(NativeStringWire, FullCapacityRoundTrips) {
  for (const NativeString256& s : {NativeString256(std::string(254, 'u'), false),
                                   NativeString256(std::string(127, 'w'), true),
                                   NativeString256(std::string(84, '\0') + std::string(1, 'x'), true)}) {
    EXPECT_EQ(read<NativeString256>(wire(s)), s);
  }
  const NativeString64 big(std::string(31, 'z'), true);
  // The 31 units fill all 62 bytes in memory but travel as 31 bytes after the two-byte header.
  EXPECT_EQ(wire(big).size(), 33u);
  EXPECT_EQ(read<NativeString64>(wire(big)), big);
}

TEST(NativeStringWire, RefusesMalformedDataWithExactMessages) {
  struct Case {
    Bytes bytes;
    bool small;
    std::string message;
    std::size_t position;  // where the reader is left
  };
  Bytes full256 = {0x80, 0x02};
  // The capacity applies to the widened size. These 128 content bytes would grow to 256, two more
  // than the 254 that fit.
  full256.resize(2 + 128, 0x41);
  const std::vector<Case> cases = {
      {{}, false, "The stream ends before a NativeString256's length and form", 0},
      {{0x05}, true, "The stream ends before a NativeString64's length and form", 0},
      {{0x00, 0x03}, true, "Unknown NativeString64 form 3", 2},
      {{0x00, 0xFF}, false, "Unknown NativeString256 form 255", 2},
      {full256, false, "A NativeString256 of 256 bytes exceeds its capacity of 254", 2},
      {{0xFF, 0x00}, false, "A NativeString256 of 255 bytes exceeds its capacity of 254", 2},
      {{0x3F, 0x01}, true, "A NativeString64 of 63 bytes exceeds its capacity of 62", 2},
      {{0x20, 0x02}, true, "A NativeString64 of 64 bytes exceeds its capacity of 62", 2},
      {{0x05, 0x00, 0x61, 0x62, 0x63}, false, "The stream ends inside a NativeString256: it needs 5 bytes and has 3", 2},
      {{0x02, 0x02, 0x61}, true, "The stream ends inside a NativeString64: it needs 2 bytes and has 1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto [message, position] = c.small ? failure<NativeString64>(c.bytes) : failure<NativeString256>(c.bytes);
    EXPECT_EQ(message, c.message);
    // A header that is cut short leaves the reader at 0, even if one byte was there. Later
    // failures leave it at 2, past the header with no content consumed.
    EXPECT_EQ(position, c.position);
  }
}

TEST(NativeStringWire, ReadsConsecutiveStrings) {
  ByteWriter w;
  NetSerializationExtensions::Serialize(NativeString256("L_TestSpace", true), w);
  NetSerializationExtensions::Serialize(NativeString256("3,-4", false), w);
  // Nothing separates the two strings, so the second read succeeds only if the first stopped
  // exactly at its own end.
  ByteReader r(w.bytes());
  EXPECT_EQ(NetSerializationExtensions::Deserialize<NativeString256>(r).ToManaged(), "L_TestSpace");
  EXPECT_EQ(NetSerializationExtensions::Deserialize<NativeString256>(r), NativeString256("3,-4", false));
  EXPECT_TRUE(r.atEnd());
}
