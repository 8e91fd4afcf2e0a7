// The movement control's per-pawn entries: registration counts, the post-tick apply and refresh,
// the mirrored actions (anim actions, stance, weapons, melee combos, montages, spell casts), the
// sample queues, the sneak bit the older engine's thread reads, and the animation playback blocks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/AnimationControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/TransformSyncSystem.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/PawnWorld.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace {

namespace ue = hly::standin::ue;
using Keel::Control::ActorTypeId;
using Keel::Control::EngineVector;
using Keel::Control::MovementControl;
using RC::Unreal::UObject;
using MovementEntry = MovementControl::ActorControlEntry;

// Builds a pawn world with the real movement, magic, hook and playback controls around it, while a
// fake spawn control stands in for spawning. Add() and Remove() replay the callbacks the controls
// registered there. Tick() then applies an entry's forced values to the pawn and reads the current
// ones back, and the test compares both with the calls the pawn received.
class MovementControls : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    ue::EngineLibrary::Install(build_);
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    // A tick lasts a quarter of a second in world time. Tests that wait for a timer count their
    // ticks by it, so another value changes their expected numbers.
    ue::EngineLibrary::SetDeltaSeconds(0.25);
    world_.emplace(build_);
    // These two have to be set before the controls are built, because the controls register their
    // callbacks while they are constructed. Tests rely on this by adding pawns without calling
    // Install().
    spawns_.OnAddActorAddedCallback = [this](ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      added_[static_cast<int>(type)].push_back(std::move(callback));
    };
    spawns_.OnAddActorRemovedCallback = [this](ActorTypeId type, Keel::Control::ActorRemovedCallback callback) {
      removed_[static_cast<int>(type)].push_back(std::move(callback));
    };
    hooks_.emplace(properties_, registry_);
    magic_.emplace(properties_, functions_, spawns_, gate_);
    // Built last because it takes the hook and magic controls by reference. TearDown goes the
    // other way round, so that nothing refers to a part that is already gone.
    movement_.emplace(properties_, functions_, animation_, spawns_, *hooks_, playback_, *magic_);
  }
  void TearDown() override {
    movement_.reset();
    magic_.reset();
    hooks_.reset();
    world_.reset();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    EngineWorldFixture::TearDown();
  }
  // Announces a pawn the way the spawn control would. With spawned false the pawn counts as one
  // already found in the world, and its values are read at once instead of after its first tick.
  void Add(UObject* pawn, ActorTypeId type = ActorTypeId::MainCharacter, bool spawned = true) {
    for (auto& callback : added_[static_cast<int>(type)]) callback(pawn, 0xFF000801, spawned);
  }
  void Remove(UObject* pawn, ActorTypeId type = ActorTypeId::MainCharacter) {
    for (auto& callback : removed_[static_cast<int>(type)]) callback(pawn, 0xFF000801, true);
  }
  // A registered pawn with every part; the construction's misses are not part of the test.
  hly::test::PawnWorld::Parts Pawn(const std::u16string& name = u"Puppet") {
    hly::test::PawnWorld::Parts parts = world_->Spawn(name);
    Add(parts.Pawn);
    world_->TakeCalls();
    ClearLines();
    return parts;
  }
  // The pawn has to be registered. EXPECT_NE notes a miss but does not return, so tests about
  // absent entries call Find() themselves.
  MovementEntry& EntryOf(UObject* pawn) {
    MovementEntry* entry = movement_->Find(pawn);
    EXPECT_NE(entry, nullptr);
    return *entry;
  }
  // Calls the post-tick directly instead of going through the hook control, so it works whether or
  // not Install() was called.
  void Tick(UObject* pawn, int times = 1) {
    for (int i = 0; i < times; ++i) movement_->OnPostTick(pawn);
  }
  // The calls of the pawn's functions other than the reads every tick makes.
  std::vector<std::string> Actions() {
    // TakeCalls() hands over the record and empties it. Tests therefore also call Actions()
    // without using the result, just to drop what happened so far.
    std::vector<std::string> out;
    for (std::string& call : world_->TakeCalls()) {
      if (call.find(" IsRagdolling") == std::string::npos && call.find(" IsWeaponDrawn") == std::string::npos) {
        out.push_back(std::move(call));
      }
    }
    return out;
  }
  std::vector<std::string> ErrorsAndDefaults() {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      // rfind with position 0 can match at the start alone, so this keeps the lines that begin
      // with one of the two prefixes.
      if (line.rfind("4|", 0) == 0 || line.rfind("0|", 0) == 0) out.push_back(line);
    }
    return out;
  }

  // The parts with a strict order of life are optionals, so SetUp and TearDown decide when they
  // begin and end. The plain members below them last as long as the fixture.
  std::optional<hly::test::PawnWorld> world_;
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::AnimationAccessor animation_{properties_, functions_};
  Keel::Control::AnimationControl playback_{functions_, animation_};
  Keel::ProcessEventCallbackRegistry registry_;
  std::optional<Keel::Control::HookControl> hooks_;  // holds pins: gone before the world
  hly::test::FakeSpawnControl spawns_;
  std::map<int, std::vector<Keel::Control::ActorAddedCallback>> added_;
  std::map<int, std::vector<Keel::Control::ActorRemovedCallback>> removed_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<Keel::Control::MagicControl> magic_;
  std::optional<MovementControl> movement_;
};

// The entry is counted, not keyed by type: two registrations under different types share one
// entry, and the second removal ends it, whatever order the types are removed in.
TEST_F(MovementControls, APawnRegisteredTwiceNeedsTwoRemovalsAndStrayCallbacksAreLogged) {
  auto parts = world_->Spawn(u"Twice");
  Add(parts.Pawn, ActorTypeId::MainCharacter);
  Add(parts.Pawn, ActorTypeId::Npc);
  ASSERT_EQ(movement_->EntryCount(), 1u);
  EXPECT_EQ(EntryOf(parts.Pawn).RefCount(), 2);
  Remove(parts.Pawn, ActorTypeId::Npc);
  EXPECT_NE(movement_->Find(parts.Pawn), nullptr) << "the first removal keeps the entry";
  Remove(parts.Pawn, ActorTypeId::MainCharacter);
  EXPECT_EQ(movement_->Find(parts.Pawn), nullptr);

  ClearLines();
  movement_->AddActor(nullptr, 0, false);
  movement_->RemoveActor(nullptr);
  // This one call accounts for two of the five expected lines, as the hook control complains about
  // the untracked actor before the movement control does.
  movement_->RemoveActor(parts.Pawn);
  world_->TakeCalls();
  movement_->OnPostTick(parts.Pawn);
  const std::string name = hly::U8(parts.Pawn->GetFullName());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[MOVE] Attempted to add null actor.", "4|[MOVE] Attempted to remove null actor.",
                         "4|[HookControl] Attempted to remove actor from group 1 that was not being tracked: Twice",
                         "4|[MOVE] Attempted to remove target actor that was not registered: " + name,
                         "4|[MOVE] Received tick for actor with no entry: " + name}));
  EXPECT_TRUE(world_->TakeCalls().empty()) << "a tick without an entry does nothing else";
}

