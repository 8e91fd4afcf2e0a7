// The locomotion and animation state components: encodings, change tests and worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/replication/interned_strings.hpp"
#include "tests/game/components_i_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing {
namespace {

using Move = AnimationMovementComponent;
using Anim = AnimationStateComponent;

// One change test: from is set first and the dirty marks are cleared, then to is set, and changed
// tells whether that second call must mark the component. The setter is a plain function pointer,
// which the lambdas convert to because they capture nothing.
struct ScalarCase {
  const char* what;
  void (*set)(Move&, float);
  float from, to;
  bool changed;
};

TEST(AnimationMovementComponent, ChangeTestsOfEachKind) {
  const auto stride = [](Move& c, float v) { c.StrideScale(v); };
  const auto rotation = [](Move& c, float v) { c.ActorRotation(v); };
  const auto startPose = [](Move& c, float v) { c.StartPoseAlpha(v); };
  // A half-float field changes only if the values differ by more than 0.1 and also encode
  // differently. Near 1000 a half float moves in steps of 0.5: 1000.2 rounds back to 1000.0 and is
  // no change although it is 0.2 away, while 1000.3 rounds to 1000.5 and is one. Angles are
  // compared around the circle, so 10 and 370 degrees are equal.
  const ScalarCase cases[] = {
      {"half: no zero test", stride, 0.05f, 0.0f, false},
      {"half: same encoding", stride, 1000.0f, 1000.2f, false},
      {"half: next step", stride, 1000.0f, 1000.3f, true},
      {"half: beyond 0.1", stride, 2.0f, 2.15f, true},
      {"half: 0.1 is within", stride, 0.0f, 0.1f, false},
      {"angle: across the wrap", rotation, 359.95f, 0.0f, false},
      {"angle: a full turn", rotation, 10.0f, 370.0f, false},
      {"angle: beyond 0.1 degree", rotation, 0.0f, 0.2f, true},
      {"quantized: within 0.1", startPose, 0.5f, 0.55f, false},
      {"quantized: another code", startPose, 0.5f, 0.7f, true},
  };
  for (const ScalarCase& k : cases) {
    Move c;
    k.set(c, k.from);
    // Without this the mark left by the first set would hide the result of the second.
    c.ClearDirty();
    k.set(c, k.to);
    EXPECT_EQ(c.IsDirty(), k.changed) << k.what;
  }

  // Vectors are compared by squared distance against 0.01, starting from zero: three components of
  // 0.05 give 0.0075, which is no change, and a single 0.2 gives 0.04, which is one.
  struct VectorCase {
    Vector3 to;
    bool changed;
  } vectors[] = {
      {{0.05f, 0.05f, 0.05f}, false},
      {{0.1f, 0.0f, 0.0f}, true},  // 0.1f squared lies just above 0.01f
      {{0.2f, 0.0f, 0.0f}, true},
  };
  for (const VectorCase& k : vectors) {
    Move c;
    c.ControlInputVector(k.to);
    EXPECT_EQ(c.IsControlInputVectorDirty(), k.changed) << k.to.x;
  }
  Move look;
  look.LookAtPoint({0.05f, 0.05f, 0.05f});
  EXPECT_FALSE(look.IsDirty());
}

TEST(AnimationMovementComponent, SnapshotOffsetsAndDecodedValues) {
  Move zero;
  Bytes expected(93, 0);
  for (int i = 0; i < 3; ++i) {  // a zero look-at point travels as the middle code 0x7FFFFF
    // Each coordinate takes three bytes, lowest first, so 0x7FFFFF is written as FF FF 7F at
    // offsets 26, 29 and 32.
    expected[26 + 3 * i] = 0xFF;
    expected[27 + 3 * i] = 0xFF;
    expected[28 + 3 * i] = 0x7F;
  }
  EXPECT_EQ(snapshotOf(zero), expected);

  // store writes the field directly, past the setter, so that out-of-range and NaN values reach
  // the encoder. The bytes at offset are then checked, and decoded reads the field from a second
  // component that received the snapshot.
  struct Case {
    const char* what;
    void (*store)(Move&);
    std::size_t offset;
    Bytes code;
    float (*decoded)(const Move&);
    float expected;
  };
  // Angles use 65536 steps per turn: 270 degrees is 49152, or 0xC000, and reads back as -90, while
  // 359.999 rounds up to a full turn and wraps to 0. Weights are clamped to 0 to 1 and scaled by
  // 254, so 0.5 is exactly 127. Look-at coordinates are clamped to 1048576 either way, with
  // 0xFFFFFE as the top code; NaN becomes code 0, which reads back as the lower limit.
  const Case cases[] = {
      {"270 degrees", [](Move& c) { c._actorRotation = 270.0f; }, 0, {0x00, 0xC0},
       [](const Move& c) { return c.ActorRotation(); }, -90.0f},
      {"359.999 degrees", [](Move& c) { c._controlRotation = 359.999f; }, 2, {0x00, 0x00},
       [](const Move& c) { return c.ControlRotation(); }, 0.0f},
      {"weight above 1", [](Move& c) { c._startPoseAlpha = 1.2f; }, 55, {254},
       [](const Move& c) { return c.StartPoseAlpha(); }, 1.0f},
      {"weight below 0", [](Move& c) { c._startPoseAlpha = -0.3f; }, 55, {0},
       [](const Move& c) { return c.StartPoseAlpha(); }, 0.0f},
      {"weight below half a step", [](Move& c) { c._leanPoseAlpha = 0.001f; }, 56, {0},
       [](const Move& c) { return c.LeanPoseAlpha(); }, 0.0f},
      {"half weight", [](Move& c) { c._leanPoseAlpha = 0.5f; }, 56, {127},
       [](const Move& c) { return c.LeanPoseAlpha(); }, 0.5f},
      {"NaN weight", [](Move& c) { c._leanPoseAlpha = std::numeric_limits<float>::quiet_NaN(); }, 56, {0},
       [](const Move& c) { return c.LeanPoseAlpha(); }, 0.0f},
      {"look-at beyond the range", [](Move& c) { c._lookAtPoint.x = 2000000.0f; }, 26, {0xFE, 0xFF, 0xFF},
       [](const Move& c) { return c.LookAtPoint().x; }, 1048576.0f},
      {"NaN look-at", [](Move& c) { c._lookAtPoint.y = std::numeric_limits<float>::quiet_NaN(); }, 29, {0x00, 0x00, 0x00},
       [](const Move& c) { return c.LookAtPoint().y; }, -1048576.0f},
      {"half speed", [](Move& c) { c._sneakingLocomotionSpeed = 1.0f; }, 91, {0x00, 0x3C},
       [](const Move& c) { return c.SneakingLocomotionSpeed(); }, 1.0f},
  };
  for (const Case& k : cases) {
    Move c;
    k.store(c);
    const Bytes bytes = snapshotOf(c);
    ASSERT_EQ(bytes.size(), 93u);
    // Only the bytes of the field under test are compared; the size check above keeps the slice
    // inside the buffer.
    EXPECT_EQ(Bytes(bytes.begin() + k.offset, bytes.begin() + k.offset + k.code.size()), k.code) << k.what;
    Move back;
    back._lookAtPoint = {1.0f, 1.0f, 1.0f};  // so that a decoded zero is a change
    ByteReader r(bytes);
    back.Deserialize(r);
    EXPECT_EQ(k.decoded(back), k.expected) << k.what;
  }
  Move back;
  const Bytes zeroBytes = snapshotOf(zero);  // the reader only views its bytes
  ByteReader r(zeroBytes);
  // Starting from 5 makes the decoded zero a real change; from the default value the check would
  // pass even if nothing had been read.
  back._lookAtPoint = {5.0f, 5.0f, 5.0f};
  back.Deserialize(r);
  EXPECT_EQ(back.LookAtPoint().x, 0.0f) << "the middle code reads back as exactly 0";
}

TEST(AnimationMovementComponent, DeltaMasks) {
  Move c;
  // With nothing dirty, a delta is just its 8-byte mask.
  EXPECT_EQ(deltaOf(c), Bytes(8, 0));
  c.SneakingLocomotionSpeed(1.0f);
  // The mask is written lowest byte first, so bit 32 is the 0x01 in the fifth byte. The field
  // follows as a half float: 1.0 is 0x3C00, written 00 3C.
  const Bytes delta{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3C};
  EXPECT_EQ(deltaOf(c), delta);

  // Mask bits 33 to 63 name nothing and read nothing.
  Bytes wide = delta;
  wide[4] = 0xFF;
  wide[7] = 0x80;
  // A marker after the payload: reading it next shows that the unknown mask bits consumed no
  // bytes.
  wide.push_back(0xAB);
  Move back;
  ByteReader r(wide);
  back.ReadDelta(r);
  EXPECT_EQ(r.get<std::uint8_t>(), 0xAB);
  // The unknown bits are dropped and not stored, so they cannot be passed on in a later delta.
  EXPECT_EQ(back._dirtyMask, 0x100000000ull);
  EXPECT_EQ(back.SneakingLocomotionSpeed(), 1.0f);

  back.MarkAllChangedFromApi();
  // The component has 33 fields, bits 0 to 32; clearing the flag of the last one leaves the low 32
  // bits.
  EXPECT_EQ(back._apiMask, 0x1FFFFFFFFull);
  back.ClearApiFlag(32);
  EXPECT_EQ(back._apiMask, 0xFFFFFFFFull);
}

TEST(AnimationMovementComponent, TrackedDeltaKeepsNewerFields) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<Move::ChangeComponent>(4);
  // Stands for a local change of Velocity at tick 120: a sender that had observed only tick 100
  // has not seen it, so its value must not overwrite the newer one.
  ticks.VelocityLastChanged = 120;

