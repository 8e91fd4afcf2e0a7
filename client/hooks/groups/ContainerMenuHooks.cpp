// A puppet's inventory belongs to the shared world: pickpocketing it becomes a request to the server,
// opening it needs a real pickpocket attempt, closing its menu raises no sneak skill, and the gold a
// merchant pays during a barter is counted for the server instead of added here. KSR thread.
#include <cstring>

#include "client/core/Log.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"
#include "client/hooks/PuppetReferences.h"
#include "client/hooks/groups/ItemTransferHooks.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace container_menu {

namespace Offsets = Game::Offsets;

constexpr std::size_t kFormType = 0x08;
constexpr std::size_t kActorProcess = 0x138;
constexpr std::size_t kActorSecondTable = 0x38;
// A byte offset into the virtual table turned into a slot index: 0x360 / 8 = 108.
constexpr std::size_t kDeadSlot = 0x360 / 8;
// Offsets into the menu's data block. ContainerMenuTransfer is handed that block directly, while
// ContainerMenuClose has to get it from the open menu object first.
constexpr std::size_t kMenuContainer = 0x88, kMenuBarter = 0xA9, kMenuPickpocket = 0xAB;
constexpr std::uint32_t kContainerMenu = 1008;
constexpr std::int32_t kTransferAllAction = 32;
constexpr std::uint32_t kGoldFormId = 0x0000000F;
constexpr std::uint8_t kTypeAmmunition = 34;
constexpr std::uint32_t kSneakSkill = 31;
constexpr std::uint32_t kAmmoFollowUpCode = 11;
constexpr std::uint8_t kTransferPickpocket = 4, kSourceActor = 2, kDestinationLocalPlayer = 1;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameFn<bool(void*)> kIsSneakingUndetected{Offsets::IsSneakingUndetected};
const Game::GameFn<void*(std::uint32_t)> kGetMenuByType{Offsets::GetMenuByType};
// What the menu's data is: the open menu object in, the menu's data block (container at +0x88, its
// barter and pickpocket bytes) out, or null when the menu has none.
const Game::GameFn<std::uint8_t*(void*)> kMenuStateRecord{Offsets::MenuStateRecord};
const Game::GameFn<float(void*)> kExtraValue1{Offsets::StackExtraValue1};
const Game::GameFn<float(void*)> kExtraValue2{Offsets::StackExtraValue2};
const Game::GameFn<void(std::uint8_t*, std::uint8_t*, void*, std::int32_t)> kNotifyWithoutAmmo{
    Offsets::AddItemNotifyWithoutAmmo};
const Game::GameFn<void(void*, std::uint32_t)> kAmmoFollowUp{Offsets::ActorAmmoFollowUp};

using ActivateFn = bool(GAME_CALL*)(void*, void*, void*, bool, void*, std::int32_t);
using TransferFn = void(GAME_CALL*)(void*, std::int32_t, void*);
using CloseFn = void(GAME_CALL*)();
using AdvanceSkillFn = void(GAME_CALL*)(void*, std::uint32_t, std::int32_t, float);
using RemoveFn = void*(GAME_CALL*)(void*, void*, void*, std::int32_t, bool, bool, void*, void*, void*, bool, bool);
using AddNotifyFn = void(GAME_CALL*)(std::uint8_t*, std::uint8_t*, void*, std::int32_t);
ActivateFn g_activate = nullptr;
TransferFn g_transfer = nullptr;
CloseFn g_close = nullptr;
AdvanceSkillFn g_advanceSkill = nullptr;
RemoveFn g_remove = nullptr;
AddNotifyFn g_addNotify = nullptr;
const HookContext* g_context = nullptr;

// The container menu of a puppet is closing on this thread.
thread_local std::int32_t t_puppetContainerCloseDepth = 0;

using Game::Read;

