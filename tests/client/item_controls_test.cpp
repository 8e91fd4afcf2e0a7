// The item controls on the fake older engine: the container control's census, budget, re-keys and
// menu gate, driven by the KSR thread's frames through the gate as the plug-in runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <stdexcept>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Unreal/FText.hpp>

#include "client/controls/ConsumableControl.h"
#include "client/controls/ContainerControl.h"
#include "client/controls/DifficultyControl.h"
#include "client/controls/DockingControl.h"
#include "client/controls/EquipmentControl.h"
#include "client/controls/FloraControl.h"
#include "client/controls/FurnitureControl.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/controls/ItemStacks.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeInventory.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace item_controls_test {

using hly::test::FakeInventory;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using Keel::Control::ContainerControl;
using Keel::Control::ContainerItem;
using Key = Keel::Control::ItemStackKey;

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

void GAME_CALL GateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
}

constexpr std::uint32_t kChest = 0x0001A000;
constexpr std::uint32_t kOtherChest = 0x0001A001;
constexpr std::uint32_t kChestBase = 0x00020000;
constexpr std::uint32_t kFirstItem = 0x00030000;

class ContainerControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    engine_.Install();
    inventory_.Install(image_);
    image_.Seal();
    Keel::Core::RecordGameModule();
    chestBase_ = engine_.AddBaseForm(kChestBase, FakeKsrEngine::kTypeContainer);
    chest_ = engine_.AddReference(kChest, chestBase_);
    for (std::uint32_t i = 0; i < 64; ++i) engine_.AddBaseForm(kFirstItem + i, 40);
    control_ = std::make_unique<ContainerControl>(gate_);
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    control_.reset();
    ClientFixture::TearDown();
  }
  void Frames(int n) { ksr_->RunFrames(n); }
  void* Form(std::uint32_t i) { return engine_.FindForm(kFirstItem + i); }
  static std::vector<ContainerItem> Items(std::uint32_t n, std::uint32_t first = 0) {
    std::vector<ContainerItem> items;
    for (std::uint32_t i = 0; i < n; ++i) items.push_back({kFirstItem + first + i, 1, -1.0f, -1.0f});
    return items;
  }
  std::size_t CallsOf(std::uint64_t function) const {
    const auto calls = engine_.Calls();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == function; }));
  }
  bool HasLine(const std::string& text) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  FakeInventory inventory_{engine_};
  Keel::Core::KsrThreadGate gate_;
  std::unique_ptr<hly::test::KsrThread> ksr_ = std::make_unique<hly::test::KsrThread>(
      reinterpret_cast<const void*>(&GateFrame), std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  std::unique_ptr<ContainerControl> control_;
  void* chestBase_ = nullptr;
  void* chest_ = nullptr;
};

TEST_F(ContainerControlTest, FortyStacksTakeTwoTicksAndTheBudgetIsSharedByEveryContainer) {
  control_->SetDesiredItems(kChest, Items(40));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 32u);
  EXPECT_TRUE(HasLine("0|[Container] applied 32 item ops to ref 0x0001A000"));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 8u);
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "converged";

  // Two containers wanting 20 new stacks each: 32 operations between them, then the other 8.
  engine_.AddReference(kOtherChest, chestBase_);
  control_->SetDesiredItems(kChest, Items(60));
  control_->SetDesiredItems(kOtherChest, Items(20, 40));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 32u);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 8u);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{});
}

TEST_F(ContainerControlTest, AnUnchangedListDoesNotReArmTheApplyAndAChangedOneDoes) {
  control_->SetDesiredItems(kChest, Items(3));
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps().size(), 3u);
  const std::size_t censuses = CallsOf(FakeKsrEngine::kBaseContainer);
  control_->SetDesiredItems(kChest, Items(3));
  Frames(2);
  EXPECT_EQ(CallsOf(FakeKsrEngine::kBaseContainer), censuses) << "no census for an unchanged list";

  auto changed = Items(3);
  changed[1].Count = 4;
  control_->SetDesiredItems(kChest, changed);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"add 0x30001 x3"});

  // The leveled-item roll hook re-arms the same list: a census finds nothing to do.
  control_->ClearApplyFlag(kChest);
  Frames(1);
  EXPECT_GT(CallsOf(FakeKsrEngine::kBaseContainer), censuses);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{});
  EXPECT_TRUE(control_->IsManagedContainer(kChest));
  EXPECT_FALSE(control_->IsManagedContainer(kOtherChest));
}

TEST_F(ContainerControlTest, ABaseStackWithANegativeCountIsMetThroughItsChangeEntry) {
  // The base container lists the form at -3 (a respawning count); the change entry took one away.
  engine_.SetBaseContainerCount(chestBase_, Form(0), -3);
  void* entry = engine_.AddInventoryChange(chest_, Form(0), -1);
  control_->SetDesiredItems(kChest, {{kFirstItem, 5, -1.0f, -1.0f}});
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "no item added or removed";
  EXPECT_EQ(FakeKsrEngine::ChangeCount(entry), 2);
  Frames(1);
  EXPECT_EQ(FakeKsrEngine::ChangeCount(entry), 2) << "converged at 3 + 2";
}

TEST_F(ContainerControlTest, TheCensusCountsStacksBaseItemsAndSkipsLeveledLists) {
  struct Case {
    const char* what;
    std::vector<ContainerItem> desired;
    std::vector<std::string> ops;
  };
  // Present: 2 of item 0 in the base, a stack of item 1 at health 50, a leveled list of 4.
  void* leveled = engine_.AddBaseForm(0x00039999, FakeInventory::kTypeLeveledItem);
  engine_.SetBaseContainerCount(chestBase_, Form(0), 2);
  engine_.SetBaseContainerCount(chestBase_, leveled, 4);
  void* entry = engine_.AddInventoryChange(chest_, Form(1), 1);
  void* list = engine_.AddStackToChange(entry, 1, 50.0f);
  const Case cases[] = {
      {"equal", {{kFirstItem, 2, -1, -1}, {kFirstItem + 1, 1, 50.0f, -1}}, {}},
      {"two entries of one key add up", {{kFirstItem, 1, -1, -1}, {kFirstItem, 1, -1, -1}, {kFirstItem + 1, 1, 50.0f, -1}}, {}},
      {"re-key in place", {{kFirstItem, 2, -1, -1}, {kFirstItem + 1, 1, 75.0f, -1}}, {}},
  };
  for (const Case& c : cases) {
    control_->SetDesiredItems(kChest, c.desired);
    Frames(1);
    EXPECT_EQ(inventory_.TakeOps(), c.ops) << c.what;
  }
  EXPECT_EQ(static_cast<FakeKsrEngine::ExtraList*>(list)->durability, 75.0f);
  EXPECT_TRUE(HasLine("0|[Container] applied 1 item ops to ref 0x0001A000")) << "the re-key is one operation";
  // With another count the stack is removed and a new one added.
  control_->SetDesiredItems(kChest, {{kFirstItem, 2, -1, -1}, {kFirstItem + 1, 2, 90.0f, -1}});
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), (std::vector<std::string>{"add 0x30001 x2 health 90 charge -1", "remove 0x30001 x1 list"}));
}

// Re-keying a stack's health or charge in place is an operation of the shared budget like any other:
// forty of them take two ticks.
TEST_F(ContainerControlTest, InstanceValueReKeysAreCountedAgainstTheBudget) {
  std::vector<FakeKsrEngine::ExtraList*> lists;
  std::vector<ContainerItem> desired;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const bool health = i % 2 == 0;
    void* entry = engine_.AddInventoryChange(chest_, Form(i), 1);
    lists.push_back(static_cast<FakeKsrEngine::ExtraList*>(
        engine_.AddStackToChange(entry, 1, health ? 50.0f : -1.0f, health ? -1.0f : 20.0f)));
    desired.push_back({kFirstItem + i, 1, health ? 75.0f : -1.0f, health ? -1.0f : 30.0f});
  }
  const auto reKeyed = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < lists.size(); ++i)
      n += i % 2 == 0 ? (lists[i]->durability == 75.0f ? 1 : 0) : (lists[i]->charge == 30.0f ? 1 : 0);
    return n;
  };
  control_->SetDesiredItems(kChest, desired);
  Frames(1);
  EXPECT_EQ(reKeyed(), 32u);
  EXPECT_TRUE(HasLine("0|[Container] applied 32 item ops to ref 0x0001A000"));
  Frames(1);
  EXPECT_EQ(reKeyed(), 40u);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "every stack kept, none added or removed";
}

