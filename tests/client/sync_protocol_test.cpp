/*
 * Checks how the sync systems decide what to copy between components and the game, and what
 * reaches the log when a system fails. A scripted policy answers the questions E, A and G from
 * lists and notes which were asked, while the copy callbacks append letters to a string, so both
 * the decisions and their order can be compared. The change tests and the dirty mask are checked
 * apart from the policy, as are the text records and the formatting of ids. Two small probe
 * systems then throw on purpose inside the native callbacks to show that the exception stops there
 * and later calls still run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/ecs/NativeText.h"
#include "client/managed/SyncFormat.h"
#include "client/managed/SyncProtocol.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using namespace Hly::ECS::Systems;

using hly::test::ScriptedPolicy;

// What one call did: "P" policy copy, "I" API copy, "F" game-to-data copy, in order.
struct OrderCase {
  const char* name;
  SyncShape shape;
  // Scripted answers to the three questions, used up one per question; the last answer in a list
  // repeats, so {false} means no for as long as it is asked.
  std::vector<bool> e, a, g;
  // A non-zero mask means an API write is waiting to go to the game. Applying it clears the whole
  // mask.
  std::uint8_t mask;
  const char* did;
  std::uint8_t maskAfter;
  // The questions put to the policy, in order. This pins down where the run stopped, even where
  // two paths copy the same.
  const char* asked;
};

// A yes to E copies as policy and leaves the mask alone. Otherwise, a yes to A with a set mask
// applies the API write and clears it. An exclusive run ends after either copy. A continuing one
// asks A again and holds the game's copy back while a write is still pending and allowed. In the
// first API row, E is no, A is yes, the write goes and the mask becomes 0, so the second A no
// longer blocks and G lets the game copy: "IF", asked "EAAG".
TEST(SyncPolicyOrder, StandardOrderTable) {
  constexpr auto X = SyncShape::Exclusive;
  constexpr auto C = SyncShape::Continuing;
  const OrderCase cases[] = {
      {"both policies, continuing: to game then back", C, {true}, {false}, {true}, 0, "PF", 0, "EAG"},
      {"both policies, exclusive: to game only", X, {true}, {false}, {true}, 0, "P", 0, "E"},
      {"policy copy leaves a pending API write pending", C, {true}, {true}, {true}, 3, "P", 3, "EA"},
      {"policy copy, exclusive, mask untouched", X, {true}, {true}, {true}, 3, "P", 3, "E"},
      {"API write applied once, then game to data", C, {false}, {true}, {true}, 3, "IF", 0, "EAAG"},
      {"API write applied once, exclusive stops", X, {false}, {true}, {true}, 3, "I", 0, "EA"},
      {"mask set but API refused: game overwrites", C, {false}, {false}, {true}, 3, "F", 3, "EAAG"},
      {"mask set but API refused, exclusive reads too", X, {false}, {false}, {true}, 3, "F", 3, "EAAG"},
      {"no mask: API allowed copies nothing", C, {false}, {true}, {false}, 0, "", 0, "EAAG"},
      {"API asked again: turns true, write stays pending", C, {false}, {false, true}, {true}, 3, "", 3, "EAA"},
      {"policy copy, API refused: game copies over a set mask", C, {true}, {false}, {true}, 3, "PF", 3, "EAG"},
      {"nothing allowed", C, {false}, {false}, {false}, 0, "", 0, "EAAG"},
  };
  for (const OrderCase& c : cases) {
    ScriptedPolicy policy(c.e, c.a, c.g);
    std::uint8_t mask = c.mask;
    std::string did;
    int actor = 0;
    RunStandardOrder(
        policy, 4, &actor, mask, c.shape, [&](ToGameFlavour f) { did += f == ToGameFlavour::Policy ? 'P' : 'I'; },
        [&] { did += 'F'; });
    EXPECT_EQ(did, c.did) << c.name;
    EXPECT_EQ(mask, c.maskAfter) << c.name;
    EXPECT_EQ(policy.asked, c.asked) << c.name;
  }
}

// In frames one to three the policy copies, and the still pending write keeps the game's copy out,
// giving "P" alone. Frame four applies the write, clears the mask and then copies from the game,
// "IF". In frame five nothing is pending, which leaves "F".
TEST(SyncPolicyOrder, APendingWriteWaitsUntilThePolicyLetsGo) {
  // Policy true for three frames, then false: the API write goes once, on the fourth frame.
  ScriptedPolicy policy({true, true, true, false}, {true}, {true});
  // Bit 40 does not fit in 32 bits. A mask narrowed on the way would look empty, and frame four
  // would give "F" without "I".
  std::uint64_t mask = 1ull << 40;
  std::string did;
  for (int frame = 0; frame < 5; ++frame) {
    RunStandardOrder(
        policy, 4, nullptr, mask, SyncShape::Continuing,
        [&](ToGameFlavour f) { did += f == ToGameFlavour::Policy ? 'P' : 'I'; }, [&] { did += 'F'; });
    did += '|';
  }
  EXPECT_EQ(did, "P|P|P|IF|F|");
  EXPECT_EQ(mask, 0u);
}

// The same rules split into two separate runs, one for each direction. The game is read only if
// the policy does not claim the entity, no allowed write is pending and reading is permitted.
TEST(SyncPolicyOrder, EntityLevelOrders) {
  struct Case {
    std::vector<bool> e, a, g;
    std::uint8_t mask;
    const char* toGame;
    std::uint8_t maskAfter;
    bool fromGame;
  };
  const Case cases[] = {
      {{true}, {true}, {true}, 1, "P", 1, false},
      {{false}, {true}, {true}, 1, "I", 0, false},
      {{false}, {true}, {true}, 0, "", 0, true},
      {{false}, {false}, {true}, 1, "", 1, true},
      {{false}, {false}, {false}, 0, "", 0, false},
  };
  for (const Case& c : cases) {
    ScriptedPolicy toGame(c.e, c.a, c.g);
    std::uint8_t mask = c.mask;
    std::string did;
    RunEntityToGameOrder(toGame, 9, 77, mask, [&](ToGameFlavour f) { did += f == ToGameFlavour::Policy ? 'P' : 'I'; });
    EXPECT_EQ(did, c.toGame);
    EXPECT_EQ(mask, c.maskAfter);
    EXPECT_EQ(toGame.asked.find_first_of("EAG"), std::string::npos) << "entity-level questions only";

    // The second run gets a fresh script and the original c.mask, not the one the first run may
    // have cleared. With the cleared mask, row two would look like row three and wrongly let the
    // game's value in.
    ScriptedPolicy fromGame(c.e, c.a, c.g);
    bool ran = false;
    RunEntityFromGameOrder(fromGame, 9, 77, c.mask, [&] { ran = true; });
    EXPECT_EQ(ran, c.fromGame);
  }
}

TEST(SyncChangeTests, OnlyChangesTheWireFormCanTellApart) {
  struct Case {
    const char* name;
    bool (*test)(float, float);
    float stored, read;
    bool changed;
  };
  // Half floats between 1024 and 2048 are one apart, so 2000.0 and 2000.4 encode alike although
  // they differ by more than the tolerance. Angles use 65536 steps a turn: 10.0 gives 1820 and
  // 10.2 gives 1857. For plain floats zero is special: 0 to 0.01 counts, while 0 to -0 does not,
  // as the two compare equal.
  const Case cases[] = {
      {"half: moved by 0.09", &HalfChanged, 1.0f, 1.09f, false},
      {"half: moved by 0.2", &HalfChanged, 1.0f, 1.2f, true},
      {"half: same half form", &HalfChanged, 2000.0f, 2000.4f, false},
      {"angle: across the wrap, 0.05 apart", &AngleChanged, 359.95f, 0.0f, false},
      {"angle: 10.0 to 10.2 (1820 -> 1857)", &AngleChanged, 10.0f, 10.2f, true},
      {"angle: a full turn is the same angle", &AngleChanged, 10.0f, 370.0f, false},
      {"angle: 0.09 apart", &AngleChanged, 90.0f, 90.09f, false},
      {"unit scalar: 0.05 apart", &UnitScalarChanged, 0.5f, 0.55f, false},
      {"unit scalar: 0.2 apart", &UnitScalarChanged, 0.5f, 0.7f, true},
      {"unit scalar: both clamp to 1", &UnitScalarChanged, 1.5f, 2.0f, false},
      {"plain: leaving zero", &PlainFloatChanged, 0.0f, 0.01f, true},
      {"plain: reaching zero", &PlainFloatChanged, 0.05f, 0.0f, true},
      {"plain: 0.05 apart", &PlainFloatChanged, 1.0f, 1.05f, false},
      {"plain: 0.2 apart", &PlainFloatChanged, 1.0f, 1.2f, true},
      {"plain: both zero", &PlainFloatChanged, 0.0f, -0.0f, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.stored, c.read), c.changed) << c.name;

  const float origin[3] = {0, 0, 0};
  const float nudged[3] = {0.09f, 0, 0};  // squared distance 0.0081
  const float moved[3] = {0, 0, 1.0f};
  EXPECT_FALSE(QuantizedVectorChanged(origin, nudged, 3, -1048576.0f, 1048576.0f, 24));
  EXPECT_TRUE(QuantizedVectorChanged(origin, moved, 3, -1048576.0f, 1048576.0f, 24));
  // Both values lie beyond the upper bound of 1048576, so they end up on the same step although
  // they are a million apart.
  const float far[3] = {2000000.0f, 0, 0}, farther[3] = {3000000.0f, 0, 0};
  EXPECT_FALSE(QuantizedVectorChanged(far, farther, 3, -1048576.0f, 1048576.0f, 24)) << "both clamp to the top step";
  EXPECT_FALSE(HalfVectorChanged(origin, nudged, 3));
  EXPECT_TRUE(HalfVectorChanged(origin, moved, 3));
  const float big[2] = {2000.0f, 0}, bigger[2] = {2000.4f, 0};
  EXPECT_FALSE(HalfVectorChanged(big, bigger, 2)) << "same half form";

  std::uint8_t dirty = 0;
  float field = 1.0f;
  // A refused write must leave both the field and the dirty mask as they were.
  EXPECT_FALSE(WriteIfChanged(field, 1.05f, PlainFloatChanged(field, 1.05f), dirty, 2));
  EXPECT_EQ(field, 1.0f);
  EXPECT_EQ(dirty, 0);
  EXPECT_TRUE(WriteIfChanged(field, 2.0f, PlainFloatChanged(field, 2.0f), dirty, 2));
  EXPECT_EQ(field, 2.0f);
  // The last argument is a bit index, not a mask: bit 2 is the value 4.
  EXPECT_EQ(dirty, 4);
  std::uint64_t wide = 0;
  // The highest bit of a 64-bit mask is reached only if the shift is done in 64 bits.
  MarkDirty(wide, 63);
  EXPECT_EQ(wide, 1ull << 63);
}

// The texts the systems put into records: the wide form counts code units, the byte form bytes, and
// each refuses one past its capacity with the plug-in's own text.
TEST(SyncTexts, RecordsRefuseTextsBeyondTheirCapacityWithTheirOwnTexts) {
  // The longest wide text that fits: 127 code units of two bytes each make 254 bytes, the full
  // capacity. The record's length counts bytes, and the payload holds the low byte first.
  const hly::WString wide(127, HLY_W('w'));
  const auto record = Hly::ECS::WideNativeString256(wide);
  EXPECT_EQ(record.length, 254);
  EXPECT_EQ(record.form, 1);
  EXPECT_EQ(record.payload[0], 'w');
  EXPECT_EQ(record.payload[1], 0);
  const std::string bytes(254, 'b');
  EXPECT_EQ(Hly::ECS::NarrowNativeString256(bytes).length, 254);
  EXPECT_EQ(Hly::ECS::NarrowNativeString256(bytes).form, 0);
  try {
    // One unit too many. The message gives the capacity in bytes, 254, but the length in code
    // units, 128. The wide form throws std::invalid_argument and the byte form fmt::format_error,
    // so the two catches cannot be swapped.
    Hly::ECS::WideNativeString256(wide + HLY_W('x'));
    ADD_FAILURE() << "128 code units accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "wide byte sequence is too long for NativeString capacity: 254, length: 128, sequence: \"" +
                                         std::string(127, 'w') + "x\"");
  }
  try {
    Hly::ECS::NarrowNativeString256(bytes + "y");
    ADD_FAILURE() << "255 bytes accepted";
  } catch (const fmt::format_error& e) {
    EXPECT_EQ(std::string(e.what()), "byte sequence is too long for NativeString capacity: 254, length: 255, sequence: \"" +
                                         bytes + "y\"");
  }
}

TEST(SyncFormat, EntitiesAndPlayersPrintWithoutSpecifications) {
  // Only the low 32 bits are printed: the 5 in the upper half is dropped and 7 remains.
  EXPECT_EQ(fmt::format("{}", RawEntityText{0x0000000500000007ull}), "RawEntity[7]");
  EXPECT_EQ(fmt::format("{}", PlayerIdText{3}), "PlayerId[3]");
  EXPECT_EQ(fmt::format("{}", NetworkIdText{41, 2}), "NetworkId[PlayerId[2], 41]") << "creator, then counter";
  // Returns the error text for a value printed with "{:x}". The format goes through fmt::runtime
  // so that it is parsed when the test runs and cannot be rejected at compile time.
  const auto specified = [](auto value) {
    try {
      (void)fmt::format(fmt::runtime("{:x}"), value);
    } catch (const fmt::format_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(specified(RawEntityText{1}), "invalid format for RawEntity");
  EXPECT_EQ(specified(PlayerIdText{1}), "invalid format for PlayerId");
  EXPECT_EQ(specified(NetworkIdText{1, 1}), "invalid format for NetworkId");
}

struct ProbeComponent {
  int value;
};

// The input value picks the outcome: below zero throws a standard exception, zero throws a plain
// int, and anything else is copied to b.
class ProbeSyncSystem final : public NativeQuerySystem<ProbeComponent, ProbeComponent> {
 public:
  static constexpr const char* kName = "ProbeSyncSystem";
  ProbeSyncSystem() : NativeQuerySystem(this) {}
  void Update(ProbeComponent* a, ProbeComponent* b, EntityHandle) {
    if (a->value < 0) throw std::runtime_error("negative value");
    if (a->value == 0) throw 5;
    b->value = a->value;
  }
};

// BeginUpdate fails each time, while Update counts its calls in the third component and EndUpdate
// leaves a flag, so the test can see that both ran after the failure.
class ProbeScopedSystem final : public NativeScopedQuerySystem<ProbeComponent, ProbeComponent, ProbeComponent> {
 public:
  static constexpr const char* kName = "ProbeScopedSystem";
  ProbeScopedSystem() : NativeScopedQuerySystem(this) {}
  void BeginUpdate() { throw std::logic_error("begin failed"); }
  void Update(ProbeComponent*, ProbeComponent*, ProbeComponent* f, EntityHandle) { ++f->value; }
  void EndUpdate() { ended = true; }
  bool ended = false;
};

class SyncGuard : public hly::test::ClientFixture {};

// The first two entities throw and the third must still be copied. The int carries no text, so it
// is logged as "unknown exception", and the entity numbers 17 and 18 are 0x11 and 0x12 in decimal.
TEST_F(SyncGuard, NoExceptionLeavesACallbackAndTheNextEntityStillRuns) {
  ProbeSyncSystem system;
  ProbeSyncSystem::NativeBinding block{};
  ASSERT_EQ(system.GetNativeBinding(&block), &block);
  EXPECT_EQ(block.Context, static_cast<void*>(&system));
  ProbeComponent bad{-1}, odd{0}, good{4}, out{0};
  block.Update(block.Context, &bad, &out, 0x0000000200000011ull);
  block.Update(block.Context, &odd, &out, 0x12);
  block.Update(block.Context, &good, &out, 0x13);
  EXPECT_EQ(out.value, 4);

  ProbeScopedSystem scoped;
  ProbeScopedSystem::NativeBinding frame{};
  scoped.GetNativeBinding(&frame);
  ProbeComponent m{0}, l{0}, f{0};
  frame.BeginUpdate(frame.Context);
  frame.Update(frame.Context, &m, &l, &f, 1);
  frame.EndUpdate(frame.Context);
  EXPECT_EQ(f.value, 1);
  EXPECT_TRUE(scoped.ended);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[ProbeSyncSystem] Exception in Update for entity RawEntity[17]: negative value",
                         "4|[ProbeSyncSystem] Exception in Update for entity RawEntity[18]: unknown exception",
                         "4|[ProbeScopedSystem] Exception in BeginUpdate: begin failed"}));
}

}  // namespace
