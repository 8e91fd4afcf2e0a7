// Menu-freeze bookkeeping and the sleep/wait request's clock and button verdicts.
#include <gtest/gtest.h>

#include <Unreal/NameTypes.hpp>

#include <string>
#include <thread>
#include <vector>

#include "client/engine/detours/MenuFreeze.h"
#include "client/hooks/LoadDoorPursuit.h"
#include "client/hooks/SharedRoll.h"
#include "client/hooks/SleepWait.h"
#include "tests/client/ClientFixture.h"

namespace {

using namespace Keel::Hooks;
using RC::Unreal::FName;

// The hooks keep their bypassed freezes in state shared by the whole process, so the list is
// cleared before and after a test. The clear can log a line of its own, and ClearLines() therefore
// comes last in SetUp.
class MenuFreezeTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ClearStaleBypassedFreezes();
    ClearLines();
  }
  void TearDown() override {
    ClearStaleBypassedFreezes();
    ClientFixture::TearDown();
  }
};

// The rows run in order on one shared list, so a row depends on the freezes that the rows above
// left behind.
TEST_F(MenuFreezeTest, BypassedFreezesSwallowOneUnfreezeEachOfTheirReason) {
  const FName menu(u"MenuStateHandler::UpdateMenuState", RC::Unreal::FNAME_Add);
  // engine names ignore case, so only another text can differ
  const FName prefix(u"MenuStateHandler::UpdateMenu", RC::Unreal::FNAME_Add);
  const FName dialog(u"DialogOpen", RC::Unreal::FNAME_Add);
  enum Op { Freeze, Unfreeze };
  struct Step {
    Op op;
    const FName* reason;
    bool inGameplay;
    bool bypassed;
    // Counts swallowed freezes alone. After the two menu unfreezes it is false, although the
    // freezes of 'UpdateMenu' and '<null>' went through to the game and were not taken back.
    bool frozenAfter;
    std::string line;
  };
  const Step steps[] = {
      {Freeze, &menu, false, false, false, "0|[MenuFreeze] freeze 'MenuStateHandler::UpdateMenuState' freezeCorvale=true"},
      {Freeze, &menu, true, true, true, "3|[MenuFreeze] BYPASSED freeze 'MenuStateHandler::UpdateMenuState' freezeCorvale=true"},
      {Freeze, &menu, true, true, true, "3|[MenuFreeze] BYPASSED freeze 'MenuStateHandler::UpdateMenuState' freezeCorvale=true"},
      {Freeze, &prefix, true, false, true, "0|[MenuFreeze] freeze 'MenuStateHandler::UpdateMenu' freezeCorvale=true"},
      {Freeze, nullptr, true, false, true, "0|[MenuFreeze] freeze '<null>' freezeCorvale=true"},
      {Unfreeze, &dialog, true, false, true, "0|[MenuFreeze] unfreeze 'DialogOpen'"},
      {Unfreeze, nullptr, true, false, true, "0|[MenuFreeze] unfreeze '<null>'"},
      // two bypassed freezes need two unfreezes, whatever the game state is by then
      {Unfreeze, &menu, false, true, true, "3|[MenuFreeze] BYPASSED unfreeze 'MenuStateHandler::UpdateMenuState'"},
      {Unfreeze, &menu, true, true, false, "3|[MenuFreeze] BYPASSED unfreeze 'MenuStateHandler::UpdateMenuState'"},
      {Unfreeze, &menu, true, false, false, "0|[MenuFreeze] unfreeze 'MenuStateHandler::UpdateMenuState'"},
  };
  for (const auto& step : steps) {
    ClearLines();
    const bool bypassed = step.op == Freeze ? BypassFreeze(step.reason, true, step.inGameplay) : BypassUnfreeze(step.reason);
    EXPECT_EQ(bypassed, step.bypassed) << step.line;
    EXPECT_EQ(IsOriginalGameFrozen(), step.frozenAfter) << step.line;
    EXPECT_EQ(Lines(), std::vector<std::string>{step.line});
  }
}