// The hook group follows the same count as the entry: the pawn stays tracked while one
// registration is left and gets no more ticks after the last removal.
TEST_F(MovementControls, InstallHooksThePostTickOnceAndARemovedPawnIsUntracked) {
  auto parts = Pawn();
  hooks_->DispatchPostReceiveTick(parts.Pawn);
  EXPECT_TRUE(world_->TakeCalls().empty()) << "nothing before Install";
  movement_->Install();
  movement_->Install();
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[MOVE] MovementControl initialized."});
  hooks_->DispatchPostReceiveTick(parts.Pawn);
  EXPECT_EQ(world_->TakeCalls().front(), "Puppet IsRagdolling") << "one callback, after the pawn's tick";

  // Pawn() registered it as a main character already, so this is the second registration and takes
  // two removals to undo.
  Add(parts.Pawn, ActorTypeId::Npc);
  Remove(parts.Pawn, ActorTypeId::MainCharacter);
  EXPECT_NE(movement_->Find(parts.Pawn), nullptr) << "still held as an NPC";
  Remove(parts.Pawn, ActorTypeId::Npc);
  EXPECT_EQ(movement_->Find(parts.Pawn), nullptr) << "released by its last removal";
  EXPECT_FALSE(movement_->KsrForcedSneaking(parts.Pawn).Found);
  hooks_->DispatchPostReceiveTick(parts.Pawn);
  EXPECT_TRUE(world_->TakeCalls().empty()) << "the hook group no longer tracks it";
}

TEST_F(MovementControls, APawnFoundInTheWorldIsReadAtOnceASpawnedOneAfterItsFirstTick) {
  for (const bool spawned : {false, true}) {
    auto parts = world_->Spawn(spawned ? u"Spawned" : u"Found");
    *world_->Field<float>(parts.Pawn, u"YawRotationDelta") = 12.5f;
    Add(parts.Pawn, ActorTypeId::Npc, spawned);
    MovementEntry& entry = EntryOf(parts.Pawn);
    // For a pawn found in the world the value is there right after Add(). For a spawned one it
    // stays empty until the tick below.
    EXPECT_EQ(entry.YawRotationDelta.Current.has_value(), !spawned) << spawned;
    Tick(parts.Pawn);
    EXPECT_EQ(entry.YawRotationDelta.Current, 12.5f) << spawned;
  }
}

TEST_F(MovementControls, ForcedValuesAreWrittenEveryTickExceptWhileRagdollingOrDead) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  // Strafing is forced from construction on, yet the pawn is untouched so far, because forced
  // values are written during a tick.
  EXPECT_TRUE(world_->Bit(parts.Controller, u"bAllowStrafe") == false);
  entry.TurnInPlaceAngleThreshold.Forced = 45.0f;
  entry.Velocity.Forced = EngineVector{1, 2, 3};
  // A value forced once is dropped from the entry after it was written. Without this flag it is
  // written again on later ticks, as the threshold above is.
  entry.Velocity.ForceOnce = true;
  Tick(parts.Pawn);
  EXPECT_EQ(*world_->Field<float>(parts.Pawn, u"TurnInPlaceAngleThreshold"), 45.0f);
  EXPECT_EQ(world_->Field<EngineVector>(parts.Movement, u"Velocity")->Y, 2.0);
  EXPECT_TRUE(world_->Bit(parts.Controller, u"bAllowStrafe")) << "kept forced from construction";
  EXPECT_TRUE(world_->Bit(parts.Locomotion, u"bIsLayerActive"));
  EXPECT_FALSE(entry.Velocity.Forced.has_value()) << "forced once";
  EXPECT_EQ(entry.TurnInPlaceAngleThreshold.Current, 45.0f) << "read back after the apply";

  struct Case {
    const char* name;
    bool ragdolling, dead, written, read;
  };
  // Ragdolling stops the writing but not the reading, so Current follows the pawn's own 10. Dead
  // stops both, so Current keeps what it was before. Alive again, the threshold is overwritten
  // with 45 and that value is read back.
  for (const Case c : {Case{"ragdolling", true, false, false, true}, Case{"dead", false, true, false, false},
                       Case{"alive", false, false, true, true}}) {
    world_->Ragdolling = c.ragdolling;
    entry.Dead = c.dead;
    *world_->Field<float>(parts.Pawn, u"TurnInPlaceAngleThreshold") = 10.0f;
    world_->SetBit(parts.Controller, u"bAllowStrafe", false);
    // Remembered because a dead pawn is not read: the expected value is then the old one, not the
    // 10 placed on the pawn.
    const std::optional<float> before = entry.TurnInPlaceAngleThreshold.Current;
    Tick(parts.Pawn);
    EXPECT_EQ(*world_->Field<float>(parts.Pawn, u"TurnInPlaceAngleThreshold"), c.written ? 45.0f : 10.0f) << c.name;
    EXPECT_EQ(world_->Bit(parts.Controller, u"bAllowStrafe"), c.written) << c.name;
    EXPECT_EQ(entry.TurnInPlaceAngleThreshold.Current, c.read ? std::optional<float>(c.written ? 45.0f : 10.0f) : before)
        << c.name;
  }

  // Also releases what the construction forced, such as strafing and the locomotion layer, not
  // just what the test set.
  entry.ClearForcedParams();
  world_->SetBit(parts.Controller, u"bAllowStrafe", false);
  world_->SetBit(parts.Locomotion, u"bIsLayerActive", false);
  Tick(parts.Pawn);
  EXPECT_FALSE(world_->Bit(parts.Controller, u"bAllowStrafe")) << "the game's logic takes over";
  EXPECT_FALSE(world_->Bit(parts.Locomotion, u"bIsLayerActive"));
}

TEST_F(MovementControls, StateFlagsWriteTheNineBooleansAndPublishTheSneakBit) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  EXPECT_EQ(movement_->KsrForcedSneaking(parts.Pawn).Found, true);
  EXPECT_EQ(movement_->KsrForcedSneaking(parts.Pawn).Value, 0);
  // Set beforehand to show that a forced word clears flags as well as setting them: running is not
  // in it and must be false after the tick.
  world_->SetBit(parts.State, u"bIsRunning", true);
  entry.StateFlags.Forced = Keel::Control::kStateIsSneaking | Keel::Control::kStateHasTorchEquipped;
  Tick(parts.Pawn);
  const char16_t* names[] = {u"bIsRunning", u"bIsSneaking", u"bIsSwimming", u"bIsJumping", u"bIsBlocking",
                             u"bIsStaggered", u"bIsFalling", u"bIsDodging", u"bHasTorchEquipped"};
  // The names stand in bit order, so the index is the bit number. Just bit 1 for sneaking and bit
  // 8 for the torch are in the forced word.
  for (int bit = 0; bit < 9; ++bit) {
    EXPECT_EQ(world_->Bit(parts.State, names[bit]), bit == 1 || bit == 8) << bit;
  }
  EXPECT_EQ(entry.WantsToCrouch.Forced, true);
  EXPECT_TRUE(world_->Bit(parts.CharacterMovement, u"bWantsToCrouch")) << "applied right after the flags";
  EXPECT_EQ(entry.StateFlags.Current, Keel::Control::kStateIsSneaking | Keel::Control::kStateHasTorchEquipped);
  EXPECT_EQ(movement_->KsrForcedSneaking(parts.Pawn).Value, 1);
  EXPECT_EQ(entry.CharacterStateFlags, Keel::Control::kStateIsSneaking | Keel::Control::kStateHasTorchEquipped);

  entry.ClearForcedParams();
  // The published bit falls with the clearing itself. No tick comes in between, so the reading
  // thread does not go on seeing a pawn as sneaking.
  EXPECT_EQ(movement_->KsrForcedSneaking(parts.Pawn).Value, 0);
  Remove(parts.Pawn);
  EXPECT_FALSE(movement_->KsrForcedSneaking(parts.Pawn).Found);
}

// One thread asks for the sneak bit without pause while this one adds, ticks and removes the same
// eight pawns. There is no expected answer for a single read, since the entry may or may not be
// there. The test is about both sides running at once.
TEST_F(MovementControls, TheSneakBitIsReadFromAnotherThreadWhileEntriesComeAndGo) {
  std::vector<hly::test::PawnWorld::Parts> pawns;
  for (int i = 0; i < 8; ++i) pawns.push_back(world_->Spawn(std::u16string(u"P") + char16_t(u'0' + i)));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // The list of pawns is complete before the thread starts and is not changed afterwards, so both
  // threads may read it without a lock.
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& parts : pawns) movement_->KsrForcedSneaking(parts.Pawn);
      reads.fetch_add(1);
    }
  });
  // 40 rounds with eight pawns would pile up calls that nobody looks at.
  world_->Record = false;
  for (int round = 0; round < 40; ++round) {
    for (const auto& parts : pawns) Add(parts.Pawn);
    for (const auto& parts : pawns) {
      EntryOf(parts.Pawn).StateFlags.Forced = Keel::Control::kStateIsSneaking;
      Tick(parts.Pawn);
    }
    for (const auto& parts : pawns) Remove(parts.Pawn);
  }
  while (reads.load() < 3) std::this_thread::yield();
  // The thread uses local variables of this test by reference, so it has to be stopped and joined
  // before they go out of scope.
  stop = true;
  reader.join();
  EXPECT_EQ(movement_->EntryCount(), 0u);
}

TEST_F(MovementControls, ForcedTagsNeverTouchThePawnsParalysisDeathAndGettingUpTags) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  auto* tags = world_->Field<Brig::Unreal::FGameplayTagContainer>(parts.Pawn, u"GameplayTags");
  auto tag = [](const char* text) {
    return Brig::Unreal::FGameplayTag{RC::Unreal::FName(hly::WidenBytes(text).c_str(), RC::Unreal::FNAME_Add)};
  };
  // Dead is protected, so it stays although it is not forced. Moving is not protected and not
  // forced, so it goes. GettingUp is forced but protected, so it is not added, and Run is the one
  // forced tag that arrives.
  for (const char* name : {"Actor.State.Dead", "Actor.State.Moving"}) Keel::Control::EngineArrayOps::Add(tags->GameplayTags, tag(name));
  entry.GameplayTags.Forced = {tag("Actor.Action.GettingUp"), tag("Input.State.Run")};
  // The forced tags are a list and not an optional, so a flag of its own says whether the list
  // applies.
  entry.GameplayTags.ForcedEngaged = true;
  Tick(parts.Pawn);
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < tags->GameplayTags.ArrayNum; ++i) names.push_back(hly::U8(tags->GameplayTags.Data[i].TagName.ToString()));
  EXPECT_EQ(names, (std::vector<std::string>{"Actor.State.Dead", "Input.State.Run"}));
  // The array was allocated through the engine's allocator by the additions, so it is given back
  // there. Zeroing the container afterwards leaves no pointer to freed memory in the pawn.
  RC::Unreal::FMemory::Free(tags->GameplayTags.Data);
  tags->GameplayTags = {};
}

TEST_F(MovementControls, AnimActionsDispatchOncePerValueAndAgainFromTheQueue) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  struct Case {
    std::uint8_t action;
    std::vector<std::string> calls;
  };
  // Most values have a function of their own. 5 calls nothing, while 0 and 42 go through the
  // general SendPuppetAnimAction with their number.
  const Case cases[] = {
      {9, {"Puppet SendStagger"}},          {10, {"Puppet SendDodge"}}, {5, {}},
      {0, {"Puppet SendPuppetAnimAction 0"}}, {1, {"Puppet SendDrawWeaponSwitch true"}},
      {2, {"Puppet SendDrawWeaponSwitch false"}}, {7, {"Puppet SendBlock 1"}}, {8, {"Puppet SendRecoil"}},
      {42, {"Puppet SendPuppetAnimAction 42"}},
  };
  for (const Case& c : cases) {
    entry.AnimAction.Forced = c.action;
    Tick(parts.Pawn);
    EXPECT_EQ(Actions(), c.calls) << +c.action;
    Tick(parts.Pawn);
    EXPECT_TRUE(Actions().empty()) << +c.action << ": the same value again calls nothing";
  }
  // Makes 9 the value last dispatched, so that the queued nines below equal it and a comparison
  // with the last value would swallow them.
  entry.AnimAction.Forced = 9;
  Tick(parts.Pawn);
  Actions();
  ClearLines();
  // Starting at 0 makes 1 and 2 the next two sequence numbers. Both carry the same action, and a
  // tick takes one sample from the queue, so they play on two ticks.
  entry.AnimActionQueue.Start(0);
  entry.AnimActionQueue.Offer(1, 9);
  entry.AnimActionQueue.Offer(2, 9);
  Tick(parts.Pawn);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Puppet SendStagger"}) << "a queued value plays although unchanged";
  Tick(parts.Pawn);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Puppet SendStagger"}) << "the second one on the next tick";
  Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(ErrorsAndDefaults(), (std::vector<std::string>{"0|[Mirror] SendStagger", "0|[Mirror] SendStagger"}));
}

// The exception is caught where the function is invoked and does not leave the tick. The failure
// is logged by the invocation and by the mirror, and the usual line about the action still
// follows.
TEST_F(MovementControls, AnActionWhoseFunctionThrowsCountsAsFailed) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  world_->ThrowingActions = true;
  entry.AnimAction.Forced = 9;
  EXPECT_NO_THROW(Tick(parts.Pawn));
  EXPECT_EQ(ErrorsAndDefaults(), (std::vector<std::string>{"4|[UE] Invoke exception fn=SendStagger what=montage slot missing",
                                                           "4|[Mirror] Failed to invoke SendStagger on puppet!",
                                                           "0|[Mirror] SendStagger"}));
}

TEST_F(MovementControls, SampleQueuesTakeEachSampleOnceWithinTheWindow) {
  Keel::Control::SequencedSampleQueue queue;
  EXPECT_FALSE(queue.Offer(1, 1)) << "not started";
  queue.Start(7);  // a list {5, 6, 7} seen first: nothing replayed
  // 7 is the starting point and 6 lies behind it, so neither is ahead and both are refused.
  for (std::uint8_t seq : {6, 7}) EXPECT_FALSE(queue.Offer(seq, seq));
  EXPECT_TRUE(queue.Offer(8, 80));
  EXPECT_FALSE(queue.Offer(8, 80)) << "offered twice, taken once";
  // The distance is counted from the last sample taken, which is 8. A refused offer does not move
  // that point, so the sample 64 ahead is still accepted after the two refusals.
  EXPECT_FALSE(queue.Offer(8 + 70, 1)) << "70 ahead";
  EXPECT_FALSE(queue.Offer(8 + 65, 1)) << "65 ahead: one past the window";
  EXPECT_TRUE(queue.Offer(8 + 64, 2)) << "64 ahead";
  // Moves the starting point alone and leaves waiting samples in place, which is why 80 and 2 come
  // out before 3. Counting is modulo 256, so 0 is one ahead of 255.
  queue.Start(255);
  EXPECT_TRUE(queue.Offer(0, 3)) << "255 is followed by 0";
  std::vector<int> values;
  while (!queue.Empty()) values.push_back(queue.Pop());
  EXPECT_EQ(values, (std::vector<int>{80, 2, 3}));
  // 1 follows the 0 taken before, so the queue holds a sample when Reset() has to empty it.
  queue.Offer(1, 4);
  queue.Reset();
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(queue.Started());
}