TEST_F(ContainerControlTest, ItemMenusRefreshOnlyOnceTheMenusThatForbidItAreClosed) {
  inventory_.SetMenuOpen(1001, true);
  inventory_.SetMenuOpen(1016, true);
  control_->SetDesiredItems(kChest, Items(2));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 2u) << "items change while the menus are open";
  EXPECT_EQ(inventory_.Refreshes(), 0);
  inventory_.SetMenuOpen(1001, false);
  Frames(1);
  EXPECT_EQ(inventory_.Refreshes(), 0);
  inventory_.SetMenuOpen(1016, false);
  inventory_.SetMenuGateHeld(true);
  Frames(1);
  EXPECT_EQ(inventory_.Refreshes(), 0);
  inventory_.SetMenuGateHeld(false);
  inventory_.SetMenuOpen(1008, true, true);
  Frames(1);
  EXPECT_EQ(inventory_.Refreshes(), 1);
  EXPECT_EQ(inventory_.ListUpdates(), 1);
  Frames(1);
  EXPECT_EQ(inventory_.Refreshes(), 1) << "one refresh per request";
  control_->RequestInventoryRefresh();
  Frames(1);
  EXPECT_EQ(inventory_.Refreshes(), 2);
}

TEST_F(ContainerControlTest, AListThatNeverConvergesIsReportedOnceUntilItDoes) {
  // A worn stack that is not desired is left alone and keeps the container from converging.
  void* entry = engine_.AddInventoryChange(chest_, Form(2), 0);
  engine_.AddStackToChange(entry, 1, -1.0f, -1.0f, true);
  control_->SetDesiredItems(kChest, {});
  Frames(1);
  const std::string head =
      "0|[Container] ref 0x0001A000 still needs item ops after applying all of them, stacks before this apply:";
  EXPECT_FALSE(HasLine(head));
  Frames(3);
  const auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), head), 1);
  EXPECT_TRUE(HasLine("0|[Container]   form 0x00030002 health -1 charge -1 has 1 wants 0 extra list true"));
  EXPECT_TRUE(HasLine("0|[Container]   entry form 0x00030002 base 0 delta 0"));
  EXPECT_TRUE(HasLine("0|[Container]     list count 1 health -1 charge -1"));
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "the worn stack stays";
}

TEST_F(ContainerControlTest, TheGamesItemCallsMayAskTheControlAgainFromInsideTheTick) {
  // The item hooks run inside the game's add and remove and ask about the container; with the lock
  // taken again on the same thread the tick would never finish.
  std::vector<bool> answers;
  inventory_.OnItemCall([&] {
    answers.push_back(control_->IsManagedContainer(kChest));
    control_->ClearApplyFlag(kChest);
  });
  control_->SetDesiredItems(kChest, Items(2));
  Frames(1);
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  inventory_.OnItemCall(nullptr);
  // The re-entered clear counts: the next tick takes a census again and finds nothing to do.
  const std::size_t censuses = CallsOf(FakeKsrEngine::kBaseContainer);
  Frames(1);
  EXPECT_GT(CallsOf(FakeKsrEngine::kBaseContainer), censuses);
  EXPECT_EQ(inventory_.TakeOps().size(), 2u);
}

TEST_F(ContainerControlTest, EveryEngineCallRunsOnTheKsrThreadAndAnUnloadedReferenceWaits) {
  control_->SetDesiredItems(0x0001BBBB, Items(1));  // not loaded
  control_->SetDesiredItems(kChest, Items(1));
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps().size(), 1u);
  engine_.AddReference(0x0001BBBB, chestBase_);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 1u) << "applied once it resolves";
  const auto calls = engine_.Calls();
  ASSERT_FALSE(calls.empty());
  const std::thread::id ksr = calls.front().second;
  for (const auto& [function, thread] : calls) EXPECT_EQ(thread, ksr) << std::hex << function;
  EXPECT_NE(ksr, std::this_thread::get_id());
}

// The KSR job runs freely while the game thread changes the lists and the item hooks ask about the
// container from the game's own calls (a thread-sanitizer run of this test checks the locking).
TEST_F(ContainerControlTest, TheTickRunsFreelyBesideTheGameThreadsSetters) {
  inventory_.OnItemCall([this] { (void)control_->IsManagedContainer(kChest); });
  ksr_->FreeRun(2000);
  for (std::uint32_t i = 0; i < 400; ++i) {
    control_->SetDesiredItems(kChest, Items(1 + i % 6));
    (void)control_->IsManagedContainer(kChest);
    if (i % 7 == 0) control_->ClearApplyFlag(kChest);
    if (i % 11 == 0) control_->RequestInventoryRefresh();
    std::this_thread::yield();
  }
  const std::uint64_t seen = ksr_->FramesRun();
  // Generous ceiling: a loaded machine still reaches a few more frames well within it.
  for (int wait = 0; wait < 3000 && ksr_->FramesRun() < seen + 5; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ksr_->Stop();
  EXPECT_GE(ksr_->FramesRun(), seen + 5);
  inventory_.OnItemCall(nullptr);
  // The last list wins once the tick runs again.
  control_->SetDesiredItems(kChest, Items(2));
  Frames(3);
  inventory_.TakeOps();
  control_->ClearApplyFlag(kChest);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "converged on the last list";
}

TEST(ItemStackTable, KeysFindEraseReviveAndGrowWithoutLosingEntries) {
  Keel::Control::StackTable<int> table;
  for (std::uint32_t i = 0; i < 300; ++i) table[{i, -1.0f, -1.0f}] = static_cast<int>(i);
  table[{7, 50.0f, -1.0f}] = 1000;
  EXPECT_EQ(table.Size(), 301u);
  EXPECT_EQ(*table.Find(Key{7, 50.0f, -1.0f}), 1000);
  EXPECT_EQ(*table.Find(Key{299, -1.0f, -1.0f}), 299);
  EXPECT_EQ(table.Find(Key{7, 50.0f, 0.0f}), nullptr);
  EXPECT_TRUE(table.Erase({5, -1.0f, -1.0f}));
  EXPECT_FALSE(table.Erase({5, -1.0f, -1.0f}));
  EXPECT_EQ(table.Find(Key{5, -1.0f, -1.0f}), nullptr);
  const int revived = table[Key{5, -1.0f, -1.0f}];
  EXPECT_EQ(revived, 0) << "revived empty";
  // 0.0 and -0.0 are one key.
  table[{9, 0.0f, -1.0f}] = 3;
  const int* zero = table.Find({9, -0.0f, -1.0f});
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(*zero, 3);
  table.Clear();
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(table.Find(Key{7, 50.0f, -1.0f}), nullptr);
  int visited = 0;
  table[{1, -1.0f, -1.0f}] = 1;
  table.ForEach([&](const Keel::Control::ItemStackKey&, int) { ++visited; });
  EXPECT_EQ(visited, 1);
}

// --- consumables ---

std::mutex g_consumedLock;
std::vector<std::string> g_consumed;
std::uint64_t GAME_CALL GameDrink(void* actor, void* form, void*, std::uint32_t fourth) {
  std::lock_guard lock(g_consumedLock);
  g_consumed.push_back("drink " + hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(form, 0x10)) + " by " +
                       hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(actor, 0x10)) + " " + std::to_string(fourth & 0xFF));
  return 0;
}
std::uint64_t GAME_CALL GameEat(void* actor, void* form, void*, std::uint32_t fourth) {
  std::lock_guard lock(g_consumedLock);
  g_consumed.push_back("eat " + hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(form, 0x10)) + " by " +
                       hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(actor, 0x10)) + " " + std::to_string(fourth & 0xFF));
  return 0;
}

namespace ue = hly::standin::ue;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