  Move sender;
  sender.Velocity({3.0f, 0.0f, 0.0f});
  sender.StrideScale(2.0f);
  sender.RotationRate(1.0f);
  const Bytes delta = deltaOf(sender);

  Move c;
  c.RotationRate(1.05f);  // within the threshold of what arrives
  c.ClearDirty();
  // The same delta is read twice. At 100 Velocity is dropped because 100 is below 120; at 120 it
  // is applied, so an equal tick is enough.
  for (std::uint32_t observed : {100u, 120u}) {
    // The scope supplies the observed tick and the store to ReadDeltaTracking and has to stay
    // alive during the read. The ticks stamped below take the observed value, not the 200.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(200, observed, &store);
    ByteReader r(delta);
    c.ReadDeltaTracking(r, 4);
    EXPECT_TRUE(r.atEnd()) << "a dropped field's bytes are consumed";
    EXPECT_EQ(c.StrideScale(), 2.0f);
    EXPECT_EQ(ticks.StrideScaleLastChanged, observed);
    EXPECT_EQ(c.RotationRate(), 1.05f) << "unchanged within the threshold";
    EXPECT_EQ(ticks.RotationRateLastChanged, observed) << "but stamped";
    EXPECT_FALSE(c.IsRotationRateDirty());
  }
  EXPECT_EQ(c.Velocity().x, 3.0f) << "applied once the observed tick reached the local change";
  EXPECT_EQ(ticks.VelocityLastChanged, 120u);

