#include "native/native_string.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "native/errors.hpp"

using namespace Quenby::Native::Container;

namespace {

std::string ascii(std::size_t n) { return std::string(n, 'x'); }

// n CJK characters: 3 bytes each in UTF-8, 2 in UTF-16.
std::string cjk(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xE4\xB8\x80";
  return s;
}

template <typename S>
std::string errorOf(std::string_view text, bool utf16) {
  try {
    S s(text, utf16);
  } catch (const Halyard::InvalidOperationException& e) {
    return std::string("InvalidOperation: ") + e.what();
  } catch (const Halyard::ArgumentException& e) {
    return "Argument: " + e.paramName();
  }
  return "ok";
}

}  // namespace

TEST(NativeString, DefaultIsAllZeroEmptyUtf8) {
  const NativeString256 s;
  std::uint8_t zero[256] = {};
  EXPECT_EQ(std::memcmp(&s, zero, sizeof s), 0);
  EXPECT_EQ(s.GetHashCode(), 0u);
  EXPECT_EQ(s.ToManaged(), "");
  EXPECT_EQ(NativeString256(std::string_view(), false), s);
}

TEST(NativeString, LayoutOfBuiltStrings) {
  const NativeString256 u8("abc", false);
  EXPECT_EQ(u8.length, 3);
  EXPECT_EQ(u8.form, 0);
  EXPECT_EQ(std::memcmp(u8.payload, "abc", 3), 0);
  const NativeString64 u16("a\xC3\xA9", true);  // a, U+00E9
  EXPECT_EQ(u16.length, 4);
  EXPECT_EQ(u16.form, 1);
  const std::uint8_t expected[] = {0x61, 0x00, 0xE9, 0x00};
  EXPECT_EQ(std::memcmp(u16.payload, expected, 4), 0);
  // Bytes past the length stay zero: the client's containers compare whole values.
  for (std::size_t i = 4; i < NativeString64::Capacity; ++i) EXPECT_EQ(u16.payload[i], 0) << i;
}

TEST(NativeString, HashWorkedExamples) {
  EXPECT_EQ(NativeString256("abc", false).GetHashCode(), 192635423u);
  EXPECT_EQ(NativeStringHash256::ComputeHash(NativeString256("abc", false)), 192635423u);
  EXPECT_EQ(NativeString256("abc", true).GetHashCode(), 3275017590u);
  EXPECT_EQ(NativeString256("", true).GetHashCode(), 0u);  // the form byte is not hashed
  EXPECT_EQ(NativeString64("abc", false).GetHashCode(), 192635423u);
}

TEST(NativeString, EqualityIgnoresBytesPastTheLengthButNotTheForm) {
  const NativeString256 a("abc", false);
  NativeString256 b = a;
  b.payload[10] = 0x7F;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
  EXPECT_FALSE(a == NativeString256("abc", true));
  EXPECT_FALSE(NativeString256("", true) == NativeString256());
  EXPECT_TRUE(NativeString256("", true) == NativeString256("", true));
  EXPECT_FALSE(a == NativeString256("abd", false));
  EXPECT_FALSE(a == NativeString256("ab", false));
  std::unordered_set<NativeString256> set{a, NativeString256("abc", true)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(b), 1u);
}

TEST(NativeString, CapacityAndScratchLimits) {
  struct Case {
    std::size_t chars;
    bool utf16;
    bool small;
    const char* expect;  // "ok", "too long" or "Argument: bytes"
  };
  const std::vector<Case> cases = {
      {254, false, false, "ok"},        {255, false, false, "too long"},
      {127, true, false, "ok"},         {128, true, false, "too long"},
      {1020, false, false, "too long"}, {1021, false, false, "Argument: bytes"},
      {510, true, false, "too long"},   {511, true, false, "Argument: bytes"},
      {62, false, true, "ok"},          {63, false, true, "too long"},
      {31, true, true, "ok"},           {32, true, true, "too long"},
      {252, false, true, "too long"},   {253, false, true, "Argument: bytes"},
      {126, true, true, "too long"},    {127, true, true, "Argument: bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + (c.utf16 ? " utf16" : " utf8") + (c.small ? " 64" : " 256"));
    const std::string text = ascii(c.chars);
    const std::string got = c.small ? errorOf<NativeString64>(text, c.utf16) : errorOf<NativeString256>(text, c.utf16);
    if (std::string(c.expect) == "too long") {
      const std::string type = c.small ? "UnmanagedString64" : "UnmanagedString256";
      EXPECT_EQ(got, "InvalidOperation: String \"" + text + "\" is too long to be converted to an " + type);
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

TEST(NativeString, FromBytesChecksTheLengthFirst) {
  const std::uint8_t bytes[254] = {'h', 'i'};
  const NativeString256 s(bytes, 2, false);
  EXPECT_EQ(s.ToManaged(), "hi");
  EXPECT_EQ(NativeString256(bytes, 254, true).length, 254);
  EXPECT_EQ(NativeString256(nullptr, 0, true).form, 1);
  EXPECT_THROW(NativeString256(bytes, -1, false), Halyard::InvalidOperationException);
  EXPECT_THROW(NativeString256(bytes, 255, false), Halyard::InvalidOperationException);
  EXPECT_THROW(NativeString64(bytes, 63, false), Halyard::InvalidOperationException);
}

TEST(NativeString, DecodesByFormAndReplacesIllFormedBytes) {
  const std::vector<std::tuple<std::vector<std::uint8_t>, bool, std::string>> cases = {
      {{0x61, 0x62, 0x63}, false, "abc"},
      {{0x61, 0x00, 0xE9, 0x00}, true, "a\xC3\xA9"},
      {{0x3D, 0xD8, 0x00, 0xDE}, true, "\xF0\x9F\x98\x80"},
      {{0x00, 0xD8}, true, "\xEF\xBF\xBD"},        // lone surrogate
      {{0x61, 0x00, 0x62}, true, "a\xEF\xBF\xBD"},  // odd length
      {{0x61, 0xFF, 0x62}, false, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& [bytes, utf16, text] : cases) {
    const NativeString64 s(bytes.data(), static_cast<int>(bytes.size()), utf16);
    EXPECT_EQ(s.ToManaged(), text);
    EXPECT_EQ(s.ToString(), text);
  }
  NativeString64 anyForm(reinterpret_cast<const std::uint8_t*>("a\0"), 2, false);
  anyForm.form = 7;  // any non-zero form decodes as UTF-16
  EXPECT_EQ(anyForm.ToManaged(), "a");
}

TEST(NativeString, IllFormedTextIsStoredAsReplacementCharacters) {
  EXPECT_EQ(NativeString64("a\xFF", false), NativeString64("a\xEF\xBF\xBD", false));
  EXPECT_EQ(NativeString64("a\xFF", true), NativeString64("a\xEF\xBF\xBD", true));
}

TEST(NativeString, CorruptLengthByteNeverReadsOutsideTheValue) {
  NativeString64 s;
  std::memset(static_cast<void*>(&s), 0x41, sizeof s);
  s.length = 255;
  s.form = 0;
  EXPECT_EQ(s.bytes().size(), 62u);
  EXPECT_EQ(s.ToManaged(), std::string(62, 'A'));
  NativeString64 t = s;
  EXPECT_EQ(s, t);
  EXPECT_EQ(s.GetHashCode(), t.GetHashCode());
}

// What is saved as text loads back, whichever form the loader prefers: text held in one form may
// not fit the other (200 ASCII characters are 400 bytes as UTF-16), so loading falls back to the
// form that holds it instead of failing as too long.
TEST(NativeString, SavedTextLoadsBackWhateverFormTheLoaderPrefers) {
  const std::vector<NativeString256> saved = {
      NativeString256(ascii(200), false),          // fits UTF-8 only
      NativeString256(ascii(254), false),
      NativeString256(ascii(127), true),           // fits both
      NativeString256(cjk(127), true),             // 254 bytes UTF-16, 381 bytes UTF-8
      NativeString256(cjk(84), false),             // 252 bytes UTF-8, 168 UTF-16
      NativeString256("", true),
      NativeString256(),
  };
  for (const auto& original : saved) {
    const std::string text = original.ToManaged();
    for (bool preferUtf16 : {false, true}) {
      SCOPED_TRACE(std::to_string(original.length) + "/" + std::to_string(original.form) + " prefer " +
                   std::to_string(preferUtf16));
      const NativeString256 loaded = NativeString256::fromTextPreferring(text, preferUtf16);
      EXPECT_EQ(loaded.ToManaged(), text);
      if (preferUtf16 == original.isUtf16()) {
        EXPECT_EQ(loaded, original);
      }
    }
  }
  // The preferred form wins whenever it fits.
  EXPECT_EQ(NativeString256::fromTextPreferring("abc", true), NativeString256("abc", true));
  EXPECT_EQ(NativeString256::fromTextPreferring("abc", false), NativeString256("abc", false));
  // A UTF-16 payload of odd length or with a lone surrogate still loads back as UTF-16.
  std::uint8_t odd[253];
  for (std::size_t i = 0; i < sizeof odd; ++i) odd[i] = (i % 2) ? 0 : 'q';
  const NativeString256 oddSaved(odd, 253, true);
  EXPECT_EQ(NativeString256::fromTextPreferring(oddSaved.ToManaged(), true).length, 254);
  // Text that fits neither form fails as the preferred form would.
  const std::string tooLong = ascii(255);
  EXPECT_THROW(NativeString256::fromTextPreferring(tooLong, true), Halyard::InvalidOperationException);
  EXPECT_THROW(NativeString256::fromTextPreferring(ascii(2000), false), Halyard::ArgumentException);
  try {
    NativeString64::fromTextPreferring(cjk(40), true);
    FAIL();
  } catch (const Halyard::InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()), "String \"" + cjk(40) + "\" is too long to be converted to an UnmanagedString64");
  }
}

// Bytes that were not UTF-8 read back as U+FFFD, three bytes each, so a full string of them fits
// neither form when it is loaded: the loader keeps the whole characters that fit the preferred form.
TEST(NativeString, SavedTextThatFitsNeitherFormIsShortenedAtACharacterBoundary) {
  std::uint8_t invalid[200];
  std::memset(invalid, 0xFF, sizeof invalid);
  const std::string saved = NativeString256(invalid, 200, false).ToManaged();
  const std::string fffd = "\xEF\xBF\xBD";
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string text;
    bool preferUtf16;
    bool shortened;
    std::string loaded;
    bool loadedUtf16;
  };
  const Case cases[] = {
      {saved, false, true, repeat(fffd, 84), false},  // 252 of 254 bytes: a fourth byte cannot start one
      {saved, true, true, repeat(fffd, 127), true},   // 127 UTF-16 units
      {ascii(200), true, false, ascii(200), false},   // falls back to the other form, whole
      {ascii(300), false, true, ascii(254), false},
      {ascii(300), true, true, ascii(127), true},
      {cjk(200), false, true, cjk(84), false},
      {repeat("\xF0\x9F\x99\x82", 70), true, true, repeat("\xF0\x9F\x99\x82", 63), true},  // pairs stay whole
      {repeat("\xF0\x9F\x99\x82", 70), false, true, repeat("\xF0\x9F\x99\x82", 63), false},
      {"abc", true, false, "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes, prefer UTF-16 " + std::to_string(c.preferUtf16));
    bool shortened = !c.shortened;
    const NativeString256 loaded = NativeString256::fromSavedText(c.text, c.preferUtf16, shortened);
    EXPECT_EQ(shortened, c.shortened);
    EXPECT_EQ(loaded.ToManaged(), c.loaded);
    EXPECT_EQ(loaded.isUtf16(), c.loadedUtf16);
  }
  // The shortened value saves and loads again unchanged.
  bool again = true;
  const NativeString256 once = NativeString256::fromSavedText(saved, false, again);
  EXPECT_EQ(NativeString256::fromSavedText(once.ToManaged(), false, again), once);
  EXPECT_FALSE(again);
}
