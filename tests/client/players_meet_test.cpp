// Two players meet, seen from outside the plug-in: the built library loaded by the mod loader into
// the sandbox, the managed fake holding the managed world (entities, their components, who owns
// them) and driving the plug-in through the native table, the fake older engine with its AI side on
// the KSR thread, the UE4SS stand-in's world on the game thread. Only the engines' own behaviour is
// scripted; everything between them is the plug-in's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ecs/Components.h"
#include "client/sync/AnimationComponents.h"
#include "client/managed/SyncComponents.h"
#include "client/engine/game/GameOffsets.h"
#include "client/controls/ParameterSources.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "hly/standin/nativehost.h"
#include "hly/standin/violations.h"
#include "tests/client/ClientFixture.h"
#include "tests/client/PuppetControllerClass.h"
#include "tests/client/StopAndJoin.h"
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
// No menu is open (the character creator's per-frame KSR job asks).
void* GAME_CALL PlayersMeetNoOpenMenu(std::uint32_t) { return nullptr; }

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
    CheckLines();
    ExpectUnplacedSingleDetours();
    // The scripted pawns have no control rotation and their controllers no brain; the image has no
    // time globals for a clock refresh that runs before the first load.
    ExpectLine("does not have property ControlRotation");
    ExpectLine("has no BrainComponent, its AI logic is not restarted");
    ExpectLine("[TimeControl] KsrRefresh: time globals missing");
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
    image_->Function(Keel::Game::Offsets::GetMenuByType, reinterpret_cast<const void*>(&PlayersMeetNoOpenMenu));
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
    // Deleting an entity reaches the plug-in through the mapping's and the local animation's handlers.
    managed_.SetDeleteHandler(names_.mapping, "MappingDeleteHandler");
    managed_.SetDeleteHandler(names_.local, "AnimationDeleteHandler");
    // The local player joins an area: the registry starts announcing pairings.
    managed_.CallNative<void>("AreaManager", 1, std::int32_t{1});
  }
  void Frames(int n = 1) { ksr_->RunFrames(n); }
  // A line the test checks for is one it expects.
  bool Logged(const std::string& line) {
    if (const auto bar = line.find('|'); bar != std::string::npos) ExpectLine(line.substr(bar + 1));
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
  void RemoveCharacterEntity(std::uint64_t entity) {
    for (auto* list : samples_[entity]) list->Dispose();
    samples_.erase(entity);
    managed_.RemoveEntity(entity);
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
    managed_.CallNative<void>("PuppetMirrorSystem", 1);
    for (UObject* actor : actors) Tick(actor);
  }
  // A component's type id: its index in the managed listing.
  static std::uint64_t TypeIdOf(const std::u16string& component) {
    const auto all = FakeManagedClient::DefaultComponents();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == component) return i;
    }
    return ~std::uint64_t{0};
  }
  // What the policy was asked about one actor, in order: E(copy data to game), A(set from API), G(copy game to data).
  std::string Asked(UObject* actor) {
    std::string out;
    for (const auto& call : managed_.TypedCalls()) {
      if (call.args[2] != reinterpret_cast<std::uint64_t>(actor)) continue;
      if (call.method == "ShouldEcsCopyToGame") out += 'E';
      if (call.method == "CanSetFromApi") out += 'A';
      if (call.method == "ShouldGameCopyToEcs") out += 'G';
    }
    return out;
  }
  // The pawn's calls other than the reads every tick makes.
  std::vector<std::string> Actions() { return world_->TakeActions(); }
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

