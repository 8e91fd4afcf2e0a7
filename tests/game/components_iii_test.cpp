/*
 * Pins how the game components mark changes and what bytes, masks and JSON they produce and
 * accept. Tests mostly write the underscore fields directly to set up a state without marks, then
 * go through setters, readers and writers and compare with literal bytes. Dirty bits gather in
 * _dirtyMask until ClearDirty, so a test that checks the marks of one step clears those of the
 * step before. The tracking tests add a store of change ticks and a write context that lasts for
 * one scope. Round trips through the wire and, where there is one, the save form close the set,
 * with a check of the mirrors' memory layout.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/components_iii.hpp"
#include "server/game/components_iii_mirror.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {
namespace {

using Core::ByteReader;
using Core::ByteWriter;
using Core::JsonDocument;
using Core::JsonWriter;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString64;
using Testing::FakeChangeTrackingStore;
using Values::WorldFlagEntry;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using PlayerId = Api::Idents::PlayerId;
using Bytes = std::vector<std::uint8_t>;
// NaN does not equal itself, so results that may be NaN are checked with std::isnan or sameBits;
// EXPECT_EQ would fail even on a right result.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Full form: the fields follow one another with no mask in front, whatever is dirty. A transform
// takes 11 bytes, three for each axis and two for the heading.
template <class C>
Bytes snapshotOf(const C& c) {
  ByteWriter w;
  c.Serialize(w);
  return Testing::bytesOf(w);
}

// Delta form: one mask byte, then the fields whose bits are set in _dirtyMask, lowest bit first.
// The component is taken as const; clearing the mask is a separate ClearDirty call in the tests.
template <class C>
Bytes deltaOf(const C& c) {
  ByteWriter w;
  c.WriteDelta(w);
  return Testing::bytesOf(w);
}

template <class C>
std::string saveOf(const C& c) {
  JsonWriter json;
  c.WriteSave(json);
  // The text goes into a string of its own, since json is gone once the function returns.
  return std::string(json.written());
}

// Equality that also accepts NaN against NaN. It is looser than a comparison of bits: 0.0 matches
// -0.0, and NaN payloads are not looked at.
bool sameBits(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// ---------------------------------------------------------------------------------------------
// Transform: 24-bit positions and 16-bit headings

struct TransformCase {
  Vector3 position;
  float rotation;
  Bytes snapshot;
  // Kept apart from the input because encoding clamps and rounds: 2000000 comes back as 1048576,
  // and a heading of 10 as 9.99755859375.
  Vector3 decodedPosition;
  float decodedRotation;
};

// Each axis maps -1048576..1048576 onto the codes 0..16777214, low byte first, so 0 becomes
// 8388607 (FF FF 7F) and one step is about 0.125. Input outside the range is clamped, and NaN gets
// code 0, the lowest position. A heading counts 65536ths of a turn: 10 degrees are 1820.44, stored
// as 1820 (1C 07), while 359.999 rounds up to 65536 and wraps to 0.
TEST(TransformComponentTest, SnapshotCodesAndDecodedValues) {
  // The upper half of the heading codes reads back as negative degrees: 270 and -90 share the code
  // C000 and both return -90, and 180 returns -180.
  const TransformCase cases[] = {
      {{0, 0, 0}, 90, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x40}, {0, 0, 0}, 90},
      {{1048576, 2000000, -1048576},
       180,
       {0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80},
       {1048576, 1048576, -1048576},
       -180},
      {{-2000000, NaN, 0}, -180, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0x00, 0x80}, {-1048576, -1048576, 0}, -180},
      {{0, 0, 0}, 360, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, {0, 0, 0}, 0},
      {{0, 0, 0}, 359.999f, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, {0, 0, 0}, 0},
      {{0, 0, 0}, 270, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0xC0}, {0, 0, 0}, -90},
      {{0, 0, 0}, -90, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0xC0}, {0, 0, 0}, -90},
      {{0, 0, 0}, 10, {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x1C, 0x07}, {0, 0, 0}, 9.99755859375f},
  };
  for (const TransformCase& tc : cases) {
    TransformComponent t;
    t._position = tc.position;
    t._rotation = tc.rotation;
    EXPECT_EQ(snapshotOf(t), tc.snapshot) << tc.rotation;

    TransformComponent read;
    read._position = {500, 500, 500};  // far from every decoded value, so each one is stored
    read._rotation = 45;
    ByteReader r(tc.snapshot);
    read.Deserialize(r);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(read.Position().x, tc.decodedPosition.x) << tc.rotation;
    EXPECT_EQ(read.Position().y, tc.decodedPosition.y) << tc.rotation;
    EXPECT_EQ(read.Position().z, tc.decodedPosition.z) << tc.rotation;
    EXPECT_EQ(read.Rotation(), tc.decodedRotation) << tc.rotation;
  }
}

// Setters store and mark only when the value moves far enough. A step of 0.2 has squared distance
// 0.04 and counts; its code is 8388607 + 1.6, rounded to 8388609. Headings are compared the short
// way round, so 359.95 to 0 is a small step and not one of 359.95 degrees.
TEST(TransformComponentTest, ChangeThresholdsFollowTheWireCodes) {
  TransformComponent t;
  t.Position({0.09f, 0, 0});  // squared distance 0.0081
  EXPECT_EQ(t._dirtyMask, 0);
  t.Position({0.2f, 0, 0});
  EXPECT_EQ(t._dirtyMask, 1);
  EXPECT_EQ(snapshotOf(t)[0], 0x01) << "x code 8388609";
  EXPECT_EQ(snapshotOf(t)[1], 0x00);
  EXPECT_EQ(snapshotOf(t)[2], 0x80);

  TransformComponent h;
  h._rotation = 359.95f;
  h.Rotation(0);  // 0.05 degrees away across the wrap
  EXPECT_EQ(h._dirtyMask, 0);
  h._rotation = 0;
  h.Rotation(0.2f);
  EXPECT_EQ(h._dirtyMask, 2);
  // Byte 9 is the low byte of the heading, behind nine position bytes: 0.2 * 65536 / 360 is 36.4,
  // stored as 36.
  EXPECT_EQ(snapshotOf(h)[9], 36);
}

TEST(TransformComponentTest, DeltaCarriesOnlyDirtyFields) {
  TransformComponent t;
  t._rotation = 90;
  // Marks the field without touching its value. The heading was written directly and would
  // otherwise be left out of the delta.
  t.SetRotationDirty();
  EXPECT_EQ(deltaOf(t), (Bytes{0x02, 0x00, 0x40}));
  t.ClearDirty();
  t.Position({1, 2, 3});
  EXPECT_EQ(deltaOf(t).size(), 10u) << "a position-only delta";

  struct ReadCase {
    Bytes bytes;
    // Includes the mask byte: a heading alone takes 1 + 2, both fields 1 + 9 + 2 = 12. The AA
    // bytes behind the data must stay unread.
    std::size_t consumed;
    std::uint8_t dirty;
  };
  const ReadCase reads[] = {
      {{0x02, 0x00, 0x40, 0xAA}, 3, 0x02},
      {{0xFC, 0xAA, 0xAA}, 1, 0x00},  // bits beyond the two fields read nothing
      {{0x03, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x40}, 12, 0x03},
  };
  for (const ReadCase& rc : reads) {
    TransformComponent c;
    // Away from the decoded position of the last case, because a read sets a bit only for a field
    // whose value changes.
    c._position = {7, 7, 7};
    ByteReader r(rc.bytes);
    c.ReadDelta(r);
    EXPECT_EQ(r.position(), rc.consumed);
    EXPECT_EQ(c._dirtyMask, rc.dirty);
  }
}

// ---------------------------------------------------------------------------------------------
// Vitals: plain floats

TEST(VitalsComponentTest, FloatChangeTest) {
  // Small steps are dropped: 5 to 5.08 and -0.04 to 0.04 both differ by 0.08. Leaving zero counts
  // even for a smaller step, so 0 to 0.05 is a change, while 0 and -0 are equal. NaN is refused
  // over 1 but replaces 0 by the same zero rule.
  struct Case {
    float from, to;
    bool changes;
  };
  const Case cases[] = {
      {5.0f, 5.08f, false}, {0.0f, 0.05f, true}, {-0.04f, 0.04f, false},
      {0.0f, -0.0f, false}, {1.0f, NaN, false},  {0.0f, NaN, true},
  };
  for (const Case& c : cases) {
    VitalsComponent v;
    v._fatigueBase = c.from;
    v.FatigueBase(c.to);
    EXPECT_EQ(v.IsFatigueBaseDirty(), c.changes) << c.from << " -> " << c.to;
    EXPECT_TRUE(sameBits(v.FatigueBase(), c.changes ? c.to : c.from));
  }
  VitalsComponent v;
  v._hp = NaN;
  v.Hp(50);
  EXPECT_TRUE(std::isnan(v.Hp())) << "a stored NaN gives way only to zero";
  v.Hp(0);
  EXPECT_EQ(v.Hp(), 0.0f);
}

// Dead means hp at or below zero together with a base above zero. With a base of 0 even -5 is
// alive, and NaN in either field makes its comparison false, so the answer is alive too.
TEST(VitalsComponentTest, IsDead) {
  struct Case {
    float hp, hpBase;
    bool dead;
  };
  const Case cases[] = {{0, 100, true},  {-5, 100, true},  {1, 100, false}, {-5, 0, false},
                        {0, 0, false},   {NaN, 100, false}, {0, NaN, false}};
  for (const Case& c : cases) {
    VitalsComponent v;
    v._hp = c.hp;
    v._hpBase = c.hpBase;
    EXPECT_EQ(v.IsDead(), c.dead) << c.hp << " / " << c.hpBase;
  }
}

TEST(VitalsComponentTest, WireFormsAndMaskMembers) {
  VitalsComponent v;
  v.Hp(1);
  v.Magicka(2);
  v.Fatigue(3);
  v.HpBase(4);
  v.MagickaBase(5);
  v.FatigueBase(6);
  EXPECT_EQ(snapshotOf(v), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40,
                                  0, 0, 0x80, 0x40, 0, 0, 0xA0, 0x40, 0, 0, 0xC0, 0x40}));
  // Replaces the marks left by the setters with bits 3 and 5. The delta then holds HpBase as 4.0
  // (00 00 80 40) and FatigueBase as 6.0 (00 00 C0 40).
  v._dirtyMask = 0x28;
  EXPECT_EQ(deltaOf(v), (Bytes{0x28, 0, 0, 0x80, 0x40, 0, 0, 0xC0, 0x40}));

  VitalsComponent read;
  // C1 sets bits 0, 6 and 7. Only Hp has data, 10.0 as 00 00 20 41, so the read takes 1 + 4 bytes
  // and leaves the AA. The two high bits do not reach the reader's own mask either.
  const Bytes highBits = {0xC1, 0, 0, 0x20, 0x41, 0xAA};
  ByteReader r(highBits);
  read.ReadDelta(r);
  EXPECT_EQ(r.position(), 5u) << "bits 6 and 7 read nothing";
  EXPECT_EQ(read.Hp(), 10.0f);
  EXPECT_EQ(read._dirtyMask, 0x01);

  read.MarkAllChangedFromApi();
  EXPECT_EQ(read._apiMask, 63);
  // The argument is a bit index, not a mask: index 1 takes 2 off 63 and leaves 61, where a mask of
  // 1 would leave 62.
  read.ClearApiFlag(1);
  EXPECT_EQ(read._apiMask, 61);
  TransformComponent t;
  t.MarkAllChangedFromApi();
  EXPECT_EQ(t._apiMask, 3);
}

// ---------------------------------------------------------------------------------------------
// Save forms of the two saved components

TEST(ComponentsIiiSaveTest, WrittenForms) {
  TransformComponent t;
  t._position = {1.5f, -2, 0.1f};
  t._rotation = 90;
  EXPECT_EQ(t.SaveName(), "TransformComponent");
  EXPECT_EQ(t.SaveVersion(), 1);
  // Floats are saved as short decimal text: 0.1f is 0.1 and not its long exact expansion, and -2
  // has no decimal point. Very small and very large values, as in the vitals below, use an
  // exponent with a capital E, a sign and two digits.
  EXPECT_EQ(saveOf(t), R"({"Position":{"x":1.5,"y":-2,"z":0.1},"Rotation":90})");

  VitalsComponent v;
  v._hp = 12.25f;
  v._magicka = 0;
  v._fatigue = 3e-5f;
  v._hpBase = 100;
  v._magickaBase = 50;
  v._fatigueBase = 1e20f;
  EXPECT_EQ(v.SaveName(), "VitalsComponent");
  EXPECT_EQ(v.SaveVersion(), 1);
  EXPECT_EQ(saveOf(v),
            R"({"Hp":12.25,"Magicka":0,"Fatigue":3E-05,"HpBase":100,"MagickaBase":50,"FatigueBase":1E+20})");
}

TEST(ComponentsIiiSaveTest, ReadingStoresPresentPropertiesWithoutMarks) {
  // ReadSave touches only the properties found in the JSON, so the position set here outlives a
  // save that holds the rotation alone. Values go straight into the fields, past the setters'
  // threshold, and neither mask is set.
  TransformComponent t;
  t._position = {1, 2, 3};
  t.ReadSave(JsonDocument::parse(R"({"Rotation": 90})").root());
  EXPECT_EQ(t.Rotation(), 90.0f);
  EXPECT_EQ(t.Position().z, 3.0f);
  EXPECT_EQ(t._dirtyMask, 0);
  EXPECT_EQ(t._apiMask, 0);

  t.ReadSave(JsonDocument::parse(R"({"Position": {"x": 0.01, "y": 0.02, "z": 0.03}})").root());
  EXPECT_EQ(t.Position().x, 0.01f) << "stored directly, below the change threshold";
  EXPECT_EQ(t._dirtyMask, 0);

  // A whole property may be absent, but an axis inside Position may not. The throw rolls nothing
  // back, so whoever catches it holds a partly loaded component.
  TransformComponent partial;
  EXPECT_THROW(partial.ReadSave(JsonDocument::parse(R"({"Position": {"x": 4, "y": 5}})").root()),
               KeyNotFoundException);
  EXPECT_EQ(partial.Position().x, 4.0f) << "axes read before the missing one stay";

  VitalsComponent v;
  EXPECT_ANY_THROW(v.ReadSave(JsonDocument::parse(R"({"Hp": "full"})").root()));
  // 1e300 is valid JSON but far beyond the float range of about 3.4e38; it is rejected instead of
  // turning into infinity. Unknown property names, as in the next read, are passed over.
  EXPECT_THROW(v.ReadSave(JsonDocument::parse(R"({"Hp": 1e300})").root()), FormatException);
  v.ReadSave(JsonDocument::parse(R"({"Fatigue": 7, "Unknown": [1]})").root());
  EXPECT_EQ(v.Fatigue(), 7.0f);
  EXPECT_EQ(v._dirtyMask, 0);
}

// ---------------------------------------------------------------------------------------------
// Summon link

TEST(SummonedByComponentTest, WireForms) {
  struct VarCase {
    // Written with a variable length: seven bits a byte from the low end, the top bit set while
    // more bytes follow. 200 is 72 + 1 * 128, which gives C8 01, and 65535 needs three bytes.
    std::uint16_t requester;
    Bytes bytes;
  };
  const VarCase vars[] = {{0, {0x00}}, {200, {0xC8, 0x01}}, {65535, {0xFF, 0xFF, 0x03}}};
  for (const VarCase& vc : vars) {
    SummonedByComponent s;
    s._requester = PlayerId(vc.requester);
    const Bytes snapshot = snapshotOf(s);
    EXPECT_EQ(Bytes(snapshot.begin(), snapshot.begin() + static_cast<std::ptrdiff_t>(vc.bytes.size())), vc.bytes);
    // The 18 bytes behind it are 1 for a MasterPlayer of 0, 4 for MasterRefId, 4 for RequestId, 1
    // for Expires and 8 for ExpiresAtMs.
    EXPECT_EQ(snapshot.size(), vc.bytes.size() + 18);
  }

  SummonedByComponent s;
  s.Requester(PlayerId(1));
  s.MasterPlayer(PlayerId(0));
  s.MasterRefId(74565);
  s.RequestId(7);
  s.Expires(true);
  s.ExpiresAtMs(1000);
  const Bytes golden = {0x01, 0x00, 0x45, 0x23, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00,
                        0x01, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(snapshotOf(s), golden);

  // Bits 4 and 5 are Expires and ExpiresAtMs; 1000 is 03E8, hence E8 03 and six zero bytes.
  s._dirtyMask = 0x30;
  EXPECT_EQ(deltaOf(s), (Bytes{0x30, 0x01, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}));

  SummonedByComponent read;
  ByteReader r(golden);
  read.Deserialize(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(read.Requester(), PlayerId(1));
  EXPECT_EQ(read.MasterRefId(), 74565u);
  EXPECT_EQ(read.RequestId(), 7u);
  EXPECT_TRUE(read.Expires());
  EXPECT_EQ(read.ExpiresAtMs(), 1000);
  EXPECT_EQ(read._dirtyMask, 0x3D) << "MasterPlayer stayed 0";
}

TEST(SummonedByComponentTest, ExpiresReadsTrueOnlyFromOneAndAssignMarksDifferences) {
  SummonedByComponent s;
  s.Expires(true);
  s.ClearDirty();
  // Bit 4 announces Expires with the byte 02. Only 1 stands for true, so the stored true becomes
  // false, and that change sets the bit.
  const Bytes delta = {0x10, 0x02};
  ByteReader r(delta);
  s.ReadDelta(r);
  EXPECT_FALSE(s.Expires());
  EXPECT_EQ(s._dirtyMask, 0x10);

  SummonedByComponent a, b;
  a.Requester(PlayerId(3));
  a.ExpiresAtMs(99);
  b.Assign(a);
  b.ClearDirty();
  // After the first Assign both sides agree, so the second one finds a difference in RequestId
  // alone and sets just bit 3.
  a.RequestId(8);
  b.Assign(a);
  EXPECT_EQ(b._dirtyMask, 0x08);
  EXPECT_EQ(b.RequestId(), 8u);
}

// Three groups of seven bits can hold more than 16 bits, so the reader has to check the range: FF
// FF 04 would be 16383 + 4 * 16384 = 81919. The second input announces ExpiresAtMs but has two of
// its eight bytes. Both reads throw and leave the mask at 0.
TEST(SummonedByComponentTest, LongVarUShortFails) {
  SummonedByComponent s;
  const Bytes tooLong = {0x01, 0xFF, 0xFF, 0x04};
  ByteReader r(tooLong);
  EXPECT_ANY_THROW(s.ReadDelta(r));
  const Bytes cut = {0x20, 0x01, 0x02};
  ByteReader c(cut);
  EXPECT_ANY_THROW(s.ReadDelta(c));
  EXPECT_EQ(s._dirtyMask, 0);
}

// ---------------------------------------------------------------------------------------------
// Time and weather

TEST(TimeAndWeatherComponentTest, ChangeTestsAndWireForms) {
  // The step from 30 to 30.05 is too small, so TimeScale stays unmarked: the delta carries
  // GameHour and GameDaysPassed under mask 03, while the snapshot still holds 30 (00 00 F0 41).
  TimeComponent t;
  t._timeScale = 30;
  t.TimeScale(30.05f);
  t._gameHour = 23.95f;
  EXPECT_EQ(t._dirtyMask, 0);
  t.GameHour(0);
  EXPECT_EQ(t._dirtyMask, 0x01) << "zero on one side only";
  t.GameDaysPassed(2);
  EXPECT_EQ(snapshotOf(t), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0xF0, 0x41}));
  EXPECT_EQ(deltaOf(t), (Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0x40}));
  t.MarkAllChangedFromApi();
  EXPECT_EQ(t._apiMask, 7);

  WeatherComponent w;
  // The ratio has a threshold and the id has none: 0.5 to 0.55 is dropped, yet 38EEE to 38EEF, one
  // apart, is marked. The snapshot therefore still ends in 0.5 (00 00 00 3F).
  w._transitionRatio = 0.5f;
  w._weatherFormId = FormId(0x38EEE);
  w.WeatherFormId(FormId(0x38EEE));
  w.TransitionRatio(0.55f);
  EXPECT_EQ(w._dirtyMask, 0);
  w.WeatherFormId(FormId(0x38EEF));
  EXPECT_EQ(w._dirtyMask, 0x01);
  EXPECT_EQ(snapshotOf(w), (Bytes{0xEF, 0x8E, 0x03, 0x00, 0, 0, 0, 0x3F}));
  EXPECT_EQ(deltaOf(w), (Bytes{0x01, 0xEF, 0x8E, 0x03, 0x00}));

  WeatherComponent read;
  const Bytes snapshot = snapshotOf(w);
  ByteReader r(snapshot);
  read.Deserialize(r);
  EXPECT_EQ(read.WeatherFormId(), FormId(0x38EEF));
  EXPECT_EQ(read.TransitionRatio(), 0.5f);
}

// ---------------------------------------------------------------------------------------------
// World state: the list field

WorldFlagEntry flag(std::string_view name, float value, bool utf16 = false) {
  // The encoding is part of the name: entries with the same text and value but a different utf16
  // choice are unequal and have different bytes.
  WorldFlagEntry e;
  e.Name = NativeString64(name, utf16);
  e.Value = value;
  return e;
}

// Frees a source list at the end of its scope, also when a throw leaves it early. Such a list
// stays with its owner, as SetFlags copies the entries.
struct OwnedList {
  NativeList<WorldFlagEntry> list{0, AllocatorKind::Cpp};
  OwnedList(std::initializer_list<WorldFlagEntry> entries) {
    for (const WorldFlagEntry& e : entries) list.Add(e);
  }
  ~OwnedList() { list.Dispose(); }
};

struct WorldState {
  WorldStateComponent c;
  // A test may have disposed the component already or never created its list. Dispose throws on a
  // list that is not created, and a throw leaving a destructor ends the program, so IsCreated is
  // asked first.
  ~WorldState() {
    if (c._flags.IsCreated()) c.Dispose();
  }
};

// The list is a four-byte count, then for each entry the length of the name, an encoding byte (02
// for UTF-16, else 00), the characters and the value as a float. A list that was never created is
// written as count 0 instead of failing.
TEST(WorldStateComponentTest, WireFormOfTheList) {
  WorldState never;
  EXPECT_EQ(snapshotOf(never.c), (Bytes{0, 0, 0, 0}));

  struct Case {
    bool utf16;
    Bytes bytes;
  };
  const Case cases[] = {
      {true, {0x01, 0, 0, 0, 0x02, 0x02, 0x41, 0x62, 0, 0, 0x80, 0x3F}},
      {false, {0x01, 0, 0, 0, 0x02, 0x00, 0x41, 0x62, 0, 0, 0x80, 0x3F}},
  };
  for (const Case& tc : cases) {
    WorldState w;
    w.c.Init(AllocatorKind::Cpp);
    w.c.AddFlags(flag("Ab", 1.0f, tc.utf16));
    EXPECT_EQ(snapshotOf(w.c), tc.bytes);
    Bytes delta = tc.bytes;
    delta.insert(delta.begin(), 0x01);
    EXPECT_EQ(deltaOf(w.c), delta);

    // Gets no Init: Deserialize creates the list itself.
    WorldState read;
    ByteReader r(tc.bytes);
    read.c.Deserialize(r);
    EXPECT_TRUE(read.c.GetFlags(0) == flag("Ab", 1.0f, tc.utf16));
    EXPECT_EQ(read.c._dirtyMask, 1);
    read.c.ClearDirty();
    ByteReader again(tc.bytes);
    read.c.Deserialize(again);
    EXPECT_EQ(read.c._dirtyMask, 0) << "an equal list sets no bit";
  }
}

// FF FF FF FF is a count of -1 and is treated like 0. Either way the list is created, and going
// from no list to an empty one sets the bit.
TEST(WorldStateComponentTest, ReadingEmptyOrNegativeCounts) {
  const Bytes counts[] = {{0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const Bytes& bytes : counts) {
    WorldState w;
    ByteReader r(bytes);
    w.c.Deserialize(r);
    EXPECT_TRUE(w.c._flags.IsCreated());
    EXPECT_EQ(w.c.FlagsCount(), 0);
    EXPECT_EQ(w.c._dirtyMask, 1);
  }
  // A payload cut inside the entries leaves the stored list untouched.
  WorldState w;
  w.c.Init(AllocatorKind::Cpp);
  w.c.AddFlags(flag("Keep", 2));
  w.c.ClearDirty();
  // Count 2, one whole entry (A, 1.0) and then only the length byte of the second. The new entries
  // must all be read before the stored list is replaced, or Keep would be lost when the bytes run
  // out.
  const Bytes cut = {0x02, 0, 0, 0, 0x01, 0x00, 0x41, 0, 0, 0x80, 0x3F, 0x01};
  ByteReader r(cut);
  EXPECT_ANY_THROW(w.c.Deserialize(r));
  EXPECT_EQ(w.c.FlagsCount(), 1);
  EXPECT_TRUE(w.c.GetFlags(0) == flag("Keep", 2));
  EXPECT_EQ(w.c._dirtyMask, 0);
}

TEST(WorldStateComponentTest, ListMembers) {
  WorldState w;
  w.c.Init(AllocatorKind::Cpp);
  EXPECT_EQ(w.c._flags.Capacity(), 8);
  EXPECT_EQ(w.c._flags.Kind(), AllocatorKind::Cpp);
  EXPECT_EQ(w.c._dirtyMask, 0);

  w.c.AddFlags(flag("a", 1));
  w.c.ClearDirty();
  w.c.AddFlags(flag("a", 1));
  EXPECT_EQ(w.c.FlagsCount(), 2);
  EXPECT_EQ(w.c._dirtyMask, 1) << "a duplicate is appended and marks";
  w.c.ClearDirty();
  w.c.SetFlags(1, flag("a", 1));
  EXPECT_EQ(w.c._dirtyMask, 0);
  w.c.SetFlags(1, flag("b", 1));
  EXPECT_EQ(w.c._dirtyMask, 1);
  EXPECT_TRUE(w.c.ContainsFlags(flag("b", 1)));
  EXPECT_FALSE(w.c.ContainsFlags(flag("b", 1, true)));

  w.c.ClearDirty();
  try {
    // With two entries index 2 is one past the end. The range check comes before the mark, so the
    // failed call leaves the mask at 0.
    w.c.RemoveAtFlags(2);
    ADD_FAILURE();
  } catch (const IndexOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Index 2 out of bounds 0..2");
  }
  EXPECT_EQ(w.c._dirtyMask, 0);
  EXPECT_TRUE(w.c.RemoveAtFlags(0) == flag("a", 1));
  EXPECT_EQ(w.c._dirtyMask, 1);

  // Replace: equal contents mark nothing; other contents replace and mark.
  w.c.ClearDirty();
  {
    // Contents are compared before anything is replaced; at this point the component holds b
    // alone, so this list changes nothing. Copying into a block of its own matters because other
    // is disposed at the end of this scope while the component lives on.
    OwnedList same{flag("b", 1)};
    w.c.SetFlags(same.list);
    EXPECT_EQ(w.c._dirtyMask, 0);
    OwnedList other{flag("x", 1), flag("y", 2), flag("z", 3)};
    w.c.SetFlags(other.list);
    EXPECT_EQ(w.c._dirtyMask, 1);
    EXPECT_EQ(w.c.FlagsCount(), 3);
    EXPECT_NE(w.c._flags.Data(), other.list.Data()) << "the component keeps its own block";
  }

  w.c.Dispose();
  EXPECT_FALSE(w.c._flags.IsCreated());
  // Dispose cannot be repeated, and afterwards counting, adding and getting throw as well.
  // AddFlags does not create a missing list, unlike Deserialize or SetFlags with a whole list, so
  // Init has to come first.
  try {
    w.c.Dispose();
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  EXPECT_THROW((void)w.c.FlagsCount(), InvalidOperationException);
  EXPECT_THROW(w.c.AddFlags(flag("a", 1)), InvalidOperationException);
  EXPECT_THROW((void)w.c.GetFlags(), InvalidOperationException);
}

// The component starts without a list. SetFlags creates it before the source turns out to be
// unusable, so the failure leaves an empty list behind but no mark. Assign also works without
// Init, and both components end up with lists to dispose.
TEST(WorldStateComponentTest, SettingFromAnUncreatedListFailsWithoutMarks) {
  WorldState w;
  NativeList<WorldFlagEntry> never;
  try {
    w.c.SetFlags(never);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  EXPECT_TRUE(w.c._flags.IsCreated()) << "the component's own list now exists, empty";
  EXPECT_EQ(w.c.FlagsCount(), 0);
  EXPECT_EQ(w.c._dirtyMask, 0);

  WorldState other;
  other.c.Init(AllocatorKind::Cpp);
  other.c.AddFlags(flag("q", 4));
  WorldState copy;
  copy.c.Assign(other.c);
  EXPECT_EQ(copy.c.FlagsCount(), 1);
  EXPECT_EQ(copy.c._dirtyMask, 1);
}

// ---------------------------------------------------------------------------------------------
// Change ticks

TEST(ComponentsIiiTrackingTest, SkippedFieldsConsumeTheirBytes) {
  // The incoming data counts as tick 5. Position was last changed at 10 and is kept, while the
  // heading, not stamped before, becomes 90 and gets tick 5. The nine position bytes must still be
  // consumed, or the heading would be decoded from the wrong place.
  FakeChangeTrackingStore store;
  auto& ticks = store.add<TransformComponent::ChangeComponent>(7);
  ticks.PositionLastChanged = 10;
  TransformComponent t;
  const Bytes snapshot = {0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x40};
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(20, 5, &store);
    ByteReader r(snapshot);
    t.DeserializeTracking(r, 7);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(t.Position().x, 0.0f) << "changed locally after the sender's tick";
  EXPECT_EQ(t.Rotation(), 90.0f);
  EXPECT_EQ(t._dirtyMask, 0x02);
  EXPECT_EQ(ticks.PositionLastChanged, 10u);
  EXPECT_EQ(ticks.RotationLastChanged, 5u);

  // The world-state list is skipped whole, and the reader stays in step.
  auto& flagTicks = store.add<WorldStateComponent::ChangeComponent>(8);
  flagTicks.FlagsLastChanged = 9;
  WorldState w;
  // Mask, count 1, one entry and EE as a marker behind it. Flags changed at 9, later than 5, so
  // the entry is read and dropped, and exactly the marker remains.
  const Bytes delta = {0x01, 0x01, 0, 0, 0, 0x02, 0x00, 0x41, 0x62, 0, 0, 0x80, 0x3F, 0xEE};
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(20, 5, &store);
    ByteReader r(delta);
    w.c.ReadDeltaTracking(r, 8);
    EXPECT_EQ(r.remaining(), 1u);
  }
  EXPECT_FALSE(w.c._flags.IsCreated());
  EXPECT_EQ(w.c._dirtyMask, 0);
}

TEST(ComponentsIiiTrackingTest, ApiWritesStampEvenWithoutChange) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<VitalsComponent::ChangeComponent>(3);
  VitalsComponent v;
  // Makes the API write of 40 repeat the stored value. It sets neither a dirty nor an API bit, as
  // the API mask is just 01 after Hp is written, yet the tick still moves to 12.
  // FatigueNotifyChanged moves a tick alone.
  v._magicka = 40;
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(30, 12, &store);
    v.Magicka_SetFromApi(40, 3);
    EXPECT_EQ(v._dirtyMask, 0);
    EXPECT_EQ(ticks.MagickaLastChanged, 12u);
    v.Hp_SetFromApi(5, 3);
    EXPECT_EQ(v._dirtyMask, 0x01);
    EXPECT_EQ(v._apiMask, 0x01);
    v.FatigueNotifyChanged(3);
    EXPECT_EQ(ticks.FatigueLastChanged, 12u);
    EXPECT_EQ(v._dirtyMask, 0x01);
  }
  v.HpBase_SetFromApi(100, 3);  // no context: the value, both bits, no tick
  EXPECT_EQ(v._apiMask, 0x09);
  EXPECT_EQ(ticks.HpBaseLastChanged, 0u);
}

// ---------------------------------------------------------------------------------------------
// Round trips of fully populated components through the wire and save forms

template <class C, class... D>
void expectSameFields(const C& a, const C& b, const D&... descriptors) {
  (
      [&] {
        // Runs once for each descriptor, with the comparison picked at compile time: axis by axis
        // for Vector3, Equals where the type has one, otherwise ==. Under == a NaN would differ
        // from itself, so the populated values must hold none.
        const auto x = descriptors.Getter(a);
        const auto y = descriptors.Getter(b);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, Vector3>) {
          EXPECT_TRUE(x.x == y.x && x.y == y.y && x.z == y.z) << C::ComponentName << " bit " << descriptors.BitIndex;
        } else if constexpr (requires { x.Equals(y); }) {
          EXPECT_TRUE(x.Equals(y)) << C::ComponentName << " bit " << descriptors.BitIndex;
        } else {
          EXPECT_TRUE(x == y) << C::ComponentName << " bit " << descriptors.BitIndex;
        }
      }(),
      ...);
}

template <class C, class... D>
void expectRoundTrips(const C& full, const D&... descriptors) {
  // Starts from a fresh component, and the mask check below expects the read to set every bit. So
  // each field of full must count as a change from its default; a MagickaBase of 0.001 is enough
  // because the other side is zero.
  C wire{};
  ByteWriter w;
  full.Serialize(w);
  ByteReader r(w.bytes());
  wire.Deserialize(r);
  EXPECT_TRUE(r.atEnd()) << C::ComponentName;
  EXPECT_EQ(wire._dirtyMask, C::AllFieldsMask) << C::ComponentName << ": every populated field differs from zero";
  expectSameFields(full, wire, descriptors...);

  C delta{};
  C dirty = full;
  // Forces all fields into the delta whatever was dirty before, on a copy because full is const.
  dirty._dirtyMask = C::AllFieldsMask;
  ByteWriter dw;
  dirty.WriteDelta(dw);
  ByteReader dr(dw.bytes());
  delta.ReadDelta(dr);
  EXPECT_TRUE(dr.atEnd()) << C::ComponentName;
  expectSameFields(full, delta, descriptors...);

  // Decided at compile time, so components without WriteSave or Dispose can use the same helper.
  if constexpr (requires { full.WriteSave(std::declval<JsonWriter&>()); }) {
    C saved{};
    JsonWriter json;
    full.WriteSave(json);
    saved.ReadSave(JsonDocument::parse(json.written()).root());
    expectSameFields(full, saved, descriptors...);
  }
  if constexpr (requires { delta.Dispose(); }) {
    // Reading gave delta and wire lists of their own, which nothing else frees; full stays with
    // the caller.
    delta.Dispose();
    wire.Dispose();
  }
}

TEST(ComponentsIiiRoundTripTest, EveryFieldSurvives) {
  TransformComponent t;
  {
    // Positions are taken from the 24-bit grid: what was received once must survive unchanged.
    TransformComponent raw;
    raw._position = {-1000.3f, 2048.6f, 333.33f};
    raw._rotation = -90;
    ByteWriter w;
    raw.Serialize(w);
    ByteReader r(w.bytes());
    t.Deserialize(r);
    t.ClearDirty();
  }
  expectRoundTrips(t, TransformComponent::Fields::Position, TransformComponent::Fields::Rotation);

  VitalsComponent v;
  v._hp = 11.5f;
  v._magicka = 22.25f;
  v._fatigue = -3;
  v._hpBase = 140;
  v._magickaBase = 1e-3f;
  v._fatigueBase = 9e9f;
  using VF = VitalsComponent::Fields;
  expectRoundTrips(v, VF::Hp, VF::Magicka, VF::Fatigue, VF::HpBase, VF::MagickaBase, VF::FatigueBase);

  SummonedByComponent s;
  // Values that fill their widths: 65535 and 300 take three and two bytes on the wire, MasterRefId
  // has its top bit set, and the negative ExpiresAtMs checks that the sign survives.
  s._requester = PlayerId(65535);
  s._masterPlayer = PlayerId(300);
  s._masterRefId = 0xFEDCBA98u;
  s._requestId = 0x01020304u;
  s._expires = 1;
  s._expiresAtMs = -0x0102030405060708LL;
  using SF = SummonedByComponent::Fields;
  expectRoundTrips(s, SF::Requester, SF::MasterPlayer, SF::MasterRefId, SF::RequestId, SF::Expires, SF::ExpiresAtMs);

  TimeComponent tm;
  tm._gameHour = 13.5f;
  tm._gameDaysPassed = 401.75f;
  tm._timeScale = 30;
  expectRoundTrips(tm, TimeComponent::Fields::GameHour, TimeComponent::Fields::GameDaysPassed,
                   TimeComponent::Fields::TimeScale);

  WeatherComponent we;
  we._weatherFormId = FormId(0xFF00FF01u);
  we._transitionRatio = 0.75f;
  expectRoundTrips(we, WeatherComponent::Fields::WeatherFormId, WeatherComponent::Fields::TransitionRatio);

  WorldState ws;
  ws.c.Init(AllocatorKind::Cpp);
  // Twenty entries exceed the initial capacity of 8, so the list has to grow, and the two
  // encodings alternate.
  for (int i = 0; i < 20; ++i) ws.c.AddFlags(flag("flag" + std::to_string(i), static_cast<float>(i) * 0.5f, i % 2 == 0));
  expectRoundTrips(ws.c, WorldStateComponent::Fields::Flags);
}

// The mirrors share the server's bytes: a component copied byte for byte reads the same.
TEST(ComponentsIiiMirrorTest, MirrorsShareTheLayout) {
  static_assert(sizeof(Hly::ECS::Components::TransformComponent) == sizeof(TransformComponent));
  static_assert(offsetof(Hly::ECS::Components::WorldStateComponent, _flags) == 8);
  TransformComponent t;
  t._position = {1, 2, 3};
  t._rotation = 4;
  t._dirtyMask = 3;
  // bit_cast demands equal sizes and trivially copyable types but knows nothing of field order, so
  // the fields are compared after it. A member moved on one side has to move on the other.
  const auto m = std::bit_cast<Hly::ECS::Components::TransformComponent>(t);
  EXPECT_EQ(m._position.y, 2.0f);
  EXPECT_EQ(m._rotation, 4.0f);
  EXPECT_EQ(m._dirtyMask, 3);
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
