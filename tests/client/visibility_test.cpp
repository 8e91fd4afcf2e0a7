// The visibility control measures tracked characters on the KSR thread's frames; the update system
// copies the value into the entity's component through its binding block.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "client/controls/VisibilityControl.h"
#include "client/sync/VisibilityUpdateSystem.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace visibility_test {

using hly::test::FakeKsrEngine;
using Keel::Control::ActorTypeId;
using Keel::Control::UObject;

// Plays the spawn system's part: it keeps the callbacks the control registers, and the tests fire
// them to start and stop tracking.
class VisibilityTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    // The handlers must be in place before the control is constructed below, because it registers
    // then; otherwise added_ and removed_ would stay empty and Track could not call them.
    spawns_.OnAddActorAddedCallback = [this](ActorTypeId type, Keel::Control::ActorAddedCallback cb) {
      EXPECT_EQ(type, ActorTypeId::MainCharacter);
      added_ = std::move(cb);
    };
    spawns_.OnAddActorRemovedCallback = [this](ActorTypeId type, Keel::Control::ActorRemovedCallback cb) {
      EXPECT_EQ(type, ActorTypeId::MainCharacter);
      removed_ = std::move(cb);
    };
    // A pawn that is not tracked gets a default lookup, so the answer changes as soon as Untrack
    // erases it.
    spawns_.OnLookupActor = [this](UObject* actor) {
      auto it = tracked_.find(actor);
      return it == tracked_.end() ? Keel::Control::SpawnLookup{}
                                  : Keel::Control::SpawnLookup{ActorTypeId::MainCharacter, it->second, true};
    };
    control_.emplace(gate_, spawns_);
    npc_ = engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
  }
  void TearDown() override {
    // The control uses the gate and the spawn control, so it goes while the fixture's world still
    // stands.
    control_.reset();
    KsrWorldFixture::TearDown();
  }
  // A tracked character of another player: its pawn stands for it here.
  UObject* Track(std::uint32_t refId) {
    // A made-up address that serves as a key and is not read here. The offset keeps it non-null
    // even for reference 0. The map entry is written before the callback so a lookup made from
    // inside it succeeds.
    UObject* pawn = reinterpret_cast<UObject*>(static_cast<std::uintptr_t>(0x10000 + refId));
    tracked_[pawn] = refId;
    added_(pawn, refId, true);
    return pawn;
  }
  void Untrack(UObject* pawn) {
    // Announced with id 0 while the map still holds the pawn, so a lookup during the callback can
    // still give the real id. Erasing first would take that away.
    removed_(pawn, 0, true);
    tracked_.erase(pawn);
  }

  hly::test::FakeSpawnControl spawns_;
  Keel::Control::ActorAddedCallback added_;
  Keel::Control::ActorRemovedCallback removed_;
  std::map<UObject*, std::uint32_t> tracked_;
  std::optional<Keel::Control::VisibilityControl> control_;
  void* npc_ = nullptr;
};

TEST_F(VisibilityTest, InvisibilityCountsFullyAndChameleonAsAClampedFraction) {
  struct Case {
    float invisibility;
    float chameleon;
    float expected;
  };
  // Invisibility wins over chameleon, which otherwise counts as a percentage: 30 gives 0.3, while
  // 150 and -10 are held to 1 and 0.
  const Case cases[] = {{1, 30, 1.0f}, {0, 30, 0.3f}, {0, 150, 1.0f}, {0, -10, 0.0f}, {0, 0, 0.0f}};
  std::uint32_t refId = 0xFF000100;
  for (const Case& c : cases) {
    void* actor = engine_->AddActor(refId, npc_);
    engine_->SetActorValue(actor, 47, c.invisibility);
    engine_->SetActorValue(actor, 46, c.chameleon);
    Track(refId);
    EXPECT_EQ(control_->GetVisibility(refId), 0.0f) << "nothing measured before the next engine tick";
    ++refId;
  }
  // Each case has its own actor, so one run of frames measures all five.
  Frames();
  refId = 0xFF000100;
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(control_->GetVisibility(refId), c.expected) << c.invisibility << " " << c.chameleon;
    ++refId;
  }
}

