// The server owns the items of the shared world: when the local player moves one, the game does not
// move it itself but asks the server, and the game's harvest flag follows the replicated state.
// KSR thread; every value passed between detours is thread-local.
#include "client/hooks/groups/ItemTransferHooks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "client/controls/ItemStacks.h"
#include "client/core/Log.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Keel::Hooks {

namespace item_transfer {

namespace Offsets = Game::Offsets;

constexpr std::size_t kFormType = 0x08;
constexpr std::size_t kRefFlags = 0x0C;
constexpr std::size_t kRefExtraList = 0x88;
constexpr std::size_t kRefRotationZ = 0x60;
constexpr std::size_t kRefPosition = 0x64;
constexpr std::size_t kRefParentCell = 0x80;
constexpr std::size_t kCellWorldSpace = 0xC8;
// Byte offset 0x360 as a slot index: 0x360 / 8 = 108.
constexpr std::size_t kActorDeadSlot = 0x360 / 8;
constexpr std::size_t kMenuContainer = 0x88;
constexpr std::size_t kMenuBarter = 0xA9;
constexpr std::size_t kMenuSecondMode = 0xAB;
constexpr std::size_t kMenuTakesAll = 0xAC;
constexpr std::size_t kQuantityControl = 0x60;
constexpr std::size_t kQuantityWaitingRef = 0x98;
constexpr std::uint32_t kQuantityControlId = 0xFB5;
constexpr std::int32_t kQuantityAccept = 6;
constexpr std::uint32_t kGoldFormId = 0xF;
constexpr std::uint32_t kHarvestRequestStopped = 0x2000;
constexpr std::uint32_t kFirstRunTimeRefId = 0xFF000000u;
constexpr std::uint8_t kTypeContainer = 23, kTypeNpc = 35, kTypeCreature = 36, kTypeLeveledItem = 43;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameFn<float(void*)> kExtraValue1{Offsets::StackExtraValue1};
const Game::GameFn<float(void*)> kExtraValue2{Offsets::StackExtraValue2};
const Game::GameFn<float(void*, void*)> kMerchantItemValue{Offsets::MerchantItemValue};
const Game::GameFn<void*(void*)> kMerchantContainer{Offsets::MerchantContainer};
const Game::GameFn<float(void*, std::uint32_t)> kQuantityValue{Offsets::QuantityControlValue};
const Game::GameFn<void()> kAfterQuantityPickUp{Offsets::AfterQuantityPickUp};
const Game::GameFn<void()> kAfterTransferAll{Offsets::ContainerMenuClose};

using PickUpFn = void(GAME_CALL*)(void*, void*, std::int32_t, bool);
using DropFn = void*(GAME_CALL*)(void*, void*, void*, std::int32_t, float*, float*);
using QuantityClickFn = void(GAME_CALL*)(std::uint8_t*, std::int32_t);
using RemoveItemFn = void*(GAME_CALL*)(void*, void*, void*, bool, std::int32_t, void*, bool, void*, float*, float*, bool,
                                       bool);
using StockTransferFn = void(GAME_CALL*)(void*, void*, std::int32_t, void*);
using HarvestFn = bool(GAME_CALL*)(void*, void*, void*);
using SetHarvestedFn = void(GAME_CALL*)(void*, bool);
PickUpFn g_pickUp = nullptr;
DropFn g_drop = nullptr;
QuantityClickFn g_quantityClick = nullptr;
RemoveItemFn g_removeItem = nullptr;
StockTransferFn g_stockTransfer = nullptr;
HarvestFn g_harvest = nullptr;
SetHarvestedFn g_setHarvested = nullptr;
// Each detour loads this once per call and works with that copy. While it is null the detours fall
// back to the game's own behaviour.
std::atomic<const HookContext*> g_context{nullptr};

// 3 container, 2 actor, 4 world or other, by the reference's base form.
std::uint8_t KindOf(void* reference) {
  void* base = reference != nullptr ? Game::BaseFormOf(reference) : nullptr;
  // A null reference or a missing base form gives type 0, which matches none of the cases below
  // and ends as kind 4.
  const std::uint8_t type = base != nullptr ? Game::Field<std::uint8_t>{kFormType}.Read(base) : 0;
  if (type == kTypeContainer) return 3;
  if (type == kTypeNpc || type == kTypeCreature) return 2;
  return 4;
}

void Raise(const HookContext& context, const GameEvents::ItemTransferRequestedEvent& event) {
  if (context.Events == nullptr) return;
  context.Events->NotifyEcsIfApplicableNoCtx(
      static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<GameEvents::ItemTransferRequestedEvent>),
      &event);
}

