/*
 * Brings the stacks held by game references into line with the item lists set for them.
 * SetDesiredItems stores a list and clears its Applied mark; KsrTick then takes the unmarked
 * targets in turn, compares present with desired stacks and spends a shared operation budget on
 * the difference. A mark holds until the list changes, ClearApplyFlag is called or the reference
 * becomes a different object. lock_ is held for the whole tick, so calls that come back through
 * the item hooks during an apply are recognised by thread and skip it.
 */
#include "client/controls/ContainerControl.h"

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;
using Core::kLogDefault;
using Core::Log;

constexpr std::uint32_t kMenuBlockingA = 1001;
constexpr std::uint32_t kMenuBlockingB = 1016;
constexpr std::uint32_t kMenuWithItemList = 1008;
constexpr std::size_t kMenuDataListShown = 0xA9;
constexpr std::size_t kMenuDataList = 0x88;
constexpr std::size_t kGateHeld = 0x130;

const Game::GameFn<void*(std::uint32_t)> kGetMenuByType{Offsets::GetMenuByType};
const Game::GameFn<void*(void*)> kMenuStateRecord{Offsets::MenuStateRecord};
const Game::GameFn<void(void*)> kUpdateMenuItemList{Offsets::UpdateMenuItemList};
const Game::GameFn<void()> kRefreshItemMenus{Offsets::RefreshItemMenus};
const Game::GameGlobal<void*> kMenuGate{Offsets::ItemMenuGate};
const Game::GameGlobal<void*> kMenuListOwner{Offsets::ReferenceCreatorGlobal};

// The control whose KSR tick runs on this thread. The game's item calls it makes come back through
// the item hooks into IsManagedContainer and ClearApplyFlag while the tick holds the lock.
thread_local const ContainerControl* t_applying = nullptr;

// Order counts, and health and charge are compared exactly. The same items in another order are
// treated as a change, which costs one more reconcile pass.
bool SameItems(const std::vector<ContainerItem>& a, const std::vector<ContainerItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].FormId != b[i].FormId || a[i].Count != b[i].Count || a[i].Health != b[i].Health ||
        a[i].Charge != b[i].Charge) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The gate outlives the control: the recurring job finds it through this block, cleared on
// destruction.
ContainerControl::ContainerControl(Core::KsrThreadGate& gate) {
  gate.AddRecurring(jobs_.Job([](ContainerControl& self) { self.KsrTick(); }));
}

ContainerControl::~ContainerControl() = default;

bool ContainerControl::InsideApplyOnThisThread() const { return t_applying == this; }

void ContainerControl::SetDesiredItems(std::uint32_t refId, const std::vector<ContainerItem>& items) {
  std::lock_guard lock(lock_);
  auto [it, created] = targets_.try_emplace(refId);
  ContainerTarget& target = it->second;
  // An unchanged list keeps its Applied mark, so sending it again causes no new work.
  if (!created && SameItems(target.Items, items)) return;
  target.Items = items;
  target.Applied = 0;
}

bool ContainerControl::IsManagedContainer(std::uint32_t refId) {
  // This thread already holds the lock (it is inside the tick's apply): read without taking it.
  if (InsideApplyOnThisThread()) return targets_.count(refId) != 0;
  std::lock_guard lock(lock_);
  return targets_.count(refId) != 0;
}

void ContainerControl::ClearApplyFlag(std::uint32_t refId) {
  // Edits in place and never inserts or erases, since KsrTick may be iterating over targets_ at
  // this moment.
  const auto clear = [&] {
    auto it = targets_.find(refId);
    if (it == targets_.end()) return;
    it->second.Applied = 0;
    // KsrTick writes Applied after the apply returns and would overwrite the 0 set above; this
    // flag carries the clear across.
    if (refId == applyingRef_) clearedDuringApply_ = true;
  };
  if (InsideApplyOnThisThread()) {
    clear();
    return;
  }
  std::lock_guard lock(lock_);
  clear();
}

void ContainerControl::KsrTick() {
  std::lock_guard lock(lock_);
  std::int32_t budget = kTickBudget;
  for (auto& [refId, target] : targets_) {
    // Targets not reached wait for a later tick. If the first needs 20 operations and the second
    // 15, the second gets the remaining 12 now and the rest later.
    if (budget <= 0) break;
    void* reference = Game::ReferenceById(refId);
    if (reference == nullptr) {
      // Forgetting the object makes the list be applied again when the reference comes back, even
      // at the same address.
      target.LastReference = nullptr;
      continue;
    }
    if (target.Applied != 0 && target.LastReference == reference) {
      // Once a target has settled, a later failure to settle is judged and logged afresh.
      target.RanToCompletion = 0;
      target.UnresolvedLogged = 0;
      continue;
    }
    const std::int32_t before = budget;
    t_applying = this;
    applyingRef_ = refId;
    clearedDuringApply_ = false;
    const bool converged = KsrApplyItemOps(reference, target.Items, budget);
    t_applying = nullptr;
    applyingRef_ = 0;
    target.Applied = converged && !clearedDuringApply_ ? 1 : 0;
    target.LastReference = reference;
    const bool spent = budget != before;
    if (spent) {
      // A target that ran through its operations last time and still needs more asks for no
      // further redraw unless it converges; otherwise one that never settles would redraw the
      // menus on every tick.
      if (converged || target.RanToCompletion == 0) refreshPending_.store(1, std::memory_order_relaxed);
      if (target.RanToCompletion != 0 && target.UnresolvedLogged == 0) {
        KsrLogUnresolved(reference);
        target.UnresolvedLogged = 1;
      }
    }
    // Set only when the pass ended with budget to spare, so running out of the 32 operations is
    // not mistaken for a target that cannot settle.
    target.RanToCompletion = spent && budget > 0 ? 1 : 0;
  }
  KsrRefreshMenus();
}

