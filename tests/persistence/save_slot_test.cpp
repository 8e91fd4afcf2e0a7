// Save slots: escaping of names, file names and their parsing back, equality, and the locks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/persistence/save_slot.hpp"

namespace Halyard::Relay::Persistence {
namespace {

// Thirty-two lowercase hex digits without dashes: the one spelling of a player's GUID that parses
// back from a file name. The uppercase, dashed, short and prefixed spellings in
// ParsesFileNamesBack are refused.
const std::string kDigits = "0123456789abcdef0123456789abcdef";

// Letters, digits, '_' and '-' stay as they are; other bytes become '%' and two uppercase hex
// digits. A name Windows reserves for a device, in either case, gets its first letter escaped: 'N'
// is 0x4E, so "NUL" gives "%4EUL". "nul.x" needs no such step, since its dot is escaped already,
// and "COM0" is not reserved.
TEST(SlotNames, EncodesEachByteOrItsEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a%20b"},     {"3,-2", "3%2C-2"}, {"\xC3\xA9", "%C3%A9"}, {"NUL", "%4EUL"},
      {"Prn", "%50rn"},     {"con", "%63on"},   {"COM1", "%43OM1"},     {"lpt9", "%6Cpt9"},
      {"nul.x", "nul%2Ex"}, {"COM0", "COM0"},   {"Az_-09", "Az_-09"},   {"a/b\\c", "a%2Fb%5Cc"},
      {"\xFF", "%EF%BF%BD"},  // ill-formed UTF-8 is U+FFFD
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(SlotNames::Encode(raw), escaped) << raw;
  // Caught by hand because EXPECT_THROW would check the type but not the parameter name.
  try {
    SlotNames::Encode("");
    FAIL() << "empty name accepted";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.paramName(), "raw");
  }
}

TEST(SlotNames, DecodesOnlyTheCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"%43ON", "CON"}, {"a%20b", "a b"}, {"%C3%A9", "\xC3\xA9"}, {"nul%2Ex", "nul.x"}};
  for (const auto& [escaped, raw] : good) {
    std::string out;
    EXPECT_TRUE(SlotNames::TryDecode(escaped, out)) << escaped;
    EXPECT_EQ(out, raw);
  }
  // Each of these breaks the one-spelling rule or is malformed: "CON" lacks its device-name
  // escape, "%2c" has lowercase hex, "%41" escapes an 'A' that needs none, "%C3" is half a UTF-8
  // sequence, and "%+1A" has a sign where a digit belongs.
  for (const std::string bad : {"CON", "%2c", "%41", "a%2", "a%", "a b", "", "%C3", "%zz", "\xC3\xA9", "%+1A"}) {
    // Starts non-empty so that the check below proves a failed decode clears the output.
    std::string out = "x";
    EXPECT_FALSE(SlotNames::TryDecode(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

TEST(SaveSlot, FileNamesOfEachLayer) {
  const Core::Guid user = Core::Guid::parse(kDigits);
  EXPECT_EQ(SaveSlot::Global().ToString(), "world/global.sav");
  EXPECT_EQ(SaveSlot::ForPlayer(user).ToString(), "players/" + kDigits + ".sav");
  EXPECT_EQ(SaveSlot::ForArea(AreaId("a b", false)).ToString(), "world/areas/a%20b.sav");
  EXPECT_EQ(SaveSlot::ForCell({AreaId("a b", false), CellId("3,-2", true)}).ToString(),
            "world/cells/a%20b/3%2C-2.sav");
  // An empty name makes Stem throw, while IsStorable answers false, so callers can ask first
  // without catching anything.
  EXPECT_THROW(SaveSlot::ForArea(AreaId()).Stem(), ArgumentException);
  EXPECT_FALSE(SaveSlot::ForArea(AreaId()).IsStorable());
  SavePartition odd;
  odd.Layer = static_cast<SaveLayer>(7);
  try {
    // A player's partition carries a PlayerId, but its slot is built from the user's GUID, so the
    // one cannot be turned into the other here.
    SaveSlot::ForWorldPartition(SavePartition::ForPlayer(PlayerId(2)));
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.message(), "Player is not a world partition.");
    EXPECT_EQ(e.paramName(), "partition");
  }
  EXPECT_THROW(SaveSlot::ForWorldPartition(odd), ArgumentException);
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::ForCell({AreaId("a", false), CellId("b", false)})),
            SaveSlot::ForCell({AreaId("a", false), CellId("b", false)}));
}

TEST(SaveSlot, NamesTooLongForAFileNameAreNotStorable) {
  const std::string wide(100, ',');  // 300 escaped bytes; the inline string holds it
  const SaveSlot slot = SaveSlot::ForArea(AreaId(wide, false));
  EXPECT_FALSE(slot.IsStorable());
  // A name that is too long throws InvalidOperationException, unlike the ArgumentException for an
  // empty one.
  EXPECT_THROW(slot.Stem(), InvalidOperationException);
  const SaveSlot fits = SaveSlot::ForArea(AreaId(std::string(85, ','), false));  // 255 bytes
  EXPECT_TRUE(fits.IsStorable());
  SaveSlot parsed;
  // The parser's limit of 127 units counts the decoded name, here 85 commas, not its 255 escaped
  // bytes.
  EXPECT_TRUE(SaveSlot::TryParse(fits.ToString(), parsed));
}