TEST_F(MovementControls, TheComboCounterCountsNewAttacksOutsideCasting) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  // Lets the game show an action for one tick and returns the counter afterwards. The counter
  // reacts to a change of the value, not to the value being there.
  auto observe = [&](std::uint8_t action) {
    *world_->Field<std::uint8_t>(parts.Pawn, u"CorvaleAnimAction") = action;
    Tick(parts.Pawn);
    return entry.comboHitIndex;
  };
  EXPECT_EQ(observe(3), 1);
  EXPECT_EQ(observe(3), 1) << "unchanged value";
  EXPECT_EQ(observe(0), 0) << "leaving the attack";
  world_->SetBit(parts.Anim, u"bCastingRequest", true);
  // 0 to 3 is the same change that counted as a hit at the start. The casting request is the one
  // difference, so it must be what holds the counter at 0.
  EXPECT_EQ(observe(3), 0) << "not while casting";
}

TEST_F(MovementControls, TheMovesetFollowsTheStanceOnlyOnceTheWeaponAgrees) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  entry.CombatStance.Forced = true;
  // Eight ticks are two seconds, far longer than the retry of 0.25 s, so the missing call is not
  // just a late one.
  for (int i = 0; i < 8; ++i) Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty()) << "sheathed: no moveset call";
  world_->WeaponDrawn = true;
  // The stance was forced long ago and has not changed since. It is the retry that notices the
  // drawn weapon, and two ticks leave room for its timer to run out.
  Tick(parts.Pawn, 2);  // the 0.25 s retry
  EXPECT_EQ(Actions(), std::vector<std::string>{"Puppet SwitchToCombatMoveset"});
}

// The wait keeps the mirror from acting on a short disagreement. Passing 0.6 s takes three steps
// of 0.25 s, and the tick that starts the countdown does not count itself. The call thus falls on
// tick 4, and after a new start on tick 8.
TEST_F(MovementControls, TheWeaponIsDrawnAfterSixTenthsOfASecondOfDisagreement) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  entry.WeaponDrawn.Forced = true;
  std::vector<int> drawnAt;
  for (int tick = 1; tick <= 8; ++tick) {
    Tick(parts.Pawn);  // 0.25 s each
    for (const std::string& call : Actions()) {
      if (call == "Puppet SendDrawWeaponSwitch true") drawnAt.push_back(tick);
    }
  }
  EXPECT_EQ(drawnAt, (std::vector<int>{4, 8})) << "0.6 s counted down in world time, then re-armed";
  world_->WeaponDrawn = true;
  for (int tick = 0; tick < 6; ++tick) Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty()) << "a game that agrees is never written";
}

TEST_F(MovementControls, LocationAndRotationTeleportThePawn) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  entry.Location.Forced = EngineVector{100, -200, 50};
  entry.Rotation.Forced = Keel::Control::EngineRotator{0, 90, 0};
  // Both are applied once, so a later tick would leave the pawn free to move. The location call
  // comes before the rotation call.
  entry.Location.ForceOnce = entry.Rotation.ForceOnce = true;
  Tick(parts.Pawn);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Puppet K2_SetActorLocation 100,-200,50 sweep=0 teleport=1",
                                                 "Puppet K2_SetActorRotation yaw=90 teleport=1"}));
  EXPECT_EQ(entry.Location.Current, (EngineVector{100, -200, 50}));
  EXPECT_EQ(entry.Rotation.Current->Yaw, 90.0);
}

// What the pawn receives over several ticks from the transform sync: a policy copy every tick while
// the policy asks and nothing from the tick after it stops; an API copy on one tick only.
TEST_F(MovementControls, ThePoliciesTransformStaysForcedWhileItAsksAndAnApiCopyIsAppliedOnce) {
  auto parts = Pawn();
  namespace C = Hly::ECS::Components;
  C::LocalInterpolationComponent<C::TransformComponent> interpolation{};
  interpolation.Current = {0, 0, {100, -200, 50}, 90};
  C::TransformComponent transform{};
  Hly::ECS::MetadataComponent metadata{{1, 2}, 1, 3};
  C::MappingComponent mapping{parts.Pawn};
  const std::vector<std::string> moved = {"Puppet K2_SetActorLocation 100,-200,50 sweep=0 teleport=1",
                                          "Puppet K2_SetActorRotation yaw=90 teleport=1"};
  // One managed frame under the policy's answer, then the pawn's ticks.
  auto frame = [&](bool policyCopies, std::uint8_t apiMask, int ticks) {
    // The three lists script the answers in this order: copy to the game, apply an API write, copy
    // back to the data. The middle one follows the mask, as there is an API write exactly when its
    // mask is not 0.
    hly::test::ScriptedPolicy policy({policyCopies}, {apiMask != 0}, {false});
    Hly::MappingPolicy* slot = &policy;
    // The system is built anew for a frame, so whatever lasts from one frame to the next, such as
    // the policy's claim on the transform, is kept by the movement control.
    Hly::ECS::Systems::TransformSyncSystem system(*movement_, slot);
    Hly::ECS::Systems::TransformSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    transform._apiMask = apiMask;
    // The update goes through the native binding's function and context instead of a method of the
    // system, the same way a caller outside C++ reaches it.
    block.Update(block.Context, &metadata, &mapping, &interpolation, &transform, 5);
    std::vector<std::vector<std::string>> received;
    for (int i = 0; i < ticks; ++i) {
      Tick(parts.Pawn);
      received.push_back(Actions());
    }
    return received;
  };
  using Ticks = std::vector<std::vector<std::string>>;
  EXPECT_EQ(frame(true, 0, 3), (Ticks{moved, moved, moved})) << "a policy copy stays forced between frames";
  EXPECT_EQ(frame(true, 0, 1), (Ticks{moved}));
  EXPECT_EQ(frame(false, 0, 2), (Ticks{{}, {}})) << "released the tick after the policy stops asking";
  EXPECT_EQ(frame(false, 1, 2), (Ticks{moved, {}})) << "an API copy is applied once";
  EXPECT_EQ(frame(true, 0, 1), (Ticks{moved}));
  movement_->ClearForcedParams(parts.Pawn);
  Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty()) << "cleared forced params release the policy's copy too";
}

// The layer index is wrapped into the array in both directions. 7 of three elements is 1, ComboB.
// In C++ the remainder of -1 by 3 is -1, so it needs 3 added to become 2, ComboC. An empty array
// has to be caught before that, as the remainder by 0 is undefined.
TEST_F(MovementControls, TheComboSelectionWrapsTheLayerIndexAndSkipsACorruptArray) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  UObject* combos[3] = {build_.Object(world_->MeleeClass(), u"ComboA"), build_.Object(world_->MeleeClass(), u"ComboB"),
                        build_.Object(world_->MeleeClass(), u"ComboC")};
  struct Case {
    const char* name;
    std::int32_t layerIndex;
    std::int32_t num, max;
    const char* selected;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"index 7 of three", 7, 3, 3, "ComboB", {}},
      {"a negative index wraps", -1, 3, 3, "ComboC", {}},
      {"an empty array", 2, 0, 0, "null", {"4|[Mirror] CopyMeleeAttacksToData: Melee attack combo array is empty!"}},
      {"a corrupt array", 1, 5, 3, "null",
       {"4|[Mirror] CopyMeleeAttacksToData: Array failed invariants check, ArrayNum exceeds ArrayMax."}},
  };
  for (const Case& c : cases) {
    // num and max are written as given, whatever the three elements say. In the corrupt case index
    // 1 would point at a real element, but with num 5 above max 3 the whole array is refused.
    world_->SetObjectArray(parts.Melee, world_->MeleeClass(), u"LayerData", {combos[0], combos[1], combos[2]}, c.num, c.max);
    *world_->Field<std::int32_t>(parts.Melee, u"AnimLayerIndex") = c.layerIndex;
    ClearLines();
    EXPECT_NO_THROW(Tick(parts.Pawn)) << c.name;
    ASSERT_TRUE(entry.MeleeAttack.Current.has_value());
    EXPECT_EQ(hly::test::PawnWorld::NameOf(entry.MeleeAttack.Current->Sequence), c.selected) << c.name;
    EXPECT_EQ(ErrorsAndDefaults(), c.lines) << c.name;
  }
}

TEST_F(MovementControls, AMeleeComboPlaysOncePerValueAndPerReplay) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  UObject* combo = build_.Object(world_->MeleeClass(), u"Slash");
  struct Case {
    const char* name;
    float rate;
    bool montageActive;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a zero rate plays at 1", 0.0f, false,
       {"Anim PlaySlot Slash slot=UpperBody blend=0.1/0.1 rate=1 loops=1 trigger=-1 start=0"}},
      {"its own rate", 1.5f, false, {"Anim PlaySlot Slash slot=UpperBody blend=0.1/0.1 rate=1.5 loops=1 trigger=-1 start=0"}},
      {"a montage playing", 1.25f, true, {}},
  };
  std::int32_t index = 1;
  for (const Case& c : cases) {
    // The index goes up with every case, so a case is a new value and not a repeat of the one
    // before.
    entry.MeleeAttack.Forced = MovementControl::MeleeAttackData{true, combo, index++, c.rate, c.montageActive, false};
    Tick(parts.Pawn);
    EXPECT_EQ(Actions(), c.calls) << c.name;
    // The layer gets the forced rate unchanged, even 0. Replacing 0 by 1 concerns just the slot
    // animation, which would stand still otherwise.
    EXPECT_EQ(*world_->Field<float>(parts.Melee, u"AnimLayerPlayRate"), c.rate) << c.name;
  }
  entry.MeleeAttack.Forced = MovementControl::MeleeAttackData{true, combo, 9, 1.0f, false, false};
  Tick(parts.Pawn);
  Actions();
  Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty()) << "the same value is played once";
  entry.MeleeReplayQueue.Start(0);
  // The replay plays a combo whose forced value has not changed. This is how a second, equal hit
  // becomes visible.
  entry.MeleeReplayQueue.Offer(1, 9);
  Tick(parts.Pawn);
  EXPECT_EQ(Actions().size(), 1u) << "and again per replay";
  EXPECT_EQ(entry.comboHitIndex, 9);
}

TEST_F(MovementControls, MontagesAreReportedAtTheirStartsAndPlayedUnlessIgnored) {
  auto parts = Pawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  UObject* package = build_.Package(u"/Game/Anim/Montages");
  UObject* swing = build_.Object(world_->MeleeClass(), u"AM_Swing", package);
  UObject* getUp = build_.Object(world_->MeleeClass(), u"AM_GetUp_Front", package);
  world_->ActiveMontage = swing;
  // The positions move on by 0.2 s per tick of 0.25 s, which passes for normal playback. Current
  // therefore keeps 0.2, the position at which the montage was first seen.
  for (float position : {0.2f, 0.4f, 0.6f}) {
    world_->MontagePosition = position;
    Tick(parts.Pawn);
  }
  EXPECT_EQ(entry.Montage.Current, (MovementControl::MontageData{swing, 0.2f})) << "an undisturbed montage keeps its start";
  world_->MontagePosition = 0.5f;
  Tick(parts.Pawn);
  EXPECT_EQ(entry.Montage.Current, (MovementControl::MontageData{swing, 0.5f})) << "seeking back";
  // From 0.5 to 1.2 is a step of 0.7 s within one tick of 0.25 s, too much for playback. It is
  // reported as a new start, as the step back before it was.
  world_->MontagePosition = 1.2f;
  Tick(parts.Pawn);
  EXPECT_EQ(entry.Montage.Current, (MovementControl::MontageData{swing, 1.2f})) << "skipping ahead";

  world_->ActiveMontage = nullptr;
  Actions();
  entry.Montage.Forced = MovementControl::MontageData{swing, 0.75f};
  // Two ticks with one expected call: an unchanged forced montage is not started again.
  Tick(parts.Pawn, 2);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Anim Montage_Play AM_Swing rate=1 start=0.75 stopAll=1"});
  entry.Montage.Forced = MovementControl::MontageData{getUp, 0.0f};
  Tick(parts.Pawn);
  EXPECT_TRUE(Actions().empty()) << "a get-up montage is never played on a puppet";
  EXPECT_TRUE(entry.IsMontageIgnored(getUp));
  EXPECT_FALSE(entry.IsMontageIgnored(swing));
}

TEST_F(MovementControls, ARisingCastRequestPlaysTheSequenceOfThePawnsCastingTag) {
  UObject* script = build_.Package(u"/Script/Plinth");
  ue::PropertySpec set{u"AnimSet", ue::PropertyKind::Struct};
  // An array header takes 16 bytes, so six of them are 96. The single variant holds six plain
  // pointers of 8 bytes, which are 48.
  set.structSize = 96;  // six arrays of sequences
  RC::Unreal::UClass* multi = build_.Class(script, u"VSpellCastMultiAnimInstance", nullptr, {set});
  ue::PropertySpec single{u"AnimSet", ue::PropertyKind::Struct};
  single.structSize = 48;  // six sequences
  RC::Unreal::UClass* singleClass = build_.Class(script, u"VSpellCastSingleAnimInstance", nullptr, {single});
  auto parts = world_->Spawn(u"Mage");
  UObject* layer = build_.Object(singleClass, u"SpellCastSingle", parts.Anim);
  world_->SetObjectArray(parts.Mesh, world_->MeshClass(), u"LinkedInstances", {layer});
  UObject* sequences[6];
  for (int i = 0; i < 6; ++i) {
    sequences[i] = build_.Object(world_->MeleeClass(), std::u16string(u"Cast") + char16_t(u'0' + i));
    world_->Field<UObject*>(layer, u"AnimSet")[i] = sequences[i];
  }
  // The pawn is registered after its layer and sequences are in place, so that they are there when
  // the entry is set up.
  Add(parts.Pawn);
  MovementEntry& entry = EntryOf(parts.Pawn);
  auto* tags = world_->Field<Brig::Unreal::FGameplayTagContainer>(parts.Pawn, u"GameplayTags");
  // Target.Right is added first on purpose. The expected Cast2 belongs to Self.Left, so the choice
  // follows the resolver's own order and not the order of the tags on the pawn.
  for (const char16_t* tag : {u"Actor.Action.Casting.Target.Right", u"Actor.Action.Casting.Self.Left"}) {
    Keel::Control::EngineArrayOps::Add(
        tags->GameplayTags, Brig::Unreal::FGameplayTag{RC::Unreal::FName(reinterpret_cast<const RC::CharType*>(tag), RC::Unreal::FNAME_Add)});
  }
  world_->TakeCalls();
  ClearLines();

  entry.CastingRequest.Forced = true;
  // The request stays true for both ticks, but the sequence plays once, because it is the change
  // to true that starts it.
  Tick(parts.Pawn, 2);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Anim PlaySlot Cast2 slot=UpperBody blend=0.1/0.1 rate=1 loops=1 trigger=-1 start=0"})
      << "Self.Left before Target.Right, once per rising request";
  entry.CastingRequestQueue.Start(3);
  entry.CastingRequestQueue.Offer(4, 1);
  Tick(parts.Pawn);
  EXPECT_EQ(Actions().size(), 1u) << "and once per queued request";

  UObject* multiLayer = build_.Object(multi, u"SpellCastMulti", parts.Anim);
  UObject* other = build_.Object(world_->MeleeClass(), u"Elsewhere", parts.Anim);
  ClearLines();
  // Three calls give two lines: the first is logged as if no tag had matched, the second names the
  // class of the unsuitable layer, and a null layer is passed over in silence.
  EXPECT_EQ(magic_->ResolveCastSequence(parts.Pawn, multiLayer), nullptr) << "the chosen array is empty";
  EXPECT_EQ(magic_->ResolveCastSequence(parts.Pawn, other), nullptr);
  EXPECT_EQ(magic_->ResolveCastSequence(parts.Pawn, nullptr), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[MagicControl] ResolveCastSequence: no Actor.Action.Casting.* tag matched on Mage.",
                         "3|[MagicControl] ResolveCastSequence: SpellCast layer MeleeAttackLayer_C of Mage is neither "
                         "the single nor the multi anim instance."}));
  RC::Unreal::FMemory::Free(tags->GameplayTags.Data);
  tags->GameplayTags = {};
}

TEST_F(MovementControls, AMissingControllerLeavesItsParametersOutAndIsLoggedOnce) {
  // The controller is taken away before the pawn is registered, because an entry decides at its
  // construction which parameters are valid.
  auto parts = world_->Spawn(u"Lonely", false);
  world_->SetObject(parts.Pawn, world_->PawnClass(), u"Controller", nullptr);
  ClearLines();
  Add(parts.Pawn);
  MovementEntry& entry = EntryOf(parts.Pawn);
  EXPECT_FALSE(entry.AllowStrafe.Valid);
  EXPECT_FALSE(entry.ControlRotation.Valid);
  EXPECT_FALSE(entry.IsMoving.Valid) << "no layers: not valid, nothing logged";
  EXPECT_TRUE(entry.YawRotationDelta.Valid);
  // The message holds the pawn's address, so the expected text has to be built at run time.
  const std::string controllerLine = fmt::format("4|[MOVE]: Actor {} does not have a controller",
                                                 static_cast<const void*>(parts.Pawn));
  int count = 0;
  // Whole lines are compared, so other lines from the construction do not count. Several
  // parameters depend on the controller, yet the line may come once.
  for (const std::string& line : Lines()) count += line == controllerLine ? 1 : 0;
  EXPECT_EQ(count, 1);
  ClearLines();
  EXPECT_NO_THROW(Tick(parts.Pawn, 3));
}

// ---- animation playback ----

TEST_F(MovementControls, PlaybackFillsTheEngineBlocksAndReportsEveryFailure) {
  auto parts = world_->Spawn(u"Dancer");
  UObject* sequence = build_.Object(world_->MeleeClass(), u"Twirl");
  world_->TakeCalls();
  ClearLines();
  // A path that is not loaded still leads to a Montage_Play call, with null as the montage and a
  // warning in the log. Without an anim instance there is no object to call, so the next two calls
  // end in an error line alone.
  playback_.PlayMontage(parts.Anim, HLY_W("/Game/Anim/NotLoaded.NotLoaded"), 1.25f, 0.5f, false);
  playback_.PlayMontage(nullptr, HLY_W("/Game/Anim/X.X"), 1, 0, true);
  playback_.MontagePlay(nullptr, nullptr, 1, 0, true);
  // A null sequence is dropped without a call and without a line, which is why neither list below
  // mentions it.
  playback_.PlaySlotAnimationAsDynamicMontage(parts.Anim, nullptr, HLY_W("UpperBody"), 1);
  playback_.PlaySlotAnimationAsDynamicMontage(parts.Anim, sequence, HLY_W("FullBody"), 0.75f);
  EXPECT_EQ(world_->TakeCalls(), (std::vector<std::string>{
                                     "Anim Montage_Play null rate=1.25 start=0.5 stopAll=0",
                                     "Anim PlaySlot Twirl slot=FullBody blend=0.1/0.1 rate=0.75 loops=1 trigger=-1 start=0"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[ANIM] Asset not currently loaded.",
                         "3|[ANIM] PlayMontage: Montage asset not found for path '/Game/Anim/NotLoaded.NotLoaded'",
                         "4|[ANIM] PlayMontage: AnimInstance is null, cannot play montage '/Game/Anim/X.X'",
                         "4|[ANIM] PlayMontage: AnimInstance is null, cannot play montage"}));

  world_->MontagePosition = 2.5f;
  EXPECT_EQ(playback_.GetMontagePosition(parts.Anim, sequence), 2.5f);
  ClearLines();
  EXPECT_EQ(playback_.GetMontagePosition(nullptr, sequence), 0.0f);
  // A pawn is a valid object but has no such function. Both failures answer 0, so the log is what
  // tells them apart from a montage at its start.
  EXPECT_EQ(playback_.GetMontagePosition(parts.Pawn, sequence), 0.0f);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[FuncCaller] Object is null",
                         "4|[FuncCaller] Failed to find function Montage_GetPosition on object: " +
                             hly::U8(parts.Pawn->GetFullName())}));
}

TEST_F(MovementControls, AThrowingAnimationFunctionIsLoggedAndAnswersZero) {
  UObject* script = build_.Package(u"/Script/Plinth");
  RC::Unreal::UClass* cls = build_.Class(script, u"BrokenAnimInstance", nullptr, {});
  // The function exists and is found, unlike in the test before. The exception comes from inside
  // it and must not reach the caller of GetMontagePosition().
  build_.Function(cls, u"Montage_GetPosition", {{u"Montage", ue::PropertyKind::Object}, {u"ReturnValue", ue::PropertyKind::Float}},
                  [](UObject*, void*) { throw std::runtime_error("pose buffer lost"); }, u"ReturnValue");
  UObject* broken = build_.Object(cls, u"Broken");
  EXPECT_EQ(playback_.GetMontagePosition(broken, nullptr), 0.0f);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=Montage_GetPosition what=pose buffer lost"});
}

// ---- animation sync ----

namespace anim_comp = Hly::ECS::Components;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::LowLevel::AllocatorKind;

// The two animation components with their lists created (and released with the fixture).
struct AnimationData {
  AnimationData() {
    // The component is zeroed before the lists are created. The other way round, the zeroing would
    // wipe their handles and the memory behind them would be lost.
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    // The lists are created for 8 samples. The test of a full list fills exactly that many.
    for (auto* list : {&state._animActionSamples, &state._castingRequestSamples, &state._meleeMontageSamples}) {
      *list = anim_comp::NativeList<anim_comp::SequencedSample>(8, AllocatorKind::Cpp);
    }
    for (auto* list : TagLists()) *list = anim_comp::NativeList<NativeString256>(8, AllocatorKind::Cpp);
  }
  ~AnimationData() {
    for (auto* list : {&state._animActionSamples, &state._castingRequestSamples, &state._meleeMontageSamples}) {
      // One test disposes a list itself to provoke an error, so a list may be gone by now and must
      // not be disposed twice.
      if (list->IsCreated()) list->Dispose();
    }
    for (auto* list : TagLists()) {
      if (list->IsCreated()) list->Dispose();
    }
  }
  std::vector<anim_comp::NativeList<NativeString256>*> TagLists() {
    return {&state._gameplayTags, &state._animTags, &state._lastAnimTags, &state._attackingTags, &state._blockingTags,
            &state._equipUnequipTags};
  }
  anim_comp::AnimationMovementComponent movement{};
  anim_comp::AnimationStateComponent state;
  std::unique_ptr<anim_comp::LocalInterpolationComponent<anim_comp::AnimationMovementComponent>> interpolation{
      new anim_comp::LocalInterpolationComponent<anim_comp::AnimationMovementComponent>{}};
};

NativeString256 AnimWide(const char* text) { return NativeString256(text, true); }
NativeString256 AnimNarrow(const std::string& text) { return NativeString256(text, false); }
std::string AnimTextOf(const NativeString256& text) { return text.ToManaged(); }

