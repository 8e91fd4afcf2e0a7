// The item transfer group on the fake image and the fake older engine: installed with InstallHooks
// and reached by calling the hooked game functions on the KSR thread; requests go to the managed
// client's stand-in, which copies each record while the caller's copy is alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/ItemUseHook.h"
#include "client/hooks/groups/ItemTransferHooks.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace item_transfer_hooks_test {

using namespace Keel::Hooks;
using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using hly::test::kDir;
namespace Offsets = Keel::Game::Offsets;
namespace ge = Keel::GameEvents;
using Request = ge::ItemTransferRequestedEvent;

// What the game's own functions did, in order (KSR thread, read on the test thread after the frame).
std::mutex g_lock;
std::vector<std::string> g_game;
void Game(std::string what) {
  std::lock_guard lock(g_lock);
  g_game.push_back(std::move(what));
}
// The form id is read at 0x10, and a null reference gives 0. That is why a null item shows up as
// "pick up 0 x2" or "eat 0" in the expected lists.
std::uint32_t IdOf(void* reference) { return reference != nullptr ? FakeKsrEngine::Read<std::uint32_t>(reference, 0x10) : 0; }

// Ids are written in decimal, so reference 0xFF000011 appears as 4278190097 in the expectations.
void GAME_CALL GamePickUp(void*, void* item, std::int32_t count, bool) {
  Game("pick up " + std::to_string(IdOf(item)) + " x" + std::to_string(count));
}
// Returning the dropper marks a call that reached the game: a test that gets its dropper back
// knows the hook passed the drop on, while null means the hook kept it.
void* GAME_CALL GameDrop(void* dropper, void*, void*, std::int32_t count, float*, float*) {
  Game("drop x" + std::to_string(count));
  return dropper;
}
void GAME_CALL GameQuantityClick(std::uint8_t*, std::int32_t action) { Game("quantity " + std::to_string(action)); }
// Returns the owner for the same reason as GameDrop: a non-null result shows that the removal was
// passed on to the game.
void* GAME_CALL GameRemoveItem(void*, void* owner, void*, bool, std::int32_t count, void*, bool, void*, float*, float*,
                               bool, bool) {
  Game("remove x" + std::to_string(count));
  return owner;
}
// Set in SetUp once the image is sealed. GameStockTransfer is a free function and cannot reach the
// fixture, so it finds the hooked pick-up through this base address.
std::uintptr_t g_base = 0;
// The game's stock transfer moves the bought items in two steps, each through the hooked pick-up,
// and notes the gold and items left after the first.
void GAME_CALL GameStockTransfer(void*, void* change, std::int32_t count, void* merchantSide) {
  // The call goes through the image address and not straight to GamePickUp, so it enters the
  // installed hook. A direct call would skip the request and the gold split that the barter test
  // checks.
  auto* pickUp = reinterpret_cast<void(GAME_CALL*)(void*, void*, std::int32_t, bool)>(g_base + Offsets::PlayerPickUpObject);
  // The first step moves 3 items and the second count - 3, so the caller has to pass more than 3.
  // With 5 the steps are 3 and 2.
  pickUp(nullptr, change, 3, false);
  // Written between the two steps to show the running remainder: 100 gold for 5 items has paid 60
  // for the first 3, which gives "left 40 gold for 2 of 5".
  Game("left " + std::to_string(t_containerMenuTransfer.PaidGold) + " gold for " +
       std::to_string(t_merchantTransferCount) + " of " + std::to_string(count));
  pickUp(nullptr, change, count - 3, false);
  (void)merchantSide;
}
// Answers false so that a true result in the harvest test can come from the hook alone.
bool GAME_CALL GameHarvest(void*, void* plant, void*) {
  Game("harvest " + std::to_string(IdOf(plant)));
  return false;
}
void GAME_CALL GameSetHarvested(void* reference, bool harvested) {
  Game("harvested " + std::to_string(IdOf(reference)) + "=" + std::to_string(static_cast<int>(harvested)));
}
// The -7 for null extra data differs from the -1 that requests carry when there is none, so an
// expected -1 also shows that the value was not fetched with a null pointer.
float GAME_CALL GameExtraValue1(void* extra) { return extra != nullptr ? 0.5f : -7.0f; }
float GAME_CALL GameExtraValue2(void* extra) { return extra != nullptr ? 0.25f : -7.0f; }
// The fraction is deliberate for the test: the request holds a whole number, and 12.7 has to
// arrive as 12, not 13.
float GAME_CALL GameItemValue(void*, void*) { return 12.7f; }
void* g_merchantChest = nullptr;
void* GAME_CALL GameMerchantContainer(void*) { return g_merchantChest; }
// Gives 4.9 for id 0xFB5 and -1 for other ids, so a requested count of 4 shows both that the hook
// asked for this id and that it dropped the fraction.
float GAME_CALL GameQuantityValue(void*, std::uint32_t id) { return id == 0xFB5 ? 4.9f : -1.0f; }
void GAME_CALL GameAfterQuantityPickUp() { Game("after quantity pick-up"); }
void GAME_CALL GameCloseMenu() { Game("close menu"); }
// Looked up with operator[], which adds a missing id as false, so an actor is alive unless a test
// marks it dead.
std::map<std::uint32_t, bool> g_dead;
// Drink and eat return different values, 0xD1 and 0xE1, so the test can tell that the hook hands
// back the result of the function that was really called.
std::uint64_t GAME_CALL GameDrink(void*, void* form, void*, std::uint32_t) {
  Game("drink " + std::to_string(IdOf(form)));
  return 0xD1;
}
std::uint64_t GAME_CALL GameEat(void*, void* form, void*, std::uint32_t) {
  Game("eat " + std::to_string(IdOf(form)));
  return 0xE1;
}
bool GAME_CALL GameIsDead(void* actor, std::int32_t) { return g_dead[IdOf(actor)]; }

