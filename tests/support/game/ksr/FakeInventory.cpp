/*
 * Plays the game's inventory, equipment, poison and item-menu functions for tests. Free functions
 * placed in the image or in the engine's virtual slots forward to the current FakeInventory, which
 * edits the engine's inventory entries and stacks in place. Changes to items, equipment and poison
 * are noted as short texts that a test collects with TakeOps, while menu refreshes and list
 * updates are only counted. The constructor places the virtual slots, and Install must run before
 * the menu gate can be set.
 */
#include "tests/support/game/ksr/FakeInventory.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "hly/platform.h"

namespace hly::test {

namespace {

// The instance that serves the game's calls. The constructor claims it only when it is empty,
// whereas MakeCurrent replaces whatever is there.
std::atomic<FakeInventory*> g_inventory{nullptr};

FakeInventory& Inventory() {
  FakeInventory* inventory = g_inventory.load();
  if (inventory == nullptr) std::abort();
  return *inventory;
}

using List = FakeKsrEngine::ExtraList;

// A list without durability answers -1, which keeps it apart from an item worn down to 0.
// ListCharge does the same for charge.
float GAME_CALL ListHealth(void* list) {
  FakeKsrEngine::Current()->Record(FakeInventory::kListHealth);
  const auto* l = FakeKsrEngine::Current()->ListAt(list);
  return l->hasDurability != 0 ? l->durability : -1.0f;
}
float GAME_CALL ListCharge(void* list) {
  FakeKsrEngine::Current()->Record(FakeInventory::kListCharge);
  const auto* l = FakeKsrEngine::Current()->ListAt(list);
  return l->hasCharge != 0 ? l->charge : -1.0f;
}
void GAME_CALL AddItemSlot(void* reference, void* form, void* list, std::int32_t count) {
  Inventory().AddItem(reference, form, list, count);
}
// Only reference, form, list and count have an effect; the other arguments are dropped. The null
// result means that no reference is handed back for the removed items.
void* GAME_CALL RemoveItemSlot(void* reference, void* form, void* list, std::int32_t count, bool, bool, void*, void*,
                               void*, bool, bool) {
  Inventory().RemoveItem(reference, form, list, count);
  return nullptr;
}
void* GAME_CALL GameFindMenu(std::uint32_t id) { return Inventory().FindMenu(id); }
void* GAME_CALL GameMenuData(void* menu) { return Inventory().MenuDataOf(menu); }
void GAME_CALL GameUpdateMenuItemList(void* owner) { Inventory().UpdateList(owner); }
void GAME_CALL GameRefreshItemMenus() { Inventory().Refresh(); }

void GAME_CALL GameEquip(void* actor, void* form, std::int32_t count, void*, bool, bool) {
  Inventory().Equip(actor, form, count);
}
bool GAME_CALL GameUnequip(void* actor, void* form, std::int32_t count, void*, bool, bool, bool) {
  return Inventory().Unequip(actor, form, count);
}
void GAME_CALL GamePlayerInventoryChanged();
void GAME_CALL GameCreatureChoose(void*, void*, bool, bool, bool);
void GAME_CALL GameNpcChoose(void*, void*, bool, bool, bool, bool);
void* GAME_CALL GameEquippedWeapon(void* process, std::int32_t) { return Inventory().EquippedWeapon(process); }
void* GAME_CALL GameGetPoison(void* entry) { return Inventory().PoisonOf(entry); }
void GAME_CALL GameClearPoison(void* entry) { Inventory().SetPoison(entry, nullptr); }
void GAME_CALL GameApplyPoison(void* entry, void* poison) { Inventory().SetPoison(entry, poison); }

std::string Hex(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", id);
  return text;
}
// Drops trailing zeros, so 100.0 becomes "100" and the marker for a missing value reads "-1".
std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}
std::uint32_t IdOf(const void* form) { return FakeKsrEngine::Read<std::uint32_t>(form, FakeKsrEngine::kFormId); }

void GAME_CALL GamePlayerInventoryChanged() { Inventory().Note("inventory changed"); }
void GAME_CALL GameCreatureChoose(void*, void*, bool, bool, bool) { Inventory().Note("choose creature"); }
void GAME_CALL GameNpcChoose(void*, void*, bool, bool, bool, bool) { Inventory().Note("choose npc"); }

}  // namespace