// Gold a merchant pays the player during a barter reaches the player through the server.
bool TallySaleGold(void* actor, std::uint32_t itemFormId, std::int32_t count) {
  // Menu is null outside a running transfer, so gold that reaches the player in some other way is
  // left to the game. A return of true means the caller must skip the game's own handling.
  void* menu = t_containerMenuTransfer.Menu;
  if (menu == nullptr || itemFormId != kGoldFormId || Read<std::uint8_t>(menu, kMenuBarter) == 0 ||
      actor != *kPlayer)
    return false;
  // InventoryChangesRemoveItem takes this sum as the price of the item sold and sets it back to 0,
  // so only gold tallied before that removal counts towards it.
  t_containerMenuTransfer.SaleGold += count;
  return true;
}

// A puppet can be activated only while it is alive, the activator sneaks undetected and the
// puppet's combat flag does not say it has seen anyone. In the other cases the game's activation
// is not run and the result is false. References that are not puppets go straight to the game.
bool GAME_CALL NpcActivate(void* form, void* target, void* activator, bool flag, void* extra, std::int32_t n) {
  // Raised before the checks and held through the game's call, so the whole activation runs with
  // the depth above zero.
  DepthScope resolving(t_pickpocketResolveDepth);
  if (target != nullptr && IsPuppetRef(g_context, target)) {
    const bool dead = Game::VCall<bool>(target, kDeadSlot, false);
    const bool sneaking = activator != nullptr && kIsSneakingUndetected(activator);
    // The flag counts only if an entry was found for this reference and the reference has a puppet
    // base. Without an entry, seen is false and the dead and sneaking checks decide alone.
    const Control::ByteLookup flagOf = g_context->Controls.CombatControl->TryGetRefFlag(Game::FormIdOf(target));
    const bool seen = Game::HasPuppetBase(target) && flagOf.Found && flagOf.Value != 0;
    if (dead || !sneaking || seen) {
      Core::Log(Core::kLogDefault,
                "[Pickpocket] refusing to activate copy 0x{:08X}: dead={} sneakingUndetected={} seenByTarget={}",
                Game::FormIdOf(target), dead, sneaking, seen);
      return false;
    }
  }
  return g_activate(form, target, activator, flag, extra, n);
}

// The take-all action of a server container is the server's; any other transfer runs the game's own,
// whose item removals ask the server one by one where the container is the server's.
void GAME_CALL ContainerMenuTransfer(void* menu, std::int32_t action, void* x) {
  // RequestTransferAll returns true when it has dealt with the action, which includes refusing it.
  // On false the game's own transfer runs below.
  if (action == kTransferAllAction && RequestTransferAll(*g_context, menu)) return;
  // Each transfer starts with both gold tallies at zero. The pick-up, removal and add-notify
  // detours read this value while g_transfer runs, which is how they know the menu they are
  // working for.
  ValueScope<Hooks::ContainerMenuTransfer> transfer(t_containerMenuTransfer, {menu, 0, 0});
  g_transfer(menu, action, x);
}

void GAME_CALL ContainerMenuClose() {
  bool puppet = false;
  // The container is looked up before g_close, while the menu is still open. No open menu, no data
  // block or no container all count as "not a puppet".
  if (void* open = kGetMenuByType(kContainerMenu)) {
    std::uint8_t* data = kMenuStateRecord(open);
    void* container = data != nullptr ? Read<void*>(data, kMenuContainer) : nullptr;
    puppet = container != nullptr && IsPuppetLike(g_context, container);
  }
  if (!puppet) return g_close();
  // The depth has to span the game's close, because PlayerAdvanceSkill checks it for skill gains
  // made inside that call.
  DepthScope closing(t_puppetContainerCloseDepth);
  g_close();
}

void GAME_CALL PlayerAdvanceSkill(void* player, std::uint32_t skill, std::int32_t n, float amount) {
  // Drops only the sneak skill, and only during such a close. Other skills, and sneak gains at
  // other times, reach the game.
  if (skill == kSneakSkill && t_puppetContainerCloseDepth > 0) return;
  g_advanceSkill(player, skill, n, amount);
}