// Pawns whose reference component carries a reference id, as the pairing leaves them.
struct PairedPawns {
  PairedPawns(ue::WorldBuilder& world, Brig::Unreal::FPropertyAccessor& properties) : build(world), accessor(properties) {
    UObject* script = build.Package(u"/Script/Game");
    componentClass = build.Class(script, u"KSRRefComponent", nullptr, {{u"FormIDInstance", ue::PropertyKind::UInt32}});
    pawnClass = build.Class(script, u"PairedPawn", nullptr,
                            {{u"KSRRefComponent", ue::PropertyKind::Object, -1, 0x01, componentClass}});
  }
  UObject* Make(const std::u16string& name, std::optional<std::uint32_t> refId) {
    UObject* pawn = build.Object(pawnClass, name);
    if (refId) {
      UObject* component = build.Object(componentClass, name + u"_Ref", pawn);
      std::memcpy(reinterpret_cast<std::uint8_t*>(component) + accessor.GetOffset(component, u"FormIDInstance"), &*refId, 4);
      accessor.SetObjectValue(pawn, u"KSRRefComponent", component);
    }
    return pawn;
  }
  ue::WorldBuilder& build;
  Brig::Unreal::FPropertyAccessor& accessor;
  UClass* componentClass = nullptr;
  UClass* pawnClass = nullptr;
};
using Keel::Control::ConsumableKind;

class ConsumableControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    {
      std::lock_guard lock(g_consumedLock);
      g_consumed.clear();
    }
    engine_.Install();
    image_.ObjectArrayBlock();
    image_.Function(Keel::Game::Offsets::DrinkPotion, reinterpret_cast<const void*>(&GameDrink));
    image_.Function(Keel::Game::Offsets::EatIngredient, reinterpret_cast<const void*>(&GameEat));
    image_.Seal();
    Keel::Core::RecordGameModule();
    engine_.AddActor(0x0001C000, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_.AddBaseForm(kPotion, 40);
    engine_.AddBaseForm(kIngredient, 25);
    engine_.AddBaseForm(kWeapon, 33);
    pawns_.emplace(build_, accessor_);
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  UObject* Pawn(const std::u16string& name, std::optional<std::uint32_t> refId) { return pawns_->Make(name, refId); }
  std::vector<std::string> TakeConsumed() {
    std::lock_guard lock(g_consumedLock);
    return std::exchange(g_consumed, {});
  }

  static constexpr std::uint32_t kPotion = 0x00050001;
  static constexpr std::uint32_t kIngredient = 0x00050002;
  static constexpr std::uint32_t kWeapon = 0x00050003;
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  ue::WorldBuilder build_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::FPropertyAccessor accessor_{cache_};
  Keel::Core::KsrThreadGate gate_;
  std::unique_ptr<hly::test::KsrThread> ksr_ = std::make_unique<hly::test::KsrThread>(
      reinterpret_cast<const void*>(&GateFrame), std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  Keel::Control::ConsumableControl control_{accessor_, gate_};
  std::optional<PairedPawns> pawns_;
};

TEST_F(ConsumableControlTest, TheKsrThreadConsumesOnlyFormsOfTheRightKind) {
  UObject* paired = Pawn(u"Paired", 0x0001C000u);
  UObject* unloaded = Pawn(u"Unloaded", 0x0001CFFFu);
  struct Case {
    const char* what;
    UObject* pawn;
    std::uint32_t formId;
    ConsumableKind kind;
    std::vector<std::string> consumed;
    std::vector<std::string> lines;
  };
  const auto kind2 = static_cast<ConsumableKind>(2);
  const Case cases[] = {
      {"a potion drunk", paired, kPotion, ConsumableKind::Drink, {"drink 0x50001 by 0x1C000 1"}, {}},
      {"an ingredient eaten", paired, kIngredient, ConsumableKind::Eat, {"eat 0x50002 by 0x1C000 1"}, {}},
      {"kind 2", paired, kPotion, kind2, {}, {}},
      {"no form", paired, 0x00059999, ConsumableKind::Drink, {}, {"0|[ConsumableControl] No form for id 0x59999."}},
      {"not loaded", unloaded, kPotion, ConsumableKind::Drink, {},
       {"0|[ConsumableControl] Could not resolve KSR actor 0x1CFFF for consume (formId=0x50001)."}},
      {"a weapon drunk", paired, kWeapon, ConsumableKind::Drink, {},
       {"4|[ConsumableControl] Form 0x50003 has type 33, not a potion; refused."}},
      {"a potion eaten", paired, kPotion, ConsumableKind::Eat, {},
       {"4|[ConsumableControl] Form 0x50001 has type 40, not an ingredient; refused."}},
      {"an ingredient drunk", paired, kIngredient, ConsumableKind::Drink, {},
       {"4|[ConsumableControl] Form 0x50002 has type 25, not a potion; refused."}},
  };
  for (const Case& c : cases) {
    ClearLines();
    control_.Consume(c.pawn, c.formId, c.kind);
    EXPECT_EQ(TakeConsumed(), std::vector<std::string>{}) << c.what << ": nothing before the KSR frame";
    ksr_->RunFrames(1);
    EXPECT_EQ(TakeConsumed(), c.consumed) << c.what;
    EXPECT_EQ(Lines(), c.lines) << c.what;
  }
}

TEST_F(ConsumableControlTest, APawnWithoutAReferenceQueuesNothing) {
  ClearLines();
  control_.Consume(nullptr, kPotion, ConsumableKind::Drink);
  control_.Consume(Pawn(u"Paired", 0x0001C000u), 0, ConsumableKind::Drink);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  control_.Consume(Pawn(u"Lone", std::nullopt), kPotion, ConsumableKind::Drink);
  control_.Consume(Pawn(u"Zero", 0u), kIngredient, ConsumableKind::Eat);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeConsumed(), std::vector<std::string>{});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[ConsumableControl] Could not resolve actor ref id for consume (formId=0x50001).",
                         "0|[ConsumableControl] Could not resolve actor ref id for consume (formId=0x50002)."}));
  // The contract's form: the event's ingredient flag picks Eat.
  static_cast<Keel::Control::Contract::ConsumableControl&>(control_).Consume(Pawn(u"Again", 0x0001C000u), kIngredient, true);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeConsumed(), std::vector<std::string>{"eat 0x50002 by 0x1C000 1"});
}

// --- flora ---

struct FloraCall {
  std::string what;
  void* object;
  std::uint32_t depth;
};
std::mutex g_floraLock;
std::vector<FloraCall> g_flora;
Keel::Control::FloraControl* g_floraControl = nullptr;
void GAME_CALL GameSetHarvested(void* reference, bool harvested) {
  auto flags = FakeKsrEngine::Read<std::uint32_t>(reference, 0x0C);
  FakeKsrEngine::Write<std::uint32_t>(reference, 0x0C, harvested ? flags | 0x2000 : flags & ~0x2000u);
  std::lock_guard lock(g_floraLock);
  g_flora.push_back({std::string("set ") + (harvested ? "1" : "0"), reference, 0});
}
bool GAME_CALL GameFloraHarvest(void* object, void*, void* harvester) {
  const std::uint32_t depth = g_floraControl->FloraApplyDepth();
  std::lock_guard lock(g_floraLock);
  // The first argument is the game's own: the fake reads the tag the held-back call's object carries.
  const std::string of = object == nullptr ? "null" : hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(object, 0));
  g_flora.push_back({"harvest of " + of + " by " + hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(harvester, 0x10)), object, depth});
  return true;
}

class FloraControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    {
      std::lock_guard lock(g_floraLock);
      g_flora.clear();
    }
    spawns_.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      addedType_ = type;
      added_ = std::move(callback);
    };
    engine_.Install();
    image_.Function(Keel::Game::Offsets::SetHarvested, reinterpret_cast<const void*>(&GameSetHarvested));
    image_.Function(Keel::Game::Offsets::FloraHarvest, reinterpret_cast<const void*>(&GameFloraHarvest));
    image_.Seal();
    Keel::Core::RecordGameModule();
    player_ = engine_.AddActor(0x14, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc));
    engine_.SetPlayer(player_);
    plantBase_ = engine_.AddBaseForm(0x00060000, 31);
    plant_ = engine_.AddReference(kPlant, plantBase_);
    control_ = std::make_unique<Keel::Control::FloraControl>(spawns_, gate_);
    g_floraControl = control_.get();
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    control_.reset();
    g_floraControl = nullptr;
    ClientFixture::TearDown();
  }
  std::vector<std::string> TakeFlora() {
    std::lock_guard lock(g_floraLock);
    std::vector<std::string> out;
    for (const FloraCall& c : g_flora) out.push_back(c.what);
    g_flora.clear();
    return out;
  }
  // Runs the hook's side on the KSR thread: the detour holds back the player's harvest.
  void HoldBack(std::uint32_t refId, void* context) {
    calls_.Run([&] { control_->StorePendingRef(refId, context); });
  }

  static constexpr std::uint32_t kPlant = 0x0001D000;
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  hly::test::FakeSpawnControl spawns_;
  Keel::Control::ActorTypeId addedType_ = Keel::Control::ActorTypeId::None;
  Keel::Control::ActorAddedCallback added_;
  Keel::Core::KsrThreadGate gate_;
  std::unique_ptr<hly::test::KsrThread> ksr_ = std::make_unique<hly::test::KsrThread>(
      reinterpret_cast<const void*>(&GateFrame), std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  hly::test::KsrCalls calls_;
  std::unique_ptr<Keel::Control::FloraControl> control_;
  void* player_ = nullptr;
  void* plantBase_ = nullptr;
  void* plant_ = nullptr;
};

TEST_F(FloraControlTest, StatesAreQueuedOnChangeAndFollowedByTheGame) {
  EXPECT_EQ(addedType_, Keel::Control::ActorTypeId::Flora);
  control_->QueueHarvestState(kPlant, true, false);
  control_->QueueHarvestState(kPlant, true, false);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeFlora(), std::vector<std::string>{"set 1"});
  EXPECT_TRUE(control_->IsManagedFlora(kPlant));
  EXPECT_EQ(control_->TryGetState(kPlant).Value, 1);
  // The same state again is not queued, so the game's own change stays.
  FakeKsrEngine::Write<std::uint32_t>(plant_, 0x0C, 0);
  control_->QueueHarvestState(kPlant, true, false);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeFlora(), std::vector<std::string>{});
  // Not harvested while the game shows it harvested.
  FakeKsrEngine::Write<std::uint32_t>(plant_, 0x0C, 0x2000);
  control_->QueueHarvestState(kPlant, false, false);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeFlora(), std::vector<std::string>{"set 0"});
  EXPECT_FALSE(control_->TryGetState(0x0001DFFF).Found);
}

TEST_F(FloraControlTest, AHeldBackHarvestIsCompletedWithTheHooksPointerUnchanged) {
  struct Case {
    bool byThisPlayer;
    std::vector<std::string> calls;
    std::string line;
  };
  const Case cases[] = {
      {true, {"harvest of 0xC0DE by 0x14"}, "0|[Flora] ref 0x0001D000 harvested by this player"},
      {false, {"set 1", "harvest of 0xC0DE by 0x14"}, "0|[Flora] ref 0x0001D000 harvested by someone else"},
  };
  for (const Case& c : cases) {
    FakeKsrEngine::Write<std::uint32_t>(plant_, 0x0C, 0);
    control_->QueueHarvestState(kPlant, false, false);
    ksr_->RunFrames(1);
    // The detour's first argument is the game's; a plain object tagged 0xC0DE stands in for it.
    alignas(8) std::uint8_t held[64] = {};
    FakeKsrEngine::Write<std::uint32_t>(held, 0, 0xC0DE);
    HoldBack(kPlant, held);
    ClearLines();
    TakeFlora();
    control_->QueueHarvestState(kPlant, true, c.byThisPlayer);
    ksr_->RunFrames(1);
    std::vector<FloraCall> calls;
    {
      std::lock_guard lock(g_floraLock);
      calls = g_flora;
    }
    EXPECT_EQ(TakeFlora(), c.calls);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().object, static_cast<void*>(held)) << "the pointer the detour stored, passed back unchanged";
    EXPECT_EQ(calls.back().depth, 1u) << "the hook lets the control's own harvest through";
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    // Completed once: a later harvested report only follows the flag.
    FakeKsrEngine::Write<std::uint32_t>(plant_, 0x0C, 0);
    control_->QueueHarvestState(kPlant, true, !c.byThisPlayer);
    ksr_->RunFrames(1);
    EXPECT_EQ(TakeFlora(), std::vector<std::string>{"set 1"});
  }
}

TEST_F(FloraControlTest, AChangeForAnUnloadedPlantIsAppliedWhenItsActorIsTrackedAgain) {
  constexpr std::uint32_t kLater = 0x0001D001;
  control_->QueueHarvestState(kLater, true, false);
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeFlora(), std::vector<std::string>{});
  EXPECT_TRUE(control_->IsManagedFlora(kLater)) << "the hooks follow it already";
  engine_.AddReference(kLater, plantBase_);
  ASSERT_TRUE(added_);
  added_(nullptr, kLater, false);
  added_(nullptr, 0x0001D0FF, false);  // never reported: nothing to queue
  ksr_->RunFrames(1);
  EXPECT_EQ(TakeFlora(), std::vector<std::string>{"set 1"});
}

// --- equipment ---

using Keel::Control::EquipmentItem;
using Keel::Control::EquipmentSnapshot;

class EquipmentControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    spawns_.OnAddActorAddedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorAddedCallback callback) {
      added_.emplace_back(type, std::move(callback));
    };
    spawns_.OnAddActorRemovedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorRemovedCallback callback) {
      removed_.emplace_back(type, std::move(callback));
    };
    engine_.Install();
    inventory_.Install(image_);
    image_.ObjectArrayBlock();
    image_.Seal();
    Keel::Core::RecordGameModule();
    npcBase_ = engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc);
    actor_ = engine_.AddActor(kNpc, npcBase_);
    for (std::uint32_t i = 0; i < 64; ++i) engine_.AddBaseForm(kFirstItem + i, 20);
    pawns_.emplace(build_, accessor_);
    pawn_ = pawns_->Make(u"Npc", kNpc);
    control_ = std::make_unique<Keel::Control::EquipmentControl>(accessor_, spawns_, containers_, gate_);
    inventory_.OnEquipDepth([this] { return control_->EquipApplyDepth(); });
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    control_.reset();
    ue::Reset();
    ClientFixture::TearDown();
  }
  // SpawnControl reporting the NPC tracked.
  void Track(UObject* pawn, std::uint32_t refId) {
    for (auto& [type, callback] : added_) {
      if (type == Keel::Control::ActorTypeId::Npc) callback(pawn, refId, false);
    }
  }
  static EquipmentSnapshot Stacks(std::uint32_t n) {
    EquipmentSnapshot snapshot;
    for (std::uint32_t i = 0; i < n; ++i) snapshot.Items.push_back({kFirstItem + i, 1, 0, -1.0f, -1.0f});
    return snapshot;
  }
  void Frames(int n) { ksr_->RunFrames(n); }
  void* Form(std::uint32_t i) { return engine_.FindForm(kFirstItem + i); }
  bool HasLine(const std::string& text) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  std::string Pointer(const void* p) const {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
  }

  static constexpr std::uint32_t kNpc = 0x0001E000;
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  FakeInventory inventory_{engine_};
  ue::WorldBuilder build_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::FPropertyAccessor accessor_{cache_};
  hly::test::FakeSpawnControl spawns_;
  hly::test::FakeContainerControl containers_;
  std::vector<std::pair<Keel::Control::ActorTypeId, Keel::Control::ActorAddedCallback>> added_;
  std::vector<std::pair<Keel::Control::ActorTypeId, Keel::Control::ActorRemovedCallback>> removed_;
  Keel::Core::KsrThreadGate gate_;
  std::unique_ptr<hly::test::KsrThread> ksr_ = std::make_unique<hly::test::KsrThread>(
      reinterpret_cast<const void*>(&GateFrame), std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  std::unique_ptr<Keel::Control::EquipmentControl> control_;
  std::optional<PairedPawns> pawns_;
  UObject* pawn_ = nullptr;
  void* npcBase_ = nullptr;
  void* actor_ = nullptr;
};

