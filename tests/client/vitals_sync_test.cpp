// The vitals sync system: which values go where under each policy, the change rule, health owned by
// the data and the local player's raised maximum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/sync/VitalsSyncSystem.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/controls/TableAttributeControl.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using Hly::ECS::Components::MappingComponent;
using Hly::ECS::Components::VitalsComponent;
using Hly::ECS::Systems::VitalsSyncSystem;
using hly::test::ScriptedPolicy;
using RC::Unreal::UObject;

// One SetActorValue call: value id, value, maximum, from the API.
using Write = std::tuple<std::uint32_t, float, float, bool>;

// Runs the system against fake attribute values and records what it writes. The values are kept by
// id, with 8, 9 and 10 at index 0, 1 and 2.
class VitalsSync : public hly::test::EngineWorldFixture {
 protected:
  // Gives the image a player record with form id 0x14 at offset 0x10; this is the id under which
  // the player's health changes are expected to be published.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    std::memset(playerRef_, 0, sizeof playerRef_);
    const std::uint32_t formId = 0x14;
    std::memcpy(playerRef_ + 0x10, &formId, 4);
    image.Global<void*>(Keel::Game::Offsets::PlayerCharacter, playerRef_);
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    auto* actorClass = build_.Class(engine_, u"Actor", nullptr);
    auto* playerClass = build_.Class(build_.Package(u"/Game/Player"), u"BP_CorvalePlayerCharacter_C", actorClass);
    // Of the plain actor class, so it does not pass for the local player, which is of the player
    // class.
    npc_ = build_.Object(actorClass, u"Npc");
    player_ = build_.Object(playerClass, u"Player");
    // The remembered pawn may come from an earlier test's world, so it is dropped once this
    // world's player exists.
    Hly::State::ForgetLocalPlayerPawn();
    // Ids outside 8 to 10 would index past the three values.
    attributes_.OnGetFloatModifiedActorValue = [this](UObject*, std::uint32_t id) { return game_[id - 8]; };
    attributes_.OnGetFloatBaseActorValue = [this](UObject*, std::uint32_t id) { return base_[id - 8]; };
    attributes_.OnSetActorValue = [this](UObject*, std::uint32_t id, float value, float base, bool api) {
      writes_.emplace_back(id, value, base, api);
    };
  }
  void TearDown() override {
    gate_.Shutdown();
    EngineWorldFixture::TearDown();
  }
  // Does one frame: a fresh system, one update through the native block, then a drain of the gate,
  // so work queued there has run by the time a test looks at writes_.
  void Run(ScriptedPolicy& policy, UObject* actor, VitalsComponent& vitals) {
    Hly::MappingPolicy* slot = &policy;
    VitalsSyncSystem system(
        viaTables_ ? static_cast<Keel::Control::Contract::CorvaleAttributeControl&>(tables_) : attributes_, slot, gate_);
    VitalsSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor};
    Hly::ECS::MetadataComponent metadata{};
    block.Update(block.Context, &metadata, &mapping, &vitals, 5);
    gate_.Drain();
  }
  // Answers no to the exclusive copy, no to the API write and yes to the read, so the values flow
  // from the game to the component.
  static ScriptedPolicy GameToData() { return ScriptedPolicy({false}, {false}, {true}); }

  alignas(8) std::uint8_t playerRef_[0x20];
  UObject* npc_ = nullptr;
  UObject* player_ = nullptr;
  hly::test::FakeCorvaleAttributeControl attributes_;
  hly::test::TableAttributeControl tables_{attributes_};
  bool viaTables_ = false;
  Keel::Core::KsrThreadGate gate_;
  float game_[3] = {50, 30, 20};
  // Health has no maximum by default. Tests in which the data owns health set base_[0] to 100 to
  // match the stored maximum.
  float base_[3] = {0, 30, 20};
  std::vector<Write> writes_;
};

