// The appearance component: its six keyed tables on the wire, in saves and through their members.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "tests/game/components_i_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing {
namespace {

using Core::JsonDocument;
using Core::JsonWriter;
using Look = AppearanceComponent;
using Morphs = decltype(Look::_faceMorph);

// These tests pin down how the appearance component encodes, merges, saves and copies its fields.
// The byte helpers build the expected wire form by hand, and the component's own writers and
// readers are checked against it, then its save text and its copies. Mask bits follow the field
// order: Sex is bit 0, the nine paths are bits 1 to 9, the six integers bits 10 to 15 and the six
// tables bits 16 to 21. Tests clear the dirty mask before a step they measure, because earlier
// setters leave their marks in it.
constexpr std::uint32_t DictionaryBits = 0x3F0000;

// The size goes into one byte and the next byte is a fixed zero, so this helper only fits texts of
// at most 255 bytes. "R" becomes 01 00 52.
void putText(Bytes& b, const std::string& s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  b.push_back(0);
  b.insert(b.end(), s.begin(), s.end());
}

// The low byte goes first whatever the host's byte order, so 0x3F000000, the bits of 0.5f, is
// written as 00 00 00 3F.
void putU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sex 1, RacePath "R", SenescenceLevel 2, FaceMorph {"a": 0.5}, HairColor {7: (1, 0, 0, 1)}.
void fillSmall(Look& c) {
  c.Sex(Values::CharacterSex::Female);
  c.RacePath(text("R"));
  c.SenescenceLevel(2);
  c.SetFaceMorph(text("a"), 0.5f);
  c.SetHairColor(7, Vector4{1.0f, 0.0f, 0.0f, 1.0f});
}

// The fields add up to 92 bytes: 1 for Sex, 3 for "R", 16 for eight empty texts, 24 for six
// integers, 11 for the FaceMorph table, 16 for four empty tables and 21 for HairColor. A HairColor
// key takes one byte, unlike the text keys of FaceMorph.
Bytes smallFields() {
  Bytes b{0x01};
  putText(b, "R");
  for (int i = 0; i < 8; ++i) putText(b, "");
  putU32(b, 2);
  // Five zero integers follow SenescenceLevel, four bytes each.
  b.insert(b.end(), 20, 0);
  putU32(b, 1);
  putText(b, "a");
  putU32(b, 0x3F000000);
  b.insert(b.end(), 16, 0);  // SkinParam, SkinColor, BoneScaling, FaceMatOverride
  putU32(b, 1);
  b.push_back(7);
  for (std::uint32_t v : {0x3F800000u, 0u, 0u, 0x3F800000u}) putU32(b, v);
  return b;
}

TEST(AppearanceComponent, SnapshotAndDeltaBytes) {
  Owned<Look> bare;
  Live<Look> created;
  // An empty component takes 1 byte for Sex, 18 for nine empty texts, 24 for six integers and 24
  // for six table counts, which makes 67.
  EXPECT_EQ(snapshotOf(bare).size(), 67u);
  EXPECT_EQ(snapshotOf(created), snapshotOf(bare)) << "tables not created travel as created empty ones";
  // A delta always starts with the four-byte mask, so a component without changes still writes
  // four zero bytes.
  EXPECT_EQ(deltaOf(bare), Bytes(4, 0));

  Live<Look> c;
  fillSmall(c);
  const Bytes fields = smallFields();
  ASSERT_EQ(fields.size(), 92u);
  EXPECT_EQ(snapshotOf(c), fields);
  // Bits 0, 1, 10, 16 and 21 are set, one for each of the five fields that fillSmall sets.
  EXPECT_EQ(c._dirtyMask, 0x210403u);
  Bytes delta;
  putU32(delta, 0x3FFFFF);
  delta.insert(delta.end(), fields.begin(), fields.end());
  // Setting all 22 bits by hand puts every field in the delta, so its body must equal the snapshot
  // and only the mask comes before it.
  c._dirtyMask = 0x3FFFFF;
  EXPECT_EQ(deltaOf(c), delta);

  // A zero-filled component creates every table, marking it even when it arrives empty.
  Owned<Look> fresh;
  ByteReader r(fields);
  fresh.Deserialize(r);
  // 0x403 covers Sex, RacePath and SenescenceLevel, the plain fields whose incoming value differs
  // from zero. Zero integers and empty texts match what is already there and stay unmarked.
  EXPECT_EQ(fresh._dirtyMask, 0x403u | DictionaryBits);
  EXPECT_EQ(fresh.GetSkinParam().Table().Size(), 3);
  EXPECT_EQ(fresh.GetHairColor(7), (Vector4{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(snapshotOf(fresh), fields);

  // Mask bits 22 to 31 read nothing; a Sex of 7 is kept as it is.
  const Bytes odd{0x01, 0x00, 0xC0, 0xFF, 0x07, 0xAB};
  Owned<Look> seven;
  ByteReader r7(odd);
  seven.ReadDelta(r7);
  // Reading 0xAB next shows that the delta took exactly its mask and one Sex byte.
  EXPECT_EQ(r7.get<std::uint8_t>(), 0xAB);
  EXPECT_EQ(static_cast<int>(seven.Sex()), 7);
  EXPECT_EQ(snapshotOf(seven)[0], 7);
}

// Builds a delta that carries only FaceMorph: mask bit 16, a pair count, then each key with the
// raw bits of its float. The count includes repeated keys, so a reader has to consume that many
// pairs even when it keeps fewer.
Bytes morphDelta(std::initializer_list<std::pair<const char*, float>> pairs) {
  Bytes b;
  putU32(b, 1u << 16);
  putU32(b, static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    putText(b, key);
    putU32(b, std::bit_cast<std::uint32_t>(value));
  }
  return b;
}

TEST(AppearanceComponent, ReceivedTablesKeepTheFirstKeyAndIgnoreOrder) {
  Live<Look> c;
  const Bytes dup = morphDelta({{"a", 1.0f}, {"b", 2.0f}, {"a", 3.0f}});
  ByteReader r(dup);
  c.ReadDelta(r);
  EXPECT_TRUE(r.atEnd()) << "the repeated pair's bytes are consumed";
  EXPECT_EQ(c.FaceMorphCount(), 2);
  EXPECT_EQ(c.GetFaceMorph(text("a")), 1.0f);

  c.ClearDirty();
  // The table already holds a = 1 and b = 2, so only the order differs here. Comparison goes by
  // key and value, and an equal table is not marked.
  const Bytes swapped = morphDelta({{"b", 2.0f}, {"a", 1.0f}});
  ByteReader r2(swapped);
  c.ReadDelta(r2);
  EXPECT_FALSE(c.IsDirty()) << "the same pairs in another order";

  const Bytes other = morphDelta({{"c", 1.0f}, {"a", 1.0f}});
  ByteReader r3(other);
  c.ReadDelta(r3);
  EXPECT_TRUE(c.IsFaceMorphDirty());
  // The table held "a" before this delta. Had it been edited in place, "a" could have stayed in
  // front, so the order "ca" shows that the contents were rebuilt.
  std::string order;
  for (const auto& pair : c.GetFaceMorph()) order += pair.Key.ToManaged();
  EXPECT_EQ(order, "ca") << "a replaced table enumerates in the order received";
}

// FaceMorph carries the change tick 9. A delta observed at tick 8 is older, so its table is
// dropped while Sex is still applied. At tick 9 the stored tick is no longer newer and the table
// is replaced.
TEST(AppearanceComponent, TrackedReadSkipsANewerTable) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<Look::ChangeComponent>(5);
  ticks.FaceMorphLastChanged = 9;
  Bytes delta = morphDelta({{"x", 4.0f}});
  delta[0] = 0x01;  // Sex too
  // Fields follow the mask in bit order, so the Sex byte goes at offset 4, ahead of the table's
  // count. The mask now reads 0x00010001.
  delta.insert(delta.begin() + 4, 0x01);
  Live<Look> c;
  c.SetFaceMorph(text("keep"), 1.0f);
  c.ClearDirty();
  for (std::uint32_t observed : {8u, 9u}) {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(10, observed, &store);
    ByteReader r(delta);
    c.ReadDeltaTracking(r, 5);
    // The end must be reached in the skipped case too, otherwise whatever follows in the stream
    // would be read from the wrong place.
    EXPECT_TRUE(r.atEnd());
    // The second round brings the Sex value that is already stored, yet its tick still moves from
    // 8 to 9.
    EXPECT_EQ(ticks.SexLastChanged, observed);
    if (observed == 8) {
      EXPECT_TRUE(c.ContainsFaceMorphKey(text("keep"))) << "a skipped table is untouched";
      EXPECT_EQ(c._dirtyMask, 0x01u);
      EXPECT_EQ(ticks.FaceMorphLastChanged, 9u);
    }
  }
  EXPECT_FALSE(c.ContainsFaceMorphKey(text("keep")));
  EXPECT_EQ(c.GetFaceMorph(text("x")), 4.0f);
}

TEST(AppearanceComponent, KeyedMembers) {
  Owned<Look> bare;
  EXPECT_EQ(errorOf([&] { (void)bare.FaceMorphCount(); }), "NativeDictionary is not created");
  EXPECT_EQ(errorOf([&] { bare.AddFaceMorph(text("a"), 1.0f); }), "NativeDictionary is not created");
  Morphs notCreated;
  EXPECT_EQ(errorOf([&] { bare.SetFaceMorph(notCreated); }), "NativeDictionary is not created");
  // The failed calls throw without leaving a dirty bit behind.
  EXPECT_FALSE(bare.IsDirty());

  Live<Look> c;
  EXPECT_EQ(c.GetFaceMorph().Table().Size(), 17);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are compared exactly, without a tolerance: 0.5 to 0.5001 is a change. Positive and
  // negative zero count as equal, and so do two NaNs, although == would call those different and
  // mark the table on every write.
  struct Case {
    float stored, set;
    bool changed;
  } cases[] = {{0.5f, 0.5f, false}, {0.5f, 0.5001f, true}, {0.0f, -0.0f, false}, {nan, nan, false}, {1.0f, nan, true}};
  for (const Case& k : cases) {
    c.SetFaceMorph(text("k"), k.stored);
    c.ClearDirty();
    c.SetFaceMorph(text("k"), k.set);
    EXPECT_EQ(c.IsFaceMorphDirty(), k.changed) << k.stored << " to " << k.set;
  }
  c.SetSkinColor(text(""), Vector4{1, 1, 1, 1});  // the empty key hashes to 0 and is a key like any
  c.ClearDirty();
  c.SetSkinColor(text(""), Vector4{1, 1, 1, 1.0001f});
  EXPECT_EQ(c._dirtyMask, 1u << 18);

  c.ClearDirty();
  EXPECT_FALSE(c.AddFaceMorph(text("k"), 7.0f));
  // The last case of the loop left NaN under "k". Reordering the cases changes what this line has
  // to expect.
  EXPECT_TRUE(std::isnan(c.GetFaceMorph(text("k")))) << "a present key keeps its value";
  EXPECT_FALSE(c.RemoveFaceMorph(text("absent")));
  EXPECT_EQ(c._dirtyMask, 1u << 16) << "adding a present key and removing an absent one still mark";

  EXPECT_EQ(errorOf([&] { (void)c.GetHairColor(7); }), "Key not found");
  // The nines make it visible that a failed lookup overwrites the output with zeros and does not
  // leave it alone.
  Vector4 colour{9, 9, 9, 9};
  EXPECT_FALSE(c.TryGetHairColorValue(7, colour));
  EXPECT_EQ(colour, (Vector4{0, 0, 0, 0}));

  // Eighteen distinct keys are one more than the initial size of 17, so the table has to grow,
  // here to 29.
  for (int i = 0; i < 18; ++i) c.SetBoneScaling(text("b" + std::to_string(i)), 1.0f);
  EXPECT_EQ(c.GetBoneScaling().Table().Size(), 29);

  c.MarkAllChangedFromApi();
  EXPECT_EQ(c._apiMask, 0x3FFFFFu);
  c.ClearApiFlag(16);
  EXPECT_EQ(c._apiMask, 0x3EFFFFu);
  // C++ leaves a shift of a 32-bit value by 33 undefined, so the count has to be reduced first. 33
  // becomes 1, which clears bit 1 and turns 0x3EFFFF into 0x3EFFFD.
  c.ClearApiFlag(33);  // a 32-bit mask takes the shift count modulo 32
  EXPECT_EQ(c._apiMask, 0x3EFFFDu);
}

TEST(AppearanceComponent, SaveForm) {
  Live<Look> c;
  fillSmall(c);
  c.EyebrowsPath(text("Brow", true));
  JsonWriter json;
  c.WriteSave(json);
  // The text is compared whole, so property order and number formatting are part of the save form.
  // Each path is an object that keeps its character width beside its value.
  std::string expected = R"({"Sex":1,"RacePath":{"wide":false,"value":"R"},)";
  for (const char* path : {"EyeMaterialPath", "FaceMorphsSourcePath", "FaceBaseMeshPath", "SkinParameterDefinitionsPath",
                           "HairPath", "EyebrowsPath", "MustachePath", "BeardPath"}) {
    const bool brow = std::string(path) == "EyebrowsPath";
    expected += std::string("\"") + path + R"(":{"wide":)" + (brow ? "true" : "false") + R"(,"value":")" +
                (brow ? "Brow" : "") + "\"},";
  }
  expected += R"("SenescenceLevel":2,"CustomisationEyeMaterialIndex":0,"CustomisationHairIndex":0,)"
              R"("CustomisationEyebrowsIndex":0,"CustomisationMustacheIndex":0,"CustomisationBeardIndex":0,)"
              R"("FaceMorph":[{"k":{"wide":false,"value":"a"},"v":0.5}],"SkinParam":[],"SkinColor":[],)"
              R"("BoneScaling":[],"FaceMatOverride":[],"HairColor":[{"k":7,"v":{"x":1,"y":0,"z":0,"w":1}}]})";
  EXPECT_EQ(json.written(), expected);

  Owned<Look> bare;
  JsonWriter empty;
  bare.WriteSave(empty);
  // Tables that were never created are saved as empty arrays, so writing does not need Init,
  // although loading does.
  EXPECT_NE(empty.written().find(R"("FaceMorph":[],"SkinParam":[],"SkinColor":[],"BoneScaling":[],)"
                                 R"("FaceMatOverride":[],"HairColor":[]})"),
            std::string::npos);

  // The target needs created tables, because ReadSave fills them and does not create them.
  Live<Look> loaded;
  const JsonDocument doc = JsonDocument::parse(json.written());
  loaded.ReadSave(doc.root());
  EXPECT_FALSE(loaded.IsDirty()) << "a load marks nothing";
  EXPECT_EQ(snapshotOf(loaded), snapshotOf(c));
  EXPECT_EQ(loaded.EyebrowsPath().form, 1) << "UTF-16 stays UTF-16";
  // The length counts bytes: four UTF-16 characters take eight.
  EXPECT_EQ(loaded.EyebrowsPath().length, 8);
}

TEST(AppearanceComponent, LoadingRules) {
  Live<Look> c;
  c.SetHairColor(1, Vector4{1, 1, 1, 1});
  c.SetSkinParam(text("kept"), 1.0f);
  // One document gathers the irregular inputs: a null text, a repeated key, an empty table, an
  // unknown property and properties left out. None of them may fail the load.
  const JsonDocument doc = JsonDocument::parse(
      R"({"Sex":2,"RacePath":{"wide":true,"value":null},"EyeMaterialPath":{"wide":false,"value":""},)"
      R"("FaceMorph":[{"k":{"wide":false,"value":"a"},"v":1},{"k":{"wide":false,"value":"a"},"v":2}],)"
      R"("SkinColor":[],"Unknown":5})");
  c.ClearDirty();
  c.ReadSave(doc.root());
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(static_cast<int>(c.Sex()), 2);
  EXPECT_EQ(c.RacePath().length, 0);
  // A null value gives an empty text, but the wide flag beside it is still taken over.
  EXPECT_EQ(c.RacePath().form, 1);
  EXPECT_EQ(c.EyeMaterialPath().form, 0);
  EXPECT_EQ(c.FaceMorphCount(), 1);
  EXPECT_EQ(c.GetFaceMorph(text("a")), 1.0f) << "the first pair of a key wins";
  EXPECT_EQ(c.HairColorCount(), 1) << "an absent property leaves the table";
  EXPECT_EQ(c.SkinParamCount(), 1);

  Owned<Look> bare;
  EXPECT_EQ(errorOf([&] { bare.ReadSave(doc.root()); }), "NativeDictionary is not created");
}

TEST(AppearanceComponent, AssignCopiesPairsNotBlocks) {
  Live<Look> other;
  Owned<Look> c;
  // Both sides hold only zeros and empty tables, so the marks come from creating the six tables
  // alone.
  c.Assign(other);
  EXPECT_EQ(c._dirtyMask, DictionaryBits) << "tables not created are created, even for empty sources";
  EXPECT_EQ(c.GetHairColor().Table().Kind(), AllocatorKind::Cpp);

  other.SetFaceMorph(text("m"), 0.25f);
  c.ClearDirty();
  c.Assign(other);
  EXPECT_EQ(c._dirtyMask, 1u << 16);
  c.ClearDirty();
  c.Assign(other);
  EXPECT_FALSE(c.IsDirty());
  other.SetFaceMorph(text("m"), 0.75f);
  // The source changed after the last copy and the target kept 0.25, so the two do not share table
  // storage.
  EXPECT_EQ(c.GetFaceMorph(text("m")), 0.25f);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing
