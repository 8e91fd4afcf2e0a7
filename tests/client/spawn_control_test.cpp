// The spawn control over the fake older engine and the UE4SS stand-in: spawn jobs on the KSR
// thread's frames, pairing on the game thread, the callbacks' order, the disable queue.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/PuppetConfigurator.h"
#include "client/controls/ScalingControl.h"
#include "client/controls/ScriptCommandControl.h"
#include "client/controls/SpawnControl.h"
#include "client/engine/detours/PairingSpawnHooks.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "tests/client/KsrWorldFixture.h"

namespace spawn_control_test {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using hly::test::Hex;
using Keel::Control::ActorTypeId;
using Keel::Control::SpawnTransform;
using RC::Unreal::UObject;

// SetUp adds a form under each of these ids, so a spawn job can resolve them. Log lines print the
// same id padded (0x000A0001) or bare (0xA0001), depending on the message.
constexpr std::uint32_t kNpcBase = 0x000A0001;
constexpr std::uint32_t kItemBase = 0x000A0002;

// Tests drive the control from two sides. Calls such as SpawnActor queue jobs on `gate_`, which
// run only when a test calls Frames(), and Pair() plays the game's part by registering an actor
// for a reference id. Both steps are needed before a spawn completes.
class SpawnControlTest : public hly::test::KsrWorldFixture {
 protected:
  // The order matters: the world must stand before the forms, cell and player are added, and the
  // spawn control is built last because it takes the gate, registry, commands and puppets by
  // reference. Discovery begins only once the control exists.
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    KsrWorldFixture::SetUp();
    auto* engine = build_.Package(u"/Script/Engine");
    actorClass_ = build_.Class(engine, u"Actor", nullptr);
    npcForm_ = engine_->AddBaseForm(kNpcBase, FakeKsrEngine::kTypeNpc);
    itemForm_ = engine_->AddBaseForm(kItemBase, 41);
    // This cell also holds the player, which is why the tests expect new and brought references to
    // end up in it.
    cell_ = engine_->AddCell(0x3C, true);
    player_ = engine_->AddActor(0x14, npcForm_, cell_);
    engine_->SetPlayer(player_);
    registry_.emplace(gate_, properties_, functions_);
    commands_.emplace(gate_);
    puppets_.emplace(properties_, functions_, gate_);
    spawns_.emplace(gate_, *registry_, *commands_, *puppets_);
    registry_->BeginDiscovery();
  }
  void TearDown() override {
    spawns_.reset();
    KsrWorldFixture::TearDown();
    ue::Reset();
  }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.ObjectArrayBlock();
    engine_->InstallReferences();
  }
  UObject* Actor(const std::u16string& name) { return build_.Object(actorClass_, name); }
  // The game pairs a new reference with its actor.
  void Pair(std::uint32_t refId, UObject* actor, std::uint8_t formType = FakeKsrEngine::kTypeNpc) {
    // The base id is always kNpcBase and the form type defaults to an NPC, even when a test pairs
    // a dropped stack. Pending spawns are matched by reference id, so those values do not decide
    // whether a request completes.
    registry_->Register(refId, {actor, build_.Object(actorClass_, u"Component"), kNpcBase, formType, {}});
  }
  // Every type registered with callbacks that write what ran into `events_`.
  void RegisterRecordingTypes() {
    // Only these three types are registered. Container is left out, so a test can use it as a type
    // that has a name but is still refused.
    for (ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::DroppedItem, ActorTypeId::Npc}) {
      // The name is copied into the lambdas because they outlive this loop; `who` below can stay a
      // bare pointer since it points at string literals.
      const std::string name = Keel::Control::ActorTypeName(type);
      spawns_->RegisterActorType(
          type, [this, name](UObject*, std::uint32_t refId) { events_.push_back("tracked " + name + " " + Hex(refId)); },
          [this, name](UObject*, std::uint32_t refId) { events_.push_back("untracked " + name + " " + Hex(refId)); });
      // Two callbacks per event make the order visible: added callbacks run A then B, removed
      // callbacks run B then A.
      for (const char* who : {"A", "B"}) {
        spawns_->AddActorAddedCallback(type, [this, who](UObject* actor, std::uint32_t refId, bool spawned) {
          events_.push_back(std::string("added ") + who + " " + Hex(refId) + (spawned ? " spawned" : " attached"));
          EXPECT_TRUE(spawns_->LookupActor(actor).Found) << "the record exists during the added callbacks";
        });
        spawns_->AddActorRemovedCallback(type, [this, who](UObject* actor, std::uint32_t refId, bool spawned) {
          events_.push_back(std::string("removed ") + who + " " + Hex(refId) + (spawned ? " spawned" : " attached"));
          EXPECT_TRUE(spawns_->LookupActor(actor).Found) << "the record outlives the removed callbacks";
        });
      }
    }
  }
  // Returns 0 when nothing was created or when the last creation failed, since failed creations
  // are recorded too, with a null `made`. Tests that go on to pair the id should have a successful
  // creation behind them.
  std::uint32_t LastCreatedRefId() const {
    const auto creations = engine_->Creations();
    return creations.empty() || creations.back().made == nullptr ? 0
                                                                  : FakeKsrEngine::Read<std::uint32_t>(creations.back().made, 0x10);
  }

  ue::WorldBuilder build_;
  RC::Unreal::UClass* actorClass_ = nullptr;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  // Optional because these can only be built in SetUp, after the base fixture is ready. They are
  // declared in dependency order, so the later ones, which refer to the earlier ones, are also
  // destroyed first.
  std::optional<Keel::Corvale::KsrUeRegistry> registry_;
  std::optional<Keel::Control::ScriptCommandControl> commands_;
  std::optional<Keel::Control::PuppetConfigurator> puppets_;
  std::optional<Keel::Control::SpawnControl> spawns_;
  void* npcForm_ = nullptr;
  void* itemForm_ = nullptr;
  void* cell_ = nullptr;
  void* player_ = nullptr;
  // Holds one string per tracked, untracked, added or removed callback in the order they ran.
  // Tests clear it between phases so that each comparison covers one phase only.
  std::vector<std::string> events_;
};

