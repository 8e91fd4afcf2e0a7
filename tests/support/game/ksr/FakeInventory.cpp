#include "tests/support/game/ksr/FakeInventory.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "hly/platform.h"

namespace hly::test {

namespace {

std::atomic<FakeInventory*> g_inventory{nullptr};

FakeInventory& Inventory() {
  FakeInventory* inventory = g_inventory.load();
  if (inventory == nullptr) std::abort();
  return *inventory;
}

using List = FakeKsrEngine::ExtraList;

float GAME_CALL ListHealth(void* list) {
  FakeKsrEngine::Current()->Record(FakeInventory::kListHealth);
  const auto* l = static_cast<const List*>(list);
  return l->hasDurability != 0 ? l->durability : -1.0f;
}
float GAME_CALL ListCharge(void* list) {
  FakeKsrEngine::Current()->Record(FakeInventory::kListCharge);
  const auto* l = static_cast<const List*>(list);
  return l->hasCharge != 0 ? l->charge : -1.0f;
}
void GAME_CALL AddItemSlot(void* reference, void* form, void* list, std::int32_t count) {
  Inventory().AddItem(reference, form, list, count);
}
void* GAME_CALL RemoveItemSlot(void* reference, void* form, void* list, std::int32_t count, bool, bool, void*, void*,
                               void*, bool, bool) {
  Inventory().RemoveItem(reference, form, list, count);
  return nullptr;
}
void* GAME_CALL GameFindMenu(std::uint32_t id) { return Inventory().FindMenu(id); }
void* GAME_CALL GameMenuData(void* menu) { return Inventory().MenuDataOf(menu); }
void GAME_CALL GameUpdateMenuItemList(void* owner) { Inventory().UpdateList(owner); }
void GAME_CALL GameRefreshItemMenus() { Inventory().Refresh(); }

std::string Hex(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", id);
  return text;
}
std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}
std::uint32_t IdOf(const void* form) { return FakeKsrEngine::Read<std::uint32_t>(form, FakeKsrEngine::kFormId); }

}  // namespace

FakeInventory::FakeInventory(FakeKsrEngine& engine) : engine_(engine) {
  FakeInventory* expected = nullptr;
  if (!g_inventory.compare_exchange_strong(expected, this)) throw std::logic_error("one fake inventory at a time");
  engine_.SetReferenceVirtual(kAddItemSlot, reinterpret_cast<const void*>(&AddItemSlot));
  engine_.SetReferenceVirtual(kRemoveItemSlot, reinterpret_cast<const void*>(&RemoveItemSlot));
}

FakeInventory::~FakeInventory() { g_inventory.store(nullptr); }

FakeInventory* FakeInventory::Current() { return g_inventory.load(); }

void FakeInventory::Install(GameImageBuilder& image) {
  image.Function(kListHealth, reinterpret_cast<const void*>(&ListHealth));
  image.Function(kListCharge, reinterpret_cast<const void*>(&ListCharge));
  image.Function(kFindMenu, reinterpret_cast<const void*>(&GameFindMenu));
  image.Function(kMenuData, reinterpret_cast<const void*>(&GameMenuData));
  image.Function(kUpdateMenuItemList, reinterpret_cast<const void*>(&GameUpdateMenuItemList));
  image.Function(kRefreshItemMenus, reinterpret_cast<const void*>(&GameRefreshItemMenus));
  gateGlobal_ = image.Global<void*>(kMenuGate, nullptr);
  image.Global<void*>(kMenuListOwner, &listOwner_);
}

void FakeInventory::Note(std::string op) {
  std::lock_guard lock(lock_);
  ops_.push_back(std::move(op));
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

void FakeInventory::AddItem(void* reference, void* form, void* list, std::int32_t count) {
  engine_.Record(0x228);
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
    menus_[id] = 1;
  } else {
    menus_.erase(id);
  }
  if (id == 1008) {
    menuData_[0xA9] = showsList ? 1 : 0;
    FakeKsrEngine::Write<void*>(menuData_, 0x88, showsList ? static_cast<void*>(menuData_) : nullptr);
  }
}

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
  if (owner == &listOwner_) ++listUpdates_;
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