TEST_F(MenuFreezeTest, AFinishedLoadClearsWhatIsStillBypassed) {
  const FName menu(u"MenuStateHandler::UpdateMenuState", RC::Unreal::FNAME_Add);
  // With nothing bypassed the clear must stay silent, as a count of 0 would be noise after a load.
  ClearStaleBypassedFreezes();
  EXPECT_TRUE(Lines().empty());
  ASSERT_TRUE(BypassFreeze(&menu, false, true));
  ClearLines();
  ClearStaleBypassedFreezes();
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[MenuFreeze] Cleared 1 stale bypassed freezes on load finish."});
  EXPECT_FALSE(IsOriginalGameFrozen());
  // the swallowed unfreeze went with the load: the next one reaches the game
  EXPECT_FALSE(BypassUnfreeze(&menu));
}

TEST(SleepWaitTarget, WaitedHoursCarryIntoTheNextDays) {
  struct Case {
    std::int32_t hours;
    float hour, days;
    float targetHour, targetDays;
  };
  const Case cases[] = {
      {5, 22.5f, 10.0f, 3.5f, 11.0f},
      {24, 0.0f, 4.0f, 0.0f, 5.0f},
      {1, 3.25f, 0.0f, 4.25f, 0.0f},
      {48, 23.75f, 2.0f, 23.75f, 4.0f},
  };
  for (const auto& c : cases) {
    const WaitTarget target = ComputeWaitTarget(c.hours, c.hour, c.days);
    EXPECT_FLOAT_EQ(target.hour, c.targetHour) << c.hours << " h at " << c.hour;
    EXPECT_FLOAT_EQ(target.days, c.targetDays) << c.hours << " h at " << c.hour;
  }
}

TEST(WaitButtonVerdicts, AreKeptPerClassAndFunction) {
  constexpr std::uint32_t kMenuClass = 11, kOtherClass = 12, kWaitButton = 40;
  WaitButtonVerdicts verdicts;
  int computed = 0;
  // Makes the verdict function for one class. cls is captured by value because the inner lambda
  // outlives this call, while computed is shared by reference so that it counts evaluations across
  // both classes.
  const auto isWait = [&](std::uint32_t cls) {
    return [&computed, cls] {
      ++computed;
      return cls == kMenuClass;
    };
  };
  // first seen on another class: that verdict must not decide for the menu's own button
  EXPECT_FALSE(verdicts.Lookup(kOtherClass, kWaitButton, isWait(kOtherClass)));
  EXPECT_TRUE(verdicts.Lookup(kMenuClass, kWaitButton, isWait(kMenuClass)));
  EXPECT_TRUE(verdicts.Lookup(kMenuClass, kWaitButton, isWait(kMenuClass)));
  EXPECT_FALSE(verdicts.Lookup(kOtherClass, kWaitButton, isWait(kOtherClass)));
  // Four lookups with two different pairs of class and function: the verdict is worked out at the
  // first lookup of a pair and remembered for the second.
  EXPECT_EQ(computed, 2);
}

}  // namespace

namespace load_door {

using namespace Keel::Hooks;

class LoadDoorPursuitTest : public hly::test::ClientFixture {};

// The first number of a pursuer is the squared distance, which is why the log turns 50 * 50 back
// into 50 units. Ranking goes by distance, then by smaller id: of 0xB9 and 0xB2, both at 40, the
// latter takes the last place. A limit of 0 or an empty list gives an empty result.
TEST_F(LoadDoorPursuitTest, TheClosestPursuersUpToTheLimitTakeTheDoor) {
  struct Case {
    std::vector<PursuerDistance> pursuers;
    std::int32_t limit;
    std::vector<std::uint32_t> ranked;
  };
  const Case cases[] = {
      {{{100.0f * 100.0f, 0xA1}, {50.0f * 50.0f, 0xA2}, {300.0f * 300.0f, 0xA3}}, 2, {0xA2, 0xA1}},
      {{{40.0f, 0xB9}, {40.0f, 0xB2}, {10.0f, 0xB5}}, 2, {0xB5, 0xB2}},  // equal distances: smaller id
      {{{1.0f, 0xC1}}, 0, {}},
      {{}, 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RankLoadDoorPursuers(c.pursuers, c.limit), c.ranked);
  ClearLines();
  // Called again for its log lines alone. The pursuer beyond the limit gets no line but is counted
  // in "of 3".
  RankLoadDoorPursuers({{100.0f * 100.0f, 0xA1}, {50.0f * 50.0f, 0xA2}, {300.0f * 300.0f, 0xA3}}, 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Combat] refId=0x000000A2 ranked 1 of 3 to take the load door, 50 units from it",
                         "0|[Combat] refId=0x000000A1 ranked 2 of 3 to take the load door, 100 units from it"}));
}

