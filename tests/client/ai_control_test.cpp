// The AI intents of NPCs simulated here: the executor that mints and injects engine packages (kinds,
// targets, locations and markers, refusals, completion), the AI control's per-reference execution
// on the KSR thread (published state, requested procedure, intent queue, wrap-around sequence
// numbers) and the AI sync system between the replicated components and the control.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "client/controls/AiControl.h"
#include "client/controls/AiIntentExecutor.h"
#include "client/sync/AiSyncSystem.h"
#include "tests/client/NpcSimulationFixture.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using hly::test::FakeActorAi;
using hly::test::FakeKsrEngine;
using hly::test::ScriptedPolicy;
using Keel::Control::AiControl;
using Keel::Control::AiIntent;
using Keel::Control::AiIntentExecutor;
using Keel::Control::AiState;
using Keel::Control::ExecuteResult;
using Keel::Control::SimulationMode;
using RC::Unreal::UObject;

constexpr std::int32_t kAiTravel = 0, kAiWander = 1, kAiSleep = 4, kAiEscortActor = 8;

// Zeros stand for absence: target 0 and location 0 name no reference, and a position of {0, 0, 0}
// places no marker. A test therefore passes only the parts of the intent it is about.
AiIntent AiIntentFor(std::uint16_t seq, std::int32_t kind, std::uint32_t target = 0, std::uint32_t location = 0,
                std::array<float, 3> position = {0, 0, 0}, float radius = 0, std::uint8_t flags = 0) {
  AiIntent intent{};
  intent.Seq = seq;
  intent.PackageType = kind;
  intent.TargetRefId = target;
  intent.LocationRefId = location;
  for (int i = 0; i < 3; ++i) intent.LocationPosition[i] = position[i];
  intent.Radius = radius;
  intent.Flags = flags;
  return intent;
}

// Puts an AiControl on top of the simulated NPCs. Writes to the control are queued on the gate and
// take effect during ticks, so most tests write, tick twice and then read either the published
// state or the fake engine's memory.
class AiControls : public hly::test::NpcSimulationFixture {
 protected:
  void SetUp() override {
    NpcSimulationFixture::SetUp();
    ai_control_.emplace(*control_, gate_);
    ksrEngine_->SetPlayer(ksrEngine_->AddActor(0x14, ksrEngine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc),
                                               ksrEngine_->AddCell(0x3C00, true)));
    ksrEngine_->AddBaseForm(0x3B, 0x20);  // the marker base
    // The procedure index counts into these lists: for a travel package index 1 is procedure 2 and
    // index 2 is procedure 44. The tests below tell index and procedure apart by these values.
    ai_->SetProcedures(kAiTravel, {1, 2, 44});
    ai_->SetProcedures(kAiSleep, {7, 44});
  }
  void TearDown() override {
    // The control was built on the base fixture's control_ and gate_, so it goes before the base
    // is torn down.
    ai_control_.reset();
    NpcSimulationFixture::TearDown();
  }
  // An NPC simulated here, after the tick that lists it.
  void* LocalNpc(std::uint32_t refId, UObject** pawnOut = nullptr) {
    void* actor = NpcActor(refId);
    UObject* pawn = TrackedNpc(u"Npc", refId);
    control_->SetSimulationMode(pawn, refId, SimulationMode::Local);
    Tick();
    // Tests that change the simulation mode later or run the sync system need the pawn as well as
    // the actor.
    if (pawnOut != nullptr) *pawnOut = pawn;
    return actor;
  }
  void* ProcessOf(void* actor) { return ksrEngine_->Process(actor); }
  // Reads the process's slot for an injected package straight from memory. Tests write the same
  // slot to play the engine: null for a package it dropped, another pointer for one it put in its
  // place.
  void* Injected(void* actor) { return FakeKsrEngine::Read<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage); }
  // The check inside does not stop the test; if nothing is published the caller goes on with a
  // default state.
  AiState Published(std::uint32_t refId) {
    AiState state;
    EXPECT_TRUE(ai_control_->TryReadAiState(refId, state)) << Hex(refId);
    return state;
  }
  std::vector<std::string> LinesWith(const std::string& tag) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines())
      if (line.find(tag) != std::string::npos) out.push_back(line);
    return out;
  }
  // Runs the executor inside ksrCalls_.Run, as the control's own work on the KSR thread would. The
  // result starts as Failed, so a call that never ran cannot pass for a started intent.
  ExecuteResult Execute(AiIntentExecutor& executor, std::uint32_t refId, void* actor, const AiIntent& intent) {
    ExecuteResult result = ExecuteResult::Failed;
    ksrCalls_.Run([&] { result = executor.Execute(refId, actor, intent); });
    return result;
  }

  std::optional<AiControl> ai_control_;
};

