// The summon control: which casters' summons this client records, the 52-byte request records and
// ended ids for the managed client, claiming and linking a creature to its effect, adopting the
// summons of casters simulated elsewhere and the aggression of players' summons.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/controls/SummonControl.h"
#include "tests/client/NpcSimulationFixture.h"

namespace {

using hly::test::FakeActorAi;
using hly::test::FakeKsrEngine;
using Keel::Control::SimulationMode;
using Keel::Control::SummonControl;
using Keel::Control::SummonRequestRecord;
using RC::Unreal::UObject;

// SetUp registers a creature form under this id alone. The record test also sends this value plus
// 1 and plus 2, and their lines show that a request keeps the id it was given.
constexpr std::uint32_t kSummonCreatureBase = 0x3E00;

// Fixture that plays both sides of the control: OnKsr makes the calls that come from the game, and
// block_ makes those of the managed client. A request is known by its effect's address on the game
// side and by its request id on the managed side.
class Summons : public hly::test::NpcSimulationFixture {
 protected:
  // The base runs first because the control is built on its control_, registry_ and gate_. The
  // binding block is filled here too, so tests can call through it at once.
  void SetUp() override {
    NpcSimulationFixture::SetUp();
    summons_.emplace(*control_, registry_, gate_);
    summons_->GetNativeBinding(block_);
    // The player has refId 0x14, the same value the claims pass as the master of the player's own
    // summons.
    player_ = ksrEngine_->AddActor(0x14, ksrEngine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    ksrEngine_->SetPlayer(player_);
    // An actor made from this base form counts as another player's character even without
    // MarkPuppet, so puppet actors in the tests need nothing but this base.
    puppetBase_ = ksrEngine_->AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
    ksrEngine_->AddBaseForm(kSummonCreatureBase, FakeKsrEngine::kTypeCreature);
  }
  void TearDown() override {
    // The control goes before the base fixture tears down the objects it was constructed with.
    summons_.reset();
    NpcSimulationFixture::TearDown();
  }
  // A summon effect block with its placement, angle and duration fields.
  std::uint8_t* Effect(float x, float y, float z, float angle, std::int32_t kind, float duration, float elapsed) {
    // Each block is its own allocation, so its address holds when the vector grows. That matters
    // because the control finds a request again by the effect pointer.
    effects_.push_back(std::make_unique<std::uint8_t[]>(0x100));
    std::uint8_t* effect = effects_.back().get();
    // Fields not written below, such as the creature slot, have to read as zero or null.
    std::memset(effect, 0, 0x100);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectPosition, x);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectPosition + 4, y);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectPosition + 8, z);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectAngle, angle);
    // Kind 0 gives a summon with a time limit; with kinds 1 and 4 the record says there is no
    // duration, whatever the two floats hold.
    FakeKsrEngine::Write<std::int32_t>(effect, FakeActorAi::kEffectDurationKind, kind);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectDuration, duration);
    FakeKsrEngine::Write<float>(effect, FakeActorAi::kEffectElapsed, elapsed);
    return effect;
  }
  void OnKsr(const std::function<void()>& fn) { ksrCalls_.Run(fn); }
  // Drains the queue until a pop answers 0. The record is filled with 0xCC before each pop, so a
  // byte the control leaves unwritten shows up as 0xCC and not as a lucky zero; the checks on the
  // reserved bytes rest on this.
  std::vector<SummonRequestRecord> PopRecords() {
    std::vector<SummonRequestRecord> out;
    SummonRequestRecord record;
    std::memset(&record, 0xCC, sizeof record);
    while (block_.TryPopSummonRecord(block_.Context, &record) != 0) {
      out.push_back(record);
      std::memset(&record, 0xCC, sizeof record);
    }
    return out;
  }
  // A request of the player, claimed with its creature and linked to the effect.
  std::uint8_t* LinkedPlayerSummon(std::uint32_t summonRefId, void** creatureOut) {
    void* creature = NpcActor(summonRefId);
    std::uint8_t* effect = Effect(0, 0, 0, 0, 0, 30, 0);
    OnKsr([&] { summons_->RecordRequest(effect, player_, kSummonCreatureBase); });
    const std::vector<SummonRequestRecord> records = PopRecords();
    block_.Claim(block_.Context, records.at(0).RequestId, 1, summonRefId, 0x14);
    // Claims are followed by a tick throughout these tests before their result is looked at.
    Tick();
    OnKsr([&] { summons_->LinkToEffect(effect); });
    if (creatureOut != nullptr) *creatureOut = creature;
    return effect;
  }

  // Optional, so that it can be built once the base fixture is up and destroyed before that
  // fixture goes.
  std::optional<SummonControl> summons_;
  SummonControl::NativeBinding block_{};
  std::vector<std::unique_ptr<std::uint8_t[]>> effects_;
  void* player_ = nullptr;
  void* puppetBase_ = nullptr;
};

