// The puppet mirror: targets copy the source's record under the change rules, stay where they stand
// while taking its rotation, and are driven through the real per-entity steps of the sync systems;
// the guards of a pass, the dirty-mask clearing and the load-start reset.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/controls/AnimationControl.h"
#include "client/controls/AppearanceControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/AppearanceSyncSystem.h"
#include "client/sync/AttributesSyncSystem.h"
#include "client/sync/EquipmentSyncSystem.h"
#include "client/sync/IdentitySync.h"
#include "client/sync/PuppetMirrorSystem.h"
#include "client/sync/TransformSyncSystem.h"
#include "client/sync/VitalsSyncSystem.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/PawnWorld.h"

namespace puppet_mirror_test {

namespace ue = hly::standin::ue;
using Hly::ECS::Systems::MirrorEntry;
using Hly::ECS::Systems::PuppetMirrorSystem;
using Keel::Control::ActorTypeId;
using RC::Unreal::UObject;

// The source is read from the game, the targets are driven by their records.
class TargetsDrivenPolicy final : public Hly::MappingPolicy {
 public:
  // The answers here and in ShouldGameCopyToEcs are opposites for the same actor, so an actor is
  // either written from its record or read into it, never both in one state of the set.
  bool ShouldEcsCopyToGame(std::uint32_t, void* actor) const override { return Ask('E', driven.count(actor) != 0); }
  bool CanSetFromApi(std::uint32_t, void*) const override { return Ask('A', false); }
  bool ShouldGameCopyToEcs(std::uint32_t, void* actor) const override { return Ask('G', driven.count(actor) == 0); }
  bool ShouldEcsCopyToGameForEntity(std::uint32_t, std::uint32_t) const override { return false; }
  bool CanSetFromApiForEntity(std::uint32_t, std::uint32_t) const override { return false; }
  bool ShouldGameCopyToEcsForEntity(std::uint32_t, std::uint32_t) const override { return false; }
  // Keyed by actor pointer. Mirror() adds the targets, and a test can empty the set to hand a pawn
  // back to the game.
  std::set<void*> driven;
  // Counts the questions asked about an actor; the per-entity answers above do not touch it. A
  // pass that leaves it at 0 consulted no policy for an actor. It is mutable because the overrides
  // are const.
  mutable int questions = 0;

