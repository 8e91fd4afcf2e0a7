// Another player's character from the data to a pawn that moves and acts, through the real parts:
// the entity-actor state asks for the spawn, the KSR thread makes the reference, the game pairs a
// full pawn, the spawn control tracks it, the start-up registration makes it a puppet (controller
// swapped, faction step), the movement control gives it an entry; the transform and animation steps
// force the data on that entry and the pawn's post-tick applies it (anim actions and cast requests
// replayed one a tick), so the pawn stands where the transform component says. Unreal objects are
// touched on the game thread only, the older engine on the KSR thread only (the stand-ins check).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/AnimationControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/controls/NpcSimulationControl.h"
#include "client/controls/ParameterSources.h"
#include "client/controls/PuppetConfigurator.h"
#include "client/controls/ScriptCommandControl.h"
#include "client/controls/SpawnControl.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/PairingInitializationHook.h"
#include "client/managed/AreaManagers.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/TransformSyncSystem.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/client/PuppetControllerClass.h"
#include "tests/client/StopAndJoin.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/PawnWorld.h"
#include "tests/support/game/ksr/FakeActorAi.h"
#include "tests/support/game/ksr/PairingBridge.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace remote_character_path_test {

namespace ue = hly::standin::ue;
using hly::test::FakeKsrEngine;
using Keel::Control::ActorTypeId;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

constexpr std::uint8_t kMainCharacterArchetype = 10;
constexpr Hly::State::RawEntity kRemoteEntity = 0x0003000000000021ull;