// Covers each way a caster can be ruled out: a remote simulation mode, the puppet base form, the
// puppet mark and a null pointer. An NPC nobody tracks still counts as simulated here, so being
// unknown to the control does not stop a request.
TEST_F(Summons, OnlyCastersSimulatedHereRecordRequests) {
  void* remoteNpc = NpcActor(0xFF000001);
  void* localNpc = NpcActor(0xFF000002);
  void* stranger = NpcActor(0xFF000003);
  void* puppet = ksrEngine_->AddActor(0xFF000004, puppetBase_);
  void* markedPuppet = NpcActor(0xFF000005);
  control_->SetSimulationMode(TrackedNpc(u"Remote", 0xFF000001), 0xFF000001, SimulationMode::Remote);
  control_->SetSimulationMode(TrackedNpc(u"Local", 0xFF000002), 0xFF000002, SimulationMode::Local);
  registry_.MarkPuppet(0xFF000005, true);
  Tick();
  struct Case {
    const char* name;
    void* caster;
    bool here;
  };
  const Case cases[] = {{"the player", player_, true},          {"an NPC simulated elsewhere", remoteNpc, false},
                        {"an NPC simulated here", localNpc, true}, {"an untracked NPC", stranger, true},
                        {"another player's character", puppet, false}, {"a marked puppet", markedPuppet, false},
                        {"no caster", nullptr, false}};
  for (const Case& c : cases) {
    // Starts as the wrong answer, so a lambda that did not run would fail the check.
    bool here = !c.here;
    OnKsr([&] { here = summons_->IsCasterSimulatedHere(c.caster); });
    EXPECT_EQ(here, c.here) << c.name;
  }
}

// Sends four requests that differ in duration and place, then checks the log lines in sending
// order and the records in reverse. Request ids count up from 1, so records[0] is request 4 and
// records[3] is request 1.
TEST_F(Summons, RequestsReachTheManagedClientAsFiftyTwoByteRecordsNewestFirst) {
  void* worldSpace = ksrEngine_->AddWorldSpace(0x3C, "Overworld");
  // This cell gives the exterior half of the record: IsExterior 1, CellX -4 and CellY 9. The
  // player's requests come from no such cell and report IsExterior 0.
  void* exterior = ksrEngine_->AddCell(0x5100, false, -4, 9);
  FakeKsrEngine::SetCellWorldSpace(exterior, worldSpace);
  void* caster = ksrEngine_->AddActor(0xFF000010, ksrEngine_->AddBaseForm(0x71, FakeKsrEngine::kTypeNpc), exterior);
  FakeKsrEngine::Write<std::uint16_t>(caster, FakeKsrEngine::kActorLevel, 17);
  // Positions are scaled by 10/7 and Y changes sign: 70 becomes 100, 140 becomes -200 and -7
  // becomes -10. The angle of pi is expected as a yaw of 90 degrees, and 60 - 12.5 leaves 47.5
  // seconds.
  std::uint8_t* first = Effect(70, 140, -7, 3.14159265f, 0, 60, 12.5f);
  // The floats alone would give 47.5 seconds, but kind 4 has no duration, so both the line and the
  // record say 0.
  std::uint8_t* second = Effect(0, 0, 0, 0, 4, 60, 12.5f);
  // Already past its end: 10 - 12.5 is -2.5, which is raised to 0. HasDuration stays 1, which
  // tells a summon that has run out from one without a limit.
  std::uint8_t* third = Effect(0, 0, 0, 0, 0, 10, 12.5f);
  std::uint8_t* fourth = Effect(0, 0, 0, 0, 1, 60, 12.5f);
  ClearLines();
  OnKsr([&] {
    summons_->RecordRequest(first, caster, kSummonCreatureBase);
    summons_->RecordRequest(second, player_, kSummonCreatureBase);
    summons_->RecordRequest(third, player_, kSummonCreatureBase + 1);
    summons_->RecordRequest(fourth, player_, kSummonCreatureBase + 2);
  });
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Summon] request 1 by refId=0xFF000010: base 0x00003E00 at level 17, 47.5 s left",
                         "0|[Summon] request 2 by refId=0x00000014: base 0x00003E00 at level 0, 0.0 s left",
                         "0|[Summon] request 3 by refId=0x00000014: base 0x00003E01 at level 0, 0.0 s left",
                         "0|[Summon] request 4 by refId=0x00000014: base 0x00003E02 at level 0, 0.0 s left"}));
  const std::vector<SummonRequestRecord> records = PopRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].RequestId, 4u) << "newest first";
  EXPECT_EQ(records[0].HasDuration, 0) << "duration kind 1";
  EXPECT_EQ(records[0].SecondsLeft, 0.0f);
  EXPECT_EQ(records[1].RequestId, 3u);
  EXPECT_EQ(records[1].HasDuration, 1);
  EXPECT_EQ(records[1].SecondsLeft, 0.0f) << "never negative";
  EXPECT_EQ(records[2].RequestId, 2u);
  EXPECT_EQ(records[2].HasDuration, 0) << "duration kind 4";
  EXPECT_EQ(records[2].IsExterior, 0);
  const SummonRequestRecord& r = records[3];
  EXPECT_EQ(r.RequestId, 1u);
  EXPECT_EQ(r.CasterRefId, 0xFF000010u);
  EXPECT_EQ(r.BaseFormId, kSummonCreatureBase);
  EXPECT_FLOAT_EQ(r.Position[0], 100.0f);
  EXPECT_FLOAT_EQ(r.Position[1], -200.0f);
  EXPECT_FLOAT_EQ(r.Position[2], -10.0f);
  EXPECT_NEAR(r.Yaw, 90.0f, 1e-3);
  EXPECT_EQ(r.CasterLevel, 17);
  EXPECT_EQ(r.Reserved[0], 0) << "the reserved bytes are zeros, not what the stack held";
  EXPECT_EQ(r.Reserved[1], 0);
  EXPECT_EQ(r.IsExterior, 1);
  EXPECT_EQ(r.CellX, -4);
  EXPECT_EQ(r.CellY, 9);
  EXPECT_EQ(r.HasDuration, 1);
  EXPECT_FLOAT_EQ(r.SecondsLeft, 47.5f);
  // Popping removes records, so a second drain finds nothing.
  EXPECT_EQ(PopRecords().size(), 0u);
}

// Follows one request through its states: 0 after recording, 1 after the claim, 2 after the link.
// Ending it then hands its id to the managed client once.
TEST_F(Summons, AClaimedCreatureIsLinkedToItsEffectAndTheEndIsReported) {
  void* creature = NpcActor(0xFF000020);
  std::uint8_t* effect = Effect(0, 0, 0, 0, 0, 30, 0);
  OnKsr([&] { summons_->RecordRequest(effect, player_, kSummonCreatureBase); });
  Keel::Control::ByteLookup state;
  OnKsr([&] { state = summons_->TryGetRequestState(effect); });
  EXPECT_TRUE(state.Found);
  EXPECT_EQ(state.Value, 0) << "waiting";
  void* linked = nullptr;
  OnKsr([&] { linked = summons_->LinkToEffect(effect); });
  EXPECT_EQ(linked, nullptr) << "nothing to link before the claim";
  // The request is the first of a fresh control, so its id is 1; the claim names it by that id
  // while the game side keeps using the effect pointer.
  block_.Claim(block_.Context, 1, 1, 0xFF000020, 0x14);
  Tick();
  OnKsr([&] { state = summons_->TryGetRequestState(effect); });
  EXPECT_EQ(state.Value, 1);
  ClearLines();
  OnKsr([&] { linked = summons_->LinkToEffect(effect); });
  EXPECT_EQ(linked, creature);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Summon] request 1 linked refId=0xFF000020 to its effect"});
  // A claim after the link changes nothing.
  block_.Claim(block_.Context, 1, 1, 0xFF000099, 0x14);
  Tick();
  OnKsr([&] { state = summons_->TryGetRequestState(effect); });
  EXPECT_EQ(state.Value, 2);
  ClearLines();
  // The second call finds the request already ended, so there is one line and one id in the queue,
  // not two.
  OnKsr([&] {
    summons_->EndRequest(effect);
    summons_->EndRequest(effect);
  });
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Summon] request 1 ended with its effect"});
  std::uint32_t ended = 0;
  EXPECT_EQ(block_.TryPopSummonId(block_.Context, &ended), 1);
  EXPECT_EQ(ended, 1u);
  EXPECT_EQ(block_.TryPopSummonId(block_.Context, &ended), 0);
}

// Covers a request that comes to nothing in two steps: first its creature cannot be found at link
// time, then the request is released instead of ended.
TEST_F(Summons, ACreatureGoneBeforeItsLinkAndACasterNowElsewhere) {
  std::uint8_t* effect = Effect(0, 0, 0, 0, 0, 30, 0);
  OnKsr([&] { summons_->RecordRequest(effect, player_, kSummonCreatureBase); });
  block_.Claim(block_.Context, 1, 1, 0xFF000030, 0x14);  // no such creature
  Tick();
  ClearLines();
  // Points at itself to be non-null, so the null seen afterwards must come from LinkToEffect.
  void* linked = &linked;
  OnKsr([&] { linked = summons_->LinkToEffect(effect); });
  EXPECT_EQ(linked, nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "3|[Summon] request 1 refId=0xFF000030 is gone before its effect could take it"});
  // Let go: the effect no longer owns its creature and the request is gone without an ended id.
  int creature = 0;
  // Any non-null address will do here, since the test only checks that the slot is cleared.
  FakeKsrEngine::Write<void*>(effect, FakeActorAi::kEffectCreature, &creature);
  ClearLines();
  OnKsr([&] { summons_->ReleaseRequest(effect); });
  EXPECT_EQ(FakeKsrEngine::Read<void*>(effect, FakeActorAi::kEffectCreature), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Summon] request 1 let go, its caster is simulated elsewhere now"});
  // Starts as found, so the false below is the lookup's own answer.
  Keel::Control::ByteLookup state{9, true};
  OnKsr([&] { state = summons_->TryGetRequestState(effect); });
  EXPECT_FALSE(state.Found);
  std::uint32_t ended = 0;
  // Unlike EndRequest, a release tells the managed client nothing.
  EXPECT_EQ(block_.TryPopSummonId(block_.Context, &ended), 0);
}

// A claim whose request id this client did not give out is an adoption: the summon is attached to
// its master once and refreshed on each tick until Forget.
TEST_F(Summons, SummonsOfOtherCastersAreAdoptedAndRefreshedUntilForgotten) {
  void* summon = NpcActor(0xFF000040);
  void* master = NpcActor(0xFF000041);
  ClearLines();
  block_.Claim(block_.Context, 77, 1, 0xFF000040, 0xFF000041);  // no own request 77: adopted
  block_.Claim(block_.Context, 78, 0, 0xFF000040, 0xFF000041);  // already adopted
  block_.Claim(block_.Context, 79, 0, 0xFF000042, 0xFF000041);  // no such summon
  Tick();
  // The claim for 78 leaves no line because its summon is already adopted, and the failed one for
  // 79 leaves the first adoption in place.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Summon] adopted refId=0xFF000040 for master refId=0xFF000041",
                         "3|[Summon] cannot adopt refId=0xFF000042 for master refId=0xFF000041, an actor is missing"}));
  EXPECT_EQ(Events(), std::vector<std::string>{"attach FF000040 FF000041"});
  ai_->ClearEvents();
  Tick(2);
  // One refresh per tick, so two ticks give two events.
  EXPECT_EQ(Events(), (std::vector<std::string>{"refresh FF000040 FF000041", "refresh FF000040 FF000041"}));
  block_.Forget(block_.Context, 0xFF000040);
  Tick();
  // Events up to and including the tick after Forget are dropped; what counts is that the next
  // tick brings none.
  ai_->ClearEvents();
  Tick();
  EXPECT_TRUE(Events().empty()) << "no refresh, and the creature itself is left alone";
  (void)summon;
  (void)master;
}