TEST_F(EquipmentControlTest, DesiredEquipmentWaitsForRegistrationAndFortyStacksTakeTwoPasses) {
  ASSERT_EQ(added_.size(), 2u);
  ASSERT_EQ(removed_.size(), 2u);
  EXPECT_EQ(added_[0].first, Keel::Control::ActorTypeId::MainCharacter);
  EXPECT_EQ(added_[1].first, Keel::Control::ActorTypeId::Npc);
  control_->SetDesiredEquipment(pawn_, Stacks(3), false);
  control_->SetDesiredEquipment(pawn_, Stacks(40), false);  // replaces the first
  EXPECT_TRUE(HasLine("0|[EQUIP] SetDesiredEquipment for unregistered actor " + Pointer(pawn_) + ", buffered until registration"));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "nothing before registration";
  Track(pawn_, kNpc);
  EXPECT_TRUE(HasLine("0|[EQUIP] Installed buffered desired equipment for actor " + Pointer(pawn_)));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 32u);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps().size(), 8u);
  const int refreshes = containers_.RequestInventoryRefreshCalls.load();
  EXPECT_EQ(refreshes, 2);
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{});
  EXPECT_EQ(containers_.RequestInventoryRefreshCalls.load(), refreshes) << "a quiet pass asks for no redraw";
  removed_[1].second(pawn_, 0, true);
  control_->SetDesiredEquipment(pawn_, Stacks(1), false);
  EXPECT_TRUE(control_->IsEquipmentSeeded(pawn_)) << "no entry any more";
}

TEST_F(EquipmentControlTest, AWornItemIsAddedThenEquippedQuietlyUntilThePawnSettles) {
  Track(pawn_, kNpc);
  EquipmentSnapshot wanted;
  wanted.Items = {{kFirstItem, 1, 1, -1.0f, -1.0f}};
  control_->SetDesiredEquipment(pawn_, wanted, false);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"add 0x30000 x1"});
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"equip 0x30000 x1 depth 1"});
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "settled";
  EXPECT_EQ(control_->EquipApplyDepth(), 0u);
  // Dropping it from the list: unequipped (the worn stack in place of its removal, and as a form this
  // control equipped), then removed.
  control_->SetDesiredEquipment(pawn_, {}, false);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), (std::vector<std::string>{"unequip 0x30000 x1", "unequip 0x30000 x1"}));
  EXPECT_TRUE(HasLine("0|[EQUIP] Unequipped 0x30000."));
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"remove 0x30000 x1 list"});
  // Worn again after the pawn settled: the equip is not quiet.
  control_->SetDesiredEquipment(pawn_, wanted, false);
  Frames(2);
  const auto ops = inventory_.TakeOps();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), "equip 0x30000 x1 depth 0");
}

TEST_F(EquipmentControlTest, AnApiApplyOfTheServersEmptyListEmptiesTheActorThenReadsIt) {
  Track(pawn_, kNpc);
  engine_.AddStackToChange(engine_.AddInventoryChange(actor_, Form(0), 0), 2, 60.0f);
  engine_.SetBaseContainerCount(npcBase_, Form(1), 1);
  EquipmentSnapshot server;
  server.ServerSeeded = 1;
  EXPECT_FALSE(control_->IsEquipmentSeeded(pawn_));
  control_->SetDesiredEquipment(pawn_, server, true);
  EXPECT_TRUE(HasLine("0|[EQUIP] refId 0x0001E000 follows the server's empty inventory"));
  EXPECT_TRUE(control_->IsEquipmentSeeded(pawn_));
  Frames(1);
  auto ops = inventory_.TakeOps();
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"remove 0x30000 x2 list", "remove 0x30001 x1"}));
  EquipmentSnapshot out;
  out.Items = {{1, 1, 0, -1, -1}};
  control_->ReadEquipment(pawn_, out);
  EXPECT_TRUE(out.Items.empty()) << "the server's list while it is applied";
  EXPECT_EQ(out.ServerSeeded, 1);
  Frames(1);  // a pass with nothing to do converges
  EXPECT_TRUE(HasLine("0|[EQUIP] Api apply converged for refId 0x0001E000, releasing inventory back to the player."));
  EXPECT_FALSE(HasLine("0|[EQUIP] refId 0x0001E000 picks what to wear from the server's items")) << "nothing to release";
  control_->ReadEquipment(pawn_, out);
  EXPECT_TRUE(out.Items.empty());
  // Reading from now on: what the actor holds.
  engine_.AddInventoryChange(actor_, Form(5), 3);
  Frames(1);
  control_->ReadEquipment(pawn_, out);
  EXPECT_EQ(out.Items, (std::vector<EquipmentItem>{{kFirstItem + 5, 3, 0, -1.0f, -1.0f}}));
  EXPECT_EQ(out.ServerSeeded, 0);
}

TEST_F(EquipmentControlTest, AServerListOnAnUnseededNpcLetsItChooseWhatToWear) {
  Track(pawn_, kNpc);
  control_->SetDesiredEquipment(pawn_, Stacks(2), true);
  Frames(3);
  auto ops = inventory_.TakeOps();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "choose npc"), 1);
  EXPECT_TRUE(HasLine("0|[EQUIP] refId 0x0001E000 picks what to wear from the server's items"));
}

TEST_F(EquipmentControlTest, AnApiApplyTakesOffWhatTheServerHasButDoesNotWearOnce) {
  Track(pawn_, kNpc);
  engine_.AddStackToChange(engine_.AddInventoryChange(actor_, Form(0), 0), 1, -1.0f, -1.0f, true);
  EquipmentSnapshot server;
  server.Items = {{kFirstItem, 1, 0, -1.0f, -1.0f}};
  control_->SetDesiredEquipment(pawn_, server, true);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"unequip 0x30000 x1"});
  Frames(2);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"choose npc"}) << "converged, nothing taken off again";
}

TEST_F(EquipmentControlTest, APoisonWaitsForAWeaponAndAChangeClearsTheOldOne) {
  Track(pawn_, kNpc);
  EquipmentSnapshot wanted;
  wanted.Items = {{kFirstItem, 1, 0, -1.0f, -1.0f}, {kFirstItem + 1, 1, 0, -1.0f, -1.0f}};
  void* sword = engine_.AddInventoryChange(actor_, Form(0), 1);
  engine_.AddInventoryChange(actor_, Form(1), 1);
  wanted.PoisonFormId = kFirstItem + 10;
  control_->SetDesiredEquipment(pawn_, wanted, false);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{}) << "no weapon equipped";
  inventory_.SetEquippedWeapon(actor_, sword);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), std::vector<std::string>{"poison 0x3000A"});
  EXPECT_TRUE(HasLine("0|[POISON] refId 0x0001E000 weapon 0x00030000 poisoned with 0x0003000A"));
  wanted.PoisonFormId = kFirstItem + 11;
  control_->SetDesiredEquipment(pawn_, wanted, false);
  Frames(1);
  EXPECT_EQ(inventory_.TakeOps(), (std::vector<std::string>{"clear poison", "poison 0x3000B"}));
  EXPECT_EQ(inventory_.PoisonOf(sword), Form(11));
}

// --- difficulty ---

using Keel::Control::DifficultyControl;
using Keel::Control::DifficultyRow;

// A settings row of 312 bytes with its entry list (48-byte entries, text at +0x18).
struct SettingRow {
  alignas(8) std::uint8_t bytes[312] = {};
  std::vector<std::array<std::uint8_t, 48>> entries;
  std::vector<std::u16string> texts;
  explicit SettingRow(std::vector<std::u16string> names) : texts(std::move(names)) {
    entries.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const char16_t* text = texts[i].empty() ? nullptr : texts[i].c_str();
      std::memcpy(entries[i].data() + 0x18, &text, sizeof text);
    }
    void* list = entries.empty() ? nullptr : entries.data();
    const auto count = static_cast<std::int32_t>(entries.size());
    std::memcpy(bytes + 0xA0, &list, sizeof list);
    std::memcpy(bytes + 0xA8, &count, sizeof count);
  }
  std::int32_t OptionIndex() const {
    std::int32_t value;
    std::memcpy(&value, bytes + 0x98, sizeof value);
    return value;
  }
};

