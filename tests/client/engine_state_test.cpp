// The entity-actor state and the reference-to-actor registry: the managed side's operations, the
// spawn control's completions, the KSR thread's room state and puppet marks.
#include <Windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/hooks/PairingInitializationHook.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/managed/SyncComponents.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/game/ksr/PairingBridge.h"

namespace {

using Hly::State::CorvaleMpEntityActorState;
using Hly::State::EntityActorStatus;
using Hly::State::InteropVector3;
using Keel::Control::ActorTypeId;
using RC::Unreal::UObject;
namespace ue = hly::standin::ue;

// SetUp registers ids 10 to 16, so 99 matches no slot and takes the unsupported path.
constexpr std::uint8_t kMainCharacter = 10, kDroppedItem = 11, kNpc = 13, kUnknownArchetype = 99;
// kEntity has bits set above the low half, yet the log lines print it as RawEntity[7], so the text
// alone does not identify the full value.
constexpr Hly::State::RawEntity kEntity = 0x0002000000000007ull, kOther = 8;

class EntityActorStateTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // Liveness is read from the engine's object array in the game image, moved there before any
    // object exists.
    ue::Reset();
    image_.ObjectArrayBlock();
    // No player to begin with. The address still has to exist in the image, because a frame of the
    // KSR thread may read it.
    image_.Global<void*>(hly::test::FakeKsrEngine::kPlayerGlobal, nullptr);  // read by the room-state job
    image_.Seal();
    Keel::Core::RecordGameModule();
    ue::SetGameThread();
    auto* engine = build_.Package(u"/Script/Engine");
    actorClass_ = build_.Class(engine, u"Actor", nullptr);
    // The result is a struct of 24 bytes, three doubles of 8 bytes each, which the body copies to
    // the start of the parameter block.
    build_.Function(actorClass_, u"K2_GetActorLocation",
                    {{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                      ue::PropertyKind::Int32, 24}},
                    [](UObject*, void* parms) {
                      // Differs from the (1, 2, 3) that Start passes, so a log line shows which
                      // position is the actor's and which the entity's.
                      const double at[3] = {100, 200, -300};
                      std::memcpy(parms, at, sizeof at);
                    },
                    u"ReturnValue");
    first_ = build_.Object(actorClass_, u"First");
    second_ = build_.Object(actorClass_, u"Second");
    // The slot decides what an id means and the value is what callers pass: 13 is treated as an
    // NPC because it stands in slot 3. Each slot gets its own id, so no two kinds can be confused.
    archetypes_.ArchetypeIds[0] = kMainCharacter;
    archetypes_.ArchetypeIds[1] = kDroppedItem;
    archetypes_.ArchetypeIds[3] = kNpc;
    archetypes_.ArchetypeIds[4] = 14;
    archetypes_.ArchetypeIds[2] = 12;
    archetypes_.ArchetypeIds[5] = 15;
    archetypes_.ArchetypeIds[6] = 16;
    // Keeps the completion instead of calling it, so a spawn stays pending until the test calls
    // Complete. Tests can therefore finish spawns late or out of order. Returning true tells the
    // state that the request was accepted.
    controls_.SpawnControl.OnSpawnActor = [this](ActorTypeId type, std::uint32_t, Keel::Control::SpawnCompletion c,
                                                 std::uint32_t, std::uint16_t, const Keel::Control::SpawnTransform* t) {
      requests_.push_back({type, std::move(c), t != nullptr});
      return true;
    };
  }
  void TearDown() override {
    state_.reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  struct Request {
    ActorTypeId type;
    Keel::Control::SpawnCompletion complete;
    bool withTransform;
  };
  // Answers whether the state accepted the actor. The flag starts false, so a completion that
  // leaves it alone counts as accepted. An index without a request throws from at().
  bool Complete(std::size_t request, UObject* actor, std::uint32_t refId) {
    bool reject = false;
    requests_.at(request).complete(actor, refId, &reject);
    return !reject;
  }
  // The position (1, 2, 3) given here comes back in the spawn log lines as the entity transform.
  bool Start(Hly::State::RawEntity entity, std::uint8_t archetype = kNpc) {
    return state_->StartSpawnEntityActor(archetype, entity, 0x1234, 1, InteropVector3{1, 2, 3}, 90, 0);
  }

  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
  ue::WorldBuilder build_;
  RC::Unreal::UClass* actorClass_ = nullptr;
  UObject* first_ = nullptr;
  UObject* second_ = nullptr;
  hly::test::FakeControls controls_;
  Hly::ECS::Registry::NativeCorvaleMpArchetypeRegistration archetypes_;
  Keel::Core::KsrThreadGate gate_;
  Brig::Unreal::ReflectionCache functionCache_;
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Hly::State::ActionIndexCounter actions_;
  // In order of acceptance: index 0 is the first spawn that reached the spawn control. A Start
  // refused before that adds nothing.
  std::vector<Request> requests_;
  // Declared last because it is built from the members above, and held by pointer so that TearDown
  // can end it ahead of them.
  std::unique_ptr<CorvaleMpEntityActorState> state_ = std::make_unique<CorvaleMpEntityActorState>(
      controls_.SpawnControl, archetypes_, gate_, functions_, actions_);
};