TEST_F(AiControls, ThirteenKindsMintPackagesOfTheirEngineTypes) {
  void* actor = NpcActor(0xFF000001);
  struct Case {
    std::int32_t kind;
    std::int32_t typeCode;  // -1: refused, named in the line
    const char* name;
  };
  // The rows with -1 cover kinds that have a name but cannot be minted, such as 12, and numbers
  // without a name, such as 40 and -2, which are logged as "?".
  const Case cases[] = {{0, 6, "ExploreTravel"},  {1, 5, "ExploreWander"},      {2, 0, "ExploreActivate"},
                        {3, 0, "ExploreAquire"},  {4, 4, "Sleep"},              {5, 3, "Eat"},
                        {7, 1, "FollowWithoutEscort"}, {8, 2, "EscortActor"},   {29, 7, "Accompany"},
                        {30, 8, "UseItemAt"},     {32, 9, "Ambush"},            {34, 11, "Casting"},
                        {35, 10, "FleeNonCombat"}, {-1, -1, "None"},            {6, -1, "FollowWithEscort"},
                        {12, -1, "Combat"},       {39, -1, "MovementBlocked"},  {40, -1, "?"},
                        {-2, -1, "?"}};
  std::uint16_t seq = 0;
  for (const Case& c : cases) {
    // A new executor for each row keeps the package of the row before out of the result.
    AiIntentExecutor executor;
    ClearLines();
    // With the slot emptied first, a package found there afterwards can only come from this row.
    FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
    const ExecuteResult result = Execute(executor, 0xFF000001, actor, AiIntentFor(++seq, c.kind, 0, 0, {0, 0, 0}, 0, 1));
    if (c.typeCode < 0) {
      EXPECT_EQ(result, ExecuteResult::Failed) << c.name;
      // A refused kind is told apart by its log line as well as its result, and the line carries
      // the intent's own sequence number, which goes up with each row.
      EXPECT_EQ(Lines(), std::vector<std::string>{"3|[AiIntent] refId=0xFF000001 intent " + std::to_string(seq) + " " +
                                                  c.name + " is not a package this executor can mint"});
      continue;
    }
    ASSERT_EQ(result, ExecuteResult::Started) << c.name;
    void* package = executor.Package();
    ASSERT_EQ(Injected(actor), package) << c.name;
    EXPECT_EQ(ai_->Package(package).typeCode, c.typeCode) << c.name;
    EXPECT_EQ(FakeKsrEngine::Read<std::int32_t>(package, FakeActorAi::kPackageRuntimeType), c.kind) << c.name;
    // The last argument above set intent flag 1, which adds 0x2000 to the 0x6 a package gets
    // without it: 0x6 + 0x2000 = 0x2006. The escort package in the next test has no flag and stays
    // at 0x6.
    EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(package, FakeActorAi::kPackageFlags), 0x2006u) << c.name;
    EXPECT_FALSE(ai_->Package(package).hasLocation) << c.name << ": no location, no radius";
    EXPECT_EQ(Lines(), std::vector<std::string>{"0|[AiIntent] refId=0xFF000001 runs intent " + std::to_string(seq) + " " +
                                                c.name + " (target 0x00000000, location 0x00000000, radius 0)"});
  }
}