// Turns a removal from a puppet during a pickpocket transfer into a request to the server and
// returns null, so the item stays where it is on this client. The menu is null outside a transfer,
// which leaves all other removals to the game.
void* GAME_CALL PuppetRemoveItem(void* owner, void* item, void* extra, std::int32_t count, bool a, bool b, void* c,
                                 void* d, void* e, bool f, bool g) {
  void* menu = t_containerMenuTransfer.Menu;
  if (menu != nullptr && count > 0 && item != nullptr && owner != nullptr && Read<std::uint8_t>(menu, kMenuPickpocket) != 0 &&
      IsPuppetRef(g_context, owner)) {
    GameEvents::ItemTransferRequestedEvent event{};
    event.SourceRefId = Game::FormIdOf(owner);
    event.ItemFormId = Game::FormIdOf(item);
    event.Count = count;
    // -1 marks a value that is absent because the item came without extra data.
    event.ExtraValue1 = extra != nullptr ? kExtraValue1(extra) : -1.0f;
    event.ExtraValue2 = extra != nullptr ? kExtraValue2(extra) : -1.0f;
    event.TransferKind = kTransferPickpocket;
    event.SourceKind = kSourceActor;
    event.DestinationKind = kDestinationLocalPlayer;
    if (g_context->Events != nullptr)
      g_context->Events->NotifyEcsIfApplicableNoCtx(GameEvents::EventTypeId<GameEvents::ItemTransferRequestedEvent>(),
                                                    &event);
    Core::Log(Core::kLogDefault, "[Pickpocket] asking the server for {} of form 0x{:08X} from ref 0x{:08X}", count,
              event.ItemFormId, event.SourceRefId);
    return nullptr;
  }
  return g_remove(owner, item, extra, count, a, b, c, d, e, f, g);
}

void GAME_CALL ActorAddItemNotify(std::uint8_t* actor, std::uint8_t* item, void* x, std::int32_t count) {
  // The checks below read from both pointers, so a null one goes to the game before any of them.
  if (actor == nullptr || item == nullptr) return g_addNotify(actor, item, x, count);
  if (TallySaleGold(actor, Game::FormIdOf(item), count)) return;
  // An actor whose process pointer is null takes the notify variant without the ammunition count,
  // but only for ammunition. Other item types use the normal path even without a process.
  if (Read<std::uint8_t>(item, kFormType) == kTypeAmmunition && Read<void*>(actor, kActorProcess) == nullptr) {
    Core::Log(Core::kLogDefault, "[CharacterHooks] Skipped ammo-count update for process-less actor 0x{:X}",
              reinterpret_cast<std::uintptr_t>(actor));
    kNotifyWithoutAmmo(actor, item, x, count);
    // The test goes through the actor's second virtual table, so the object pointer passed is the
    // actor's address plus 0x38 and the slot is 0 of that table. The follow-up runs only if it
    // returns true.
    if (Game::VCall<bool>(actor + kActorSecondTable, 0)) kAmmoFollowUp(actor, kAmmoFollowUpCode);
    return;
  }
  g_addNotify(actor, item, x, count);
}

const HookRow kRows[] = {
    HLY_HOOK_ROW(5, NpcActivate, g_activate),
    HLY_HOOK_ROW(6, ContainerMenuTransfer, g_transfer),
    HLY_HOOK_ROW(7, ContainerMenuClose, g_close),
    HLY_HOOK_ROW(8, PlayerAdvanceSkill, g_advanceSkill),
    HLY_HOOK_ROW(9, PuppetRemoveItem, g_remove),
    HLY_HOOK_ROW(13, ActorAddItemNotify, g_addNotify),
};

}  // namespace container_menu

void AddContainerMenuHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last) {
  // Set before the rows are added, because detours here use the pointer without a null check. Only
  // the address is kept, so the context must outlive the hooks.
  container_menu::g_context = &context;
  AddHookRows(group, container_menu::kRows, first, last);
}

}  // namespace Keel::Hooks
