// The identity, activity and quiver sync systems: which way data goes under each policy, the change
// rules of the reads, and the local player's identity re-read after the character menus changed it.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "client/ecs/SessionState.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/sync/IdentitySync.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

using Hly::ECS::Components::CharacterIdentityComponent;
using Hly::ECS::Components::LocalCharacterIdentityComponent;
using Hly::ECS::Components::MappingComponent;
using Hly::ECS::Components::PlayerActivityComponent;
using Hly::ECS::Components::QuiverComponent;
using hly::test::FakeKsrEngine;
using hly::test::ScriptedPolicy;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::UObject;

constexpr std::uint16_t kIdentityLocalPlayer = 3;
// Byte offsets into the fake engine's base form. The fixture's helpers write and read the base
// form through them, so a wrong value makes a test look at the wrong bytes rather than fail to
// build.
constexpr std::size_t kBaseNameText = 0x128, kBaseNameLength = 0x130, kBaseFlagBits = 0x50, kBaseRaceForm = 0x1B0, kBaseClassForm = 0x1D0;

// A fake game with one player, plus the real thread gate and controls over it. A test writes base
// form or player fields, calls Tick so the controls take them in, then runs one system update
// against a component it owns. Writes travel the other way: an update hands them to the control,
// and they reach the base form on the next Tick.
class IdentitySync : public hly::test::EngineWorldFixture {
 protected:
  // SetUp dereferences ksrEngine_ right after the base SetUp, so the base must have called this
  // hook by then. The engine is held in an optional because it cannot be built before the image
  // exists.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    ksrEngine_.emplace(image);
    ksrEngine_->Install();
    ksrEngine_->InstallWorldForms();
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    auto* actorClass = build_.Class(engine_, u"Actor", nullptr);
    pawn_ = build_.Object(actorClass, u"Pawn");
    session_.LocalPlayerId = kIdentityLocalPlayer;
    base_ = ksrEngine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    player_ = ksrEngine_->AddActor(0x14, base_);
    ksrEngine_->SetPlayer(player_);
    SetName("##Wren");
    ksrEngine_->AddBaseForm(0x200, 9);
  }
  // The order matters. The gate stops before the controls built on it go away, and the fake engine
  // outlives both because ticks reach into its memory.
  void TearDown() override {
    gate_.Shutdown();
    identityControl_.reset();
    activityControl_.reset();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  // Runs the gate's tick inside ksr_.Run. Without it, neither a game change nor a queued write is
  // seen by the other side.
  void Tick() { ksr_.Run([this] { gate_.OnKsrTick(); }); }
  void SetName(const std::string& name) {
    // The base form keeps a raw pointer to this text. A std::list never moves its elements, so
    // earlier pointers stay valid; in a growing vector, short strings would move along with their
    // inline buffers.
    names_.push_back(name);
    FakeKsrEngine::Write<const char*>(base_, kBaseNameText, names_.back().c_str());
    FakeKsrEngine::Write<std::uint16_t>(base_, kBaseNameLength, static_cast<std::uint16_t>(name.size()));
  }
  void SetRace(std::uint32_t id) { FakeKsrEngine::Write<void*>(base_, kBaseRaceForm, ksrEngine_->FindForm(id)); }
  // Builds the text from pointer and length, so the result doesn't depend on a terminator or on
  // who wrote the name last.
  std::string StoredName() const {
    return std::string(FakeKsrEngine::Read<const char*>(base_, kBaseNameText), FakeKsrEngine::Read<std::uint16_t>(base_, kBaseNameLength));
  }
  // Builds a fresh system for each call, so only the components, the control and the session carry
  // state from one run to the next. A null actor is replaced by pawn_, so this helper can't be
  // used to test a null mapping.
  void RunIdentity(ScriptedPolicy& policy, CharacterIdentityComponent& identity, LocalCharacterIdentityComponent& local,
                   std::uint16_t owner = kIdentityLocalPlayer, UObject* actor = nullptr) {
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::CharacterIdentitySyncSystem system(*identityControl_, slot, session_);
    Hly::ECS::Systems::CharacterIdentitySyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor != nullptr ? actor : pawn_};
    Hly::ECS::MetadataComponent metadata{};
    metadata.Owner = owner;
    block.Update(block.Context, &metadata, &mapping, &identity, &local, 5);
  }
  template <class System, class Component, class... Controls>
  void RunOne(ScriptedPolicy& policy, Component& component, UObject* actor, Controls&... controls) {
    Hly::MappingPolicy* slot = &policy;
    System system(controls..., slot);
    typename System::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor};
    Hly::ECS::MetadataComponent metadata{};
    block.Update(block.Context, &metadata, &mapping, &component, 5);
  }
  // The name is held as UTF-8 and both masks and the class stay zero, so any dirty bit seen later
  // was set by the update under test.
  static CharacterIdentityComponent Identity(const std::string& name, std::uint32_t race, bool female = false) {
    CharacterIdentityComponent c{};
    c._name = NativeString256(name, false);
    c._race = race;
    c._isFemale = female ? 1 : 0;
    return c;
  }

  std::optional<FakeKsrEngine> ksrEngine_;
  Keel::Core::KsrThreadGate gate_;
  hly::test::KsrCalls ksr_;
  // Member initializers run in declaration order, so gate_ has to stay declared above both
  // controls. The optional also lets a test swap in a new control that holds no identity yet.
  std::optional<Keel::Control::CharacterIdentityControl> identityControl_{std::in_place, gate_};
  std::optional<Keel::Control::ActivityControl> activityControl_{std::in_place, gate_};
  Hly::SessionStateBlock session_{};
  UObject* pawn_ = nullptr;
  void* base_ = nullptr;
  void* player_ = nullptr;
  std::list<std::string> names_;
  hly::test::FakeCombatControl combat_;
  hly::test::FakeBowControl bow_;
};