TEST_F(AiControls, TargetsLocationsAndMarkersOfAnIntent) {
  void* actor = NpcActor(0xFF000010);
  void* target = NpcActor(0xFF000011);
  void* spot = ksrEngine_->AddReference(0xFF000012, npcBase_);
  AiIntentExecutor executor;
  // Keeps one executor through all the intents, since the marker it places must be found again by
  // a later intent; only the process slot and the log are cleared in between.
  auto start = [&](const AiIntent& intent) {
    FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
    ClearLines();
    return Execute(executor, 0xFF000010, actor, intent);
  };
  ASSERT_EQ(start(AiIntentFor(1, kAiEscortActor, 0xFF000011, 0xFF000012, {0, 0, 0}, 250.7f)), ExecuteResult::Started);
  FakeActorAi::PackageRecord record = ai_->Package(executor.Package());
  EXPECT_TRUE(record.hasTarget);
  EXPECT_EQ(record.targetKind, 0);
  EXPECT_EQ(record.targetReference, target);
  // The radius is cut to a whole number, not rounded: 250.7 gives 250. The same number is used for
  // the target and for the location.
  EXPECT_EQ(record.targetCount, 250);
  EXPECT_EQ(record.locationKind, 0);
  EXPECT_EQ(record.locationRadius, 250);
  EXPECT_EQ(record.locationReference, spot);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(executor.Package(), FakeActorAi::kPackageFlags), 0x6u);
  // No location and a radius: the radius around the NPC.
  ASSERT_EQ(start(AiIntentFor(2, kAiWander, 0, 0, {0, 0, 0}, 300)), ExecuteResult::Started);
  record = ai_->Package(executor.Package());
  // Kind 2 has no reference, unlike kind 0 above, which points at the loaded spot. It is what a
  // radius without any place turns into.
  EXPECT_EQ(record.locationKind, 2);
  EXPECT_EQ(record.locationReference, nullptr);
  // Unloaded target or location: the intent fails with a warning.
  EXPECT_EQ(start(AiIntentFor(3, kAiEscortActor, 0xFF0000AA)), ExecuteResult::Failed);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "3|[AiIntent] refId=0xFF000010 intent 3 EscortActor names target 0xFF0000AA, not loaded here"});
  EXPECT_EQ(start(AiIntentFor(4, kAiTravel, 0, 0xFF0000AB)), ExecuteResult::Failed);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "3|[AiIntent] refId=0xFF000010 intent 4 ExploreTravel names location 0xFF0000AB, not loaded here"});
  // A position places a marker once and moves it for the next; a NaN counts as a position.
  ASSERT_EQ(start(AiIntentFor(5, kAiTravel, 0, 0, {142.85715f, 285.7143f, 0})), ExecuteResult::Started);
  ASSERT_EQ(ai_->CreatedReferences().size(), 1u);
  void* marker = ai_->CreatedReferences()[0];
  EXPECT_EQ(ai_->Package(executor.Package()).locationReference, marker);
  // Positions are converted on the way to the engine: each is multiplied by 0.7 and y changes
  // sign. So 142.85715 becomes 100 and 285.7143 becomes -200.
  EXPECT_EQ(FakeKsrEngine::Read<float>(marker, 0x64), 100.0f);
  EXPECT_EQ(FakeKsrEngine::Read<float>(marker, 0x68), -200.0f);
  EXPECT_EQ(LinesWith("placed marker").size(), 1u);
  ai_->ClearEvents();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // x and y are zero here, so the NaN in z alone makes this a position. Were it taken for no
  // position, the package would have no marker as its location.
  ASSERT_EQ(start(AiIntentFor(6, kAiTravel, 0, 0, {0, 0, nan})), ExecuteResult::Started);
  EXPECT_EQ(ai_->CreatedReferences().size(), 1u) << "the marker is moved, not made again";
  EXPECT_EQ(ai_->Package(executor.Package()).locationReference, marker);
  // The first event has to begin with "position": the marker is moved before anything else is done
  // for the intent.
  EXPECT_EQ(Events().front().rfind("position", 0), 0u);
}

TEST_F(AiControls, APackageTheEngineRefusesGoesBackToTheHeap) {
  void* actor = NpcActor(0xFF000020);
  // The package is minted first and refused only when it is handed to the engine, which is why
  // there is a block to give back.
  ai_->Process(ProcessOf(actor)).refusePackages = true;
  ai_->Actor(actor).sitSleep = 3;
  AiIntentExecutor executor;
  ClearLines();
  EXPECT_EQ(Execute(executor, 0xFF000020, actor, AiIntentFor(9, kAiSleep)), ExecuteResult::Refused);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[AiIntent] refId=0xFF000020 intent 9 Sleep was refused by the engine, sit/sleep state 3"});
  // The executor must forget the refused package, because its memory has already been freed.
  EXPECT_EQ(executor.Package(), nullptr);
  const auto frees = ksrEngine_->Frees();
  ASSERT_EQ(frees.size(), 1u);
  // 104 is the size of a package, the same size whose next allocation is made to fail below.
  EXPECT_EQ(frees[0].second, 104u);
  // A failed allocation mints nothing.
  ksrEngine_->FailAllocations(104, 1);
  // With the refusal lifted, the failed allocation is the only thing left that can stop this
  // intent.
  ai_->Process(ProcessOf(actor)).refusePackages = false;
  ClearLines();
  EXPECT_EQ(Execute(executor, 0xFF000020, actor, AiIntentFor(10, kAiSleep)), ExecuteResult::Failed);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[AiIntent] refId=0xFF000020 intent 10: the form heap gave no package"});
}