TEST_F(EntityActorStateTest, ALateCompletionOfACancelledSpawnIsRejected) {
  ASSERT_TRUE(Start(kEntity));
  // Refused because the entity is already spawning. No request is recorded, so the spawn after the
  // cancellation gets index 1.
  EXPECT_FALSE(Start(kEntity));
  EXPECT_TRUE(state_->DespawnEntityActor(kEntity));  // Spawning: cancelled without a despawn
  EXPECT_EQ(controls_.SpawnControl.DespawnActorCalls.load(), 0);
  ASSERT_TRUE(Start(kEntity));
  ClearLines();
  // The entity is Spawning again at this point, so its status alone would let this actor in. The
  // state has to tell the two attempts apart and reject the older one without pinning its actor.
  EXPECT_FALSE(Complete(0, first_, 0xFF000001)) << "the first spawn's actor arrives after it was superseded";
  EXPECT_EQ(Keel::Control::PinCount(first_), 0);
  EXPECT_TRUE(Complete(1, second_, 0xFF000002));
  EXPECT_EQ(state_->GetEntityActorStatus(kEntity), EntityActorStatus::Spawned);
  EXPECT_EQ(state_->GetEntityActor(kEntity), second_);
  EXPECT_EQ(state_->GetEntityRefId(kEntity), 0xFF000002u);
  EXPECT_EQ(Keel::Control::PinCount(second_), 1);
  EXPECT_TRUE(requests_.at(1).withTransform) << "an NPC is spawned where its entity is";
  // The rejected actor has a line as well: a completion is logged whether or not its actor is
  // accepted.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Spawn] First refId=0xFF000001 at (100, 200, -300), entity transform (1, 2, 3)",
                         "0|[Spawn] Second refId=0xFF000002 at (100, 200, -300), entity transform (1, 2, 3)"}));
  state_->DespawnEntityActor(kEntity);
  // The pin lasts as long as the entry. Ending the entry brings the count from 1 back to 0, so the
  // engine may collect the actor again.
  EXPECT_EQ(Keel::Control::PinCount(second_), 0);
}

