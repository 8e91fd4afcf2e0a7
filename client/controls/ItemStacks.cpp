/*
 * Counts the stacks a reference holds and moves them towards a desired set in budgeted steps. The
 * census merges the reference's inventory changes with its base container into scratch.Present.
 * Reconciliation then edits unwanted stacks into missing ones where it can, tops up or trims the
 * desired stacks, and last deals with what is not desired. Added and removed items are not written
 * back to Present, so a further pass needs a fresh census.
 */
#include "client/controls/ItemStacks.h"

#include <cstdlib>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

constexpr std::size_t kFormType = 0x08;
constexpr std::size_t kRefExtraList = 0x90;
constexpr std::uint8_t kInventoryChanges = 26;
constexpr std::uint8_t kTypeLeveledItem = 43;
constexpr std::size_t kListPresence = 0x13;
constexpr std::uint8_t kWornBits = 0x18;
constexpr std::size_t kAddItemSlot = 69;
constexpr std::size_t kRemoveItemSlot = 70;

const Game::GameFn<std::int16_t(void*)> kListCount{Offsets::ExtraListStackCount};
const Game::GameFn<float(void*)> kListHealth{Offsets::StackExtraValue1};
const Game::GameFn<float(void*)> kListCharge{Offsets::StackExtraValue2};

bool IsWorn(const void* list) { return (Game::Read<std::uint8_t>(list, kListPresence) & kWornBits) != 0; }

}  // namespace

namespace Stacks {

std::int16_t ListCount(void* list) { return kListCount(list); }
float ListHealth(void* list) { return kListHealth(list); }
float ListCharge(void* list) { return kListCharge(list); }
bool ListWorn(const void* list) { return IsWorn(list); }

// Walks the reference's extra data to the first node of the inventory-changes type and returns the
// first pointer of its payload. These nodes link at 0x10, unlike the item lists walked below,
// which link at 0x08.
void* InventoryChangeNodes(void* reference) {
  for (void* node = Game::Read<void*>(reference, kRefExtraList); node != nullptr; node = Game::Read<void*>(node, 0x10)) {
    if (Game::Read<std::uint8_t>(node, 0x08) != kInventoryChanges) continue;
    void* changes = Game::Read<void*>(node, 0x18);
    return changes != nullptr ? Game::Read<void*>(changes, 0x00) : nullptr;
  }
  return nullptr;
}

}  // namespace Stacks

void KsrCollectPresentStacks(void* reference, StackScratch& scratch) {
  PresentStacks& present = scratch.Present;
  scratch.Seen.Clear();
  void* base = Game::KsrGetBaseContainer(reference);
  void* changes = Stacks::InventoryChangeNodes(reference);
  for (void* node = changes; node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* entry = Game::Read<void*>(node, 0x00);
    void* form = entry != nullptr ? Game::Read<void*>(entry, 0x10) : nullptr;
    if (form == nullptr) continue;
    const std::uint32_t formId = Game::FormIdOrZero(form);
    // Marked even when the count comes out as zero, so the base walk below does not bring back
    // items the entry has taken away: base 5 with a change of -5 leaves none.
    scratch.Seen[{formId, -1.0f, -1.0f}] = 1;
    const std::int32_t baseCount = base != nullptr ? std::abs(Game::KsrCountInBaseContainer(base, form)) : 0;
    std::int32_t listed = 0;
    for (void* l = Game::Read<void*>(entry, 0x00); l != nullptr; l = Game::Read<void*>(l, 0x08)) {
      void* list = Game::Read<void*>(l, 0x00);
      if (list == nullptr) continue;
      const std::int16_t count = kListCount(list);
      if (count <= 0) continue;
      // Lists with equal health and charge merge into one stack, which keeps the first of them for
      // later edits and removals.
      PresentStack& stack = present[{formId, kListHealth(list), kListCharge(list)}];
      stack.Count += count;
      if (IsWorn(list)) stack.WornCount += count;
      if (stack.FirstExtraList == nullptr) stack.FirstExtraList = list;
      listed += count;
    }
    // The entry holds a change against the base container, not a total. Base 5, change -2 and one
    // listed item give total 3 and a plain remainder of 2; when the lists exceed the total, no
    // remainder is added.
    const std::int32_t total = baseCount + Game::Read<std::int32_t>(entry, 0x08);
    if (total - listed != 0 && listed <= total) present[{formId, -1.0f, -1.0f}].Count += total - listed;
  }
  if (base == nullptr) return;
  for (void* node = Game::Read<void*>(base, 0x10); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* item = Game::Read<void*>(node, 0x00);
    void* form = item != nullptr ? Game::Read<void*>(item, 0x08) : nullptr;
    if (form == nullptr || Game::Read<std::uint8_t>(form, kFormType) == kTypeLeveledItem) continue;
    // A form with a change entry was counted with it; a form listed twice counts once.
    const std::uint32_t formId = Game::FormIdOrZero(form);
    std::uint8_t& seen = scratch.Seen[{formId, -1.0f, -1.0f}];
    if (seen != 0) continue;
    seen = 1;
    const std::int32_t count = Game::KsrCountInBaseContainer(base, form);
    if (count != 0) present[{formId, -1.0f, -1.0f}].Count += std::abs(count);
  }
}