TEST_F(AiControls, ALocalNpcIsPublishedWithItsEnginePackageBeforeAnyWrite) {
  void* actor = LocalNpc(0xFF000030);
  // A package of the game's own, with a form id, as opposed to the ones the executor mints. No
  // write is made in this test, so the revision stays 0 and the state is not overridden.
  void* package = ai_->GamePackage(0x5000, kAiTravel);
  ai_->Process(ProcessOf(actor)).currentPackage = package;
  ai_->Process(ProcessOf(actor)).procedureIndex = 1;
  Tick();
  const AiState state = Published(0xFF000030);
  EXPECT_EQ(state.PackageFormId, 0x5000u);
  EXPECT_EQ(state.PackageType, kAiTravel);
  EXPECT_EQ(state.ProcedureIndex, 1);
  // Index 1 of the travel list {1, 2, 44}.
  EXPECT_EQ(state.Procedure, 2);
  EXPECT_FALSE(state.Overridden);
  EXPECT_EQ(state.Revision, 0u);
  AiState none;
  // This id was never made local, so the read returns false instead of giving an empty state.
  EXPECT_FALSE(ai_control_->TryReadAiState(0xFF000031, none));
}

TEST_F(AiControls, ARequestedProcedureIsAppliedOnceWhenTakenOver) {
  void* actor = LocalNpc(0xFF000040);
  ai_->Process(ProcessOf(actor)).currentPackage = ai_->GamePackage(0x5000, kAiTravel);
  AiState desired;
  desired.PackageFormId = 0x5000;
  desired.PackageType = kAiTravel;
  desired.ProcedureIndex = 1;
  // Asks for index 1 of the package the NPC is already in. The form id and type match the current
  // package, so only the procedure has to change.
  ai_control_->WriteAiState(0xFF000040, desired);
  ai_->ClearEvents();
  Tick(2);  // the write's job runs after this drain's tick, the next tick takes it over
  EXPECT_EQ(Events(), std::vector<std::string>{"procedure 1"});
  EXPECT_EQ(Published(0xFF000040).Procedure, 2) << "read again after the change";
  // The NPC moves on; the same request again changes nothing, later ticks do not set it back.
  ai_->Process(ProcessOf(actor)).procedureIndex = 2;
  ai_control_->WriteAiState(0xFF000040, desired);
  ai_->ClearEvents();
  Tick(3);
  EXPECT_TRUE(Events().empty());
  // The NPC stays at index 2, procedure 44. If the repeated request were applied again it would be
  // thrown back to index 1 and repeat a step it had finished.
  EXPECT_EQ(Published(0xFF000040).Procedure, 44);
}

