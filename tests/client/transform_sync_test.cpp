// The transform sync system: the interpolated transform forced onto the actor's entry under the
// policy, applied once for an API write, and the actor's moves copied back under the wire-form tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/sync/TransformSyncSystem.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace transform_sync_test {

using Hly::ECS::Components::LocalInterpolationComponent;
using Hly::ECS::Components::MappingComponent;
using Hly::ECS::Components::TransformComponent;
using Hly::ECS::Systems::TransformSyncSystem;
using hly::test::ScriptedPolicy;
using RC::Unreal::UObject;

class TransformSync : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    actor_ = build_.Object(build_.Class(engine_, u"Actor", nullptr), u"Visitor");
    // Only actor_ has an entry; any other pawn gets null, which is how the last test reaches the
    // missing-entry path.
    movement_.OnFindEntry = [this](UObject* pawn) { return pawn == actor_ ? &entry_ : nullptr; };
    interpolation_.Current = {0, 0, {100, 200, -300}, 90};
  }
  // Builds a new system for each call and goes through its native binding, which must be filled
  // before Update and Context are used. Results are left in entry_, transform and the policy's
  // record of questions.
  void Run(ScriptedPolicy& policy, UObject* actor, TransformComponent& transform) {
    Hly::MappingPolicy* slot = &policy;
    TransformSyncSystem system(movement_, slot);
    TransformSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    MappingComponent mapping{actor};
    block.Update(block.Context, &metadata_, &mapping, &interpolation_, &transform, 5);
  }
  // Plays the part of the engine having read the actor. HasCurrent has to be set along with the
  // values, and yaw is the middle of the three rotation numbers.
  void ReadBack(double x, double y, double z, double yaw) {
    entry_.Location.Current = {x, y, z};
    entry_.Location.HasCurrent = true;
    entry_.Rotation.Current = {0, yaw, 0};
    entry_.Rotation.HasCurrent = true;
  }

  UObject* actor_ = nullptr;
  hly::test::FakeMovementControl movement_;
  Keel::Control::ActorControlEntry entry_;
  LocalInterpolationComponent<TransformComponent> interpolation_{};
  // The final 3 is the player id that appears in the missing-entry log line.
  Hly::ECS::MetadataComponent metadata_{{1, 2}, 1, 3};
};

