// Another player's character on its way to a puppet, through the real parts: the entity-actor
// state asks for the spawn, the KSR thread creates the reference in the fake older engine, the game
// pairs its actor, the spawn control tracks it and the start-up registration makes it a puppet; the
// transform sync then keeps the data's transform forced on it, and the local player's own moves
// flow back into its component. Unreal objects are touched on the game thread only, the older engine
// on the KSR thread only (the stand-ins check both).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/PuppetConfigurator.h"
#include "client/controls/ScriptCommandControl.h"
#include "client/controls/SpawnControl.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/PairingInitializationHook.h"
#include "client/sync/TransformSyncSystem.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/client/PuppetControllerClass.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/PairingBridge.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace puppet_path_test {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using Keel::Control::ActorTypeId;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

constexpr std::uint8_t kMainCharacterArchetype = 10;
constexpr Hly::State::RawEntity kVisitorEntity = 0x0003000000000011ull;

class PuppetPath : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    KsrWorldFixture::SetUp();
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    ue::EngineLibrary::Install(build_);
    UObject* engine = build_.Package(u"/Script/Engine");
    UClass* actor = build_.Class(engine, u"Actor", nullptr);
    // What the code reads of a paired character: its controller and its location.
    pawnClass_ = build_.Class(build_.Package(u"/Script/Plinth"), u"PairedCharacter", actor,
                              {{u"Controller", ue::PropertyKind::Object, -1, 1, actor}});
    build_.Function(pawnClass_, u"K2_GetActorLocation",
                    {{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                      ue::PropertyKind::Int32, 24}},
                    [this](UObject* self, void* parms) { std::memcpy(parms, locations_[self].data(), 24); },
                    u"ReturnValue");
    controllerClass_ = hly::test::BuildPuppetControllerClasses(build_, actor, properties_);

    puppetBase_ = engine_->AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
    playerFaction_ = engine_->AddFaction(0x0001DBCD);
    engine_->AddFactionRank(puppetBase_, engine_->AddFaction(0x0001B002), 0);
    cell_ = engine_->AddCell(0x3C, true);
    void* player = engine_->AddActor(0x14, puppetBase_, cell_);
    const float at[3] = {7, 8, 9}, turn[3] = {0, 0, 0.5f};
    std::memcpy(static_cast<std::uint8_t*>(player) + FakeKsrEngine::kRefPosition, at, sizeof at);
    std::memcpy(static_cast<std::uint8_t*>(player) + FakeKsrEngine::kRefRotation, turn, sizeof turn);
    engine_->SetPlayer(player);

    archetypes_.ArchetypeIds[0] = kMainCharacterArchetype;
    registry_.emplace(gate_, properties_, functions_);
    callbacks_.emplace();
    hook_.emplace(*registry_, *callbacks_, properties_, functions_);
    hook_->Start();
    commands_.emplace(gate_);
    puppets_.emplace(properties_, functions_, gate_);
    spawns_.emplace(gate_, *registry_, *commands_, *puppets_);
    Keel::Control::RegisterActorTypes(*spawns_, *puppets_, *registry_, [this](UObject* pawn) { forgotten_.push_back(pawn); });
    state_.emplace(*spawns_, archetypes_, gate_, functions_, actions_);
    bridge_.emplace(pawnClass_);
    // The game gives a new character its own AI controller before it pairs it.
    bridge_->OnSpawned = [this](UObject* pawn) {
      UObject* own = build_.Object(controllerClass_, u"OwnController");
      properties_.SetObjectValue(pawn, HLY_W("Controller"), own);
      properties_.SetObjectValue(own, HLY_W("Pawn"), pawn);
      owned_[pawn] = own;
    };
    registry_->BeginDiscovery();
  }
  void TearDown() override {
    state_.reset();
    spawns_.reset();
    hook_.reset();
    callbacks_.reset();
    KsrWorldFixture::TearDown();
    ue::Reset();
  }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.ObjectArrayBlock();
    engine_->InstallReferences();
  }
  void RunTransformSync(hly::test::ScriptedPolicy& policy, UObject* pawn, Hly::ECS::Components::TransformComponent& transform,
                        const Hly::ECS::Components::TransformComponent& interpolated) {
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::TransformSyncSystem system(movement_, slot);
    Hly::ECS::Systems::TransformSyncSystem::NativeBinding block{};
    system.GetNativeBinding(&block);
    Hly::ECS::Components::MappingComponent mapping{pawn};
    Hly::ECS::MetadataComponent metadata{{0x11, 3}, kMainCharacterArchetype, 3};
    Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::TransformComponent> interpolation{};
    interpolation.Current = interpolated;
    block.Update(block.Context, &metadata, &mapping, &interpolation, &transform, kVisitorEntity);
  }

  ue::WorldBuilder build_;
  UClass* pawnClass_ = nullptr;
  UClass* controllerClass_ = nullptr;
  std::map<UObject*, std::array<double, 3>> locations_;
  std::map<UObject*, UObject*> owned_;
  std::vector<UObject*> forgotten_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  std::optional<Keel::ProcessEventCallbackRegistry> callbacks_;  // made after the stand-in's reset
  Hly::ECS::Registry::NativeCorvaleMpArchetypeRegistration archetypes_;
  Hly::State::ActionIndexCounter actions_;
  std::optional<Keel::Corvale::KsrUeRegistry> registry_;
  std::optional<Keel::Hooks::PairingInitializationHook> hook_;
  std::optional<Keel::Control::ScriptCommandControl> commands_;
  std::optional<Keel::Control::PuppetConfigurator> puppets_;
  std::optional<Keel::Control::SpawnControl> spawns_;
  std::optional<Hly::State::CorvaleMpEntityActorState> state_;
  std::optional<hly::test::PairingBridge> bridge_;
  hly::test::FakeMovementControl movement_;
  void* puppetBase_ = nullptr;
  void* playerFaction_ = nullptr;
  void* cell_ = nullptr;
};