TEST(DifficultyRows, RowsAreClassifiedByTheFirstEntryThatNamesADifficulty) {
  struct Case {
    std::vector<std::u16string> entries;
    DifficultyRow kind;
  };
  const Case cases[] = {
      {{u"Plinth.GameDamageDealtDifficulty"}, DifficultyRow::DamageDealt},
      {{u"Plinth.GameDamageDealtDifficultyLevel"}, DifficultyRow::DamageDealt},
      {{u"Plinth.GameDamageDealtDifficult"}, DifficultyRow::None},
      {{u"", u"Plinth.GameDamageTakenDifficulty"}, DifficultyRow::DamageTaken},
      {{u"Plinth.GameDamageTakenDifficulty", u"Plinth.GameDamageDealtDifficulty"}, DifficultyRow::DamageTaken},
      {{u"Plinth.Subtitles"}, DifficultyRow::None},
      {{}, DifficultyRow::None},
  };
  for (const Case& c : cases) {
    SettingRow row(c.entries);
    EXPECT_EQ(DifficultyControl::ClassifyRow(row.bytes), c.kind) << (c.entries.empty() ? "no entries" : hly::U8(c.entries.back()));
  }
}

class DifficultyControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    engine_.Install();
    image_.ObjectArrayBlock();
    image_.Seal();
    Keel::Core::RecordGameModule();
    control_.emplace(callbacks_, accessor_, functions_, gate_);
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    control_.reset();
    Keel::Core::UeJobQueue::Instance().RunPending();
    ue::Reset();
    ClientFixture::TearDown();
  }
  float PlayerValue(std::size_t offset) const {
    float value;
    std::memcpy(&value, player_ + offset, sizeof value);
    return value;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.rfind("4|", 0) == 0) out.push_back(line);
    }
    return out;
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  ue::WorldBuilder build_;
  Brig::Unreal::ReflectionCache properties_, functionCache_;
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Keel::ProcessEventCallbackRegistry callbacks_;
  Keel::Core::KsrThreadGate gate_;
  std::unique_ptr<hly::test::KsrThread> ksr_ = std::make_unique<hly::test::KsrThread>(
      reinterpret_cast<const void*>(&GateFrame), std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  std::optional<DifficultyControl> control_;
  alignas(8) std::uint8_t player_[0x1000] = {};
};