TEST_F(EntityActorStateTest, AnUnsupportedArchetypeLeavesNoEntryBehindAndPinsNothing) {
  ClearLines();
  EXPECT_FALSE(Start(kEntity, kUnknownArchetype));
  EXPECT_EQ(state_->GetEntityActorStatus(kEntity), EntityActorStatus::None);
  // An entity with an entry refuses a second start, so success here also proves that the failed
  // one left nothing behind.
  EXPECT_TRUE(Start(kEntity, kMainCharacter)) << "a later spawn of the entity is not refused";
  // A main character is requested without a transform, unlike an NPC.
  EXPECT_FALSE(requests_.back().withTransform);
  // Attaching an existing actor goes through the same archetype check, and it must fail before the
  // actor is pinned or the spawn control is told.
  state_->SetEntityActor(kUnknownArchetype, kOther, first_, 0x0001A2B3, false);
  EXPECT_EQ(state_->GetEntityActorStatus(kOther), EntityActorStatus::None);
  EXPECT_EQ(Keel::Control::PinCount(first_), 0);
  EXPECT_EQ(controls_.SpawnControl.AttachActorCalls.load(), 0);
  const std::string unsupported = "4|Unsupported archetypeId ArchetypeId[99], cannot determine ActorTypeId.";
  // Each refusal gives two lines, first from the archetype lookup and then from the operation that
  // gave up.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         unsupported,
                         "4|Unsupported archetypeId ArchetypeId[99] for spawning actor for entity RawEntity[7], aborting spawn.",
                         unsupported,
                         "4|Unsupported archetypeId ArchetypeId[99] for spawning actor for entity RawEntity[8], aborting spawn."}));
}

TEST_F(EntityActorStateTest, SettingANewActorDetachesTheOldOneAndRaisesTheGeneration) {
  std::vector<std::pair<UObject*, std::uint32_t>> despawned;
  controls_.SpawnControl.OnDespawnActor = [&](UObject* actor, std::uint32_t refId) { despawned.emplace_back(actor, refId); };
  // Gives the first actor an action number, so that the failed TryGet further down means it was
  // forgotten and not that it never existed.
  actions_.Next(first_, 1);
  state_->SetEntityActor(kNpc, kEntity, first_, 0xFF000005, false);
  EXPECT_EQ(state_->GetEntityActorStatus(kEntity), EntityActorStatus::Attached);
  // A run-time reference attached here goes with its entity; a placed one is only let go.
  state_->SetEntityActor(kNpc, kEntity, second_, 0x0001A2B3, false);
  // Replacing the actor despawned the old one, whose reference 0xFF000005 was made at run time.
  // The new one, 0x0001A2B3, is a placed reference.
  EXPECT_EQ(despawned, (std::vector<std::pair<UObject*, std::uint32_t>>{{first_, 0xFF000005}}));
  EXPECT_EQ(Keel::Control::PinCount(first_), 0);
  std::uint32_t last = 0;
  EXPECT_FALSE(actions_.TryGet(first_, 1, &last)) << "a released actor's action numbers are forgotten";
  EXPECT_EQ(state_->GetEntityActor(kEntity), second_);
  state_->DetachEntityActor(kEntity);
  // Still one: letting go of the placed reference detaches it without despawning it.
  EXPECT_EQ(despawned.size(), 1u);
  // One detach for the replaced first actor and one for the second.
  EXPECT_EQ(controls_.SpawnControl.DetachActorCalls.load(), 2);
  EXPECT_EQ(state_->GetEntityActorStatus(kEntity), EntityActorStatus::None);
}