using hly::test::KsrCalls;

class ItemTransferGroupTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    {
      // The inner block releases the lock before the remaining setup. The mutex is not recursive,
      // and the fakes prepared below take it themselves.
      std::lock_guard lock(g_lock);
      g_game.clear();
    }
    g_dead.clear();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                 u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    events_ = std::make_unique<ge::NativeMappedEventManager>(*loader_, nullptr);
    events_->SetManagedBinding(&managedContext_);
    // The type id is a process-wide variable, so the old value is kept here and put back in
    // TearDown; otherwise 47 would stay in place for later tests.
    savedType_ = Hly::ECS::Registry::NativeComponentTypeId<Request>;
    Hly::ECS::Registry::NativeComponentTypeId<Request> = 47;
    // Plays the managed side of a notification: args[1] carries the component type id and args[2]
    // the address of the record. Records are kept when the id is the 47 set above.
    managed_.AnswerTyped("NotifyEcsIfApplicableNoCtx", [this](const std::array<std::uint64_t, 6>& args) -> std::uint64_t {
      Request record;
      std::memcpy(&record, reinterpret_cast<const void*>(args[2]), sizeof record);
      std::lock_guard lock(g_lock);
      if (args[1] == 47) requests_.push_back(record);
      return 0;
    });

    context_.Controls = controls_.Set();
    context_.Events = events_.get();
    context_.Registry = &registry_;
    // The slot is given as an index, so the byte offset 0x360 is divided by the pointer size of 8,
    // which makes it slot 108.
    engine_.SetActorVirtual(0x360 / 8, reinterpret_cast<const void*>(&GameIsDead));
    engine_.Install();
    const std::pair<std::uint64_t, const void*> functions[] = {
        {Offsets::PlayerPickUpObject, reinterpret_cast<const void*>(&GamePickUp)},
        {Offsets::PlayerDropObject, reinterpret_cast<const void*>(&GameDrop)},
        {Offsets::QuantityMenuClick, reinterpret_cast<const void*>(&GameQuantityClick)},
        {Offsets::InventoryChangesRemoveItem, reinterpret_cast<const void*>(&GameRemoveItem)},
        {Offsets::MerchantStockTransfer, reinterpret_cast<const void*>(&GameStockTransfer)},
        {Offsets::FloraHarvest, reinterpret_cast<const void*>(&GameHarvest)},
        {Offsets::SetHarvested, reinterpret_cast<const void*>(&GameSetHarvested)},
        {Offsets::StackExtraValue1, reinterpret_cast<const void*>(&GameExtraValue1)},
        {Offsets::StackExtraValue2, reinterpret_cast<const void*>(&GameExtraValue2)},
        {Offsets::MerchantItemValue, reinterpret_cast<const void*>(&GameItemValue)},
        {Offsets::MerchantContainer, reinterpret_cast<const void*>(&GameMerchantContainer)},
        {Offsets::QuantityControlValue, reinterpret_cast<const void*>(&GameQuantityValue)},
        {Offsets::AfterQuantityPickUp, reinterpret_cast<const void*>(&GameAfterQuantityPickUp)},
        {Offsets::ContainerMenuClose, reinterpret_cast<const void*>(&GameCloseMenu)},
        {Offsets::DrinkPotion, reinterpret_cast<const void*>(&GameDrink)},
        {Offsets::EatIngredient, reinterpret_cast<const void*>(&GameEat)}};
    for (const auto& [offset, fn] : functions) image_.Function(offset, fn);
    image_.Seal();
    Keel::Core::RecordGameModule();
    g_base = image_.Base();

    world_ = engine_.AddCell(0x3C, false, 2, -1);
    // Only the address of worldSpace_ matters: it gives the cell a non-null pointer at 0xC8. The
    // int behind it is a placeholder.
    FakeKsrEngine::Write<void*>(world_, 0xC8, &worldSpace_);
    player_ = engine_.AddActor(0x14, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc), world_);
    engine_.SetPlayer(player_);

    // The context's controls, events and registry are filled in above, before the group is built
    // from it.
    group_.emplace(BuildHookGroup(6, context_));
    ClearLines();
    InstallHooks(*group_);
    // The log was cleared just before installing, so any line here comes from InstallHooks, and an
    // empty log is the sign that no target failed.
    EXPECT_EQ(Lines(), std::vector<std::string>{}) << "every target relocates";
  }
  void TearDown() override {
    // The order matters. Destroying the group takes its hooks out, and only then can the image be
    // compared with its unpatched bytes. The event manager and the loader go last, the manager
    // first, since it was constructed with a reference to the loader.
    group_.reset();
    EXPECT_EQ(image_.VerifyRestored(), std::vector<std::uint64_t>{});
    Hly::ECS::Registry::NativeComponentTypeId<Request> = savedType_;
    events_.reset();
    loader_.reset();
    ClientFixture::TearDown();
  }
  template <typename R, typename... A>
  R Call(std::uint64_t offset, A... args) {
    return image_.At<R GAME_CALL(A...)>(offset)(args...);
  }
  // Swaps the list for an empty one under the lock, so the next step of a test sees its own
  // entries and none left from before.
  std::vector<std::string> TakeGame() {
    std::lock_guard lock(g_lock);
    return std::exchange(g_game, {});
  }
  // Works like TakeGame. Checks that expect no request also call it, which keeps later steps from
  // seeing stray records.
  std::vector<Request> TakeRequests() {
    std::lock_guard lock(g_lock);
    return std::exchange(requests_, {});
  }
  // A container or barter menu as the container-menu hooks leave it for one transfer.
  struct Menu {
    // A raw block with just the fields the tests vary: the container at 0x88, barter at 0xA9,
    // second mode at 0xAB and take-all at 0xAC. The other bytes stay zero.
    std::uint8_t bytes[0x100] = {};
    Menu(void* container, bool barter, bool secondMode = false, bool takesAll = false) {
      FakeKsrEngine::Write<void*>(bytes, 0x88, container);
      bytes[0xA9] = barter ? 1 : 0;
      bytes[0xAB] = secondMode ? 1 : 0;
      bytes[0xAC] = takesAll ? 1 : 0;
    }
  };
  // Runs `fn` on the KSR thread with `menu`'s transfer running.
  void InMenu(Menu* menu, const std::function<void()>& fn) {
    // The transfer state is set, used and cleared within a single run on the KSR thread, where the
    // hooked calls read it. Both gold amounts start at zero. Clearing it at the end matters
    // because it points into the caller's Menu, which may be a local of one loop pass. A null menu
    // stands for play with no menu transfer running.
    ksr_.Run([&] {
      t_containerMenuTransfer = {menu != nullptr ? menu->bytes : nullptr, 0, 0};
      fn();
      t_containerMenuTransfer = {};
    });
  }

  hly::test::FreshNativeHost fresh_;
  hly::test::FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  std::unique_ptr<ge::NativeMappedEventManager> events_;
  int managedContext_ = 0;
  decltype(Hly::ECS::Registry::NativeComponentTypeId<Request>) savedType_{};
  std::vector<Request> requests_;

  // Declaration order is construction order: the engine is built on the image, so the image has to
  // come first and is destroyed after it.
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  // The caches precede the accessor and the caller that are constructed from them, and the
  // registry follows all of these and the gate, since it takes all three in its constructor.
  Brig::Unreal::ReflectionCache propertyCache_, functionCache_;
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Keel::Core::KsrThreadGate gate_;
  Keel::Corvale::KsrUeRegistry registry_{gate_, properties_, functions_};
  hly::test::FakeControls controls_;
  HookContext context_;
  // Optional so that SetUp can build the group late and TearDown can destroy it early, before the
  // members it relies on are gone.
  std::optional<HookGroup> group_;
  KsrCalls ksr_;
  void* world_ = nullptr;
  int worldSpace_ = 0;
  void* player_ = nullptr;
};

