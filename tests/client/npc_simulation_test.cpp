// The NPC simulation control: Local and Remote switches of tracked NPC pawns (controllers, the set of
// references simulated here, the move onto the pawn), the KSR tick's combat targets and load-door
// exits, the transits handed to the managed client, combat on request and the debug toggle.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "client/controls/NpcSimulationControl.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/AreaManagers.h"
#include "tests/client/NpcSimulationFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

using hly::test::FakeKsrEngine;
using hly::test::Hex;
using Keel::Control::ActorTypeId;
using Keel::Control::ControllerSwap;
using Keel::Control::LoadDoorTransitOut;
using Keel::Control::NpcSimulationControl;
using Keel::Control::SimulationMode;
using Keel::Control::SpawnLookup;
using RC::Unreal::UObject;

// Waits (generously) for another thread to get an answer from the control: a lock held across the
// call that runs this would keep it waiting.
bool AnswersFromAnotherThread(NpcSimulationControl& control, UObject* pawn) {
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  // Detached: when a lock is held here it finishes after the lock goes, instead of hanging the test.
  std::thread([&control, pawn, answered] {
    control.GetPawnSimulationState(pawn);
    answered->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class NpcSimulation : public hly::test::NpcSimulationFixture {};

TEST_F(NpcSimulation, TheBindingSwitchesOnlyTrackedNpcPawns) {
  UObject* npc = TrackedNpc(u"Npc", 0xFF000001);
  UObject* player = Pawn(u"OtherPlayer");
  tracked_.push_back({player, ActorTypeId::MainCharacter});
  UObject* stranger = Pawn(u"Stranger");
  const auto block = Binding();
  ClearLines();
  EXPECT_EQ(block.SetSimulationMode(block.Context, stranger, 0xFF000002, 1), 0);
  EXPECT_EQ(block.SetSimulationMode(block.Context, player, 0xFF000003, 0), 0);
  EXPECT_EQ(block.SetSimulationMode(block.Context, nullptr, 0xFF000004, 0), 0);
  EXPECT_FALSE(control_->GetPawnSimulationState(stranger).Found);
  EXPECT_FALSE(control_->GetPawnSimulationState(player).Found) << "refused pawns get no entry";
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(block.SetSimulationMode(block.Context, npc, 0xFF000001, 0), 1) << "any value but 0 would be Local too";
  EXPECT_EQ(control_->GetPawnSimulationState(npc).Value, 1u);
  EXPECT_EQ(block.SetSimulationMode(block.Context, npc, 0xFF000001, 7), 1);
  EXPECT_EQ(control_->GetPawnSimulationState(npc).Value, 0u);
}

TEST_F(NpcSimulation, AFirstLocalRequestMovesTheReferenceToItsPawnAndLetsItsAiRun) {
  void* actor = NpcActor(0xFF000010);
  ai_->Process(ksrEngine_->Process(actor)).level = 1;
  FakeKsrEngine::Write<std::uint64_t>(ksrEngine_->Process(actor), 0x170, 0x1234);
  UObject* pawn = TrackedNpc(u"Guard", 0xFF000010);
  pawnLocation_[0] = 100;
  pawnLocation_[1] = 200;
  pawnLocation_[2] = 300;
  ClearLines();
  EXPECT_TRUE(Frozen(0xFF000010));
  EXPECT_TRUE(control_->SetSimulationMode(pawn, 0xFF000010, SimulationMode::Local));
  EXPECT_EQ(calls_, std::vector<std::string>{"clear Guard"});
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[NpcSimulation] refId=0xFF000010 actor=Guard -> Local"});
  ClearLines();
  Tick();
  EXPECT_FALSE(Frozen(0xFF000010)) << "the reference joins the set simulated here";
  EXPECT_EQ(Events(), std::vector<std::string>{"position FF000010 70 -140 210"});
  EXPECT_EQ(FakeKsrEngine::Read<std::uint64_t>(ksrEngine_->Process(actor), 0x170), 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[NpcSimulation] refId=0xFF000010 moved to its pawn at KSR (70, -140, 210) on becoming local",
                         "0|[NpcSimulation] refId=0xFF000010 re-announces its package to the pawn on becoming local"}));
  // The same mode again: no switch and no line, but the entry takes the new reference id.
  ClearLines();
  EXPECT_FALSE(control_->SetSimulationMode(pawn, 0xFF000011, SimulationMode::Local));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(control_->GetRefSimulationState(0xFF000011).Found, true);
  EXPECT_FALSE(control_->GetRefSimulationState(0xFF000010).Found);
}

TEST_F(NpcSimulation, BecomingLocalWithoutAReferenceOrAtABusyProcessOnlyWarnsOrMoves) {
  struct Case {
    const char* name;
    bool reference;
    std::int32_t level;
    std::vector<std::string> lines;
  };
  std::uint32_t refId = 0xFF000100;
  const Case cases[] = {
      {"no reference", false, 0,
       {"3|[NpcSimulation] refId=0xFF000101 has no reference to move to its pawn on becoming local"}},
      {"a process above level 1", true, 2,
       {"0|[NpcSimulation] refId=0xFF000102 moved to its pawn at KSR (0, -0, 0) on becoming local"}},
  };
  for (const Case& c : cases) {
    ++refId;
    if (c.reference) ai_->Process(ksrEngine_->Process(NpcActor(refId))).level = c.level;
    UObject* pawn = TrackedNpc(u"Npc", refId);
    control_->SetSimulationMode(pawn, refId, SimulationMode::Local);
    ClearLines();
    Tick();
    EXPECT_EQ(Lines(), c.lines) << c.name;
    EXPECT_FALSE(Frozen(refId)) << c.name << ": it joins the set simulated here either way";
  }

  // A pawn whose location cannot be read: its reference stays put instead of going to (0, 0, 0).
  ++refId;
  NpcActor(refId);
  UObject* pawn = TrackedNpc(u"Npc", refId);
  pawnLocationThrows_ = true;
  ClearLines();
  ai_->ClearEvents();
  control_->SetSimulationMode(pawn, refId, SimulationMode::Local);
  Tick();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[UE] Invoke exception fn=K2_GetActorLocation what=root component lost",
                         "3|[NpcSimulation] refId=0xFF000103 actor=Npc has no location to move its reference to, it stays "
                         "where it is",
                         "0|[NpcSimulation] refId=0xFF000103 actor=Npc -> Local"}));
  EXPECT_EQ(Events(), std::vector<std::string>{}) << "no position written";
  EXPECT_FALSE(Frozen(refId));
}

