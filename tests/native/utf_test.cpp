#include "native/utf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Halyard::Text;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

}  // namespace

TEST(Utf, WellFormedTextRoundTrips) {
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},                      // 2-byte sequence
      {"\xE2\x82\xAC", u"\u20AC"},                  // 3-byte sequence
      {"\xEF\xBF\xBF", u"\uFFFF"},                  // last of the basic plane
      {"\xF0\x9F\x98\x80", u"\U0001F600"},          // surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},          // highest scalar
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded NUL is text
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_TRUE(isValidUtf8(utf8));
    EXPECT_EQ(utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(utf16Length(utf8), utf16.size());
    EXPECT_EQ(utf8Length(utf16), utf8.size());
  }
}

// Each maximal ill-formed subpart becomes exactly one U+FFFD, as the managed runtime decodes.
TEST(Utf, IllFormedUtf8BecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
    std::size_t firstBad;
  };
  const std::vector<Case> cases = {
      {"\x80", rep(1), 0},                                 // stray continuation
      {"a\xBF\x80z", "a" + rep(2) + "z", 1},               // two stray continuations
      {"\xC0\xAF", rep(2), 0},                             // overlong lead bytes are never valid
      {"\xC1\xBF", rep(2), 0},
      {"\xE0\x80\xAF", rep(3), 0},                         // overlong 3-byte: E0 needs A0..BF next
      {"\xED\xA0\x80", rep(3), 0},                         // encoded surrogate
      {"\xF0\x80\x80\x80", rep(4), 0},                     // overlong 4-byte
      {"\xF4\x90\x80\x80", rep(4), 0},                     // above U+10FFFF
      {"\xF5\x80", rep(2), 0},                             // invalid lead
      {"\xFF", rep(1), 0},
      {"\xE2\x82", rep(1), 0},                             // truncated: one subpart
      {"\xF0\x9F\x98", rep(1), 0},                         // truncated 4-byte at the end
      {"\xE2\x82z", rep(1) + "z", 0},                      // truncated by an ASCII byte
      {"\xF0\x9F\x98\xC3\xA9", rep(1) + "\xC3\xA9", 0},    // truncated, then a good sequence
      {"ok\xC3", "ok" + rep(1), 2},                        // cut at the very end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(findInvalidUtf8(c.in), c.firstBad);
    EXPECT_EQ(sanitizeUtf8(c.in), c.out);
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(c.in)), c.out);
    EXPECT_EQ(utf16Length(c.in), utf8ToUtf16(c.in).size());
  }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacement) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {std::u16string(1, char16_t(0xD800)), rep(1)},
      {std::u16string(1, char16_t(0xDC00)), rep(1)},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, rep(2)},  // reversed pair
      {std::u16string{char16_t(0xD83D), u'a'}, rep(1) + "a"},
      {std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00)}, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf16ToUtf8(in), out);
    EXPECT_EQ(utf8Length(in), out.size());
  }
}

TEST(Utf, Utf16LittleEndianBytesDecodeAtAnyAlignmentAndLength) {
  // "a", U+1F600, "b" as UTF-16LE, placed at an odd address.
  const std::vector<std::uint8_t> buffer = {0xEE, 0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x62, 0x00};
  const std::span<const std::uint8_t> bytes(buffer.data() + 1, 8);
  EXPECT_EQ(utf16LeToUtf8(bytes), "a\xF0\x9F\x98\x80" "b");
  // A dangling odd byte is ill-formed.
  EXPECT_EQ(utf16LeToUtf8(bytes.first(3)), "a" + rep(1));
  EXPECT_EQ(utf16LeToUtf8({}), "");
}

TEST(Utf, Utf16LittleEndianKeepsPairsAcrossItsInternalChunks) {
  // Long enough to span several internal chunks, with a pair straddling each boundary.
  std::u16string text;
  for (int i = 0; i < 600; ++i) text += (i % 2 == 0) ? std::u16string(u"x") : std::u16string(u"\U0001F600");
  std::vector<std::uint8_t> bytes(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  for (std::size_t cut = 250; cut < 262; ++cut) {
    const auto part = std::span<const std::uint8_t>(bytes).first(cut * 2);
    EXPECT_EQ(utf16LeToUtf8(part), utf16ToUtf8(std::u16string_view(text).substr(0, cut)));
  }
}

TEST(Utf, BoundedEncodersReportWhatDoesNotFit) {
  char16_t small16[2];
  EXPECT_EQ(utf8ToUtf16("ab", std::span<char16_t>(small16)), 2u);
  EXPECT_EQ(utf8ToUtf16("abc", std::span<char16_t>(small16)), kNoFit);
  char16_t one[1];
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80", std::span<char16_t>(one)), kNoFit);  // a pair needs two
  char small8[3];
  EXPECT_EQ(utf16ToUtf8(u"\u20AC", std::span<char>(small8)), 3u);
  EXPECT_EQ(utf16ToUtf8(u"a\u20AC", std::span<char>(small8)), kNoFit);
}