// The expected price is gold * count / left, rounded down, and both inputs shrink by what was
// used. The first two cases are the two steps of one purchase: 100 * 3 / 5 = 60 leaves 40 gold and
// 2 items, then 40 * 2 / 2 = 40 leaves nothing. When count equals left the whole remainder is
// charged, so rounding loses no gold over the full transfer.
TEST(ItemTransfer, PaidGoldIsSplitOverTheItemsOfOneStockTransfer) {
  struct Case {
    std::int32_t gold, left, count, price, goldAfter, leftAfter;
  };
  const Case cases[] = {
      {100, 5, 3, 60, 40, 2},
      {40, 2, 2, 40, 0, 0},
      {100, 5, 5, 100, 0, 0},
      {100, 0, 1, 100, 0, 0},  // no stock transfer running: all gold to this step
      {2000000000, 3, 2, 1333333333, 666666667, 1},  // the product needs 64 bits
  };
  for (const Case& c : cases) {
    // Both are passed by reference and reduced by the call, so the test works on copies and
    // compares them afterwards. In the large case 2000000000 * 2 / 3 rounds down to 1333333333,
    // and the odd coin stays in the remaining 666666667.
    std::int32_t gold = c.gold, left = c.left;
    EXPECT_EQ(SplitPaidGold(gold, left, c.count), c.price) << c.gold << "/" << c.left << "/" << c.count;
    EXPECT_EQ(gold, c.goldAfter);
    EXPECT_EQ(left, c.leftAfter);
  }
}

// Placed references are requested whether tracked or not; references with run-time ids are
// requested only when tracked. An untracked run-time reference and a null item fall through to the
// game.
TEST_F(ItemTransferGroupTest, PickUpAsksTheServerUnlessTheReferenceIsUntrackedAndRunTime) {
  void* apple = engine_.AddBaseForm(0x3A01, 0);
  void* placed = engine_.AddReference(0x0001F00D, apple, world_);
  void* tracked = engine_.AddReference(0xFF000010, apple, world_);
  void* untracked = engine_.AddReference(0xFF000011, apple, world_);
  // The run-time ids start at 0xFF000000: that one is the game's own, the one below a placed one.
  void* firstRunTime = engine_.AddReference(0xFF000000, apple, world_);
  void* lastPlaced = engine_.AddReference(0xFEFFFFFF, apple, world_);
  // Answers true for one run-time id and false for the rest, so the placed references are
  // requested even though this control does not report them as tracked.
  controls_.SpawnControl.OnIsRefTracked = [](std::uint32_t refId) { return refId == 0xFF000010; };
  struct Case {
    void* item;
    std::vector<std::string> game;
    bool asked;
  };
  const Case cases[] = {
      {placed, {}, true},
      {tracked, {}, true},
      {untracked, {"pick up 4278190097 x2"}, false},
      {firstRunTime, {"pick up 4278190080 x2"}, false},
      {lastPlaced, {}, true},
      {nullptr, {"pick up 0 x2"}, false},
  };
  for (const Case& c : cases) {
    ClearLines();
    // No menu is active here, so a request has transfer kind 0 and is not taken for a purchase.
    InMenu(nullptr, [&] { Call<void>(Offsets::PlayerPickUpObject, player_, c.item, 2, false); });
    EXPECT_EQ(TakeGame(), c.game) << IdOf(c.item);
    const auto requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << IdOf(c.item);
    if (!c.asked) continue;
    EXPECT_EQ(requests[0].SourceRefId, IdOf(c.item));
    EXPECT_EQ(requests[0].ItemFormId, 0x3A01u);
    EXPECT_EQ(requests[0].Count, 2);
    // This pick-up carries no extra data, and -1 stands for that in the request. The barter test
    // sees 0.5 from the same field.
    EXPECT_EQ(requests[0].ExtraValue1, -1.0f);
    EXPECT_EQ(requests[0].ExtraValue2, -1.0f);
    EXPECT_EQ(requests[0].TransferKind, 0);
    EXPECT_EQ(requests[0].SourceKind, 4);
    EXPECT_EQ(requests[0].DestinationKind, 1);
    char id[9];
    // Eight hex digits and the terminator fill the nine-byte buffer exactly.
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(IdOf(c.item)));
    EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Item] asking the server for 2 of item ref 0x" + std::string(id)});
  }
}