class RemoteCharacterPath : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    ue::Reset();
    ue::SetGameThread();
    KsrWorldFixture::SetUp();
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    ue::EngineLibrary::Install(build_);
    UObject* engine = build_.Package(u"/Script/Engine");
    UClass* actor = build_.Class(engine, u"Actor", nullptr);
    world_.emplace(build_, actor);
    controllerClass_ = hly::test::BuildPuppetControllerClasses(build_, actor, properties_);

    puppetBase_ = engine_->AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
    playerFaction_ = engine_->AddFaction(0x0001DBCD);
    engine_->AddFactionRank(puppetBase_, engine_->AddFaction(0x0001B002), 0);
    cell_ = engine_->AddCell(0x3C, true);
    void* player = engine_->AddActor(0x14, puppetBase_, cell_);
    engine_->SetPlayer(player);

    archetypes_.ArchetypeIds[0] = kMainCharacterArchetype;
    registry_.emplace(gate_, properties_, functions_);
    callbacks_.emplace();
    hook_.emplace(*registry_, *callbacks_, properties_, functions_);
    hook_->Start();
    commands_.emplace(gate_);
    puppets_.emplace(properties_, functions_, gate_);
    spawns_.emplace(gate_, *registry_, *commands_, *puppets_);
    Keel::Control::RegisterActorTypes(*spawns_, *puppets_, *registry_, [](UObject*) {});
    hooks_.emplace(properties_, *callbacks_);
    magic_.emplace(properties_, functions_, *spawns_, gate_);
    movement_.emplace(properties_, functions_, animation_, *spawns_, *hooks_, playback_, *magic_);
    state_.emplace(*spawns_, archetypes_, gate_, functions_, actions_);
    bridge_.emplace(world_->PawnClass());
    // The game dresses a new character and gives it its own AI controller before it pairs it.
    bridge_->OnSpawned = [this](UObject* pawn) {
      parts_ = world_->Dress(pawn, u"Remote");
      UObject* own = build_.Object(controllerClass_, u"OwnController");
      properties_.SetObjectValue(pawn, HLY_W("Controller"), own);
      properties_.SetObjectValue(own, HLY_W("Pawn"), pawn);
      owned_[pawn] = own;
    };
    registry_->BeginDiscovery();
  }
  void TearDown() override {
    state_.reset();
    movement_.reset();
    magic_.reset();
    hooks_.reset();
    spawns_.reset();
    hook_.reset();
    callbacks_.reset();
    world_.reset();
    Keel::Control::MagicControl::ForgetCastLayerClassesForTesting();
    KsrWorldFixture::TearDown();
    ai_.reset();  // after the KSR thread stopped: its frames reach the AI fake
    ue::Reset();
  }
  // The AI side of the older engine, so that an NPC's reference is loaded like any other.
  void BeforeEngineInstall() override { ai_.emplace(*image_, *engine_); }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.ObjectArrayBlock();
    engine_->InstallReferences();
    ai_->Install();
  }
  // One managed pass over the entity, then the pawn's tick.
  void Pass(hly::test::ScriptedPolicy& policy, UObject* pawn) {
    Hly::MappingPolicy* slot = &policy;
    Hly::ECS::Systems::TransformSyncSystem transformSync(*movement_, slot);
    Hly::ECS::Systems::AnimationSyncSystem animationSync(classes_, *movement_, slot);
    Hly::ECS::Components::MappingComponent mapping{pawn};
    transformSync.UpdateEntity(&metadata_, &mapping, transformInterpolation_.get(), &transform_);
    animationSync.UpdateEntity(&metadata_, &mapping, animationInterpolation_.get(), &movementState_, &state_c_);
    movement_->OnPostTick(pawn);
  }
  // The pawn's calls other than the reads every tick makes.
  std::vector<std::string> Actions() { return world_->TakeActions(); }

  ue::WorldBuilder build_;
  std::optional<hly::test::PawnWorld> world_;
  UClass* controllerClass_ = nullptr;
  std::map<UObject*, UObject*> owned_;
  hly::test::PawnWorld::Parts parts_;  // the last character the game dressed
  Brig::Unreal::ReflectionCache cache_, functionCache_;
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  Brig::Unreal::AnimationAccessor animation_{properties_, functions_};
  Keel::Control::AnimationControl playback_{functions_, animation_};
  Brig::Unreal::UClassCache classes_;
  std::optional<Keel::ProcessEventCallbackRegistry> callbacks_;  // made after the stand-in's reset
  Hly::ECS::Registry::NativeCorvaleMpArchetypeRegistration archetypes_;
  Hly::State::ActionIndexCounter actions_;
  std::optional<Keel::Corvale::KsrUeRegistry> registry_;
  std::optional<Keel::Hooks::PairingInitializationHook> hook_;
  std::optional<Keel::Control::ScriptCommandControl> commands_;
  std::optional<Keel::Control::PuppetConfigurator> puppets_;
  std::optional<Keel::Control::SpawnControl> spawns_;
  std::optional<Keel::Control::HookControl> hooks_;
  std::optional<Keel::Control::MagicControl> magic_;
  std::optional<Keel::Control::MovementControl> movement_;
  std::optional<Hly::State::CorvaleMpEntityActorState> state_;
  std::optional<hly::test::PairingBridge> bridge_;
  std::optional<hly::test::FakeActorAi> ai_;
  void* puppetBase_ = nullptr;
  void* playerFaction_ = nullptr;
  void* cell_ = nullptr;

  Hly::ECS::MetadataComponent metadata_{{0x21, 3}, kMainCharacterArchetype, 3};
  Hly::ECS::Components::TransformComponent transform_{};
  std::unique_ptr<Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::TransformComponent>>
      transformInterpolation_{new Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::TransformComponent>{}};
  Hly::ECS::Components::AnimationMovementComponent movementState_{};
  Hly::ECS::Components::AnimationStateComponent state_c_{};
  std::unique_ptr<Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::AnimationMovementComponent>>
      animationInterpolation_{
          new Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::AnimationMovementComponent>{}};
};

