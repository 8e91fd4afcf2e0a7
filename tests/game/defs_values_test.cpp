/*
 * Checks the wire encoding of the value records against golden bytes, along with their equality
 * and text forms and the builders of area and cell ids. wireCases makes one table that two tests
 * walk: one compares and decodes whole encodings, the other cuts them at each length. A case holds
 * finished bytes and two decoding functions, so records of different types fit in one vector. The
 * remaining tests cover fixed sizes, constructors and id limits directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/game/defs/corvale_ids.hpp"
#include "server/game/defs/network_form_id.hpp"
#include "server/game/defs/value_records.hpp"
#include "tests/game/defs_test_util.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale;
using namespace Halyard::Relay::Common::Corvale::ECS::Values;
using namespace DefsTest;
using Halyard::Api::Idents::PlayerId;

// One record's golden encoding, plus what every record must do with it: read back equal, and fail
// with the system's error, never crash, on every truncation.
struct WireCase {
  std::string name;
  Bytes actual;
  Bytes expected;
  std::function<bool(const Bytes&)> readsBackEqual;
  // Decodes without comparing, so the truncation test depends on the reader's exception and not on
  // equality.
  std::function<void(const Bytes&)> read;
};

template <typename T>
WireCase wireCase(std::string name, const T& value, Bytes expected) {
  // The lambda copies value, because it runs after wireCases has returned and its local records
  // are gone.
  return {std::move(name), wireOf(value), std::move(expected),
          [value](const Bytes& b) { return readAll<T>(b) == value; },
          [](const Bytes& b) { readAll<T>(b); }};
}

NativeString64 s64(std::string_view text, bool wide = false) { return NativeString64(text, wide); }
NativeString256 s256(std::string_view text, bool wide = false) { return NativeString256(text, wide); }

std::vector<WireCase> wireCases() {
  AiIntentEntry intent;
  // Two different bytes, so a swapped byte order shows: the golden encoding begins 02 01.
  intent.Seq = 0x0102;
  intent.PackageType = AiPackageType::None;
  intent.TargetRefId = 0x0A0B0C0D;
  intent.TargetPosition = {1, 2, 3};
  intent.LocationRefId = 7;
  intent.LocationPosition = {-1, 0, 0.5f};
  intent.Radius = 2.5f;
  intent.Flags = AiIntentFlags::AlwaysRun;
  // On the wire the player id comes first, then the number in groups of seven bits, low group
  // first: 300 is 2 * 128 + 44, giving AC (44 with the continue bit) and 02. LocationEntity stays
  // empty and adds two zero bytes.
  intent.TargetEntity = NetworkId(300, PlayerId(2));

  DialogueTopic topic;
  topic.TopicId = 1;
  topic.QuestId = 2;
  topic.Name = s64("Ab");
  topic.SpeakerBaseId = 3;
  topic.StageAtLeast = 4;
  topic.StageBelow = 5;

  QuestCompassTarget compass;
  compass.QuestId = 9;
  compass.GateFlag = s64("g", true);
  compass.RefId = 0x100;
  compass.GateAtLeast = 1.0f;
  compass.Stage = 30;

  QuestEntry quest;
  quest.QuestId = 0xABCD;
  quest.Name = s64("Q");
  quest.StageText = s256("\xC3\xA9", true);  // é as UTF-16 is not ASCII: sent in form 1
  quest.CurrentStage = 10;
  quest.Phase = QuestPhase::Failed;
  quest.Audience = AudienceKind::Player;

  MagicEffectEntry effect{1, 2, 3, 4, MagicEffectRange::Target, 0xFFFFFFFF};

  // Texts start with a length and a form byte. Form 0 is UTF-8, form 1 is UTF-16 with the length
  // in units, and form 2 is a wide text that is all ASCII, sent as one byte per character. So a
  // wide "Hi" is 2, 2, 'H', 'i', and a wide é is 1, 1, E9, 00.
  return {
      wireCase("AiIntentEntry", intent,
               cat({{0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A},
                    f32(1), f32(2), f32(3), {7, 0, 0, 0}, f32(-1), f32(0), f32(0.5f), f32(2.5f),
                    {0x01, 0x02, 0xAC, 0x02, 0x00, 0x00}})),
      wireCase("BaseContainerItem", BaseContainerItem(FormId(0x14), -2, FormType::Weapon),
               {0x14, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 33}),
      wireCase("DialogueResponse utf8", DialogueResponse{5, s256("Hi")}, {5, 0, 0, 0, 2, 0, 'H', 'i'}),
      wireCase("DialogueResponse ascii held wide", DialogueResponse{5, s256("Hi", true)},
               {5, 0, 0, 0, 2, 2, 'H', 'i'}),
      wireCase("DialogueTopic", topic, {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 'A', 'b', 3, 0, 0, 0, 4, 5}),
      wireCase("InventoryEntry",
               InventoryEntry(NetworkFormId(FormId(0xFF000001), NetworkId(5, PlayerId(1))), 3, 1),
               cat({{0x01, 0, 0, 0xFF, 0x01, 0x05, 3, 0, 0, 0, 1}, f32(-1), f32(-1)})),
      wireCase("ItemValue", ItemValue(5, true), {5, 0, 0, 0, 1}),
      wireCase("LeveledListItem", LeveledListItem(3, 2, FormId(0x10), FormType::Armor),
               {3, 0, 2, 0, 0x10, 0, 0, 0, 20}),
      wireCase("MagicEffectEntry", effect,
               {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
      wireCase("QuestCompassTarget", compass, cat({{9, 0, 0, 0, 1, 2, 'g', 0, 1, 0, 0}, f32(1), {30}})),
      wireCase("QuestEntry", quest, {0xCD, 0xAB, 0, 0, 1, 0, 'Q', 2, 1, 0xE9, 0x00, 10, 2, 1}),
      wireCase("SequencedSample", SequencedSample{7, 9}, {7, 9}),
      wireCase("SpokenTopicEntry", SpokenTopicEntry{1, 0x01020304}, {1, 0, 0, 0, 4, 3, 2, 1}),
      wireCase("WorldFlagEntry", WorldFlagEntry{s64("F"), 1.0f}, cat({{1, 0, 'F'}, f32(1)})),
  };
}

TEST(DefsValues, WireFormsMatchGoldenBytesAndReadBack) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
    // Decodes the expected bytes, not the actual ones, so a writer and a reader that are wrong in
    // the same way cannot agree here.
    EXPECT_TRUE(c.readsBackEqual(c.expected));
  }
}

TEST(DefsValues, EveryTruncationFailsWithTheSystemsError) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
      // Copied into a vector of its own, so the reader gets exactly n bytes.
      const Bytes prefix(c.expected.begin(), c.expected.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_THROW(c.read(prefix), Halyard::Exception) << "prefix of " << n << " bytes";
    }
  }
}

TEST(DefsValues, FixedWireSizes) {
  EXPECT_EQ(wireOf(MagicEffectEntry{}).size(), 24u);
  // 43 bytes of fixed fields plus two empty network ids of two bytes each. The ids grow with their
  // value, so this is the size of a default record only.
  EXPECT_EQ(wireOf(AiIntentEntry{}).size(), 43u + 2 + 2);
  EXPECT_EQ(wireOf(InventoryEntry{}).size(), 17u + 2);
  EXPECT_EQ(wireOf(BaseContainerItem{}).size(), 9u);
  EXPECT_EQ(wireOf(LeveledListItem{}).size(), 9u);
  EXPECT_EQ(wireOf(ItemValue{}).size(), 5u);
}

TEST(DefsValues, ConstructorsAndNanEquality) {
  const InventoryEntry e(FormId(1), 2, 0);
  EXPECT_EQ(e.Health, InventoryEntry::NoInstanceOverride);
  EXPECT_EQ(e.Charge, -1.0f);
  EXPECT_TRUE(e.FormId.FormEntityNetId.isEmpty());
  EXPECT_EQ(ItemValue(5, true).HasComputedValue, 1);
  EXPECT_EQ(ItemValue(5, false).HasComputedValue, 0);
  // An unchanged NaN is the same value, so a list's TrySet does not see a change.
  WorldFlagEntry a{s64("x"), std::numeric_limits<float>::quiet_NaN()};
  // IEEE comparison calls NaN unequal to itself, so the record needs its own rule for it.
  EXPECT_TRUE(a == a);
  WorldFlagEntry b = a;
  EXPECT_TRUE(a == b);
}

TEST(DefsValues, NetworkFormIdWireTextAndEquality) {
  const NetworkFormId runtime(FormId(0x14), NetworkId(300, PlayerId(2)));
  EXPECT_EQ(wireOf(runtime), (Bytes{0x14, 0, 0, 0, 0x02, 0xAC, 0x02}));
  EXPECT_EQ(readAll<NetworkFormId>(wireOf(runtime)), runtime);
  // With an empty network id the text shows the form id as eight hex digits; otherwise it shows
  // the network id and leaves the form out.
  EXPECT_EQ(NetworkFormId(FormId(0x14)).ToString(), "NetworkFormId[00000014]");
  EXPECT_EQ(NetworkFormId(FormId(0xFF00ABCD)).ToString(), "NetworkFormId[FF00ABCD]");
  EXPECT_EQ(runtime.ToString(), "NetworkFormId[" + NetworkId(300, PlayerId(2)).ToString() + "]");
  EXPECT_NE(NetworkFormId(FormId(1), NetworkId(1, PlayerId(1))), NetworkFormId(FormId(1), NetworkId(1, PlayerId(2))));
  EXPECT_NE(NetworkFormId(FormId(1)), NetworkFormId(FormId(2)));
  // Relies on the implicit conversion from FormId, which leaves the network id empty.
  const NetworkFormId fromForm = FormId(7);
  EXPECT_EQ(fromForm, NetworkFormId(FormId(7), NetworkId()));
}

TEST(DefsIds, AreaAndCellIdsAreUtf16Texts) {
  // Interior ids are upper-case hex without leading zeros: 0x0001A2B3 gives 1A2B3 and 10 gives A,
  // while zero still prints one digit.
  const struct {
    std::string text;
    Halyard::Api::Idents::AreaId id;
  } areas[] = {
      {"L_PersistentDungeon-1A2B3", CorvaleAreaIds::BuildInterior(0x0001A2B3)},
      {"L_PersistentDungeon-0", CorvaleAreaIds::BuildInterior(0)},
      {"L_PersistentDungeon-FF000ABC", CorvaleAreaIds::BuildInterior(0xFF000ABC)},
      {"L_PersistentDungeon-A", CorvaleAreaIds::BuildInterior(10)},
      {"L_Varnhal", CorvaleAreaIds::BuildExterior("Varnhal")},
      {"L_", CorvaleAreaIds::BuildExterior("")},
  };
  for (const auto& a : areas) {
    EXPECT_EQ(a.id.Value.ToManaged(), a.text);
    EXPECT_EQ(a.id.Value.form, 1);
    // Length counts bytes, two for each UTF-16 unit; these texts are ASCII, so size() equals the
    // number of units.
    EXPECT_EQ(a.id.Value.length, 2 * a.text.size());
  }
  // Exterior cells are x, a comma and y in decimal. The 32-bit extremes give the longest text.
  const struct {
    std::string text;
    Halyard::Api::Idents::CellId id;
  } cells[] = {
      {"interior", CorvaleCellIds::Interior()},
      {"-3,12", CorvaleCellIds::Exterior(-3, 12)},
      {"0,0", CorvaleCellIds::Exterior(0, 0)},
      {"-1,-1", CorvaleCellIds::Exterior(-1, -1)},
      {"-2147483648,2147483647", CorvaleCellIds::Exterior(INT32_MIN, INT32_MAX)},
  };
  for (const auto& c : cells) {
    EXPECT_EQ(c.id.Value.ToManaged(), c.text);
    EXPECT_EQ(c.id.Value.form, 1);
  }
}

TEST(DefsIds, ExteriorAreaIdsLongerThan127CharactersAreRefused) {
  // The prefix L_ adds two characters, so 125 letters make exactly 127, or 254 bytes in UTF-16.
  // One more letter makes 128 and is refused, not shortened.
  EXPECT_NO_THROW(CorvaleAreaIds::BuildExterior(std::string(125, 'w')));
  EXPECT_THROW(CorvaleAreaIds::BuildExterior(std::string(126, 'w')), Halyard::InvalidOperationException);
}

}  // namespace
