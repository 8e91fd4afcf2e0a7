// The older engine's item calls over the fake engine's inventory changes: a reference's add and
// remove virtuals, the extra data list's health and charge, and the item menus with their gate.
// Construct before the engine's Install (it sets the reference virtuals) and Install before the
// image is sealed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/game/ksr/FakeKsrEngine.h"

namespace hly::test {

class FakeInventory {
 public:
  static constexpr std::uint64_t kListHealth = 0x66175D0;
  static constexpr std::uint64_t kListCharge = 0x6617200;
  static constexpr std::uint64_t kFindMenu = 0x66F1F80;
  static constexpr std::uint64_t kMenuData = 0x66F1F30;
  static constexpr std::uint64_t kUpdateMenuItemList = 0x6626FF0;
  static constexpr std::uint64_t kRefreshItemMenus = 0x675C060;
  static constexpr std::uint64_t kMenuGate = 0x941F808;
  static constexpr std::uint64_t kMenuListOwner = 0x9480018;
  static constexpr std::size_t kAddItemSlot = 69;
  static constexpr std::size_t kRemoveItemSlot = 70;
  static constexpr std::uint8_t kTypeLeveledItem = 43;
  static constexpr std::uint64_t kEquip = 0x65AA960;
  static constexpr std::uint64_t kUnequip = 0x65CBD90;
  static constexpr std::uint64_t kPlayerInventoryChanged = 0x676EBF0;
  static constexpr std::uint64_t kCreatureChoose = 0x6841B90;
  static constexpr std::uint64_t kNpcChoose = 0x6847230;
  static constexpr std::uint64_t kGetPoison = 0x663FAC0;
  static constexpr std::uint64_t kClearPoison = 0x66471A0;
  static constexpr std::uint64_t kApplyPoison = 0x6648FE0;
  static constexpr std::size_t kEquippedWeaponSlot = 64;

  explicit FakeInventory(FakeKsrEngine& engine);
  ~FakeInventory();
  FakeInventory(const FakeInventory&) = delete;
  FakeInventory& operator=(const FakeInventory&) = delete;
  // After the engine's InstallWorldForms when both are used: the item list's owner is then the
  // engine's form registry, which the game keeps at the same global.
  void Install(GameImageBuilder& image);

  // Equipping marks the form's first extra list worn (making one of `count` items when it has none);
  // unequipping clears the worn bits of all its lists. Both, the choice of worn items and the player's
  // inventory note are in the ops: "equip 0x... x1 depth 1", "unequip 0x... x1", "choose npc",
  // "choose creature", "inventory changed".
  // The equipped weapon of an actor is the inventory-changes entry of the form (null: none).
  void SetEquippedWeapon(void* actor, void* entry);
  // The poison on an entry (the fake keeps it beside the entry): null when none.
  void* PoisonOf(void* entry) const;
  // Answer of the equip depth the caller wants noted with every equip.
  void OnEquipDepth(std::function<std::uint32_t()> fn) { equipDepth_ = std::move(fn); }
  void Equip(void* actor, void* form, std::int32_t count);
  bool Unequip(void* actor, void* form, std::int32_t count);
  void* EquippedWeapon(void* process);
  void SetPoison(void* entry, void* poison);

  // What the add and remove virtuals did: "add 0x... x2", "add 0x... x1 health 75 charge -1",
  // "remove 0x... x3", "remove 0x... x1 list" (from a stack with an extra list).
  std::vector<std::string> TakeOps();
  std::size_t OpCount() const;
  // Called inside every add and remove, on the calling thread: the game's item hooks re-entering.
  void OnItemCall(std::function<void()> fn) { onItemCall_ = std::move(fn); }

  // Menus by id: open ones answer the lookup; menu 1008's data shows a list when told.
  void SetMenuOpen(std::uint32_t id, bool open, bool showsList = false);
  void SetMenuGateHeld(bool held);
  int Refreshes() const;
  int ListUpdates() const;

  // A reference's item count by stack, as the census would see it: (form id, health, charge) -> count.
  static FakeInventory* Current();
  // Taking turns beside another player's inventory, as the engines do.
  void MakeCurrent();
  static void ClearCurrent();
  void AddItem(void* reference, void* form, void* list, std::int32_t count);
  void RemoveItem(void* reference, void* form, void* list, std::int32_t count);
  void* FindMenu(std::uint32_t id);
  void* MenuDataOf(void* menu);
  void Refresh();
  void UpdateList(void* owner);
  void Note(std::string op);

 private:

  FakeKsrEngine& engine_;
  mutable std::mutex lock_;
  std::vector<std::string> ops_;
  std::size_t opCount_ = 0;
  std::function<void()> onItemCall_;
  std::map<std::uint32_t, std::uint8_t> menus_;  // open menu id -> a byte standing for the menu
  std::uint8_t menuData_[0x100] = {};
  std::uint8_t gate_[0x140] = {};
  void** gateGlobal_ = nullptr;
  std::uint8_t listOwner_ = 0;
  void* listOwnerObject_ = nullptr;
  int refreshes_ = 0;
  std::function<std::uint32_t()> equipDepth_;
  std::map<const void*, void*> weapons_;  // process -> entry
  std::map<const void*, void*> poisons_;  // entry -> poison form
  int listUpdates_ = 0;
};

}  // namespace hly::test