TEST_F(NpcSimulation, APawnThatTheLocalPlayerControlsStaysLocal) {
  UObject* pawn = TrackedNpc(u"Horse", 0xFF000020);
  playerControlled_ = pawn;
  EXPECT_FALSE(control_->SetSimulationMode(pawn, 0xFF000020, SimulationMode::Remote));
  EXPECT_FALSE(control_->SetSimulationMode(pawn, 0xFF000020, SimulationMode::Remote));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[NpcSimulation] refId=0xFF000020 actor=Horse stays Local, the local player controls it"})
      << "once per reference";
  EXPECT_FALSE(control_->GetPawnSimulationState(pawn).Found) << "no entry was left behind";
  EXPECT_TRUE(calls_.empty());
  // An accepted switch re-arms the line.
  playerControlled_ = nullptr;
  EXPECT_TRUE(control_->SetSimulationMode(pawn, 0xFF000020, SimulationMode::Local));
  playerControlled_ = pawn;
  ClearLines();
  EXPECT_FALSE(control_->SetSimulationMode(pawn, 0xFF000020, SimulationMode::Remote));
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(control_->GetPawnSimulationState(pawn).Value, 0u) << "the existing entry stays, Local";
}

TEST_F(NpcSimulation, ARemotePawnHoldsItsControllersUntilItIsLocalAgain) {
  struct Case {
    const char* name;
    bool repairElsewhere;
    bool destroyOriginal;
    bool destroyPuppet;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"still paired, both alive", false, false, false, {"swap Npc", "restore Npc Original Puppet", "clear Npc"}},
      {"the puppet controller gone", false, false, true, {"swap Npc", "restore Npc Original <null>", "clear Npc"}},
      {"the original controller gone", false, true, false, {"swap Npc", "clear Npc"}},
      {"paired with another pawn now", true, false, false, {"swap Npc", "clear Npc"}},
  };
  std::uint32_t refId = 0xFF000200;
  for (const Case& c : cases) {
    ++refId;
    calls_.clear();
    UObject* pawn = TrackedNpc(u"Npc", refId);
    UObject* original = build_.Object(controllerClass_, u"Original");
    UObject* puppet = build_.Object(controllerClass_, u"Puppet");
    swap_ = {original, puppet};
    ASSERT_TRUE(control_->SetSimulationMode(pawn, refId, SimulationMode::Remote)) << c.name;
    EXPECT_EQ(Keel::Control::PinCount(original), 1) << c.name;
    EXPECT_EQ(Keel::Control::PinCount(puppet), 1) << c.name;
    Tick();
    EXPECT_TRUE(Frozen(refId)) << c.name;
    if (c.repairElsewhere) Pair(refId, Pawn(u"Replacement"));
    if (c.destroyOriginal) Kill(original);
    if (c.destroyPuppet) Kill(puppet);
    ClearLines();
    ASSERT_TRUE(control_->SetSimulationMode(pawn, refId, SimulationMode::Local)) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(Keel::Control::PinCount(original), 0) << c.name << ": released in every case";
    EXPECT_EQ(Keel::Control::PinCount(puppet), 0) << c.name;
    if (c.repairElsewhere) {
      EXPECT_EQ(Lines().front(), "3|[NpcSimulation] refId=" + Hex(refId) +
                                     " actor=Npc is no longer the paired pawn, its controllers and its reference stay "
                                     "untouched");
    }
    Tick();
    EXPECT_FALSE(Frozen(refId)) << c.name << ": it is simulated here again";
  }
}

// Switching and forgetting call into Unreal (controller swaps, pins, locations): a callback of those
// calls that asks the control from another thread is answered meanwhile.
TEST_F(NpcSimulation, NoLockIsHeldAcrossTheUnrealCallsOfASwitch) {
  UObject* pawn = TrackedNpc(u"Npc", 0xFF000300);
  std::vector<std::string> answered;
  auto ask = [&](const char* what) { answered.push_back(std::string(what) + (AnswersFromAnotherThread(*control_, pawn) ? " answered" : " blocked")); };
  controls_.PuppetConfigurator.OnGetPlayerController = [&](UObject*) {
    ask("controller check");
    return false;
  };
  controls_.PuppetConfigurator.OnSwapToPuppetController = [&](UObject*) {
    ask("swap");
    return ControllerSwap{build_.Object(controllerClass_, u"Original"), nullptr};
  };
  controls_.PuppetConfigurator.OnRestoreController = [&](UObject*, ControllerSwap) { ask("restore"); };
  controls_.MovementControl.OnClearForcedParams = [&](UObject*) { ask("clear"); };
  ASSERT_TRUE(control_->SetSimulationMode(pawn, 0xFF000300, SimulationMode::Remote));
  ASSERT_TRUE(control_->SetSimulationMode(pawn, 0xFF000300, SimulationMode::Local));
  ASSERT_TRUE(control_->SetSimulationMode(pawn, 0xFF000300, SimulationMode::Remote));
  control_->ForgetPawn(pawn);
  EXPECT_EQ(answered, (std::vector<std::string>{"controller check answered", "swap answered", "restore answered",
                                                "clear answered", "controller check answered", "swap answered",
                                                "restore answered"}));
  EXPECT_FALSE(control_->GetPawnSimulationState(pawn).Found);
}

TEST_F(NpcSimulation, ForgettingPawnsReleasesThemAndRefreezesTheirReferences) {
  UObject* remote = TrackedNpc(u"Remote", 0xFF000400);
  UObject* local = TrackedNpc(u"Local", 0xFF000401);
  UObject* original = build_.Object(controllerClass_, u"Original");
  swap_ = {original, nullptr};
  control_->SetSimulationMode(remote, 0xFF000400, SimulationMode::Remote);
  control_->SetSimulationMode(local, 0xFF000401, SimulationMode::Local);
  Tick();
  EXPECT_FALSE(Frozen(0xFF000401));
  calls_.clear();
  control_->ForgetPawn(remote);
  control_->ForgetPawn(remote);
  EXPECT_EQ(calls_, std::vector<std::string>{"restore Remote Original <null>"}) << "once: the entry is gone";
  EXPECT_EQ(Keel::Control::PinCount(original), 0);
  // Leaving the area drops the rest without restoring anything and freezes every NPC again.
  ClearLines();
  Hly::ECS::Managers::AreaManager::OnPlayerLeftArea(areas_.get());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[AreaManager] Player has left the area.",
                                               "0|[NpcSimulation] forgetting 1 entries on area exit"}));
  Tick();
  EXPECT_TRUE(Frozen(0xFF000401));
  EXPECT_FALSE(control_->GetPawnSimulationState(local).Found);
  ClearLines();
  Hly::ECS::Managers::AreaManager::OnPlayerLeftArea(areas_.get());
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[AreaManager] Player has left the area."}) << "nothing to forget";
}