TEST_F(SpawnControlTest, TypeIdsPrintTheirNamesAndRefuseFormatOptions) {
  EXPECT_EQ(fmt::format("{}", ActorTypeId::MainCharacter), "MainCharacter");
  EXPECT_EQ(fmt::format("{}", static_cast<ActorTypeId>(6)), "Flora");
  // 7 is the first value past the named types: it formats as Unknown instead of throwing, so a bad
  // id can still be put into an error message.
  EXPECT_EQ(fmt::format("{}", static_cast<ActorTypeId>(7)), "Unknown");
  // The format string goes through fmt::runtime because a literal would be checked at compile
  // time, and a rejected option would then stop the build instead of throwing here.
  try {
    (void)fmt::format(fmt::runtime("{:>8}"), ActorTypeId::Npc);
    ADD_FAILURE() << "a width was accepted";
  } catch (const fmt::format_error& e) {
    EXPECT_STREQ(e.what(), "invalid format for ActorTypeId");
  }
}

TEST_F(SpawnControlTest, SpawnsOfUnregisteredTypesThrowAndQueueNothing) {
  EXPECT_TRUE(std::find(Lines().begin(), Lines().end(), "0|[SpawnControl] initialized") != Lines().end());
  RegisterRecordingTypes();
  struct Case {
    std::uint32_t type;
    const char* text;
  };
  // Three ways to be unregistered: no type (0), a value past the last name (7), and a real type
  // nobody registered (5). Each must throw on the calling thread, before a job is queued.
  for (const Case& c : {Case{0, "Invalid typeId: None"}, Case{7, "Invalid typeId: Unknown"}, Case{5, "Invalid typeId: Container"}}) {
    try {
      spawns_->SpawnActor(static_cast<ActorTypeId>(c.type), kNpcBase, {}, 1, 0, nullptr);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  try {
    spawns_->RegisterActorType(ActorTypeId::Npc, [](UObject*, std::uint32_t) {}, {});
    ADD_FAILURE() << "registered twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "typeId Npc already registered");
  }
  // Running frames is what proves that nothing was queued: a job left behind by one of the refused
  // calls would create its reference here.
  Frames(2);
  EXPECT_TRUE(engine_->Creations().empty());
  // A base id of 0 is only reported.
  ClearLines();
  // A zero base id still returns true and still queues the job. The first line is logged by the
  // call itself, the other two by the job when the creation fails on the KSR thread.
  EXPECT_TRUE(spawns_->SpawnActor(ActorTypeId::Npc, 0, {}, 1, 0, nullptr));
  Frames();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|[SpawnControl] baseId=0 invalid?",
                                               "4|[SpawnControl:KSR] CreateReference failed for baseId=0x00000000",
                                               "4|[SpawnControl:KSR] spawn failed for baseId=0x0, no reference created"}));
}