TEST_F(EntityActorStateTest, DeletingAMappedEntityDetachesItsActorAndClearsThePointer) {
  Hly::ECS::Components::MappingComponent::NativeEntityDeleteImpl handler(*state_);
  // The binding is a plain function pointer with its context, and the caller has to pass that
  // context back as the first argument, as the Forward calls below do.
  const auto binding = Hly::ECS::Components::MakeNativeEntityDeleteBinding(handler);
  state_->SetEntityActor(kNpc, kEntity, first_, 0x0001A2B3, false);
  Hly::ECS::Components::MappingComponent mapped{first_};
  // Forwards the deletion with the component's address, because the handler both detaches the
  // entity's actor and writes null into the component.
  binding.Forward(binding.Context, kEntity, &mapped);
  EXPECT_EQ(mapped.Actor, nullptr);
  EXPECT_EQ(controls_.SpawnControl.DetachActorCalls.load(), 1);
  EXPECT_EQ(state_->GetEntityActorStatus(kEntity), EntityActorStatus::None);
  // No entry (status 3): only the pointer is cleared.
  Hly::ECS::Components::MappingComponent unmapped{second_};
  ClearLines();
  binding.Forward(binding.Context, kOther, &unmapped);
  EXPECT_EQ(unmapped.Actor, nullptr);
  // The count is still the one from the mapped entity, so the entity without an entry caused no
  // detach.
  EXPECT_EQ(controls_.SpawnControl.DetachActorCalls.load(), 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(EntityActorStateTest, AKeptActorOutlivesItsEntityAndIsHandedOverOnce) {
  state_->SetEntityActor(kNpc, kEntity, first_, 0xFF000009, true);
  // Links the entity's local reference to a server reference id, under which the actor can be
  // claimed after the entity is gone.
  state_->KeepEntityActor(kEntity, 0x00000042);
  ClearLines();
  state_->DetachEntityActor(kEntity);
  // Without the keep, detaching could despawn a run-time reference; here the actor has to survive
  // the loss of its entity.
  EXPECT_EQ(controls_.SpawnControl.DespawnActorCalls.load(), 0);
  EXPECT_EQ(state_->TakeKeptRefId(0x42), 0xFF000009u);
  // Taking removes the record, so a second caller gets 0 and two owners can't both claim the
  // actor.
  EXPECT_EQ(state_->TakeKeptRefId(0x42), 0u);
  // Records the pair directly, with the local id first and the server id second, since there is no
  // entity left to look it up from.
  state_->KeepRefId(0xFF00000A, 0x43);  // no entity holds it any more
  EXPECT_EQ(controls_.SpawnControl.KsrCancelDisableCalls.load(), 1);
  // Drops the record for a server id that nobody took, which is the third line below. The
  // hand-over of 0x42 above logs nothing.
  state_->ReleaseKeptActor(0x43);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Keep] refId=0xFF000009 outlives entity RawEntity[7] as server refId=0x00000042",
                         "0|[Keep] refId=0xFF00000A already lost its entity, kept as server refId=0x00000043",
                         "0|[Keep] server refId=0x00000043 is no longer kept"}));
}

// A live actor answers its place and yaw; a read that fails is said to have failed, and a failed
// location is never passed off as the actor standing at the world's origin.
TEST_F(EntityActorStateTest, TheTransformIsTheActorsAndAFailedReadIsReported) {
  auto* engine = build_.Package(u"/Script/Engine");
  // Derives from the actor class, so it inherits the location function and adds only the rotation.
  RC::Unreal::UClass* pawnClass = build_.Class(engine, u"TurningPawn", actorClass_);
  build_.Function(pawnClass, u"K2_GetActorRotation",
                  {{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                    ue::PropertyKind::Int32, 24}},
                  [](UObject*, void* parms) {
                    // Yaw is the second of the three doubles, so the expected answer is 45; the
                    // pitch of 5 would show up if the wrong one were read.
                    const double rotation[3] = {5, 45, 0};  // pitch, yaw, roll
                    std::memcpy(parms, rotation, sizeof rotation);
                  },
                  u"ReturnValue");
  // Has neither function, so the location read is the first to fail.
  RC::Unreal::UClass* bareClass = build_.Class(engine, u"BareObject", nullptr);
  struct Case {
    RC::Unreal::UClass* cls;
    InteropVector3 position;
    float yaw;
    std::vector<std::string> lines;
  };
  // The cases lose one read at a time. With both, place and yaw are returned. Without the
  // rotation, the place is kept and yaw is 0 with a warning. Without the location, everything is
  // zero and only the location is reported, at the higher level 4.
  const Case cases[] = {
      {pawnClass, {100, 200, -300}, 45, {}},
      {actorClass_, {100, 200, -300}, 0, {"3|Reading the rotation of entity RawEntity[7]'s actor failed, yaw 0 will be returned."}},
      {bareClass, {0, 0, 0}, 0,
       {"4|Reading the location of entity RawEntity[7]'s actor failed, (0,0,0) will be returned as position and rotation."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hly::U8(c.cls->GetName()));
    state_->SetEntityActor(kNpc, kEntity, build_.Object(c.cls, u"Subject"), 0xFF000009, true);
    ClearLines();
    // Starts away from zero, so the zeros expected in the failing cases must have been written by
    // the call and not left over.
    InteropVector3 at{5, 5, 5};
    float yaw = 5;
    state_->GetEntityTransform(kEntity, &at, &yaw);
    EXPECT_EQ(at.X, c.position.X);
    EXPECT_EQ(at.Y, c.position.Y);
    EXPECT_EQ(at.Z, c.position.Z);
    EXPECT_EQ(yaw, c.yaw);
    EXPECT_EQ(Lines(), c.lines);
    // Removes the entry so that the next case attaches to a free entity instead of replacing this
    // one, which would add its own effects.
    state_->ClearEntityActor(kEntity);
  }
}

TEST_F(EntityActorStateTest, AnEntityWithoutAnEntryAnswersNoneAndZeros) {
  InteropVector3 at{5, 5, 5};
  float yaw = 5;
  ClearLines();
  // Checks the number and not just the name, so reordering the enum without noticing fails here.
  EXPECT_EQ(static_cast<int>(state_->GetEntityActorStatus(kOther)), 3);
  state_->GetEntityTransform(kOther, &at, &yaw);
  EXPECT_EQ(at.X + at.Y + at.Z + yaw, 0.0f);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "3|No actor found for entity=RawEntity[8], (0,0,0) will be returned as position and rotation."}));
  // Numbering starts at 1 and rises by one per call for the same actor and index, and a null actor
  // is counted like any other.
  EXPECT_EQ(actions_.Next(nullptr, 0), 1u);
  EXPECT_EQ(actions_.Next(nullptr, 0), 2u);
  EXPECT_EQ(actions_.Next(nullptr, 0), 3u);
}