// The whole meeting, end to end: another player's main character appears in the managed world and
// becomes a puppet that stands, moves, staggers, casts and fights as its data says; the local
// player's own moves flow back into its components; an NPC is a puppet while the other player owns
// it and runs on this client's AI once this client does.
TEST_F(PlayersMeet, APuppetActsAsTheDataSaysTheLocalPlayerFlowsBackAndAnNpcChangesHands) {
  StartUp();

  // --- another player's main character appears: the plug-in is asked to spawn it ---
  const Vector3 at{100, 200, -300};
  ASSERT_EQ(managed_.CallNative<std::uint8_t>("EntityActorState", 4, kMainCharacterArchetype, kRemoteEntity,
                                              FakeKsrEngine::kPuppetBaseFormId, std::int32_t{1}, &at, 0.0f, std::uint16_t{1}),
            1);
  EXPECT_TRUE(engine_->Creations().empty()) << "the reference is the KSR thread's work";
  Frames();
  const auto creations = engine_->Creations();
  ASSERT_EQ(creations.size(), 1u);
  const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[0].made, FakeKsrEngine::kFormId);
  // The game pairs a character with the new reference; the plug-in tracks it and makes it a puppet.
  UObject* pawn = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc).actor;
  EXPECT_EQ(managed_.CallNative<UObject*>("EntityActorState", 6, kRemoteEntity), pawn);
  EXPECT_EQ(managed_.CallNative<UObject*>("KsrUeRegistry", 2, refId), pawn);
  ASSERT_NE(Controller(pawn), nullptr);
  EXPECT_NE(Controller(pawn), owned_.at(pawn)) << "its own controller parked";
  Frames();
  EXPECT_EQ(engine_->FactionRanks(puppetBase_), (std::vector<std::pair<void*, std::int8_t>>{{playerFaction_, 0}}))
      << "the puppet's base form joins the player's faction";

  // --- the data drives it, applied after each of its ticks ---
  AddCharacterEntity(kRemoteEntity, kMainCharacterArchetype, pawn);
  OwnedElsewhere(pawn);
  TransformInterpolation(kRemoteEntity)->Current = {0, 0, {500, -20, 30}, 45};
  C::AnimationStateComponent* state = State(kRemoteEntity);
  state->_currentAnimAction = 9;
  // The streams as first seen start the replay; what they held then is not replayed.
  state->_animActionSamples.Add({0, 9});
  state->_castingRequestSamples.Add({5, 1});
  state->_meleeMontageSamples.Add({0, 2});
  managed_.ClearCalls();
  ManagedFrame({pawn});
  {
    // Each system asks the policy about its own component: the transform's and the movement's type ids.
    std::set<std::uint64_t> ids;
    for (const auto& call : managed_.TypedCalls()) {
      if (call.args[2] == reinterpret_cast<std::uint64_t>(pawn)) ids.insert(call.args[1]);
    }
    EXPECT_EQ(ids, (std::set<std::uint64_t>{TypeIdOf(names_.transform), TypeIdOf(names_.movement)}));
  }
  EXPECT_EQ(world_->LocationOf(pawn)[0], 500);
  EXPECT_EQ(world_->LocationOf(pawn)[1], -20);
  EXPECT_EQ(world_->LocationOf(pawn)[2], 30);
  EXPECT_EQ(world_->RotationOf(pawn)[1], 45);
  Actions();
  ManagedFrame({pawn});
  EXPECT_TRUE(Actions().empty());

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

  // Casts and melee: the game gives the pawn a single-set spell-cast layer and the casting tag the
  // cast sequence is chosen by, and has the melee sequence loaded.
  const hly::test::PawnWorld::Parts& parts = parts_.at(pawn);
  ue::PropertySpec single{u"AnimSet", ue::PropertyKind::Struct};
  single.structSize = 48;  // six sequences
  UObject* castLayer = build_.Object(build_.Class(build_.Package(u"/Script/Plinth"), u"VSpellCastSingleAnimInstance", nullptr, {single}),
                                     u"SpellCastSingle", parts.Anim);
  world_->SetObjectArray(parts.Mesh, world_->MeshClass(), u"LinkedInstances",
                         {parts.Locomotion, parts.Standing, parts.Sneaking, parts.Melee, castLayer});
  for (int i = 0; i < 6; ++i)
    world_->Field<UObject*>(castLayer, u"AnimSet")[i] = build_.Object(world_->MeleeClass(), std::u16string(u"Cast") + char16_t(u'0' + i));
  auto* tags = world_->Field<Brig::Unreal::FGameplayTagContainer>(pawn, u"GameplayTags");
  Keel::Control::EngineArrayOps::Add(
      tags->GameplayTags,
      Brig::Unreal::FGameplayTag{RC::Unreal::FName(reinterpret_cast<const RC::CharType*>(u"Actor.Action.Casting.Self.Left"), RC::Unreal::FNAME_Add)});
  build_.Object(world_->MeleeClass(), u"AS_Slash", build_.Package(u"/Game/Anim/Combat"));
  // The melee data, new, plays its combo once.
  state->_hasMeleeWeapon = true;
  state->_meleeSequenceName = Quenby::Native::Container::NativeString256("/Game/Anim/Combat.AS_Slash", false);
  state->_comboHitIndex = 2;
  state->_meleePlayRate = 1.5f;
  state->_dirtyMask = (1ull << 3) | (1ull << 42) | (1ull << 43) | (1ull << 44);
  ManagedFrame({pawn});
  const std::string slash = "Anim PlaySlot AS_Slash slot=UpperBody blend=0.1/0.1 rate=1.5 loops=1 trigger=-1 start=0";
  EXPECT_EQ(Actions(), std::vector<std::string>{slash});
  state->_dirtyMask = 0;
  ManagedFrame({pawn});
  EXPECT_TRUE(Actions().empty()) << "the same value is played once";
  // Two casts and two melee replays in one frame: one of each on each of the next two ticks.
  const std::vector<std::string> both{"Anim PlaySlot Cast2 slot=UpperBody blend=0.1/0.1 rate=1 loops=1 trigger=-1 start=0", slash};
  state->_castingRequestSamples.Add({6, 1});
  state->_castingRequestSamples.Add({7, 1});
  state->_meleeMontageSamples.Add({1, 2});
  state->_meleeMontageSamples.Add({2, 2});
  ManagedFrame({pawn});
  EXPECT_EQ(Actions(), both);
  ManagedFrame({pawn});
  EXPECT_EQ(Actions(), both);
  ManagedFrame({pawn});
  EXPECT_TRUE(Actions().empty()) << "each queued event plays once";

  // The data moves it on; the pawn follows at its next tick.
  TransformInterpolation(kRemoteEntity)->Current.Position[0] = 640;
  ManagedFrame({pawn});
  EXPECT_EQ(world_->LocationOf(pawn)[0], 640);

  // --- the local player's own character: its moves flow back by the policy order ---
  UObject* player = build_.Object(playerClass_, u"LocalPlayer");
  world_->Dress(player, u"LocalPlayer");
  world_->OwnPlace(player);
  UObject* ownController = build_.Object(controllerClass_, u"PlayerController");
  properties_.SetObjectValue(player, HLY_W("Controller"), ownController);
  managed_.CallNative<void>("EntityActorState", 7, kMainCharacterArchetype, kLocalEntity, player, kPlayerRef, std::int32_t{0});
  EXPECT_EQ(managed_.CallNative<UObject*>("EntityActorState", 1), player);
  EXPECT_EQ(Controller(player), ownController) << "the local player is no puppet";
  AddCharacterEntity(kLocalEntity, kMainCharacterArchetype, player);
  OwnedHere(player);
  *Transform(kLocalEntity) = {0, 0, {10, 10, 10}, 90};
  struct Step {
    double x, yaw;
    float storedX, storedYaw;
    std::uint8_t dirty;
  };
  // Below the wire form's resolution nothing moves; past it the component takes the game's value.
  for (const Step& s : {Step{10.05, 90.05, 10, 90, 0}, Step{12, 90.05, 12, 90, 0x01}, Step{12, 100, 12, 100, 0x02}}) {
    double* place = world_->LocationOf(player);
    place[0] = s.x;
    place[1] = place[2] = 10;
    world_->RotationOf(player)[1] = s.yaw;
    Tick(player);  // the game moved it during its tick
    C::TransformComponent* transform = Transform(kLocalEntity);
    transform->_dirtyMask = 0;
    managed_.ClearCalls();
    managed_.RunQuerySystem("TransformSync", {names_.metadata, names_.mapping, names_.transformInterpolation, names_.transform});
    EXPECT_EQ(Asked(player), "EAAG") << "asked again at each step";
    for (const auto& call : managed_.TypedCalls()) {
      if (call.args[2] == reinterpret_cast<std::uint64_t>(player)) {
        EXPECT_EQ(call.args[1], TypeIdOf(names_.transform)) << call.method << ": the transform's own type id";
      }
    }
    EXPECT_FLOAT_EQ(transform->Position[0], s.storedX) << s.x;
    EXPECT_FLOAT_EQ(transform->Rotation, s.storedYaw) << s.yaw;
    EXPECT_EQ(transform->_dirtyMask, s.dirty) << s.x << " " << s.yaw;
  }
  Tick(player);
  EXPECT_EQ(world_->LocationOf(player)[0], 12) << "nothing is forced on the local player";

  // --- an NPC changes hands ---
  // The game pairs the NPC it loaded; the managed mapping attaches it to its entity.
  UObject* npc = bridge_->Pair(kNpcRef, kNpcBase, FakeKsrEngine::kTypeNpc).actor;
  EXPECT_EQ(managed_.CallNative<UObject*>("KsrUeRegistry", 2, kNpcRef), npc);
  managed_.CallNative<void>("EntityActorState", 7, kNpcArchetype, kNpcEntity, npc, kNpcRef, std::int32_t{0});
  UObject* npcOwn = owned_.at(npc);
  EXPECT_EQ(Controller(npc), npcOwn) << "an NPC keeps its controller until a mode says";
  AddCharacterEntity(kNpcEntity, kNpcArchetype, npc);
  ai_->Actor(npcActor_).combatTarget = player_;
  auto setMode = [&](std::int32_t local) {
    return managed_.CallNative<std::uint8_t>("NpcSimulation", 1, npc, kNpcRef, local);
  };
  auto combatTarget = [&] { return managed_.CallNative<std::uint32_t>("NpcSimulation", 2, npc); };

  // Another player owns it: a puppet that stands where the data says; this client's KSR side does not watch it.
  ASSERT_EQ(setMode(0), 1);
  EXPECT_NE(Controller(npc), npcOwn) << "its controller swapped out";
  OwnedElsewhere(npc);
  TransformInterpolation(kNpcEntity)->Current = {0, 0, {700, 80, -10}, 30};
  ManagedFrame({npc});
  EXPECT_EQ(world_->LocationOf(npc)[0], 700);
  EXPECT_EQ(world_->RotationOf(npc)[1], 30);
  Frames(2);
  EXPECT_EQ(combatTarget(), 0u) << "a Remote NPC's combat is not read here";

  // This client gets it: its own controller back, its reference moved onto the pawn, watched on the KSR thread.
  ai_->ClearEvents();
  ASSERT_EQ(setMode(1), 1);
  OwnedHere(npc);
  EXPECT_EQ(Controller(npc), npcOwn);
  EXPECT_EQ(properties_.GetObjectValue(npcOwn, HLY_W("Pawn")), npc);
  Frames(2);
  const auto events = ai_->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "position FF000050 490 -56 -7"), events.end())
      << "the reference moved onto its pawn in the older engine's space";
  EXPECT_EQ(combatTarget(), kPlayerRef) << "the KSR watch of Local NPCs reads its combat target";
  world_->LocationOf(npc)[0] = 720;  // its own AI moves it
  ManagedFrame({npc});
  ManagedFrame({npc});  // what a tick read flows back at the next managed frame
  EXPECT_EQ(world_->LocationOf(npc)[0], 720) << "the data's position is not forced on a Local NPC";
  EXPECT_FLOAT_EQ(Transform(kNpcEntity)->Position[0], 720) << "its moves flow back";

  // And back to the other player: swapped out and driven by the data again.
  ASSERT_EQ(setMode(0), 1);
  OwnedElsewhere(npc);
  EXPECT_NE(Controller(npc), npcOwn);
  ManagedFrame({npc});
  EXPECT_EQ(world_->LocationOf(npc)[0], 700);
  Frames();

  // --- the other player leaves: the managed side deletes the entity, the plug-in despawns its
  // character and the reference is disabled on the KSR thread ---
  RemoveCharacterEntity(kRemoteEntity);
  EXPECT_EQ(managed_.CallNative<UObject*>("EntityActorState", 6, kRemoteEntity), nullptr);
  Frames(2);
  EXPECT_NE(FakeKsrEngine::Flags(creations[0].made) & 0x0800, 0) << "disabled in the older engine";
  world_->LocationOf(pawn)[0] = 999;
  Actions();
  ManagedFrame({pawn, npc});
  EXPECT_EQ(world_->LocationOf(pawn)[0], 999) << "nothing is forced on a released pawn any more";
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(world_->LocationOf(npc)[0], 700) << "the NPC still follows its data";

  EXPECT_EQ(hly::standin::Violations(), std::vector<std::string>{}) << "each engine touched on its own thread only";
}