// Follows one purchase through three hooks: the gold removal adds to PaidGold, the stock transfer
// sets the number of items still to be paid for, and each pick-up inside it takes its share of
// both. A sale through the item removal hook follows.
TEST_F(ItemTransferGroupTest, ABarterPurchaseSplitsThePaidGoldOverTheStockTransfer) {
  void* merchantBase = engine_.AddBaseForm(0x4D01, FakeKsrEngine::kTypeNpc);
  void* merchant = engine_.AddActor(0x0004D0AA, merchantBase, world_);
  void* chestBase = engine_.AddBaseForm(0x4D02, FakeKsrEngine::kTypeContainer);
  g_merchantChest = engine_.AddReference(0x0004D0AB, chestBase, world_);
  void* gold = engine_.AddBaseForm(0xF, 0);
  void* bread = engine_.AddBaseForm(0x3B01, 0);
  void* loaf = engine_.AddReference(0x0004D0C0, bread, world_);
  // The menu's container is the merchant actor. Goods sold go to the merchant's chest, so requests
  // name the merchant in MerchantRefId, while a sale has the chest as its destination.
  Menu menu(merchant, true);
  InMenu(&menu, [&] {
    // Paying removes no gold locally; it is only counted.
    EXPECT_EQ(Call<void*>(Offsets::InventoryChangesRemoveItem, nullptr, player_, gold, false, 100, nullptr, false,
                          nullptr, nullptr, nullptr, false, false),
              nullptr);
    EXPECT_EQ(t_containerMenuTransfer.PaidGold, 100);
    Call<void>(Offsets::MerchantStockTransfer, nullptr, loaf, 5, merchant);
    EXPECT_EQ(t_merchantTransferCount, 0) << "restored after the stock transfer";
  });
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"left 40 gold for 2 of 5"});
  const auto requests = TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::int32_t prices[] = {60, 40}, counts[] = {3, 2};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].Price, prices[i]);
    EXPECT_EQ(requests[i].Count, counts[i]);
    EXPECT_EQ(requests[i].SourceRefId, 0x0004D0C0u);
    // The player's side of a transfer is expressed as kind 1 with reference id 0, both here as the
    // destination and in the sale below as the source.
    EXPECT_EQ(requests[i].DestinationRefId, 0u);
    EXPECT_EQ(requests[i].ItemFormId, 0x3B01u);
    EXPECT_EQ(requests[i].MerchantRefId, 0x0004D0AAu);
    EXPECT_EQ(requests[i].ItemValue, 12);
    EXPECT_EQ(requests[i].ExtraValue1, 0.5f);  // the item's own extra data
    EXPECT_EQ(requests[i].TransferKind, 3);
    EXPECT_EQ(requests[i].SourceKind, 4);
    EXPECT_EQ(requests[i].DestinationKind, 1);
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Item] asking the server to buy 3 of form 0x00003B01 for 60 with merchant 0x0004D0AA",
                         "0|[Item] asking the server to buy 2 of form 0x00003B01 for 40 with merchant 0x0004D0AA"}));

  // A sale is paid with the gold the merchant handed over, which starts again at zero.
  ClearLines();
  // SaleGold is set inside the lambda because InMenu zeroes the transfer state first; a value set
  // earlier would be lost.
  InMenu(&menu, [&] {
    t_containerMenuTransfer.SaleGold = 35;
    EXPECT_EQ(Call<void*>(Offsets::InventoryChangesRemoveItem, nullptr, player_, bread, false, 1, &menu, false,
                          g_merchantChest, nullptr, nullptr, false, false),
              nullptr);
    EXPECT_EQ(t_containerMenuTransfer.SaleGold, 0);
  });
  const auto sale = TakeRequests();
  ASSERT_EQ(sale.size(), 1u);
  EXPECT_EQ(sale[0].SourceRefId, 0u);
  EXPECT_EQ(sale[0].DestinationRefId, 0x0004D0ABu);
  EXPECT_EQ(sale[0].SourceKind, 1);
  EXPECT_EQ(sale[0].DestinationKind, 3);
  EXPECT_EQ(sale[0].Price, 35);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[Item] asking the server to sell 1 of form 0x00003B01 for 35 with merchant 0x0004D0AA"});
  EXPECT_EQ(TakeGame(), std::vector<std::string>{});
}