// Starts a request with all fields zero except the two extra values, where -1 means the item has
// no extra data. Callers fill in the rest. The transfer kinds set here are 0 for a pick-up, 1 for
// a drop, 2 for a container, 3 for a merchant and 5 for a harvest; source and destination kind 1
// is the local player.
GameEvents::ItemTransferRequestedEvent NewRequest(void* extra) {
  GameEvents::ItemTransferRequestedEvent event{};
  event.ExtraValue1 = extra != nullptr ? kExtraValue1(extra) : -1.0f;
  event.ExtraValue2 = extra != nullptr ? kExtraValue2(extra) : -1.0f;
  return event;
}

// True means the request is made and the caller must not let the game move the item as well; false
// leaves the pick-up to the game.
bool RequestItemPickUp(const HookContext& context, void* reference, std::int32_t count) {
  if (reference == nullptr) return false;
  const std::uint32_t refId = Game::FormIdOf(reference);
  // References with run-time ids are requested only if SpawnControl tracks them. For example
  // 0xFF000801 without tracking stays with the game, while 0x0001A2B3 goes to the server without
  // that check.
  if (refId >= kFirstRunTimeRefId && !context.Controls.SpawnControl->IsRefTracked(refId)) return false;
  auto event = NewRequest(nullptr);
  event.SourceRefId = refId;
  event.ItemFormId = Game::FormIdOrZero(Game::BaseFormOf(reference));
  event.Count = count;
  event.TransferKind = 0;
  event.SourceKind = 4;
  event.DestinationKind = 1;
  Raise(context, event);
  Core::Log(Core::kLogDefault, "[Item] asking the server for {} of item ref 0x{:08X}", count, refId);
  return true;
}

// One request for both directions of a barter. When buying, reference is the source and the player
// the destination; when selling, the two change places. The player's side has id 0 and kind 1.
void RequestMerchantTransfer(const HookContext& context, void* merchant, void* reference, void* item, void* extra,
                             std::int32_t count, std::int32_t price, bool buy) {
  auto event = NewRequest(extra);
  const std::uint32_t refId = Game::FormIdOrZero(reference);
  const std::uint8_t kind = KindOf(reference);
  event.SourceRefId = buy ? refId : 0u;
  event.DestinationRefId = buy ? 0u : refId;
  event.SourceKind = buy ? kind : std::uint8_t{1};
  event.DestinationKind = buy ? std::uint8_t{1} : kind;
  event.ItemFormId = Game::FormIdOrZero(item);
  event.Count = count;
  event.MerchantRefId = Game::FormIdOrZero(merchant);
  // Laid out like the inventory entries that TransferAll reads: list at 0x00, count at 0x08, form
  // at 0x10. The count is 1 whatever amount changes hands; that amount travels in event.Count.
  struct {
    void* extra;
    std::int32_t count;
    void* form;
  } entry{nullptr, 1, item};
  event.ItemValue = static_cast<std::int32_t>(kMerchantItemValue(&entry, merchant));
  event.Price = price;
  event.TransferKind = 3;
  Raise(context, event);
  Core::Log(Core::kLogDefault, "[Item] asking the server to {} {} of form 0x{:08X} for {} with merchant 0x{:08X}",
            buy ? "buy" : "sell", count, event.ItemFormId, price, event.MerchantRefId);
}