TEST_F(VisibilityTest, UnknownReferencesReadZeroAndAnUntrackedOneStaysGone) {
  // Both are tracked but give no measurement, and must read the same 0 as a reference that was
  // never tracked.
  Track(0xFF000200);  // no form here
  Track(0);           // never measured
  void* actor = engine_->AddActor(0xFF000201, npc_);
  engine_->SetActorValue(actor, 47, 1);
  UObject* pawn = Track(0xFF000201);
  Frames();
  EXPECT_EQ(control_->GetVisibility(0xFF000200), 0.0f);
  EXPECT_EQ(control_->GetVisibility(0), 0.0f);
  EXPECT_EQ(control_->GetVisibility(0xFF000999), 0.0f);
  EXPECT_EQ(control_->GetVisibility(0xFF000201), 1.0f);
  // Tracked again: the value it had is kept until the next measurement.
  added_(pawn, 0xFF000201, false);
  EXPECT_EQ(control_->GetVisibility(0xFF000201), 1.0f);
  Untrack(pawn);
  // Further frames run after the removal to show that a later pass does not bring the value back.
  Frames(2);
  EXPECT_EQ(control_->GetVisibility(0xFF000201), 0.0f);
}

TEST_F(VisibilityTest, ACharacterUntrackedDuringAPassDoesNotComeBackWithAValue) {
  void* actor = engine_->AddActor(0xFF000400, npc_);
  engine_->SetActorValue(actor, 47, 1);
  UObject* pawn = Track(0xFF000400);
  // The game thread lets it go while the KSR pass is reading it.
  engine_->OnActorValueRead = [&](const void* read, std::uint32_t) {
    // The actor's values are read one by one, so the check on tracked_ makes the removal happen at
    // the first read and not again at the next.
    if (read == actor && tracked_.count(pawn) != 0) Untrack(pawn);
  };
  Frames();
  // The callback holds references to this test's locals, so it is removed before they go out of
  // scope.
  engine_->OnActorValueRead = nullptr;
  EXPECT_EQ(control_->GetVisibility(0xFF000400), 0.0f);
  added_(pawn, 0xFF000400, true);
  EXPECT_EQ(control_->GetVisibility(0xFF000400), 0.0f) << "tracked again, it starts from nothing";
}

TEST_F(VisibilityTest, TheUpdateSystemWritesTheMeasuredValueThroughItsBlock) {
  void* actor = engine_->AddActor(0xFF000300, npc_);
  engine_->SetActorValue(actor, 46, 45);
  Track(0xFF000300);
  Frames();
  Hly::ECS::Systems::VisibilityUpdateSystem system(*control_);
  // The block is filled by the system and then used as native code would use it: the update
  // function gets the context back as its first argument.
  Hly::ECS::Systems::VisibilityUpdateSystem::NativeBinding block{};
  system.GetNativeBinding(&block);
  ASSERT_EQ(block.Context, static_cast<void*>(&system));
  struct Case {
    std::uint32_t refId;
    float expected;
  };
  for (const Case& c : {Case{0xFF000300, 0.45f}, Case{0, 0.0f}, Case{0xFF000301, 0.0f}}) {
    Hly::ECS::Components::LocalRefIdComponent ref{c.refId};
    // Starts at 0.75, which no case expects, so a 0 afterwards proves that the system wrote it and
    // did not just skip the component.
    Hly::ECS::Components::LocalVisibilityComponent visibility{0.75f};
    block.Update(block.Context, &ref, &visibility, 7);
    EXPECT_FLOAT_EQ(visibility.Visibility, c.expected) << c.refId;
  }
}

}  // namespace visibility_test