// The hook takes over only for a managed container or for a dead actor that is not a puppet.
// Second mode, a local chest, a living actor and a dead puppet leave the move to the game, so each
// of those cases expects the owner back and no request.
TEST_F(ItemTransferGroupTest, TakeAndPutAskTheServerOnlyForReplicatedContainers) {
  void* chestBase = engine_.AddBaseForm(0x5C01, FakeKsrEngine::kTypeContainer);
  void* managed = engine_.AddReference(0x0005C0A1, chestBase, world_);
  void* local = engine_.AddReference(0x0005C0A2, chestBase, world_);
  void* npc = engine_.AddBaseForm(0x5C02, FakeKsrEngine::kTypeNpc);
  void* deadActor = engine_.AddActor(0x0005C0B1, npc, world_);
  void* livingActor = engine_.AddActor(0x0005C0B2, npc, world_);
  void* deadPuppet = engine_.AddActor(0xFF0005C3, npc, world_);
  // Both the ordinary actor and the puppet are dead, so the puppet mark is the only thing that can
  // make their results differ.
  g_dead[0x0005C0B1] = true;
  g_dead[0xFF0005C3] = true;
  registry_.MarkPuppet(0xFF0005C3, true);
  ksr_.Run([&] { gate_.OnKsrTick(); });  // the mark reaches the KSR thread's set
  // Covers the first chest alone. The dead actor is still requested without being a managed
  // container, so that case rests on the actor's own state.
  controls_.ContainerControl.OnIsManagedContainer = [](std::uint32_t refId) { return refId == 0x0005C0A1; };
  void* ring = engine_.AddBaseForm(0x6E01, 0);
  struct Case {
    const char* name;
    void* container;
    bool take, secondMode;
    const char* line;  // null: the game moves the item
    std::uint8_t containerKind;
  };
  const Case cases[] = {
      {"take from a managed chest", managed, true, false,
       "0|[Item] asking the server to take 2 of form 0x00006E01 with ref 0x0005C0A1", 3},
      {"put into a managed chest", managed, false, false,
       "0|[Item] asking the server to put 2 of form 0x00006E01 with ref 0x0005C0A1", 3},
      {"second mode", managed, true, true, nullptr, 0},
      {"local chest", local, true, false, nullptr, 0},
      {"dead actor", deadActor, true, false,
       "0|[Item] asking the server to take 2 of form 0x00006E01 with ref 0x0005C0B1", 2},
      {"living actor", livingActor, true, false, nullptr, 0},
      {"dead puppet", deadPuppet, true, false, nullptr, 0},
  };
  int extra = 0;
  for (const Case& c : cases) {
    ClearLines();
    Menu menu(c.container, false, c.secondMode);
    // The direction follows from who owns the item: taking removes it from the container towards
    // the player, putting removes it from the player towards the container.
    void* owner = c.take ? c.container : player_;
    void* destination = c.take ? player_ : c.container;
    void* result = nullptr;
    InMenu(&menu, [&] {
      result = Call<void*>(Offsets::InventoryChangesRemoveItem, nullptr, owner, ring, false, 2, &extra, false,
                           destination, nullptr, nullptr, false, false);
    });
    const auto requests = TakeRequests();
    if (c.line == nullptr) {
      EXPECT_EQ(result, owner) << c.name;
      EXPECT_EQ(TakeGame(), std::vector<std::string>{"remove x2"}) << c.name;
      EXPECT_TRUE(requests.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(result, nullptr) << c.name;
    EXPECT_EQ(TakeGame(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line}) << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].SourceRefId, c.take ? IdOf(c.container) : 0u) << c.name;
    EXPECT_EQ(requests[0].DestinationRefId, c.take ? 0u : IdOf(c.container)) << c.name;
    // The container side has kind 3 for a chest and 2 for a dead actor; the player's side has kind
    // 1 in either direction.
    EXPECT_EQ(requests[0].SourceKind, c.take ? c.containerKind : 1) << c.name;
    EXPECT_EQ(requests[0].DestinationKind, c.take ? 1 : c.containerKind) << c.name;
    EXPECT_EQ(requests[0].ExtraValue2, 0.25f) << c.name;
    EXPECT_EQ(requests[0].TransferKind, 2) << c.name;
  }
}

