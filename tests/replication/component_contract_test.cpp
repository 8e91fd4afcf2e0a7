#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/replication/component_test_support.hpp"
#include "tests/replication/test_components.hpp"
#include "tests/replication/test_components_mirror.hpp"

namespace Halyard::Relay::Testing {
namespace {

using Core::ByteReader;
using Core::ByteWriter;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using Bytes = std::vector<std::uint8_t>;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

struct FloatCase {
  const char* kind;
  float from, to;
  bool changes;
};

// One field per tolerance rule; each case starts clean and reports whether the write marked it.
bool writeMarks(const char* kind, float from, float to, float& stored) {
  TestAllKindsComponent c;
  const std::string k = kind;
  auto set = [&](float v) {
    if (k == "float") c.Float(v);
    if (k == "half") c.Half(v);
    if (k == "unit") c.Unit(v);
    if (k == "angle") c.Heading(v);
  };
  c._float = c._half = c._unit = c._heading = from;  // the start value as stored, not as set
  set(to);
  stored = k == "float" ? c.Float() : k == "half" ? c.Half() : k == "unit" ? c.Unit() : c.Heading();
  return c.IsDirty();
}

TEST(GeneratedComponentChangeTests, FloatTolerancesFollowTheFieldKind) {
  const FloatCase cases[] = {
      {"float", 5.0f, 5.05f, false}, {"float", 5.0f, 5.2f, true},   {"float", 0.0f, 0.01f, true},
      {"float", 0.01f, 0.0f, true},  {"float", -0.0f, 0.0f, false}, {"float", 5.0f, NaN, false},
      {"float", 0.0f, NaN, true},    {"half", 1.0f, 1.05f, false},  {"half", 1000.0f, 1000.2f, false},
      {"half", 1000.0f, 1001.0f, true}, {"angle", 359.95f, -0.05f, false}, {"angle", 10.0f, 10.08f, false},
      {"angle", 10.0f, 10.2f, true}, {"unit", 0.5f, 0.55f, false}, {"unit", 0.5f, 0.65f, true},
  };
  for (const FloatCase& fc : cases) {
    float stored = 0;
    EXPECT_EQ(writeMarks(fc.kind, fc.from, fc.to, stored), fc.changes) << fc.kind << " " << fc.from << " -> " << fc.to;
    if (!fc.changes) {
      EXPECT_TRUE(stored == fc.from || (std::isnan(stored) && std::isnan(fc.from))) << fc.kind << " " << fc.from;
    }
  }
  // A stored NaN is replaced only by a zero.
  TestAllKindsComponent c;
  c.Float(0.0f);
  c.Float(NaN);
  c.Float(3.0f);
  EXPECT_TRUE(std::isnan(c.Float()));
  c.Float(0.0f);
  EXPECT_EQ(c.Float(), 0.0f);
}

TEST(GeneratedComponentChangeTests, VectorsStringsAndFlags) {
  TestTransformComponent t;
  t.Position({0.09f, 0, 0});  // squared distance 0.0081
  EXPECT_FALSE(t.IsDirty());
  t.Position({0.2f, 0, 0});
  EXPECT_TRUE(t.IsPositionDirty());

  TestAllKindsComponent c;
  c.Name(NativeString256("abc", false));
  c.ClearDirty();
  c.Name(NativeString256("abc", true));
  EXPECT_TRUE(c.IsNameDirty()) << "the UTF-16 form of a text is another value";
  NativeString256 same("abc", true);
  same.payload[100] = 7;  // beyond the length: does not count
  c.ClearDirty();
  c.Name(same);
  EXPECT_FALSE(c.IsDirty());

  c._flag = 2;  // a byte written by the other side
  c.Flag(true);
  EXPECT_EQ(c._flag, 2) << "true over a non-zero byte is no change";
  c.Flag(false);
  EXPECT_EQ(c._flag, 0);
  EXPECT_TRUE(c.IsFlagDirty());
}

TEST(GeneratedComponentMasks, MaskMembersOnEveryWidth) {
  TestStateComponent small;  // 7 fields, 8-bit masks
  small.MarkAllChangedFromApi();
  EXPECT_EQ(small._apiMask, 0x7F);

  // The shift count wraps modulo 32 below 64-bit masks and modulo 64 on them.
  struct Case { int field; std::uint64_t clearedSmall; std::uint64_t clearedWide; };
  const Case cases[] = {
      {1, 0x02, 1ull << 1},   {6, 0x40, 1ull << 6},   {8, 0, 1ull << 8},
      {9, 0, 1ull << 9},      {31, 0, 1ull << 31},    {32, 0x01, 1ull << 32},
      {33, 0x02, 1ull << 33}, {39, 0x80, 1ull << 39}, {40, 0x00, 1ull << 40},
      {63, 0, 1ull << 63},    {64, 0x01, 1ull << 0},  {97, 0x02, 1ull << 33},
      {-1, 0, 1ull << 63},    {-31, 0x02, 1ull << 33},
  };
  for (const Case& c : cases) {
    TestStateComponent s;
    s._apiMask = 0xFF;  // every bit of the byte, to see which one a number reaches
    s.ClearApiFlag(c.field);
    EXPECT_EQ(s._apiMask, static_cast<std::uint8_t>(0xFF & ~c.clearedSmall)) << "8-bit mask, field " << c.field;
    TestAllKindsComponent w;  // 40 fields, 64-bit masks
    w._apiMask = ~0ull;
    w.ClearApiFlag(c.field);
    EXPECT_EQ(w._apiMask, ~c.clearedWide) << "64-bit mask, field " << c.field;
  }

  TestAllKindsComponent wide;
  static_assert(sizeof(wide._apiMask) == 8);
  wide.MarkAllChangedFromApi();
  EXPECT_EQ(wide._apiMask, 0xFFFFFFFFFFull);
  wide.ClearApiFlag(33);
  EXPECT_EQ(wide._apiMask, 0xFFFFFFFFFFull & ~(1ull << 33)) << "the field's own bit, not bit 1";
  EXPECT_TRUE(wide.ChangedFromApi());
  wide.ClearApiFlag();
  EXPECT_FALSE(wide.ChangedFromApi());

  TestNicknameComponent one;
  one.MarkAllChangedFromApi();
  EXPECT_EQ(one._apiMask, 0x01);

  small._dirtyMask = 0x02;
  small._apiMask = 0x05;
  small.MarkChangedFromApi();
  EXPECT_EQ(small._apiMask, 0x02);
  small.ClearDirty();
  EXPECT_EQ(small._apiMask, 0x02);
  EXPECT_FALSE(small.IsDirty());
  EXPECT_EQ(small.GetChangeComponent(), typeid(TestStateComponent::ChangeComponent));
}

TEST(GeneratedComponentTicks, ApiSettersStampTheLastObservedTick) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<TestStateComponent::ChangeComponent>(3);
  TestStateComponent c;
  c.ReportedSeq_SetFromApi(5, 3);  // no store in the context: no tick
  EXPECT_EQ(c._dirtyMask, 0x01);
  EXPECT_EQ(c._apiMask, 0x01);
  EXPECT_EQ(ticks.ReportedSeqLastChanged, 0u);
  c.ClearDirty();
  c.ClearApiFlag();
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(20, 11, &store);
    c.ReportedSeq_SetFromApi(5, 3);  // unchanged value: no bit, still a tick
    c.ProcedureNotifyChanged(3);
    c.Procedure(4);  // server setters stamp nothing and mark no API bit
    EXPECT_THROW(c.Overridden_SetFromApi(true, 99), InvalidOperationException);
  }
  EXPECT_EQ(ticks.ReportedSeqLastChanged, 11u);
  EXPECT_EQ(ticks.ProcedureLastChanged, 11u);
  EXPECT_EQ(c._dirtyMask, 0x10 | 0x40) << "the failed stamp came after the value was stored";
  EXPECT_EQ(c._apiMask, 0x40);
  EXPECT_TRUE(c.Overridden());
}

