/*
 * Checks the conversions between UTF-8, UTF-16 and single bytes, and two printf formatters,
 * against literal expected results. MsFormat hands back a std::string, so its rows compare
 * directly. The C runtime pair writes into a caller's buffer and reports a length, so Crt wraps
 * both calls into one CrtLine that holds what was written and what was measured. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hly/crt_printf.h"
#include "hly/ms_printf.h"
#include "hly/text.h"

namespace {

TEST(Text, Utf8AndUtf16RoundTripAndInvalidBytesBecomeReplacement) {
  EXPECT_EQ(hly::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), (hly::WString{u'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(hly::Utf16ToUtf8(hly::WString{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(hly::Utf8ToUtf16("x\xFFy"), (hly::WString{u'x', 0xFFFD, u'y'}));
  EXPECT_EQ(hly::Utf16ToUtf8(hly::WString{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(hly::WidenBytes("\xE9"), (hly::WString{0xE9}));
  // NarrowLowBytes drops the high byte, so 0x1E9 comes out as 0xE9. The expected literal is split
  // in two because b is a hex digit and would otherwise join the escape.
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

// The C runtime's printf as the stand-in gives it: a line, its length, or -1.
struct CrtLine {
  std::string text;
  int measured;
};
// Both runtime calls walk the arguments, and a walk uses the list up, so the measuring call gets a
// copy taken before anything is read.
CrtLine GAME_CALL Crt(std::size_t room, const char* format, ...) {
  GAME_VA_LIST args, copy;
  GAME_VA_START(args, format);
  GAME_VA_COPY(copy, args);
  const int measured = _vscprintf(format, copy);
  GAME_VA_END(copy);
  // The # filler shows which bytes the call left alone. A negative result returns the whole room
  // in angle brackets, as in <abc> for abcd in a room of 3.
  std::string buffer(room, '#');
  const int written = _vsnprintf(buffer.data(), room, format, args);
  GAME_VA_END(args);
  return {written < 0 ? "<" + buffer + ">" : buffer.substr(0, static_cast<std::size_t>(written)), measured};
}

TEST(CrtPrintf, TheRuntimesConversionsSpellingsAndFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CrtLine got;
    const char* text;
    int measured;
  } cases[] = {
      {Crt(32, "%ws|%wZ", u"ab", nullptr), "ab|(null)", 9},
      {Crt(32, "%hhd %hu %I64d", 300, 70000, -5LL), "44 4464 -5", 10},
      {Crt(32, "%f %E %+F", HUGE_VAL, -HUGE_VAL, nan), "inf -INF +NAN", 13},
      {Crt(32, "%f|%6.1f", -nan, 0.5), "-nan(ind)|   0.5", 16},
      {Crt(4, "%s", "abcd"), "abcd", 4},          // exactly the room: no terminator
      {Crt(3, "%s", "abcd"), "<abc>", 4},         // truncated: -1, the room filled
      {Crt(8, "%Lf %y", 1.0), "<########>", -1},  // an unknown conversion fails the whole line
      {Crt(8, "%5"), "<########>", -1},           // so does an unfinished one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.measured, c.measured) << c.text;
  }
}

}  // namespace
