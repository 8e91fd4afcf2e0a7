// The stack machinery the container and equipment controls share: the identity of a stack of items,
// the census of a reference's stacks and the budgeted reconciliation towards a desired census.
// Everything but the key runs on the KSR thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Keel::Control {

// -1.0 in health or charge: the stack carries no such instance value.
struct ItemStackKey {
  std::uint32_t FormId = 0;
  float Health = -1.0f;
  float Charge = -1.0f;
  bool HasInstanceValues() const { return Health != -1.0f || Charge != -1.0f; }
  friend bool operator==(const ItemStackKey& a, const ItemStackKey& b) {
    return a.FormId == b.FormId && a.Health == b.Health && a.Charge == b.Charge;
  }
};

struct ItemStackKeyHash {
  std::size_t operator()(const ItemStackKey& key) const {
    const std::size_t h = std::hash<std::uint32_t>{}(key.FormId) * 31 + std::hash<float>{}(key.Health);
    return h * 31 + std::hash<float>{}(key.Charge);
  }
};

struct PresentStack {
  std::int32_t Count = 0;
  std::int32_t WornCount = 0;
  void* FirstExtraList = nullptr;
};

struct StackRekey {
  ItemStackKey From;
  ItemStackKey To;
};

// A hash table keyed by ItemStackKey that keeps its storage across Clear, so a census repeated every
// KSR tick allocates nothing once it has seen its largest reference. Iteration is in insertion order;
// an erased entry stays as a hole until the next Clear.
template <typename V>
class StackTable {
 public:
  struct Entry {
    ItemStackKey Key;
    V Value;
    bool Live;
  };

  void Clear() {
    entries_.clear();
    live_ = 0;
    std::fill(index_.begin(), index_.end(), kEmpty);
  }
  std::size_t Size() const { return live_; }
  bool Empty() const { return live_ == 0; }

  V* Find(const ItemStackKey& key) {
    const std::int32_t at = Slot(key);
    if (at < 0 || index_[static_cast<std::size_t>(at)] == kEmpty) return nullptr;
    Entry& e = entries_[static_cast<std::size_t>(index_[static_cast<std::size_t>(at)])];
    return e.Live ? &e.Value : nullptr;
  }
  const V* Find(const ItemStackKey& key) const { return const_cast<StackTable*>(this)->Find(key); }
  bool Contains(const ItemStackKey& key) const { return Find(key) != nullptr; }

  // The value under key, default-constructed when absent.
  V& operator[](const ItemStackKey& key) {
    if ((entries_.size() + 1) * 2 > index_.size()) Grow();
    const auto at = static_cast<std::size_t>(Slot(key));
    if (index_[at] != kEmpty) {
      Entry& e = entries_[static_cast<std::size_t>(index_[at])];
      if (!e.Live) {
        e.Live = true;
        e.Value = V{};
        ++live_;
      }
      return e.Value;
    }
    index_[at] = static_cast<std::int32_t>(entries_.size());
    entries_.push_back({key, V{}, true});
    ++live_;
    return entries_.back().Value;
  }

  bool Erase(const ItemStackKey& key) {
    const std::int32_t at = Slot(key);
    if (at < 0 || index_[static_cast<std::size_t>(at)] == kEmpty) return false;
    Entry& e = entries_[static_cast<std::size_t>(index_[static_cast<std::size_t>(at)])];
    if (!e.Live) return false;
    e.Live = false;
    --live_;
    return true;
  }

  template <typename F>
  void ForEach(F&& fn) const {
    for (const Entry& e : entries_) {
      if (e.Live) fn(e.Key, e.Value);
    }
  }

 private:
  static constexpr std::int32_t kEmpty = -1;

  // The index slot holding key, or the empty slot where it would go; -1 without an index.
  std::int32_t Slot(const ItemStackKey& key) const {
    if (index_.empty()) return -1;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = ItemStackKeyHash{}(key) & mask;; i = (i + 1) & mask) {
      const std::int32_t entry = index_[i];
      if (entry == kEmpty || entries_[static_cast<std::size_t>(entry)].Key == key) return static_cast<std::int32_t>(i);
    }
  }
  void Grow() {
    const std::size_t size = index_.empty() ? 64 : index_.size() * 2;
    index_.assign(size, kEmpty);
    entries_.reserve(size / 2);
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      index_[static_cast<std::size_t>(Slot(entries_[n].Key))] = static_cast<std::int32_t>(n);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::int32_t> index_;
  std::size_t live_ = 0;
};

using PresentStacks = StackTable<PresentStack>;
using DesiredStacks = StackTable<std::int32_t>;

// What the reconciliation does with a present stack that is not desired but has worn items: the
// container leaves it (null), the equipment control unequips it. Called with (reference, form, stack).
using WornStackPolicy = std::function<void(void* reference, void* form, const PresentStack& stack)>;

// The scratch space of one census and reconciliation; kept by the caller between passes.
struct StackScratch {
  PresentStacks Present;
  DesiredStacks Desired;
  std::vector<StackRekey> Plan;
  std::vector<std::pair<ItemStackKey, std::int32_t>> Removable, Wanted;
  // The census's forms already counted (by form id), so the base container's walk stays linear.
  StackTable<std::uint8_t> Seen;
};

// The game's answers the census and reconciliation rely on (KSR thread); the look-ups by id and the
// form ids are engine/game/KsrForms.h's.
namespace Stacks {
// The reference's inventory-changes list head node ({entry, next}), or null.
void* InventoryChangeNodes(void* reference);
// An extra data list's item count, health and charge (-1.0: none).
std::int16_t ListCount(void* list);
float ListHealth(void* list);
float ListCharge(void* list);
bool ListWorn(const void* list);
}  // namespace Stacks

// Fills scratch.Present (cleared by the caller).
void KsrCollectPresentStacks(void* reference, StackScratch& scratch);
void PlanInstanceRekeys(StackScratch& scratch);
// Spends budget; answers whether there was nothing at all to do (converged).
bool KsrReconcileStacks(void* reference, StackScratch& scratch, std::int32_t& budget, const WornStackPolicy& worn);

}  // namespace Keel::Control