// The same road with the KSR thread running freely and a render thread asking the plug-in's registry
// about the reference shown last, while the game thread spawns, pairs and drives characters and pumps the
// plug-in (the ThreadSanitizer tree checks the races; the stand-ins and the engine fake check that
// each engine is touched on its own thread).
TEST_F(PlayersMeet, FreeRunningThreadsWhileTheLoadedPlugInSpawnsPairsAndDrivesCharacters) {
  StartUp();
  constexpr int kCharacters = 4;
  std::atomic<std::uint32_t> shown{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> renderRounds{0};
  std::atomic<bool> wrongBase{false};
  ksr_->FreeRun(2000);
  std::thread render([&] {
    while (!stop.load()) {
      // The pair's base form: a lookup that resolves no weak pointer (that reads the engine's object
      // array, which the game thread grows as it spawns).
      if (const std::uint32_t refId = shown.load(); refId != 0) {
        if (managed_.CallNative<std::uint32_t>("KsrUeRegistry", 1, refId) != FakeKsrEngine::kPuppetBaseFormId) wrongBase = true;
      }
      renderRounds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  hly::test::StopAndJoin joinRender{stop, render};
  for (int i = 0; i < kCharacters; ++i) {
    const std::uint64_t entity = kRemoteEntity + static_cast<std::uint64_t>(i);
    const Vector3 at{100, 200, -300};
    ASSERT_EQ(managed_.CallNative<std::uint8_t>("EntityActorState", 4, kMainCharacterArchetype, entity,
                                                FakeKsrEngine::kPuppetBaseFormId, std::int32_t{1}, &at, 0.0f, std::uint16_t{1}),
              1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine_->Creations().size() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto creations = engine_->Creations();
    ASSERT_EQ(creations.size(), static_cast<std::size_t>(i + 1));
    const std::uint32_t refId = FakeKsrEngine::Read<std::uint32_t>(creations[i].made, FakeKsrEngine::kFormId);
    UObject* pawn = bridge_->Pair(refId, FakeKsrEngine::kPuppetBaseFormId, FakeKsrEngine::kTypeNpc).actor;
    ASSERT_EQ(managed_.CallNative<UObject*>("EntityActorState", 6, entity), pawn);
    shown = refId;
    AddCharacterEntity(entity, kMainCharacterArchetype, pawn);
    OwnedElsewhere(pawn);
    for (int pass = 0; pass < 20; ++pass) {
      TransformInterpolation(entity)->Current = {0, 0, {static_cast<float>(100 * i + pass), 0, 0}, 0};
      ManagedFrame({pawn});
      loader_.Tick(0.016f);
      EXPECT_EQ(world_->LocationOf(pawn)[0], 100 * i + pass);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (renderRounds.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  render.join();
  ksr_->Stop();
  EXPECT_GE(renderRounds.load(), 20u);
  EXPECT_FALSE(wrongBase.load()) << "a shown pair always reads back its base form";
  EXPECT_EQ(hly::standin::Violations(), std::vector<std::string>{}) << "each engine touched on its own thread only";
}

}  // namespace players_meet_test