// Runs the animation sync over one entity on top of the movement fixture. The two meet in the
// actor's entry: the sync sets its forced values and reads its current ones, and Tick() carries
// them to the pawn and back.
class AnimationSync : public MovementControls {
 protected:
  // One update of one entity. System and local component are new on every call, so a test that
  // runs it twice sees just what the entry and the given data kept. The 17 and 3 of the metadata
  // and the entity number 42 turn up in expected log lines.
  void Run(hly::test::ScriptedPolicy& policy, UObject* actor, AnimationData& data) {
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::AnimationSyncSystem system(classes_, *movement_, slot);
    Hly::ECS::Systems::AnimationSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    anim_comp::MappingComponent mapping{actor};
    Hly::ECS::MetadataComponent metadata{{17, 3}, 0, 0};
    anim_comp::LocalAnimationComponent local{};
    block.Update(block.Context, &metadata, &mapping, data.interpolation.get(), &data.movement, &data.state, &local, 42);
  }
  // A pawn found in the world: its values are read at once.
  hly::test::PawnWorld::Parts FoundPawn() {
    hly::test::PawnWorld::Parts parts = world_->Spawn(u"Puppet");
    Add(parts.Pawn, ActorTypeId::Npc, false);
    world_->TakeCalls();
    ClearLines();
    return parts;
  }
  Brig::Unreal::UClassCache classes_;
};

TEST_F(AnimationSync, BothPoliciesForceTheDataAndCopyTheGameBackInOneCall) {
  auto parts = world_->Spawn(u"Puppet");
  *world_->Field<float>(parts.Pawn, u"YawRotationDelta") = 5.0f;
  world_->SetBit(parts.Movement, u"bWantsToRun", false);
  Add(parts.Pawn, ActorTypeId::Npc, false);
  MovementEntry& entry = EntryOf(parts.Pawn);
  AnimationData data;
  data.interpolation->Current._yawRotationDelta = 12.0f;
  data.interpolation->Current._controlRotation = 90.0f;
  data.state._wantsToRun = true;
  hly::test::ScriptedPolicy both({true}, {false}, {true});
  Run(both, parts.Pawn, data);
  // The log of the policy's questions: three of them, asked once each and in this order.
  EXPECT_EQ(both.asked, "EAG");
  EXPECT_EQ(entry.YawRotationDelta.Forced, 12.0f);
  EXPECT_FALSE(entry.YawRotationDelta.ForceOnce) << "a policy copy stays forced";
  // The data holds a single angle, and it becomes the yaw of the rotator while pitch and roll are
  // 0.
  EXPECT_EQ(entry.ControlRotation.Forced, (Keel::Control::EngineRotator{0, 90, 0}));
  EXPECT_EQ(entry.WantsToRun.Forced, true);
  // No tick ran since Add(), so the entry still holds the 5 read from the pawn. The 12 forced in
  // the same call does not show up here.
  EXPECT_EQ(data.movement._yawRotationDelta, 5.0f) << "the game's last value comes back";
  EXPECT_NE(data.movement._dirtyMask & (1u << 9), 0u);
  EXPECT_FALSE(data.state._wantsToRun) << "the state too";
  EXPECT_NE(data.state._dirtyMask & (1u << 7), 0u);
}