TEST_F(VitalsSync, ReadsPassTheChangeRule) {
  struct Case {
    const char* name;
    VitalsComponent stored;
    float game[3];
    float hp, magicka;
    std::uint8_t dirty;
  };
  // A value is stored when it moves by more than 0.1 or leaves zero, which is why 0.05 counts for
  // magicka at 0 but not for health at 50. Each stored value sets its own dirty bit. Zero health
  // without a maximum is not taken, since it may not be a real reading.
  const Case cases[] = {
      {"health 50 -> 50.05: unchanged", {0, 0, 50, 30, 20, 0, 30, 20}, {50.05f, 30, 20}, 50, 30, 0},
      {"health 50 -> 50.2: stored", {0, 0, 50, 30, 20, 0, 30, 20}, {50.2f, 30, 20}, 50.2f, 30, 0x01},
      {"magicka leaves zero", {0, 0, 50, 0, 20, 0, 30, 20}, {50, 0.05f, 20}, 50, 0.05f, 0x02},
      {"no maximum and health 0: health not taken", {0, 0, 50, 30, 20, 0, 30, 20}, {0, 30, 20}, 50, 30, 0},
  };
  for (const Case& c : cases) {
    std::memcpy(game_, c.game, sizeof game_);
    VitalsComponent vitals = c.stored;
    ScriptedPolicy policy = GameToData();
    Run(policy, npc_, vitals);
    EXPECT_FLOAT_EQ(vitals._hp, c.hp) << c.name;
    EXPECT_FLOAT_EQ(vitals._magicka, c.magicka) << c.name;
    EXPECT_EQ(vitals._dirtyMask, c.dirty) << c.name;
    EXPECT_TRUE(writes_.empty()) << c.name;
    // Reads the counter and resets it in one step, so each case counts its own call.
    EXPECT_EQ(attributes_.DiscardPendingWritesCalls.exchange(0), 1) << c.name;
  }
}

TEST_F(VitalsSync, TheDataOwnsCurrentHealthOnceItKnowsTheMaximum) {
  struct Case {
    const char* name;
    float hp;
    float gameHealth;
    bool localPlayer;
    std::vector<Write> writes;
  };
  // With a stored maximum of 100 the game's health is corrected towards the data when they differ
  // by more than 0.5: 70 against 40 is written back, 40.4 is left alone. The target is capped at
  // the maximum, so 120 is written as 100.
  const Case cases[] = {
      {"game drifted to 70: set back to 40", 40, 70, false, {{8, 40.0f, 100.0f, true}}},
      {"within 0.5: nothing", 40, 40.4f, false, {}},
      {"above the maximum: capped", 120, 70, false, {{8, 100.0f, 100.0f, true}}},
      {"zero kills another actor", 0, 70, false, {{8, 0.0f, 100.0f, true}}},
      {"zero never kills the local player", 0, 70, true, {}},
  };
  // Equal to the stored maximum, so no case also changes the maximum.
  base_[0] = 100;
  for (const Case& c : cases) {
    writes_.clear();
    game_[0] = c.gameHealth;
    VitalsComponent vitals{0, 0, c.hp, 30, 20, 100, 30, 20};
    ScriptedPolicy policy = GameToData();
    Run(policy, c.localPlayer ? player_ : npc_, vitals);
    EXPECT_EQ(writes_, c.writes) << c.name;
    // Holds for 120 as well: the cap applies to what is written to the game and not to the
    // component.
    EXPECT_FLOAT_EQ(vitals._hp, c.hp) << c.name << ": the component keeps its health";
  }
  // Setting health back to the data's value is a correction and not a health change to publish.
  EXPECT_EQ(attributes_.AddHealthChangeCalls.load(), 0);
}

TEST_F(VitalsSync, ARaisedPlayerMaximumPublishesTheDifference) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, float>> changes;
  attributes_.OnAddHealthChange = [&](std::uint32_t victim, std::uint32_t attacker, float amount) {
    changes.emplace_back(victim, attacker, amount);
  };
  // The bonus comes on top of the base value: 100 + 10 = 110 against a stored 100, so 10 is
  // published, with 0 as the attacker.
  attributes_.OnGetPlayerHealthBonus = [] { return 10.0f; };
  base_[0] = 100;
  game_[0] = 100;
  VitalsComponent vitals{0, 0, 100, 30, 20, 100, 30, 20};
  ScriptedPolicy policy = GameToData();
  Run(policy, player_, vitals);
  EXPECT_EQ(changes, (std::vector<std::tuple<std::uint32_t, std::uint32_t, float>>{{0x14u, 0u, 10.0f}}));
  EXPECT_FLOAT_EQ(vitals._hpBase, 110);
  // The maximum has its own bit, 0x08. Current health, 100 on both sides, leaves its bit unset.
  EXPECT_EQ(vitals._dirtyMask, 0x08);
}

// A maximum off by 0.1 or less is not stored, so it must not shift health either: it would differ
// again next frame and shift again, without end.
TEST_F(VitalsSync, APlayerMaximumWithinTheChangeRuleShiftsNothingFrameAfterFrame) {
  int shifts = 0;
  attributes_.OnAddHealthChange = [&](std::uint32_t, std::uint32_t, float) { ++shifts; };
  // Makes the maximum 100.05, a difference of 0.05 that stays below the 0.1 the change rule asks
  // for.
  attributes_.OnGetPlayerHealthBonus = [] { return 0.05f; };
  base_[0] = 100;
  game_[0] = 100;
  VitalsComponent vitals{0, 0, 100, 30, 20, 100, 30, 20};
  // The same component goes through five frames, so a shift that came back each time would be
  // counted each time.
  for (int frame = 0; frame < 5; ++frame) {
    ScriptedPolicy policy = GameToData();
    Run(policy, player_, vitals);
  }
  EXPECT_EQ(shifts, 0);
  EXPECT_FLOAT_EQ(vitals._hpBase, 100);
  EXPECT_EQ(vitals._dirtyMask, 0);
}