// The room state comes from the KSR thread's frames; a reset holds until the next frame. The frame
// runs the gate itself here (no probe).
void GAME_CALL GateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  // The gate travels as an integer in the first argument, so the KSR thread can call this like a
  // game function. OnKsrTick then runs on that thread.
  reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
}

TEST(RoomState, TheKsrThreadReadsThePlayersCellEachFrame) {
  hly::test::GameImageBuilder image(hly::test::GameImageBuilder::DefaultPlacement());
  hly::test::FakeKsrEngine ksr(image);
  // Installed before Seal, so that what the fake engine adds to the image is in place when it is
  // closed.
  ksr.Install();
  image.Seal();
  Keel::Core::RecordGameModule();
  hly::test::FakeControls controls;
  Hly::ECS::Registry::NativeCorvaleMpArchetypeRegistration archetypes;
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller functions{cache};
  Hly::State::ActionIndexCounter actions;
  CorvaleMpEntityActorState state(controls.SpawnControl, archetypes, gate, functions, actions);
  std::uint32_t cellId = 0;
  // Starts as the opposite of the expected answer, so the false read below must have been written.
  bool exterior = true;
  // No frame has run yet, so there is nothing to report, and the call says so instead of giving a
  // zero cell.
  EXPECT_FALSE(state.TryGetRoomState(&cellId, &exterior));
  // The second argument makes the cell an interior one, hence exterior is expected to be false.
  void* cell = ksr.AddCell(0x0000AB12, true);
  void* player = ksr.AddActor(0x14, ksr.AddBaseForm(0x7, hly::test::FakeKsrEngine::kTypeNpc), cell);
  ksr.SetPlayer(player);
  {
    // Lives in its own block, so the thread has ended before the player is taken away and the
    // image is destroyed.
    hly::test::KsrThread frames(reinterpret_cast<const void*>(&GateFrame), {reinterpret_cast<std::uintptr_t>(&gate), 0, 0, 0});
    frames.RunFrames(1);
    EXPECT_TRUE(state.TryGetRoomState(&cellId, &exterior));
    EXPECT_EQ(cellId, 0xAB12u);
    EXPECT_FALSE(exterior);
    EXPECT_EQ(state.GetLocalPlayerRefId(), 0x14u);
    state.ResetRoomState();
    EXPECT_FALSE(state.TryGetRoomState(&cellId, &exterior));
    // Neither player nor cell has changed since the reset, so the state is read afresh each frame
    // and not only when the cell changes.
    frames.RunFrames(1);
    EXPECT_TRUE(state.TryGetRoomState(&cellId, &exterior));
    // The gate is shut down while the thread object still exists, before the state that uses the
    // gate is destroyed.
    gate.Shutdown();
  }
  ksr.SetPlayer(nullptr);
  // No frame has run since the player was removed, yet the answer changes: the reference id is
  // read when asked for, not taken from the room state of the last frame.
  EXPECT_EQ(state.GetLocalPlayerRefId(), 0u);
  // This test has no fixture to clean up, and the image it recorded as the game module is about to
  // go away.
  Keel::Core::g_GameBase = 0;
}

}  // namespace

namespace {

// Takes over the engine, gate and function caller of the state tests. Members of a derived class
// are destroyed before those of its base, so the registry ends before the gate it was built with.
class RegistryTest : public EntityActorStateTest {
 protected:
  Brig::Unreal::ReflectionCache propertyCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Keel::Corvale::KsrUeRegistry registry_{gate_, properties_, functions_};
  // Builds a new object on each call, so a test that needs one component for several pairs has to
  // keep the result.
  UObject* Component() { return build_.Object(actorClass_, u"Component"); }
};

TEST_F(RegistryTest, PairsStayInverseAndOnlyDiscoveryTellsListeners) {
  UObject* component = Component();
  std::vector<std::uint32_t> told;
  // An empty callback is refused with 0, and the first real listener gets 1, so 0 can serve as "no
  // listener".
  EXPECT_EQ(registry_.AddListener({}, false), 0u);
  EXPECT_EQ(registry_.AddListener([&](std::uint32_t refId, const auto&) { told.push_back(refId); }, true), 1u);
  EXPECT_FALSE(registry_.Register(0x10, {first_, component, 0x2AF42, 35, {}})) << "outside an area nobody is told";
  registry_.BeginDiscovery();  // forgets that pair; no reference component is loaded
  EXPECT_EQ(registry_.FindActor(0x10), nullptr);
  // This registration is the one the listener hears. It was added as a once listener, so it is
  // gone before the pair changes below.
  EXPECT_TRUE(registry_.Register(0x10, {first_, component, 0x2AF42, 35, {}}));
  EXPECT_FALSE(registry_.Register(0x10, {first_, component, 0x2AF42, 35, {}})) << "the same pair twice";
  // Returns true although no listener is left: the result says that the pair is new within the
  // area, not that anyone heard of it. Compare the false for the identical pair just above.
  EXPECT_TRUE(registry_.Register(0x10, {second_, component, 0x2AF42, 35, {}}));
  EXPECT_EQ(told, (std::vector<std::uint32_t>{0x10})) << "a once listener hears one pair";
  // Moving 0x10 to the second actor also has to drop the first actor's entry in the other
  // direction, or the two lookups would disagree.
  EXPECT_FALSE(registry_.FindByActor(first_).has_value());
  EXPECT_TRUE(registry_.Register(0x11, {second_, component, 0x7, 23, {}}));
  EXPECT_EQ(registry_.FindActor(0x10), nullptr) << "an actor keeps only its newest pairing";
  EXPECT_EQ(registry_.FindByActor(second_), std::optional<std::uint32_t>(0x11));
  ue::DestroyObject(second_);
  ue::CollectGarbage();
  EXPECT_EQ(registry_.FindActor(0x11), nullptr) << "a collected actor is never returned";
  // The value is kept as a number beside the actor, so it outlives the collected object and goes
  // only when EndDiscovery clears the registry.
  EXPECT_EQ(registry_.FindRefIdValue(0x11), 0x7u);
  registry_.EndDiscovery();
  EXPECT_EQ(registry_.FindRefIdValue(0x11), 0u);
}

// Puppet marks: the game thread sees them at once, the KSR thread from its next frame.
TEST_F(RegistryTest, PuppetMarksReachTheKsrThreadOnItsNextFrame) {
  registry_.BeginDiscovery();
  registry_.Register(0xFF000020, {first_, Component(), 0x2AF42, 35, {}});
  hly::test::KsrThread ksr(reinterpret_cast<const void*>(&GateFrame), {reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  // Written on the KSR thread and read here, hence atomic. The initial -1 would show that the
  // queued job never ran.
  std::atomic<int> seen{-1};
  // KsrIsPuppet has to be asked on the KSR thread, so the question is queued and one frame is run
  // to answer it. A mark made before this call is queued ahead of the question and is therefore
  // already applied.
  auto ksrSees = [&] {
    gate_.Enqueue([&] { seen = registry_.KsrIsPuppet(0xFF000020) ? 1 : 0; });
    ksr.RunFrames(1);
    return seen.load();
  };
  EXPECT_EQ(ksrSees(), 0);
  ClearLines();
  registry_.MarkPuppet(0xFF000020, true);
  EXPECT_TRUE(registry_.IsPuppetActor(first_));
  EXPECT_EQ(ksrSees(), 1);
  registry_.MarkPuppet(0xFF000020, false);
  EXPECT_FALSE(registry_.IsPuppetActor(first_));
  EXPECT_EQ(ksrSees(), 0);
  // Marked once more so that EndDiscovery has a mark to clear; otherwise the two checks after it
  // would pass without proving anything.
  registry_.MarkPuppet(0xFF000020, true);
  registry_.EndDiscovery();
  EXPECT_FALSE(registry_.IsPuppetActor(first_));
  EXPECT_EQ(ksrSees(), 0) << "leaving the area clears the KSR thread's copy too";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[KsrUeRegistry] Marking refId 0xFF000020 as puppet",
                                               "0|[KsrUeRegistry] Marking refId 0xFF000020 as non-puppet",
                                               "0|[KsrUeRegistry] Marking refId 0xFF000020 as puppet",
                                               "0|[KsrUeRegistry] EndDiscovery"}));
  gate_.Shutdown();
}

}  // namespace

