// The attribute control: pending writes queued on the game thread and applied to the fake older
// engine's actors on the KSR thread (vitals in proportion, kills and resurrections the server
// decides), and local health changes of replicated actors summed into game events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/controls/AttributeControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/platform.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using Keel::Control::CorvaleAttributeControl;
using RC::Unreal::UObject;
namespace Offsets = Keel::Game::Offsets;

// The older engine's actor values, by actor.
struct ValueGame {
  // Each actor has 72 slots, for ids 0 to 71. Looking up an actor that isn't there yet adds it
  // with all slots at zero, so an unprepared value reads as 0.
  std::map<void*, std::array<float, 72>> current;
  std::map<void*, std::array<float, 72>> base;
  // Death is a separate fact here: a health of 0 does not put an actor in this set. Only a kill,
  // or a test inserting it directly, does.
  std::set<void*> dead;
  std::vector<std::string> calls;
  // Lets the kill function ask the control about permission at the very moment of the kill. Set
  // once the control exists and cleared before it is destroyed.
  CorvaleAttributeControl* control = nullptr;
};
// The game functions are plain function pointers without a fixture argument, so their state has to
// be global. It outlives a single test, and SetUp therefore resets it.
ValueGame g_values;

// Reads the form id from offset 0x10 of the actor and writes it in upper-case hex without a
// prefix, so 0xFF000301 appears in the call list as "FF000301".
std::string RefOf(void* actor) { return fmt::format("{:X}", FakeKsrEngine::Read<std::uint32_t>(actor, 0x10)); }

bool GAME_CALL GameIsDead(void* actor, bool) { return g_values.dead.contains(actor); }
// Takes the actor out of the dead set but gives it no health. The vital write that follows a
// resurrection therefore starts from whatever value the actor had when it died.
void GAME_CALL GameResurrect(void* actor, bool, bool, bool) {
  g_values.calls.push_back("resurrect " + RefOf(actor));
  g_values.dead.erase(actor);
}
float GAME_CALL GameGetValue(void* actor, std::uint8_t id) { return g_values.current[actor][id]; }
// Values move by differences, not by assignment. The control has to work out the delta from the
// current value, and the recorded number is that delta.
void GAME_CALL GameModValue(void* actor, std::uint8_t id, float delta, std::uint64_t) {
  g_values.calls.push_back(fmt::format("mod {} {} {}", RefOf(actor), id, delta));
  g_values.current[actor][id] += delta;
}
// Has the same effect as GameModValue but logs another word, so a test can tell which of the two
// routes the control chose for an id.
void GAME_CALL GameModVital(void* actor, std::uint8_t id, float delta, std::uint64_t, bool) {
  g_values.calls.push_back(fmt::format("vital {} {} {}", RefOf(actor), id, delta));
  g_values.current[actor][id] += delta;
}
float GAME_CALL GameGetBase(void* actor, std::uint8_t id) { return g_values.base[actor][id]; }
// A change of the base carries the current value along. After an API write of 45 over a current
// 40, the delta of 5 brings the current value to 45 as well, and a later tick finds nothing left
// to do.
void GAME_CALL GameModBase(void* actor, std::uint8_t id, float delta) {
  g_values.calls.push_back(fmt::format("base {} {} {}", RefOf(actor), id, delta));
  g_values.base[actor][id] += delta;
  g_values.current[actor][id] += delta;
}
// Asks the control during the kill, because the answer depends on the moment: a kill of a
// replicated actor is refused in general, but must be allowed while the control itself carries it
// out.
void GAME_CALL GameKill(void* actor, std::uint64_t) {
  const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(actor, 0x10);
  g_values.calls.push_back("kill " + RefOf(actor) + (g_values.control->AllowsLocalWrite(refId) ? " allowed" : " refused"));
  g_values.dead.insert(actor);
}

// The last member is the pawn to which the change is credited: the attacker when there is one,
// otherwise the victim.
struct HealthEvent {
  UObject* victim;
  UObject* attacker;
  float amount;
  UObject* actor;
};

