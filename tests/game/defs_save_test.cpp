/*
 * Pins the JSON save text of the value records and how loading treats missing, mistyped, oversized
 * and non-finite data. saveOf runs WriteSave on a fresh JsonWriter and takes its text; load parses
 * a text and runs ReadSave on a target, by default an empty record. Passing a filled target shows
 * which fields a partial save leaves alone. The sample builders return the same record on each
 * call, so a loaded value can be compared with a new one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/defs/value_records.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale;
using namespace Halyard::Relay::Common::Corvale::ECS::Values;
using Halyard::Api::Idents::PlayerId;
using Halyard::Core::JsonDocument;
using Halyard::Core::JsonWriter;

template <typename T>
std::string saveOf(const T& value) {
  JsonWriter w;
  value.WriteSave(w);
  return w.take();
}

// The target is taken by value and returned, so the caller's record stays as it was and can serve
// as the expected value afterwards.
template <typename T>
T load(const std::string& json, T into = T{}) {
  const JsonDocument doc = JsonDocument::parse(json);
  into.ReadSave(doc.root());
  return into;
}

// Seq and TargetRefId hold the largest 16-bit and 32-bit values. The 0.1f must be saved as 0.1,
// not as the longer decimal expansion of the float.
AiIntentEntry sampleIntent() {
  AiIntentEntry e;
  e.Seq = 65535;
  e.PackageType = AiPackageType::None;
  e.TargetRefId = 4294967295u;
  e.TargetPosition = {1.5f, -2, 0.1f};
  e.LocationRefId = 7;
  e.LocationPosition = {0, 0, 0};
  e.Radius = 256;
  e.Flags = AiIntentFlags::AlwaysRun;
  return e;
}

QuestEntry sampleQuest() {
  QuestEntry q;
  q.QuestId = 42;
  q.Name = NativeString64("Find the \"stone\"", false);
  q.StageText = NativeString256("Go north", true);
  q.CurrentStage = 100;
  q.Phase = QuestPhase::Completed;
  q.Audience = AudienceKind::Player;
  return q;
}

TEST(DefsSave, GoldenTextsAndRoundTrips) {
  const struct {
    const char* name;
    std::string actual;
    std::string expected;
    std::function<bool(const std::string&)> loadsEqual;
  } cases[] = {
      {"AiIntentEntry", saveOf(sampleIntent()),
       R"({"Seq":65535,"PackageType":-1,"TargetRefId":4294967295,"TargetPosition":{"x":1.5,"y":-2,"z":0.1},)"
       R"("LocationRefId":7,"LocationPosition":{"x":0,"y":0,"z":0},"Radius":256,"Flags":1})",
       [](const std::string& j) { return load<AiIntentEntry>(j) == sampleIntent(); }},
      {"BaseContainerItem", saveOf(BaseContainerItem(FormId(0xFF000001), -3, FormType::Ammo)),
       R"({"Form":4278190081,"Count":-3,"Kind":34})",
       [](const std::string& j) {
         return load<BaseContainerItem>(j) == BaseContainerItem(FormId(0xFF000001), -3, FormType::Ammo);
       }},
      {"InventoryEntry", saveOf(InventoryEntry(NetworkFormId(FormId(20), NetworkId(3, PlayerId(4))), 2, 1)),
       R"({"FormId":20,"Count":2,"Worn":1,"Health":-1,"Charge":-1})",
       [](const std::string& j) { return load<InventoryEntry>(j) == InventoryEntry(FormId(20), 2, 1); }},
      {"ItemValue", saveOf(ItemValue(5, true)), R"({"Value":5,"HasComputedValue":1})",
       [](const std::string& j) { return load<ItemValue>(j) == ItemValue(5, true); }},
      {"LeveledListItem", saveOf(LeveledListItem(65535, 2, FormId(9), FormType::Book)),
       R"({"Level":65535,"Count":2,"Form":9,"Kind":21})",
       [](const std::string& j) { return load<LeveledListItem>(j) == LeveledListItem(65535, 2, FormId(9), FormType::Book); }},
      {"MagicEffectEntry", saveOf(MagicEffectEntry{1, 2, 3, 4, MagicEffectRange::Touch, 0xFFFFFFFF}),
       R"({"EffectCode":1,"Magnitude":2,"Area":3,"Duration":4,"Range":1,"ActorValueOrOther":4294967295})",
       [](const std::string& j) {
         return load<MagicEffectEntry>(j) == MagicEffectEntry{1, 2, 3, 4, MagicEffectRange::Touch, 0xFFFFFFFF};
       }},
      {"QuestEntry", saveOf(sampleQuest()),
       R"({"QuestId":42,"Name":{"wide":false,"value":"Find the \u0022stone\u0022"},)"
       R"("StageText":{"wide":true,"value":"Go north"},"CurrentStage":100,"Phase":1,"Audience":1})",
       [](const std::string& j) { return load<QuestEntry>(j) == sampleQuest(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares text, not parsed JSON, so property order, number format and escapes are all part of
    // the save format.
    EXPECT_EQ(c.actual, c.expected);
    // The inventory case saves an entry with a network id but expects one built from form id 20
    // alone, because the network id is not in the text.
    EXPECT_TRUE(c.loadsEqual(c.actual));
  }
}

TEST(DefsSave, NetworkIdsAreNotSavedAndKeepTheDestinationsValue) {
  AiIntentEntry into;
  into.TargetEntity = NetworkId(1, PlayerId(2));
  into.LocationEntity = NetworkId(3, PlayerId(4));
  AiIntentEntry saved = sampleIntent();
  saved.TargetEntity = NetworkId(9, PlayerId(9));
  // Source and target carry different network ids. Getting the target's ids back shows that the
  // save neither stores them nor resets them on load.
  const AiIntentEntry loaded = load(saveOf(saved), into);
  EXPECT_EQ(loaded.TargetEntity, NetworkId(1, PlayerId(2)));
  EXPECT_EQ(loaded.LocationEntity, NetworkId(3, PlayerId(4)));
  EXPECT_EQ(loaded.Seq, 65535);

  NetworkFormId form(FormId(5), NetworkId(7, PlayerId(1)));
  JsonWriter w;
  NetworkFormId(FormId(0x10), NetworkId(8, PlayerId(8))).WriteSave(w);
  // A form id is saved as a bare number, not as an object, so 0x10 becomes 16.
  EXPECT_EQ(w.written(), "16");
  form.ReadSave(JsonDocument::parse("4294967295").root());
  EXPECT_EQ(form, NetworkFormId(FormId(0xFFFFFFFF), NetworkId(7, PlayerId(1))));
}

// Three rules for absent properties: most fields keep the target's value, an inventory entry's
// Health and Charge fall back to -1, and the properties in the table below are required.
TEST(DefsSave, MissingProperties) {
  AiIntentEntry keep = sampleIntent();
  const AiIntentEntry onlySeq = load(R"({"Seq":3})", keep);
  keep.Seq = 3;
  EXPECT_EQ(onlySeq, keep);

  InventoryEntry inv(FormId(1), 2, 0);
  inv.Health = 50;
  inv.Charge = 60;
  // Health 50 and Charge 60 are replaced by -1 though the text names neither, while the form id
  // keeps its old value.
  const InventoryEntry noVitals = load(R"({"Count":9})", inv);
  EXPECT_EQ(noVitals.Health, -1.0f);
  EXPECT_EQ(noVitals.Charge, -1.0f);
  EXPECT_EQ(noVitals.Count, 9);
  EXPECT_EQ(noVitals.FormId.FormId, FormId(1));

  QuestEntry quest = sampleQuest();
  EXPECT_EQ(load(R"({"QuestId":1})", quest).Name, quest.Name);

  const struct {
    const char* name;
    std::function<void()> read;
  } required[] = {
      {"container item without Kind", [] { load<BaseContainerItem>(R"({"Form":1,"Count":2})"); }},
      {"item value without HasComputedValue", [] { load<ItemValue>(R"({"Value":1})"); }},
      {"leveled item without Form", [] { load<LeveledListItem>(R"({"Level":1,"Count":1,"Kind":1})"); }},
      {"quest name without wide", [] { load<QuestEntry>(R"({"Name":{"value":"x"}})"); }},
      {"quest name without value", [] { load<QuestEntry>(R"({"Name":{"wide":true}})"); }},
      {"vector without z", [] { load<AiIntentEntry>(R"({"TargetPosition":{"x":1,"y":2}})"); }},
  };
  for (const auto& c : required) EXPECT_THROW(c.read(), Halyard::KeyNotFoundException) << c.name;
}

TEST(DefsSave, WrongKindsAndNumbersThatDoNotFit) {
  // A number that does not fit the field is a format error; a value of another JSON kind is an
  // invalid operation. 65536 and 256 are one past the 16-bit and 8-bit limits, and 1e39 is beyond
  // the float range.
  const struct {
    const char* json;
    bool format;  // else a wrong JSON kind (invalid operation)
  } cases[] = {
      {R"({"Seq":-1})", true},          {R"({"Seq":65536})", true},
      {R"({"Seq":1.5})", true},         {R"({"Flags":256})", true},
      {R"({"Radius":1e39})", true},     {R"({"Seq":"1"})", false},
      {R"({"TargetPosition":[1,2,3]})", false}, {R"({"Radius":null})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    if (c.format)
      EXPECT_THROW(load<AiIntentEntry>(c.json), Halyard::FormatException) << c.json;
    else
      EXPECT_THROW(load<AiIntentEntry>(c.json), Halyard::InvalidOperationException) << c.json;
  }
  EXPECT_THROW(load<InventoryEntry>(R"({"Worn":256})"), Halyard::FormatException);
  // The wide property must be a JSON boolean, unlike HasComputedValue, which is saved as the
  // number 1.
  EXPECT_THROW(load<QuestEntry>(R"({"Name":{"wide":1,"value":"x"}})"), Halyard::InvalidOperationException);
  EXPECT_THROW(load<QuestEntry>(R"({"Name":"x"})"), Halyard::InvalidOperationException);
}

TEST(DefsSave, StringObjects) {
  // 62 one-byte characters fill the name; the second load adds one more and must fail rather than
  // cut the text.
  const std::string fits(62, 'a');
  EXPECT_EQ(load<QuestEntry>(R"({"Name":{"wide":false,"value":")" + fits + R"("}})").Name.length, 62);
  EXPECT_THROW(load<QuestEntry>(R"({"Name":{"wide":false,"value":")" + fits + R"(a"}})"),
               Halyard::InvalidOperationException);
  // A null value loads as an empty text and still takes its form from wide, although a null number
  // is refused.
  const QuestEntry nullWide = load<QuestEntry>(R"({"StageText":{"wide":true,"value":null}})");
  EXPECT_EQ(nullWide.StageText.length, 0);
  EXPECT_EQ(nullWide.StageText.form, 1);
  // A non-ASCII text held as UTF-16 keeps its form through a save.
  QuestEntry wide;
  wide.StageText = NativeString256("\xC3\xA9t\xC3\xA9", true);
  const QuestEntry back = load<QuestEntry>(saveOf(wide));
  EXPECT_EQ(back.StageText, wide.StageText);
  // Three UTF-16 units of two bytes give 6; the same text in UTF-8 would be 5, so the length also
  // proves the form.
  EXPECT_EQ(back.StageText.length, 6);
}

// JSON has no number for NaN or infinity, so the writer must throw instead of producing a text
// that could not be loaded.
TEST(DefsSave, NonFiniteFloatsAreRefusedOnWrite) {
  AiIntentEntry e;
  e.Radius = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(saveOf(e), Halyard::ArgumentException);
  InventoryEntry inv;
  inv.Charge = std::numeric_limits<float>::infinity();
  EXPECT_THROW(saveOf(inv), Halyard::ArgumentException);
}

}  // namespace