// Which writers mark a field as changed from the API: the API setters always, every other writer
// only while the thread's write context has its tracking flag on (the server never turns it on).
TEST(GeneratedComponentMasks, ApiBitsOnlyUnderTheTrackingFlag) {
  TestStateComponent changed;
  changed.Procedure(5);
  ByteWriter snapshot, delta;
  changed.Serialize(snapshot);
  changed.WriteDelta(delta);
  struct Case {
    const char* writer;
    std::function<void(TestStateComponent&)> write;
    bool dirty;    // the Procedure bit afterwards, either way
    bool apiOff;   // the API bit with the flag off
    bool apiOn;    // the API bit with the flag on
  };
  const std::vector<Case> cases{
      {"setter, changed", [](TestStateComponent& c) { c.Procedure(5); }, true, false, true},
      {"setter, unchanged", [](TestStateComponent& c) { c.Procedure(0); }, false, false, false},
      {"Set<F>Dirty", [](TestStateComponent& c) { c.SetProcedureDirty(); }, true, false, true},
      {"snapshot read", [&](TestStateComponent& c) { ByteReader r(snapshot.bytes()); c.Deserialize(r); }, true, false, true},
      {"delta read", [&](TestStateComponent& c) { ByteReader r(delta.bytes()); c.ReadDelta(r); }, true, false, true},
      {"API setter", [](TestStateComponent& c) { c.Procedure_SetFromApi(5, 1); }, true, true, true},
  };
  for (const Case& k : cases) {
    for (const bool flag : {false, true}) {
      TestStateComponent c;
      {
        auto scope = ComponentWriteContext::Enter(ComponentWriteContext{nullptr, 0, 0, flag});
        k.write(c);
      }
      EXPECT_EQ(c.IsProcedureDirty(), k.dirty) << k.writer << (flag ? " (flag on)" : " (flag off)");
      EXPECT_EQ(c._apiMask, (flag ? k.apiOn : k.apiOff) ? 0x10 : 0x00) << k.writer << (flag ? " (flag on)" : " (flag off)");
    }
  }
  // The flag belongs to the scope: once it is disposed, setters mark no API bit again.
  TestStateComponent after;
  { auto scope = ComponentWriteContext::Enter(ComponentWriteContext{nullptr, 0, 0, true}); }
  after.Procedure(3);
  EXPECT_EQ(after._apiMask, 0x00);
}

TEST(GeneratedComponentWire, SnapshotAndDeltaGoldenBytes) {
  TestStateComponent s;
  s.ReportedSeq(0x0102);
  s.ReportedOutcome(3);
  s.PackageFormId(0x0A0B0C0D);
  s.PackageType(-1);
  s.Procedure(2);
  s.ProcedureIndex(7);
  s.Overridden(true);
  ByteWriter w;
  s.Serialize(w);
  EXPECT_EQ(bytesOf(w), (Bytes{0x02, 0x01, 3, 0x0D, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 7, 0,
                               0, 0, 1}));
  s.ClearDirty();
  s.SetReportedOutcomeDirty();
  w.reset();
  s.WriteDelta(w);
  EXPECT_EQ(bytesOf(w), (Bytes{0x02, 3}));

  TestTransformComponent t;
  t.Rotation(90.0f);
  w.reset();
  t.Serialize(w);
  EXPECT_EQ(bytesOf(w), (Bytes{0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0x00, 0x40}));
  w.reset();
  t.WriteDelta(w);
  EXPECT_EQ(bytesOf(w), (Bytes{0x02, 0x00, 0x40}));
  TestTransformComponent back;
  ByteReader r(w.bytes());
  back.ReadDelta(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(back.Rotation(), 90.0f);
}

TEST(GeneratedComponentWire, ReadersDecodeAndIgnoreBitsBeyondTheFields) {
  // Mask 0x80 names no field of a 7-field component: only the mask byte is read.
  const std::uint8_t stateDelta[] = {0x80, 0xEE};
  TestStateComponent s;
  ByteReader r1(stateDelta, sizeof stateDelta);
  s.ReadDelta(r1);
  EXPECT_EQ(r1.position(), 1u);
  EXPECT_FALSE(s.IsDirty());

  // Bit 50 of a 64-bit mask, beyond 40 fields.
  ByteWriter w;
  w.put<std::uint64_t>((1ull << 50) | (1ull << 11));
  w.put<std::uint8_t>(254);  // Unit: code 254 is the top of [0, 1]
  TestAllKindsComponent c;
  ByteReader r2(w.bytes());
  c.ReadDelta(r2);
  EXPECT_TRUE(r2.atEnd());
  EXPECT_EQ(c.Unit(), 1.0f);
  EXPECT_EQ(c._dirtyMask, 1ull << 11);

  TestAllKindsComponent sender;
  sender.Unit(1.7f);
  sender.Heading(350.0f);
  sender.Plain(true);
  sender.Flag(true);
  ByteWriter snap;
  sender.Serialize(snap);
  TestAllKindsComponent received;
  ByteReader r3(snap.bytes());
  received.Deserialize(r3);
  EXPECT_TRUE(r3.atEnd());
  EXPECT_EQ(received.Unit(), 1.0f);
  EXPECT_NEAR(received.Heading(), -10.0f, 0.01f);
  // Scalars received as 0 are no change; every collection becomes created and dirty.
  EXPECT_FALSE(received.IsIntDirty());
  EXPECT_TRUE(received.IsEntriesDirty());
  EXPECT_TRUE(received.IsMorphsDirty());
  EXPECT_EQ(received.EntriesCount(), 0);
  received.Dispose();
}

TEST(GeneratedComponentWire, FlagBytesAndUnknownInternedIds) {
  TestAllKindsComponent c;
  ByteWriter w;
  w.put<std::uint64_t>(0b11);
  w.put<std::uint8_t>(2);  // Flag: any byte but 0 is true
  w.put<std::uint8_t>(2);  // Plain: only 1 is true
  ByteReader r(w.bytes());
  c.ReadDelta(r);
  EXPECT_TRUE(c.Flag());
  EXPECT_FALSE(c.Plain());

  // No interned index on this thread: an id reads as the empty string.
  c.Tag(NativeString256("x", false));
  ByteWriter t;
  t.put<std::uint64_t>(1ull << 23);
  t.put<std::uint8_t>(5);
  ByteReader rt(t.bytes());
  c.ReadDelta(rt);
  EXPECT_EQ(c.Tag().length, 0);
}

TEST(GeneratedComponentWire, TrackedReadsSkipNewerLocalFieldsAndConsumeThem) {
  TestAllKindsComponent sender;
  sender.Init(AllocatorKind::Cpp);
  sender.Byte(9);
  sender.AddEntries({1, 0.5f});
  sender.AddEntries({2, 1.5f});
  sender.Count(33);
  ByteWriter w;
  sender.WriteDelta(w);

  FakeChangeTrackingStore store;
  auto& ticks = store.add<TestAllKindsComponent::ChangeComponent>(4);
  ticks.ByteLastChanged = 10;     // equal to the sender's tick: applied
  ticks.EntriesLastChanged = 11;  // newer: kept, its bytes consumed
  TestAllKindsComponent local;
  local.Init(AllocatorKind::Cpp);
  local.AddEntries({7, 7.0f});
  local.ClearDirty();
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(30, 10, &store);
    ByteReader r(w.bytes());
    local.ReadDeltaTracking(r, 4);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(local.Byte(), 9);
  EXPECT_EQ(local.EntriesCount(), 1);
  EXPECT_EQ(local.GetEntries(0).Seq, 7);
  EXPECT_EQ(local.Count(), 33);
  EXPECT_EQ(local._dirtyMask, (1ull << 2) | (1ull << 37));
  EXPECT_EQ(ticks.ByteLastChanged, 10u);
  EXPECT_EQ(ticks.EntriesLastChanged, 11u);
  EXPECT_EQ(ticks.CountLastChanged, 10u);

  // Without a store every field is applied and no tick is touched.
  TestAllKindsComponent plain;
  plain.Init(AllocatorKind::Cpp);
  ByteReader r(w.bytes());
  plain.ReadDeltaTracking(r, 4);
  EXPECT_EQ(plain.EntriesCount(), 2);
  sender.Dispose();
  local.Dispose();
  plain.Dispose();
}

TEST(GeneratedComponentWire, NonFiniteFloatsAreReportedBeforeApplication) {
  TestAllKindsComponent c;
  c.Init(AllocatorKind::Cpp);
  ByteWriter w;
  c.WriteDelta(w);
  EXPECT_TRUE(TestAllKindsComponent::IsDeltaFinite(ByteReader(w.bytes())));

  auto check = [](TestAllKindsComponent& source) {
    ByteWriter delta;
    source.WriteDelta(delta);
    ByteWriter snapshot;
    source.Serialize(snapshot);
    ByteReader reader(delta.bytes());
    const bool finite = TestAllKindsComponent::IsDeltaFinite(reader);
    EXPECT_EQ(reader.position(), 0u) << "the check parses a copy";
    EXPECT_EQ(TestAllKindsComponent::IsSnapshotFinite(ByteReader(snapshot.bytes())), finite);
    source.ClearDirty();
    return finite;
  };
  c.Float(0.0f);
  c.Float(NaN);
  EXPECT_FALSE(check(c));
  c.Float(0.0f);
  c.Half(Inf);
  EXPECT_FALSE(check(c)) << "a half float can carry an infinity";
  c.Half(1.0f);
  c.Unit(Inf);  // step codes decode to finite values
  EXPECT_TRUE(check(c));
  c.SetColors(3, {0, Inf, 0, 0});
  EXPECT_FALSE(check(c));
  c.RemoveColors(3);
  c.AddEntries({1, NaN});
  EXPECT_FALSE(check(c));
  c.ClearEntries();
  c.Direction({0, 0, -Inf});
  EXPECT_FALSE(check(c));
  c.Dispose();

  const std::uint8_t truncated[] = {1, 0, 0};
  EXPECT_THROW(TestAllKindsComponent::IsDeltaFinite(ByteReader(truncated, sizeof truncated)), InvalidDataException);
}

TEST(GeneratedComponentFields, DescriptorsFollowTheBitIndexRule) {
  using F = TestAllKindsComponent::Fields;
  EXPECT_EQ(F::Flag.BitIndex, 0);
  EXPECT_EQ(F::Values.BitIndex, 35);
  EXPECT_EQ(F::Final.BitIndex, 39);

  TestAllKindsComponent c;
  c._apiMask = 1ull << 31;
  EXPECT_TRUE(F::Overrides.IsChangedFromApi(c) == false);
  EXPECT_FALSE(F::Count.IsChangedFromApi(c)) << "bit 31 is not bit 37";
  c._apiMask = 1ull << 37;
  EXPECT_TRUE(F::Count.IsChangedFromApi(c));

  F::Float.Setter(c, 0.0f);
  EXPECT_FALSE(c.IsDirty());
  F::Float.Setter(c, 1.2f);
  EXPECT_EQ(F::Float.Getter(c), 1.2f);
  EXPECT_TRUE(c.IsFloatDirty());
  F::Flag.SetterFromApi(c, true, 0);
  EXPECT_TRUE(F::Flag.IsChangedFromApi(c));
  EXPECT_TRUE(F::Flag.Getter(c));

  // Collections: the getter hands out the raw header, created or not.
  EXPECT_FALSE(F::Entries.Getter(c).IsCreated());
  EXPECT_THROW(c.GetEntries(), InvalidOperationException);
  EXPECT_THROW(F::Entries.Setter(c, NativeList<TestEntry>()), InvalidOperationException);
  EXPECT_FALSE(c.IsEntriesDirty());
  EXPECT_THROW(c.Dispose(), InvalidOperationException);  // releases Entries, stops at Tags
}

TEST(GeneratedComponentLayout, MirrorsShareTheServerLayout) {
  EXPECT_EQ(sizeof(Hly::ECS::Components::TestAllKindsComponent), sizeof(TestAllKindsComponent));
  EXPECT_EQ(offsetof(Hly::ECS::Components::TestNicknameComponent, _dirtyMask), 256u);
  EXPECT_EQ(offsetof(TestAllKindsComponent, _entries), 1440u);
}

}  // namespace
}  // namespace Halyard::Relay::Testing