TEST_F(RemoteCharacterPath, TheDataSpawnsAPuppetThatStandsAndActsWhereTheDataSays) {
  ASSERT_TRUE(state_->StartSpawnEntityActor(kMainCharacterArchetype, kRemoteEntity, FakeKsrEngine::kPuppetBaseFormId, 1,
                                            {100, 200, -300}, 0, 0));
  EXPECT_TRUE(engine_->Creations().empty()) << "the reference is the KSR thread's work";
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[0].made, 0x10);
  UObject* pawn = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, 35).actor;
  ASSERT_EQ(state_->GetEntityActor(kRemoteEntity), pawn);
  ASSERT_TRUE(spawns_->LookupActor(pawn).Found);
  EXPECT_TRUE(registry_->IsPuppetActor(pawn));
  UObject* puppet = properties_.GetObjectValue(pawn, HLY_W("Controller"));
  ASSERT_NE(puppet, nullptr);
  EXPECT_NE(puppet, owned_.at(pawn)) << "its own controller parked";
  Frames();
  EXPECT_EQ(engine_->FactionRanks(puppetBase_), (std::vector<std::pair<void*, std::int8_t>>{{playerFaction_, 0}}));
  ASSERT_NE(movement_->Find(pawn), nullptr) << "a tracked character has a movement entry";
  world_->TakeCalls();

  // The data drives it: where it stands and what it does.
  transformInterpolation_->Current = {0, 0, {500, -20, 30}, 45};
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  // The stream as first seen starts the replay; what it held then is not replayed.
  state_c_._currentAnimAction = 9;
  state_c_._animActionSamples.Add({0, 9});
  hly::test::ScriptedPolicy drive({true}, {false}, {false});
  Pass(drive, pawn);
  EXPECT_EQ(world_->Location[0], 500);
  EXPECT_EQ(world_->Location[1], -20);
  EXPECT_EQ(world_->Location[2], 30);
  EXPECT_EQ(world_->Rotation[1], 45);
  Actions();

  // Two staggers arrive in one frame: one plays on each of the next two ticks.
  state_c_._animActionSamples.Add({1, 9});
  state_c_._animActionSamples.Add({2, 9});
  state_c_._dirtyMask = 1u << 2;
  Pass(drive, pawn);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Paired_A0 SendStagger"});
  state_c_._dirtyMask = 0;
  Pass(drive, pawn);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Paired_A0 SendStagger"});
  Pass(drive, pawn);
  EXPECT_TRUE(Actions().empty());

  // The data moves it on; the pawn follows at its next tick.
  transformInterpolation_->Current.Position[0] = 640;
  Pass(drive, pawn);
  EXPECT_EQ(world_->Location[0], 640);
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->Dispose();
}

// Queued casts and melee replays take the same road as the anim actions: samples in the state
// component, the entry's queues, one played per post-tick.
TEST_F(RemoteCharacterPath, QueuedCastsAndMeleeReplaysPlayOnePerTickOnThePuppet) {
  ASSERT_TRUE(state_->StartSpawnEntityActor(kMainCharacterArchetype, kRemoteEntity, FakeKsrEngine::kPuppetBaseFormId, 1,
                                            {100, 200, -300}, 0, 0));
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  UObject* pawn = bridge_->Pair(FakeKsrEngine::Read<std::uint32_t>(creations[0].made, 0x10),
                                FakeKsrEngine::kPuppetBaseFormId, 35).actor;
  ASSERT_EQ(parts_.Pawn, pawn);
  ASSERT_NE(movement_->Find(pawn), nullptr);
  Frames();

  // A single-set spell-cast layer and the casting tag the cast sequence is chosen by.
  UObject* script = build_.Package(u"/Script/Plinth");
  ue::PropertySpec single{u"AnimSet", ue::PropertyKind::Struct};
  single.structSize = 48;  // six sequences
  UObject* castLayer = build_.Object(build_.Class(script, u"VSpellCastSingleAnimInstance", nullptr, {single}),
                                     u"SpellCastSingle", parts_.Anim);
  world_->SetObjectArray(parts_.Mesh, world_->MeshClass(), u"LinkedInstances",
                         {parts_.Locomotion, parts_.Standing, parts_.Sneaking, parts_.Melee, castLayer});
  for (int i = 0; i < 6; ++i)
    world_->Field<UObject*>(castLayer, u"AnimSet")[i] =
        build_.Object(world_->MeleeClass(), std::u16string(u"Cast") + char16_t(u'0' + i));
  auto* tags = world_->Field<Brig::Unreal::FGameplayTagContainer>(pawn, u"GameplayTags");
  Keel::Control::EngineArrayOps::Add(
      tags->GameplayTags,
      Brig::Unreal::FGameplayTag{RC::Unreal::FName(reinterpret_cast<const RC::CharType*>(u"Actor.Action.Casting.Self.Left"), RC::Unreal::FNAME_Add)});
  build_.Object(world_->MeleeClass(), u"AS_Slash", build_.Package(u"/Game/Anim/Combat"));

  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  hly::test::ScriptedPolicy drive({true}, {false}, {false});
  // The streams as first seen start the replay; what they held then is not replayed.
  state_c_._castingRequestSamples.Add({5, 1});
  state_c_._meleeMontageSamples.Add({0, 2});
  Pass(drive, pawn);
  Actions();
  Pass(drive, pawn);
  EXPECT_TRUE(Actions().empty());
  // The melee data, new, plays its combo once.
  state_c_._hasMeleeWeapon = true;
  state_c_._meleeSequenceName = Quenby::Native::Container::NativeString256("/Game/Anim/Combat.AS_Slash", false);
  state_c_._comboHitIndex = 2;
  state_c_._meleePlayRate = 1.5f;
  state_c_._dirtyMask = (1ull << 3) | (1ull << 42) | (1ull << 43) | (1ull << 44);
  Pass(drive, pawn);
  EXPECT_EQ(Actions(), std::vector<std::string>{"Anim PlaySlot AS_Slash slot=UpperBody blend=0.1/0.1 rate=1.5 loops=1 trigger=-1 start=0"});
  state_c_._dirtyMask = 0;
  Pass(drive, pawn);
  EXPECT_TRUE(Actions().empty()) << "the same value is played once";

  // Two casts and two melee replays arrive in one frame: one of each plays on each of the next two ticks.
  const std::vector<std::string> both{"Anim PlaySlot Cast2 slot=UpperBody blend=0.1/0.1 rate=1 loops=1 trigger=-1 start=0",
                                      "Anim PlaySlot AS_Slash slot=UpperBody blend=0.1/0.1 rate=1.5 loops=1 trigger=-1 start=0"};
  state_c_._castingRequestSamples.Add({6, 1});
  state_c_._castingRequestSamples.Add({7, 1});
  state_c_._meleeMontageSamples.Add({1, 2});
  state_c_._meleeMontageSamples.Add({2, 2});
  Pass(drive, pawn);
  EXPECT_EQ(Actions(), both);
  Pass(drive, pawn);
  EXPECT_EQ(Actions(), both);
  Pass(drive, pawn);
  EXPECT_TRUE(Actions().empty()) << "each queued event plays once";
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->Dispose();
}

TEST_F(RemoteCharacterPath, TheLocalPlayersMovesFlowBackByThePolicyOrderWithTheChangeThresholds) {
  UObject* player = world_->Spawn(u"LocalPlayer").Pawn;
  spawns_->AttachActor(player, ActorTypeId::MainCharacter, 0x14, false);
  ASSERT_NE(movement_->Find(player), nullptr);
  transform_ = {0, 0, {10, 10, 10}, 90};
  struct Step {
    double x, yaw;
    float storedX, storedYaw;
    std::uint8_t dirty;
  };
  // Below the wire form's resolution nothing moves; past it the component takes the game's value.
  for (const Step& s : {Step{10.05, 90.05, 10, 90, 0}, Step{12, 90.05, 12, 90, 0x01}, Step{12, 100, 12, 100, 0x02}}) {
    world_->Location[0] = s.x;
    world_->Location[1] = world_->Location[2] = 10;
    world_->Rotation[1] = s.yaw;
    movement_->OnPostTick(player);  // the game moved it during its tick
    transform_._dirtyMask = 0;
    hly::test::ScriptedPolicy owned({false}, {false}, {true});
    Hly::MappingPolicy* slot = &owned;
    Hly::ECS::Systems::TransformSyncSystem transformSync(*movement_, slot);
    Hly::ECS::Components::MappingComponent mapping{player};
    transformSync.UpdateEntity(&metadata_, &mapping, transformInterpolation_.get(), &transform_);
    EXPECT_EQ(owned.asked, "EAAG") << "asked again at each step";
    EXPECT_FLOAT_EQ(transform_.Position[0], s.storedX) << s.x;
    EXPECT_FLOAT_EQ(transform_.Rotation, s.storedYaw) << s.yaw;
    EXPECT_EQ(transform_._dirtyMask, s.dirty) << s.x << " " << s.yaw;
  }
  movement_->OnPostTick(player);
  EXPECT_EQ(world_->Location[0], 12) << "nothing is forced on the local player";
  spawns_->DetachActor(player);
}