 private:
  bool Ask(char, bool answer) const {
    ++questions;
    return answer;
  }
};

class PuppetMirror : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    ue::EngineLibrary::Install(build_);
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    world_.emplace(build_);
    // Has to be in place before the controls that take spawns_ are built, or a callback they
    // register while being constructed would be lost. The callbacks are stored instead of run, and
    // Pawn() replays them.
    spawns_.OnAddActorAddedCallback = [this](ActorTypeId, Keel::Control::ActorAddedCallback callback) {
      added_.push_back(std::move(callback));
    };
    // Order and repeats are kept, so a test can tell one detach per listed place from one per
    // actor.
    spawns_.OnDetachActor = [this](UObject* actor) { detached_.push_back(actor); };
    hooks_.emplace(properties_, registry_);
    magic_.emplace(properties_, functions_, spawns_, gate_);
    // Movement is built on the hooks and the magic control, and three of the sync systems below on
    // movement, so this order cannot be changed freely. The mirror comes last because it takes
    // every sync system.
    movement_.emplace(properties_, functions_, animation_, spawns_, *hooks_, playback_, *magic_);
    appearanceSync_.emplace(appearanceControl_, policySlot_, session_);
    equipmentSync_.emplace(equipment_, policySlot_);
    transformSync_.emplace(*movement_, policySlot_);
    animationSync_.emplace(classes_, *movement_, policySlot_);
    attributesSync_.emplace(attributes_, *movement_, policySlot_);
    vitalsSync_.emplace(attributes_, policySlot_, gate_);
    quiverSync_.emplace(bow_, policySlot_);
    mirror_.emplace(spawns_, *appearanceSync_, *equipmentSync_, *transformSync_, *animationSync_, *attributesSync_,
                    *vitalsSync_, *quiverSync_, functions_);
  }
  void TearDown() override {
    // Goes in reverse of the building order: the mirror before the systems it calls, movement
    // before the magic control and hooks it was given, and the pawn world after the controls that
    // know its pawns.
    mirror_.reset();
    animationSync_.reset();
    movement_.reset();
    magic_.reset();
    hooks_.reset();
    world_.reset();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    EngineWorldFixture::TearDown();
  }
  // A pawn found in the world and registered with the movement control (values read at once).
  UObject* Pawn(const std::u16string& name) {
    hly::test::PawnWorld::Parts parts = world_->Spawn(name);
    // Plays the part of the spawn control announcing a new actor. This is what gives the pawn its
    // movement entry, which EntryOf and PlaceOf dereference without a check.
    for (auto& callback : added_) callback(parts.Pawn, 0xFF000801, false);
    // Drops the calls made during registration, so a later TakeCalls shows only what the test
    // itself caused.
    world_->TakeCalls();
    return parts.Pawn;
  }
  // A target needs both steps: the mirror copies records only into listed actors, and the sync
  // steps write a record to the game only for actors in the policy's driven set. The mirror is not
  // started here. A target named twice is listed twice, but is in the set once.
  void Mirror(UObject* source, std::initializer_list<UObject*> targets) {
    mirror_->AddSource(source, metadata_);
    for (UObject* target : targets) {
      mirror_->AddTarget(target, metadata_);
      policy_.driven.insert(target);
    }
  }
  // The actor must have been added to the mirror as source or target. The reference is to the live
  // entry, so a test can hold it and see what later copies write.
  MirrorEntry& Record(UObject* actor) {
    MirrorEntry* entry = mirror_->FindEntry(actor);
    EXPECT_NE(entry, nullptr);
    return *entry;
  }
  Keel::Control::MovementControl::ActorControlEntry& EntryOf(UObject* pawn) { return *movement_->Find(pawn); }
  // The part of the entry the transform step reads and forces.
  Keel::Control::ActorControlEntry& PlaceOf(UObject* pawn) { return *movement_->FindEntry(pawn); }

  std::optional<hly::test::PawnWorld> world_;
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::FMapAccessor maps_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::AnimationAccessor animation_{properties_, functions_};
  Keel::Control::AnimationControl playback_{functions_, animation_};
  Keel::ProcessEventCallbackRegistry registry_;
  std::optional<Keel::Control::HookControl> hooks_;
  hly::test::FakeSpawnControl spawns_;
  std::vector<Keel::Control::ActorAddedCallback> added_;
  std::vector<UObject*> detached_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<Keel::Control::MagicControl> magic_;
  std::optional<Keel::Control::MovementControl> movement_;
  Keel::Control::AppearanceControl appearanceControl_{properties_, maps_, functions_};
  hly::test::FakeEquipmentControl equipment_;
  hly::test::FakeCorvaleAttributeControl attributes_;
  hly::test::FakeBowControl bow_;
  Brig::Unreal::UClassCache classes_;
  Hly::SessionStateBlock session_{};
  TargetsDrivenPolicy policy_;
  Hly::MappingPolicy* const policySlot_ = &policy_;
  std::optional<Hly::ECS::Systems::AppearanceSyncSystem> appearanceSync_;
  std::optional<Hly::ECS::Systems::EquipmentSyncSystem> equipmentSync_;
  std::optional<Hly::ECS::Systems::TransformSyncSystem> transformSync_;
  std::optional<Hly::ECS::Systems::AnimationSyncSystem> animationSync_;
  std::optional<Hly::ECS::Systems::AttributesSyncSystem> attributesSync_;
  std::optional<Hly::ECS::Systems::VitalsSyncSystem> vitalsSync_;
  std::optional<Hly::ECS::Systems::QuiverSyncSystem> quiverSync_;
  std::optional<PuppetMirrorSystem> mirror_;
  // Source and targets all share this one value, so records can be told apart only by the actor
  // pointer.
  Hly::ECS::MetadataComponent metadata_{{7, 2}, 10, 2};
};

