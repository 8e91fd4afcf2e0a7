// The hook control: groups, ids, tracking and the fan-out of the actor tick and the animation update
// from the game's ProcessEvent.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/HookControl.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"

namespace {

namespace ue = hly::standin::ue;
using Keel::Control::HookControl;
using RC::Unreal::UClass;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

// Builds a small reflected world: an actor class with a tick and one other event, an animation
// class with a PairedPawn property, and a bare animation class without it. The tests send events
// through ProcessEvent and look at callbacks, pins and log lines.
class HookControlTest : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    registryStorage_.emplace();
    actorClass_ = build_.Class(engine_, u"Actor", nullptr);
    tick_ = build_.Function(actorClass_, u"ReceiveTick", {{u"DeltaSeconds", ue::PropertyKind::Float}});
    // Serves as the counterexample: an event on the same actor that must not be taken for a tick.
    other_ = build_.Function(actorClass_, u"ReceiveBeginPlay", {});
    animClass_ = build_.Class(engine_, u"HumanoidAnimInstance", nullptr,
                              {{u"PairedPawn", ue::PropertyKind::Object, -1, 1, actorClass_}});
    update_ = build_.Function(animClass_, u"BlueprintUpdateAnimation", {{u"DeltaTimeX", ue::PropertyKind::Float}});
    // Has an update function of the same name but no PairedPawn, so looking the property up on its
    // instances finds nothing.
    bareAnimClass_ = build_.Class(engine_, u"BareAnimInstance", nullptr);
    bareUpdate_ = build_.Function(bareAnimClass_, u"BlueprintUpdateAnimation", {{u"DeltaTimeX", ue::PropertyKind::Float}});
    first_ = build_.Object(actorClass_, u"First");
    second_ = build_.Object(actorClass_, u"Second");
  }
  // The tick's parameter block is a single float, so the address of a local float serves as the
  // whole block.
  void Tick(UObject* actor) {
    float delta = 0.016f;
    actor->ProcessEvent(tick_, &delta);
  }
  // The name matters to the caller, because the tests tell one blueprint from another by the
  // instance's object name.
  UObject* AnimInstance(const std::u16string& name, UObject* pawn) {
    UObject* instance = build_.Object(animClass_, name);
    properties_.SetObjectValue(instance, u"PairedPawn", pawn);
    return instance;
  }

  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  std::optional<Keel::ProcessEventCallbackRegistry> registryStorage_;  // after the stand-in's reset
  void TearDown() override {
    // The registry goes before the base fixture tears down the world it belongs to, the reverse of
    // the order in SetUp.
    registryStorage_.reset();
    EngineWorldFixture::TearDown();
  }
  UClass* actorClass_ = nullptr;
  UClass* animClass_ = nullptr;
  UClass* bareAnimClass_ = nullptr;
  UFunction* tick_ = nullptr;
  UFunction* other_ = nullptr;
  UFunction* update_ = nullptr;
  UFunction* bareUpdate_ = nullptr;
  UObject* first_ = nullptr;
  UObject* second_ = nullptr;
};

// Group and callback ids both start at 1, which leaves 0 free to mean refused. Callback ids are
// shared by the groups: group 1 gets id 1, three refusals use none up, and group 2 gets id 2.
TEST_F(HookControlTest, IdsCountAcrossGroupsAndInvalidGroupsAreRefused) {
  HookControl hooks(properties_, *registryStorage_);
  EXPECT_EQ(hooks.CreateGroup(), 1u);
  EXPECT_EQ(hooks.CreateGroup(), 2u);
  EXPECT_EQ(hooks.AddCallback(1, [](UObject*) {}), 1u);
  EXPECT_EQ(hooks.AddCallback(0, [](UObject*) {}), 0u);
  EXPECT_EQ(hooks.AddCallback(3, [](UObject*) {}), 0u);
  EXPECT_EQ(hooks.AddCallback(2, nullptr), 0u) << "empty: refused without a line, no id used";
  EXPECT_EQ(hooks.AddCallback(2, [](UObject*) {}), 2u);
  // Each of these four calls is refused with one line: a null actor as a warning of level 3, an
  // unknown group as level 4.
  hooks.TrackActor(1, nullptr);
  hooks.TrackActor(9, first_);
  hooks.UntrackActor(1, nullptr);
  hooks.UntrackActor(0, first_);
  // The actor was only ever passed with invalid groups, so no pin may have been taken on it.
  EXPECT_EQ(Keel::Control::PinCount(first_), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[HookControl] Invalid callback group ID: 0",
                         "4|[HookControl] Invalid callback group ID: 3",
                         "3|[HookControl] Attempted to add null actor to tracking list.",
                         "4|[HookControl] Invalid callback group ID: 9",
                         "3|[HookControl] Attempted to remove null actor from tracking list.",
                         "4|[HookControl] Invalid callback group ID: 0"}));
}

