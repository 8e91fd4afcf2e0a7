// Two players meet, seen from outside the plug-in: the built library loaded by the mod loader into
// the sandbox, the managed fake holding the managed world (entities, their components, who owns
// them) and driving the plug-in through the native table, the fake older engine with its AI side on
// the KSR thread, the UE4SS stand-in's world on the game thread. Only the engines' own behaviour is
// scripted; everything between them is the plug-in's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ecs/Components.h"
#include "client/ecs/systems/AnimationComponents.h"
#include "client/ecs/systems/SyncComponents.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/violations.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/PuppetControllerClass.h"
#include "tests/support/beside_program.hpp"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/FakeScriptLookup.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/PawnWorld.h"
#include "tests/support/game/ksr/FakeActorAi.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/game/ksr/PairingBridge.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace players_meet_test {

namespace ue = hly::standin::ue;
namespace C = Hly::ECS::Components;
using hly::test::FakeActorAi;
using hly::test::FakeKsrEngine;
using hly::test::FakeManagedClient;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

constexpr std::uint8_t kMainCharacterArchetype = 10;
constexpr std::uint8_t kNpcArchetype = 13;
constexpr std::uint64_t kRemoteEntity = 0x0003000000000021ull;
constexpr std::uint64_t kLocalEntity = 0x0001000000000014ull;
constexpr std::uint64_t kNpcEntity = 0x0003000000000050ull;
constexpr std::uint32_t kPlayerRef = 0x14;
constexpr std::uint32_t kNpcRef = 0xFF000050;
constexpr std::uint32_t kNpcBase = 0x000A1001;

struct Vector3 {
  float x, y, z;
};

void GAME_CALL PlayersMeetFrameCallee(void*, void*, void*, void*) {}
void* GAME_CALL PlayersMeetNoEventBus() { return nullptr; }
// What the root's per-frame KSR jobs ask the engine beyond the fakes: the engine's answer when there
// is nothing of the kind (no open menu, ...).
std::uint64_t GAME_CALL PlayersMeetNothing() { return 0; }
constexpr std::uint64_t kAnsweredWithNothing[] = {
    Keel::Game::Offsets::FindOpenMenu,
};

// The managed side's names of the components the actor systems read.
struct ComponentNames {
  std::u16string metadata = FakeManagedClient::ComponentName(u"MetadataComponent");
  std::u16string mapping = u"Halyard.Api.ECS.Components.MappingComponent`1[[System.IntPtr, System.Private.CoreLib]], Halyard.Api";
  std::u16string transform = FakeManagedClient::ComponentName(u"TransformComponent");
  std::u16string movement = FakeManagedClient::ComponentName(u"AnimationMovementComponent");
  std::u16string state = FakeManagedClient::ComponentName(u"AnimationStateComponent");
  std::u16string local = FakeManagedClient::ComponentName(u"LocalAnimationComponent");
  std::u16string transformInterpolation = Interpolation(transform);
  std::u16string movementInterpolation = Interpolation(movement);
  static std::u16string Interpolation(const std::u16string& of) {
    return u"CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1[[" + of + u"]], CorvaleMpClientMod";
  }
};