TEST(SaveSlot, ParsesFileNamesBack) {
  struct Case {
    std::string path;
    bool ok;
    SaveSlot slot;
  };
  // Marked UTF-16 because parsed names come back in that form and equality tells the encodings
  // apart.
  const AreaId ab("a b", true);
  const std::vector<Case> cases = {
      {"world/global.sav", true, SaveSlot::Global()},
      {"world/global.SAV", false, {}},
      {"world.sav", false, {}},
      {"world/global.sav.bak", false, {}},
      {"players/player_" + kDigits + ".sav", false, {}},
      {"players/" + kDigits + ".sav", true, SaveSlot::ForPlayer(Core::Guid::parse(kDigits))},
      {"players/0123456789ABCDEF0123456789abcdef.sav", false, {}},
      {"players/01234567-89ab-cdef-0123-456789abcdef.sav", false, {}},
      {"players/0123456789abcdef.sav", false, {}},
      {"world/areas/a%20b.sav", true, SaveSlot::ForArea(ab)},
      {"world/areas/a/b.sav", false, {}},
      {"world/areas/.sav", false, {}},
      {"world/areas/a%2c.sav", false, {}},
      {"world/cells/a/b.sav", true, SaveSlot::ForCell({AreaId("a", true), CellId("b", true)})},
      {"world/cells/a.sav", false, {}},
      {"world/cells/a/b/c.sav", false, {}},
      {"world/cells/a/.sav", false, {}},
      {"world/areas/" + std::string(128, 'x') + ".sav", false, {}},  // over 127 UTF-16 units
      {"world/areas/" + std::string(127, 'x') + ".sav", true, SaveSlot::ForArea(AreaId(std::string(127, 'x'), true))},
      {"saves/world/global.sav", false, {}},
  };
  for (const Case& c : cases) {
    // A junk slot goes in so that a refused path must reset it: the failing cases expect a default
    // SaveSlot.
    SaveSlot slot = SaveSlot::ForArea(AreaId("junk", false));
    EXPECT_EQ(SaveSlot::TryParse(c.path, slot), c.ok) << c.path;
    EXPECT_EQ(slot, c.slot) << c.path;
  }
}

TEST(SaveSlot, EqualityAndHashFollowTheInlineStrings) {
  const SaveSlot utf8 = SaveSlot::ForArea(AreaId("a b", false));
  const SaveSlot utf16 = SaveSlot::ForArea(AreaId("a b", true));
  SaveSlot parsed;
  ASSERT_TRUE(SaveSlot::TryParse(utf8.ToString(), parsed));
  // Both slots have the same file name, yet a slot built from UTF-8 differs from the one parsed
  // back from its own path.
  EXPECT_NE(parsed, utf8);
  EXPECT_EQ(parsed, utf16);
  EXPECT_EQ(parsed.GetHashCode(), utf16.GetHashCode());
  EXPECT_NE(SaveSlot::ForArea(AreaId("a", true)), SaveSlot::ForCell({AreaId("a", true), CellId()}));
  // An unpaired surrogate comes back as U+FFFD.
  const std::uint8_t lone[] = {'x', 0, 0x00, 0xD8};
  // The length is in bytes: two little-endian units, U+0078 and the lone high surrogate U+D800.
  const SaveSlot odd = SaveSlot::ForArea(AreaId(Quenby::Native::Container::NativeString256(lone, 4, true)));
  ASSERT_TRUE(SaveSlot::TryParse(odd.ToString(), parsed));
  EXPECT_EQ(parsed.Area().Value.ToManaged(), "x\xEF\xBF\xBD");
}

// Addresses are compared because equal slots must share one mutex; with two, their holders would
// not exclude each other.
TEST(SlotLocks, OneLockPerSlot) {
  SlotLocks locks;
  std::mutex& a = locks.Get(SaveSlot::ForArea(AreaId("a", true)));
  EXPECT_EQ(&a, &locks.Get(SaveSlot::ForArea(AreaId("a", true))));
  EXPECT_NE(&a, &locks.Get(SaveSlot::ForArea(AreaId("a", false))));
  EXPECT_NE(&a, &locks.Get(SaveSlot::Global()));
  // Names of the same bytes split otherwise, and one name in two layers, are other slots.
  std::mutex& cell = locks.Get(SaveSlot::ForCell({AreaId("a", false), CellId("bc", false)}));
  EXPECT_EQ(&cell, &locks.Get(SaveSlot::ForCell({AreaId("a", false), CellId("bc", false)})));
  // Both pairs join to "abc", so a key made by plain concatenation would confuse them.
  EXPECT_NE(&cell, &locks.Get(SaveSlot::ForCell({AreaId("ab", false), CellId("c", false)})));
  EXPECT_NE(&locks.Get(SaveSlot::ForArea(AreaId("a", false))),
            &locks.Get(SaveSlot::ForCell({AreaId("a", false), CellId("", false)})));
  Core::Guid one = Core::Guid::newGuid(), two = Core::Guid::newGuid();
  EXPECT_EQ(&locks.Get(SaveSlot::ForPlayer(one)), &locks.Get(SaveSlot::ForPlayer(one)));
  EXPECT_NE(&locks.Get(SaveSlot::ForPlayer(one)), &locks.Get(SaveSlot::ForPlayer(two)));
}

}  // namespace
}  // namespace Halyard::Relay::Persistence
