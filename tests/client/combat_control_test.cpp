// The combat control: tracked main-character pawns, the replicated detected flags, and the KSR-thread
// detection walk over the fake older engine (line of sight, detection values, the grace walks).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/CombatControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/ObjectPins.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

using hly::test::FakeKsrEngine;
using Keel::Control::CombatControl;
using RC::Unreal::UObject;
namespace Offsets = Keel::Game::Offsets;

constexpr std::uint64_t kSneakingFlag = 0x400;

// What the fake engine answers and what it was asked.
struct CombatGame {
  std::map<void*, std::uint64_t> movementFlags;  // by AI process
  std::map<void*, bool> sees;                    // by actor
  std::vector<std::string> calls;
  std::int32_t* scratch = nullptr;
  CombatControl* control = nullptr;
  std::uint32_t probeRef = 0;
  bool probeAnswered = false;
};
// Shared by the free functions below, which cannot hold a fixture pointer. PlaceImage resets it
// for each test.
CombatGame g_combat;

// Prints the id in decimal, unlike the hex ids in the tests: the player 0x14 appears as 20, and
// 0xFF000021 as 4278190113.
std::string Id(void* form) { return std::to_string(FakeKsrEngine::Read<std::uint32_t>(form, 0x10)); }

// Looking up an unknown process inserts flags of 0, so an actor that a test did not set up is not
// sneaking.
std::uint64_t GAME_CALL GameMovementFlags(void* process) { return g_combat.movementFlags[process]; }
void* GAME_CALL GameDetectionUpdate(void* process, void* player, std::int32_t state, std::uint8_t seen, std::int32_t level) {
  g_combat.calls.push_back("update " + Id(player) + " state " + std::to_string(state) + " seen " + std::to_string(seen) +
                           " level " + std::to_string(level));
  return process;
}
// Records the scratch value as it stands during the call, which the test cannot see afterwards
// because it is restored. The four arguments are printed without separators, so "1130" means 1, 1,
// 3 and 0.
std::uint8_t GAME_CALL GameCheckLineOfSight(void* actor, std::uint8_t a, void* target, std::uint8_t b, std::int32_t* three,
                                            std::uint8_t c) {
  g_combat.calls.push_back("sight " + Id(actor) + " scratch " + std::to_string(*g_combat.scratch) + " args " +
                           std::to_string(a) + std::to_string(b) + std::to_string(*three) + std::to_string(c) + " target " +
                           Id(target));
  return g_combat.sees[actor] ? 1 : 0;
}
std::int32_t GAME_CALL GameGetDetectionValue(void* actor, std::uint8_t, void*, std::uint8_t*, std::uint64_t, std::uint64_t) {
  g_combat.calls.push_back("detect " + Id(actor));
  // The detection hook reads the flags back from inside the walk: no lock may be held here.
  if (g_combat.control != nullptr) g_combat.probeAnswered = g_combat.control->TryGetRefFlag(g_combat.probeRef).Found;
  return 0;
}
float GAME_CALL GameDistanceLimit() { return 100.0f; }
float GAME_CALL GameThreshold() { return 50.0f; }
// With the threshold of 50 above, the floor comes out as 25. The detection state cases are built
// on these two numbers.
float GAME_CALL GameFloor(float threshold) { return threshold / 2; }

class CombatControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    ksrEngine_.emplace(image);
    ksrEngine_->SetProcessVirtual(0x5A8 / 8, reinterpret_cast<const void*>(&GameMovementFlags));
    ksrEngine_->SetProcessVirtual(0x178 / 8, reinterpret_cast<const void*>(&GameDetectionUpdate));
    ksrEngine_->Install();
    // Must come before the scratch pointer is stored, or the reset would wipe it.
    g_combat = {};
    // The starting value 7 is neither zero nor the 0 seen during a sight test, so a missing
    // restore shows up.
    g_combat.scratch = image.Global<std::int32_t>(Offsets::LineOfSightScratch, 7);
    image.Function(0x65BA450, reinterpret_cast<const void*>(&GameCheckLineOfSight));
    image.Function(0x65AFE50, reinterpret_cast<const void*>(&GameGetDetectionValue));
    image.Function(Offsets::DetectionDistanceLimit, reinterpret_cast<const void*>(&GameDistanceLimit));
    image.Function(Offsets::DetectionThreshold, reinterpret_cast<const void*>(&GameThreshold));
    image.Function(Offsets::DetectionFloor, reinterpret_cast<const void*>(&GameFloor));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    // The callbacks are in place before the control is created, because it registers its handlers
    // while being constructed. Only those for main characters are kept, and the tests call them to
    // play the spawn side.
    spawns_.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      if (type == Keel::Control::ActorTypeId::MainCharacter) added_ = std::move(callback);
    };
    spawns_.OnAddActorRemovedCallback = [this](Keel::Control::ActorTypeId type,
                                               Keel::Control::ActorRemovedCallback callback) {
      if (type == Keel::Control::ActorTypeId::MainCharacter) removed_ = std::move(callback);
    };
    control_.emplace(spawns_, gate_);
    g_combat.control = &*control_;
    pawnClass_ = build_.Class(engine_, u"Pawn", nullptr);
    npcBase_ = ksrEngine_->AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
    player_ = Actor(0x14, 0);
    ksrEngine_->SetPlayer(player_);
  }
  void TearDown() override {
    // The detection fake calls back into the control, so the pointer is cleared before the control
    // is destroyed. The control in turn goes before the engine it works on.
    g_combat.control = nullptr;
    control_.reset();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  // Places the actor on the x axis. The player stands at 0, so x is also the distance between the
  // two.
  void* Actor(std::uint32_t refId, float x) {
    void* actor = ksrEngine_->AddActor(refId, npcBase_);
    FakeKsrEngine::Write<float>(actor, 0x64, x);
    FakeKsrEngine::Write<float>(actor, 0x68, 0.0f);
    FakeKsrEngine::Write<float>(actor, 0x6C, 0.0f);
    return actor;
  }
  UObject* Track(const std::u16string& name, std::uint32_t refId) {
    UObject* pawn = build_.Object(pawnClass_, name);
    added_(pawn, refId, false);
    return pawn;
  }
  // Bit 0 is set in both cases (0x401 or 1), so the control has to test the sneaking bit and not
  // merely for a non-zero value.
  void Sneak(bool sneaking) { g_combat.movementFlags[ksrEngine_->Process(player_)] = sneaking ? kSneakingFlag | 1 : 1; }
  void Walk(int n = 1) {
    for (int i = 0; i < n; ++i) ksr_.Run([this] { gate_.OnKsrTick(); });
  }
  // Looks at the value only and not at whether a record was found, so use it for tracked pawns.
  bool Sees(UObject* pawn) { return control_->TryGetPawnFlag(pawn).Value != 0; }

  std::optional<FakeKsrEngine> ksrEngine_;
  hly::test::FakeSpawnControl spawns_;
  Keel::Control::ActorAddedCallback added_;
  Keel::Control::ActorRemovedCallback removed_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<CombatControl> control_;
  RC::Unreal::UClass* pawnClass_ = nullptr;
  void* npcBase_ = nullptr;
  void* player_ = nullptr;
  hly::test::KsrCalls ksr_;
};

TEST_F(CombatControls, TrackedPawnsStartSeeingAndKeepTheirFirstRecord) {
  ASSERT_TRUE(added_ && removed_);
  UObject* pawn = Track(u"Other", 0xFF000001);
  EXPECT_EQ(control_->TryGetPawnFlag(pawn).Found, true);
  EXPECT_TRUE(Sees(pawn)) << "a new record sees the player until a walk says otherwise";
  EXPECT_EQ(Keel::Control::PinCount(pawn), 1);
  // The same pawn is added again under another ref id. The first id stays, and no second pin is
  // taken: the single removal below brings the pin count to 0.
  added_(pawn, 0xFF000002, false);
  EXPECT_TRUE(control_->TryGetRefFlag(0xFF000001).Found);
  EXPECT_FALSE(control_->TryGetRefFlag(0xFF000002).Found) << "the second add changes nothing";
  added_(nullptr, 1, false);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[CombatControl] Attempted to add null actor."});
  removed_(pawn, 0xFF000001, true);
  removed_(nullptr, 0, true);
  EXPECT_FALSE(control_->TryGetPawnFlag(pawn).Found);
  EXPECT_EQ(Keel::Control::PinCount(pawn), 0);
}