TEST_F(SpawnControlTest, ASpawnedCharacterIsCreatedInEngineSpaceAndTrackedWhenPaired) {
  RegisterRecordingTypes();
  std::vector<std::string> completions;
  SpawnTransform at;
  at.Location[0] = 100, at.Location[1] = 200, at.Location[2] = -300, at.Yaw = 0;
  // SpawnActor only queues. The request then waits, keyed by the new reference's id, until the
  // game pairs that reference with an actor, and only then does the completion run.
  ASSERT_TRUE(spawns_->SpawnActor(
      ActorTypeId::MainCharacter, kNpcBase,
      [&](UObject* actor, std::uint32_t refId, bool*) {
        completions.push_back(Hex(refId));
        EXPECT_TRUE(spawns_->LookupActor(actor).Found) << "the record exists before the completion";
      },
      1, 0, &at));
  EXPECT_TRUE(engine_->Creations().empty()) << "the reference is made on the KSR thread";
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  const FakeKsrEngine::Creation& c = creations[0];
  EXPECT_EQ(c.form, npcForm_);
  // Positions are scaled by 0.7 and Y changes sign: 100, 200, -300 becomes 70, -140, -210.
  EXPECT_EQ(c.position[0], 70.0f);
  EXPECT_EQ(c.position[1], -140.0f);
  EXPECT_EQ(c.position[2], -210.0f);
  EXPECT_EQ(c.rotation[0], 0.0f);
  EXPECT_EQ(c.rotation[1], 0.0f);
  // A yaw of 0 is not rotation 0 in the engine: it comes out as a quarter turn, pi/2, about the
  // third axis.
  EXPECT_EQ(c.rotation[2], 1.5707964f);
  EXPECT_EQ(c.cell, cell_);
  EXPECT_EQ(c.worldContext, engine_->WorldContext());
  const std::uint32_t refId = LastCreatedRefId();

  UObject* stranger = Actor(u"Stranger");
  // This id belongs to no pending spawn, so pairing it must neither create a record nor use up the
  // request that is still waiting.
  Pair(0xFF000999, stranger);
  EXPECT_FALSE(spawns_->LookupActor(stranger).Found) << "a reference nobody asked for stays untracked";
  UObject* pawn = Actor(u"Visitor");
  Pair(refId, pawn);
  EXPECT_EQ(completions, std::vector<std::string>{Hex(refId)});
  const std::string id = Hex(refId);
  // The type's own tracked callback runs before the added callbacks, and those run in the order
  // they were registered. The removal further down mirrors this exactly.
  EXPECT_EQ(events_, (std::vector<std::string>{"tracked MainCharacter " + id, "added A " + id + " spawned",
                                               "added B " + id + " spawned"}));
  const Keel::Control::SpawnLookup found = spawns_->LookupActor(pawn);
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.Type, ActorTypeId::MainCharacter);
  EXPECT_EQ(found.RefId, refId);
  EXPECT_EQ(Keel::Control::PinCount(pawn), 1) << "a tracked actor stays rooted";

  // The last release: removed callbacks last to first, then the type's own, then the disable.
  events_.clear();
  // The record and the pin go at once on the game thread, but the disable is only queued; the flag
  // on the reference can be checked only after another Frames().
  spawns_->DespawnActor(pawn, refId);
  EXPECT_EQ(events_, (std::vector<std::string>{"removed B " + id + " spawned", "removed A " + id + " spawned",
                                               "untracked MainCharacter " + id}));
  EXPECT_FALSE(spawns_->LookupActor(pawn).Found);
  EXPECT_EQ(Keel::Control::PinCount(pawn), 0);
  Frames();
  EXPECT_EQ(FakeKsrEngine::Flags(creations[0].made) & 0x0800u, 0x0800u) << "its reference is disabled";
}

TEST_F(SpawnControlTest, ACancellingCompletionLeavesNothingTrackedAndDisablesTheReference) {
  RegisterRecordingTypes();
  // The completion can veto the actor through its third argument. It is asked before the type's
  // tracked and added callbacks, which is why `events_` stays empty below.
  ASSERT_TRUE(spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, [](UObject*, std::uint32_t, bool* cancel) { *cancel = true; }, 1,
                                  0, nullptr));
  Frames();
  const std::uint32_t refId = LastCreatedRefId();
  ASSERT_NE(refId, 0u);
  UObject* pawn = Actor(u"Rejected");
  Pair(refId, pawn);
  EXPECT_EQ(events_, std::vector<std::string>{});
  EXPECT_FALSE(spawns_->LookupActor(pawn).Found);
  EXPECT_EQ(Keel::Control::PinCount(pawn), 0);
  Frames();
  // The full call list is compared, so this also shows that the reference is disabled once and not
  // twice.
  EXPECT_EQ(engine_->ReferenceCalls(engine_->Creations().back().made),
            std::vector<std::uint64_t>{FakeKsrEngine::kReferenceDisable});
}

TEST_F(SpawnControlTest, ARequestCompletesOnceAndAnAlreadyTrackedActorDropsIt) {
  RegisterRecordingTypes();
  std::vector<int> completed;
  spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, [&](UObject*, std::uint32_t, bool*) { completed.push_back(1); }, 1, 0, nullptr);
  Frames();
  const std::uint32_t refId = LastCreatedRefId();
  // Built by hand so that TrackActor can be called directly, without a spawn job or a pairing. The
  // numbers 1 and 2 tell the two completions apart.
  Keel::Control::SpawnControl::PendingSpawn later{ActorTypeId::Npc, [&](UObject*, std::uint32_t, bool*) { completed.push_back(2); }};
  // Uses an id unrelated to the queued spawn, so request 1 must still be waiting afterwards; only
  // 2 has completed at this point.
  spawns_->TrackActor(Actor(u"Direct"), ActorTypeId::Npc, 0xFF000777, later);
  EXPECT_EQ(completed, std::vector<int>{2});
  UObject* pawn = Actor(u"Paired");
  Pair(refId, pawn);
  // The first pairing used up the request, so a second actor under the same reference id finds
  // nothing to complete.
  Pair(refId, Actor(u"PairedAgain"));
  EXPECT_EQ(completed, (std::vector<int>{2, 1})) << "a request completes once";
  // Tracking an actor that is already tracked drops the completion.
  ClearLines();
  spawns_->TrackActor(pawn, ActorTypeId::Npc, refId, later);
  EXPECT_EQ(completed, (std::vector<int>{2, 1}));
  ASSERT_EQ(Lines().size(), 1u);
  // The line goes on with the actor's address, which changes from run to run, so only its
  // beginning is compared.
  EXPECT_EQ(Lines()[0].rfind("4|[SpawnControl] already tracked actor=0x", 0), 0u) << Lines()[0];
}

TEST_F(SpawnControlTest, AttachAndDetachCountHoldersAndCallBackOnlyAtTheEnds) {
  RegisterRecordingTypes();
  UObject* pawn = Actor(u"Neighbour");
  spawns_->AttachActor(pawn, ActorTypeId::Npc, 0x5001, false);
  // The second attach raises the holder count to 2 and nothing else: its type, reference id and
  // spawned flag are ignored, and no callback runs.
  spawns_->AttachActor(pawn, ActorTypeId::MainCharacter, 0x5002, true);
  EXPECT_EQ(events_, (std::vector<std::string>{"added A 0x5001 attached", "added B 0x5001 attached"}));
  const Keel::Control::SpawnLookup found = spawns_->LookupActor(pawn);
  EXPECT_EQ(found.Type, ActorTypeId::Npc) << "a later attach changes neither type nor reference";
  EXPECT_EQ(found.RefId, 0x5001u);
  events_.clear();
  // Goes from 2 holders to 1, so it is silent. The next detach reaches 0, runs the removed
  // callbacks and the untracked one, and drops the record.
  spawns_->DetachActor(pawn);
  EXPECT_EQ(events_, std::vector<std::string>{});
  spawns_->DetachActor(pawn);
  EXPECT_EQ(events_, (std::vector<std::string>{"removed B 0x5001 attached", "removed A 0x5001 attached", "untracked Npc 0x5001"}));
  EXPECT_FALSE(spawns_->LookupActor(pawn).Found);
  spawns_->DetachActor(pawn);  // untracked: nothing
  // A detach hands on what the first attaching caller said.
  events_.clear();
  spawns_->AttachActor(pawn, ActorTypeId::Npc, 0x5006, true);
  spawns_->DetachActor(pawn);
  EXPECT_EQ(events_, (std::vector<std::string>{"added A 0x5006 spawned", "added B 0x5006 spawned", "removed B 0x5006 spawned",
                                               "removed A 0x5006 spawned", "untracked Npc 0x5006"}));

  // Releases: the first of two holders only counts down; the wrong reference id is refused.
  events_.clear();
  ClearLines();
  spawns_->AttachActor(pawn, ActorTypeId::Npc, 0x5003, false);
  spawns_->AttachActor(pawn, ActorTypeId::Npc, 0x5003, false);
  // The id does not match the tracked 0x5003, so the call is refused with a log line and the count
  // stays at 2.
  spawns_->DespawnActor(pawn, 0x5004);
  // Three releases take three paths: 2 to 1 logs the new count, 1 to 0 ends the record without a
  // log line, and the third finds no record and logs that.
  spawns_->ReleaseActor(pawn);
  EXPECT_TRUE(spawns_->LookupActor(pawn).Found);
  spawns_->ReleaseActor(pawn);
  spawns_->ReleaseActor(pawn);
  const std::string name = hly::Utf16ToUtf8(pawn->GetFullName());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[SpawnControl] Attempted to despawn an actor with refId=0x5004 that is not tracked (actor=" + name + ").",
                         "4|[SpawnControl] Decremented ref count for actor=" + name + " refId=0x5003, new_ref_count=1",
                         "4|[SpawnControl] Attempted to despawn an actor that is not tracked (actor=" + name + ")."}));
  // The removed callbacks report "spawned" although both attaches passed false: ending a record by
  // release reports true, while ending it by detach reports the flag from the first attach.
  EXPECT_EQ(events_, (std::vector<std::string>{"added A 0x5003 attached", "added B 0x5003 attached",
                                               "removed B 0x5003 spawned", "removed A 0x5003 spawned",
                                               "untracked Npc 0x5003"}));

  ClearLines();
  try {
    // Unlike a bad type in SpawnActor, this is logged as well as thrown. The log gives the raw
    // number 9, the exception only the name.
    spawns_->AttachActor(pawn, static_cast<ActorTypeId>(9), 0x5005, false);
    ADD_FAILURE() << "attached under an unknown type";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid typeId: Unknown");
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[SpawnControl] Attempted to attach an actor with invalid typeId=9 (actor=" +
                                              name + ", refId=0x5005)."});
}