// The barter menu's merchant, when a barter transfer runs on this thread.
void* BarterMerchant() {
  // Null both outside a transfer and when the menu is not bartering, so callers can use the result
  // as the test for a barter.
  void* menu = t_containerMenuTransfer.Menu;
  if (menu == nullptr || Game::Field<std::uint8_t>{kMenuBarter}.Read(menu) == 0) return nullptr;
  return Game::Field<void*>{kMenuContainer}.Read(menu);
}

// Tries three ways in order: a purchase if a barter transfer is running, then a plain pick-up
// request, then the game's own function. The barter comes first, because otherwise a bought item
// would be requested as a free pick-up without price or merchant.
void GAME_CALL PlayerPickUpObject(void* picker, void* item, std::int32_t count, bool flag) {
  const HookContext* context = g_context.load();
  if (context != nullptr) {
    void* merchant = BarterMerchant();
    void* base = item != nullptr ? Game::BaseFormOf(item) : nullptr;
    if (merchant != nullptr && base != nullptr && count > 0) {
      // PaidGold was collected by InventoryChangesRemoveItem and the item count set by
      // MerchantStockTransfer. Both are passed by reference and shrink with each part that is
      // priced.
      const std::int32_t price =
          SplitPaidGold(t_containerMenuTransfer.PaidGold, t_merchantTransferCount, count);
      RequestMerchantTransfer(*context, merchant, item, base, static_cast<std::uint8_t*>(item) + kRefExtraList,
                              count, price, true);
      return;
    }
    if (RequestItemPickUp(*context, item, count)) return;
  }
  g_pickUp(picker, item, count, flag);
}

void* GAME_CALL PlayerDropObject(void* dropper, void* item, void* extra, std::int32_t count, float* position,
                                 float* rotation) {
  const HookContext* context = g_context.load();
  // While a kill is being carried out the drop is swallowed for any dropper, without asking the
  // server, and null is returned as no reference was created.
  if (context != nullptr && t_killActorDepth > 0) {
    Core::Log(Core::kLogDefault, "[Item] refId=0x{:08X} keeps {} of form 0x{:08X} the kill would drop", Game::FormIdOrZero(dropper),
              count, Game::FormIdOrZero(item));
    return nullptr;
  }
  // Only a drop by the local player inside a cell becomes a request. Other actors, and a dropper
  // without a parent cell, use the game's own drop.
  void* cell = dropper != nullptr ? Game::Field<void*>{kRefParentCell}.Read(dropper) : nullptr;
  if (context != nullptr && item != nullptr && count > 0 && cell != nullptr && dropper == *kPlayer) {
    auto event = NewRequest(extra);
    event.ItemFormId = Game::FormIdOrZero(item);
    event.Count = count;
    float at[3];
    // A position given by the caller wins; without one the dropper's own is read from three floats
    // at 0x64, 0x68 and 0x6C.
    for (int i = 0; i < 3; ++i) {
      at[i] = position != nullptr ? position[i]
                                  : Game::Field<float>{kRefPosition + 4 * static_cast<std::size_t>(i)}.Read(dropper);
    }
    // Converts to Unreal units and mirrors Y, as the two coordinate systems point that axis in
    // opposite directions. The array itself stays in game units, which the cell calculation below
    // needs.
    event.DropPosition = {at[0] * Game::kUnrealUnitsPerKsrUnit, at[1] * -Game::kUnrealUnitsPerKsrUnit,
                          at[2] * Game::kUnrealUnitsPerKsrUnit};
    const float yaw = rotation != nullptr ? rotation[2] : Game::Field<float>{kRefRotationZ}.Read(dropper);
    // Radians to degrees, then a quarter turn back: a yaw of 0 becomes -90 and one of pi/2 becomes
    // about 0.
    event.DropYaw = yaw * 57.295776f - 90.0f;
    // Only a cell with a world space is an exterior. Indoors the flag and both cell coordinates
    // stay 0.
    if (Game::Field<void*>{kCellWorldSpace}.Read(cell) != nullptr) {
      event.Exterior = 1;
      // Cells are 4096 units wide. Floor is needed for negative positions: x = 5000 gives cell 1
      // and x = -100 gives cell -1, where a plain cast would give 0.
      event.CellX = static_cast<std::int32_t>(std::floor(at[0] / 4096.0f));
      event.CellY = static_cast<std::int32_t>(std::floor(at[1] / 4096.0f));
    }
    event.TransferKind = 1;
    event.SourceKind = 1;
    event.DestinationKind = 4;
    Raise(*context, event);
    Core::Log(Core::kLogDefault, "[Item] asking the server to drop {} of form 0x{:08X}", count, event.ItemFormId);
    return nullptr;
  }
  return g_drop(dropper, item, extra, count, position, rotation);
}