// A door without a named destination is written with its id in upper-case hex behind "L_-". Grid
// cells are 4096 units wide and round down, so -1 falls into cell -1. Cutting off the fraction
// would put it into cell 0 together with 4095.
TEST(LoadDoorTransit, DestinationTextsAndGrid) {
  EXPECT_EQ(LoadDoorTransitText(false, "", 0x1A2B3), "L_-1A2B3");
  EXPECT_EQ(LoadDoorTransitText(true, "Lowlands", 0x1A2B3), "L_Lowlands");
  EXPECT_EQ(GridCoordinate(4095.0f), 0);
  EXPECT_EQ(GridCoordinate(4096.0f), 1);
  EXPECT_EQ(GridCoordinate(-1.0f), -1);
}

}  // namespace load_door

namespace shared_roll {

using namespace Keel::Hooks;

// The rule, written out here on its own: combine and splitmix64 in unsigned 64-bit arithmetic.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) { return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2)); }
// One draw of the stream. The seed is advanced in place, so successive calls walk along the
// stream, and the mixing works on a copy so that it does not disturb the seed.
std::uint64_t Step(std::uint64_t& seed) {
  seed += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(SharedRoll, ReflectAndAbsorbDrawTheSameStreamOnEveryClient) {
  struct Case {
    std::uint32_t kind, castIndex, casterId;
    std::uint16_t casterCreator;
    std::uint32_t targetId;
    std::uint16_t targetCreator;
  };
  // The first two cases differ in the kind alone, which the check on seeds[0] and seeds[1] below
  // relies on.
  const Case cases[] = {{2, 17, 0x1234, 3, 0x5678, 4}, {1, 17, 0x1234, 3, 0x5678, 4}, {2, 0, 1, 0, 2, 0}};
  std::uint64_t seeds[3];
  for (int i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    std::uint64_t expected = 0x9E3779B97F4A7C15ull;
    // The parts are widened to 64 bits before mixing. Their order belongs to the rule: clients
    // that mixed caster and target the other way round would draw different numbers.
    for (std::uint64_t part : {std::uint64_t{c.kind}, std::uint64_t{c.castIndex}, std::uint64_t{c.casterId},
                               std::uint64_t{c.casterCreator}, std::uint64_t{c.targetId}, std::uint64_t{c.targetCreator}}) {
      expected = Mix(expected, part);
    }
    seeds[i] = SharedRollSeedOf(c.kind, c.castIndex, c.casterId, c.casterCreator, c.targetId, c.targetCreator);
    EXPECT_EQ(seeds[i], expected) << i;
    std::uint64_t stream = expected;
    // Lives for one pass of the loop. Its end switches the shared roll off, which is why
    // IsActive() is false after the loop.
    SharedRollScope roll(seeds[i]);
    EXPECT_TRUE(SharedRoll::IsActive());
    for (int n = 0; n < 3; ++n) EXPECT_EQ(SharedRoll::Next(), Step(stream)) << i << "/" << n;
  }
  EXPECT_NE(seeds[0], seeds[1]) << "reflect and absorb seed differently for the same pair";
  EXPECT_FALSE(SharedRoll::IsActive());
  // the roll is per thread
  SharedRollScope roll(seeds[0]);
  // Starts out true, so the check can succeed only if the other thread really wrote its answer.
  // join() makes reading it here well defined.
  bool elsewhere = true;
  std::thread([&] { elsewhere = SharedRoll::IsActive(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace shared_roll
