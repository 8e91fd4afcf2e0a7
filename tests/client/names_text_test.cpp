// Bypass text (the names the game shows literally) and the players' display names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/detours/PlayerNicknames.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/beside_program.hpp"

namespace {

using Keel::Hooks::LocalizationBypassHook;
using Keel::Hooks::PlayerNicknames;
namespace ue = hly::standin::ue;

class BypassTextTest : public hly::test::ClientFixture {};

TEST_F(BypassTextTest, MakeBypassTextEscapesAndReportsEachInvalidByte) {
  struct Case {
    std::string input;
    std::string expected;
    std::vector<std::string> lines;
  };
  const auto bad = [](std::size_t byte, const char* shown) {
    return "4|[LocalizationBypassHook] Byte " + std::to_string(byte) + " of \"" + shown +
           "\" is not valid UTF-8; it is published as U+FFFD.";
  };
  const Case cases[] = {
      {"Caf\xC3\xA9", "##Caf\\u00E9", {}},
      {"\\", "##\\\\", {}},
      {"\xFF", "##\\uFFFD", {bad(0, "\u00FF")}},
      {"\xF0\x9F\x98\x80", "##\\uD83D\\uDE00", {}},
      {"", "##", {}},
      {"a\\u0041", "##a\\\\u0041", {}},
      // cut off, stray continuation byte, broken sequence: one replacement per byte, walk goes on
      {"x\xC3", "##x\\uFFFD", {bad(1, "x\u00C3")}},
      {"\x80" "A", "##\\uFFFDA", {bad(0, "\u0080A")}},
      {"\xE2\x28\xA1", "##\\uFFFD(\\uFFFD", {bad(0, "\u00E2(\u00A1"), bad(2, "\u00E2(\u00A1")}},
  };
  for (const auto& c : cases) {
    ClearLines();
    EXPECT_EQ(LocalizationBypassHook::MakeBypassText(c.input), c.expected) << c.expected;
    EXPECT_EQ(Lines(), c.lines) << c.expected;
  }
}

TEST_F(BypassTextTest, DecodeKeepsMalformedEscapesAsWritten) {
  struct Case {
    std::u16string escaped;
    std::u16string shown;
  };
  const Case cases[] = {
      {u"Caf\\u00e9", u"Caf\u00E9"},  {u"\\u00E9", u"\u00E9"},       {u"", u""},
      {u"a\\u12", u"a\\u12"},         {u"\\\\", u"\\"},              {u"x\\", u"x\\"},
      {u"\\q", u"\\q"},               {u"\\uZZ41", u"\\uZZ41"},      {u"\\uD83D\\uDE00", u"\U0001F600"},
      {u"\\\\u0041", u"\\u0041"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hly::ToU16(LocalizationBypassHook::Decode(hly::FromU16(c.escaped))), c.shown) << hly::Utf16ToUtf8(c.escaped);
  }
}

TEST_F(BypassTextTest, OnlyTwoLeadingHashSignsMarkBypassText) {
  EXPECT_TRUE(LocalizationBypassHook::IsBypassText(HLY_W("##"), 3));
  EXPECT_TRUE(LocalizationBypassHook::IsBypassText(HLY_W("##a"), 4));
  EXPECT_FALSE(LocalizationBypassHook::IsBypassText(HLY_W("#a"), 3));
  EXPECT_FALSE(LocalizationBypassHook::IsBypassText(HLY_W("a##"), 4));
  EXPECT_FALSE(LocalizationBypassHook::IsBypassText(HLY_W("##"), 2));
  EXPECT_FALSE(LocalizationBypassHook::IsBypassText(nullptr, 3));
}

TEST_F(BypassTextTest, EncodedTextDecodesToTheOriginalCharacters) {
  for (const std::string original : {"Caf\xC3\xA9", "back\\slash", "\\u0041", "\xF0\x9F\x98\x80!", "##"}) {
    const std::string encoded = LocalizationBypassHook::MakeBypassText(original);
    const hly::WString wide = hly::WidenBytes(encoded);
    ASSERT_TRUE(LocalizationBypassHook::IsBypassText(wide.c_str(), static_cast<int>(wide.size()) + 1));
    EXPECT_EQ(LocalizationBypassHook::Decode(hly::WStringView(wide).substr(2)), hly::Utf8ToUtf16(original))
        << original;
  }
}

class NicknamesTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    names_.ClearForTesting();
  }
  void TearDown() override {
    names_.ClearForTesting();
    ClientFixture::TearDown();
  }
  PlayerNicknames& names_ = PlayerNicknames::Instance();
};

TEST_F(NicknamesTest, NicknameGeneratedNameAndRemoval) {
  constexpr std::uint32_t kPuppet = 0xFF000010;
  struct Step {
    const char* set;  // null: removal
    std::string get;
    std::string shown;
  };
  const Step steps[] = {
      {"N", "N", "##N"},
      {"", "", "##Player #7"},
      {"Ada Quill", "Ada Quill", "##Ada Quill"},
      {nullptr, "", "##Player #7"},
      // another player's input is escaped, so the lookup shows it exactly as typed
      {"a\\u0041\xC3\xA9", "a\\u0041\xC3\xA9", "##a\\\\u0041\\u00E9"},
  };
  for (const auto& step : steps) {
    names_.Set(7, step.set);
    EXPECT_EQ(names_.Get(7), step.get);
    EXPECT_EQ(std::string(names_.DisplayNameFor(kPuppet, 7)), step.shown);
  }
  EXPECT_EQ(names_.Get(8), "");
}

TEST_F(NicknamesTest, GeneratedNamesFollowTheOwnerOfAReusedReferenceId) {
  constexpr std::uint32_t kReused = 0xFF000020;
  EXPECT_STREQ(names_.DisplayNameFor(kReused, 7), "##Player #7");
  // the run-time id comes back for another player's puppet, before and after the release
  EXPECT_STREQ(names_.DisplayNameFor(kReused, 12), "##Player #12");
  names_.ForgetReference(kReused);
  EXPECT_STREQ(names_.DisplayNameFor(kReused, 3), "##Player #3");
  EXPECT_STREQ(names_.DisplayNameFor(kReused, 7), "##Player #7");
}

TEST_F(NicknamesTest, TextsHandedToTheGameOutliveReplacementAndRelease) {
  names_.Set(5, "First");
  const char* first = names_.DisplayNameFor(1, 5);
  names_.Set(5, "Second");
  names_.Set(5, nullptr);
  const char* generated = names_.DisplayNameFor(2, 5);
  names_.ForgetReference(2);
  names_.ClearForTesting();
  EXPECT_STREQ(first, "##First");
  EXPECT_STREQ(generated, "##Player #5");
}

TEST(SetPlayerNicknameExport, ThroughTheLoadedPluginStoresTheNameEscaped) {
  ue::CaptureDevice device(true);
  ue::ScopedDevices devices({&device});
  ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO).string())) << loader.Error();
  using SetFn = void (*)(std::int32_t, const char*);
  auto set = reinterpret_cast<SetFn>(loader.Symbol("SetPlayerNickname"));
  ASSERT_NE(set, nullptr);
  set(7, nullptr);
  set(7, "");
  EXPECT_TRUE(device.Lines().empty());
  set(7, "N\xFF");
  EXPECT_EQ(device.Lines(),
            (std::vector<ue::CapturedLine>{
                {4, HLY_W("[LocalizationBypassHook] Byte 1 of \"N\u00FF\" is not valid UTF-8; it is published as U+FFFD.\n")}}));
  set(7, nullptr);
  EXPECT_TRUE(loader.Unload());
}

}  // namespace