TEST_F(PuppetMirror, APassNeedsTheMirrorActiveASourceAndTargets) {
  struct Case {
    const char* name;
    bool start, source, target;
  };
  // Each row leaves out exactly one of the three conditions, so a row that does work points at the
  // guard that failed to hold.
  const Case cases[] = {
      {"not started", false, true, true},
      {"no source", true, false, true},
      {"no targets", true, true, false},
  };
  for (const Case& c : cases) {
    // A new mirror for each row, since a start, source or target left from the previous row would
    // satisfy the condition under test.
    mirror_.emplace(spawns_, *appearanceSync_, *equipmentSync_, *transformSync_, *animationSync_, *attributesSync_,
                    *vitalsSync_, *quiverSync_, functions_);
    UObject* source = Pawn(u"Source");
    UObject* target = Pawn(u"Target");
    if (c.start) mirror_->Start();
    if (c.source) mirror_->AddSource(source, metadata_);
    if (c.target) mirror_->AddTarget(target, metadata_);
    ClearLines();
    policy_.questions = 0;
    // The binding hands out a function pointer and the context it must be called with; calling it
    // once is one pass.
    PuppetMirrorSystem::NativeBinding block{};
    mirror_->GetNativeBinding(&block);
    block.Update(block.Context);
    // Three separate traces have to be empty: no policy question, no log line and no call into a
    // pawn.
    EXPECT_EQ(policy_.questions, 0) << c.name;
    EXPECT_TRUE(Lines().empty()) << c.name;
    EXPECT_EQ(world_->TakeCalls(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(PuppetMirror, ATargetTakesTheSourcesRotationButStaysWhereItStands) {
  UObject* source = Pawn(u"Source");
  UObject* target = Pawn(u"Target");
  Mirror(source, {target});
  Record(source).Transform = {0, 0, {100, 0, 0}, 90};
  world_->Location[0] = 500;  // where the target pawn stands
  // Called directly instead of through a pass, so the source's record is what the test wrote and
  // is not read from the game first.
  mirror_->CopyToTargets(source, mirror_->Targets());
  const MirrorEntry& t = Record(target);
  EXPECT_EQ(t.Transform.Position[0], 100);
  EXPECT_EQ(t.Transform.Rotation, 90);
  // Position and rotation both changed, giving the two low bits: 1 | 2 = 3.
  EXPECT_EQ(t.Transform._dirtyMask, 3);
  // The record and the interpolation state part ways here. The record holds the source's 100, but
  // Current, which the transform step drives the pawn from, holds the target's own 500 together
  // with the source's rotation of 90.
  EXPECT_EQ(t.TransformInterpolation.Current.Position[0], 500);
  EXPECT_EQ(t.TransformInterpolation.Current.Rotation, 90);
  EXPECT_EQ(t.TransformInterpolation.Current._dirtyMask, 3);

  // Where the target stands cannot be read: it follows the source rather than the world's origin.
  world_->ThrowingLocation = true;
  Record(source).Transform = {0, 0, {200, 0, 0}, 45};
  mirror_->CopyToTargets(source, mirror_->Targets());
  // The target's own place is still 500 in the world but its read throws, so the copy falls back
  // to the source's 200.
  EXPECT_EQ(t.TransformInterpolation.Current.Position[0], 200);
  EXPECT_EQ(t.TransformInterpolation.Current.Rotation, 45);
  world_->ThrowingLocation = false;
}

TEST_F(PuppetMirror, EqualRecordsCopyWithoutADirtyBitAndChangesMarkTheirFieldIndex) {
  UObject* source = Pawn(u"Source");
  UObject* target = Pawn(u"Target");
  Mirror(source, {target});
  // A first copy between two untouched records. The masks compared further down are exact, so a
  // stray bit from this copy must not exist. OR-ing them gives 0 only if each one is 0.
  mirror_->CopyToTargets(source, mirror_->Targets());
  const MirrorEntry& t = Record(target);
  EXPECT_EQ(t.Appearance._dirtyMask | t.Equipment._dirtyMask | t.Transform._dirtyMask | t.Effects._dirtyMask |
                t.Skills._dirtyMask | t.Social._dirtyMask | t.Vitals._dirtyMask | t.Quiver._dirtyMask,
            0u);
  EXPECT_EQ(t.AnimationMovement._dirtyMask | t.AnimationState._dirtyMask, 0u);

  MirrorEntry& s = Record(source);
  // A change sets the bit whose number is the field's index, so field 12 gives 1 << 12 = 4096. The
  // numbers noted beside these lines are the ones the mask checks below use.
  s.AnimationMovement._velocity = {300, 0, 0};                 // field 12
  s.AnimationState._castingRequestSamples.Add({1, 1});         // field 25
  s.AnimationState._montagePosition = 0.5f;                    // field 47
  s.Appearance._hairColor.Set(2, {1, 0, 0, 1});               // field 21
  s.Skills._attribute.Set(14, 40.0f);
  s.Vitals._fatigueBase = 80;                                  // field 5
  s.Quiver._hasQuiver = 7;
  s.LocalEquipment.Items.Add({});
  mirror_->CopyToTargets(source, mirror_->Targets());
  EXPECT_EQ(t.AnimationMovement._dirtyMask, std::uint64_t{1} << 12);
  // Two changes in one component are collected in one mask, bits 25 and 47. The second lies beyond
  // 32 bits, hence the 64-bit constant.
  EXPECT_EQ(t.AnimationState._dirtyMask, (std::uint64_t{1} << 25) | (std::uint64_t{1} << 47));
  EXPECT_EQ(t.AnimationState._castingRequestSamples.Count(), 1);
  EXPECT_EQ(t.Appearance._dirtyMask, 1u << 21);
  // The whole attribute array is one field: setting element 14 marks bit 0, not bit 14.
  EXPECT_EQ(t.Skills._dirtyMask, 1);
  EXPECT_EQ(t.Skills._attribute[14], 40.0f);
  EXPECT_EQ(t.Vitals._dirtyMask, 1 << 5);
  EXPECT_EQ(t.Quiver._hasQuiver, 1) << "a truth byte is stored as 0 or 1";
  EXPECT_EQ(t.LocalEquipment.Items.Count(), 1) << "the client-only list has no mask";
  EXPECT_EQ(t.AnimationInterpolation.Current._velocity.X, 300) << "locomotion inputs without interpolation delay";
}

// Needs no fixture, because the rules are free functions on a stored value and a new one. Each
// returns whether the change counts and writes the field only if it does.
TEST(PuppetMirrorRules, TheChangeRulesOfTheCopy) {
  namespace M = Hly::ECS::Systems::Mirror;
  struct Case {
    const char* name;
    bool (*copy)(float&, float) noexcept;
    float from, to;
    bool changed;
  };
  // The angle case compares around the circle: 359.95 to 0.02 is a step of 0.07, not 359.93. Half
  // floats between 512 and 1024 are 0.5 apart, so 1000.2 rounds to 1000 and counts as equal, while
  // near 1 they are fine enough to tell 1.2 from 1. A plain float leaving zero counts even at
  // 0.01, though 0.05 from 1.0 does not.
  const Case cases[] = {
      {"plain float leaving zero", &M::CopyPlain, 0.0f, 0.01f, true},
      {"plain float by 0.05", &M::CopyPlain, 1.0f, 1.05f, false},
      {"plain float by 0.2", &M::CopyPlain, 1.0f, 1.2f, true},
      {"angle across zero by 0.07", &M::CopyAngle, 359.95f, 0.02f, false},
      {"angle by 10", &M::CopyAngle, 10.0f, 20.0f, true},
      {"half float, same half form", &M::CopyHalf, 1000.0f, 1000.2f, false},
      {"half float by 0.2", &M::CopyHalf, 1.0f, 1.2f, true},
  };
  for (const Case& c : cases) {
    float field = c.from;
    EXPECT_EQ(c.copy(field, c.to), c.changed) << c.name;
    // A rejected change leaves the old value in place, so slow drift is not lost: from 1.0, a step
    // to 1.05 is dropped, but a later 1.2 is still compared with 1.0 and passes.
    EXPECT_EQ(field, c.changed ? c.to : c.from) << c.name;
  }
  std::uint8_t truth = 2;
  EXPECT_FALSE(M::CopyTruth(truth, 1)) << "both non-zero";
  // An equal truth value is not normalised: the stored 2 stays 2. Only a real change writes the
  // field.
  EXPECT_EQ(truth, 2);
  EXPECT_TRUE(M::CopyTruth(truth, 0));
  EXPECT_EQ(truth, 0);
}

TEST_F(PuppetMirror, APassDrivesTheTargetsFromTheSourceThroughTheSyncStepsAndClearsTheMasks) {
  UObject* source = Pawn(u"Source");
  UObject* target = Pawn(u"Target");
  world_->Location[0] = 500;
  Mirror(source, {target});
  mirror_->Start();
  auto& s = PlaceOf(source);
  // What the game shows of the source after its tick.
  s.Location.Current = {100, 0, 0};
  s.Location.HasCurrent = true;
  s.Rotation.Current = {0, 90, 0};
  s.Rotation.HasCurrent = true;
  *world_->Field<float>(source, u"YawRotationDelta") = 5.0f;
  // Brings the source's yaw delta of 5 from the pawn's field into its movement entry, where the
  // pass can read it.
  movement_->OnPostTick(source);
  // Written a second time because the post-tick publishes the pawn's place in the world into the
  // entry, and the world says 500, not the source's 100.
  s.Location.Current = {100, 0, 0};
  s.Location.HasCurrent = true;
  s.Rotation.Current = {0, 90, 0};
  s.Rotation.HasCurrent = true;
  // Only the source answers 42, and only for id 14. A 42 in the target's record therefore came
  // through the mirror's copy and not from a read of the target.
  attributes_.OnGetFloatModifiedActorValue = [&](UObject* actor, std::uint32_t id) {
    return actor == source && id == 14 ? 42.0f : 0.0f;
  };
  ClearLines();

  PuppetMirrorSystem::NativeBinding block{};
  mirror_->GetNativeBinding(&block);
  // One full pass: the source's state is read into its record, copied into the target's record,
  // written to the target by the sync steps, and the masks of both are cleared at the end.
  block.Update(block.Context);

  auto& t = PlaceOf(target);
  EXPECT_TRUE(t.Rotation.HasForced);
  EXPECT_EQ(t.Rotation.Forced.Yaw, 90) << "the source's rotation";
  EXPECT_TRUE(t.Location.HasForced);
  EXPECT_EQ(t.Location.Forced.X, 500) << "the target's own place";
  EXPECT_FALSE(t.Location.ApplyOnce) << "a policy copy stays forced";
  EXPECT_EQ(EntryOf(target).YawRotationDelta.Forced, 5.0f) << "the source's locomotion";
  EXPECT_EQ(Record(target).Skills._attribute[14], 42.0f);
  EXPECT_GT(attributes_.SetAttributeValueCalls.load(), 0) << "the target's attributes went to the game";
  for (UObject* actor : {source, target}) {
    const MirrorEntry& e = Record(actor);
    // OR-ed together, so one mask left set in either record fails the check.
    EXPECT_EQ(e.Transform._dirtyMask | e.Skills._dirtyMask | e.Vitals._dirtyMask, 0);
    EXPECT_EQ(e.AnimationMovement._dirtyMask | e.AnimationState._dirtyMask, 0u);
  }
  // Update catches exceptions and logs them, so a pass that broke off halfway would show only in
  // these lines.
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("Exception"), std::string::npos) << line;
}

TEST_F(PuppetMirror, ATargetWithoutARecordEndsThePassBeforeTheMasksAreCleared) {
  UObject* source = Pawn(u"Source");
  UObject* first = Pawn(u"First");
  UObject* second = Pawn(u"Second");
  Mirror(source, {first, second});
  mirror_->Start();
  // Removes the record but leaves the actor in the target list, so the pass reaches second and
  // finds nothing for it.
  mirror_->ForgetEntryForTesting(second);
  Record(source).Vitals._hp = 0;
  // Gives the pass something to mark: id 9 reads as 30, which lands in the source's _magicka and
  // sets a vitals bit.
  attributes_.OnGetFloatModifiedActorValue = [](UObject*, std::uint32_t id) { return id == 9 ? 30.0f : 0.0f; };
  ClearLines();
  PuppetMirrorSystem::NativeBinding block{};
  mirror_->GetNativeBinding(&block);
  block.Update(block.Context);
  bool logged = false;
  for (const std::string& line : Lines()) {
    // The text after the colon is the Microsoft standard library's wording for a key missing in
    // unordered_map::at, so this comparison depends on that library.
    logged |= line == "4|[Mirror] Exception in PuppetMirrorSystem Update: invalid unordered_map<K, T> key";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Record(source).Vitals._magicka, 30.0f);
  EXPECT_NE(Record(source).Vitals._dirtyMask, 0) << "the source's read stays marked";
  // The targets are handled in list order, so first already had its copy when second failed.
  // Clearing comes after all targets, which is why a broken pass leaves the bits of both records
  // set.
  EXPECT_NE(Record(first).Vitals._dirtyMask, 0) << "the copy into the first target stays marked";
}

TEST_F(PuppetMirror, AResetForgetsTheSourceAndDetachesEveryListedPlaceOnce) {
  UObject* source = Pawn(u"Source");
  UObject* target = Pawn(u"Target");
  UObject* other = Pawn(u"Other");
  Mirror(source, {target, other, target});
  mirror_->Start();
  ClearLines();
  mirror_->Reset();
  // The source comes first, then one detach for each place in the target list: target was listed
  // twice and is detached twice.
  EXPECT_EQ(detached_, (std::vector<UObject*>{source, target, other, target}));
  EXPECT_EQ(mirror_->SourceActor(), nullptr);
  EXPECT_TRUE(mirror_->Sources().empty());
  EXPECT_TRUE(mirror_->Targets().empty());
  EXPECT_EQ(mirror_->FindEntry(source), nullptr);
  EXPECT_EQ(mirror_->FindEntry(target), nullptr);
  // A reset empties the lists and records but does not stop the mirror, so no new Start is needed
  // once actors are added again.
  EXPECT_TRUE(mirror_->Active());
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Mirror] Clearing actors from PuppetMirrorSystem..."});

  // Clear alone keeps the source.
  mirror_->AddSource(source, metadata_);
  mirror_->Clear();
  EXPECT_EQ(mirror_->SourceActor(), source);
}

// The transform step writes the entry's shared part; the pawn's post-tick must move the pawn by it and
// publish the pawn's place back into it, else a puppet never follows its data and a local actor's
// moves never reach its component.
TEST_F(PuppetMirror, TheTransformStepMovesThePawnAtItsPostTickAndReadsItsPlaceBack) {
  UObject* pawn = Pawn(u"Walker");
  // The transform step is run by hand on local components here, without the mirror, so only the
  // step and the pawn's post-tick are at work.
  Hly::ECS::Components::MappingComponent mapping{pawn};
  Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::TransformComponent> interpolation{};
  Hly::ECS::Components::TransformComponent transform{};
  interpolation.Current = {0, 0, {100, 200, -300}, 45};
  policy_.driven.insert(pawn);
  // The second round checks that the place published back after the first post-tick does not end
  // the drive: the pawn has to stand at the same spot again.
  for (int tick = 0; tick < 2; ++tick) {
    // The step has to run before the post-tick. It writes the wanted place into the movement
    // entry, and the post-tick moves the pawn there.
    transformSync_->UpdateEntity(&metadata_, &mapping, &interpolation, &transform);
    movement_->OnPostTick(pawn);
    EXPECT_EQ(world_->Location[0], 100) << tick;
    EXPECT_EQ(world_->Location[1], 200) << tick;
    EXPECT_EQ(world_->Location[2], -300) << tick;
    EXPECT_EQ(world_->Rotation[1], 45) << tick;
  }

  // The game takes the pawn over: the frame the policy stops asking takes the copy back, the pawn is
  // no longer pinned from its next tick on, and its moves come back.
  policy_.driven.clear();
  // This update withdraws the forced place. Without it the next post-tick would put the pawn back
  // at 100 and overwrite the move to 900 made below.
  transformSync_->UpdateEntity(&metadata_, &mapping, &interpolation, &transform);
  world_->Location[0] = 900;
  world_->Rotation[1] = 10;
  movement_->OnPostTick(pawn);
  EXPECT_EQ(world_->Location[0], 900) << "released once the policy stopped asking";
  // The post-tick has published the new place into the entry, and this second update carries it
  // into the component. X is now 900 and the yaw 10, so both bits are set, while Y is still the
  // 200 that the driven ticks left in the world.
  transformSync_->UpdateEntity(&metadata_, &mapping, &interpolation, &transform);
  EXPECT_EQ(transform.Position[0], 900);
  EXPECT_EQ(transform.Position[1], 200);
  EXPECT_EQ(transform.Rotation, 10);
  EXPECT_EQ(transform._dirtyMask, 3);
}

}  // namespace puppet_mirror_test