// The NPC side of the managed client's mapping, with the real simulation control: the NPC is a
// puppet while another player simulates it and runs on the game's AI here once this client owns it.
struct RemoteCharacterNpcSide {
  struct FreshHost {
    FreshHost() { hly::standin::nativehost::Reset(); }
    ~FreshHost() { hly::standin::nativehost::Reset(); }
  } fresh;  // before the managed fake registers
  hly::test::FakeManagedClient managed;
  hly::test::Sandbox sandbox;
  DotNetSettings settings;
  std::unique_ptr<DotNetLoader> loader;
  std::unique_ptr<Hly::ECS::Managers::AreaManager> areas;
  hly::test::FakeControls doubles;
  std::optional<Keel::Gameplay::NpcFreeze> freeze;
  std::optional<Keel::Control::NpcSimulationControl> control;
  RemoteCharacterNpcSide(Keel::Control::SpawnControl& spawns, Keel::Control::Contract::PuppetConfigurator& puppets,
                         Keel::Control::MovementControl& movement, Keel::Corvale::KsrUeRegistry& registry,
                         Brig::Unreal::UFunctionCaller& functions, Keel::Core::KsrThreadGate& gate) {
    sandbox.Write(std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox.Write(std::u16string(hly::test::kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings = {hly::test::kDir, std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true,
                u"AlcBootstrap.dll", u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader = std::make_unique<DotNetLoader>(settings, nullptr);
    areas = std::make_unique<Hly::ECS::Managers::AreaManager>(*loader, nullptr, nullptr);
    freeze.emplace(spawns, doubles.GameFlowControl, doubles.ScalingControl, gate);
    control.emplace(spawns, puppets, movement, *freeze, *areas, registry, functions, gate);
  }
};

TEST_F(RemoteCharacterPath, AnNpcIsAPuppetWhileAnotherPlayerOwnsItAndRunsHereOnceThisClientDoes) {
  constexpr std::uint8_t kNpcArchetype = 13;
  constexpr std::uint32_t kNpcRef = 0xFF000050;
  constexpr std::uint32_t kNpcBase = 0x000A1001;
  constexpr Hly::State::RawEntity kNpcEntity = 0x0003000000000050ull;
  archetypes_.ArchetypeIds[3] = kNpcArchetype;
  void* npcActor = engine_->AddActor(kNpcRef, engine_->AddBaseForm(kNpcBase, FakeKsrEngine::kTypeNpc), cell_);
  ai_->MakeMovable(npcActor);
  RemoteCharacterNpcSide npcs(*spawns_, puppets_->AsContract, *movement_, *registry_, functions_, gate_);
  // The game pairs the NPC it loaded; the managed mapping attaches it to its entity.
  UObject* pawn = bridge_->Pair(kNpcRef, kNpcBase, FakeKsrEngine::kTypeNpc).actor;
  ASSERT_EQ(registry_->FindActor(kNpcRef), pawn);
  state_->SetEntityActor(kNpcArchetype, kNpcEntity, pawn, kNpcRef, false);
  ASSERT_EQ(spawns_->LookupActor(pawn).Type, ActorTypeId::Npc);
  ASSERT_NE(movement_->Find(pawn), nullptr);
  UObject* own = owned_.at(pawn);
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), own) << "an NPC keeps its controller until a mode says";
  Frames();
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  hly::test::ScriptedPolicy drive({true}, {false}, {false});

  // Another player owns it: a puppet that stands where the data says, its reference frozen here.
  ASSERT_TRUE(npcs.control->SetSimulationMode(pawn, kNpcRef, Keel::Control::SimulationMode::Remote));
  EXPECT_NE(properties_.GetObjectValue(pawn, HLY_W("Controller")), own) << "its controller swapped out";
  transformInterpolation_->Current = {0, 0, {700, 80, -10}, 30};
  Pass(drive, pawn);
  EXPECT_EQ(world_->Location[0], 700);
  EXPECT_EQ(world_->Rotation[1], 30);
  Frames();
  EXPECT_FALSE(npcs.freeze->IsSimulatedHere(kNpcRef));
  EXPECT_EQ(npcs.control->GetPawnSimulationState(pawn).Value, 1u) << "Remote";

  // This client gets it: its own controller back, nothing forced any more, its reference simulated here.
  ASSERT_TRUE(npcs.control->SetSimulationMode(pawn, kNpcRef, Keel::Control::SimulationMode::Local));
  EXPECT_EQ(properties_.GetObjectValue(pawn, HLY_W("Controller")), own);
  EXPECT_EQ(properties_.GetObjectValue(own, HLY_W("Pawn")), pawn);
  world_->Location[0] = 720;  // its own AI moves it
  movement_->OnPostTick(pawn);
  EXPECT_EQ(world_->Location[0], 720) << "the data's position is not forced on a Local NPC";
  Frames();
  EXPECT_TRUE(npcs.freeze->IsSimulatedHere(kNpcRef));
  const auto events = ai_->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "position FF000050 490 -56 -7"), events.end())
      << "its reference moved onto the pawn, where the data had put it";

  EXPECT_EQ(npcs.control->GetPawnSimulationState(pawn).Value, 0u) << "Local";

  // And back to another player: swapped out and frozen again.
  ASSERT_TRUE(npcs.control->SetSimulationMode(pawn, kNpcRef, Keel::Control::SimulationMode::Remote));
  EXPECT_NE(properties_.GetObjectValue(pawn, HLY_W("Controller")), own);
  Pass(drive, pawn);
  EXPECT_EQ(world_->Location[0], 700);
  Frames();
  EXPECT_FALSE(npcs.freeze->IsSimulatedHere(kNpcRef));
  state_->DetachEntityActor(kNpcEntity);
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->Dispose();
}

// The same path with the KSR thread running freely and a render thread asking the registry about the
// pawn shown last, while the game thread spawns, pairs and drives characters (the sanitizer tree
// checks the races; the stand-ins check that each engine is touched on its own thread).
TEST_F(RemoteCharacterPath, FreeRunningThreadsWhileCharactersAreSpawnedPairedAndDriven) {
  constexpr int kCharacters = 4;
  std::atomic<UObject*> shown{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> renderRounds{0};
  ksr_->FreeRun(2000);
  std::thread render([&] {
    while (!stop.load()) {
      if (UObject* pawn = shown.load()) (void)registry_->IsPuppetActor(pawn);
      renderRounds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  hly::test::StopAndJoin joinRender{stop, render};
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  hly::test::ScriptedPolicy drive({true}, {false}, {false});
  for (int i = 0; i < kCharacters; ++i) {
    const Hly::State::RawEntity entity = kRemoteEntity + static_cast<Hly::State::RawEntity>(i);
    ASSERT_TRUE(state_->StartSpawnEntityActor(kMainCharacterArchetype, entity, FakeKsrEngine::kPuppetBaseFormId, 1,
                                              {100, 200, -300}, 0, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine_->Creations().size() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto creations = engine_->Creations();
    ASSERT_EQ(creations.size(), static_cast<std::size_t>(i + 1));
    const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[i].made, 0x10);
    UObject* pawn = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, 35).actor;
    ASSERT_EQ(state_->GetEntityActor(entity), pawn);
    shown = pawn;
    for (int pass = 0; pass < 20; ++pass) {
      transformInterpolation_->Current = {0, 0, {static_cast<float>(100 * i + pass), 0, 0}, 0};
      Pass(drive, pawn);
      EXPECT_EQ(world_->Location[0], 100 * i + pass);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (renderRounds.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  render.join();
  ksr_->Stop();
  EXPECT_GE(renderRounds.load(), 20u);
  for (auto* list : {&state_c_._animActionSamples, &state_c_._castingRequestSamples, &state_c_._meleeMontageSamples})
    list->Dispose();
}

}  // namespace remote_character_path_test