// Fixture with two worlds that meet in the control. Reads ask the pawn's pairing component through
// script functions, while writes wait in the control until Tick lets them through to the older
// engine's actors. A value written here is therefore pending until a tick, and the two worlds'
// numbers are independent of each other.
class AttributeControls : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    // The older engine has to be built on the image while it is still being laid out, so it is
    // created here and not in SetUp. This runs inside the base fixture's SetUp, which is why SetUp
    // can use ksrEngine_ right afterwards.
    ksrEngine_.emplace(image);
    // The virtual table is indexed by entry and the offsets are in bytes, so each is divided by
    // the pointer size of 8. Byte offset 0x360 becomes entry 108.
    ksrEngine_->SetActorVirtual(0x360 / 8, reinterpret_cast<const void*>(&GameIsDead));
    ksrEngine_->SetActorVirtual(0x488 / 8, reinterpret_cast<const void*>(&GameResurrect));
    ksrEngine_->SetActorVirtual(0x580 / 8, reinterpret_cast<const void*>(&GameGetValue));
    ksrEngine_->SetActorVirtual(0x5A8 / 8, reinterpret_cast<const void*>(&GameModValue));
    ksrEngine_->SetActorVirtual(0x5B8 / 8, reinterpret_cast<const void*>(&GameModVital));
    ksrEngine_->Install();
    image.Function(Offsets::ActorGetBaseActorValue, reinterpret_cast<const void*>(&GameGetBase));
    image.Function(Offsets::ActorModBaseActorValue, reinterpret_cast<const void*>(&GameModBase));
    image.Function(0x65B94B0, reinterpret_cast<const void*>(&GameKill));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    g_values = {};
    // The spawn control's callbacks must be in place before the control is built, because the
    // control registers its handlers on construction. The tests later fire spawns and removals
    // through the handlers kept in these two maps.
    spawns_.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      added_[static_cast<int>(type)] = std::move(callback);
    };
    spawns_.OnAddActorRemovedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorRemovedCallback callback) {
      removed_[static_cast<int>(type)] = std::move(callback);
    };
    // Finds an entry only for pawns that a test has put in entries_. The lookup is guarded, since
    // indexing the map alone would create an entry for every pawn asked about.
    movement_.OnFindEntry = [this](UObject* pawn) { return entries_.contains(pawn) ? &entries_[pawn] : nullptr; };
    // Built this late because it needs the callbacks above, and held in an optional so that
    // TearDown can destroy it ahead of the engine it works on.
    control_.emplace(properties_, functions_, spawns_, movement_,
                     [this](UObject* v, UObject* a, float amount, UObject* actor) { events_.push_back({v, a, amount, actor}); },
                     gate_);
    g_values.control = &*control_;
    UObject* script = build_.Package(u"/Script/Game");
    refClass_ = build_.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", ue::PropertyKind::UInt32}});
    valuesClass_ = build_.Class(script, u"ActorValuesPairingComponent", nullptr);
    for (const char16_t* fn : {u"GetFloatModifiedActorValue", u"GetFloatBaseActorValue"}) {
      const bool base = std::u16string(fn) == u"GetFloatBaseActorValue";
      // The parameter block holds the id in byte 0 and the float at offset 4, where its alignment
      // puts it. The handler below reads and writes at exactly these positions.
      build_.Function(valuesClass_, fn, {{u"Id", ue::PropertyKind::UInt8}, {u"ReturnValue", ue::PropertyKind::Float}},
                      [this, base](UObject* self, void* parms) {
                        // Counts the calls that reach a script function, so a test can prove that
                        // a pending write was answered without asking the component.
                        ++scriptReads_;
                        auto bias = bias_.find(self);
                        // The answer encodes what was asked: a base read gives 1000 and a modified
                        // read 10 plus the id, so id 5 gives 15. The component's own bias is added
                        // on top, which exposes a read from the wrong component.
                        const float value = (base ? 1000.0f : 10.0f + static_cast<std::uint8_t*>(parms)[0]) +
                                            (bias != bias_.end() ? bias->second : 0.0f);
                        std::memcpy(static_cast<std::uint8_t*>(parms) + 4, &value, 4);
                      },
                      u"ReturnValue");
    }
    pawnClass_ = build_.Class(script, u"PairedPawn", nullptr,
                              {{u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, refClass_},
                               {u"ActorValuesPairingComponent", ue::PropertyKind::Object, -1, 0x01, valuesClass_}});
    npcBase_ = ksrEngine_->AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
    // The player exists from the start under form id 0x14. Npc must reuse this actor for that id
    // and not add a second one.
    player_ = ksrEngine_->AddActor(0x14, npcBase_);
    ksrEngine_->SetPlayer(player_);
  }
  // The control goes first, while the engine it works on still exists. The job queue is a single
  // shared instance, so whatever is still waiting in it is run now and does not spill over into
  // the next test.
  void TearDown() override {
    g_values.control = nullptr;
    control_.reset();
    Keel::Core::UeJobQueue::Instance().RunPending();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  // A tracked NPC pawn paired with an older-engine actor of health `health` out of `maxHealth`.
  UObject* Npc(std::uint32_t refId, float health, float maxHealth, void** actorOut = nullptr) {
    void* actor = refId == 0x14 ? player_ : ksrEngine_->AddActor(refId, npcBase_);
    // Slot 8 is health. The values go to the older engine only; the script side keeps answering 10
    // plus the id regardless of them.
    g_values.current[actor][8] = health;
    g_values.base[actor][8] = maxHealth;
    UObject* pawn = build_.Object(pawnClass_, u"Pawn" + hly::Utf8ToUtf16(fmt::format("{:X}", refId)));
    UObject* ref = build_.Object(refClass_, u"Ref", pawn);
    properties_.SetObjectValue(pawn, HLY_W("KSRRefComponent"), ref);
    std::memcpy(properties_.GetValuePtr(ref, HLY_W("FormIDInstance")), &refId, 4);
    properties_.SetObjectValue(pawn, HLY_W("ActorValuesPairingComponent"), build_.Object(valuesClass_, u"Values", pawn));
    // Announces the pawn the way the spawn control would. Without this the control has no entry
    // for it and rejects every write.
    added_[4](pawn, refId, false);
    if (actorOut != nullptr) *actorOut = actor;
    return pawn;
  }
  // Runs the given number of gate ticks on the KSR thread. Several ticks in a row serve to show
  // that an effect isn't repeated.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ksr_.Run([this] { gate_.OnKsrTick(); });
  }
  // Hands over the recorded calls and leaves the list empty, so each check sees only what happened
  // since the one before.
  std::vector<std::string> TakeCalls() { return std::exchange(g_values.calls, {}); }

  std::optional<FakeKsrEngine> ksrEngine_;
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  hly::test::FakeSpawnControl spawns_;
  hly::test::FakeMovementControl movement_;
  // A map keeps its elements in place as others are added, so the entry pointers given to the
  // control stay valid.
  std::map<UObject*, Keel::Control::ActorControlEntry> entries_;
  std::map<int, Keel::Control::ActorAddedCallback> added_;
  std::map<int, Keel::Control::ActorRemovedCallback> removed_;
  std::vector<HealthEvent> events_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<CorvaleAttributeControl> control_;
  RC::Unreal::UClass *refClass_ = nullptr, *valuesClass_ = nullptr, *pawnClass_ = nullptr;
  void* npcBase_ = nullptr;
  void* player_ = nullptr;
  int scriptReads_ = 0;
  std::map<UObject*, float> bias_;  // added to what a pairing component's functions answer
  hly::test::KsrCalls ksr_;
};