TEST_F(SpawnControlTest, ACallbackThatThrowsStopsTheRestOfItsCall) {
  spawns_->RegisterActorType(ActorTypeId::Npc, [](UObject*, std::uint32_t) {}, {});
  spawns_->AddActorAddedCallback(ActorTypeId::Npc, [](UObject*, std::uint32_t, bool) { throw std::runtime_error("first"); });
  bool second = false;
  spawns_->AddActorAddedCallback(ActorTypeId::Npc, [&](UObject*, std::uint32_t, bool) { second = true; });
  UObject* pawn = Actor(u"Fragile");
  // The exception travels out through AttachActor to its caller, so callbacks registered after the
  // throwing one are skipped.
  EXPECT_THROW(spawns_->AttachActor(pawn, ActorTypeId::Npc, 0x6001, false), std::runtime_error);
  EXPECT_FALSE(second);
}

TEST_F(SpawnControlTest, EveryDiscoveryFilterRunsAndOneCancellationDisablesTheReference) {
  RegisterRecordingTypes();
  std::vector<std::string> seen;
  // The cancel flag is sticky. Filter 1 sets it and filter 2 clears it, yet filter 3 still sees it
  // set, so a later filter cannot overrule an earlier veto. The remaining filters still run after
  // a cancellation.
  spawns_->AddDiscoveryFilter([&](UObject*, std::uint32_t, std::uint8_t type, bool& cancel) {
    seen.push_back("1 " + std::to_string(type) + (cancel ? " cancelled" : ""));
    cancel = true;
  });
  spawns_->AddDiscoveryFilter([&](UObject*, std::uint32_t, std::uint8_t, bool& cancel) {
    seen.push_back(std::string("2") + (cancel ? " cancelled" : ""));
    cancel = false;
  });
  spawns_->AddDiscoveryFilter([&](UObject*, std::uint32_t, std::uint8_t, bool& cancel) {
    seen.push_back(std::string("3") + (cancel ? " cancelled" : ""));
  });
  // The reference must exist in the fake engine under the paired id, or the queued disable would
  // find nothing to act on and be deferred.
  void* guard = engine_->AddActor(0x7001, npcForm_, cell_);
  ClearLines();
  Pair(0x7001, Actor(u"Guard"), 36);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 36", "2 cancelled", "3 cancelled"}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[SpawnControl] discovered actor canceled by callback, actor=Guard, "
                                              "refId=0x7001, baseId:0xA0001, disabling it"});
  Frames();
  EXPECT_EQ(FakeKsrEngine::Flags(guard) & 0x0800u, 0x0800u);
}