TEST_F(AiControls, IntentsRunOneAtATimeAndReportTheirOutcome) {
  void* actor = LocalNpc(0xFF000050);
  // The last argument is the revision of the list, which the control publishes once it has taken
  // the list over. Intent 1 has kind 12, which cannot be minted, so the queue has to get past a
  // failure first.
  ai_control_->WriteAiIntents(0xFF000050, {AiIntentFor(1, 12), AiIntentFor(2, kAiTravel), AiIntentFor(3, kAiWander)}, 7);
  ClearLines();
  Tick(2);
  // The first kind cannot be minted: reported Failed, and the next one starts at once.
  AiState state = Published(0xFF000050);
  EXPECT_EQ(state.Revision, 7u);
  EXPECT_EQ(state.ReportedSeq, 1);
  // Outcome 2 is a failure, 1 further down a completion, and 0 means nothing has been reported.
  EXPECT_EQ(state.ReportedOutcome, 2);
  EXPECT_FALSE(state.Overridden) << "read before this tick injected the package";
  void* running = Injected(actor);
  ASSERT_NE(running, nullptr);
  // The same list again keeps it running.
  ai_control_->WriteAiIntents(0xFF000050, {AiIntentFor(2, kAiTravel), AiIntentFor(3, kAiWander)}, 8);
  // Intent 2 is recognised by its sequence number, so the new list replaces the queue without a
  // second injection; an unchanged package pointer proves it. Intent 1 can be left out because it
  // was already reported.
  Tick(2);
  EXPECT_EQ(Injected(actor), running);
  EXPECT_EQ(Published(0xFF000050).Revision, 8u);
  // The procedure-advance hook sees the package reach its end; the engine drops it in the same update.
  ksrCalls_.Run([&] {
    // The mark has to come before the slot is emptied: the hook is given only the process and
    // finds the package through that slot.
    ai_control_->ExecutorHooks().MarkInjectedPackageFinished(ProcessOf(actor));
    FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
  });
  ClearLines();
  // One tick is enough to report intent 2 and start intent 3, since no queued write has to be
  // taken over.
  Tick();
  state = Published(0xFF000050);
  EXPECT_EQ(state.ReportedSeq, 2);
  EXPECT_EQ(state.ReportedOutcome, 1);
  EXPECT_EQ(LinesWith("[AiControl]"), std::vector<std::string>{"0|[AiControl] refId=0xFF000050 completed intent 2"});
  EXPECT_NE(Injected(actor), nullptr) << "intent 3 runs";
  // A package of the game's own reaching its end is not one of ours: nothing is marked.
  void* foreign = ai_->GamePackage(0x6000, kAiTravel);
  // A zeroed buffer will do for a process here, because the hook needs nothing from it but the
  // injected package slot.
  int foreignProcess[0x200] = {};
  FakeKsrEngine::Write<void*>(foreignProcess, FakeActorAi::kInjectedPackage, foreign);
  // Starts as true so that the check below fails if the calls never ran.
  bool marked = true;
  ksrCalls_.Run([&] {
    ai_control_->ExecutorHooks().MarkInjectedPackageFinished(foreignProcess);
    marked = AiIntentExecutor::IsPackageFinished(foreign);
  });
  EXPECT_FALSE(marked);
  // A list without the running intent withdraws it.
  ai_->ClearEvents();
  ClearLines();
  // An empty list is a real instruction, not a missing one: it withdraws whatever is running.
  ai_control_->WriteAiIntents(0xFF000050, {}, 9);
  Tick(2);
  EXPECT_EQ(LinesWith("[AiControl]"), std::vector<std::string>{
                                          "0|[AiControl] refId=0xFF000050 intent 3 was withdrawn, the queue no longer holds it"});
  // Withdrawing must also take the package off the NPC, so the engine calls that end it are
  // checked along with their order.
  EXPECT_EQ(Events(), (std::vector<std::string>{"end injected 0", "end FF000050 AiIntentExecutor_Clear"}));
  EXPECT_EQ(Published(0xFF000050).ReportedSeq, 2) << "a withdrawn intent reports nothing";
}

// An executor dropped without Reset leaves its finished package in the process-wide sets; once the
// game hands that block out again, the new package at its address has not finished.
TEST_F(AiControls, APackageAtTheAddressOfADroppedFinishedOneHasNotFinished) {
  void* actor = LocalNpc(0xFF000058);
  void* first = nullptr;
  // Uses the executor directly instead of the Execute helper, because it has to be destroyed
  // inside the call without a Reset while its package is marked finished.
  ksrCalls_.Run([&] {
    AiIntentExecutor dropped;
    ASSERT_EQ(dropped.Execute(0xFF000058, actor, AiIntentFor(1, kAiTravel)), ExecuteResult::Started);
    first = dropped.Package();
    AiIntentExecutor::MarkPackageFinished(first);
    EXPECT_TRUE(dropped.IsCompleted(actor));
  });
  // Plays the engine letting go of the first package, so that the second intent finds the process
  // free.
  FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
  // Makes the heap hand out the same block for the next package.
  ksrEngine_->ReuseBlock(first);
  ksrCalls_.Run([&] {
    AiIntentExecutor next;
    ASSERT_EQ(next.Execute(0xFF000058, actor, AiIntentFor(2, kAiTravel)), ExecuteResult::Started);
    // Without the same address the check after it would prove nothing, so the test stops here if
    // the block was not reused.
    ASSERT_EQ(next.Package(), first);
    // Starting a package has to clear an old finished mark on its address, otherwise the new
    // intent would be reported as completed before the NPC did anything.
    EXPECT_FALSE(next.IsCompleted(actor));
    // Takes this package out of the process-wide sets, so nothing is left behind for later tests.
    next.Reset();
  });
}