// A read looks for a pending write first and asks the script function only if there is none. The
// count of script calls proves which way each answer came.
TEST_F(AttributeControls, ReadsAnswerFromPendingWritesAndRefuseIdsPastTheSlots) {
  ASSERT_TRUE(added_.contains(1) && added_.contains(4) && removed_.contains(1) && removed_.contains(4));
  UObject* pawn = Npc(0xFF000101, 100, 100);
  EXPECT_EQ(control_->GetFloatModifiedActorValue(pawn, 0), 10.0f);
  EXPECT_EQ(control_->GetFloatBaseActorValue(pawn, 8), 1000.0f);
  EXPECT_EQ(scriptReads_, 2);
  control_->SetAttributeValue(pawn, 0, 55, false);
  control_->SetActorValue(pawn, 8, 40, 90, false);
  EXPECT_EQ(control_->GetFloatModifiedActorValue(pawn, 0), 55.0f);
  EXPECT_EQ(control_->GetFloatBaseActorValue(pawn, 8), 90.0f);
  // SetAttributeValue stores a current value only, so the base of id 0 still comes from the
  // component. This is the third script call; the two reads before it were answered from pending
  // writes.
  EXPECT_EQ(control_->GetFloatBaseActorValue(pawn, 0), 1000.0f) << "an attribute write has no base";
  EXPECT_EQ(scriptReads_, 3);
  EXPECT_EQ(Keel::Control::ActorValueName(71), std::string("ResistWaterDamage"));
  EXPECT_EQ(Keel::Control::ActorValueName(72), std::string("ActorValueCount"));
  EXPECT_EQ(Keel::Control::ActorValueName(73), std::string("Unknown"));

  ClearLines();
  // 72 is the first id past the slots and 200 lies far beyond them. Two ids through two setters
  // give the four refusals counted below, and none of them may touch memory outside the 72 slots.
  for (std::uint32_t id : {72u, 200u}) {
    control_->SetAttributeValue(pawn, id, 1, false);
    control_->SetActorValue(pawn, id, 1, 2, false);
  }
  EXPECT_EQ(Lines().size(), 4u);
  EXPECT_NE(Lines()[0].find("Refused attribute set of actor value id 72 (ActorValueCount)"), std::string::npos) << Lines()[0];
  // The pawn was added under type 4 and is now announced under type 1. Both types share one set of
  // entries, so this counts as a duplicate and is reported.
  added_[1](pawn, 0xFF000101, false);
  control_->SetAttributeValue(build_.Object(pawnClass_, u"Stranger"), 0, 1, false);
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines[4], "4|[CorvaleAttributeControl] Attempted to add an actor that already exists in the control: unreal actor=PairedPawn PawnFF000101");
  EXPECT_EQ(lines[5], "4|[CorvaleAttributeControl] Could not find entry for corvale actor=PairedPawn Stranger, skipping attribute set.");
}

// The components and functions are found once per class and the entry once per run of reads: pawns
// of two classes (components at other offsets, another component class answering its own way) read in
// turns must each get their own component's answer, their own pending slot, and their own reference.
TEST_F(AttributeControls, EachPawnReadsItsOwnComponentAndSlotAcrossClasses) {
  UObject* script = build_.Package(u"/Script/Other");
  // Forty bytes of padding in front of the properties move them to other offsets than in the first
  // pawn class. A cached offset used for the wrong class would then read something else.
  ue::PropertySpec spacer{u"Spacer", ue::PropertyKind::Struct};
  spacer.structSize = 40;
  auto* otherRefClass = build_.Class(script, u"OtherRefComponent", nullptr, {spacer, {u"FormIDInstance", ue::PropertyKind::UInt32}});
  auto* otherValuesClass = build_.Class(script, u"OtherValuesComponent", nullptr);
  for (const char16_t* fn : {u"GetFloatModifiedActorValue", u"GetFloatBaseActorValue"}) {
    const bool base = std::u16string(fn) == u"GetFloatBaseActorValue";
    build_.Function(otherValuesClass, fn, {{u"Id", ue::PropertyKind::UInt8}, {u"ReturnValue", ue::PropertyKind::Float}},
                    [base](UObject*, void* parms) {
                      // This class answers 500 plus the id, or 2000 for a base. The numbers cannot
                      // be mistaken for those of the fixture's own component class.
                      const float value = base ? 2000.0f : 500.0f + static_cast<std::uint8_t*>(parms)[0];
                      std::memcpy(static_cast<std::uint8_t*>(parms) + 4, &value, 4);
                    },
                    u"ReturnValue");
  }
  auto* silentValuesClass = build_.Class(script, u"SilentValuesComponent", nullptr);  // no read functions
  // The two component properties come in the opposite order here, with padding before each, so
  // neither shares its place with its counterpart in the other pawn class.
  auto* otherPawnClass = build_.Class(script, u"OtherPawn", nullptr,
                                      {spacer,
                                       {u"ActorValuesPairingComponent", ue::PropertyKind::Object, -1, 0x01, otherValuesClass},
                                       spacer,
                                       {u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, otherRefClass}});
  // Passing null for a component class leaves that property unset. This yields pawns that lack a
  // reference, values or both, and which are still announced to the control.
  auto pawn = [&](RC::Unreal::UClass* cls, RC::Unreal::UClass* refClass, RC::Unreal::UClass* valuesClass,
                  std::uint32_t refId, const char16_t* name) {
    UObject* p = build_.Object(cls, name);
    if (refClass != nullptr) {
      UObject* ref = build_.Object(refClass, u"Ref", p);
      properties_.SetObjectValue(p, HLY_W("KSRRefComponent"), ref);
      std::memcpy(properties_.GetValuePtr(ref, HLY_W("FormIDInstance")), &refId, 4);
    }
    if (valuesClass != nullptr) properties_.SetObjectValue(p, HLY_W("ActorValuesPairingComponent"), build_.Object(valuesClass, u"Values", p));
    added_[4](p, refId, false);
    return p;
  };
  UObject* a1 = pawn(pawnClass_, refClass_, valuesClass_, 0xFF000601, u"A1");
  UObject* b1 = pawn(otherPawnClass, otherRefClass, otherValuesClass, 0xFF000602, u"B1");
  UObject* a2 = pawn(pawnClass_, refClass_, valuesClass_, 0xFF000603, u"A2");
  UObject* bare = pawn(otherPawnClass, nullptr, nullptr, 0, u"Bare");
  UObject* silent = pawn(pawnClass_, refClass_, silentValuesClass, 0xFF000605, u"Silent");
  // The bias tells two pawns of the same class apart: for id 5 the component of a1 answers 115 and
  // that of a2 would answer 215.
  bias_[properties_.GetObjectValue(a1, HLY_W("ActorValuesPairingComponent"))] = 100;
  bias_[properties_.GetObjectValue(a2, HLY_W("ActorValuesPairingComponent"))] = 200;
  // Each of the three pawns has one pending write under a different id. A lookup that mixed up the
  // entries would give one pawn's value to another.
  control_->SetAttributeValue(a2, 5, 77, false);
  control_->SetActorValue(b1, 9, 40, 90, false);
  control_->SetAttributeValue(a1, 6, 66, false);

  struct Case {
    UObject* pawn;
    std::uint32_t id;
    bool base;
    float expected;
  };
  // The rows switch pawn on nearly every read, so a remembered entry or component must be dropped
  // each time. For a1 and id 5 the answer is 10 + 5 + 100 = 115, for a2 the pending 77, and for b1
  // 500 + 5 = 505. Pawns that cannot answer give 0.
  const Case cases[] = {
      {a1, 5, false, 115},  {a2, 5, false, 77},    {a1, 5, false, 115},   {b1, 5, false, 505},  {a2, 4, false, 214},
      {b1, 9, false, 40},   {b1, 9, true, 90},     {a1, 9, true, 1100},   {b1, 10, true, 2000}, {a2, 9, true, 1200},
      {a1, 6, false, 66},   {b1, 6, false, 506},   {bare, 6, false, 0},   {a1, 0, false, 110},  {silent, 3, false, 0},
      {a2, 71, false, 281}, {silent, 3, true, 0},  {b1, 71, false, 571},  {a1, 71, true, 1100},
  };
  ClearLines();
  for (const Case& c : cases) {
    const float got = c.base ? control_->GetFloatBaseActorValue(c.pawn, c.id) : control_->GetFloatModifiedActorValue(c.pawn, c.id);
    EXPECT_EQ(got, c.expected) << hly::U8(c.pawn->GetName()) << " id " << c.id << (c.base ? " base" : " modified");
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[CorvaleAttributeControl] Could not find ActorValuesPairingComponent for unreal actor=Bare, "
                         "skipping attribute capture.",
                         "4|[CorvaleAttributeControl] Failed to get modified actor value for AV Agility for unreal "
                         "actor=PairedPawn Silent, skipping this AV.",
                         "4|[AttributesSyncSystem] ERROR: Failed to get base actor value for AV Agility for unreal "
                         "actor=Silent, skipping this AV."}));

  // The table read logs each id as its one-by-one read does.
  ClearLines();
  // The table starts at -1, so a 0 afterwards was really written and is not merely left over.
  float read[2] = {-1, -1};
  control_->GetFloatModifiedActorValues(bare, std::vector<std::uint8_t>{6, 7}, read);
  EXPECT_EQ(read[0] + read[1], 0.0f);
  control_->GetFloatModifiedActorValues(silent, std::vector<std::uint8_t>{3}, read);
  EXPECT_EQ(read[0], 0.0f);
  const std::string missing =
      "4|[CorvaleAttributeControl] Could not find ActorValuesPairingComponent for unreal actor=Bare, skipping attribute capture.";
  EXPECT_EQ(Lines(), (std::vector<std::string>{missing, missing,
                                               "4|[CorvaleAttributeControl] Failed to get modified actor value for AV "
                                               "Agility for unreal actor=PairedPawn Silent, skipping this AV."}));

  // Discarded writes no longer answer; another pawn's stay.
  control_->DiscardPendingWrites(b1);
  // With its pending 40 discarded, b1 falls back to its component: 500 + 9 = 509.
  EXPECT_EQ(control_->GetFloatModifiedActorValue(b1, 9), 509.0f);
  EXPECT_EQ(control_->GetFloatModifiedActorValue(a2, 5), 77.0f);

  // A removed pawn's pending write goes with its entry, even right after it was the one asked about.
  EXPECT_EQ(control_->GetFloatModifiedActorValue(a1, 6), 66.0f);
  // Pawn a1 was the last one asked about, so its entry is the one most likely to be remembered.
  // After the removal the answer must be the component's, 10 + 6 + 100 = 116, and not the pending
  // 66.
  removed_[4](a1, 0, true);
  EXPECT_EQ(control_->GetFloatModifiedActorValue(a1, 6), 116.0f);

  // Each pawn's reference is read from its own class's component, including one given later.
  UObject* late = pawn(otherPawnClass, nullptr, otherValuesClass, 0, u"Late");
  // The pawn was announced with id 0 and no reference component. It gets one only now, and the
  // tick below must pick up the new form id from it.
  UObject* lateRef = build_.Object(otherRefClass, u"Ref", late);
  properties_.SetObjectValue(late, HLY_W("KSRRefComponent"), lateRef);
  const std::uint32_t lateId = 0xFF000606;
  std::memcpy(properties_.GetValuePtr(lateRef, HLY_W("FormIDInstance")), &lateId, 4);
  control_->SetAttributeValue(late, 1, 1, false);
  Tick();
  for (const auto& [refId, expected] : {std::pair{0xFF000601u, static_cast<UObject*>(nullptr)}, std::pair{0xFF000602u, b1},
                                        std::pair{0xFF000603u, a2}, std::pair{0xFF000605u, silent}, std::pair{lateId, late}}) {
    const std::uint32_t asked = refId;
    UObject* found = nullptr;
    // The lookup by form id is made on the KSR thread. The removed a1 must no longer be found
    // there, while each remaining id leads to its own pawn.
    ksr_.Run([&] { found = control_->FindKsrEntry(asked); });
    EXPECT_EQ(found, expected) << std::hex << asked;
  }
}