TEST_F(SpawnControlTest, DisablesAreDeferredRetriedAndVoidedBySaveLoads) {
  // Each case lists the state of the reference, the log lines expected, and whether the engine's
  // disable is called. A reference already on the game's own pending list is skipped without a log
  // line.
  struct Case {
    const char* what;
    std::uint32_t flags;
    bool pendingInGame;
    bool notAReference;
    std::vector<std::string> lines;
    bool disabled;
  };
  const Case cases[] = {
      {"plain", 0, false, false, {}, true},
      {"already disabled", 0x0800, false, false, {"0|[SpawnControl:KSR] disable skipped for refId=0x00008000, flags=0x00000800"}, false},
      {"flag 0x4000", 0x4000, false, false, {"0|[SpawnControl:KSR] disable skipped for refId=0x00008000, flags=0x00004000"}, false},
      {"the game's own pending list", 0, true, false, {}, false},
      {"not a reference", 0, false, true,
       {"4|[SpawnControl:KSR] disable skipped for refId=0x00008000, it now resolves to form type 41 instead of a reference"}, false},
  };
  // Every case uses the same id, so the expected lines can be written out; the loop removes the
  // form at its end to free the id for the next case.
  std::uint32_t refId = 0x8000;
  for (const Case& c : cases) {
    // For the last case a plain form takes the id, as if it had been reused. The job must check
    // what the id resolves to before it treats it as a reference.
    void* ref = c.notAReference ? engine_->AddBaseForm(refId, 41) : engine_->AddReference(refId, itemForm_, cell_);
    if (!c.notAReference) FakeKsrEngine::SetFlags(ref, c.flags);
    if (c.pendingInGame) engine_->AddPendingDisable(ref);
    ClearLines();
    spawns_->KsrQueueDisable(refId);
    Frames();
    EXPECT_EQ(Lines(), c.lines) << c.what;
    if (!c.notAReference) {
      const auto calls = engine_->ReferenceCalls(ref);
      EXPECT_EQ(!calls.empty(), c.disabled) << c.what;
    }
    engine_->Remove(ref);
  }

  // Not resolvable yet: deferred, and queued again when the reference respawns.
  ClearLines();
  spawns_->KsrQueueDisable(0x8100);
  Frames();
  void* late = engine_->AddReference(0x8100, itemForm_, cell_);
  // The respawn is reported from a job on the KSR thread. It only queues the disable again, so a
  // second frame is allowed for that to run.
  gate_.Enqueue([this] { spawns_->OnRefRespawned(0x8100); });
  Frames(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|[SpawnControl:KSR] disable deferred, refId=0x00008100 not resolvable yet",
                                               "0|[SpawnControl] refId=0x8100 respawned, retrying disable"}));
  EXPECT_EQ(engine_->ReferenceCalls(late), std::vector<std::uint64_t>{FakeKsrEngine::kReferenceDisable});

  // A save load in between drops the deferred one: the respawn does nothing.
  ClearLines();
  // Nothing resolves under this id yet, so the frame puts the disable on the deferred list, and
  // the save load then reports 1 dropped. The respawn afterwards finds no entry and logs nothing.
  spawns_->KsrQueueDisable(0x8200);
  Frames();
  spawns_->OnSaveLoadStarted();
  void* again = engine_->AddReference(0x8200, itemForm_, cell_);
  gate_.Enqueue([this] { spawns_->OnRefRespawned(0x8200); });
  Frames(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"3|[SpawnControl:KSR] disable deferred, refId=0x00008200 not resolvable yet",
                                               "0|[SpawnControl] save load started, dropped 1 pending disable(s)"}));
  EXPECT_EQ(engine_->ReferenceCalls(again), std::vector<std::uint64_t>{});

  // Queued before a save load, run after it: void.
  ClearLines();
  // The reference from the previous step still resolves, so only the save load can stop this
  // disable. The count says 0 because the request is still a queued job, not a deferred entry; the
  // job itself finds out that it is void.
  spawns_->KsrQueueDisable(0x8200);
  spawns_->OnSaveLoadStarted();
  Frames();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[SpawnControl] save load started, dropped 0 pending disable(s)",
                                               "0|[SpawnControl:KSR] disable dropped for refId=0x00008200, a save load invalidated it"}));
  EXPECT_EQ(engine_->ReferenceCalls(again), std::vector<std::uint64_t>{});
}

// The game may spawn synchronously inside a spawn job and reuse an id whose disable was deferred; the
// respawn it reports from there (as the SpawnActor detour does) must not run the control's own job
// inside that job: the disable follows on a later pass.
TEST_F(SpawnControlTest, ARespawnReportedInsideASpawnJobDisablesOnALaterPass) {
  RegisterRecordingTypes();
  // Nothing resolves under this id yet, so running the frame leaves the disable deferred, which is
  // the state the respawn below needs.
  spawns_->KsrQueueDisable(0x8300);
  Frames();
  void* reused = nullptr;
  // Runs inside the spawn job, while the reference is being created. The check on `reused` makes
  // it act once only.
  engine_->OnCreateReference = [&] {
    if (reused != nullptr) return;
    reused = engine_->AddReference(0x8300, itemForm_, cell_);
    spawns_->OnRefRespawned(0x8300);
    EXPECT_TRUE(engine_->ReferenceCalls(reused).empty()) << "not disabled inside the game's spawn";
  };
  spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, {}, 1, 0, nullptr);
  // The first frame runs the spawn job, and the second gives the newly queued disable a pass of
  // its own.
  Frames(2);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(engine_->ReferenceCalls(reused), std::vector<std::uint64_t>{FakeKsrEngine::kReferenceDisable});
  EXPECT_EQ(engine_->Creations().size(), 1u);
  EXPECT_TRUE(Logged("0|[SpawnControl] refId=0x8300 respawned, retrying disable"));
}