TEST_F(AnimationSync, AnApiWriteIsAppliedOnceAndOnlyForAMovementMask) {
  auto parts = FoundPawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  struct Case {
    const char* name;
    std::uint64_t movementMask, stateMask;
    bool applied;
    std::uint64_t stateMaskAfter;
  };
  // An API write is carried out when the movement mask is set, and both masks are then cleared. A
  // state mask alone applies nothing and is left standing, so the write is not lost.
  for (const Case c : {Case{"movement mask", 1u << 9, 1u << 7, true, 0}, Case{"state mask alone", 0, 1u << 7, false, 1u << 7}}) {
    // Both cases use the same entry, so what the first one forced has to go before the second one
    // is judged.
    entry.ClearForcedParams();
    AnimationData data;
    data.interpolation->Current._yawRotationDelta = 7.0f;
    data.movement._apiMask = c.movementMask;
    data.state._apiMask = c.stateMask;
    hly::test::ScriptedPolicy api({false}, {true}, {false});
    ClearLines();
    Run(api, parts.Pawn, data);
    EXPECT_EQ(entry.YawRotationDelta.Forced.has_value(), c.applied) << c.name;
    EXPECT_EQ(entry.YawRotationDelta.ForceOnce, c.applied) << c.name;
    EXPECT_EQ(data.movement._apiMask, 0u) << c.name;
    EXPECT_EQ(data.state._apiMask, c.stateMaskAfter) << c.name;
    EXPECT_EQ(Lines(), c.applied ? std::vector<std::string>{"0|[SYNC] api animation applied to Puppet"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(AnimationSync, AnEntityWithoutAnEntryOrWithABrokenListIsReportedAndSkipped) {
  auto parts = world_->Spawn(u"Stranger");
  AnimationData data;
  hly::test::ScriptedPolicy toGame({true});
  Run(toGame, parts.Pawn, data);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[SYNC] netId=NetworkId[PlayerId[3], 17] has no ActorControlEntry, skipping."});
  Add(parts.Pawn);
  // Touching a disposed list throws inside the update. The exception is caught there and logged
  // with the entity, so the caller does not see it.
  data.state._animActionSamples.Dispose();
  ClearLines();
  Run(toGame, parts.Pawn, data);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[AnimationSyncSystem] Exception in Update for entity RawEntity[42]: NativeList is not created"});
}

TEST_F(AnimationSync, SampleStreamsStartAtTheNewestSampleAndAppendWithTheNextSequence) {
  auto parts = FoundPawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  AnimationData data;
  hly::test::ScriptedPolicy toGame({true});
  // The newest of these, 7, becomes the starting point. What was in the list before an entity was
  // first seen is old news and would otherwise be played late.
  for (std::uint8_t seq : {5, 6, 7}) data.state._animActionSamples.Add({seq, 9});
  Run(toGame, parts.Pawn, data);
  EXPECT_TRUE(entry.AnimActionQueue.Started());
  EXPECT_TRUE(entry.AnimActionQueue.Empty()) << "what was there when first seen is not replayed";
  data.state._animActionSamples.RemoveAt(0);
  // The list is now 6, 7, 8, 78. 6 and 7 are not ahead of the starting point, 8 is taken, and 78
  // is 70 ahead of 8 and so outside the window of 64.
  data.state._animActionSamples.Add({8, 3});
  data.state._animActionSamples.Add({78, 4});  // 70 ahead
  Run(toGame, parts.Pawn, data);
  ASSERT_EQ(entry.AnimActionQueue.Size(), 1u);
  EXPECT_EQ(entry.AnimActionQueue.Pop(), 3);

  // Back to data: a changed action with a full list drops the oldest sample; 255 is followed by 0.
  AnimationData back;
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and the loop would not end.
  for (int seq = 248; seq <= 255; ++seq) back.state._animActionSamples.Add({static_cast<std::uint8_t>(seq), 1});
  *world_->Field<std::uint8_t>(parts.Pawn, u"CorvaleAnimAction") = 6;
  // The sync reads the entry and not the pawn, so the changed action needs a tick to get there.
  Tick(parts.Pawn);
  hly::test::ScriptedPolicy toData({false}, {false}, {true});
  Run(toData, parts.Pawn, back);
  ASSERT_EQ(back.state._animActionSamples.Count(), 8);
  // The list was full with 248 to 255. 248 made room, and the new sample got 255 + 1, which is 0
  // in eight bits.
  EXPECT_EQ(back.state._animActionSamples[0].Seq, 249);
  EXPECT_EQ(back.state._animActionSamples[7].Seq, 0);
  EXPECT_EQ(back.state._animActionSamples[7].Value, 6);
  EXPECT_EQ(back.state._currentAnimAction, 6);
  EXPECT_EQ(back.state._dirtyMask & 0x6u, 0x6u);
}

TEST_F(AnimationSync, MeleeCombosAreQueuedOnlyForAHitAndMontagesOnlyWhenTheyResolve) {
  auto parts = FoundPawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  UObject* package = build_.Package(u"/Game/Anim/Combat");
  UObject* slash = build_.Object(world_->MeleeClass(), u"AS_Slash", package);
  world_->SetObjectArray(parts.Melee, world_->MeleeClass(), u"LayerData", {slash});
  *world_->Field<float>(parts.Melee, u"AnimLayerPlayRate") = 1.25f;
  hly::test::ScriptedPolicy toData({false}, {false}, {true});
  struct Case {
    const char* name;
    std::int32_t combo;
    std::uint64_t bits;
    int samples;
    std::vector<std::string> lines;
  };
  // Without a hit just bit 42 is marked. A hit marks the other four bits too and appends one
  // sample, so a receiver can tell a new attack from the mere presence of a weapon.
  const Case cases[] = {
      {"combo index 0", 0, 1ull << 42, 0, {}},
      {"a hit", 2, (1ull << 42) | (1ull << 43) | (1ull << 44) | (1ull << 3) | (1ull << 45), 1,
       {"0|[Mirror] CopyMeleeAttacksToData: Queued melee combo[2]=AS_Slash (rate=1.25)"}},
  };
  for (const Case& c : cases) {
    // Set directly instead of through attacks. The tick after it sees no new action, so the
    // counter keeps this value.
    entry.comboHitIndex = c.combo;
    Tick(parts.Pawn);
    AnimationData data;
    ClearLines();
    Run(toData, parts.Pawn, data);
    EXPECT_EQ(data.state._dirtyMask & ((1ull << 42) | (1ull << 43) | (1ull << 44) | (1ull << 3) | (1ull << 45)), c.bits)
        << c.name;
    EXPECT_TRUE(data.state._hasMeleeWeapon) << c.name;
    EXPECT_EQ(data.state._meleeMontageSamples.Count(), c.samples) << c.name;
    std::vector<std::string> mirror;
    for (const std::string& line : Lines()) {
      if (line.find("[Mirror]") != std::string::npos) mirror.push_back(line);
    }
    EXPECT_EQ(mirror, c.lines) << c.name;
    if (c.samples == 1) {
      EXPECT_EQ(AnimTextOf(data.state._meleeSequenceName), "/Game/Anim/Combat.AS_Slash") << c.name;
    }
  }

  AnimationData montage;
  montage.state._montageName = AnimNarrow("/Game/Anim/Nowhere.AM_Missing");
  montage.state._montagePosition = 0.5f;
  // Marks the montage as changed in the data for the way to the game.
  montage.state._dirtyMask = 1ull << 46;
  hly::test::ScriptedPolicy toGame({true});
  Run(toGame, parts.Pawn, montage);
  EXPECT_FALSE(entry.Montage.Forced.has_value()) << "a name that resolves to nothing forces nothing";
  // The path is taken from the object itself, so it is in the form the lookup understands and the
  // same run now finds slash.
  montage.state._montageName = AnimNarrow(hly::U8(Keel::Control::GetObjectPathName(slash)));
  Run(toGame, parts.Pawn, montage);
  EXPECT_EQ(entry.Montage.Forced, (MovementControl::MontageData{slash, 0.5f}));
}

TEST_F(AnimationSync, TagsGoToTheGameWithTheirParentsAndComeBackOnlyWhenTheGameChangedThem) {
  auto parts = FoundPawn();
  MovementEntry& entry = EntryOf(parts.Pawn);
  AnimationData data;
  data.state._gameplayTags.Add(AnimWide("A.B.C"));
  data.state._gameplayTags.Add(AnimWide("A.D"));
  data.state._dirtyMask = 1ull << 10;
  hly::test::ScriptedPolicy toGame({true});
  Run(toGame, parts.Pawn, data);
  const auto names = [](const std::vector<Brig::Unreal::FGameplayTag>& tags) {
    std::vector<std::string> out;
    for (const auto& tag : tags) out.push_back(hly::U8(tag.TagName.ToString()));
    return out;
  };
  EXPECT_EQ(names(entry.GameplayTags.Forced), (std::vector<std::string>{"A.B.C", "A.D"}));
  // The parents are listed from the nearest upwards: A.B.C gives A.B and A. The parent of A.D is A
  // again, and it is not listed twice.
  EXPECT_EQ(names(entry.GameplayParentTags.Forced), (std::vector<std::string>{"A.B", "A"}));
  EXPECT_TRUE(entry.GameplayTags.ForcedEngaged && entry.GameplayParentTags.ForcedEngaged);
  // The first tick writes the tags and reads them back as a change. After the second the last two
  // reads are equal, so the run below has nothing to copy.
  Tick(parts.Pawn, 2);

  AnimationData back;
  hly::test::ScriptedPolicy toData({false}, {false}, {true});
  Run(toData, parts.Pawn, back);
  EXPECT_EQ(back.state._dirtyMask & (1ull << 10), 0u) << "unchanged since the read before";
  // Otherwise the next tick would write the forced tags again and undo the removal below, and the
  // game would seem unchanged.
  entry.ClearForcedParams();
  auto* tags = world_->Field<Brig::Unreal::FGameplayTagContainer>(parts.Pawn, u"GameplayTags");
  Keel::Control::EngineArrayOps::RemoveAt(tags->GameplayTags, 0);
  Tick(parts.Pawn);
  Run(toData, parts.Pawn, back);
  ASSERT_EQ(back.state._gameplayTags.Count(), 1);
  EXPECT_EQ(AnimTextOf(back.state._gameplayTags[0]), "A.D");
  EXPECT_NE(back.state._dirtyMask & (1ull << 10), 0u);
  // Both arrays were filled through the engine's allocator, so the test gives them back there and
  // then resets the container that still points to them.
  RC::Unreal::FMemory::Free(tags->GameplayTags.Data);
  RC::Unreal::FMemory::Free(tags->ParentTags.Data);
  *tags = {};
}

TEST_F(AnimationSync, AGaitTheGameKeptLeavesTheComponentAlone) {
  auto parts = FoundPawn();
  *world_->Field<RC::Unreal::FName>(parts.Movement, u"CurrentGait") = RC::Unreal::FName(HLY_W("Walk"), RC::Unreal::FNAME_Add);
  Tick(parts.Pawn);
  AnimationData data;
  hly::test::ScriptedPolicy toData({false}, {false}, {true});
  Run(toData, parts.Pawn, data);
  EXPECT_EQ(AnimTextOf(data.state._currentGait), "Walk");
  // A second read of the same gait. It makes the last two reads equal, which is the condition for
  // leaving the component alone.
  Tick(parts.Pawn);
  // Stands for a value that arrived in the data meanwhile. If the sync compared the game with the
  // component and not with its own previous read, Walk would overwrite it.
  data.state._currentGait = AnimWide("Sprint");
  data.state._dirtyMask = 0;
  Run(toData, parts.Pawn, data);
  EXPECT_EQ(AnimTextOf(data.state._currentGait), "Sprint") << "unchanged in the game since the previous read";
  EXPECT_EQ(data.state._dirtyMask & (1ull << 15), 0u);
}

}  // namespace