  // The copy is changed through its fields, past the setters, so that Assign meets small
  // differences of 0.05.
  Move near = c;
  near._strideScale += 0.05f;
  near._velocity.y += 0.05f;
  c.ClearDirty();
  c.Assign(near);
  // Assign applies the same thresholds as the setters: a difference within 0.1 is neither marked
  // nor copied, so StrideScale stays at 2.0.
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(c.StrideScale(), 2.0f);
}

// ---------------------------------------------------------------------------------------------

struct BoundIndex {
  // Declared before the binding that points to it, so the index is built first and destroyed last.
  ServerInternedStringIndex index{ServerInternedStringIndex::ServerCapacity};
  InternedStringIndexBinding binding{&index};
  // Registers the strings in the given order, which fixes their ids and so the bytes that the
  // snapshot test expects.
  explicit BoundIndex(std::initializer_list<const char*> first) {
    for (const char* s : first) {
      std::uint32_t id = 0;
      index.TryGetIdForWrite(text(s), id);
    }
  }
};

// Fills the component and returns the snapshot it must produce, in field order. The bytes hold
// only while an index is bound that registered "", "Tag" and "Run" in that order: a string travels
// here as its id plus one, so these are 0x01, 0x02 and 0x03.
Bytes sampleState(Anim& c) {
  c.InCombatStance(true);
  c.CurrentAnimAction(3);
  c.AddAnimActionSamples({5, 6});
  c.ComboHitIndex(2);
  c.CharacterStateFlags(static_cast<Values::CharacterStateFlags>(0x0101));
  c.AddGameplayTags(text("Tag"));
  c.CurrentGait(text("Run"));
  c.MeleePlayRate(1.0f);
  c.MontagePosition(0.5f);
  Bytes b{0x01, 0x03, 0x01, 0, 0, 0, 0x05, 0x06, 0x02, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0};
  const Bytes tail1{0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0};
  b.insert(b.end(), tail1.begin(), tail1.end());
  b.insert(b.end(), 12, 0);           // three tag lists
  b.insert(b.end(), {0, 0});          // attacking and casting requests
  b.insert(b.end(), 4, 0);            // casting samples
  b.insert(b.end(), 7, 0);            // seven flags
  b.insert(b.end(), 9, 0x01);         // nine layer class names, all the empty string (id 0)
  b.insert(b.end(), {0x00, 0x01});    // melee weapon flag, melee sequence
  b.insert(b.end(), {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x3F});
  return b;
}