// The table calls the attributes sync system makes: each answer and effect as one call per id in
// order, for the right actor and slot, across the 64 ids one lock covers.
TEST_F(AttributeControls, TableCallsAnswerAsOneCallPerIdInOrder) {
  UObject* first = Npc(0xFF000701, 100, 100);
  UObject* second = Npc(0xFF000702, 100, 100);
  // A bias of 1000 keeps the second pawn's component answers clearly apart from the first pawn's.
  bias_[properties_.GetObjectValue(second, HLY_W("ActorValuesPairingComponent"))] = 1000;
  UObject* stranger = build_.Object(pawnClass_, u"Stranger");
  control_->SetAttributeValue(first, 3, 33, false);
  control_->SetAttributeValue(second, 3, 44, false);
  control_->SetAttributeValue(first, 70, 7, false);
  control_->SetActorValue(second, 9, 5, 50, false);
  // All 72 ids go past the 64 that are handled under one lock, so a table with every id checks the
  // step from the first group to the next.
  std::vector<std::uint8_t> all(72);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);

  struct ReadCase {
    UObject* pawn;
    std::vector<std::uint8_t> ids;
  };
  // The cases include an id given twice, ids with and without pending writes, a pawn with no entry
  // and an empty table. Each answer has to land at the position of its id and not at the id
  // itself.
  for (const ReadCase& c : {ReadCase{first, {0, 3, 70, 3}}, ReadCase{second, {3, 9, 10}}, ReadCase{first, all},
                            ReadCase{second, all}, ReadCase{stranger, {3, 4}}, ReadCase{first, {}}}) {
    std::vector<float> table(c.ids.size(), -1);
    control_->GetFloatModifiedActorValues(c.pawn, c.ids, table.data());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(table[i], control_->GetFloatModifiedActorValue(c.pawn, c.ids[i]))
          << hly::U8(c.pawn->GetName()) << " id " << int{c.ids[i]} << " at " << i;
    }
  }
  float four[4];
  control_->GetFloatModifiedActorValues(first, std::vector<std::uint8_t>{70, 3, 1, 9}, four);
  // Ids 70 and 3 come from pending writes, while 1 and 9 come from the component as 10 + 1 and 10
  // + 9. The order follows the table, not the ids.
  EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{7, 33, 11, 19}));
  control_->GetFloatModifiedActorValues(second, std::vector<std::uint8_t>{70, 3, 1, 9}, four);
  EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{1080, 44, 1011, 5}));

  // Writes: present ids set, absent ones reset; the other actor's slots untouched.
  const std::vector<std::uint8_t> ids{1, 3, 70, 12};
  const float values[] = {21, 23, 27, 22};
  // Id 3 is marked absent, so its pending 33 is withdrawn and its value of 23 ignored. The read
  // afterwards returns the component's 10 + 3 = 13.
  const bool present[] = {true, false, true, true};
  control_->SetAttributeValues(first, ids, values, present, true);
  control_->GetFloatModifiedActorValues(first, std::vector<std::uint8_t>{1, 3, 70, 12}, four);
  EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{21, 13, 27, 22}));
  EXPECT_EQ(control_->GetFloatModifiedActorValue(second, 3), 44.0f);
  EXPECT_EQ(control_->GetFloatModifiedActorValue(second, 1), 1011.0f);
  const float vitalValues[] = {40, 9, 8};
  const float vitalBases[] = {80, 90, 70};
  control_->SetActorValues(second, std::vector<std::uint8_t>{8, 9, 10}, vitalValues, vitalBases, false);
  control_->GetFloatModifiedActorValues(second, std::vector<std::uint8_t>{8, 9, 10, 3}, four);
  EXPECT_EQ(std::vector<float>(four, four + 4), (std::vector<float>{40, 9, 8, 44}));
  EXPECT_EQ(control_->GetFloatBaseActorValue(second, 9), 90.0f);
  EXPECT_EQ(control_->GetFloatBaseActorValue(second, 10), 70.0f);
  EXPECT_EQ(control_->GetFloatBaseActorValue(first, 8), 1000.0f);
  // The second tick would expose an API write that was applied more than once.
  Tick(2);
  // The second pawn's policy writes also reach the game in these ticks, as other kinds of calls.
  // Only the base changes matter here, so the rest is filtered out.
  std::vector<std::string> baseWrites;
  for (const std::string& call : TakeCalls()) {
    if (call.starts_with("base ")) baseWrites.push_back(call);
  }
  // The actor's slots were at 0, so each delta equals the written value. The table listed 70
  // before 12, but the writes arrive sorted by id.
  EXPECT_EQ(baseWrites, (std::vector<std::string>{"base FF000701 1 21", "base FF000701 12 22", "base FF000701 70 27"}))
      << "the table's API writes reach the game once each, in id order";

  // An actor without an entry and an id past the slots log as their one-by-one calls do.
  ClearLines();
  const bool one[] = {true, false};
  const float two[] = {1, 2};
  // The stranger has no entry, so each id logs a line, even the one marked absent that would only
  // have been reset.
  control_->SetAttributeValues(stranger, std::vector<std::uint8_t>{3, 4}, two, one, false);
  control_->SetAttributeValues(second, std::vector<std::uint8_t>{72, 4}, two, one, false);
  // Id 9 is valid and 72 is not. The refusal concerns that single id, and the write to 9 still
  // takes effect.
  control_->SetActorValues(second, std::vector<std::uint8_t>{9, 72}, two, two, false);
  EXPECT_EQ(control_->GetFloatBaseActorValue(second, 9), 1.0f) << "the id in the slots is still set";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[CorvaleAttributeControl] Could not find entry for corvale actor=PairedPawn Stranger, skipping attribute set.",
                         "4|[CorvaleAttributeControl] Could not find entry for corvale actor=PairedPawn Stranger, skipping attribute set.",
                         "4|[CorvaleAttributeControl] Refused attribute set of actor value id 72 (ActorValueCount) for corvale "
                         "actor=PairedPawn PawnFF000702.",
                         "4|[CorvaleAttributeControl] Refused vital set of actor value id 72 (ActorValueCount) for corvale "
                         "actor=PairedPawn PawnFF000702."}));
}

// The server's value is taken as a share of its maximum and applied to the local one. A value of
// 50 of 100 on a local maximum of 80 gives 40, so an actor at 80 changes by -40.
TEST_F(AttributeControls, VitalsAreSetInProportionToTheLocalMaximum) {
  struct Case {
    float value, base, localMax, current;
    std::vector<std::string> calls;
  };
  std::uint32_t refId = 0xFF000200;
  // The second case caps 150 of 100 at the full 80, a change of 60 from 20. The third is off by
  // only 0.005 and is left alone. The last has a base of 0, for which no share can be computed, so
  // nothing is written.
  for (const Case& c : {Case{50, 100, 80, 80, {"vital {} 8 -40"}}, Case{150, 100, 80, 20, {"vital {} 8 60"}},
                        Case{50, 100, 80, 40.005f, {}}, Case{50, 0, 80, 80, {}}}) {
    void* actor = nullptr;
    UObject* pawn = Npc(++refId, c.current, c.localMax, &actor);
    control_->SetActorValue(pawn, 8, c.value, c.base, false);
    Tick();
    std::vector<std::string> expected;
    // The expected text is a format string chosen at run time, because the form id differs from
    // case to case.
    for (const std::string& call : c.calls) expected.push_back(fmt::format(fmt::runtime(call), RefOf(actor)));
    EXPECT_EQ(TakeCalls(), expected) << c.value << "/" << c.base;
    // Withdraws the write, so that this pawn adds no calls to the ticks of the cases that follow.
    control_->DiscardPendingWrites(pawn);
  }
  // The player character's maximum adds his bonus: base 80 + 5 + 15.
  FakeKsrEngine::Write<float>(player_, 0x494, 5.0f);
  FakeKsrEngine::Write<float>(player_, 0x5B4, 15.0f);
  // The local maximum is 100 with the bonus, so 25 of 50 means 50. From 100 that is a change of
  // -50; without the bonus it would have been -60.
  UObject* player = Npc(0x14, 100, 80);
  control_->SetActorValue(player, 8, 25, 50, false);
  Tick();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"vital 14 8 -50"});
  EXPECT_EQ(control_->GetPlayerHealthBonus(), 20.0f);
}