TEST_F(DifficultyControlTest, ThePlayerIsHeldAtTheSessionTiersAndAnUnhandledTierIsReportedOncePerChange) {
  EXPECT_TRUE(HasLine(Lines(), "0|[Difficulty] installed."));
  engine_.SetPlayer(player_);
  ksr_->RunFrames(2);
  EXPECT_EQ(PlayerValue(0xA54), 2.0f) << "unset holds Adept";
  EXPECT_EQ(PlayerValue(0xA58), 2.0f);
  EXPECT_TRUE(HasLine(Lines(), "0|[Difficulty] Overriding player difficulty dealt=0 taken=0 with dealt=2 taken=2."));

  ClearLines();
  control_->SetSessionTiers(7, 1);
  ksr_->RunFrames(3);
  EXPECT_EQ(Errors(), std::vector<std::string>{"4|[Difficulty] Unhandled tier 7, holding Adept."}) << "not on every tick";
  EXPECT_TRUE(HasLine(Lines(), "0|[Difficulty] Session tiers set to dealt=Unhandled taken=Novice."));
  EXPECT_EQ(PlayerValue(0xA54), 2.0f);
  EXPECT_EQ(PlayerValue(0xA58), 0.0f);
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Overriding") != std::string::npos; }), 1);

  ClearLines();
  control_->SetSessionTiers(7, 1);
  ksr_->RunFrames(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "the same tiers again";
  control_->SetSessionTiers(7, 6);
  ksr_->RunFrames(2);
  EXPECT_EQ(Errors(), std::vector<std::string>{"4|[Difficulty] Unhandled tier 7, holding Adept."});
  EXPECT_EQ(PlayerValue(0xA58), 5.0f);
}

TEST_F(DifficultyControlTest, AnyOtherScriptCallIsPassedOverWithoutBuildingAName) {
  UObject* script = build_.Package(u"/Script/Game");
  UClass* page = build_.Class(script, u"WBP_Modern_Onboarding_Gameplay_C", nullptr);
  UObject* gameplay = build_.Object(page, u"Gameplay");
  // Eight and sixteen characters like the two names, and the usual traffic.
  const char16_t* names[] = {u"CanEntex", u"OnSettingChangex", u"ReceiveTick", u"Tick", u"BlueprintUpdateAnimation"};
  for (const char16_t* name : names) {
    auto* function = build_.Function(page, name, {{u"ReturnValue", ue::PropertyKind::Bool}});
    std::uint8_t params[8] = {1};
    const std::uint64_t before = ue::NameTextsBuiltOnThisThread();
    control_->OnProcessEvent(gameplay, function, params);
    EXPECT_EQ(ue::NameTextsBuiltOnThisThread(), before) << hly::U8(name);
    EXPECT_EQ(params[0], 1) << hly::U8(name);
  }
  auto* canEnter = build_.Function(page, u"CanEnter", {{u"ReturnValue", ue::PropertyKind::Bool}});
  std::uint8_t params[8] = {1};
  control_->OnProcessEvent(gameplay, canEnter, params);
  EXPECT_EQ(params[0], 0) << "the real name still matches";
}

TEST_F(DifficultyControlTest, TheOnboardingPageCannotBeEnteredAndIsValidatedOnceItSucceeds) {
  UObject* script = build_.Package(u"/Script/Game");
  UClass* page = build_.Class(script, u"WBP_Modern_Onboarding_Gameplay_C", nullptr);
  UClass* other = build_.Class(script, u"WBP_Modern_Onboarding_Audio_C", nullptr);
  UClass* library = build_.Class(script, u"VModernOnboardingFunctionLibrary", nullptr);
  int validations = 0;
  bool succeed = false;
  build_.Function(library, u"ValidateOnboardingGameplaySettings", {}, [&](UObject*, void*) {
    ++validations;
    if (!succeed) throw std::runtime_error("not ready");
  });
  build_.Object(library, u"Library");
  auto* canEnter = build_.Function(page, u"CanEnter", {{u"ReturnValue", ue::PropertyKind::Bool}});
  UObject* gameplay = build_.Object(page, u"Gameplay");
  UObject* audio = build_.Object(other, u"Audio");
  struct Case {
    UObject* widget;
    bool succeeds;
    std::uint8_t result;
    int validations;
  };
  const Case cases[] = {{audio, true, 1, 0}, {gameplay, false, 0, 1}, {gameplay, true, 0, 2}, {gameplay, true, 0, 2}};
  for (const Case& c : cases) {
    succeed = c.succeeds;
    std::uint8_t params[8] = {1};
    control_->OnProcessEvent(c.widget, canEnter, params);
    EXPECT_EQ(params[0], c.result);
    EXPECT_EQ(validations, c.validations);
  }
  EXPECT_TRUE(HasLine(Lines(), "0|[Difficulty] Skipped the onboarding gameplay page."));
}

TEST_F(DifficultyControlTest, AChangedDifficultyRowIsLockedAtTheSessionTierAndEveryRowShowsIt) {
  UObject* script = build_.Package(u"/Script/Game");
  UClass* tableClass = build_.Class(script, u"VModernSettingTable", nullptr, {{u"Settings", ue::PropertyKind::Array}});
  std::vector<std::string> calls;
  UClass* child = build_.Class(script, u"ChildWidget", nullptr);
  build_.Function(child, u"SetRenderOpacity", {{u"InOpacity", ue::PropertyKind::Float}}, [&](UObject* self, void* p) {
    float value;
    std::memcpy(&value, p, 4);
    calls.push_back(hly::U8(self->GetName()) + " opacity " + std::to_string(value).substr(0, 4));
  });
  build_.Function(child, u"SetIsEnabled", {{u"bInIsEnabled", ue::PropertyKind::Bool}}, [&](UObject* self, void* p) {
    calls.push_back(hly::U8(self->GetName()) + " enabled " + std::to_string(static_cast<int>(*static_cast<std::uint8_t*>(p))));
  });
  UClass* rowWidget = build_.Class(script, u"DifficultyRowWidget", child,
                                   {{u"FocusBackground", ue::PropertyKind::Object, -1, 0x01, child},
                                    {u"LeftArrowButton", ue::PropertyKind::Object, -1, 0x01, child}});
  build_.Function(rowWidget, u"ApplyNewValue", {{u"Value", ue::PropertyKind::Float}, {u"A", ue::PropertyKind::Bool}, {u"B", ue::PropertyKind::Bool}},
                  [&](UObject*, void* p) {
                    float value;
                    std::memcpy(&value, p, 4);
                    const auto* bytes = static_cast<const std::uint8_t*>(p);
                    calls.push_back("apply " + std::to_string(value).substr(0, 3) + " " + std::to_string(bytes[4]) + std::to_string(bytes[5]));
                  });
  build_.Function(rowWidget, u"UpdateLockState", {{u"Locked", ue::PropertyKind::Bool}}, [&](UObject*, void*) { calls.push_back("lock"); });
  SettingRow dealt({u"Plinth.GameDamageDealtDifficulty"});
  SettingRow taken({u"Plinth.GameDamageTakenDifficulty"});
  SettingRow other({u"Plinth.Subtitles"});
  std::vector<std::uint8_t> rows(3 * 312);
  std::memcpy(rows.data(), dealt.bytes, 312);
  std::memcpy(rows.data() + 312, taken.bytes, 312);
  std::memcpy(rows.data() + 624, other.bytes, 312);
  UObject* table = build_.Object(tableClass, u"Settings");
  auto* array = static_cast<std::uint8_t*>(accessor_.GetValuePtr(table, u"Settings"));
  ASSERT_NE(array, nullptr);
  std::uint8_t* data = rows.data();
  const std::int32_t count = 3;
  std::memcpy(array, &data, sizeof data);
  std::memcpy(array + 8, &count, sizeof count);
  UObject* widget = build_.Object(rowWidget, u"DealtRow");
  accessor_.SetObjectValue(widget, u"FocusBackground", build_.Object(child, u"Background"));
  accessor_.SetObjectValue(widget, u"LeftArrowButton", build_.Object(child, u"LeftArrow"));
  auto* changed = build_.Function(rowWidget, u"OnSettingChanged", {});

  control_->SetSessionTiers(5, 1);
  Keel::Core::UeJobQueue::Instance().RunPending();
  std::int32_t shown[3];
  for (int i = 0; i < 3; ++i) std::memcpy(&shown[i], rows.data() + i * 312 + 0x98, 4);
  EXPECT_EQ(shown[0], 4) << "Expert";
  EXPECT_EQ(shown[1], 0) << "Novice";
  EXPECT_EQ(shown[2], 0) << "not a difficulty row";

  ClearLines();
  control_->OnProcessEvent(widget, changed, rows.data() + 624);  // not a difficulty row
  EXPECT_EQ(calls, std::vector<std::string>{});
  control_->OnProcessEvent(widget, changed, rows.data());
  EXPECT_EQ(calls, (std::vector<std::string>{"apply 4.0 01", "lock", "Background opacity 0.25", "LeftArrow enabled 0",
                                             "DealtRow opacity 0.60"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[Difficulty] Replaced the description on 2 difficulty row(s).",
                                               "3|[Difficulty] Focus colours not found on the difficulty row widget.",
                                               "3|[Difficulty] OnRefreshWidgetRequested not found on the difficulty row widget.",
                                               "0|[Difficulty] Locked row DealtRow."}));
  const auto* description = reinterpret_cast<const RC::Unreal::FText*>(rows.data() + 0x20);
  EXPECT_EQ(hly::U8(description->ToString()), "CorvaleMp server controls the difficulty for this session.");
  ClearLines();
  control_->OnProcessEvent(widget, changed, rows.data() + 312);
  EXPECT_FALSE(HasLine(Lines(), "0|[Difficulty] Replaced the description on 2 difficulty row(s).")) << "once per control";
  // The rows hold their own copies of the text: clear them before the buffer goes.
  for (int i = 0; i < 2; ++i) reinterpret_cast<RC::Unreal::FText*>(rows.data() + i * 312 + 0x20)->~FText();
  std::memset(array, 0, 16);  // the rows are the test's, not the engine's heap
}

// --- furniture ---

std::mutex g_markerLock;
std::vector<std::string> g_markers;
std::thread::id g_markerThread;
void GAME_CALL GameSetMarkerInUse(void* reference, std::int32_t marker, bool inUse) {
  std::lock_guard lock(g_markerLock);
  g_markerThread = std::this_thread::get_id();
  g_markers.push_back(hly::test::Hex(FakeKsrEngine::Read<std::uint32_t>(reference, 0x10)) + " marker " +
                      std::to_string(marker) + (inUse ? " in use" : " free"));
}

TEST(FurnitureControl, AMarkerOfAPairedFurnitureActorIsMarkedOnTheKsrThread) {
  ue::Reset();
  ue::SetGameThread();
  GameImageBuilder image{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine{image};
  engine.Install();
  image.ObjectArrayBlock();
  image.Function(Keel::Game::Offsets::FurnitureSetMarkerInUse, reinterpret_cast<const void*>(&GameSetMarkerInUse));
  image.Seal();
  Keel::Core::RecordGameModule();
  {
    std::lock_guard lock(g_markerLock);
    g_markers.clear();
  }
  ue::WorldBuilder build;
  UClass* cls = build.Class(build.Package(u"/Script/Game"), u"Bench", nullptr);
  UObject* paired = build.Object(cls, u"Paired");
  UObject* lone = build.Object(cls, u"Lone");
  engine.AddReference(0x0001F000, engine.AddBaseForm(0x00070000, 32));
  Keel::Core::KsrThreadGate gate;
  Brig::Unreal::ReflectionCache properties, functions;
  Brig::Unreal::FPropertyAccessor accessor(properties);
  Brig::Unreal::UFunctionCaller caller(functions);
  Keel::Corvale::KsrUeRegistry registry(gate, accessor, caller);
  registry.Register(0x0001F000, {paired, paired, 0x00070000, 32, {}});
  Keel::Control::FurnitureControl control(gate, registry);
  hly::test::KsrThread ksr(reinterpret_cast<const void*>(&GateFrame), {reinterpret_cast<std::uintptr_t>(&gate), 0, 0, 0});
  control.SetMarkerInUse(nullptr, 1, true);
  control.SetMarkerInUse(lone, 1, true);
  control.SetMarkerInUse(paired, 3, true);
  {
    std::lock_guard lock(g_markerLock);
    EXPECT_TRUE(g_markers.empty()) << "not before the KSR frame";
  }
  ksr.RunFrames(1);
  control.SetMarkerInUse(paired, 3, false);
  ksr.RunFrames(1);
  {
    std::lock_guard lock(g_markerLock);
    EXPECT_EQ(g_markers, (std::vector<std::string>{"0x1F000 marker 3 in use", "0x1F000 marker 3 free"}));
    EXPECT_NE(g_markerThread, std::this_thread::get_id());
  }
  gate.Shutdown();
}

// --- docking ---

std::vector<std::string> g_docking;  // game thread only
UObject* GAME_CALL GameWeakGet(const void* weak) {
  UObject* object;
  std::memcpy(&object, weak, sizeof object);
  return object;
}
void GAME_CALL GameWeakAssign(void* weak, UObject* object) { std::memcpy(weak, &object, sizeof object); }
int g_idleSource = 0;
int g_idle = 0;
void* GAME_CALL GameIdleSource(UObject*) { return &g_idleSource; }
void* GAME_CALL GameIdleLookup(void* source, std::uint32_t marker) { return source == &g_idleSource && marker == 4 ? &g_idle : nullptr; }
void GAME_CALL GameCommitDocking(UObject* pawn, UObject* target) {
  g_docking.push_back("dock " + hly::U8(pawn->GetName()) + " on " + hly::U8(target->GetName()));
}
void GAME_CALL GameCommitUndocking(UObject* pawn, UObject* target) {
  g_docking.push_back("undock " + hly::U8(pawn->GetName()) + " from " + hly::U8(target->GetName()));
}
void GAME_CALL GameFinishUndock(void*, std::uint64_t, std::uint64_t) { g_docking.push_back("finish"); }

class DockingControlTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    g_docking.clear();
    namespace O = Keel::Game::Offsets;
    const std::pair<std::uint64_t, const void*> functions[] = {
        {O::WeakObjectGet, reinterpret_cast<const void*>(&GameWeakGet)},
        {O::WeakObjectAssign, reinterpret_cast<const void*>(&GameWeakAssign)},
        {O::DockIdleSourceGet, reinterpret_cast<const void*>(&GameIdleSource)},
        {O::DockIdleLookup, reinterpret_cast<const void*>(&GameIdleLookup)},
        {O::CommitDocking, reinterpret_cast<const void*>(&GameCommitDocking)},
        {O::CommitUndocking, reinterpret_cast<const void*>(&GameCommitUndocking)},
        {O::DockingComponentFinishUndock, reinterpret_cast<const void*>(&GameFinishUndock)}};
    for (const auto& [offset, fn] : functions) image_.Function(offset, fn);
    image_.ObjectArrayBlock();
    image_.Seal();
    Keel::Core::RecordGameModule();
    UObject* script = build_.Package(u"/Script/Game");
    pawnClass_ = build_.Class(script, u"DockingPawn", nullptr,
                              {{u"Marker870", ue::PropertyKind::UInt64, 0x870}, {u"DockingComponent", ue::PropertyKind::UInt64, 0xF48}});
    build_.Function(pawnClass_, u"K2_GetActorLocation", {{u"ReturnValue", ue::PropertyKind::Double}}, [](UObject*, void* p) {
      const double at[3] = {10.5, -20.0, 300.25};
      std::memcpy(p, at, sizeof at);
    });
    pawn_ = build_.Object(pawnClass_, u"Sleeper");
    bed_ = build_.Object(pawnClass_, u"Bed");
    std::uint8_t* component = component_;
    std::memcpy(reinterpret_cast<std::uint8_t*>(pawn_) + 0xF48, &component, sizeof component);
  }
  void TearDown() override {
    ue::Reset();
    ClientFixture::TearDown();
  }
  template <typename T>
  T At(std::size_t offset) const {
    T value;
    std::memcpy(&value, component_ + offset, sizeof value);
    return value;
  }

  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  ue::WorldBuilder build_;
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Keel::Control::DockingControl control_{functions_};
  UClass* pawnClass_ = nullptr;
  UObject* pawn_ = nullptr;
  UObject* bed_ = nullptr;
  alignas(8) std::uint8_t component_[0x200] = {};
};