TEST_F(IdentitySync, OnlyTheLocalPlayersLiveEntityIsTouched) {
  Tick();
  CharacterIdentityComponent identity = Identity("Ashe", 0x200);
  LocalCharacterIdentityComponent local{1};
  ScriptedPolicy policy({true}, {true}, {true});
  RunIdentity(policy, identity, local, 4);
  RunIdentity(policy, identity, local, 0);
  // Set only after the two owner runs. Done earlier, it could be the reason those runs are
  // refused, and the owner check would no longer be tested.
  reinterpret_cast<std::uint8_t*>(pawn_)[0xB] |= 0x20;  // pending kill
  RunIdentity(policy, identity, local);
  // An empty record shows that the entity is turned away before the policy is consulted, even
  // though the policy would allow everything.
  EXPECT_EQ(policy.asked, "");
  Tick();
  EXPECT_EQ(StoredName(), "##Wren") << "nothing handed to the control";
  EXPECT_EQ(local.RereadPending, 1);
}

TEST_F(IdentitySync, AComponentWithARaceGoesToTheGameAndOneWithoutIsFilledFromIt) {
  SetRace(0x200);
  Tick();
  {
    CharacterIdentityComponent identity = Identity("Ashe", 0x200, true);
    LocalCharacterIdentityComponent local{0};
    ScriptedPolicy policy({true}, {false}, {true});
    RunIdentity(policy, identity, local);
    EXPECT_EQ(policy.asked, "EAG") << "continuing: the read question is put after a write";
    EXPECT_EQ(identity._dirtyMask, 0) << "a component with a race is not read back";
    Tick();
    EXPECT_EQ(StoredName(), "##Ashe");
    EXPECT_EQ(FakeKsrEngine::Read<std::uint32_t>(base_, kBaseFlagBits) & 1, 1u);
  }
  {
    // Relies on the block above: its Tick stored "##Ashe" and the female bit, and refreshed what
    // reads return, so this read needs no further Tick beforehand.
    CharacterIdentityComponent identity{};
    identity._name = NativeString256("Ashe", true);  // the same text, held as UTF-16
    LocalCharacterIdentityComponent local{0};
    ScriptedPolicy policy({true}, {false}, {true});
    RunIdentity(policy, identity, local);
    Tick();
    EXPECT_EQ(StoredName(), "##Ashe") << "race 0 is never applied";
    EXPECT_EQ(identity._race, 0x200u) << "and the read fills it in the same update";
    EXPECT_EQ(identity._name.form, NativeString256::Utf8);
    EXPECT_EQ(identity._name, NativeString256("Ashe", false));
    EXPECT_EQ(identity._isFemale, 1);
    // The name is dirty although its text matches, because its form changed from UTF-16 to UTF-8.
    // Race went from 0 to 0x200 and the sex from 0 to 1. The class stayed 0, so 0x08 is not set.
    EXPECT_EQ(identity._dirtyMask, 0x01 | 0x02 | 0x04);
  }
}