// Pairs an unwanted stack with a missing one of the same form and count, so new health and charge
// can be written to its extra data list instead of removing and adding the item. A present {F, 50,
// -1} of 1 pairs with a desired {F, 40, -1} of 1, but not with a desired count of 2.
void PlanInstanceRekeys(StackScratch& scratch) {
  scratch.Plan.clear();
  scratch.Removable.clear();
  scratch.Wanted.clear();
  scratch.Present.ForEach([&](const ItemStackKey& key, const PresentStack& stack) {
    // Without an extra data list there is nothing to write the new values to.
    if (stack.FirstExtraList != nullptr && !scratch.Desired.Contains(key)) scratch.Removable.emplace_back(key, stack.Count);
  });
  if (scratch.Removable.empty()) return;
  scratch.Desired.ForEach([&](const ItemStackKey& key, std::int32_t count) {
    if (!scratch.Present.Contains(key)) scratch.Wanted.emplace_back(key, count);
  });
  const auto order = [](const std::pair<ItemStackKey, std::int32_t>& a, const std::pair<ItemStackKey, std::int32_t>& b) {
    if (a.first.FormId != b.first.FormId) return a.first.FormId < b.first.FormId;
    if (a.first.Health != b.first.Health) return a.first.Health < b.first.Health;
    return a.first.Charge < b.first.Charge;
  };
  // Table keys are unique, so sorting makes the pairs independent of the order the tables were
  // filled in.
  std::sort(scratch.Removable.begin(), scratch.Removable.end(), order);
  std::sort(scratch.Wanted.begin(), scratch.Wanted.end(), order);
  for (const auto& [key, count] : scratch.Removable) {
    for (auto& wanted : scratch.Wanted) {
      // A taken entry's form id is cleared: no key of a real item has form id 0.
      if (wanted.first.FormId != key.FormId || wanted.second != count) continue;
      scratch.Plan.push_back({key, wanted.first});
      wanted.first.FormId = 0;
      break;
    }
  }
}

namespace {

void RemoveItems(void* reference, void* form, void* list, std::int32_t count) {
  Game::VCall<void*>(reference, kRemoveItemSlot, form, list, count, false, false, static_cast<void*>(nullptr),
                     static_cast<void*>(nullptr), static_cast<void*>(nullptr), false, false);
}

}  // namespace

bool KsrReconcileStacks(void* reference, StackScratch& scratch, std::int32_t& budget, const WornStackPolicy& worn) {
  PlanInstanceRekeys(scratch);
  bool converged = scratch.Plan.empty();
  for (const StackRekey& rekey : scratch.Plan) {
    if (budget < 1) break;
    PresentStack* found = scratch.Present.Find(rekey.From);
    if (found == nullptr) continue;
    // A copy, because inserting under the new key can move the table's entries and leave found
    // dangling. It carries the count and worn count over, so the loops below see the stack as
    // already desired.
    const PresentStack stack = *found;
    scratch.Present.Erase(rekey.From);
    Game::ApplyExtraDataChanges(stack.FirstExtraList, {rekey.From.Health, rekey.From.Charge},
                                {rekey.To.Health, rekey.To.Charge});
    scratch.Present[rekey.To] = stack;
    --budget;
  }
  bool outOfBudget = false;
  scratch.Desired.ForEach([&](const ItemStackKey& key, std::int32_t wanted) {
    if (outOfBudget) return;
    const PresentStack* present = scratch.Present.Find(key);
    // Wanted 5 with 2 present gives 3 to add; wanted 1 with 4 present gives -3, removed as 3.
    const std::int32_t diff = wanted - (present != nullptr ? present->Count : 0);
    if (diff == 0) return;
    // Cleared before the budget and form checks, so a difference that cannot be settled in this
    // pass still reports as work left.
    converged = false;
    if (budget < 1) {
      outOfBudget = true;
      return;
    }
    void* form = Game::LookupForm(key.FormId);
    if (form == nullptr) return;
    if (!key.HasInstanceValues() && Game::AdjustContainerChangeCount(reference, form, diff)) {
      // Met by the change entry's count against the base container.
    } else if (diff > 0) {
      Game::VCall<void>(reference, kAddItemSlot, form, Game::CreateExtraDataList(key.Health, key.Charge), diff);
    } else {
      RemoveItems(reference, form, present != nullptr ? present->FirstExtraList : nullptr, -diff);
    }
    --budget;
  });
  if (outOfBudget) return false;
  bool stopped = false;
  scratch.Present.ForEach([&](const ItemStackKey& key, const PresentStack& stack) {
    if (stopped || scratch.Desired.Contains(key)) return;
    converged = false;
    if (budget < 1) {
      stopped = true;
      return;
    }
    void* form = Game::LookupForm(key.FormId);
    if (form == nullptr) return;
    // One worn item sends the whole stack to the policy instead of removal. The callback runs
    // inside the walk over Present and must not insert into it.
    if (stack.WornCount >= 1) {
      if (worn) worn(reference, form, stack);
    } else if (!key.HasInstanceValues() && Game::AdjustContainerChangeCount(reference, form, -stack.Count)) {
    } else {
      RemoveItems(reference, form, stack.FirstExtraList, stack.Count);
    }
    --budget;
  });
  return converged;
}

}  // namespace Keel::Control