// Death and life follow the server's health value: 0 kills a living actor, and a positive value
// revives a dead one. Each happens once, however many ticks follow.
TEST_F(AttributeControls, TheServerKillsOnceAndResurrectsOnce) {
  void* actor = nullptr;
  UObject* pawn = Npc(0xFF000301, 60, 100, &actor);
  // A tick comes before the questions below, so the KSR side has taken in the pawn's form id.
  Tick();
  EXPECT_FALSE(control_->AllowsLocalWrite(0xFF000301)) << "the game's own kill of a replicated actor is refused";
  EXPECT_TRUE(control_->AllowsLocalWrite(0xFF0009FF)) << "an actor nobody replicates is the game's";
  // The health is brought down by 60 first and the kill follows. The kill is recorded as allowed,
  // although a local write to the same actor was refused just above.
  control_->SetActorValue(pawn, 8, 0, 100, false);
  Tick(3);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"vital FF000301 8 -60", "kill FF000301 allowed"}));

  entries_[pawn].Dead = 1;  // the died handler marked the pawn dead
  control_->SetActorValue(pawn, 8, 50, 100, false);
  ClearLines();
  Tick(3);
  // The resurrection must come before the health, so that the new value goes to a living actor.
  // Health stood at 0 after the kill, so the full 50 is added.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"resurrect FF000301", "vital FF000301 8 50"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[CorvaleAttributeControl] refId 0xFF000301 is dead here but alive on the server, resurrecting it."});
  // The pawn's mark belongs to the game thread, so the KSR thread only queues the change. The mark
  // is cleared once the queue runs, not during the tick.
  Keel::Core::UeJobQueue::Instance().RunPending();
  EXPECT_EQ(entries_[pawn].Dead, 0) << "the pawn's mirroring resumes";

  // The player character is never resurrected this way.
  UObject* player = Npc(0x14, 0, 100);
  // The player is dead and the server says alive, which for another actor would bring a
  // resurrection. Here only the health is written.
  g_values.dead.insert(player_);
  control_->SetActorValue(player, 8, 50, 100, false);
  Tick();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"vital 14 8 50"});
}