class PlayersMeet : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(hly::test::kDir) + u"\\AlcBootstrap.dll", "MZ");
    for (int slot = 0; slot < 8; ++slot)
      managed_.SetContext(static_cast<hly::test::ManagedContext>(slot), &contexts_[slot]);

    // The game's image: the KSR thread's frame, the older engine with its references and AI side.
    image_.emplace(hly::test::GameImageBuilder::DefaultPlacement());
    const std::uint64_t site = Keel::Game::Offsets::KsrFrameCallSite;
    image_->FrameFunction(site - 4, site, 0x65D4000);
    image_->Function(0x65D4000, reinterpret_cast<const void*>(&PlayersMeetFrameCallee));
    image_->Function(0x4590590, reinterpret_cast<const void*>(&PlayersMeetNoEventBus));
    for (std::uint64_t offset : kAnsweredWithNothing) image_->Function(offset, reinterpret_cast<const void*>(&PlayersMeetNothing));
    hly::test::FakeConsole::Install(*image_);
    hly::test::FakeScriptLookup::Install(*image_);
    image_->Global<void*>(Keel::Game::Offsets::ConsoleManager, nullptr);
    image_->ObjectArrayBlock();
    engine_.emplace(*image_);
    ai_.emplace(*image_, *engine_);
    engine_->Install();
    engine_->InstallWorldForms();
    engine_->InstallReferences();
    engine_->InstallLevelFunction();
    ai_->Install();
    image_->Seal();

    // The older engine's world: the puppet's base form and factions, a cell, the player, an NPC.
    puppetBase_ = engine_->AddBaseForm(FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc);
    playerFaction_ = engine_->AddFaction(0x0001DBCD);
    engine_->AddFactionRank(puppetBase_, engine_->AddFaction(0x0001B002), 0);
    cell_ = engine_->AddCell(0x3C, true);
    player_ = engine_->AddActor(kPlayerRef, puppetBase_, cell_);
    engine_->SetPlayer(player_);
    npcActor_ = engine_->AddActor(kNpcRef, engine_->AddBaseForm(kNpcBase, FakeKsrEngine::kTypeNpc), cell_);
    ai_->MakeMovable(npcActor_);

    // The game's Unreal side: characters with every part, controllers, the pairing of references.
    ue::EngineLibrary::Install(build_);
    UObject* enginePackage = build_.Package(u"/Script/Engine");
    UClass* actor = build_.Class(enginePackage, u"Actor", nullptr);
    tick_ = build_.Function(actor, u"ReceiveTick", {{u"DeltaSeconds", ue::PropertyKind::Float}});
    world_.emplace(build_, actor);
    controllerClass_ = hly::test::BuildPuppetControllerClasses(build_, actor, properties_);
    playerClass_ = build_.Class(build_.Package(u"/Game/Blueprints"), u"BP_CorvalePlayerCharacter_C", world_->PawnClass());
    bridge_.emplace(world_->PawnClass());
    bridge_->OnSpawned = [this](UObject* pawn) {
      parts_[pawn] = world_->Dress(pawn, u"Paired");
      world_->OwnPlace(pawn);
      UObject* own = build_.Object(controllerClass_, u"OwnController");
      properties_.SetObjectValue(pawn, HLY_W("Controller"), own);
      properties_.SetObjectValue(own, HLY_W("Pawn"), pawn);
      owned_[pawn] = own;
    };
  }
  void TearDown() override {
    if (loader_.Loaded()) {
      EXPECT_TRUE(loader_.Stop());
    }
    ksr_.reset();
    for (const auto& call : engine_->Calls())
      EXPECT_NE(call.second, std::this_thread::get_id()) << "the older engine called on the game thread: " << hly::test::Hex(call.first);
    for (auto& [entity, lists] : samples_) {
      for (auto* list : lists) list->Dispose();
    }
    bridge_.reset();
    world_.reset();
    ai_.reset();
    engine_.reset();
    EXPECT_TRUE(image_->VerifyRestored().empty());
    image_.reset();
    hly::standin::nativehost::Reset();
    ue::Reset();
    ClientFixture::TearDown();
  }

  // Loads the plug-in and runs its start-up in the first tick; the KSR thread runs the game's frames.
  void StartUp() {
    ASSERT_TRUE(loader_.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO), hly::test::kDll)) << loader_.Error();
    ASSERT_NE(loader_.Start(), nullptr);
    loader_.Tick(0.1f);
    ASSERT_TRUE(Logged("0|[CorvaleMp] on_unreal_init completed"));
    ksr_.emplace(image_->At(Keel::Game::Offsets::KsrFrameCallSite - 4), std::array<std::uintptr_t, 4>{});
    // The managed side's archetype ids, written through the plug-in's archetype block.
    *reinterpret_cast<std::uint8_t*>(managed_.TableWord(248 + 8 * 0)) = kMainCharacterArchetype;
    *reinterpret_cast<std::uint8_t*>(managed_.TableWord(248 + 8 * 3)) = kNpcArchetype;
    // The local player joins an area: the registry starts announcing pairings.
    managed_.CallNative<void>("AreaManager", 1, std::int32_t{1});
  }
  void Frames(int n = 1) { ksr_->RunFrames(n); }
  bool Logged(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The engine ticks an actor: ReceiveTick through ProcessEvent.
  void Tick(UObject* pawn) {
    float delta = 0.016f;
    pawn->ProcessEvent(tick_, &delta);
  }
  // An entity of the managed world mapped to an actor, with the transform and animation components.
  void AddCharacterEntity(std::uint64_t entity, std::uint8_t archetype, UObject* actor) {
    managed_.AddEntity(entity);
    auto* metadata = static_cast<Hly::ECS::MetadataComponent*>(managed_.AddComponent(entity, names_.metadata));
    *metadata = {{static_cast<std::uint32_t>(entity), static_cast<std::uint16_t>(entity >> 48)}, archetype,
                 static_cast<std::uint16_t>(entity >> 48)};
    static_cast<C::MappingComponent*>(managed_.AddComponent(entity, names_.mapping))->Actor = actor;
    for (const std::u16string* name : {&names_.transformInterpolation, &names_.transform, &names_.movementInterpolation,
                                       &names_.movement, &names_.state, &names_.local}) {
      managed_.AddComponent(entity, *name);
    }
    auto* state = State(entity);
    samples_[entity] = {&state->_animActionSamples, &state->_castingRequestSamples, &state->_meleeMontageSamples};
    for (auto* list : samples_[entity]) list->TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  }
  C::TransformComponent* Transform(std::uint64_t entity) {
    return managed_.ComponentAs<C::TransformComponent>(entity, names_.transform);
  }
  C::LocalInterpolationComponent<C::TransformComponent>* TransformInterpolation(std::uint64_t entity) {
    return managed_.ComponentAs<C::LocalInterpolationComponent<C::TransformComponent>>(entity, names_.transformInterpolation);
  }
  C::AnimationStateComponent* State(std::uint64_t entity) {
    return managed_.ComponentAs<C::AnimationStateComponent>(entity, names_.state);
  }
  // Who owns an actor, as the managed policy answers for it.
  void OwnedElsewhere(UObject* actor) {
    managed_.SetPolicyForActor("ShouldEcsCopyToGame", actor, true);
    managed_.SetPolicyForActor("CanSetFromApi", actor, false);
    managed_.SetPolicyForActor("ShouldGameCopyToEcs", actor, false);
  }
  void OwnedHere(UObject* actor) {
    managed_.SetPolicyForActor("ShouldEcsCopyToGame", actor, false);
    managed_.SetPolicyForActor("CanSetFromApi", actor, false);
    managed_.SetPolicyForActor("ShouldGameCopyToEcs", actor, true);
  }
  // One managed frame: the transform and animation systems over the world, then the engine ticks
  // the actors.
  void ManagedFrame(const std::vector<UObject*>& actors) {
    managed_.RunQuerySystem("TransformSync", {names_.metadata, names_.mapping, names_.transformInterpolation, names_.transform});
    managed_.RunQuerySystem("AnimationSync", {names_.metadata, names_.mapping, names_.movementInterpolation, names_.movement,
                                              names_.state, names_.local});
    for (UObject* actor : actors) Tick(actor);
  }
  // What the policy was asked about one actor, in order: E(copy data to game), A(set from API), G(copy game to data).
  std::string Asked(UObject* actor, std::uint32_t typeId) {
    std::string out;
    for (const auto& call : managed_.TypedCalls()) {
      if (call.args[2] != reinterpret_cast<std::uint64_t>(actor) || static_cast<std::uint32_t>(call.args[1]) != typeId) continue;
      if (call.method == "ShouldEcsCopyToGame") out += 'E';
      if (call.method == "CanSetFromApi") out += 'A';
      if (call.method == "ShouldGameCopyToEcs") out += 'G';
    }
    return out;
  }
  // The pawn's calls other than the reads every tick makes.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (std::string& call : world_->TakeCalls()) {
      if (call.find(" IsRagdolling") == std::string::npos && call.find(" IsWeaponDrawn") == std::string::npos &&
          call.find("K2_") == std::string::npos) {
        out.push_back(std::move(call));
      }
    }
    return out;
  }
  UObject* Controller(UObject* pawn) { return properties_.GetObjectValue(pawn, HLY_W("Controller")); }

  hly::test::FreshNativeHost fresh_;
  FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  int contexts_[8] = {};
  std::optional<hly::test::GameImageBuilder> image_;
  std::optional<FakeKsrEngine> engine_;
  std::optional<FakeActorAi> ai_;
  std::optional<hly::test::KsrThread> ksr_;
  ue::ModLoader loader_;
  ue::WorldBuilder build_;
  std::optional<hly::test::PawnWorld> world_;
  std::optional<hly::test::PairingBridge> bridge_;
  // The test's own reflection, for reading the engine's objects as the game would.
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::FPropertyAccessor properties_{cache_};
  RC::Unreal::UFunction* tick_ = nullptr;
  UClass* controllerClass_ = nullptr;
  UClass* playerClass_ = nullptr;
  std::map<UObject*, UObject*> owned_;
  std::map<UObject*, hly::test::PawnWorld::Parts> parts_;
  std::map<std::uint64_t, std::vector<Quenby::Native::Container::NativeList<C::SequencedSample>*>> samples_;
  ComponentNames names_;
  void* puppetBase_ = nullptr;
  void* playerFaction_ = nullptr;
  void* cell_ = nullptr;
  void* player_ = nullptr;
  void* npcActor_ = nullptr;
};

TEST_F(PlayersMeet, ARemotePlayersCharacterIsAPuppetThatMovesAndActsAsItsDataSays) {
  StartUp();
  // Another player's main character appears in the managed world: the plug-in is asked to spawn it.
  const Vector3 at{100, 200, -300};
  ASSERT_EQ(managed_.CallNative<std::uint8_t>("EntityActorState", 4, kMainCharacterArchetype, kRemoteEntity,
                                              FakeKsrEngine::kPuppetBaseFormId, std::int32_t{1}, &at, 0.0f, std::uint16_t{1}),
            1);
  EXPECT_TRUE(engine_->Creations().empty()) << "the reference is the KSR thread's work";
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[0].made, FakeKsrEngine::kFormId);
  // The game pairs a character with the new reference; the plug-in makes it a puppet.
  UObject* pawn = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc).actor;
  EXPECT_EQ(managed_.CallNative<UObject*>("EntityActorState", 6, kRemoteEntity), pawn);
  EXPECT_EQ(managed_.CallNative<UObject*>("KsrUeRegistry", 2, refId), pawn);
  ASSERT_NE(Controller(pawn), nullptr);
  EXPECT_NE(Controller(pawn), owned_.at(pawn)) << "its own controller parked";
  Frames();
  EXPECT_EQ(engine_->FactionRanks(puppetBase_), (std::vector<std::pair<void*, std::int8_t>>{{playerFaction_, 0}}));

  // The data drives it: where it stands and what it does, applied after each of its ticks.
  AddCharacterEntity(kRemoteEntity, kMainCharacterArchetype, pawn);
  OwnedElsewhere(pawn);
  TransformInterpolation(kRemoteEntity)->Current = {0, 0, {500, -20, 30}, 45};
  C::AnimationStateComponent* state = State(kRemoteEntity);
  state->_currentAnimAction = 9;
  state->_animActionSamples.Add({0, 9});  // the stream as first seen: not replayed
  ManagedFrame({pawn});
  EXPECT_EQ(world_->LocationOf(pawn)[0], 500);
  EXPECT_EQ(world_->LocationOf(pawn)[1], -20);
  EXPECT_EQ(world_->LocationOf(pawn)[2], 30);
  EXPECT_EQ(world_->RotationOf(pawn)[1], 45);
  Actions();

  // Two staggers in one frame: one plays on each of the next two ticks.
  state->_animActionSamples.Add({1, 9});
  state->_animActionSamples.Add({2, 9});
  state->_dirtyMask = 1u << 2;
  ManagedFrame({pawn});
  EXPECT_EQ(Actions(), std::vector<std::string>{"Paired_A0 SendStagger"});
  state->_dirtyMask = 0;
  ManagedFrame({pawn});
  EXPECT_EQ(Actions(), std::vector<std::string>{"Paired_A0 SendStagger"});
  ManagedFrame({pawn});
  EXPECT_TRUE(Actions().empty());

  // The data moves it on; the pawn follows at its next tick.
  TransformInterpolation(kRemoteEntity)->Current.Position[0] = 640;
  ManagedFrame({pawn});
  EXPECT_EQ(world_->LocationOf(pawn)[0], 640);

  EXPECT_EQ(hly::standin::Violations(), std::vector<std::string>{}) << "each engine touched on its own thread only";
}

}  // namespace players_meet_test