namespace {

// Pairings the game makes reach the registry through the pairing hook; puppet marks of a paired
// actor are seen on the game thread at once and on the KSR thread from its next frame.
TEST_F(RegistryTest, PairingsTheGameMakesAreRegisteredAndTheirPuppetMarksReachBothThreads) {
  Keel::ProcessEventCallbackRegistry callbacks;
  // Built from the registry and the callback list, so both must outlive it. The list is declared
  // first and is therefore destroyed after the hook.
  Keel::Hooks::PairingInitializationHook hook(registry_, callbacks, properties_, functions_);
  hook.Start();
  hook.Start();  // once only
  hly::test::PairingBridge bridge;
  const auto paired = bridge.Pair(0xFF000030, 0x0002AF42, 35);
  // No discovery was begun in this test, so pairs are stored outside an area too; discovery only
  // decides whether listeners hear of them.
  EXPECT_EQ(registry_.FindActor(0xFF000030), paired.actor);
  EXPECT_EQ(registry_.FindRefIdValue(0xFF000030), 0x0002AF42u);
  EXPECT_EQ(registry_.FindByActor(paired.actor), std::optional<std::uint32_t>(0xFF000030));
  // A reference id of 0 means the component has none, so nothing is stored and the actor can't be
  // found by the reverse lookup.
  const auto unpaired = bridge.Pair(0, 0x7, 35);
  EXPECT_FALSE(registry_.FindByActor(unpaired.actor).has_value()) << "a component without a reference id";

  hly::test::KsrThread ksr(reinterpret_cast<const void*>(&GateFrame), {reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  std::atomic<int> seen{-1};
  registry_.MarkPuppet(0xFF000030, true);
  EXPECT_TRUE(registry_.IsPuppetActor(paired.actor));
  // Queued after the mark, so within the single frame below the KSR thread's copy is updated
  // before it is read.
  gate_.Enqueue([&] { seen = registry_.KsrIsPuppet(0xFF000030) ? 1 : 0; });
  ksr.RunFrames(1);
  EXPECT_EQ(seen.load(), 1);

  hook.Stop();
  (void)bridge.Pair(0xFF000031, 0x7, 35);
  EXPECT_EQ(registry_.FindActor(0xFF000031), nullptr) << "a stopped hook registers nothing";
  gate_.Shutdown();
}

}  // namespace