TEST_F(PuppetPath, ARemoteMainCharacterBecomesATrackedPuppetThatTheDataPlaces) {
  ASSERT_TRUE(state_->StartSpawnEntityActor(kMainCharacterArchetype, kVisitorEntity, FakeKsrEngine::kPuppetBaseFormId, 1,
                                            {100, 200, -300}, 0, 0));
  EXPECT_EQ(state_->GetEntityActorStatus(kVisitorEntity), Hly::State::EntityActorStatus::Spawning);
  EXPECT_TRUE(engine_->Creations().empty()) << "the reference is the KSR thread's work";
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  ASSERT_NE(creations[0].made, nullptr);
  // A character is made where the player stands; the transform sync places it afterwards.
  EXPECT_EQ(creations[0].position[0], 7.0f);
  EXPECT_EQ(creations[0].position[1], 8.0f);
  EXPECT_EQ(creations[0].position[2], 9.0f);
  EXPECT_EQ(creations[0].rotation[2], 0.5f);
  EXPECT_EQ(creations[0].cell, cell_);
  const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[0].made, 0x10);

  // The game spawns and pairs the reference's actor on its own thread.
  const hly::test::PairingBridge::Paired paired = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, 35);
  UObject* pawn = paired.actor;
  EXPECT_EQ(state_->GetEntityActorStatus(kVisitorEntity), Hly::State::EntityActorStatus::Spawned);
  EXPECT_EQ(state_->GetEntityActor(kVisitorEntity), pawn);
  const Keel::Control::SpawnLookup tracked = spawns_->LookupActor(pawn);
  ASSERT_TRUE(tracked.Found);
  EXPECT_EQ(tracked.Type, ActorTypeId::MainCharacter);
  EXPECT_EQ(tracked.RefId, refId);
  EXPECT_TRUE(registry_->IsPuppetActor(pawn));
  // Its own controller parked, a fresh AI controller in its place.
  UObject* own = owned_.at(pawn);
  UObject* puppet = properties_.GetObjectValue(pawn, HLY_W("Controller"));
  ASSERT_NE(puppet, nullptr);
  EXPECT_NE(puppet, own);
  EXPECT_EQ(hly::Utf16ToUtf8(puppet->GetClass()->GetName()), "AIController");
  EXPECT_EQ(properties_.GetObjectValue(own, HLY_W("Pawn")), nullptr);
  EXPECT_EQ(properties_.GetBoolValue(own, HLY_W("Ticking")), std::optional<bool>(false));
  EXPECT_EQ(properties_.GetBoolValue(puppet, HLY_W("bAllowStrafe")), std::optional<bool>(true));
  // The faction step on the next engine frame.
  Frames();
  EXPECT_EQ(engine_->FactionRanks(puppetBase_), (std::vector<std::pair<void*, std::int8_t>>{{playerFaction_, 0}}));

  // The data places it: the interpolated transform stays forced on its entry.
  Keel::Control::ActorControlEntry entry;
  movement_.OnFindEntry = [&](UObject* actor) { return actor == pawn ? &entry : nullptr; };
  hly::test::ScriptedPolicy drive({true}, {false}, {false});
  Hly::ECS::Components::TransformComponent transform{};
  RunTransformSync(drive, pawn, transform, {0, 0, {500, -20, 30}, 45});
  EXPECT_TRUE(entry.Location.HasForced);
  EXPECT_FALSE(entry.Location.ApplyOnce);
  EXPECT_EQ(entry.Location.Forced.X, 500);
  EXPECT_EQ(entry.Location.Forced.Y, -20);
  EXPECT_EQ(entry.Location.Forced.Z, 30);
  EXPECT_EQ(entry.Rotation.Forced.Yaw, 45);

  // Gone from the data: untracked, no longer a puppet, its reference disabled on the KSR thread.
  EXPECT_TRUE(state_->DespawnEntityActor(kVisitorEntity));
  EXPECT_FALSE(spawns_->LookupActor(pawn).Found);
  EXPECT_FALSE(registry_->IsPuppetActor(pawn));
  Frames();
  EXPECT_EQ(FakeKsrEngine::Flags(creations[0].made) & 0x0800u, 0x0800u);
}