void GAME_CALL QuantityMenuClick(std::uint8_t* menu, std::int32_t action) {
  const HookContext* context = g_context.load();
  // This reference is set only while the menu asks how many of a world item to pick up. Without
  // it, or for any action but accept, the click belongs to the game.
  void* waiting = menu != nullptr ? Game::Field<void*>{kQuantityWaitingRef}.Read(menu) : nullptr;
  if (context != nullptr && action == kQuantityAccept && waiting != nullptr) {
    // The control holds a float, and the cast cuts off any fraction.
    const auto quantity = static_cast<std::int32_t>(
        kQuantityValue(Game::Field<void*>{kQuantityControl}.Read(menu), kQuantityControlId));
    if (RequestItemPickUp(*context, waiting, quantity)) {
      // Cleared only once the request is made. If RequestItemPickUp returns false, the reference
      // is still there for the game's own click handler below.
      Game::Field<void*>{kQuantityWaitingRef}.Write(menu, nullptr);
      kAfterQuantityPickUp();
      return;
    }
  }
  g_quantityClick(menu, action);
}

bool IsDead(void* actor) {
  using DeadFn = bool(GAME_CALL*)(void*, std::int32_t);
  // The first pointer in the object leads to its virtual table, from which the slot is called
  // directly with 0 as its argument.
  auto* table = *static_cast<void* const* const*>(actor);
  return reinterpret_cast<DeadFn>(table[kActorDeadSlot])(actor, 0);
}

// A container whose contents the server replicates: a managed container, or a dead actor that is
// not a puppet.
bool IsServerContainer(const HookContext& context, void* container) {
  void* base = container != nullptr ? Game::BaseFormOf(container) : nullptr;
  if (base == nullptr) return false;
  const std::uint8_t type = Game::Field<std::uint8_t>{kFormType}.Read(base);
  const std::uint32_t refId = Game::FormIdOf(container);
  // Containers are decided by ContainerControl alone; the checks for death and puppets below apply
  // only to actors.
  if (type == kTypeContainer) return context.Controls.ContainerControl->IsManagedContainer(refId);
  if (type != kTypeNpc && type != kTypeCreature) return false;
  // A living actor is never a server container. Without a registry no puppet can be recognised, so
  // any dead actor counts as one.
  return IsDead(container) && (context.Registry == nullptr || !context.Registry->KsrIsPuppet(refId));
}