TEST_F(DockingControlTest, ADockIsCommittedWithItsMarkersIdleAndLocationAndOnlyOnceWhileDocked) {
  EXPECT_EQ(control_.GetSitSleepState(pawn_), 2);
  control_.CommitDock(pawn_, bed_, 4, 1, 9);
  EXPECT_EQ(g_docking, std::vector<std::string>{"dock Sleeper on Bed"});
  EXPECT_EQ(control_.GetSitSleepState(pawn_), 7) << "9 reads as 7";
  EXPECT_EQ(control_.GetMarkerPrimary(pawn_), 4);
  EXPECT_EQ(control_.GetMarkerSecondary(pawn_), 1);
  EXPECT_EQ(control_.GetDockTarget(pawn_), bed_);
  EXPECT_EQ(At<void*>(0x188), &g_idle);
  EXPECT_EQ(At<double>(0x128), 10.5);
  EXPECT_EQ(At<double>(0x168), 300.25);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  // Docked there (state 2): nothing; any other state: committed again, here without an idle.
  component_[0x1B0] = 2;
  control_.CommitDock(pawn_, bed_, 4, 1, 9);
  EXPECT_EQ(g_docking.size(), 1u);
  component_[0x1B0] = 1;
  control_.CommitDock(pawn_, bed_, 6, 1, 5);
  EXPECT_EQ(g_docking.size(), 2u);
  EXPECT_EQ(control_.GetSitSleepState(pawn_), 2);
  EXPECT_EQ(At<void*>(0x188), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[DockingControl] CommitDock: idle unresolved (marker=6); undock may be montage-less."});
  ClearLines();
  UObject* bare = build_.Object(pawnClass_, u"Bare");
  control_.CommitDock(bare, bed_, 4, 1, 2);
  EXPECT_EQ(g_docking.size(), 2u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("3|[DockingControl] CommitDock skipped: dockingActor=0x", 0), 0u);
  EXPECT_NE(Lines()[0].find(" comp=0x0"), std::string::npos);
}

// A pawn whose location cannot be read still docks, at the place the component already holds,
// not at the world's origin that the failed read's zeroed block would give.
TEST_F(DockingControlTest, APawnWhoseLocationCannotBeReadDocksAtTheStoredPlace) {
  UClass* mute = build_.Class(build_.Package(u"/Script/Game"), u"MutePawn", nullptr,
                              {{u"DockingComponent", ue::PropertyKind::UInt64, 0xF48}});
  UObject* pawn = build_.Object(mute, u"Mute");
  std::uint8_t* component = component_;
  std::memcpy(reinterpret_cast<std::uint8_t*>(pawn) + 0xF48, &component, sizeof component);
  const double stored[3] = {7, 8, 9};
  std::memcpy(component_ + 0x128, stored, sizeof stored);
  std::memcpy(component_ + 0x168, stored, sizeof stored);
  control_.CommitDock(pawn, bed_, 4, 1, 2);
  EXPECT_EQ(g_docking, std::vector<std::string>{"dock Mute on Bed"});
  EXPECT_EQ(At<double>(0x128), 7);
  EXPECT_EQ(At<double>(0x168 + 16), 9);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("[DockingControl] CommitDock: location unreadable for dockingActor="), std::string::npos);
}

TEST_F(DockingControlTest, AnUndockUsesTheStoredTargetAndDoesNothingWhenNotDocked) {
  control_.CommitUndock(pawn_, nullptr);  // state 0
  EXPECT_EQ(g_docking, std::vector<std::string>{});
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  component_[0x1B0] = 4;
  control_.CommitUndock(pawn_, nullptr);
  EXPECT_EQ(g_docking, std::vector<std::string>{});
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("[DockingControl] CommitUndock skipped: no dock target for dockingActor="), std::string::npos);
  control_.CommitDock(pawn_, bed_, 4, 1, 2);
  component_[0x1B0] = 4;
  g_docking.clear();
  control_.CommitUndock(pawn_, nullptr);
  EXPECT_EQ(g_docking, (std::vector<std::string>{"undock Sleeper from Bed", "finish"}));
  EXPECT_EQ(component_[0x122], 1);
}

}  // namespace item_controls_test

namespace item_controls_test {

// Attached rather than spawned says nothing about whose character it is: only the local player's own
// pawn takes the player's inventory (seeded from the start), another player's attached pawn waits
// for the server's list.
TEST_F(EquipmentControlTest, OnlyTheLocalPlayersOwnPawnIsTreatedAsTheLocalPlayer) {
  Hly::State::ForgetLocalPlayerPawn();
  UClass* engineActor = build_.Class(build_.Package(u"/Script/Engine"), u"Actor", nullptr);
  UClass* playerClass = build_.Class(build_.Package(u"/Game/Player"), u"BP_CorvalePlayerCharacter_C", engineActor);
  UObject* player = build_.Object(playerClass, u"Player");
  UObject* visitor = pawns_->Make(u"Visitor", 0x0001E001);
  UObject* spawned = pawns_->Make(u"Spawned", 0x0001E002);
  ASSERT_EQ(added_[0].first, Keel::Control::ActorTypeId::MainCharacter);
  added_[0].second(visitor, 0x0001E001, false);
  added_[0].second(spawned, 0x0001E002, true);
  added_[0].second(player, 0x14, false);
  EXPECT_FALSE(control_->IsEquipmentSeeded(visitor)) << "another player's attached pawn";
  EXPECT_FALSE(control_->IsEquipmentSeeded(spawned));
  EXPECT_TRUE(control_->IsEquipmentSeeded(player));
  EXPECT_FALSE(HasLine("3|Cannot find local player's pawn."));
  Hly::State::ForgetLocalPlayerPawn();
}

}  // namespace item_controls_test
