#include <gtest/gtest.h>

#include "hly/ms_printf.h"
#include "hly/text.h"

namespace {

TEST(Text, Utf8AndUtf16RoundTripAndInvalidBytesBecomeReplacement) {
  EXPECT_EQ(hly::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), (hly::WString{u'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(hly::Utf16ToUtf8(hly::WString{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(hly::Utf8ToUtf16("x\xFFy"), (hly::WString{u'x', 0xFFFD, u'y'}));
  EXPECT_EQ(hly::Utf16ToUtf8(hly::WString{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(hly::WidenBytes("\xE9"), (hly::WString{0xE9}));
  EXPECT_EQ(hly::NarrowLowBytes(hly::WString{0x1E9, u'b'}), "\xE9" "b");
}

TEST(MsPrintf, FormatsTheGamesConversionsFromItsVariadicConvention) {
  const char16_t wide[] = u"w\u00e9";
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {hly::MsFormat("%d|%5d|%-4d|%05d", -12, 34, 5, -6), "-12|   34|5   |-0006"},
      {hly::MsFormat("%u %x %X %#x", 4000000000u, 255u, 255u, 16u), "4000000000 ff FF 0x10"},
      {hly::MsFormat("%lld %I64u %zu", -5LL, 18446744073709551615ULL, std::size_t{7}), "-5 18446744073709551615 7"},
      {hly::MsFormat("%s|%.2s|%6s|%ls", "abc", "abc", "ab", wide), "abc|ab|    ab|w\xC3\xA9"},
      {hly::MsFormat("%c%c %% %hd", 'o', 'k', 70000), "ok % 4464"},
      {hly::MsFormat("%.3f %g %*d", 1.5, 0.25, 4, 7), "1.500 0.25    7"},
      {hly::MsFormat("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {hly::MsFormat("%q end"), "%q end"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