// Asks the server for the whole contents of the open container, in two passes: first the changed
// inventory, then the base container's entries not yet covered. True means the action is dealt
// with and the game's transfer must not run. Barter, the second mode and containers the server
// does not replicate return false.
bool TransferAll(const HookContext& context, void* menu) {
  if (menu == nullptr || Game::Read<std::uint8_t>(menu, kMenuBarter) != 0 || Game::Read<std::uint8_t>(menu, kMenuSecondMode) != 0) {
    return false;
  }
  void* container = Game::Read<void*>(menu, kMenuContainer);
  if (!IsServerContainer(context, container)) return false;
  const std::uint32_t containerId = Game::FormIdOf(container);
  // Putting everything in is refused, yet the result is true: with false the game would move the
  // items itself.
  if (Game::Read<std::uint8_t>(menu, kMenuTakesAll) == 0) {
    Core::Log(Core::kLogDefault, "[Item] refusing to put everything into server container ref 0x{:08X}", containerId);
    return true;
  }
  const std::uint8_t kind = KindOf(container);
  auto take = [&](void* form, std::int32_t count, void* stack) {
    auto event = NewRequest(stack);
    event.SourceRefId = containerId;
    event.ItemFormId = Game::FormIdOrZero(form);
    event.Count = count;
    event.TransferKind = 2;
    event.SourceKind = kind;
    event.DestinationKind = 1;
    Raise(context, event);
    Core::Log(Core::kLogDefault, "[Item] asking the server to {} {} of form 0x{:08X} with ref 0x{:08X}", "take", count,
              event.ItemFormId, containerId);
  };
  void* base = Game::KsrGetBaseContainer(container);
  // A container without a base counts as holding 0 of every form, so only the changes matter then.
  auto baseCount = [&](void* form) { return base != nullptr ? Game::KsrCountInBaseContainer(base, form) : 0; };
  // Forms already requested. The second pass skips them, because the first one has already
  // included their base count.
  std::vector<void*> handled;
  // The changed inventory: each stack, then what the entry holds beyond its stacks.
  for (void* node = Control::Stacks::InventoryChangeNodes(container); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* entry = Game::Read<void*>(node, 0x00);
    void* form = entry != nullptr ? Game::Read<void*>(entry, 0x10) : nullptr;
    if (form == nullptr) continue;
    handled.push_back(form);
    std::int64_t listed = 0;
    // Both lists here use the same node shape: the value at 0x00 and the next node at 0x08.
    for (void* l = Game::Read<void*>(entry, 0x00); l != nullptr; l = Game::Read<void*>(l, 0x08)) {
      void* stack = Game::Read<void*>(l, 0x00);
      if (stack == nullptr) continue;
      const std::int16_t count = Control::Stacks::ListCount(stack);
      if (count <= 0) continue;
      // One request for each stack, because the extra values belong to the stack and would be lost
      // in a combined request.
      take(form, count, stack);
      listed += count;
    }
    // The total is the base count plus the entry's change. With a base of 5, a change of -2 and
    // one listed stack of 1, expected is 3 and listed is 1, so 2 more are requested without extra
    // data. The sum is 64 bits wide so that it cannot overflow.
    const std::int64_t expected = std::llabs(baseCount(form)) + Game::Read<std::int32_t>(entry, 0x08);
    if (expected > listed) take(form, static_cast<std::int32_t>(expected - listed), nullptr);
  }
  // The base container's entries the changes did not cover, each form once.
  if (base != nullptr) {
    for (void* node = Game::Read<void*>(base, 0x10); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
      void* item = Game::Read<void*>(node, 0x00);
      void* form = item != nullptr ? Game::Read<void*>(item, 0x08) : nullptr;
      // Leveled-item entries are skipped, so that no request names such a list in place of an
      // item.
      if (form == nullptr || Game::Read<std::uint8_t>(form, kFormType) == kTypeLeveledItem) continue;
      if (std::find(handled.begin(), handled.end(), form) != handled.end()) continue;
      handled.push_back(form);
      // baseCount gives the total for the form, not for this one entry, so a form with several
      // entries must be requested only once.
      const std::int32_t count = baseCount(form);
      if (count != 0) take(form, std::abs(count), nullptr);
    }
  }
  // Calls the function at the ContainerMenuClose offset after the requests are sent, even when
  // neither pass found anything to take.
  kAfterTransferAll();
  return true;
}

// Decides by owner, destination and menu mode whether a removal during a menu transfer is a
// payment, a purchase, a sale or a container move. Each of these is counted or sent to the server
// and returns null, so the game's removal does not run. Anything that fits none of them goes to
// the game.
void* GAME_CALL InventoryChangesRemoveItem(void* self, void* owner, void* item, bool flag1, std::int32_t count,
                                           void* extra, bool flag2, void* destination, float* position,
                                           float* rotation, bool flag3, bool flag4) {
  const HookContext* context = g_context.load();
  void* menu = t_containerMenuTransfer.Menu;
  if (context != nullptr && menu != nullptr && count > 0 && item != nullptr && owner != nullptr) {
    void* player = *kPlayer;
    if (void* merchant = BarterMerchant(); merchant != nullptr) {
      void* merchantContainer = kMerchantContainer(static_cast<std::uint8_t*>(merchant) + kRefExtraList);
      // Gold leaving the player without a destination is the payment for a purchase. It is only
      // added up here and not removed; the purchase cases then split it into prices.
      if (destination == nullptr && owner == player && Game::FormIdOrZero(item) == kGoldFormId) {
        t_containerMenuTransfer.PaidGold += count;
        return nullptr;
      }
      // A purchase from someone's inventory. Goods lying in the world as references come through
      // PlayerPickUpObject instead, and both share the same gold and item count.
      if (destination != nullptr && destination == player && owner != player) {
        const std::int32_t price = SplitPaidGold(t_containerMenuTransfer.PaidGold, t_merchantTransferCount, count);
        RequestMerchantTransfer(*context, merchant, owner, item, extra, count, price, true);
        return nullptr;
      }
      if (destination != nullptr && destination == merchantContainer && owner == player) {
        // Takes the gold tallied by ActorAddItemNotify and clears it in one step, so the next item
        // sold in this transfer does not get the same gold again.
        const std::int32_t gold = std::exchange(t_containerMenuTransfer.SaleGold, 0);
        RequestMerchantTransfer(*context, merchant, merchantContainer, item, extra, count, gold, false);
        return nullptr;
      }
    } else if (destination != nullptr && Game::Field<std::uint8_t>{kMenuSecondMode}.Read(menu) == 0) {
      void* container = Game::Field<void*>{kMenuContainer}.Read(menu);
      // The direction follows from who owns the item now. A removal that is neither between the
      // player and this menu's container, nor from a container the server replicates, falls
      // through to the game.
      const bool take = owner == container && destination == player;
      const bool put = owner == player && destination == container;
      if ((take || put) && IsServerContainer(*context, container)) {
        auto event = NewRequest(extra);
        const std::uint32_t containerId = Game::FormIdOf(container);
        event.SourceRefId = take ? containerId : 0u;
        event.DestinationRefId = take ? 0u : containerId;
        event.SourceKind = take ? KindOf(container) : std::uint8_t{1};
        event.DestinationKind = take ? std::uint8_t{1} : KindOf(container);
        event.ItemFormId = Game::FormIdOrZero(item);
        event.Count = count;
        event.TransferKind = 2;
        Raise(*context, event);
        Core::Log(Core::kLogDefault, "[Item] asking the server to {} {} of form 0x{:08X} with ref 0x{:08X}",
                  take ? "take" : "put", count, event.ItemFormId, containerId);
        return nullptr;
      }
    }
  }
  return g_removeItem(self, owner, item, flag1, count, extra, flag2, destination, position, rotation, flag3, flag4);
}

// Makes the number of items in this stock transfer known to SplitPaidGold, which needs it to
// divide the payment when the game moves the goods in several parts.
void GAME_CALL MerchantStockTransfer(void* self, void* change, std::int32_t count, void* reference) {
  struct Restore {
    // Saved before the new count is set below and put back on every way out, so a nested call
    // leaves the outer count intact and SplitPaidGold's changes to it end here.
    std::int32_t saved = t_merchantTransferCount;
    ~Restore() { t_merchantTransferCount = saved; }
  } restore;
  t_merchantTransferCount = count;
  g_stockTransfer(self, change, count, reference);
}

// A harvest by the local player becomes a request for one piece if the plant is managed. Returning
// true reports the harvest as done although the game's function did not run; the plant's state
// then comes through SetHarvested.
bool GAME_CALL FloraHarvest(void* self, void* plant, void* harvester) {
  const HookContext* context = g_context.load();
  if (context != nullptr && plant != nullptr && harvester != nullptr && harvester == *kPlayer) {
    auto* flora = context->Controls.FloraControl;
    const std::uint32_t refId = Game::FormIdOf(plant);
    // Three reasons leave the harvest to the game: FloraControl is applying one itself, the plant
    // has the 0x2000 flag, or the plant is not managed.
    if (flora->FloraApplyDepth() == 0 && (Game::Field<std::uint32_t>{kRefFlags}.Read(plant) & kHarvestRequestStopped) == 0 &&
        flora->IsManagedFlora(refId)) {
      // Stored before the event is raised, so that whoever handles the event can already find it.
      flora->StorePendingRef(refId, self);
      auto event = NewRequest(nullptr);
      event.SourceRefId = refId;
      event.ItemFormId = Game::FormIdOrZero(Game::BaseFormOf(plant));
      event.Count = 1;
      event.TransferKind = 5;
      event.SourceKind = 4;
      event.DestinationKind = 1;
      Raise(*context, event);
      Core::Log(Core::kLogDefault, "[Item] asking the server to harvest plant ref 0x{:08X}", refId);
      return true;
    }
  }
  return g_harvest(self, plant, harvester);
}

