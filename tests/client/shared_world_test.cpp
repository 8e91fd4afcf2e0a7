// Two players' clients over two fake older engines in one process, taking turns (the engine
// functions and the game base follow the player whose turn it is). Their managed worlds share a
// container, a plant, a quest and the area's clock; the test's relay stands for the server and
// copies what it replicates from one world to the other. Each change made on one side appears in
// the other side's engine through the sync systems alone; a potion brewed on one side is published
// from that side's engine and made a game form of the other side's engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/ContainerControl.h"
#include "client/controls/EquipmentControl.h"
#include "client/controls/FloraControl.h"
#include "client/controls/FormMaterialization.h"
#include "client/controls/LocalPlayerForms.h"
#include "client/controls/QuestControl.h"
#include "client/controls/TimeControl.h"
#include "client/controls/WorldStateControl.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/managed/GameEvents.h"
#include "client/sync/EquipmentSyncSystem.h"
#include "client/sync/FormMaterializationSystems.h"
#include "client/sync/JournalSync.h"
#include "client/sync/TimeWeatherSync.h"
#include "client/sync/WorldObjectSync.h"
#include "hly/platform.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeInventory.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/sync/ScriptedPolicy.h"

namespace shared_world_test {

using hly::test::FakeInventory;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using Hly::ECS::Components::LocalRefIdComponent;
using Hly::ECS::Values::LocalAlchemyFormEntry;
using Keel::Control::MagicEffectEntry;
using Quenby::Native::Container::NativeList;
using Quenby::Native::LowLevel::AllocatorKind;
namespace Systems = Hly::ECS::Systems;

constexpr std::uint32_t kChest = 0x0001A000;
constexpr std::uint32_t kCellarChest = 0x0001A001;
constexpr std::uint32_t kPlant = 0x0001D000;
constexpr std::uint32_t kFirstItem = 0x00030000;
constexpr std::uint32_t kQuest = 0x00000C01;
constexpr std::uint32_t kFirstPlayersAvatar = 0x0001E001;  // player 1 as player 2's engine shows it
constexpr std::uint32_t kRestoreEffect = 0x11, kDrainEffect = 0x22;
constexpr std::uint32_t kHourGlobal = 0x38, kDaysGlobal = 0x39, kScaleGlobal = 0x3A;

void GAME_CALL SharedWorldGateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
}
void GAME_CALL SharedWorldSetHarvested(void* reference, bool harvested) {
  const auto flags = FakeKsrEngine::Read<std::uint32_t>(reference, 0x0C);
  FakeKsrEngine::Write<std::uint32_t>(reference, 0x0C, harvested ? flags | 0x2000u : flags & ~0x2000u);
}
bool GAME_CALL SharedWorldFloraHarvest(void*, void*, void*) { return true; }

// The managed callback of the potion system (one at a time: the players take turns).
std::vector<std::pair<std::uint64_t, std::uint32_t>> g_sharedPotions;
void SharedWorldPotionMaterialized(std::uint64_t entity, std::uint32_t formId) {
  g_sharedPotions.emplace_back(entity, formId);
}
constexpr std::uint64_t kPotionEntity = 0x7000000001ull;

// What one player's managed client holds of the shared world.
struct ManagedWorld {
  ManagedWorld() {
    chest.Items.TryCreate(AllocatorKind::Cpp);
    cellarChest.Items.TryCreate(AllocatorKind::Cpp);
    journal._quests.TryCreate(AllocatorKind::Cpp);
    journal._compassTargets.TryCreate(AllocatorKind::Cpp);
    avatarEquipment.Items.TryCreate(AllocatorKind::Cpp);
    potion._effects.TryCreate(AllocatorKind::Cpp);
  }
  ~ManagedWorld() {
    chest.Items.Dispose();
    cellarChest.Items.Dispose();
    journal._quests.Dispose();
    journal._compassTargets.Dispose();
    avatarEquipment.Items.Dispose();
    potion._effects.Dispose();
  }
  LocalRefIdComponent chestRef{kChest};
  LocalRefIdComponent cellarChestRef{kCellarChest};
  LocalRefIdComponent plantRef{kPlant};
  Hly::ECS::LocalContainerItemsComponent chest{};
  Hly::ECS::LocalContainerItemsComponent cellarChest{};
  Hly::ECS::FloraComponent plant{};
  Hly::ECS::JournalComponent journal{};
  Hly::ECS::AreaScopeComponent area{};
  Hly::ECS::TimeComponent time{};
  // Player 1's avatar: what it carries and wears, with local form ids.
  Hly::ECS::Components::LocalEquipmentComponent avatarEquipment{};
  Hly::ECS::Components::EquipmentComponent avatarReplicated{};
  // A potion another player brewed, once the server has replicated it (its net id set).
  Hly::ECS::MetadataComponent potionMetadata{};
  Hly::ECS::LocalDynamicFormComponent potionForm{};
  Hly::ECS::AlchemyFormComponent potion{};
};

class Player {
 public:
  // With pawns, the engine stand-in's objects live in this player's image (one player at most).
  Player(std::uint16_t id, bool pawns) : id_(id) {
    FakeKsrEngine::ClearCurrent();
    FakeInventory::ClearCurrent();
    engine_.emplace(image_);
    inventory_.emplace(*engine_);
    engine_->Install();
    engine_->InstallWorldForms();
    engine_->InstallHud();
    inventory_->Install(image_);
    engine_->InstallCreatedItems();
    image_.Function(Keel::Game::Offsets::SetHarvested, reinterpret_cast<const void*>(&SharedWorldSetHarvested));
    image_.Function(Keel::Game::Offsets::FloraHarvest, reinterpret_cast<const void*>(&SharedWorldFloraHarvest));
    if (pawns) image_.ObjectArrayBlock();
    image_.Seal();
    Activate();
    // The same game data on both machines: the same references under the same ids.
    player_ = engine_->AddActor(0x14, engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_->SetPlayer(player_);
    engine_->AddEffectSetting(kRestoreEffect);
    engine_->AddEffectSetting(kDrainEffect);
    void* chestBase = engine_->AddBaseForm(0x00020000, FakeKsrEngine::kTypeContainer);
    engine_->AddReference(kChest, chestBase);
    engine_->AddReference(kCellarChest, chestBase);
    engine_->AddReference(kPlant, engine_->AddBaseForm(0x00060000, 31));
    for (std::uint32_t i = 0; i < 80; ++i) engine_->AddBaseForm(kFirstItem + i, 40);
    for (std::uint32_t global = 0x35; global <= kScaleGlobal; ++global) engine_->AddGlobal(global, 0);
    SetClock(8.0f, 3.0f, 20.0f);
    session_.Block.LocalPlayerId = id;
    world_.area.AreaId[0] = 4;
    std::memcpy(world_.area.AreaId + 2, "Quay", 4);

    controls_.GameFlowControl.OnIsInGameplay = [] { return true; };
    controls_.GameFlowControl.OnCreateSessionResetFlag = [this] { return &resetFlag_; };
    controls_.SpawnControl.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type,
                                                            Keel::Control::ActorAddedCallback callback) {
      added_.emplace_back(type, std::move(callback));
    };
    ksr_.emplace(reinterpret_cast<const void*>(&SharedWorldGateFrame),
                 std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
    containers_.emplace(gate_);
    flora_.emplace(controls_.SpawnControl, gate_);
    time_.emplace(gate_);
    worldState_.emplace(gate_, controls_.GameFlowControl);
    quests_.emplace(gate_, *worldState_, controls_.GameFlowControl, controls_.HudControl);
    containerSync_.emplace(*containers_);
    floraSync_.emplace(*flora_, session_.Block);
    timeSync_.emplace(session_.Block, [this](std::uint32_t, const void* record) {
      Keel::GameEvents::TimeChangeEvent event;
      std::memcpy(&event, record, sizeof event);
      timeEvents_.push_back(event);
    }, *time_);
    journalSync_.emplace(policySlot_, *quests_, controls_.GameFlowControl);
    potions_.emplace(gate_, controls_.GameFlowControl);
    potionForms_.emplace(gate_, [](const char* key) { return std::string(key); });
    alchemy_.emplace(*potions_);
    alchemy_->SetOnMaterialized(&SharedWorldPotionMaterialized);
    if (pawns) {
      equipment_.emplace(accessor_, controls_.SpawnControl, *containers_, gate_);
      equipmentSync_.emplace(*equipment_, policySlot_);
    }
  }
  // Player 1's avatar in this player's engine: an actor of the older engine paired with a pawn,
  // spawned here and reported by the spawn control.
  void ShowAvatar(hly::standin::ue::WorldBuilder& build) {
    Activate();
    engine_->AddActor(kFirstPlayersAvatar, engine_->FindForm(0x7));
    RC::Unreal::UObject* script = build.Package(u"/Script/Game");
    RC::Unreal::UClass* refClass =
        build.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", hly::standin::ue::PropertyKind::UInt32}});
    RC::Unreal::UClass* pawnClass = build.Class(
        script, u"PairedPawn", nullptr, {{u"KSRRefComponent", hly::standin::ue::PropertyKind::Object, -1, 0x01, refClass}});
    avatar_ = build.Object(pawnClass, u"FirstPlayer");
    RC::Unreal::UObject* component = build.Object(refClass, u"FirstPlayer_Ref", avatar_);
    const std::uint32_t refId = kFirstPlayersAvatar;
    std::memcpy(reinterpret_cast<std::uint8_t*>(component) + accessor_.GetOffset(component, u"FormIDInstance"), &refId, 4);
    accessor_.SetObjectValue(avatar_, u"KSRRefComponent", component);
    for (auto& [type, callback] : added_) {
      if (type == Keel::Control::ActorTypeId::MainCharacter) callback(avatar_, kFirstPlayersAvatar, true);
    }
  }
  ~Player() {
    Activate();
    alchemy_.reset();
    potionForms_.reset();
    potions_.reset();
    gate_.Shutdown();
    ksr_.reset();
    for (const auto& call : engine_->Calls()) EXPECT_NE(call.second, std::this_thread::get_id()) << std::hex << call.first;
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // This player's turn: the engine functions reach its engine, the client its image.
  void Activate() {
    engine_->MakeCurrent();
    inventory_->MakeCurrent();
    Keel::Core::g_GameBase = image_.Base();
    Keel::Core::g_GameSize = GameImageBuilder::kSizeOfImage;
  }
  // One frame of the managed client (every shared entity through its systems), then engine ticks.
  void Frame(int ticks = 1) {
    Activate();
    Hly::ECS::MetadataComponent metadata{};
    const auto call = [](auto& system, auto*... components) {
      typename std::remove_reference_t<decltype(system)>::NativeBinding binding{};
      system.GetNativeBinding(&binding);
      binding.Update(binding.Context, components..., 0x42);
    };
    call(*containerSync_, &metadata, &world_.chestRef, &world_.chest);
    call(*containerSync_, &metadata, &world_.cellarChestRef, &world_.cellarChest);
    call(*floraSync_, &metadata, &world_.plantRef, &world_.plant);
    call(*journalSync_, &metadata, &world_.journal);
    call(*timeSync_, &world_.area, &world_.time);
    if (equipmentSync_ && avatar_ != nullptr) {
      Hly::ECS::Components::MappingComponent mapping{avatar_};
      call(*equipmentSync_, &metadata, &mapping, &world_.avatarReplicated, &world_.avatarEquipment);
    }
    if (world_.potionMetadata.NetId.Id != 0) {
      Systems::AlchemyFormMaterializationSystem::NativeBinding block{};
      alchemy_->GetNativeBinding(&block);
      block.beginUpdate(block.context);
      block.updateEntity(block.context, &world_.potionMetadata, &world_.potionForm, &world_.potion, kPotionEntity);
      block.endUpdate(block.context);
    }
    world_.time._dirtyMask = 0;
    ksr_->RunFrames(ticks);
  }
  void Ticks(int n) {
    Activate();
    ksr_->RunFrames(n);
  }
  // The player brews a potion: the game makes a form of type 40 and puts it in the player's inventory.
  std::uint32_t Brew(Keel::Control::AlchemyFormMaterializationParams params) {
    Activate();
    potions_->QueueJob(1, std::move(params));
    ksr_->RunFrames(1);
    const auto made = potions_->TakeResults();
    if (made.size() != 1) return 0;
    engine_->AddInventoryChange(player_, engine_->FindForm(made[0].formId), 1);
    return made[0].formId;
  }
  // The managed client's publishing pass over what the KSR thread last collected from the inventory.
  void PublishPotions(NativeList<LocalAlchemyFormEntry>& entries, NativeList<MagicEffectEntry>& effects) {
    Activate();
    ksr_->RunFrames(1);
    auto block = potionForms_->GetNativeBinding();
    block.publish(block.context, &entries, &effects);
  }
  // A game form of this player's engine: its type, name and effect items (the six fields of each).
  std::optional<std::uint8_t> FormType(std::uint32_t formId) const {
    const void* form = engine_->FindForm(formId);
    if (form == nullptr) return std::nullopt;
    return FakeKsrEngine::Read<std::uint8_t>(form, FakeKsrEngine::kFormType);
  }
  std::string FormName(std::uint32_t formId) const {
    void* part = engine_->NameOf(engine_->FindForm(formId));
    return part == nullptr ? std::string() : FakeKsrEngine::Read<const char*>(part, 0x08);
  }
  std::vector<std::vector<std::uint32_t>> FormEffects(std::uint32_t formId) const {
    std::vector<std::vector<std::uint32_t>> out;
    for (const void* node = static_cast<const std::uint8_t*>(engine_->FindForm(formId)) + 0x68; node != nullptr;
         node = FakeKsrEngine::Read<void*>(node, 8)) {
      const void* item = FakeKsrEngine::Read<void*>(node, 0);
      if (item == nullptr) continue;
      std::vector<std::uint32_t> fields;
      for (std::size_t at = 0x08; at <= 0x1C; at += 4) fields.push_back(FakeKsrEngine::Read<std::uint32_t>(item, at));
      out.push_back(std::move(fields));
    }
    return out;
  }
  std::uint32_t FormValue(std::uint32_t formId) const {
    return FakeKsrEngine::Read<std::uint32_t>(engine_->FindForm(formId), 0x118);
  }
  bool FormRegistered(std::uint32_t formId) const {
    const auto forms = engine_->RegisteredForms();
    return std::find(forms.begin(), forms.end(), engine_->FindForm(formId)) != forms.end();
  }
  void SetClock(float hour, float days, float scale) {
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(kHourGlobal), hour);
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(kDaysGlobal), days);
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(kScaleGlobal), scale);
  }
  float Hour() const { return FakeKsrEngine::GlobalValue(engine_->FindForm(kHourGlobal)); }
  bool PlantHarvested() const {
    return (FakeKsrEngine::Read<std::uint32_t>(engine_->FindForm(kPlant), 0x0C) & 0x2000u) != 0;
  }
  std::vector<std::uint8_t> QuestStages() {
    Activate();
    void* quest = quests_->FindQuest(kQuest);
    return quest == nullptr ? std::vector<std::uint8_t>{} : engine_->QuestState(quest).stagesSet;
  }

  std::uint16_t Id() const { return id_; }
  ManagedWorld& World() { return world_; }
  FakeInventory& Inventory() { return *inventory_; }
  std::vector<Keel::GameEvents::TimeChangeEvent>& TimeEvents() { return timeEvents_; }

 private:
  std::uint16_t id_;
  void* player_ = nullptr;
  GameImageBuilder image_{hly::test::ImagePlacement::Anywhere};
  std::optional<FakeKsrEngine> engine_;
  std::optional<FakeInventory> inventory_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<hly::test::KsrThread> ksr_;
  hly::test::FakeControls controls_;
  std::uint8_t resetFlag_ = 0;
  Hly::SessionState session_;
  hly::test::ScriptedPolicy policy_{{true}};
  Hly::MappingPolicy* policySlot_ = &policy_;
  ManagedWorld world_;
  std::vector<Keel::GameEvents::TimeChangeEvent> timeEvents_;
  std::optional<Keel::Control::ContainerControl> containers_;
  std::optional<Keel::Control::FloraControl> flora_;
  std::optional<Keel::Control::TimeControl> time_;
  std::optional<Keel::Control::WorldStateControl> worldState_;
  std::optional<Keel::Control::QuestControl> quests_;
  std::optional<Systems::ContainerItemsSyncSystem> containerSync_;
  std::optional<Systems::FloraSyncSystem> floraSync_;
  std::optional<Systems::TimeSyncSystem> timeSync_;
  std::optional<Systems::JournalSyncSystem> journalSync_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::FPropertyAccessor accessor_{cache_};
  std::vector<std::pair<Keel::Control::ActorTypeId, Keel::Control::ActorAddedCallback>> added_;
  RC::Unreal::UObject* avatar_ = nullptr;
  std::optional<Keel::Control::EquipmentControl> equipment_;
  std::optional<Systems::EquipmentSyncSystem> equipmentSync_;
  std::optional<Keel::Control::AlchemyFormMaterializationControl> potions_;
  std::optional<Keel::Control::LocalPlayerAlchemyFormsControl> potionForms_;
  std::optional<Systems::AlchemyFormMaterializationSystem> alchemy_;
};

// The server's part: what it replicates from the world that changed to every other world.
void Relay(ManagedWorld& from, ManagedWorld& to) {
  to.chest.Items.Assign(from.chest.Items);
  to.cellarChest.Items.Assign(from.cellarChest.Items);
  to.plant = from.plant;
  to.journal._quests.Assign(from.journal._quests);
  to.area.Holder = from.area.Holder;
  to.avatarEquipment.Items.Assign(from.avatarEquipment.Items);
}
// The server accepts the clock master's time change and writes it to the area in every world.
void RelayTime(const Keel::GameEvents::TimeChangeEvent& event, std::initializer_list<ManagedWorld*> worlds) {
  for (ManagedWorld* world : worlds) world->time = {1, 0, event.GameHour, event.DaysPassed, event.TimeScale};
}

// The server's part for a published potion: one replicated entity (its net id from the server's
// counter and the brewer) with the entry's values and its slice of the published effects.
void RelayPotion(const LocalAlchemyFormEntry& entry, const NativeList<MagicEffectEntry>& effects, std::uint16_t brewer,
                 std::uint32_t netId, ManagedWorld& to) {
  to.potionMetadata.NetId = {netId, brewer};
  auto& c = to.potion;
  c._value = entry.Value;
  c._weight = entry.Weight;
  c._flags = entry.Flags;
  c._name = entry.Name;
  c._modelPath = entry.ModelPath;
  c._iconPath = entry.IconPath;
  const std::vector<MagicEffectEntry> all(effects.begin(), effects.end());
  c._effects.Clear();
  for (std::int32_t i = 0; i < entry.EffectsCount; ++i) c._effects.Add(all.at(static_cast<std::size_t>(entry.EffectsStart + i)));
}
std::string PotionText(const Hly::ECS::FormText& text) {
  return std::string(reinterpret_cast<const char*>(text.payload), text.length);
}

void SetStacks(Hly::ECS::LocalContainerItemsComponent& chest, std::uint32_t count, std::uint32_t first = 0) {
  chest.Items.Clear();
  for (std::uint32_t i = 0; i < count; ++i) chest.Items.Add({kFirstItem + first + i, 1, 0, -1.0f, -1.0f});
}

Keel::Control::QuestEntry QuestAt(std::uint8_t stage) {
  Keel::Control::QuestEntry quest;
  quest.QuestId = kQuest;
  quest.Name = Quenby::Native::Container::NativeString64("Harbour Watch", false);
  quest.CurrentStage = stage;
  return quest;
}

class SharedWorld : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    hly::standin::ue::Reset();
    hly::standin::ue::SetGameThread();
    a_.emplace(1, false);
    b_.emplace(2, true);
    b_->ShowAvatar(build_);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    hly::standin::ue::Reset();
    ClientFixture::TearDown();
  }
  hly::standin::ue::WorldBuilder build_;
  std::optional<Player> a_;
  std::optional<Player> b_;
};

TEST_F(SharedWorld, ChangesOnOneSideReachTheOtherSidesEngineThroughTheSyncSystems) {
  Player& a = *a_;
  Player& b = *b_;
  // Player 1 holds the area (its clock is the area's) and fills the shared chest with 40 stacks,
  // while player 2 has the container and inventory menus open.
  a.World().area.Holder = a.Id();
  SetStacks(a.World().chest, 40);
  b.Inventory().SetMenuOpen(1001, true);
  b.Inventory().SetMenuOpen(1016, true);
  Relay(a.World(), b.World());
  b.Frame();
  EXPECT_EQ(b.Inventory().TakeOps().size(), 32u) << "32 item operations per engine tick";
  b.Ticks(1);
  EXPECT_EQ(b.Inventory().TakeOps().size(), 8u) << "then the other 8";
  b.Ticks(2);
  EXPECT_EQ(b.Inventory().TakeOps(), std::vector<std::string>{}) << "converged";
  EXPECT_EQ(b.Inventory().Refreshes(), 0) << "no item menu refresh while 1001 and 1016 are open";
  b.Inventory().SetMenuOpen(1001, false);
  b.Ticks(1);
  EXPECT_EQ(b.Inventory().Refreshes(), 0);
  b.Inventory().SetMenuOpen(1016, false);
  b.Ticks(1);
  EXPECT_EQ(b.Inventory().Refreshes(), 1) << "once both are closed";

  // Two chests change at once: the budget is shared across them.
  SetStacks(a.World().chest, 60);
  SetStacks(a.World().cellarChest, 20, 60);
  Relay(a.World(), b.World());
  b.Frame();
  EXPECT_EQ(b.Inventory().TakeOps().size(), 32u);
  b.Ticks(1);
  EXPECT_EQ(b.Inventory().TakeOps().size(), 8u);
  b.Ticks(1);
  EXPECT_EQ(b.Inventory().TakeOps(), std::vector<std::string>{});

  // Player 1 picks up a sword and wears it: player 2's engine shows player 1's avatar with it, added
  // first, then worn.
  a.World().avatarEquipment.Items.Add({kFirstItem + 70, 1, 1, -1.0f, -1.0f});
  Relay(a.World(), b.World());
  b.Frame();
  EXPECT_EQ(b.Inventory().TakeOps(), std::vector<std::string>{"add 0x30046 x1"});
  b.Ticks(1);
  const std::vector<std::string> worn = b.Inventory().TakeOps();
  ASSERT_EQ(worn.size(), 1u);
  EXPECT_EQ(worn[0].rfind("equip 0x30046 x1", 0), 0u) << worn[0];
  b.Ticks(2);
  EXPECT_EQ(b.Inventory().TakeOps(), std::vector<std::string>{}) << "settled";

  // Player 2 harvests the plant: the server grants it, and player 1's engine shows it harvested.
  b.World().plant = {1, 0, 1, b.Id()};
  b.Frame();
  EXPECT_TRUE(b.PlantHarvested());
  a.Frame();
  EXPECT_FALSE(a.PlantHarvested()) << "not before the server replicates it";
  Relay(b.World(), a.World());
  a.Frame();
  EXPECT_TRUE(a.PlantHarvested());

  // Player 1 advances the quest; player 2's engine follows stage by stage.
  a.World().journal._quests.Add(QuestAt(10));
  Relay(a.World(), b.World());
  b.Frame(2);
  EXPECT_EQ(b.QuestStages(), std::vector<std::uint8_t>{10});
  a.World().journal._quests[0] = QuestAt(20);
  Relay(a.World(), b.World());
  b.Frame(2);
  EXPECT_EQ(b.QuestStages(), (std::vector<std::uint8_t>{10, 20}));

  // Player 1's clock is the area's: its first report sets both worlds' time. A step inside the
  // thresholds is not reported; a sleep to 15:30 is, and player 2's engine takes the area's time.
  a.TimeEvents().clear();  // its earlier frames reported the clock too: nobody relayed them
  a.Ticks(1);
  a.Frame();
  ASSERT_EQ(a.TimeEvents().size(), 1u);
  RelayTime(a.TimeEvents().back(), {&a.World(), &b.World()});
  b.Frame(2);
  EXPECT_EQ(b.Hour(), 8.0f);
  a.SetClock(8.04f, 3.0f, 20.0f);
  a.Ticks(1);
  a.Frame();
  EXPECT_EQ(a.TimeEvents().size(), 1u) << "a drift of 0.04 hours is not reported";
  a.SetClock(15.5f, 3.0f, 20.0f);
  a.Ticks(1);
  a.Frame();
  ASSERT_EQ(a.TimeEvents().size(), 2u);
  EXPECT_EQ(a.TimeEvents().back().GameHour, 15.5f);
  RelayTime(a.TimeEvents().back(), {&a.World(), &b.World()});
  EXPECT_EQ(b.Hour(), 8.0f);
  b.Frame(2);
  EXPECT_EQ(b.Hour(), 15.5f);
}

TEST_F(SharedWorld, APotionBrewedOnOneSideIsPublishedAndBecomesAGameFormOfTheOtherSidesEngine) {
  Player& a = *a_;
  Player& b = *b_;
  g_sharedPotions.clear();
  const MagicEffectEntry restore{kRestoreEffect, 10, 0, 30, 0, 8}, drain{kDrainEffect, 2, 5, 12, 2, 0};
  Keel::Control::AlchemyFormMaterializationParams brewed;
  brewed.value = 40;
  brewed.weight = 0.75f;
  brewed.flags = 0x01;
  brewed.name = "Tincture of Tides";
  brewed.modelPath = "tide.nif";
  brewed.iconPath = "tide.dds";
  brewed.effects = {restore, drain};
  const std::uint32_t brewedId = a.Brew(brewed);
  ASSERT_NE(brewedId, 0u);
  ASSERT_FALSE(b.FormType(brewedId).has_value()) << "player 2's engine has no such form of its own";

  // Player 1's client publishes the potion from its engine; the server replicates it to player 2.
  NativeList<LocalAlchemyFormEntry> entries{2, AllocatorKind::Cpp};
  NativeList<MagicEffectEntry> effects{2, AllocatorKind::Cpp};
  a.PublishPotions(entries, effects);
  ASSERT_EQ(entries.Count(), 1);
  const LocalAlchemyFormEntry published = *entries.begin();
  EXPECT_EQ(published.FormId, brewedId);
  EXPECT_EQ(PotionText(published.Name), "Tincture of Tides");
  RelayPotion(published, effects, a.Id(), 1, b.World());
  entries.Dispose();
  effects.Dispose();

  // Player 2's potion system asks for the form, the KSR thread makes it, the next pass hands its id on.
  b.Frame();
  EXPECT_EQ(b.World().potionForm.Requested, 1);
  EXPECT_TRUE(g_sharedPotions.empty()) << "the id arrives with the next pass";
  b.Frame();
  ASSERT_EQ(g_sharedPotions.size(), 1u);
  EXPECT_EQ(g_sharedPotions[0].first, kPotionEntity);
  const std::uint32_t made = g_sharedPotions[0].second;
  EXPECT_EQ(b.FormType(made), std::optional<std::uint8_t>(FakeKsrEngine::kTypePotion));
  EXPECT_EQ(b.FormName(made), "Tincture of Tides");
  EXPECT_EQ(b.FormValue(made), 40u);
  EXPECT_EQ(b.FormEffects(made), (std::vector<std::vector<std::uint32_t>>{{kRestoreEffect, 10, 0, 30, 0, 8},
                                                                          {kDrainEffect, 2, 5, 12, 2, 0}}));
  EXPECT_TRUE(b.FormRegistered(made));

  // The managed side records the id: later passes make no second form.
  b.World().potionForm.FormId = made;
  b.Frame(2);
  EXPECT_EQ(g_sharedPotions.size(), 1u);
}

}  // namespace shared_world_test