TEST_F(VitalsSync, DataGoesToTheGameByPolicyOrOnceByApi) {
  // One API bit is pending, yet the writes expected below cover all three values with their
  // maximums.
  const VitalsComponent stored{0, 0x04, 40, 30, 20, 100, 60, 80};
  const std::vector<Write> all = {{8, 40, 100, false}, {9, 30, 60, false}, {10, 20, 80, false}};
  {
    VitalsComponent vitals = stored;
    // The policy would say yes to everything, but a copy to the game ends the questions after the
    // first.
    ScriptedPolicy policy({true}, {true}, {true});
    Run(policy, npc_, vitals);
    EXPECT_EQ(writes_, all);
    EXPECT_EQ(vitals._apiMask, 0x04) << "a policy copy leaves the API write pending";
    EXPECT_EQ(policy.asked, "E") << "exclusive: no read after a copy";
  }
  writes_.clear();
  {
    VitalsComponent vitals = stored;
    // Now the first answer is no and the pending API write goes out. It clears the mask, so it
    // happens once.
    ScriptedPolicy policy({false}, {true}, {true});
    Run(policy, npc_, vitals);
    ASSERT_EQ(writes_.size(), 3u);
    for (const Write& w : writes_) EXPECT_TRUE(std::get<3>(w));
    EXPECT_EQ(vitals._apiMask, 0);
    // Counts both runs so far: neither a policy copy nor an API write reads the game's values back
    // in the same frame.
    EXPECT_EQ(attributes_.GetFloatModifiedActorValueCalls.load(), 0);
  }
  writes_.clear();
  ScriptedPolicy policy({true}, {true}, {true});
  VitalsComponent vitals = stored;
  Run(policy, nullptr, vitals);
  // Byte 0xB is the top byte of the four flag bytes at offset 8, so this sets flag 0x20000000.
  reinterpret_cast<std::uint8_t*>(npc_)[0xB] |= 0x20;  // pending kill
  Run(policy, npc_, vitals);
  EXPECT_EQ(policy.asked, "") << "no actor, or a dead one: no question asked";
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// The six values through the attribute control's table call: the same writes, in order, in one call.
TEST_F(VitalsSync, TheTableCallCarriesTheSameSixValues) {
  viaTables_ = true;
  const VitalsComponent stored{0, 0x04, 40, 30, 20, 100, 60, 80};
  // Goes through both ways of writing, the policy copy and the API write, which differ just in the
  // last field of each record.
  for (const bool api : {false, true}) {
    writes_.clear();
    VitalsComponent vitals = stored;
    ScriptedPolicy policy({!api}, {api}, {true});
    Run(policy, npc_, vitals);
    EXPECT_EQ(writes_, (std::vector<Write>{{8, 40, 100, api}, {9, 30, 60, api}, {10, 20, 80, api}})) << api;
  }
  // One table call for each of the two runs, not one for each value.
  EXPECT_EQ(tables_.tableWrites, 2);
}

// The local player is looked up again when the remembered object became a class default object of
// the player's class (another world placed the class's default object at its address).
TEST_F(VitalsSync, AClassDefaultObjectAtTheRememberedAddressIsNotTheLocalPlayer) {
  // Makes the lookup remember player_ first; without this the check at the end would not test a
  // remembered pawn.
  ASSERT_EQ(Hly::State::GetLocalPlayerPawn(), player_);
  // A second object of the same class, which a new lookup can find once player_ no longer
  // qualifies.
  UObject* other = build_.Object(player_->GetClassPrivate(), u"OtherPlayer");
  std::int32_t flags = 0;
  std::memcpy(&flags, reinterpret_cast<std::uint8_t*>(player_) + 8, 4);  // the engine's object flags
  flags |= RC::Unreal::RF_ClassDefaultObject;
  // Changes the flags in place, so the address and class stay the same and the flag is the one
  // sign that this is no longer a live player.
  std::memcpy(reinterpret_cast<std::uint8_t*>(player_) + 8, &flags, 4);
  ASSERT_TRUE(player_->HasAnyFlags(RC::Unreal::RF_ClassDefaultObject));
  EXPECT_EQ(Hly::State::GetLocalPlayerPawn(), other);
}

}  // namespace