TEST_F(SpawnControlTest, DroppedStacksNeedAPositionAndACountAndLeaveTheSetWithTheirActor) {
  RegisterRecordingTypes();
  SpawnTransform at;
  at.Location[0] = 10;
  int completions = 0;
  auto count = [&](UObject*, std::uint32_t, bool*) { ++completions; };
  // Two requests that must fail: a stack without a position, then one with a count of 0. Neither
  // reaches the engine's creation or calls its completion.
  spawns_->SpawnActor(ActorTypeId::DroppedItem, kItemBase, count, 3, 0, nullptr);
  spawns_->SpawnActor(ActorTypeId::DroppedItem, kItemBase, count, 0, 0, &at);
  Frames();
  EXPECT_TRUE(engine_->Creations().empty());
  EXPECT_EQ(Lines().back(), "4|[SpawnControl:KSR] spawn failed for baseId=0xA0002, no reference created");

  std::vector<std::uint32_t> stacks;
  // A count of 1 makes no call to set the stack count, so the fake reports 0; a count of 5 is set
  // explicitly.
  for (std::uint32_t n : {1u, 5u}) {
    spawns_->SpawnActor(ActorTypeId::DroppedItem, kItemBase, count, n, 0, &at);
    Frames();
    stacks.push_back(LastCreatedRefId());
    EXPECT_EQ(engine_->StackCountSet(engine_->Creations().back().made), n == 1 ? 0 : 5) << n;
    EXPECT_TRUE(Logged("0|[SpawnControl:KSR] dropped stack baseId=0x000A0002 count=" + std::to_string(n) + " refId=" +
                       fmt::format("0x{:08X}", stacks.back())));
    // The reference counts as tracked as soon as the job has made it, before any actor is paired
    // with it.
    EXPECT_TRUE(spawns_->IsRefTracked(stacks.back()));
  }
  UObject* released = Actor(u"StackA");
  UObject* detached = Actor(u"StackB");
  Pair(stacks[0], released);
  Pair(stacks[1], detached);
  // Only the two stacks that were created and paired completed; the two refused requests never
  // did.
  EXPECT_EQ(completions, 2);
  spawns_->ReleaseActor(released);
  EXPECT_FALSE(spawns_->IsRefTracked(stacks[0]));
  // However the record ends, the stack is no longer one of ours.
  spawns_->DetachActor(detached);
  EXPECT_FALSE(spawns_->IsRefTracked(stacks[1]));
}

TEST_F(SpawnControlTest, TheLevelOverrideIsClearedAfterCreationAlsoWhenItFails) {
  RegisterRecordingTypes();
  // This gate only serves to construct the ScalingControl, which the test uses to read the
  // override. That object is not handed to the spawn control.
  Keel::Core::KsrThreadGate idle;
  Keel::Control::ScalingControl scaling(idle);
  std::vector<int> levels;
  // Records the override in force on the thread that runs it, or -1 for none.
  auto sample = [&] {
    std::uint16_t level = 0;
    levels.push_back(scaling.TryGetThreadLevelOverride(&level) ? level : -1);
  };
  engine_->OnCreateReference = sample;
  engine_->FailReferenceCreations(1);
  spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, {}, 1, 12, nullptr);
  // Jobs run in queue order, so the samples alternate: inside the first creation (12), after it
  // (-1), inside the second, which asked for level 0 (-1), and after that (-1). A leaked override
  // would show up in the second value.
  gate_.Enqueue(sample);
  spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, {}, 1, 0, nullptr);
  gate_.Enqueue(sample);
  Frames();
  EXPECT_EQ(engine_->Creations().size(), 2u);
  EXPECT_EQ(levels, (std::vector<int>{12, -1, -1, -1})) << "12 while the failed creation ran, clear after it; none at level 0";
  EXPECT_TRUE(Logged("4|[SpawnControl:KSR] CreateReference failed for baseId=0x000A0001"));
}

TEST_F(SpawnControlTest, BringingAndCallingOffEnableTheReferenceAndMoveItIntoOurCell) {
  void* elsewhere = engine_->AddCell(0x3D, true);
  void* crate = engine_->AddReference(0x9001, itemForm_, elsewhere);
  FakeKsrEngine::SetFlags(crate, 0x0800);
  // Puts the player off the origin, so the move has to work with an offset from the player and not
  // with the absolute position.
  FakeKsrEngine::Write<float>(player_, FakeKsrEngine::kRefPosition, 10.0f);
  const float position[3] = {100, 200, -300};
  spawns_->KsrQueueDisable(0x9002);  // deferred, then named by the bring: not retried
  Frames();
  // The position is given in the same space as a SpawnTransform, so 100, 200 must arrive as 70,
  // -140 in the engine.
  spawns_->KsrBringRef(0x9001, position, true);
  spawns_->KsrBringRef(0x9002, position, false);
  Frames();
  EXPECT_EQ(FakeKsrEngine::Read<void*>(crate, FakeKsrEngine::kRefParentCell), cell_);
  EXPECT_EQ(FakeKsrEngine::Read<float>(crate, FakeKsrEngine::kRefPosition), 70.0f) << "10 + (70 - 10)";
  EXPECT_EQ(FakeKsrEngine::Read<float>(crate, FakeKsrEngine::kRefPosition + 4), -140.0f);
  EXPECT_EQ(FakeKsrEngine::Flags(crate) & 0x0800u, 0u);
  // The order counts: the disable is undone and the reference enabled before it is moved.
  EXPECT_EQ(engine_->ReferenceCalls(crate), (std::vector<std::uint64_t>{FakeKsrEngine::kReferenceUndoDisable,
                                                                        FakeKsrEngine::kReferenceEnable,
                                                                        FakeKsrEngine::kMoveRefToAnchor}));
  EXPECT_TRUE(Logged("0|[SpawnControl:KSR] brought refId=0x00009001 to its entity: enabled=1 moved into our cell=1 positioned=1"));
  EXPECT_TRUE(Logged("3|[SpawnControl:KSR] cannot bring refId=0x00009002 to its entity, its form is not loaded here"));
  ClearLines();
  // The bring took 0x9002 off the deferred list although its form was not loaded, so this respawn
  // must not retry the disable.
  engine_->AddReference(0x9002, itemForm_, cell_);
  gate_.Enqueue([this] { spawns_->OnRefRespawned(0x9002); });
  FakeKsrEngine::SetFlags(crate, 0x0800);
  spawns_->KsrCancelDisable(0x9001);
  Frames(2);
  // A single line proves both halves: the called-off disable enabled the crate again, and the
  // respawn of 0x9002 logged no retry.
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[SpawnControl:KSR] disable called off for refId=0x00009001, enabled=1"});
}

}  // namespace spawn_control_test