TEST_F(AiControls, SequenceNumbersCountInWrapAroundOrder) {
  struct Case {
    const char* name;
    std::uint16_t last;
    std::vector<std::uint16_t> listed;
    std::uint16_t started;  // 0: none
  };
  // Sequence numbers are 16 bits wide and are compared by distance. From 65535 to 2 is 3 steps, so
  // 2 is newer. From 10 to 40000 is 39990 steps, more than half of 65536, so 40000 counts as
  // older. An equal number is not newer either.
  const Case cases[] = {
      {"after 65535 comes 2", 65535, {2}, 2},
      {"10 and 40000 are not after 10", 10, {10, 40000}, 0},
      {"11 is", 10, {10, 40000, 11}, 11},
  };
  std::uint32_t refId = 0xFF000060;
  for (const Case& c : cases) {
    // The last sequence number is kept for each reference, so every row needs an NPC of its own.
    void* actor = LocalNpc(++refId);
    ai_->Process(ProcessOf(actor)).refusePackages = true;  // the first intent fails at once and sets the last seq
    ai_control_->WriteAiIntents(refId, {AiIntentFor(c.last, kAiTravel)}, 1);
    Tick(2);
    // Confirms the starting point: the failed intent has really set the last number before the
    // list under test arrives.
    ASSERT_EQ(Published(refId).ReportedSeq, c.last) << c.name;
    ai_->Process(ProcessOf(actor)).refusePackages = false;
    std::vector<AiIntent> list;
    for (std::uint16_t seq : c.listed) list.push_back(AiIntentFor(seq, kAiTravel));
    ClearLines();
    ai_control_->WriteAiIntents(refId, list, 2);
    Tick(2);
    const auto runs = LinesWith("runs intent");
    if (c.started == 0) {
      EXPECT_TRUE(runs.empty()) << c.name;
    } else {
      ASSERT_EQ(runs.size(), 1u) << c.name;
      // The space after the number keeps 2 from matching 20 or 11 from matching 110. In the last
      // row 11 has to start even though it stands behind two entries that are passed over.
      EXPECT_NE(runs[0].find("runs intent " + std::to_string(c.started) + " "), std::string::npos) << c.name;
    }
  }
}

TEST_F(AiControls, AReplacedIntentRestartsWhenTheProcessIsFreeAndARefusalWaitsForTheNpcToStand) {
  void* actor = LocalNpc(0xFF000070);
  ai_control_->WriteAiIntents(0xFF000070, {AiIntentFor(1, kAiTravel)}, 1);
  Tick(2);
  ASSERT_NE(Injected(actor), nullptr);
  // The engine's own package takes over: interrupted, no outcome; restarted once the process is free.
  FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, ai_->GamePackage(0x6100, kAiSleep));
  ClearLines();
  // The foreign package still holds the slot during this tick, so the control may note the
  // interruption but must not inject over it.
  Tick();
  EXPECT_EQ(LinesWith("[AiControl]"), std::vector<std::string>{
                                          "0|[AiControl] refId=0xFF000070 intent 1 is interrupted, the engine replaced its package"});
  EXPECT_TRUE(LinesWith("runs intent").empty());
  EXPECT_EQ(Published(0xFF000070).ReportedOutcome, 0);
  FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
  ClearLines();
  ai_->Process(ProcessOf(actor)).refusePackages = true;
  ai_->Actor(actor).sitSleep = 1;
  // Three ticks with a free process would allow three attempts; a single log line shows that the
  // control does not ask again on each tick while the NPC sits.
  Tick(3);
  EXPECT_EQ(LinesWith("was refused").size(), 1u) << "refused while sitting: retried only once the NPC stands";
  ai_->Actor(actor).sitSleep = 0;
  ai_->Process(ProcessOf(actor)).refusePackages = false;
  ClearLines();
  Tick();
  // The same intent starts again under its old number. Neither the interruption nor the refusal
  // used it up, and neither was reported as an outcome.
  EXPECT_EQ(LinesWith("runs intent 1 ").size(), 1u);
  EXPECT_EQ(Published(0xFF000070).ReportedOutcome, 0);
}