// Changes are collected per victim and attacker and handed out as events on the next tick. A
// return value of true means the control took charge of the change, even if nothing came of it;
// false leaves it to the game.
TEST_F(AttributeControls, LocalHealthChangesAreSummedIntoEvents) {
  void *victim = nullptr, *attacker = nullptr;
  UObject* victimPawn = Npc(0xFF000401, 90, 100, &victim);
  UObject* attackerPawn = Npc(0xFF000402, 100, 100, &attacker);
  Tick();
  bool results[6] = {};
  // Recorded on the KSR thread, where the game's own damage calls would come from. The two hits of
  // -3 and -4 have the same victim and attacker and become one event of -7.
  ksr_.Run([&] {
    results[0] = control_->RecordDamage(victim, attacker, -3);
    results[1] = control_->RecordDamage(victim, attacker, -4);
    results[2] = control_->RecordDamage(attacker, nullptr, -0.3f);
    // The victim stands at 90 of 100. The hits above were only recorded and have not lowered its
    // health, so the missing amount is still 10.
    results[3] = control_->RecordDamage(victim, nullptr, 30);    // capped at the missing 10
    results[4] = control_->RecordDamage(attacker, nullptr, 30);  // full health: nothing recorded
    results[5] = control_->RecordDamage(ksrEngine_->AddActor(0xFF000499, npcBase_), nullptr, -5);
  });
  EXPECT_EQ(std::vector<bool>(results, results + 6), (std::vector<bool>{true, true, true, true, true, false}));
  Tick();
  // The heal of the same victim stays separate from the hits, because it has no attacker. The -0.3
  // is too small for an event and is kept back, not dropped.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].victim, victimPawn);
  EXPECT_EQ(events_[0].attacker, attackerPawn);
  EXPECT_EQ(events_[0].amount, -7.0f);
  EXPECT_EQ(events_[0].actor, attackerPawn);
  EXPECT_EQ(events_[1].amount, 10.0f);
  EXPECT_EQ(events_[1].actor, victimPawn);
  // Adds to the amount kept from the earlier tick: -0.3 and -0.3 make -0.6, whose size is past the
  // half point that an event needs.
  ksr_.Run([&] { control_->RecordDamage(attacker, nullptr, -0.3f); });
  Tick();
  ASSERT_EQ(events_.size(), 3u) << "-0.6 reached half a point";
  EXPECT_FLOAT_EQ(events_[2].amount, -0.6f);

  g_values.dead.insert(victim);
  // Starts at true, so the false checked below must have come from the call.
  bool dead = true;
  ksr_.Run([&] { dead = control_->RecordDamage(victim, attacker, -5); });
  EXPECT_FALSE(dead) << "damage to a dead actor is the game's";
  EXPECT_TRUE(g_values.calls.empty()) << "the game applied nothing of ours";
}

// The last argument chooses how a value is enforced. With true the difference goes into the base a
// single time; with false the current value is checked on each tick and pushed back whenever the
// game moves it.
TEST_F(AttributeControls, ApiWritesMoveTheBaseOnceAndPolicyWritesHoldTheValue) {
  void* actor = nullptr;
  UObject* pawn = Npc(0xFF000501, 100, 100, &actor);
  g_values.current[actor][0] = 40;
  control_->SetAttributeValue(pawn, 0, 45, true);
  Tick(2);
  // A target of 45 over a current 40 gives 5. The second tick adds nothing.
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"base FF000501 0 5"});
  control_->SetAttributeValue(pawn, 31, 30, false);
  Tick();
  g_values.current[actor][31] = 20;  // the game moves it back
  Tick();
  // The first delta is 30 from an empty slot. After the game drops the value to 20, the next tick
  // adds the missing 10.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"mod FF000501 31 30", "mod FF000501 31 10"}));
  // Ends the hold on the value. The slot is then set to 0, far from 30, and the tick must leave it
  // there.
  control_->ResetActorValue(pawn, 31);
  g_values.current[actor][31] = 0;
  Tick();
  EXPECT_TRUE(TakeCalls().empty());
}

}  // namespace