FakeInventory::FakeInventory(FakeKsrEngine& engine) : engine_(engine) {
  FakeInventory* expected = nullptr;
  if (!g_inventory.compare_exchange_strong(expected, this)) throw std::logic_error("one fake inventory at a time");
  engine_.SetReferenceVirtual(kAddItemSlot, reinterpret_cast<const void*>(&AddItemSlot));
  engine_.SetReferenceVirtual(kRemoveItemSlot, reinterpret_cast<const void*>(&RemoveItemSlot));
  engine_.SetProcessVirtual(kEquippedWeaponSlot, reinterpret_cast<const void*>(&GameEquippedWeapon));
}

FakeInventory::~FakeInventory() {
  FakeInventory* self = this;
  // Clears the pointer only if it still names this instance, so destroying one inventory does not
  // detach another made current in the meantime.
  g_inventory.compare_exchange_strong(self, nullptr);
}

// Together with ClearCurrent this lets several inventories exist in turn: once the pointer is
// cleared, another can be constructed while the first still lives.
void FakeInventory::MakeCurrent() { g_inventory.store(this); }
void FakeInventory::ClearCurrent() { g_inventory.store(nullptr); }

FakeInventory* FakeInventory::Current() { return g_inventory.load(); }

void FakeInventory::Install(GameImageBuilder& image) {
  image.Function(kListHealth, reinterpret_cast<const void*>(&ListHealth));
  image.Function(kListCharge, reinterpret_cast<const void*>(&ListCharge));
  image.Function(kFindMenu, reinterpret_cast<const void*>(&GameFindMenu));
  image.Function(kMenuData, reinterpret_cast<const void*>(&GameMenuData));
  image.Function(kUpdateMenuItemList, reinterpret_cast<const void*>(&GameUpdateMenuItemList));
  image.Function(kRefreshItemMenus, reinterpret_cast<const void*>(&GameRefreshItemMenus));
  image.Function(kEquip, reinterpret_cast<const void*>(&GameEquip));
  image.Function(kUnequip, reinterpret_cast<const void*>(&GameUnequip));
  image.Function(kPlayerInventoryChanged, reinterpret_cast<const void*>(&GamePlayerInventoryChanged));
  image.Function(kCreatureChoose, reinterpret_cast<const void*>(&GameCreatureChoose));
  image.Function(kNpcChoose, reinterpret_cast<const void*>(&GameNpcChoose));
  image.Function(kGetPoison, reinterpret_cast<const void*>(&GameGetPoison));
  image.Function(kClearPoison, reinterpret_cast<const void*>(&GameClearPoison));
  image.Function(kApplyPoison, reinterpret_cast<const void*>(&GameApplyPoison));
  gateGlobal_ = image.Global<void*>(kMenuGate, nullptr);
  // The game's data handler owns the item list; with the engine's form registry installed (the same
  // global) it is that, else a byte of the fake's own.
  listOwnerObject_ = engine_.FormRegistry() != nullptr ? engine_.FormRegistry() : &listOwner_;
  // UpdateList compares its argument with this same pointer. The choice is made once, so the
  // engine's form registry has to exist before Install if it is to be used.
  image.Global<void*>(kMenuListOwner, listOwnerObject_);
}

void FakeInventory::Note(std::string op) {
  std::lock_guard lock(lock_);
  ops_.push_back(std::move(op));
  // Counts all notes ever made; TakeOps empties the list but leaves this alone. After three notes,
  // a TakeOps and one more note, the list holds one text and OpCount gives 4.
  ++opCount_;
}

std::vector<std::string> FakeInventory::TakeOps() {
  std::lock_guard lock(lock_);
  return std::exchange(ops_, {});
}

std::size_t FakeInventory::OpCount() const {
  std::lock_guard lock(lock_);
  return opCount_;
}