TEST_F(TransformSync, ThePolicyKeepsTheInterpolatedTransformForcedAndAnApiWriteIsAppliedOnce) {
  struct Case {
    const char* name;
    std::vector<bool> e, a, g;
    std::uint8_t apiMask;
    bool forced;
    bool once;
    std::uint8_t apiMaskAfter;
    std::string asked;
    bool logged;
  };
  // The asked column pins the order of the policy questions. When E is granted, a pending API mask
  // is kept and G is not asked, even though it would answer yes. When E is refused and A is
  // granted, mask 2 is consumed: the transform is applied once and the mask drops to 0. With A
  // refused as well, mask 4 stays for later.
  const Case cases[] = {
      {"policy", {true}, {false}, {false}, 0, true, false, 0, "EAG", false},
      {"policy with an API write pending", {true}, {true}, {true}, 1, true, false, 1, "EA", false},
      {"API write", {false}, {true}, {false}, 2, true, true, 0, "EAAG", true},
      {"API allowed, nothing written", {false}, {true}, {false}, 0, false, false, 0, "EAAG", false},
      {"neither", {false}, {false}, {false}, 4, false, false, 4, "EAAG", false},
  };
  for (const Case& c : cases) {
    // Clears the forced flags of the previous row, which would otherwise make an unforced row look
    // forced.
    entry_ = {};
    ClearLines();
    ScriptedPolicy policy(c.e, c.a, c.g);
    TransformComponent transform{0, c.apiMask, {0, 0, 0}, 0};
    Run(policy, actor_, transform);
    EXPECT_EQ(policy.asked, c.asked) << c.name;
    EXPECT_EQ(transform._apiMask, c.apiMaskAfter) << c.name;
    EXPECT_EQ(entry_.Location.HasForced, c.forced) << c.name;
    EXPECT_EQ(entry_.Rotation.HasForced, c.forced) << c.name;
    if (c.forced) {
      EXPECT_EQ(entry_.Location.Forced.X, 100) << c.name;
      EXPECT_EQ(entry_.Location.Forced.Y, 200) << c.name;
      EXPECT_EQ(entry_.Location.Forced.Z, -300) << c.name;
      EXPECT_EQ(entry_.Rotation.Forced.Pitch, 0) << c.name;
      // The component holds a single angle, so it becomes the yaw while pitch and roll are forced
      // to zero.
      EXPECT_EQ(entry_.Rotation.Forced.Yaw, 90) << c.name;
      EXPECT_EQ(entry_.Rotation.Forced.Roll, 0) << c.name;
      EXPECT_EQ(entry_.Location.ApplyOnce, c.once) << c.name;
      EXPECT_EQ(entry_.Rotation.ApplyOnce, c.once) << c.name;
    }
    const std::vector<std::string> api = {"0|[SYNC] api transform applied to Visitor location=(100,200,-300)"};
    EXPECT_EQ(Lines(), c.logged ? api : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(TransformSync, TheActorsMovesReachTheComponentOnlyWhenTheWireFormTellsThemApart) {
  struct Case {
    const char* name;
    float stored[3];
    float storedYaw;
    double read[4];  // x, y, z, yaw; none when the entry read nothing yet
    bool readSomething;
    float position[3];
    float yaw;
    std::uint8_t dirty;
  };
  // A move too small for the wire leaves the stored value untouched: 10.09 against 10 keeps 10
  // with no dirty bit. Position sets 0x01 and yaw 0x02. Yaw is compared around the circle, so
  // 359.95 and 0 are 0.05 degrees apart and count as equal. An entry that read nothing yields
  // zeros, which overwrites 40 and marks the position dirty.
  const Case cases[] = {
      {"moved 0.09", {10, 10, 10}, 0, {10.09, 10, 10, 0}, true, {10, 10, 10}, 0, 0},
      {"moved 5", {10, 10, 10}, 0, {15, 10, 10, 0}, true, {15, 10, 10}, 0, 0x01},
      {"yaw 359.95 against 0", {0, 0, 0}, 359.95f, {0, 0, 0, 0.0}, true, {0, 0, 0}, 359.95f, 0},
      {"yaw 10 to 10.2", {0, 0, 0}, 10.0f, {0, 0, 0, 10.2}, true, {0, 0, 0}, 10.2f, 0x02},
      {"nothing read yet", {40, 0, 0}, 0, {}, false, {0, 0, 0}, 0, 0x01},
  };
  for (const Case& c : cases) {
    entry_ = {};
    if (c.readSomething) ReadBack(c.read[0], c.read[1], c.read[2], c.read[3]);
    // E and A are refused so nothing is forced, and G is granted so that the copy back runs.
    ScriptedPolicy policy({false}, {false}, {true});
    TransformComponent transform{0, 0, {c.stored[0], c.stored[1], c.stored[2]}, c.storedYaw};
    Run(policy, actor_, transform);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(transform.Position[i], c.position[i]) << c.name << " " << i;
    EXPECT_FLOAT_EQ(transform.Rotation, c.yaw) << c.name;
    EXPECT_EQ(transform._dirtyMask, c.dirty) << c.name;
  }
  // A disabled parameter counts as having read nothing.
  entry_ = {};
  // The entry holds the same 40 as the component, so the zero expected below can only come from
  // the disabled flag and not from the reading.
  ReadBack(40, 0, 0, 0);
  entry_.Location.Enabled = false;
  ScriptedPolicy policy({false}, {false}, {true});
  TransformComponent transform{0, 0, {40, 0, 0}, 0};
  Run(policy, actor_, transform);
  EXPECT_FLOAT_EQ(transform.Position[0], 0);
}

TEST_F(TransformSync, AnActorWithoutAnEntryIsReportedEveryFrameAndADeadOneSkippedSilently) {
  // Shares the known actor's class, so the lack of an entry is the only difference.
  UObject* stranger = build_.Object(actor_->GetClass(), u"Stranger");
  ScriptedPolicy policy({true});
  TransformComponent transform{};
  Run(policy, stranger, transform);
  Run(policy, stranger, transform);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[SYNC] playerId=PlayerId[3] has no ActorControlEntry, skipping.",
                                               "0|[SYNC] playerId=PlayerId[3] has no ActorControlEntry, skipping."}));
  ClearLines();
  // The object is destroyed and then collected, so the next run meets an actor that is really
  // gone. That run and the null one must log nothing, unlike the live stranger above.
  hly::standin::ue::DestroyObject(stranger);
  hly::standin::ue::CollectGarbage();
  Run(policy, stranger, transform);
  Run(policy, nullptr, transform);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  // One policy object served all four runs, so the empty record covers the live stranger, the dead
  // one and the null actor together.
  EXPECT_EQ(policy.asked, "") << "the policy is asked only about an actor with an entry";
}

}  // namespace transform_sync_test