TEST(AnimationStateComponent, SnapshotWithInternedStrings) {
  BoundIndex strings{"", "Tag", "Run"};
  Live<Anim> empty;
  EXPECT_EQ(snapshotOf(empty).size(), 85u) << "nine empty lists and twelve strings by id";
  EXPECT_EQ(deltaOf(empty), Bytes(8, 0));

  Live<Anim> c;
  const Bytes expected = sampleState(c);
  // Three bytes more than the empty component: two for the action sample and one for the id of the
  // tag. The other fields set have a fixed size.
  ASSERT_EQ(expected.size(), 88u);
  EXPECT_EQ(snapshotOf(c), expected);

  // A zero-filled component takes every list (created now), and the fields that differ from zero.
  Owned<Anim> fresh;
  ByteReader r(expected);
  fresh.Deserialize(r);
  EXPECT_TRUE(r.atEnd());
  std::uint64_t changed = 0;
  // Sixteen bits: the nine lists, marked even when they arrive empty because the receiver had
  // none, and the seven single fields that sampleState sets.
  for (int bit : {0, 1, 2, 3, 6, 10, 11, 12, 15, 20, 21, 22, 25, 44, 45, 47}) changed |= 1ull << bit;
  EXPECT_EQ(fresh._dirtyMask, changed) << "every list, and the fields that differ from zero";
  EXPECT_EQ(fresh.GetGameplayTags(0), text("Tag"));
  EXPECT_EQ(fresh.CurrentGait(), text("Run"));
  // A list that arrived empty is still created, with the Cpp allocator, so it can be read without
  // the error an uncreated list raises.
  EXPECT_EQ(fresh.GetBlockingTags().Kind(), AllocatorKind::Cpp);
  // Encoding the received component again must give the same bytes, which also covers fields not
  // checked one by one above.
  EXPECT_EQ(snapshotOf(fresh), expected);
}