// A form without an entry first gets one with count 0. With a list, its health and charge are
// copied into a new stack on that entry; without one, only the entry's count at offset 8 grows, so
// 2 plus 3 gives 5.
void FakeInventory::AddItem(void* reference, void* form, void* list, std::int32_t count) {
  engine_.Record(0x228);
  // The hook runs before anything is changed and with lock_ not held here, so it sees the
  // inventory as it was before the call.
  if (onItemCall_) onItemCall_();
  void* entry = engine_.FindInventoryChange(reference, form);
  if (entry == nullptr) entry = engine_.AddInventoryChange(reference, form, 0);
  if (list != nullptr) {
    const auto* l = static_cast<const List*>(list);
    const float health = l->hasDurability != 0 ? l->durability : -1.0f;
    const float charge = l->hasCharge != 0 ? l->charge : -1.0f;
    engine_.AddStackToChange(entry, static_cast<std::int16_t>(count), health, charge);
    Note("add " + Hex(IdOf(form)) + " x" + std::to_string(count) + " health " + Number(health) + " charge " +
         Number(charge));
    return;
  }
  FakeKsrEngine::Write<std::int32_t>(entry, 0x8, FakeKsrEngine::ChangeCount(entry) + count);
  Note("add " + Hex(IdOf(form)) + " x" + std::to_string(count));
}

// With a list, only that stack's count shrinks and this method leaves the entry's own count alone.
// Without one, the entry's count shrinks and may fall below zero: removing 2 of a form that had no
// entry leaves -2.
void FakeInventory::RemoveItem(void* reference, void* form, void* list, std::int32_t count) {
  engine_.Record(0x230);
  if (onItemCall_) onItemCall_();
  void* entry = engine_.FindInventoryChange(reference, form);
  if (entry == nullptr) entry = engine_.AddInventoryChange(reference, form, 0);
  if (list != nullptr) {
    auto* l = static_cast<List*>(list);
    l->stackCount = static_cast<std::int16_t>(l->stackCount - count);
    Note("remove " + Hex(IdOf(form)) + " x" + std::to_string(count) + " list");
    return;
  }
  FakeKsrEngine::Write<std::int32_t>(entry, 0x8, FakeKsrEngine::ChangeCount(entry) - count);
  Note("remove " + Hex(IdOf(form)) + " x" + std::to_string(count));
}

void FakeInventory::SetMenuOpen(std::uint32_t id, bool open, bool showsList) {
  std::lock_guard lock(lock_);
  if (open) {
    // The stored value has no meaning; the address of this map element is what FindMenu hands out
    // as the menu. It stays valid until the menu is closed.
    menus_[id] = 1;
  } else {
    menus_.erase(id);
  }
  // Only this menu has data behind it. The pointer at 0x88 leads back to the buffer itself, merely
  // to be non-null while the list is shown. Both fields follow showsList, even when the menu is
  // being closed.
  if (id == 1008) {
    menuData_[0xA9] = showsList ? 1 : 0;
    FakeKsrEngine::Write<void*>(menuData_, 0x88, showsList ? static_cast<void*>(menuData_) : nullptr);
  }
}

// Held or not is told by the pointer at 0x130 of the gate. That field is written before the gate's
// address is stored in the global, so a thread finding the gate there for the first time also
// finds the field set. Releasing clears the field but leaves the global pointing at the gate.
void FakeInventory::SetMenuGateHeld(bool held) {
  FakeKsrEngine::Write<void*>(gate_, 0x130, held ? static_cast<void*>(gate_) : nullptr);
  std::atomic_ref<void*>(*gateGlobal_).store(gate_);
}

void* FakeInventory::FindMenu(std::uint32_t id) {
  engine_.Record(kFindMenu);
  std::lock_guard lock(lock_);
  auto it = menus_.find(id);
  return it == menus_.end() ? nullptr : &it->second;
}

// Open menus share one data buffer, so the argument matters only for being null or not.
void* FakeInventory::MenuDataOf(void* menu) {
  engine_.Record(kMenuData);
  return menu != nullptr ? menuData_ : nullptr;
}