namespace spawn_control_test {

// The gate is the process's and outlives the control: jobs still queued when it goes do nothing.
TEST_F(SpawnControlTest, JobsQueuedBeforeTheControlWentDoNothing) {
  RegisterRecordingTypes();
  // The crate exists and would resolve, so only the missing control can keep the queued disable
  // from reaching it.
  void* crate = engine_->AddReference(0x9101, itemForm_, cell_);
  spawns_->SpawnActor(ActorTypeId::Npc, kNpcBase, {}, 1, 0, nullptr);
  spawns_->KsrQueueDisable(0x9101);
  // Both jobs are still in the gate at this point. They must notice that the control is gone and
  // not touch it.
  spawns_.reset();
  Frames();
  EXPECT_TRUE(engine_->Creations().empty());
  EXPECT_EQ(engine_->ReferenceCalls(crate), std::vector<std::uint64_t>{});
}

}  // namespace spawn_control_test

namespace spawn_control_test {

// The replay's source: the last capture and the game's function past the detour.
bool g_haveCapture = false;
// The replay source takes plain function pointers, which cannot capture test state, so these
// switches and the record of calls live at namespace scope.
bool g_haveTrampoline = false;
std::vector<std::string> g_replayed;
// Returns false and leaves `out` untouched when there is no capture. Otherwise it fills in
// distinct values, so the replayed call can be checked field by field.
bool ReplayCapture(void* out) {
  if (!g_haveCapture) return false;
  auto* capture = static_cast<Keel::Hooks::SpawnPairedActorCapture*>(out);
  *capture = {};
  capture->First = 0xABC;
  capture->Name = "Spawn_Paired_Actor";
  capture->Values[9] = 7;
  capture->Flag = 1;
  return true;
}
// The replay calls through an untyped pointer, so this parameter list must match the one it casts
// to. Only the arguments the test checks are named; the tenth integer pointer receives Values[9].
std::uint64_t GAME_CALL ReplayedSendCommand(std::uint64_t first, const char* name, std::uint64_t, std::int32_t*,
                                            std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                                            std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t* tenth,
                                            std::uint64_t*, std::int32_t*, std::uint8_t* flag, std::uint8_t*) {
  g_replayed.push_back(fmt::format("{:X} {} {} {}", first, name, *tenth, *flag));
  return 0;
}
void* ReplayTrampoline() { return g_haveTrampoline ? reinterpret_cast<void*>(&ReplayedSendCommand) : nullptr; }

TEST_F(SpawnControlTest, TheReplayRunsTheLastCapturedSpawnCommandOnTheKsrThread) {
  g_replayed.clear();
  // Without a gate there is no thread to queue on, so the call returns without effect.
  spawns_->replay_last_spawn_paired();  // no gate yet: nothing
  spawns_->SetReplaySource({&ReplayCapture, &ReplayTrampoline});
  spawns_->SetSpawnReplayContext(&gate_);
  struct Case {
    bool capture, trampoline;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, true, {"4|[SpawnReplay:KSR] No Spawn_Paired_Actor captured yet"}},
      {true, false, {"4|[SpawnReplay:KSR] SendCommand trampoline is null"}},
      {true, true, {"0|[SpawnReplay:KSR] cmd=Spawn_Paired_Actor sender=0xABC", "0|[SpawnReplay:KSR] OK"}},
  };
  for (const Case& c : cases) {
    // The first two cases each take away one thing the replay needs, and the third has both. The
    // job looks them up when it runs, so they must stay set until after Frames().
    g_haveCapture = c.capture;
    g_haveTrampoline = c.trampoline;
    ClearLines();
    spawns_->replay_last_spawn_paired();
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "queued for the KSR thread";
    Frames();
    EXPECT_EQ(Lines(), c.lines);
  }
  // One entry for three replays: only the case with both a capture and a trampoline reached the
  // function. It shows 0xABC in hex, the name, Values[9] as 7 and the flag as 1.
  EXPECT_EQ(g_replayed, std::vector<std::string>{"ABC Spawn_Paired_Actor 7 1"});
}

}  // namespace spawn_control_test