// In each case the claim is made first and the reason to end comes after its tick, except for the
// puppet, which is one from the start. No case may leave a refresh or a line.
TEST_F(Summons, AdoptionsEndSilentlyWhenTheSummonDiesOrIsSimulatedElsewhere) {
  struct Case {
    const char* name;
    bool dies;
    bool remote;
    bool puppet;
  };
  const Case cases[] = {{"the summon dies", true, false, false},
                        {"the summon is simulated elsewhere", false, true, false},
                        {"the summon is another player's character", false, false, true}};
  std::uint32_t refId = 0xFF000050;
  NpcActor(0xFF00005F);  // the master
  for (const Case& c : cases) {
    // Each case takes a fresh refId, 0xFF000051 to 0xFF000053, so an adoption left from an earlier
    // case cannot make a claim count as already adopted.
    void* summon = c.puppet ? ksrEngine_->AddActor(++refId, puppetBase_) : NpcActor(++refId);
    block_.Claim(block_.Context, 0, 0, refId, 0xFF00005F);
    Tick();
    if (c.dies) ai_->Actor(summon).dead = true;
    if (c.remote) control_->SetSimulationMode(TrackedNpc(u"Summon", refId), refId, SimulationMode::Remote);
    // Drops what the adoption itself logged and raised, so the checks below see only the two later
    // ticks.
    ClearLines();
    ai_->ClearEvents();
    Tick(2);
    EXPECT_TRUE(Events().empty()) << c.name;
    EXPECT_TRUE(Lines().empty()) << c.name;
  }
}

// Three ways lead to aggression 5: the player's own linked summon, one named by the managed client
// and one adopted for a puppet master.
TEST_F(Summons, APlayersSummonIsHeldAtAggressionFive) {
  void* creature = nullptr;
  LinkedPlayerSummon(0xFF000060, &creature);
  // Set after the link, so the next tick has a difference to correct and to log. Once the value is
  // 5, a further tick is silent.
  ai_->Actor(creature).aggression = 2;
  ClearLines();
  Tick();
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Summon] refId=0xFF000060 aggression 2 -> 5 for a player summon"});
  EXPECT_EQ(ai_->Actor(creature).aggression, 5.0f);
  ClearLines();
  Tick();
  EXPECT_TRUE(Lines().empty()) << "one line per change";
  // A summon the managed client names (another player's) and an adopted one of a puppet master.
  void* named = NpcActor(0xFF000061);
  void* dead = NpcActor(0xFF000062);
  ai_->Actor(dead).dead = true;
  void* puppetMaster = ksrEngine_->AddActor(0xFF000063, puppetBase_);
  void* adopted = NpcActor(0xFF000064);
  block_.ApplyPlayerSummonAggression(block_.Context, 0xFF000061);
  block_.ApplyPlayerSummonAggression(block_.Context, 0xFF000062);
  // No actor has this refId; the calls around it must still take effect.
  block_.ApplyPlayerSummonAggression(block_.Context, 0xFF0000FF);
  // Nothing names this summon as a player's. It qualifies through its master, whose base form is
  // the puppet one.
  block_.Claim(block_.Context, 0, 0, 0xFF000064, 0xFF000063);
  ClearLines();
  Tick(2);
  EXPECT_EQ(ai_->Actor(named).aggression, 5.0f);
  EXPECT_EQ(ai_->Actor(dead).aggression, 0.0f) << "the dead are left alone";
  EXPECT_EQ(ai_->Actor(adopted).aggression, 5.0f);
  (void)puppetMaster;
}

}  // namespace