TEST(AnimationStateComponent, ReceivedValuesAndMasks) {
  Live<Anim> c;
  c.MeleePlayRate(1.0f);
  c.ClearDirty();
  // Bits 0, 44 and 48-63: a flag byte 2, a play rate within 0.1, and bits that name nothing.
  ByteWriter w;
  w.put<std::uint64_t>(0xFFFF'1000'0000'0001ull);
  w.put<std::uint8_t>(2);
  w.put(1.05f);
  w.put<std::uint8_t>(0xAB);
  ByteReader r(w.bytes());
  c.ReadDelta(r);
  EXPECT_EQ(r.get<std::uint8_t>(), 0xAB);
  // A flag byte other than 0 is stored as 1, so the received 2 does not survive as such.
  EXPECT_EQ(c._inCombatStance, 1);
  EXPECT_EQ(c.MeleePlayRate(), 1.0f);
  // Only the flag is marked: 1.05 lies within 0.1 of the stored 1.0 and is ignored, and the bits
  // from 48 up are dropped.
  EXPECT_EQ(c._dirtyMask, 0x01u);

  c.MarkAllChangedFromApi();
  // 48 fields, bits 0 to 47.
  EXPECT_EQ(c._apiMask, 0xFFFFFFFFFFFFull);
  c.ClearDirty();
  c.MeleePlayRate(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(c.IsDirty()) << "a NaN difference is no change";
  c.CurrentGait(text("Walk"));
  c.ClearDirty();
  c.CurrentGait(text("Walk", true));
  EXPECT_TRUE(c.IsCurrentGaitDirty()) << "the same text in the other form";
}

TEST(AnimationStateComponent, TrackedReadsAndTicks) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<Anim::ChangeComponent>(2);
  ticks.ComboHitIndexLastChanged = 100;
  ByteWriter w;
  // Bits 3 and 44 announce ComboHitIndex and MeleePlayRate; the values follow in bit order, so the
  // integer has to be written before the float.
  w.put<std::uint64_t>((1ull << 3) | (1ull << 44));
  w.put<std::int32_t>(5);
  w.put(1.05f);
  Live<Anim> c;
  c.MeleePlayRate(1.0f);
  // ComboHitIndex last changed at tick 100, so it is dropped for an observed tick of 99 and
  // applied for 100. In both passes its tick ends at 100.
  for (std::uint32_t observed : {99u, 100u}) {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(300, observed, &store);
    ByteReader r(w.bytes());
    c.ReadDeltaTracking(r, 2);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(ticks.MeleePlayRateLastChanged, observed) << "stamped though unchanged";
  }
  EXPECT_EQ(c.ComboHitIndex(), 5);
  EXPECT_EQ(ticks.ComboHitIndexLastChanged, 100u);
  EXPECT_EQ(c.MeleePlayRate(), 1.0f);
}

TEST(AnimationStateComponent, ListsCopiesAndRelease) {
  // The lists of this component were never created, so reading one raises an error instead of
  // returning an empty list. Setting one creates it as a copy.
  Owned<Anim> bare;
  EXPECT_EQ(errorOf([&] { (void)bare.GetBlockingTags(); }), "NativeList is not created");
  NativeList<NativeString256> tags(2, AllocatorKind::Cpp);
  tags.Add(text("Block"));
  bare.SetBlockingTags(tags);
  EXPECT_EQ(bare._dirtyMask, 1ull << 21);
  EXPECT_NE(bare.GetBlockingTags().Data(), tags.Data()) << "the strings are copied";
  // The component has its own copy by now, so the source list is still the test's to dispose.
  tags.Dispose();

  Live<Anim> a;
  a.AddMeleeMontageSamples({1, 1});
  a.AddMeleeMontageSamples({2, 2});
  a.AddMeleeMontageSamples({3, 3});
  a.ClearDirty();
  // The removed element is returned, the later ones move up, and the removal marks the list's bit
  // 45.
  EXPECT_EQ(a.RemoveAtMeleeMontageSamples(0), (Values::SequencedSample{1, 1}));
  EXPECT_EQ(a.MeleeMontageSamplesCount(), 2);
  EXPECT_EQ(a._dirtyMask, 1ull << 45);
  a.ClearAnimTags();
  EXPECT_TRUE(a.IsAnimTagsDirty()) << "clearing an empty list still marks";

  Live<Anim> b;
  b.Assign(a);
  // The first Assign marked what it copied; clearing that leaves the second Assign to show that
  // equal content marks nothing.
  b.ClearDirty();
  b.Assign(a);
  EXPECT_FALSE(b.IsDirty()) << "an equal component with created lists marks nothing";
  // Element 0 of both lists is {2, 2} after the removal above. Writing to a must not reach b,
  // which would happen if Assign had copied only the pointer to the block.
  a.SetMeleeMontageSamples(0, {9, 9});
  EXPECT_EQ(b.GetMeleeMontageSamples(0), (Values::SequencedSample{2, 2})) << "no block is shared";

  // Init creates the lists and one Dispose releases them. A second Dispose reports the same error
  // as reading a list that was never created, so the component must be disposed exactly once.
  Anim twice;
  twice.Init(AllocatorKind::Cpp);
  twice.Dispose();
  EXPECT_EQ(errorOf([&] { twice.Dispose(); }), "NativeList is not created");
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing
