// AI components and the potion form component: worked examples and their particular behaviours.
#include <gtest/gtest.h>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "tests/game/components_i_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing {
namespace {

using Core::JsonDocument;
using Core::JsonWriter;

// These tests check the two AI components and the potion form against byte sequences worked out by
// hand. Small builders supply entries, and each test drives a component through its setters,
// encodes it and compares bytes, masks or change ticks. The decoding tests go the other way, often
// with one extra byte after the record that must come out next, which proves that the reader
// consumed exactly its own data. Collections need an allocator before they can be added to, so
// most tests start from a component that has been given one.
Values::AiIntentEntry intent(std::uint16_t seq, float radius) {
  Values::AiIntentEntry e;
  e.Seq = seq;
  e.PackageType = static_cast<Values::AiPackageType>(3);
  e.TargetRefId = 0x00012345;
  e.TargetPosition = {1.0f, 2.0f, 3.0f};
  e.Radius = radius;
  return e;
}

// The entries are encoded with their own Serialize, so comparisons built on this check the mask,
// count and order around them, not the layout inside an entry.
Bytes entryBytes(std::initializer_list<Values::AiIntentEntry> entries) {
  ByteWriter w;
  for (const auto& e : entries) e.Serialize(w);
  return bytesOf(w);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AiStateComponent, SnapshotAndDeltaBytes) {
  AiStateComponent zero;
  // The seven fields take 2, 1, 4, 4, 4, 4 and 1 bytes, 20 in all.
  EXPECT_EQ(snapshotOf(zero), Bytes(20, 0));
  {
    AiStateComponent fresh;
    const Bytes zeros(20, 0);
    ByteReader r(zeros);
    fresh.Deserialize(r);
    EXPECT_FALSE(fresh.IsDirty()) << "zeros into a zero-filled component change nothing";
  }

  AiStateComponent s;
  s.ReportedSeq(0x0102);
  s.ReportedOutcome(Values::AiIntentOutcome::Failed);
  s.PackageFormId(0x0A0B0C0D);
  s.PackageType(static_cast<Values::AiPackageType>(-1));
  s.Procedure(static_cast<Values::AiProcedure>(44));
  s.ProcedureIndex(3);
  s.Overridden(true);
  // Numbers are little-endian: 0x0102 is 02 01, the type -1 is four FF bytes and the procedure 44
  // is 2C 00 00 00. In the delta the same bytes follow the one-byte mask 0x7F, because every
  // setter here changed its field.
  const Bytes body{0x02, 0x01, 0x02, 0x0D, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF,
                   0x2C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(snapshotOf(s), body);
  EXPECT_EQ(deltaOf(s), concat({{0x7F}, body}));
  s.MarkAllChangedFromApi();
  EXPECT_EQ(s._apiMask, 0x7F);
}

TEST(AiStateComponent, ValuesAreStoredAsReceived) {
  // ReportedOutcome 7 (no such outcome) and Overridden as the byte 2.
  const Bytes delta{0x42, 0x07, 0x02};
  AiStateComponent s;
  ByteReader r(delta);
  s.ReadDelta(r);
  EXPECT_EQ(static_cast<int>(s.ReportedOutcome()), 7);
  EXPECT_TRUE(s.Overridden());
  // The 2 that arrived is normalised on the way in, whereas the unknown outcome above is kept
  // unchanged.
  EXPECT_EQ(s._overridden, 1) << "a true flag is stored as 1";
  EXPECT_EQ(s._dirtyMask, 0x42);
}

TEST(AiIntentComponent, InitSaveAndDeltaOfTheQueue) {
  Live<AiIntentComponent> c;
  EXPECT_EQ(c.GetQueue().Capacity(), 8);
  EXPECT_EQ(c.GetQueue().Kind(), AllocatorKind::Cpp);
  c.LastSeq(9);
  JsonWriter empty;
  c.WriteSave(empty);
  EXPECT_EQ(empty.written(), R"({"LastSeq":9,"Queue":[]})");

  c.ClearDirty();
  const auto a = intent(1, 2.5f), b = intent(2, 0.0f);
  c.AddQueue(a);
  c.AddQueue(b);
  // The mask 0x02 names the queue alone, then come a four-byte count and the two entries. LastSeq
  // is left out because its bit was cleared before the entries were added.
  EXPECT_EQ(deltaOf(c), concat({{0x02, 0x02, 0x00, 0x00, 0x00}, entryBytes({a, b})}));
  EXPECT_EQ(snapshotOf(c), concat({{0x09, 0x00, 0x02, 0x00, 0x00, 0x00}, entryBytes({a, b})}));

  // Intents leave only from the head, which marks the queue.
  c.ClearDirty();
  EXPECT_EQ(c.RemoveAtQueue(0), a);
  EXPECT_TRUE(c.IsQueueDirty());
  c.MarkAllChangedFromApi();
  EXPECT_EQ(c._apiMask, 3);

  JsonWriter saved;
  c.WriteSave(saved);
  Live<AiIntentComponent> loaded;
  const JsonDocument doc = JsonDocument::parse(saved.written());
  loaded.ReadSave(doc.root());
  EXPECT_EQ(loaded.LastSeq(), 9);
  ASSERT_EQ(loaded.QueueCount(), 1);
  // The entry with Seq 1 was removed from the head, so only Seq 2 reaches the save.
  EXPECT_EQ(loaded.GetQueue(0).Seq, 2);
  EXPECT_FALSE(loaded.IsDirty()) << "a load marks nothing";
}

TEST(AiIntentComponent, TrackedDeltaKeepsANewerQueueAndConsumesIt) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<AiIntentComponent::ChangeComponent>(7);
  // The delta below is observed at tick 30. LastSeq last changed at 10 and gives way, while the
  // queue changed at 50 and keeps its content.
  ticks.LastSeqLastChanged = 10;
  ticks.QueueLastChanged = 50;

  Live<AiIntentComponent> sender;
  sender.LastSeq(4);
  sender.AddQueue(intent(3, 1.0f));
  sender.AddQueue(intent(4, 1.0f));
  ByteWriter w;
  sender.WriteDelta(w);
  w.put<std::uint8_t>(0xEE);  // what follows the record

  Live<AiIntentComponent> c;
  c.AddQueue(intent(1, 1.0f));
  c.ClearDirty();
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(40, 30, &store);
    ByteReader r(w.bytes());
    c.ReadDeltaTracking(r, 7);
    EXPECT_EQ(r.get<std::uint8_t>(), 0xEE) << "the dropped queue's entries were consumed";
  }
  EXPECT_EQ(c.LastSeq(), 4);
  ASSERT_EQ(c.QueueCount(), 1);
  EXPECT_EQ(c.GetQueue(0).Seq, 1);
  // Only bit 0 is set: the dropped queue is neither marked nor given a new tick.
  EXPECT_EQ(c._dirtyMask, 0x01);
  EXPECT_EQ(ticks.LastSeqLastChanged, 30u);
  EXPECT_EQ(ticks.QueueLastChanged, 50u);
}

Values::MagicEffectEntry effect(std::uint32_t code) {
  return {code, 10, 0, 30, Values::MagicEffectRange::Target, 0xFFFFFFFFu};
}

// The size of 127 is 9 bytes for Value, Weight and Flags, 12, 22 and 32 for the texts with their
// two-byte prefixes, 4 for the effect count and 48 for two entries of 24 bytes.
TEST(AlchemyFormComponent, WorkedSizesAndBytes) {
  Owned<AlchemyFormComponent> c;
  c.Value(0x01020304);
  c.Weight(1.5f);
  c.Flags(5);
  c.Name(text(std::string(10, 'n')));
  c.ModelPath(text(std::string(20, 'm')));
  c.IconPath(text(std::string(30, 'i')));
  NativeList<Values::MagicEffectEntry> effects(2, AllocatorKind::Cpp);
  effects.Add(effect(0x11223344));
  effects.Add(effect(7));
  c.SetEffects(effects);
  // The list is disposed before the component is encoded, so SetEffects must have copied the
  // entries and not kept this storage.
  effects.Dispose();

  const Bytes snapshot = snapshotOf(c);
  ASSERT_EQ(snapshot.size(), 127u);
  EXPECT_EQ(Bytes(snapshot.begin(), snapshot.begin() + 11),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0xC0, 0x3F, 0x05, 10, 0x00}));
  // The texts end at offset 75, where the count 2 begins. The first entry starts at 79 with its
  // code, and its Range lies 16 bytes further on, at 95.
  EXPECT_EQ(Bytes(snapshot.begin() + 75, snapshot.begin() + 83), (Bytes{0x02, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(snapshot.begin() + 95, snapshot.begin() + 103), (Bytes{0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}))
      << "Range then ActorValueOrOther";

  c.ClearDirty();
  c.Weight(1.7f);
  // One mask byte and the four bytes of the float.
  EXPECT_EQ(deltaOf(c).size(), 5u);
  EXPECT_EQ(deltaOf(c)[0], 0x02);

  // A default component reads a snapshot into an Effects list it creates in Cpp.
  Owned<AlchemyFormComponent> fresh;
  ByteReader r(snapshot);
  fresh.Deserialize(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(fresh.EffectsCount(), 2);
  EXPECT_EQ(fresh.GetEffects().Kind(), AllocatorKind::Cpp);
  EXPECT_EQ(fresh.GetEffects(0), effect(0x11223344));
  // All seven fields differ from their zero state, so each one is marked.
  EXPECT_EQ(fresh._dirtyMask, 0x7F);
  EXPECT_EQ(snapshotOf(fresh), snapshot);
}

TEST(AlchemyFormComponent, ConstructorDefaultValueAndDisposal) {
  AlchemyFormComponent zero;
  // 4 + 4 + 1 bytes of numbers, three empty texts of 2 bytes and a count of 4 give 19.
  EXPECT_EQ(snapshotOf(zero), Bytes(19, 0))
      << "three empty texts and a count of 0 for the list that is not created";
  EXPECT_EQ(errorOf([&] { (void)zero.EffectsCount(); }), "NativeList is not created");

  AlchemyFormComponent made(AllocatorKind::Cpp);
  EXPECT_EQ(made.EffectsCount(), 0);
  EXPECT_EQ(made.GetEffects().Capacity(), 8);
  EXPECT_EQ(made._dirtyMask, 0);
  EXPECT_EQ(snapshotOf(made), snapshotOf(zero));
  made.Dispose();
  EXPECT_FALSE(made._effects.IsCreated());
  // Disposing twice is an error, not a no-op, so an owner has to check IsCreated first if the list
  // may already be gone.
  EXPECT_EQ(errorOf([&] { made.Dispose(); }), "NativeList is not created");

  EXPECT_THROW(AlchemyFormComponent{AllocatorKind::NativeUnity}, NotSupportedException);
  EXPECT_EQ(errorOf([] { AlchemyFormComponent bad(static_cast<AllocatorKind>(9)); }), "Invalid allocator kind: 9");
}

TEST(AlchemyFormComponent, DeltaMasksAndCounts) {
  // Mask bit 7 names no field and reads nothing; a negative count is an empty list.
  const Bytes delta{0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB};
  Owned<AlchemyFormComponent> c;
  ByteReader r(delta);
  c.ReadDelta(r);
  EXPECT_EQ(r.get<std::uint8_t>(), 0xAB);
  EXPECT_EQ(c.EffectsCount(), 0);
  EXPECT_EQ(c._dirtyMask, 0x40) << "the list was created by the whole-list setter";

  const Bytes none{0x00};
  ByteReader r0(none);
  c.ClearDirty();
  c.ReadDelta(r0);
  EXPECT_FALSE(c.IsDirty());

  c.Weight(1.0f);
  c.ClearDirty();
  // A step of 0.05 from 1.0 leaves Weight unmarked, while the step of 0.01 from 0 further down
  // marks it. The comparison is therefore not one fixed absolute difference.
  c.Weight(1.05f);
  EXPECT_FALSE(c.IsDirty());
  c.Weight(0.0f);
  c.ClearDirty();
  c.Weight(0.01f);
  EXPECT_TRUE(c.IsWeightDirty());
  c.MarkAllChangedFromApi();
  EXPECT_EQ(c._apiMask, 127);
  EXPECT_TRUE(c.ChangedFromApi());

  Owned<AlchemyFormComponent> same;
  same.Assign(c);
  // The first Assign may mark fields and create the list. Clearing the mask afterwards leaves only
  // what the second, identical copy does.
  same.ClearDirty();
  same.Assign(c);
  EXPECT_FALSE(same.IsDirty()) << "equal values set no bit";
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing
