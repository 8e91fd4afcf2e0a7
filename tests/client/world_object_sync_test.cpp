// The world object sync systems on the fake older engine: a container's local list becomes item
// operations, a dropped item's extra values and stack count reach the reference's own extra data
// list once per engine tick, a plant's harvested state reaches the flora control with who took it.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/controls/ContainerControl.h"
#include "client/controls/FloraControl.h"
#include "client/engine/game/GameOffsets.h"
#include "client/sync/WorldObjectSync.h"
#include "hly/platform.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/ksr/FakeInventory.h"

namespace world_object_sync_test {

using hly::test::FakeInventory;
using hly::test::FakeKsrEngine;
using Hly::ECS::LocalContainerEntry;
using Hly::ECS::Components::LocalRefIdComponent;
namespace Systems = Hly::ECS::Systems;

std::mutex g_harvestLock;
std::vector<std::string> g_harvests;

void GAME_CALL ObjectSyncSetHarvested(void* reference, bool harvested) {
  std::lock_guard lock(g_harvestLock);
  g_harvests.push_back(std::string(harvested ? "set " : "clear ") +
                       std::to_string(FakeKsrEngine::Read<std::uint32_t>(reference, FakeKsrEngine::kFormId)));
}
bool GAME_CALL ObjectSyncFloraHarvest(void*, void* reference, void*) {
  std::lock_guard lock(g_harvestLock);
  g_harvests.push_back("harvest " + std::to_string(FakeKsrEngine::Read<std::uint32_t>(reference, FakeKsrEngine::kFormId)));
  return true;
}

constexpr std::uint32_t kChest = 0x0001A000;
constexpr std::uint32_t kFirstItem = 0x00030000;
constexpr std::uint32_t kDroppedSword = 0x0001B000;
constexpr std::uint32_t kDroppedArrows = 0x0001B001;

class WorldObjectSyncTest : public hly::test::KsrWorldFixture {
 protected:
  void BeforeEngineInstall() override { inventory_.emplace(*engine_); }
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    inventory_->Install(image);
    image.Function(Keel::Game::Offsets::SetHarvested, reinterpret_cast<const void*>(&ObjectSyncSetHarvested));
    image.Function(Keel::Game::Offsets::FloraHarvest, reinterpret_cast<const void*>(&ObjectSyncFloraHarvest));
  }
  void SetUp() override {
    KsrWorldFixture::SetUp();
    {
      std::lock_guard lock(g_harvestLock);
      g_harvests.clear();
    }
    engine_->SetPlayer(engine_->AddActor(0x14, engine_->AddBaseForm(0x7, FakeKsrEngine::kTypeNpc)));
    void* chestBase = engine_->AddBaseForm(0x00020000, FakeKsrEngine::kTypeContainer);
    engine_->AddReference(kChest, chestBase);
    for (std::uint32_t i = 0; i < 8; ++i) engine_->AddBaseForm(kFirstItem + i, 40);
    containers_.emplace(gate_);
    flora_.emplace(spawns_, gate_);
  }
  void TearDown() override {
    gate_.Shutdown();
    flora_.reset();
    containers_.reset();
    KsrWorldFixture::TearDown();
    inventory_.reset();
  }
  static std::vector<std::string> TakeHarvests() {
    std::lock_guard lock(g_harvestLock);
    std::vector<std::string> out;
    out.swap(g_harvests);
    return out;
  }
  // The managed client's call through the system's own callback block.
  template <class System, class... C>
  static void Call(System& system, C*... components) {
    typename System::NativeBinding binding{};
    system.GetNativeBinding(&binding);
    Hly::ECS::MetadataComponent metadata{};
    binding.Update(binding.Context, &metadata, components..., 0x42);
  }

  std::optional<FakeInventory> inventory_;
  hly::test::FakeSpawnControl spawns_;
  std::optional<Keel::Control::ContainerControl> containers_;
  std::optional<Keel::Control::FloraControl> flora_;
};

// The whole local list goes to the container control on every update: items become operations
// once, an unchanged list none, an empty list empties the container; a reference of 0 does nothing
// and a list that is not there is reported without reaching the managed caller.
TEST_F(WorldObjectSyncTest, ContainerListsBecomeTheContainersItems) {
  Systems::ContainerItemsSyncSystem system(*containers_);
  Hly::ECS::LocalContainerItemsComponent items{};
  items.Items.TryCreate(Quenby::Native::LowLevel::AllocatorKind::Cpp);
  items.Items.Add({kFirstItem, 2, 0, -1.0f, -1.0f});
  items.Items.Add({kFirstItem + 1, 1, 1, -1.0f, -1.0f});
  LocalRefIdComponent none{0};
  Call(system, &none, &items);
  EXPECT_FALSE(containers_->IsManagedContainer(0)) << "no reference: no work";
  LocalRefIdComponent chest{kChest};
  Call(system, &chest, &items);
  Frames(1);
  EXPECT_EQ(inventory_->TakeOps(), (std::vector<std::string>{"add 0x30000 x2", "add 0x30001 x1"}));
  Call(system, &chest, &items);
  Frames(2);
  EXPECT_EQ(inventory_->TakeOps(), std::vector<std::string>{}) << "the same list again changes nothing";
  items.Items.Clear();
  Call(system, &chest, &items);
  Frames(2);
  EXPECT_EQ(inventory_->TakeOps().size(), 2u) << "an empty list empties the container";
  items.Items.Dispose();
  ClearLines();
  Call(system, &chest, &items);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "4|[ContainerItemsSyncSystem] Exception in Update for entity RawEntity[66]: NativeList is not created"});
}

// Only the values that carry an override and differ from the game's are set; the last update
// before an engine tick wins; a reference that is gone is dropped quietly.
TEST_F(WorldObjectSyncTest, DroppedItemsGetTheirOverridesOncePerTick) {
  Systems::DroppedItemExtraDataSyncSystem system(gate_);
  void* base = engine_->AddBaseForm(0x00031000, 41);
  void* sword = engine_->AddReference(kDroppedSword, base);
  void* arrows = engine_->AddReference(kDroppedArrows, base);
  FakeKsrEngine::ExtraList& swordList = engine_->OwnList(sword);
  FakeKsrEngine::ExtraList& arrowList = engine_->OwnList(arrows);
  LocalRefIdComponent swordRef{kDroppedSword};
  LocalRefIdComponent arrowRef{kDroppedArrows};
  LocalRefIdComponent goneRef{0x0001B0FF};
  Hly::ECS::DroppedItemExtraDataComponent onlyCharge{0, 0, -1.0f, 12.0f};
  Hly::ECS::StackCountComponent zero{0, 0, 0};
  Call(system, &swordRef, &onlyCharge, &zero);
  Hly::ECS::DroppedItemExtraDataComponent worn{0, 0, 40.0f, -1.0f};
  Hly::ECS::StackCountComponent twelve{0, 0, 12};
  Hly::ECS::StackCountComponent thirty{0, 0, 30};
  Call(system, &arrowRef, &worn, &twelve);
  Call(system, &arrowRef, &worn, &thirty);  // the later record wins
  Call(system, &goneRef, &worn, &thirty);
  Frames(1);
  EXPECT_EQ(swordList.hasDurability, 0) << "-1.0 leaves the health alone";
  EXPECT_EQ(swordList.hasCharge, 1);
  EXPECT_EQ(swordList.charge, 12.0f);
  EXPECT_EQ(swordList.stackCount, 1) << "a count of 0 is not applied";
  EXPECT_EQ(arrowList.durability, 40.0f);
  EXPECT_EQ(arrowList.stackCount, 30);
  const auto setters = [&] {
    std::size_t n = 0;
    for (const auto& call : engine_->Calls()) {
      n += call.first == FakeKsrEngine::kSetCharge || call.first == FakeKsrEngine::kSetDurability ||
           call.first == FakeKsrEngine::kSetStackCount;
    }
    return n;
  };
  EXPECT_EQ(setters(), 3u) << "charge, health, count: one record per reference";
  Call(system, &swordRef, &onlyCharge, &zero);
  Call(system, &arrowRef, &worn, &thirty);
  Frames(2);
  EXPECT_EQ(setters(), 3u) << "values the game already has are not set again";
}

// A plant's state reaches the flora control with whether the local player took it: a held-back
// harvest completes as the local player's own, or is marked for someone else first.
TEST_F(WorldObjectSyncTest, PlantsCarryWhoHarvestedThem) {
  Hly::SessionState session;
  session.Block.LocalPlayerId = 4;
  Systems::FloraSyncSystem system(*flora_, session.Block);
  void* plantBase = engine_->AddBaseForm(0x00060000, 31);
  engine_->AddReference(0x0001D001, plantBase);
  engine_->AddReference(0x0001D002, plantBase);
  gate_.Enqueue([this] {
    flora_->StorePendingRef(0x0001D001, nullptr);
    flora_->StorePendingRef(0x0001D002, nullptr);
  });
  Frames(1);
  LocalRefIdComponent mine{0x0001D001};
  LocalRefIdComponent theirs{0x0001D002};
  LocalRefIdComponent none{0};
  Hly::ECS::FloraComponent byMe{0, 0, 1, 4};
  Hly::ECS::FloraComponent byOther{0, 0, 1, 7};
  Call(system, &none, &byMe);
  Call(system, &mine, &byMe);
  Call(system, &theirs, &byOther);
  Frames(1);
  EXPECT_EQ(TakeHarvests(), (std::vector<std::string>{"harvest " + std::to_string(0x0001D001), "set " + std::to_string(0x0001D002),
                                                      "harvest " + std::to_string(0x0001D002)}));
  EXPECT_TRUE(Logged("0|[Flora] ref 0x0001D001 harvested by this player"));
  EXPECT_TRUE(Logged("0|[Flora] ref 0x0001D002 harvested by someone else"));
  EXPECT_FALSE(flora_->TryGetState(0).Found);
}

}  // namespace world_object_sync_test