TEST_F(CombatControls, OtherPlayersDetectedInTheirGameAreCombatTargetsByRefId) {
  UObject* first = Track(u"First", 0xFF000010);
  // Two pawns share one ref id on purpose. Flags are kept per pawn, but the combat target set is
  // keyed by ref id, so clearing the first pawn also removes the entry the second one relied on.
  UObject* second = Track(u"Second", 0xFF000010);
  control_->SetDetectedByOtherPlayer(first, true);
  control_->SetDetectedByOtherPlayer(second, true);
  EXPECT_TRUE(control_->IsCombatTarget(0xFF000010));
  EXPECT_TRUE(control_->AnyPawnDetected());
  control_->SetDetectedByOtherPlayer(first, false);
  EXPECT_FALSE(control_->IsCombatTarget(0xFF000010)) << "one set entry per ref id";
  EXPECT_FALSE(control_->AnyPawnDetected()) << "although the second record is still flagged";
  control_->SetDetectedByOtherPlayer(nullptr, true);
  // A null pawn and a pawn without a record are both ignored; neither creates an entry.
  control_->SetDetectedByOtherPlayer(build_.Object(pawnClass_, u"Untracked"), true);
  EXPECT_FALSE(control_->AnyPawnDetected());
}

TEST_F(CombatControls, TheWalkTestsSightWithinTheLimitAndFeedsTheDetectionHook) {
  struct Case {
    const char16_t* name;
    std::uint32_t refId;
    float x;  // distance from the player
    bool sees;
    bool expectSees;
  };
  // The fake limit is 100, compared as squares: 100 gives 10000, which still counts, and 100.5
  // gives 10100.25, which does not. Far would be seen if it were asked about, so only the distance
  // can make it unseen.
  const std::vector<Case> cases = {
      {u"Near", 0xFF000021, 40, true, true},
      {u"AtTheLimit", 0xFF000022, 100, true, true},  // d² == r²: tested
      {u"Far", 0xFF000023, 100.5f, true, false},     // no line-of-sight call
      {u"Hidden", 0xFF000024, 10, false, false},
  };
  std::vector<UObject*> pawns;
  for (const Case& c : cases) {
    // The actor in the older engine and the tracked pawn are tied together by the ref id alone.
    g_combat.sees[Actor(c.refId, c.x)] = c.sees;
    pawns.push_back(Track(c.name, c.refId));
  }
  UObject* unloaded = Track(u"Unloaded", 0xFF0000FF);  // no actor behind the ref id
  // The detection fake looks this id up during the walk. If the control held its lock across the
  // detection call, the lookup could not answer.
  g_combat.probeRef = 0xFF000021;
  Sneak(true);
  Walk();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Sees(pawns[i]), cases[i].expectSees) << i;
  EXPECT_TRUE(Sees(unloaded)) << "skipped, keeps its flag";
  EXPECT_TRUE(control_->DetectedFlag());
  EXPECT_TRUE(g_combat.probeAnswered);
  EXPECT_EQ(*g_combat.scratch, 7) << "restored after each test";
  std::vector<std::string> sightings;
  for (const std::string& call : g_combat.calls) {
    if (call.rfind("sight", 0) == 0) sightings.push_back(call);
  }
  // Sorted because the order in which the walk visits pawns is not part of the expectation.
  std::sort(sightings.begin(), sightings.end());
  // Three entries for the ids ending in 21, 22 and 24. Far is missing since its distance rules it
  // out, and each call sees the scratch at 0, not 7.
  EXPECT_EQ(sightings, (std::vector<std::string>{"sight 4278190113 scratch 0 args 1130 target 20",
                                                 "sight 4278190114 scratch 0 args 1130 target 20",
                                                 "sight 4278190116 scratch 0 args 1130 target 20"}));
  // The detection value is asked for all four reachable actors, Far included. The unloaded pawn
  // has no actor to ask about.
  EXPECT_EQ(std::count_if(g_combat.calls.begin(), g_combat.calls.end(),
                          [](const std::string& c) { return c.rfind("detect", 0) == 0; }),
            4);

  // Leaving sneak: one reset pass clears every reachable pawn, later walks only count down.
  Sneak(false);
  g_combat.calls.clear();
  Walk();
  EXPECT_FALSE(Sees(pawns[0]));
  EXPECT_TRUE(Sees(unloaded));
  EXPECT_EQ(g_combat.calls.size(), 4u) << "detection values only, no line of sight";
  g_combat.calls.clear();
  Walk();
  EXPECT_TRUE(g_combat.calls.empty());
}