// Callbacks run by group id and, within a group, in the order they were added. Tracking is counted
// per group, and each tracked actor stays pinned until its count there reaches zero.
TEST_F(HookControlTest, TicksReachTheGroupsThatTrackTheActorInGroupOrder) {
  HookControl hooks(properties_, *registryStorage_);
  hooks.Install();
  hooks.Install();  // nothing more registered
  std::vector<std::string> seen;
  const std::uint64_t one = hooks.CreateGroup(), two = hooks.CreateGroup();
  // Group two gets its callback first, so the expected order below can only come from the group
  // ids and not from the order of adding.
  hooks.AddCallback(two, [&](UObject* a) { seen.push_back("two:" + hly::U8(a->GetName())); });
  hooks.AddCallback(one, [&](UObject* a) { seen.push_back("one:" + hly::U8(a->GetName())); });
  hooks.AddCallback(one, [&](UObject*) { seen.push_back("one again"); });
  hooks.TrackActor(one, first_);
  hooks.TrackActor(two, first_);
  hooks.TrackActor(one, second_);
  // A second tracking of the same actor in the same group, which needs a second untrack further
  // down.
  hooks.TrackActor(one, second_);
  Tick(first_);
  first_->ProcessEvent(other_, nullptr);
  // One tick gives three entries. A double registration by the second Install would give six, and
  // the other event must add none.
  EXPECT_EQ(seen, (std::vector<std::string>{"one:First", "one again", "two:First"}));
  EXPECT_TRUE(first_->IsRooted());
  EXPECT_EQ(Keel::Control::PinCount(first_), 2) << "one pin per group";

  // Tracked twice: still heard after one untrack, released after the second.
  seen.clear();
  hooks.UntrackActor(one, second_);
  Tick(second_);
  // The two entries are the two callbacks of group one, each run once; group two does not track
  // this actor.
  EXPECT_EQ(seen.size(), 2u);
  hooks.UntrackActor(one, second_);
  EXPECT_EQ(Keel::Control::PinCount(second_), 0);
  Tick(second_);
  EXPECT_EQ(seen.size(), 2u) << "an untracked actor's tick runs nothing";
  ClearLines();
  // An untrack too many is reported with the group and the actor's name, and changes no count.
  hooks.UntrackActor(one, second_);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[HookControl] Attempted to remove actor from group 1 that was not being tracked: Second"});
}

// An exception must not travel out of the dispatch into the game's ProcessEvent. Each callback is
// caught on its own, so a failing one costs neither the game nor the callbacks behind it.
TEST_F(HookControlTest, AThrowingCallbackStopsAtTheDispatchAndTheOthersRun) {
  HookControl hooks(properties_, *registryStorage_);
  hooks.Install();
  const std::uint64_t group = hooks.CreateGroup();
  int after = 0;
  hooks.AddCallback(group, [](UObject*) { throw std::out_of_range("Array index out of bounds: -1 from an array of size 3"); });
  // Not derived from std::exception, so there is no message to log and the line says unknown
  // exception instead.
  hooks.AddCallback(group, [](UObject*) { throw 42; });
  hooks.AddCallback(group, [&](UObject*) { ++after; });
  hooks.TrackActor(group, first_);
  Tick(first_);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "4|[HookControl] Callback 1 of group 1 threw in DispatchPostReceiveTick: Array index out of "
                         "bounds: -1 from an array of size 3",
                         "4|[HookControl] Callback 2 of group 1 threw in DispatchPostReceiveTick: unknown exception"}));
}

// First checks the null guards of the dispatches directly, then sends updates through
// ProcessEvent, where unsuitable instances must be filtered out before a dispatch sees them.
TEST_F(HookControlTest, AnimationUpdatesNeedAPairedPawnAndTheRightBlueprint) {
  HookControl hooks(properties_, *registryStorage_);
  hooks.Install();
  hooks.CreateGroup();
  hooks.TrackActor(1, first_);
  float delta = 0.016f;
  // Nothing adds animation callbacks; dispatches with null arguments only log. Drive the public
  // dispatches directly for the null checks.
  hooks.DispatchPreAnimBlueprintUpdate(first_, nullptr);
  hooks.DispatchPreAnimBlueprintUpdate(nullptr, first_);
  hooks.DispatchPostAnimBlueprintUpdate(first_, nullptr);
  hooks.DispatchPostAnimBlueprintUpdate(nullptr, first_);
  hooks.DispatchPreReceiveTick(nullptr);
  hooks.DispatchPostReceiveTick(nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|[HookControl] Received null anim instance pointer in DispatchPreAnimBlueprintUpdate.",
                         "3|[HookControl] Received null actor pointer in DispatchPreAnimBlueprintUpdate.",
                         "3|[HookControl] Received null anim instance pointer in DispatchPostAnimBlueprintUpdate.",
                         "3|[HookControl] Received null actor pointer in DispatchPostAnimBlueprintUpdate.",
                         "3|[HookControl] Received null actor pointer in DispatchPreReceiveTick.",
                         "3|[HookControl] Received null actor pointer in DispatchPostReceiveTick."}));
  ClearLines();
  // Through ProcessEvent: an instance without the property, with it null, or of another blueprint
  // never reaches a dispatch (which would log for a null pawn); none of these logs anything.
  UObject* bare = build_.Object(bareAnimClass_, u"TABP_Blink_Humanoid_C");
  // Blueprint name and class are varied separately: here the name is one that is used below with a
  // pawn, but the class lacks the property.
  bare->ProcessEvent(bareUpdate_, &delta);
  AnimInstance(u"TABP_Blink_Humanoid_C", nullptr)->ProcessEvent(update_, &delta);
  // The reverse case: the property is there and holds a tracked pawn, but the blueprint's name is
  // a different one.
  AnimInstance(u"ABP_Other_C", first_)->ProcessEvent(update_, &delta);
  // Here instance and pawn are both non-null, so a dispatch has nothing to complain about, and
  // with no animation callbacks added it stays silent.
  AnimInstance(u"TABP_Blink_Humanoid_C", first_)->ProcessEvent(update_, &delta);
  AnimInstance(u"ABP_Reverse_ThirdPerson_Humanoid_C", first_)->ProcessEvent(update_, &delta);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

}  // namespace