bool ContainerControl::KsrApplyItemOps(void* reference, const std::vector<ContainerItem>& items, std::int32_t& budget) {
  const std::int32_t start = budget;
  scratch_.Present.Clear();
  KsrCollectPresentStacks(reference, scratch_);
  scratch_.Desired.Clear();
  for (const ContainerItem& item : items) {
    // Entries with the same form, health and charge add up: counts of 2 and 3 become one wanted
    // stack of 5.
    if (item.FormId != 0) scratch_.Desired[{item.FormId, item.Health, item.Charge}] += item.Count;
  }
  // A worn stack that is not desired is left alone (it still costs its operation).
  const bool converged = KsrReconcileStacks(reference, scratch_, budget, nullptr);
  if (start != budget) {
    Log(kLogDefault, "[Container] applied {} item ops to ref 0x{:08X}", start - budget, Game::FormIdOrZero(reference));
  }
  return converged;
}

// Reads the scratch stacks left by the KsrApplyItemOps call just made, so it must run before the
// next target overwrites them.
void ContainerControl::KsrLogUnresolved(void* reference) {
  Log(kLogDefault, "[Container] ref 0x{:08X} still needs item ops after applying all of them, stacks before this apply:",
      Game::FormIdOrZero(reference));
  const auto line = [](const ItemStackKey& key, std::int32_t has, std::int32_t wants, bool extra) {
    Log(kLogDefault, "[Container]   form 0x{:08X} health {} charge {} has {} wants {} extra list {}", key.FormId, key.Health,
        key.Charge, has, wants, extra);
  };
  scratch_.Present.ForEach([&](const ItemStackKey& key, const PresentStack& stack) {
    const std::int32_t* wants = scratch_.Desired.Find(key);
    line(key, stack.Count, wants != nullptr ? *wants : 0, stack.FirstExtraList != nullptr);
  });
  scratch_.Desired.ForEach([&](const ItemStackKey& key, std::int32_t wants) {
    // Stacks present in the container were printed by the first pass; this adds the wanted ones
    // that are absent.
    if (!scratch_.Present.Contains(key)) line(key, 0, wants, false);
  });
  void* base = Game::KsrGetBaseContainer(reference);
  // A node holds its item at 0x00 and the next node at 0x08; the extra lists of an entry are
  // chained the same way.
  for (void* node = Stacks::InventoryChangeNodes(reference); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* entry = Game::Read<void*>(node, 0x00);
    void* form = entry != nullptr ? Game::Read<void*>(entry, 0x10) : nullptr;
    if (form == nullptr) continue;
    Log(kLogDefault, "[Container]   entry form 0x{:08X} base {} delta {}", Game::FormIdOrZero(form),
        base != nullptr ? Game::KsrCountInBaseContainer(base, form) : 0, Game::Read<std::int32_t>(entry, 0x08));
    for (void* l = Game::Read<void*>(entry, 0x00); l != nullptr; l = Game::Read<void*>(l, 0x08)) {
      void* list = Game::Read<void*>(l, 0x00);
      if (list == nullptr) continue;
      Log(kLogDefault, "[Container]     list count {} health {} charge {}", Stacks::ListCount(list),
          Stacks::ListHealth(list), Stacks::ListCharge(list));
    }
  }
}

void ContainerControl::KsrRefreshMenus() {
  if (refreshPending_.load(std::memory_order_relaxed) == 0) return;
  // Returning early leaves refreshPending_ set, so the redraw is tried again on the next tick.
  if (kGetMenuByType(kMenuBlockingA) != nullptr || kGetMenuByType(kMenuBlockingB) != nullptr) return;
  void* gate = *kMenuGate;
  if (gate != nullptr && Game::Read<void*>(gate, kGateHeld) != nullptr) return;
  if (void* menu = kGetMenuByType(kMenuWithItemList); menu != nullptr) {
    void* data = kMenuStateRecord(menu);
    if (data != nullptr && Game::Read<std::uint8_t>(data, kMenuDataListShown) != 0 && Game::Read<void*>(data, kMenuDataList) != nullptr) {
      kUpdateMenuItemList(*kMenuListOwner);
    }
  }
  kRefreshItemMenus();
  refreshPending_.store(0, std::memory_order_relaxed);
}

}  // namespace Keel::Control