TEST_F(CombatControls, DetectionIsHeldForThirtyWalksAfterTheLastSighting) {
  g_combat.sees[Actor(0xFF000031, 10)] = true;
  Track(u"Watcher", 0xFF000031);
  Sneak(true);
  Walk();
  ASSERT_TRUE(control_->DetectedFlag());
  // With the map emptied, each lookup answers false, so this is the last sighting the countdown
  // starts from.
  g_combat.sees.clear();
  std::vector<int> detectedAt;
  // The walk with the sighting is not counted here. Counting down from 30, the 29th walk leaves 1
  // and is still detected, while the 30th leaves 0.
  for (int walk = 1; walk <= 31; ++walk) {
    if (walk == 5) {
      // Without a player character the walk changes nothing, not even the countdown.
      ksrEngine_->SetPlayer(nullptr);
      // Three walks without a player. Had they counted, the last detected walk would be 26 and not
      // 29.
      Walk(3);
      ksrEngine_->SetPlayer(player_);
    }
    Walk();
    if (control_->DetectedFlag()) detectedAt.push_back(walk);
  }
  ASSERT_FALSE(detectedAt.empty());
  EXPECT_EQ(detectedAt.front(), 1);
  EXPECT_EQ(detectedAt.back(), 29) << "true through the 29th walk without a sighting, false from the 30th";
  EXPECT_EQ(detectedAt.size(), 29u);
}

TEST_F(CombatControls, DetectionStatesFollowTheThresholdAndTheFloor) {
  void* actor = Actor(0xFF000041, 0);
  struct Case {
    std::int32_t level;
    std::string call;
  };
  // Threshold 50, floor 25.
  for (const Case& c : {Case{60, "update 20 state 3 seen 1 level 60"}, Case{30, "update 20 state 2 seen 1 level 30"},
                        Case{50, "update 20 state 0 seen 1 level 50"}, Case{25, "update 20 state 0 seen 1 level 25"}}) {
    g_combat.calls.clear();
    bool result = false;
    // Called through the KSR thread like the walks, with the result carried out by reference.
    ksr_.Run([&] { result = control_->KsrComputeDetection(actor, c.level, true); });
    EXPECT_TRUE(result);
    EXPECT_EQ(g_combat.calls, std::vector<std::string>{c.call});
  }
  // An actor without an AI process. Both detection and the combat state query must answer false
  // for it.
  void* noProcess = ksrEngine_->AddActor(0xFF000042, npcBase_, nullptr, false);
  // Start as true, so each expected false must really have been written by its call.
  bool results[4] = {true, true, true, true};
  // Set only now, after the level cases, so those ran with an actor that was not sneaking.
  g_combat.movementFlags[ksrEngine_->Process(actor)] = kSneakingFlag;
  ksr_.Run([&] {
    results[0] = control_->KsrComputeDetection(nullptr, 60, true);
    results[1] = control_->KsrComputeDetection(noProcess, 60, true);
    results[2] = control_->KsrIsInCombatState(noProcess);
    results[3] = control_->KsrIsInCombatState(actor);
  });
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]) << "the sneaking movement flag";
}

}  // namespace