TEST_F(AiControls, AReferenceNoLongerLocalLosesItsRecordButNotTheMarkerItsPackageUses) {
  UObject* pawn = nullptr;
  void* actor = LocalNpc(0xFF000080, &pawn);
  // The position makes the executor place a marker, which the package then uses as its location.
  ai_control_->WriteAiIntents(0xFF000080, {AiIntentFor(4, kAiTravel, 0, 0, {10, 10, 10})}, 3);
  Tick(2);
  ASSERT_EQ(ai_->CreatedReferences().size(), 1u);
  void* marker = ai_->CreatedReferences()[0];
  void* package = Injected(actor);
  ASSERT_NE(package, nullptr);
  ai_->ClearEvents();
  control_->SetSimulationMode(pawn, 0xFF000080, SimulationMode::Remote);
  // Dropping the record must not clean up the marker: the package left on the NPC still points at
  // it, and deleting it would leave that location dangling.
  Tick(2);
  AiState state;
  EXPECT_FALSE(ai_control_->TryReadAiState(0xFF000080, state));
  EXPECT_EQ(Injected(actor), package) << "the package stays on the NPC";
  EXPECT_EQ(ai_->Package(package).locationReference, marker) << "with the marker as its location";
  // The event log writes ids without the leading "0x", so it is cut off before the comparison.
  const std::string id = Hex(FakeKsrEngine::Read<std::uint32_t>(marker, 0x10)).substr(2);
  const auto events = Events();
  EXPECT_EQ(std::find(events.begin(), events.end(), "delete step " + id + " 1"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "delete " + id), events.end()) << "the marker is not deleted";
  // Local again: a fresh record that waits for a new list.
  FakeKsrEngine::Write<void*>(ProcessOf(actor), FakeActorAi::kInjectedPackage, nullptr);
  control_->SetSimulationMode(pawn, 0xFF000080, SimulationMode::Local);
  Tick(2);
  // Revision and sequence number start again from zero, and intent 4 is not run a second time
  // although the process is free.
  state = Published(0xFF000080);
  EXPECT_EQ(state.Revision, 0u);
  EXPECT_EQ(state.ReportedSeq, 0);
  EXPECT_EQ(Injected(actor), nullptr);
}

// --- the sync system ---

class AiSync : public AiControls {
 protected:
  void SetUp() override {
    AiControls::SetUp();
    // The intent list lives in native memory, so it has to be created before a test adds to it and
    // disposed of again in TearDown.
    local_.Intents.TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  }
  void TearDown() override {
    if (local_.Intents.IsCreated()) local_.Intents.Dispose();
    AiControls::TearDown();
  }
  void Run(ScriptedPolicy& policy, UObject* pawn, std::uint32_t refId) {
    // The system was given slot_ itself, so pointing it at another policy takes effect on the next
    // update. That way each call can bring its own script.
    slot_ = &policy;
    Hly::ECS::Systems::AiSyncSystem::NativeBinding block{};
    sync_.GetNativeBinding(&block);
    Hly::ECS::Components::MappingComponent mapping{pawn};
    Hly::ECS::Components::LocalRefIdComponent ref{refId};
    // Calls the system the way native code does, through the function and context of its binding,
    // for a single entity. The 5 is the entity's number and comes back in the error line of the
    // last test.
    block.Update(block.Context, &mapping, &ref, &intents_, &local_, &state_, 5);
  }

  Hly::MappingPolicy* slot_ = nullptr;
  Hly::ECS::Systems::AiSyncSystem sync_{*ai_control_, slot_};
  Hly::ECS::Components::AiIntentComponent intents_{};
  Hly::ECS::Components::LocalAiIntentComponent local_{};
  Hly::ECS::Components::AiStateComponent state_{};
};

TEST_F(AiSync, OnlyTheExecutingClientTalksToTheControl) {
  UObject* pawn = nullptr;
  void* actor = LocalNpc(0xFF000090, &pawn);
  ai_->Process(ProcessOf(actor)).currentPackage = ai_->GamePackage(0x5000, kAiTravel);
  // A set mask is a pending API write. A write to the control would clear it, so finding it still
  // set shows that none was made.
  state_._apiMask = 1;
  // The three lists answer the questions logged as E, A and G, in that order. A true answer to the
  // first E ends the work on the state at once.
  ScriptedPolicy copiesToGame({true}, {true}, {true});
  Run(copiesToGame, pawn, 0xFF000090);
  EXPECT_EQ(copiesToGame.asked, "E");
  EXPECT_EQ(state_._apiMask, 1) << "nothing reaches the control";
  // An API write on the executing client: written once, the mask cleared, nothing read back yet.
  state_._packageFormId = 0x5000;
  state_._procedureIndex = 2;
  ScriptedPolicy api({false}, {true}, {true});
  Run(api, pawn, 0xFF000090);
  EXPECT_EQ(api.asked, "EA");
  EXPECT_EQ(state_._apiMask, 0);
  ai_->ClearEvents();
  Tick(2);
  EXPECT_EQ(Events(), std::vector<std::string>{"procedure 2"});
  // Missing actor or reference: skipped.
  ScriptedPolicy none;
  Run(none, nullptr, 0xFF000090);
  Run(none, pawn, 0);
  // The checks on pawn and reference come before the policy, so not one question is asked.
  EXPECT_TRUE(none.asked.empty());
}