void GAME_CALL SetHarvested(void* reference, bool harvested) {
  const HookContext* context = g_context.load();
  // Only the lowest bit of the byte counts as the flag.
  bool value = (static_cast<std::uint8_t>(harvested) & 1) != 0;
  if (context != nullptr && reference != nullptr) {
    // A stored state wins over what the game asks for: if the game passes true and the stored
    // value is 0, false is written. Without a stored state the game's value stands.
    const Control::ByteLookup state = context->Controls.FloraControl->TryGetState(Game::FormIdOf(reference));
    if (state.Found) value = state.Value != 0;
  }
  g_setHarvested(reference, value);
}

}  // namespace item_transfer

bool RequestTransferAll(const HookContext& context, void* menu) { return item_transfer::TransferAll(context, menu); }

// Gives a part of a purchase its share of the gold and reduces both totals. For 100 gold and 3
// items taken one by one: 100 / 3 gives 33 and leaves 67 for 2, then 33 and 34 for 1, then the
// last takes all 34. The prices add up to 100 again, with the rounding left to the last part.
std::int32_t SplitPaidGold(std::int32_t& paidGold, std::int32_t& itemsLeft, std::int32_t count) {
  if (itemsLeft > count) {
    // Multiplied before dividing to keep the precision, and in 64 bits because the product of two
    // 32-bit numbers may not fit in 32.
    const auto price = static_cast<std::int32_t>(static_cast<std::int64_t>(count) * paidGold / itemsLeft);
    paidGold -= price;
    itemsLeft -= count;
    return price;
  }
  // The last part takes whatever is left. This also covers a count of 0 items left, as when no
  // stock transfer is running, so there is no division by zero.
  const std::int32_t price = paidGold;
  paidGold = 0;
  itemsLeft = 0;
  return price;
}

HookGroup MakeItemTransferHooks(const HookContext& context) {
  using namespace item_transfer;
  // Set before the hooks are added, so the first call already finds it. Only the address is kept,
  // and the context must outlive the hooks.
  g_context = &context;
  HookGroup group;
  group.AddDetourHook<&PlayerPickUpObject>(Offsets::PlayerPickUpObject, &g_pickUp, HLY_W("PlayerPickUpObject"), true);
  group.AddDetourHook<&PlayerDropObject>(Offsets::PlayerDropObject, &g_drop, HLY_W("PlayerDropObject"), true);
  group.AddDetourHook<&QuantityMenuClick>(Offsets::QuantityMenuClick, &g_quantityClick, HLY_W("QuantityMenuClick"),
                                          true);
  group.AddDetourHook<&InventoryChangesRemoveItem>(Offsets::InventoryChangesRemoveItem, &g_removeItem,
                                                   HLY_W("InventoryChangesRemoveItem"), true);
  group.AddDetourHook<&MerchantStockTransfer>(Offsets::MerchantStockTransfer, &g_stockTransfer,
                                              HLY_W("MerchantStockTransfer"), true);
  group.AddDetourHook<&FloraHarvest>(Offsets::FloraHarvest, &g_harvest, HLY_W("FloraHarvest"), true);
  group.AddDetourHook<&SetHarvested>(Offsets::SetHarvested, &g_setHarvested, HLY_W("SetHarvested"), true);
  return group;
}

}  // namespace Keel::Hooks