// Checks RequestTransferAll by calling it directly. False leaves the transfer to the game. True
// means it is dealt with, which includes the refused put-all, where nothing is requested and
// nothing moves.
TEST_F(ItemTransferGroupTest, TakeAllAsksForEveryStackAndEntryOfAServerContainerAndPutAllIsRefused) {
  void* chestBase = engine_.AddBaseForm(0x5C01, FakeKsrEngine::kTypeContainer);
  void* managed = engine_.AddReference(0x0005C0A1, chestBase, world_);
  void* local = engine_.AddReference(0x0005C0A2, chestBase, world_);
  controls_.ContainerControl.OnIsManagedContainer = [](std::uint32_t refId) { return refId == 0x0005C0A1; };
  void* ring = engine_.AddBaseForm(0x6E01, 0);
  void* arrow = engine_.AddBaseForm(0x6E02, 0);
  void* bread = engine_.AddBaseForm(0x6E03, 0);
  // Form type 43 is the entry that must be left out: the base lists one of it, yet no request for
  // 0x6E04 is expected.
  void* leveled = engine_.AddBaseForm(0x6E04, 43);
  void* gem = engine_.AddBaseForm(0x6E05, 0);
  engine_.SetBaseContainerCount(chestBase, ring, 2);
  // A negative base count is requested by its size, so -3 becomes a request for 3, while the gem's
  // count of 0 gives no request.
  engine_.SetBaseContainerCount(chestBase, bread, -3);
  engine_.SetBaseContainerCount(chestBase, leveled, 1);
  engine_.SetBaseContainerCount(chestBase, gem, 0);
  // Rings: 2 from the base and 1 added, one stack of 1 listed (and an empty one): 2 more unlisted.
  void* rings = engine_.AddInventoryChange(managed, ring, 1);
  engine_.AddStackToChange(rings, 1, 0.5f);
  engine_.AddStackToChange(rings, 0);
  // All 5 added arrows sit in one listed stack, so nothing is left over and a single request
  // covers them. The empty ring stack above gives no request either.
  engine_.AddStackToChange(engine_.AddInventoryChange(managed, arrow, 5), 5);

  struct Case {
    const char* name;
    Menu menu;
    bool handled;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"barter", Menu(managed, true, false, true), false, {}},
      {"second mode", Menu(managed, false, true, true), false, {}},
      {"no container", Menu(nullptr, false, false, true), false, {}},
      {"a local chest", Menu(local, false, false, true), false, {}},
      {"put all", Menu(managed, false, false, false), true,
       {"0|[Item] refusing to put everything into server container ref 0x0005C0A1"}},
  };
  for (const Case& c : cases) {
    ClearLines();
    Menu menu = c.menu;
    // Starts as the opposite of the expected answer, so the check fails if the lambda never ran.
    bool handled = !c.handled;
    ksr_.Run([&] { handled = RequestTransferAll(context_, menu.bytes); });
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(Lines(), c.lines) << c.name;
    EXPECT_TRUE(TakeRequests().empty()) << c.name;
    EXPECT_EQ(TakeGame(), std::vector<std::string>{}) << c.name;
  }

  ClearLines();
  Menu takeAll(managed, false, false, true);
  bool handled = false;
  // InMenu is not needed here: the call gets the menu bytes as an argument and takes the container
  // and the mode flags from them.
  ksr_.Run([&] { handled = RequestTransferAll(context_, takeAll.bytes); });
  EXPECT_TRUE(handled);
  // The order is part of the check: for each changed item its listed stacks and then its unlisted
  // rest, followed by base items that have no change entry. Rings therefore give 1 and then 2,
  // from 2 in the base plus 1 added minus the 1 listed.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Item] asking the server to take 1 of form 0x00006E01 with ref 0x0005C0A1",
                         "0|[Item] asking the server to take 2 of form 0x00006E01 with ref 0x0005C0A1",
                         "0|[Item] asking the server to take 5 of form 0x00006E02 with ref 0x0005C0A1",
                         "0|[Item] asking the server to take 3 of form 0x00006E03 with ref 0x0005C0A1"}));
  EXPECT_EQ(TakeGame(), std::vector<std::string>{"close menu"}) << "the game's step after a transfer-all";
  const auto requests = TakeRequests();
  ASSERT_EQ(requests.size(), 4u);
  const float stackValue = 0.5f, none = -1.0f;  // the stand-in's extra value of any stack
  // A listed stack has extra data and carries 0.5. The unlisted rings and the bread known only
  // from the base have none, so they carry -1.
  const std::pair<std::uint32_t, float> want[] = {{0x6E01, stackValue}, {0x6E01, none}, {0x6E02, stackValue}, {0x6E03, none}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].ItemFormId, want[i].first) << i;
    EXPECT_EQ(requests[i].ExtraValue1, want[i].second) << i;
    EXPECT_EQ(requests[i].SourceRefId, 0x0005C0A1u) << i;
    EXPECT_EQ(requests[i].DestinationRefId, 0u) << i;
    EXPECT_EQ(requests[i].SourceKind, 3) << i;
    EXPECT_EQ(requests[i].DestinationKind, 1) << i;
    EXPECT_EQ(requests[i].TransferKind, 2) << i;
  }
}