TEST_F(IdentitySync, TheReadFollowsTheChangeRules) {
  SetRace(0x200);
  const std::string longName(300, 'n');
  SetName("##" + longName);
  FakeKsrEngine::Write<void*>(base_, kBaseClassForm, ksrEngine_->AddBaseForm(0x301, 5));
  FakeKsrEngine::Write<std::uint32_t>(base_, kBaseFlagBits, 1);
  Tick();
  CharacterIdentityComponent identity{};
  LocalCharacterIdentityComponent local{0};
  ScriptedPolicy policy({false}, {false}, {true});
  RunIdentity(policy, identity, local);
  EXPECT_EQ(identity._name.length, 254) << "cut to the payload";
  EXPECT_EQ(identity._class, 0x301u);
  EXPECT_EQ(identity._dirtyMask, 0x01 | 0x02 | 0x04 | 0x08);

  // The second read compares against the name already cut to 254, so the name bit stays clear.
  // Comparing with the full 300 characters would mark it dirty on every update.
  identity._dirtyMask = 0;
  identity._isFemale = 5;  // true already
  identity._race = 0;
  RunIdentity(policy, identity, local);
  EXPECT_EQ(identity._dirtyMask, 0x02) << "only the race differed; any non-zero byte is female";
}

TEST_F(IdentitySync, TheMenusChangingTheIdentityMakeTheNextAllowedReadReplaceIt) {
  SetRace(0x200);
  Tick();
  // The race is non-zero, which normally blocks a read back. Only the pending flag can let "Brand"
  // replace "Wren" here.
  CharacterIdentityComponent identity = Identity("Wren", 0x200);
  LocalCharacterIdentityComponent local{0};
  SetName("##Brand");
  ksr_.Run([this] { identityControl_->MarkIdentityChanged(); });
  Tick();
  ScriptedPolicy noRead({false}, {false}, {false});
  RunIdentity(noRead, identity, local);
  // The flag lives in the component, so the request survives updates whose policy refuses the
  // read.
  EXPECT_EQ(local.RereadPending, 1) << "raised, kept while no read is allowed";
  EXPECT_EQ(identity._name, NativeString256("Wren", false));
  ScriptedPolicy read({false}, {false}, {true});
  RunIdentity(read, identity, local);
  EXPECT_EQ(identity._name, NativeString256("Brand", false));
  EXPECT_EQ(identity._dirtyMask, 0x01);
  EXPECT_EQ(local.RereadPending, 0);

  // Without an identity in the control the flag stays up.
  identityControl_.emplace(gate_);
  // The new control has had no tick, so it has nothing to hand over. Clearing the flag now would
  // lose the request, and the non-zero race would then keep the stale identity in place.
  local.RereadPending = 1;
  RunIdentity(read, identity, local);
  EXPECT_EQ(local.RereadPending, 1);
}