TEST_F(AiSync, IntentsGoOverUntilTheControlReportsTheirRevision) {
  UObject* pawn = nullptr;
  void* actor = LocalNpc(0xFF0000A0, &pawn);
  ai_->Process(ProcessOf(actor)).currentPackage = ai_->GamePackage(0x5000, kAiTravel);
  Tick();
  // All flag bits are set on purpose, to show further down that only one of them reaches the
  // package.
  local_.Intents.Add(AiIntentFor(1, kAiTravel, 0, 0, {0, 0, 0}, 0, 0xFF));
  local_.Revision = 4;
  // Nothing published yet for another reference: its state goes to the control, no intents.
  ScriptedPolicy fromGame({false}, {false}, {true});
  Run(fromGame, Pawn(u"Fresh"), 0xFF0000AF);
  EXPECT_EQ(fromGame.asked, "EAAG");
  Run(fromGame, pawn, 0xFF0000A0);
  // The first four questions are about the state, the last two about the intents. The earlier call
  // stopped after four because nothing was published for that reference.
  EXPECT_EQ(fromGame.asked, "EAAG" "EAAGEA") << "published: intents asked about, not handed over by policy";
  Tick(2);
  EXPECT_TRUE(LinesWith("runs intent").empty());
  EXPECT_EQ(state_._packageFormId, 0x5000u) << "the published state is still copied back";
  EXPECT_EQ(state_._dirtyMask & 0x04, 0x04);
  // By policy: handed over, started with only the AlwaysRun bit of its flags.
  ScriptedPolicy toGame({false, true}, {false}, {true});
  // The second answer in the first list is for the intents: the state is still not copied to the
  // game, but the list is handed over.
  Run(toGame, pawn, 0xFF0000A0);
  Tick(2);
  ASSERT_EQ(LinesWith("runs intent 1 ").size(), 1u);
  EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(Injected(actor), FakeActorAi::kPackageFlags), 0x2006u);
  // The state is read before a package is injected in the same tick, so it takes one more tick
  // until the published state shows the override.
  Tick();
  // Cleared so that the bit checked at the end can only come from the next update.
  state_._dirtyMask = 0;
  ScriptedPolicy again({false, true}, {false}, {true});
  // The policy would allow another hand-over. It is the published revision, equal to
  // local_.Revision, that stops it.
  Run(again, pawn, 0xFF0000A0);
  Tick(2);
  EXPECT_EQ(LinesWith("runs intent").size(), 1u) << "revision 4 is published: the list is not handed over again";
  EXPECT_EQ(state_._overridden, 1);
  EXPECT_EQ(state_._dirtyMask & 0x40, 0x40);
}

TEST_F(AiSync, AnApiWriteOfTheIntentsHandsThemOverOnce) {
  UObject* pawn = nullptr;
  void* actor = LocalNpc(0xFF0000C0, &pawn);
  local_.Intents.Add(AiIntentFor(6, kAiWander, 0, 0, {0, 0, 0}, 100));
  local_.Revision = 2;
  intents_._apiMask = 1;
  ScriptedPolicy api({false}, {true}, {true});
  Run(api, pawn, 0xFF0000C0);
  // The first A is answered with true, but the state's mask is empty, so the update goes on to
  // read the state back. The last A concerns the intents, whose mask is set, and leads to the
  // hand-over.
  EXPECT_EQ(api.asked, "EAAGEA");
  EXPECT_EQ(intents_._apiMask, 0) << "cleared before the hand-over";
  Tick(2);
  ASSERT_EQ(LinesWith("runs intent 6 ").size(), 1u);
  EXPECT_EQ(ai_->Package(Injected(actor)).locationKind, 2) << "a radius without a place";
  ScriptedPolicy again({false}, {true}, {true});
  Run(again, pawn, 0xFF0000C0);
  EXPECT_EQ(again.asked, "EAAGEA") << "no mask: asked, not handed over";
  Tick(2);
  EXPECT_EQ(LinesWith("runs intent").size(), 1u);
}

TEST_F(AiSync, AnOutcomeOutOfRangeAbandonsTheEntitysStep) {
  UObject* pawn = nullptr;
  LocalNpc(0xFF0000B0, &pawn);
  // Outcomes 0 to 2 can be converted for the control; 3 cannot. The conversion comes before the
  // write, so the failure leaves the mask set and is logged for this entity instead of leaving the
  // update.
  state_._reportedOutcome = 3;
  state_._apiMask = 1;
  ScriptedPolicy api({false}, {true}, {true});
  ClearLines();
  Run(api, pawn, 0xFF0000B0);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[AiSyncSystem] Exception in Update for entity RawEntity[5]: Unknown ai intent outcome"});
  EXPECT_EQ(state_._apiMask, 1) << "nothing was written";
}

}  // namespace