// A drop by the player becomes a request, other drops go to the game, and while a kill is running
// drops are suppressed without a request.
TEST_F(ItemTransferGroupTest, DropsAreAskedOfTheServerAndAKillDropsNothing) {
  void* sword = engine_.AddBaseForm(0x7A01, 0);
  void* npc = engine_.AddActor(0x0007A0B0, engine_.AddBaseForm(0x7A02, FakeKsrEngine::kTypeNpc), world_);
  void* interior = engine_.AddCell(0x3D, true);
  void* inside = engine_.AddActor(0x0007A0B1, engine_.AddBaseForm(0x7A03, FakeKsrEngine::kTypeNpc), interior);
  float at[3] = {5000.0f, -100.0f, 70.0f};
  float turn[3] = {0.0f, 0.0f, 1.5707964f};

  // Null comes back because no object was dropped locally; the request goes out in its place.
  ksr_.Run([&] { EXPECT_EQ(Call<void*>(Offsets::PlayerDropObject, player_, sword, nullptr, 2, at, turn), nullptr); });
  auto requests = TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ItemFormId, 0x7A01u);
  // Positions are converted to the server's units: both axes are scaled by 1.4285715 and Y also
  // changes sign, so 5000 becomes about 7142.86 and -100 becomes about 142.86.
  EXPECT_FLOAT_EQ(requests[0].DropPosition.X, 5000.0f * 1.4285715f);
  EXPECT_FLOAT_EQ(requests[0].DropPosition.Y, -100.0f * -1.4285715f);
  // A quarter turn in radians arrives as yaw 0, so the two conventions differ by 90 degrees. The
  // tolerance covers the float conversion.
  EXPECT_NEAR(requests[0].DropYaw, 0.0f, 1e-4f);
  EXPECT_EQ(requests[0].Exterior, 1u);
  // The player's cell was created with 2 and -1, so a CellX of 1 shows that the grid is not simply
  // copied from that cell.
  EXPECT_EQ(requests[0].CellX, 1);
  EXPECT_EQ(requests[0].CellY, -1);
  EXPECT_EQ(requests[0].TransferKind, 1);
  EXPECT_EQ(requests[0].SourceKind, 1);
  EXPECT_EQ(requests[0].DestinationKind, 4);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Item] asking the server to drop 2 of form 0x00007A01"});

  // Not the player, or no count: the game drops.
  ClearLines();
  // The returned dropper shows that the call was passed on: once because the dropper is an NPC,
  // once because a count of 0 leaves nothing to request.
  ksr_.Run([&] {
    EXPECT_EQ(Call<void*>(Offsets::PlayerDropObject, npc, sword, nullptr, 1, at, turn), npc);
    EXPECT_EQ(Call<void*>(Offsets::PlayerDropObject, player_, sword, nullptr, 0, at, turn), player_);
  });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"drop x1", "drop x0"}));
  EXPECT_TRUE(TakeRequests().empty());

  // An interior drop has no grid; while a kill runs nothing drops, the player's included.
  engine_.SetPlayer(inside);
  // Position and rotation may both be null; the request is still sent, with the cell fields at 0
  // because the player now stands in an interior.
  ksr_.Run([&] { Call<void*>(Offsets::PlayerDropObject, inside, sword, nullptr, 1, nullptr, nullptr); });
  requests = TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Exterior, 0u);
  EXPECT_EQ(requests[0].CellX, 0);
  ClearLines();
  ksr_.Run([&] {
    // The scope keeps the kill depth raised for both calls and lowers it when the lambda ends. The
    // second dropper is the current player, so the kill check has to come before the player's
    // request.
    DepthScope kill(t_killActorDepth);
    EXPECT_EQ(Call<void*>(Offsets::PlayerDropObject, npc, sword, nullptr, 3, at, turn), nullptr);
    EXPECT_EQ(Call<void*>(Offsets::PlayerDropObject, inside, sword, nullptr, 1, at, turn), nullptr);
  });
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[Item] refId=0x0007A0B0 keeps 3 of form 0x00007A01 the kill would drop",
                         "0|[Item] refId=0x0007A0B1 keeps 1 of form 0x00007A01 the kill would drop"}));
  EXPECT_TRUE(TakeRequests().empty());
  EXPECT_EQ(TakeGame(), std::vector<std::string>{});
  engine_.SetPlayer(player_);
}

// Covers three hooks: confirming a quantity menu with a pick-up waiting, harvesting a plant, and
// setting a reference's harvested flag.
TEST_F(ItemTransferGroupTest, QuantityPickUpHarvestAndHarvestedFlag) {
  void* herb = engine_.AddBaseForm(0x8F01, 0);
  void* waiting = engine_.AddReference(0x0008F0A1, herb, world_);
  void* untracked = engine_.AddReference(0xFF008F02, herb, world_);
  std::uint8_t control = 0;
  struct QuantityMenu {
    std::uint8_t bytes[0xA0] = {};
  } menu;
  FakeKsrEngine::Write<void*>(menu.bytes, 0x60, &control);
  struct QuantityCase {
    void* waiting;
    std::int32_t action;
    std::vector<std::string> game;
    bool cleared;
  };
  // The hook steps in when the action is 6 and the waiting reference is one the server handles. It
  // then requests the pick-up, clears the slot and runs the game's follow-up step instead of the
  // click handler. In the other cases the click goes to the game and the slot stays as it was.
  const QuantityCase quantityCases[] = {
      {waiting, 6, {"after quantity pick-up"}, true},
      {untracked, 6, {"quantity 6"}, false},
      {waiting, 5, {"quantity 5"}, false},
      {nullptr, 6, {"quantity 6"}, false},
  };
  for (const QuantityCase& c : quantityCases) {
    // Written afresh for each case, because a handled click leaves the slot null.
    FakeKsrEngine::Write<void*>(menu.bytes, 0x98, c.waiting);
    ksr_.Run([&] { Call<void>(Offsets::QuantityMenuClick, menu.bytes, c.action); });
    EXPECT_EQ(TakeGame(), c.game) << c.action;
    EXPECT_EQ(FakeKsrEngine::Read<void*>(menu.bytes, 0x98), c.cleared ? nullptr : c.waiting);
    const auto requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.cleared ? 1u : 0u);
    if (c.cleared) {
      EXPECT_EQ(requests[0].Count, 4);  // 4.9 truncated
    }
  }

  void* plant = engine_.AddReference(0x0009A001, herb, world_);
  void* stopped = engine_.AddReference(0x0009A002, herb, world_);
  // Sets the bit that marks this plant as stopped for harvesting. Its id is managed below, so the
  // bit alone is what sends that case to the game.
  FakeKsrEngine::Write<std::uint8_t>(stopped, 0x0D, 0x20);
  void* other = engine_.AddActor(0x0009A0C0, engine_.AddBaseForm(0x9A03, FakeKsrEngine::kTypeNpc), world_);
  std::uint32_t applying = 0;
  controls_.FloraControl.OnIsManagedFlora = [](std::uint32_t refId) { return refId != 0x0009A003; };
  // Reads the local by reference, so each case sets the depth just before its call. A non-zero
  // depth means replicated state is being applied, and a request then would answer the server's
  // own update.
  controls_.FloraControl.OnFloraApplyDepth = [&] { return applying; };
  std::vector<std::uint32_t> pending;
  // Collects the plants stored as pending. After the loop it must hold only the player's plant, so
  // the cases passed on to the game store nothing.
  controls_.FloraControl.OnStorePendingRef = [&](std::uint32_t refId, void*) { pending.push_back(refId); };
  void* unmanaged = engine_.AddReference(0x0009A003, herb, world_);
  struct HarvestCase {
    const char* name;
    void* plant;
    void* harvester;
    std::uint32_t applying;
    bool asked;
  };
  const HarvestCase harvestCases[] = {
      {"player harvests", plant, player_, 0, true},
      {"replicated state applies", plant, player_, 1, false},
      {"another harvester", plant, other, 0, false},
      {"request stopped", stopped, player_, 0, false},
      {"not managed", unmanaged, player_, 0, false},
  };
  for (const HarvestCase& c : harvestCases) {
    ClearLines();
    applying = c.applying;
    bool result = false;
    ksr_.Run([&] { result = Call<bool>(Offsets::FloraHarvest, nullptr, c.plant, c.harvester); });
    // True can only come from the hook, since GameHarvest returns false; the result thus separates
    // a requested harvest from one passed on.
    EXPECT_EQ(result, c.asked) << c.name;
    EXPECT_EQ(TakeGame(), c.asked ? std::vector<std::string>{}
                                  : std::vector<std::string>{"harvest " + std::to_string(IdOf(c.plant))})
        << c.name;
    const auto requests = TakeRequests();
    ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << c.name;
    if (!c.asked) continue;
    EXPECT_EQ(requests[0].SourceRefId, 0x0009A001u);
    EXPECT_EQ(requests[0].ItemFormId, 0x8F01u);
    EXPECT_EQ(requests[0].TransferKind, 5);
    EXPECT_EQ(Lines(), std::vector<std::string>{"0|[Item] asking the server to harvest plant ref 0x0009A001"});
  }
  EXPECT_EQ(pending, std::vector<std::uint32_t>{0x0009A001});

  // The game's harvest flag follows the replicated state; without one, the argument's lowest bit.
  controls_.FloraControl.OnTryGetState = [](std::uint32_t refId) {
    return refId == 0x0009A001 ? Keel::Control::ByteLookup{0, true} : Keel::Control::ByteLookup{};
  };
  ksr_.Run([&] {
    Call<void>(Offsets::SetHarvested, plant, true);
    Call<void>(Offsets::SetHarvested, stopped, true);
    Call<void>(Offsets::SetHarvested, stopped, false);
  });
  EXPECT_EQ(TakeGame(), (std::vector<std::string>{"harvested 630785=0", "harvested 630786=1", "harvested 630786=0"}));
}

// This hook only observes. The game function runs in every case and its result is returned
// unchanged; what varies is whether a log line is written.
TEST_F(ItemTransferGroupTest, ThePlayersPotionsAndIngredientsAreLoggedAfterTheGameUsesThem) {
  ItemUseHook hook(events_.get());
  ClearLines();
  hook.Install();
  // The offsets are written out as numbers instead of taken from Offsets, so the test also pins
  // the two target addresses.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0|[ItemUseHook] Hooked DrinkPotion at " + hly::test::Hex(image_.Base() + 0x65A9850) + ".",
                         "0|[ItemUseHook] Hooked EatIngredient at " + hly::test::Hex(image_.Base() + 0x65AA0A0) + "."}));
  void* potion = engine_.AddBaseForm(0x0000A1C0, 0, "Tonic");
  void* dynamicRoot = engine_.AddBaseForm(0xFF00A1C1, 0);
  void* npc = engine_.AddActor(0x0000A1D0, engine_.AddBaseForm(0xA1D1, FakeKsrEngine::kTypeNpc), world_);
  struct Case {
    bool eat;
    void* actor;
    void* form;
    std::uint32_t fourth;
    std::string game;
    std::vector<std::string> lines;
  };
  // Only the low byte of the fourth argument counts: 0x100 has a zero low byte and is still
  // logged, while 1 is not. The run-time id 0xFF00A1C1 is reported as dynamic, and a missing name
  // or a null form is logged as '<no name>'.
  const Case cases[] = {
      {false, player_, potion, 0, "drink 41408", {"0|[ItemUse] DRINK formId=0x0000A1C0 dynamic=no name='Tonic'"}},
      {true, player_, dynamicRoot, 0x100, "eat 4278231489",
       {"0|[ItemUse] EAT formId=0xFF00A1C1 dynamic=YES name='<no name>'"}},
      {true, player_, nullptr, 0, "eat 0", {"0|[ItemUse] EAT formId=0x00000000 dynamic=no name='<no name>'"}},
      {false, player_, potion, 1, "drink 41408", {}},  // the low byte set: not the player's own use
      {false, npc, potion, 0, "drink 41408", {}},
  };
  for (const Case& c : cases) {
    ClearLines();
    std::uint64_t result = 0;
    ksr_.Run([&] {
      result = Call<std::uint64_t>(c.eat ? Offsets::EatIngredient : Offsets::DrinkPotion, c.actor, c.form,
                                   static_cast<void*>(nullptr), c.fourth);
    });
    EXPECT_EQ(result, c.eat ? 0xE1u : 0xD1u) << c.game;
    EXPECT_EQ(TakeGame(), std::vector<std::string>{c.game});
    EXPECT_EQ(Lines(), c.lines) << c.game;
  }
  // Has to happen before TearDown, which expects the image to hold its original bytes; this hook
  // is not part of group_, so resetting the group would not remove it.
  hook.Uninstall();
}

}  // namespace item_transfer_hooks_test