void FakeInventory::Refresh() {
  engine_.Record(kRefreshItemMenus);
  std::lock_guard lock(lock_);
  ++refreshes_;
}

void FakeInventory::UpdateList(void* owner) {
  engine_.Record(kUpdateMenuItemList);
  std::lock_guard lock(lock_);
  // The call is recorded for any owner but counted only for the object Install placed in the
  // global, so a wrong pointer shows up as a missing update.
  if (owner == listOwnerObject_) ++listUpdates_;
}

int FakeInventory::Refreshes() const {
  std::lock_guard lock(lock_);
  return refreshes_;
}

int FakeInventory::ListUpdates() const {
  std::lock_guard lock(lock_);
  return listUpdates_;
}

}  // namespace hly::test

namespace hly::test {

void FakeInventory::Equip(void* actor, void* form, std::int32_t count) {
  // Without a hook the depth is noted as 0. It is read before the entry is touched.
  const std::uint32_t depth = equipDepth_ ? equipDepth_() : 0;
  void* entry = engine_.FindInventoryChange(actor, form);
  if (entry == nullptr) entry = engine_.AddInventoryChange(actor, form, 0);
  void* head = FakeKsrEngine::Read<void*>(entry, 0x0);
  // The entry points to its first node, whose first field is the stack's extra list. Either may be
  // null, in which case a new stack is added below with neither health nor charge.
  void* list = head != nullptr ? FakeKsrEngine::Read<void*>(head, 0x0) : nullptr;
  if (list == nullptr) {
    engine_.AddStackToChange(entry, static_cast<std::int16_t>(count), -1.0f, -1.0f, true);
  } else {
    // The reserved bytes are indexed from offset 12 of the list, so offset 0x13 is index 7.
    // Unequip takes any non-zero value there as equipped. Only the first stack is marked.
    static_cast<List*>(list)->reserved[0x13 - 12] = 0x08;
  }
  Note("equip " + Hex(IdOf(form)) + " x" + std::to_string(count) + " depth " + std::to_string(depth));
}

// Walks all nodes of the entry, with the list at 0 and the next node at 8, and clears every
// equipped mark, whatever the count says. The result is true if at least one was cleared; a form
// without an entry gives false but is still noted.
bool FakeInventory::Unequip(void* actor, void* form, std::int32_t count) {
  void* entry = engine_.FindInventoryChange(actor, form);
  bool any = false;
  for (void* node = entry != nullptr ? FakeKsrEngine::Read<void*>(entry, 0x0) : nullptr; node != nullptr;
       node = FakeKsrEngine::Read<void*>(node, 0x8)) {
    auto* list = FakeKsrEngine::Read<List*>(node, 0x0);
    if (list == nullptr || list->reserved[0x13 - 12] == 0) continue;
    list->reserved[0x13 - 12] = 0;
    any = true;
  }
  Note("unequip " + Hex(IdOf(form)) + " x" + std::to_string(count));
  return any;
}

void FakeInventory::SetEquippedWeapon(void* actor, void* entry) {
  std::lock_guard lock(lock_);
  // Filed under the actor's process, because the virtual slot that asks for the weapon receives
  // the process and not the actor.
  weapons_[engine_.Process(actor)] = entry;
}

void* FakeInventory::EquippedWeapon(void* process) {
  std::lock_guard lock(lock_);
  auto it = weapons_.find(process);
  return it == weapons_.end() ? nullptr : it->second;
}

void* FakeInventory::PoisonOf(void* entry) const {
  std::lock_guard lock(lock_);
  auto it = poisons_.find(entry);
  return it == poisons_.end() ? nullptr : it->second;
}

// Poison is kept in a map beside the entries, not in their memory; a null poison removes it. The
// inner block releases the lock first, since Note takes it again.
void FakeInventory::SetPoison(void* entry, void* poison) {
  {
    std::lock_guard lock(lock_);
    if (poison == nullptr) {
      poisons_.erase(entry);
    } else {
      poisons_[entry] = poison;
    }
  }
  Note(poison == nullptr ? "clear poison" : "poison " + Hex(IdOf(poison)));
}

}  // namespace hly::test