TEST_F(NpcSimulation, TransitsReachTheManagedClientNewestFirst) {
  UObject* pawn = TrackedNpc(u"Npc", 0xFF000500);
  control_->SetSimulationMode(pawn, 0xFF000500, SimulationMode::Local);
  const auto block = Binding();
  std::uint32_t refId = 77;
  std::int32_t kind = 9;
  LoadDoorTransitOut out;
  std::memset(&out, 0xAB, sizeof out);
  EXPECT_EQ(block.TryPopLoadDoorTransit(block.Context, &refId, &kind, &out), 0);
  EXPECT_EQ(refId, 77u) << "an empty queue leaves the caller's id alone";
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(std::count(reinterpret_cast<const char*>(&out), reinterpret_cast<const char*>(&out) + sizeof out, 0),
            static_cast<std::ptrdiff_t>(sizeof out));
  Keel::Control::LoadDoorTransit hook{};
  hook.DestinationKnown = 1;
  hook.Exterior = 1;
  hook.GridX = -3;
  hook.GridY = 12;
  std::memset(hook.Destination, 'x', sizeof hook.Destination);  // 128 bytes and no terminator
  control_->QueueLoadDoorTransit(0xFF000501, true);
  control_->QueueLoadDoorTransitTo(0xFF000500, hook);
  control_->QueueLoadDoorTransitTo(0xFF000500, hook);
  control_->QueueLoadDoorTransitTo(0xFF000599, hook);  // no Local entry: nothing queued
  ASSERT_EQ(block.TryPopLoadDoorTransit(block.Context, &refId, &kind, &out), 1);
  EXPECT_EQ(refId, 0xFF000500u);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(out.HasDestination, 1);
  EXPECT_EQ(out.IsExterior, 1);
  EXPECT_EQ(out.CellX, -3);
  EXPECT_EQ(out.CellY, 12);
  EXPECT_EQ(std::string(out.Name), std::string(127, 'x')) << "cut to 127 bytes and terminated";
  ASSERT_EQ(block.TryPopLoadDoorTransit(block.Context, &refId, &kind, &out), 1);
  EXPECT_EQ(refId, 0xFF000501u);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(out.HasDestination, 0);
  EXPECT_EQ(out.Name[0], '\0');
  EXPECT_EQ(block.TryPopLoadDoorTransit(block.Context, &refId, &kind, &out), 0) << "one OnItsOwn transit per entry";
}

TEST_F(NpcSimulation, ALocalNpcLeavingTheLoadedWorldOnItsOwnYieldsOneTransit) {
  struct Case {
    const char* name;
    std::int32_t level;
    bool inCell;
    std::uint16_t flags;
    bool exits;
  };
  const Case cases[] = {
      {"out of the world at level 3", 3, false, 0, true},
      {"a lower process level", 2, false, 0, false},
      {"still in a cell", 3, true, 0, false},
      {"flag 0x20", 3, false, 0x20, false},
      {"flag 0x800", 3, false, 0x800, false},
  };
  void* cell = ksrEngine_->AddCell(0x900, true);
  std::uint32_t refId = 0xFF000600;
  for (const Case& c : cases) {
    ++refId;
    void* actor = NpcActor(refId, c.inCell ? cell : nullptr);
    FakeKsrEngine::Write<std::uint16_t>(actor, 0x0C, c.flags);
    FakeKsrEngine::Write<float>(actor, 0x64, 10.4f);
    ai_->Process(ksrEngine_->Process(actor)).level = c.level;
    UObject* pawn = TrackedNpc(u"Npc", refId);
    control_->SetSimulationMode(pawn, refId, SimulationMode::Local);
    Tick(3);
    std::vector<std::uint32_t> exits;
    std::uint32_t popped = 0;
    Keel::Control::LoadDoorTransitKind kind{};
    Keel::Control::LoadDoorDestination destination;
    while (control_->TryPopLoadDoorTransit(popped, kind, destination)) {
      EXPECT_EQ(kind, Keel::Control::LoadDoorTransitKind::OnItsOwn) << c.name;
      exits.push_back(popped);
    }
    EXPECT_EQ(exits.size(), c.exits ? 1u : 0u) << c.name;
    if (c.exits) {
      const std::string line = "0|[NpcSimulation] refId=" + Hex(refId) +
                               " left the loaded world through a load door on its own, last at KSR (10, 0, 0)";
      const auto lines = Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << c.name;
      control_->QueueLoadDoorTransitTo(refId, Keel::Control::LoadDoorDestination{});
      EXPECT_FALSE(control_->TryPopLoadDoorTransit(popped, kind, destination)) << "the exit is latched";
    }
    control_->ForgetPawn(pawn);
  }
}