TEST_F(PuppetPath, TheLocalPlayersMovesFlowBackByThePolicyWithTheChangeThresholds) {
  UObject* player = build_.Object(pawnClass_, u"LocalPlayer");
  Keel::Control::ActorControlEntry entry;
  movement_.OnFindEntry = [&](UObject* actor) { return actor == player ? &entry : nullptr; };
  Hly::ECS::Components::TransformComponent transform{0, 0, {10, 10, 10}, 90};
  struct Step {
    double x, yaw;
    float storedX, storedYaw;
    std::uint8_t dirty;
  };
  // Below the wire form's resolution nothing moves; past it the component takes the game's value.
  for (const Step& s : {Step{10.05, 90.05, 10, 90, 0}, Step{12, 90.05, 12, 90, 0x01}, Step{12, 100, 12, 100, 0x02}}) {
    entry.Location.Current = {s.x, 10, 10};
    entry.Location.HasCurrent = true;
    entry.Rotation.Current = {0, s.yaw, 0};
    entry.Rotation.HasCurrent = true;
    transform._dirtyMask = 0;
    hly::test::ScriptedPolicy owned({false}, {false}, {true});
    RunTransformSync(owned, player, transform, {});
    EXPECT_EQ(owned.asked, "EAAG");
    EXPECT_FLOAT_EQ(transform.Position[0], s.storedX) << s.x;
    EXPECT_FLOAT_EQ(transform.Rotation, s.storedYaw) << s.yaw;
    EXPECT_EQ(transform._dirtyMask, s.dirty) << s.x << " " << s.yaw;
    EXPECT_FALSE(entry.Location.HasForced) << "nothing is forced on the local player";
  }
  // An NPC the spawn control lets go is forgotten by the NPC simulation.
  UObject* npc = build_.Object(pawnClass_, u"Guard");
  spawns_->AttachActor(npc, ActorTypeId::Npc, 0x0001A001, false);
  spawns_->DetachActor(npc);
  EXPECT_EQ(forgotten_, std::vector<UObject*>{npc});
}

}  // namespace puppet_path_test