TEST_F(IdentitySync, ActivityIsPublishedAndDetectionApplied) {
  struct Case {
    const char* name;
    // Signed on purpose: only values above zero count as combat, so -1 clears a stored 1 and gives
    // dirty bit 0x01.
    std::int32_t combat;
    bool dialogue, detected;
    PlayerActivityComponent stored;
    std::uint8_t dirty;
  };
  const Case cases[] = {
      {"all change", 1, true, true, {0, 0, 0, 0, 0}, 0x07},
      {"a stored 2 counts as true", 1, false, false, {0, 0, 2, 0, 0}, 0},
      {"combat ends", -1, false, false, {0, 0, 1, 0, 0}, 0x01},
      {"detection ends", 0, false, false, {0, 0, 0, 0, 1}, 0x04},
  };
  for (const Case& c : cases) {
    FakeKsrEngine::Write<std::int32_t>(player_, 0xB10, c.combat);
    // Only null or non-null matters for dialogue; base_ serves as a handy non-null pointer.
    FakeKsrEngine::Write<void*>(player_, 0x348, c.dialogue ? base_ : nullptr);
    Tick();
    combat_.OnDetectedFlag = [&] { return c.detected; };
    PlayerActivityComponent activity = c.stored;
    ScriptedPolicy policy({false}, {false}, {true});
    RunOne<Hly::ECS::Systems::PlayerActivitySyncSystem>(policy, activity, pawn_, *activityControl_, combat_);
    EXPECT_EQ(activity._dirtyMask, c.dirty) << c.name;
    // Compared as truth values, since the stored 2 is left as it is when the game also reports
    // combat.
    EXPECT_EQ(activity._inCombat != 0, c.combat > 0) << c.name;
  }
  EXPECT_EQ(combat_.SetDetectedByOtherPlayerCalls.load(), 0);

  std::vector<std::pair<UObject*, bool>> applied;
  combat_.OnSetDetectedByOtherPlayer = [&](UObject* pawn, bool detected) { applied.emplace_back(pawn, detected); };
  // The mask 0x04 selects detection alone, and the stored 7 must arrive as true. The mask is
  // cleared once the value is applied.
  PlayerActivityComponent activity{0, 0x04, 1, 1, 7};
  ScriptedPolicy api({false}, {true}, {true});
  RunOne<Hly::ECS::Systems::PlayerActivitySyncSystem>(api, activity, pawn_, *activityControl_, combat_);
  EXPECT_EQ(applied, (std::vector<std::pair<UObject*, bool>>{{pawn_, true}}));
  EXPECT_EQ(activity._apiMask, 0);
  EXPECT_EQ(api.asked, "EA") << "exclusive: nothing read after the write";
  // One call for each of the four read cases; the exclusive write added none.
  EXPECT_EQ(combat_.DetectedFlagCalls.load(), 4);
}

TEST_F(IdentitySync, TheQuiverGoesBothWays) {
  std::vector<std::pair<UObject*, std::int32_t>> applied;
  bow_.OnApplyArrowCount = [&](UObject* pawn, std::int32_t count) {
    applied.emplace_back(pawn, count);
    return true;
  };
  {
    // The third field says whether there is a quiver. It is 0, so the count of 12 is ignored even
    // though the policy allows a write.
    QuiverComponent quiver{0, 0, 0, 12};
    ScriptedPolicy policy({true}, {false}, {true});
    RunOne<Hly::ECS::Systems::QuiverSyncSystem>(policy, quiver, pawn_, bow_);
    EXPECT_TRUE(applied.empty()) << "no quiver: nothing applied";
  }
  {
    QuiverComponent quiver{0, 0x02, 1, 12};
    ScriptedPolicy policy({false}, {true}, {true});
    RunOne<Hly::ECS::Systems::QuiverSyncSystem>(policy, quiver, pawn_, bow_);
    EXPECT_EQ(applied, (std::vector<std::pair<UObject*, std::int32_t>>{{pawn_, 12}}));
    EXPECT_EQ(quiver._apiMask, 0);
    // The counter belongs to the fixture and is not reset, so zero covers both runs above.
    EXPECT_EQ(bow_.ReadStateCalls.load(), 0);
  }
  struct Case {
    Keel::Control::BowState game;
    QuiverComponent stored;
    std::uint8_t dirty;
  };
  // Losing the quiver changes presence and count, 1 to 0 and 5 to 0, giving 0x03. A stored 3
  // equals true, so with 9 arrows on both sides nothing is dirty. With 8 against 9 only the count
  // bit 0x02 is set.
  const Case cases[] = {{{false, 0}, {0, 0, 1, 5}, 0x03}, {{true, 9}, {0, 0, 3, 9}, 0}, {{true, 8}, {0, 0, 1, 9}, 0x02}};
  for (const Case& c : cases) {
    bow_.OnReadState = [&](UObject*) { return c.game; };
    QuiverComponent quiver = c.stored;
    ScriptedPolicy policy({false}, {false}, {true});
    RunOne<Hly::ECS::Systems::QuiverSyncSystem>(policy, quiver, pawn_, bow_);
    EXPECT_EQ(quiver._dirtyMask, c.dirty);
    EXPECT_EQ(quiver._arrowCount, c.game.ArrowCount);
  }
}

}  // namespace