TEST_F(NpcSimulation, CombatOnRequestOverridesTheTargetUntilTheTickAfterTheResume) {
  void* attacker = NpcActor(0xFF000700);
  NpcActor(0xFF000701);
  void* other = NpcActor(0xFF000702);
  ai_->Actor(attacker).combatTarget = other;
  ai_->Actor(attacker).combatStartQuery = true;
  UObject* pawn = TrackedNpc(u"Attacker", 0xFF000700);
  UObject* remote = TrackedNpc(u"Remote", 0xFF000703);
  control_->SetSimulationMode(pawn, 0xFF000700, SimulationMode::Local);
  control_->SetSimulationMode(remote, 0xFF000703, SimulationMode::Remote);
  Tick();
  EXPECT_EQ(control_->GetCombatTargetRefId(pawn), 0xFF000702u) << "the game's own target";
  EXPECT_EQ(control_->GetCombatTargetRefId(remote), 0u) << "no tick reads a Remote pawn's target";
  std::vector<std::uint32_t> targeting;
  ksrCalls_.Run([&] { control_->CollectRefIdsTargeting(0xFF000702, targeting); });
  EXPECT_EQ(targeting, std::vector<std::uint32_t>{0xFF000700});
  ai_->ClearEvents();
  ClearLines();
  const auto block = Binding();
  block.StartCombat(block.Context, 0xFF000700, 0xFF000701);
  EXPECT_EQ(block.GetCombatTargetRefId(block.Context, pawn), 0xFF000701u);
  Tick();  // the resume job runs after this tick's read
  EXPECT_EQ(Events(), std::vector<std::string>{"start combat FF000700 FF000701 10000101"}) << "query true: 0 sixth";
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[NpcSimulation] refId=0xFF000700 resumed combat with refId=0xFF000701"});
  EXPECT_EQ(control_->GetCombatTargetRefId(pawn), 0xFF000701u);
  Tick();
  EXPECT_EQ(control_->GetCombatTargetRefId(pawn), 0xFF000701u) << "now the game's own target";
  ai_->Actor(attacker).combatTarget = other;
  Tick();
  EXPECT_EQ(control_->GetCombatTargetRefId(pawn), 0xFF000702u);
  // Already fighting the target: nothing; a missing actor: the warning.
  ai_->ClearEvents();
  ClearLines();
  control_->StartCombat(0xFF000700, 0xFF000702);
  control_->StartCombat(0xFF000700, 0xFF0007FF);
  Tick();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[NpcSimulation] refId=0xFF000700 can't resume combat, it or its target "
                                              "0xFF0007FF is not a loaded actor"});
}

TEST_F(NpcSimulation, TheDebugToggleSwitchesPairedPawnsByTurns) {
  RC::Unreal::UClass* playerClass = build_.Class(engine_, u"BP_CorvalePlayerCharacter_C", pawnClass_);
  UObject* player = build_.Object(playerClass, u"Player");
  Pair(0x14, player);
  UObject* a = TrackedNpc(u"A", 0xFF000801);
  UObject* b = TrackedNpc(u"B", 0xFF000802);
  UObject* puppet = TrackedNpc(u"Puppet", 0xFF000803);
  registry_.MarkPuppet(0xFF000803, true);
  bool lastSetLocal = false;
  ClearLines();
  Keel::Control::ToggleNpcSimulation(*control_, registry_, lastSetLocal);
  EXPECT_TRUE(lastSetLocal);
  EXPECT_EQ(Lines().back(), "0|[NpcSimulation] set 2 pawns to Local (4 pawns scanned)");
  EXPECT_EQ(control_->GetPawnSimulationState(a).Value, 0u);
  EXPECT_EQ(control_->GetPawnSimulationState(b).Value, 0u);
  EXPECT_FALSE(control_->GetPawnSimulationState(puppet).Found);
  EXPECT_FALSE(control_->GetPawnSimulationState(player).Found);
  Keel::Control::ToggleNpcSimulation(*control_, registry_, lastSetLocal);
  EXPECT_FALSE(lastSetLocal);
  EXPECT_EQ(Lines().back(), "0|[NpcSimulation] set 2 pawns to Remote (4 pawns scanned)");
  EXPECT_EQ(control_->GetPawnSimulationState(a).Value, 1u);
}

}  // namespace
