// A value index of one indexed component type: component value -> entity ids, in the order the
// entities gained the value. The store calls it on every add, update, removal and deletion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/ecs/component_index.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

template <class V>
struct HashCodeOf {
  std::size_t operator()(const V& value) const noexcept { return static_cast<std::size_t>(value.GetHashCode()); }
};

template <class T, class V>
class ValueIndex final : public Ecs::AbstractComponentIndex {
 public:
  ValueIndex(Ecs::EntityStore& store, int32_t structIndex) : store_(&store), structIndex_(structIndex) {}

  static std::unique_ptr<Ecs::AbstractComponentIndex> Create(Ecs::EntityStore& store, const Ecs::ComponentType& type) {
    return std::make_unique<ValueIndex>(store, type.structIndex);
  }

  // The entities holding the value, first holder first; null when none does.
  const std::vector<int32_t>* Find(const V& value) const {
    auto it = map_.find(value);
    return it == map_.end() || it->second.empty() ? nullptr : &it->second;
  }

  int32_t Count() const override { return count_; }
  void Add(int32_t id, const void* component) override {
    insert(id, static_cast<const T*>(component)->GetIndexedValue());
    if (structIndex_ < 32) store_->Nodes()[static_cast<size_t>(id)].references |= 1u << structIndex_;
  }
  void Update(int32_t id, const void* component, Ecs::StructHeap& heap) override {
    const V old = static_cast<Ecs::ComponentHeap&>(heap).StashAs<T>().GetIndexedValue();
    const V now = static_cast<const T*>(component)->GetIndexedValue();
    if (old == now) return;
    erase(id, old);
    insert(id, now);
  }
  void Remove(int32_t id, Ecs::StructHeap& heap) override {
    erase(id, static_cast<Ecs::ComponentHeap&>(heap).StashAs<T>().GetIndexedValue());
    if (structIndex_ < 32) store_->Nodes()[static_cast<size_t>(id)].references &= ~(1u << structIndex_);
  }
  void RemoveEntityFromIndex(int32_t id, Ecs::Archetype& archetype, int32_t compIndex) override {
    erase(id, archetype.TypedHeap(structIndex_)->Components<T>()[compIndex].GetIndexedValue());
  }
  std::string ToString() const override { return "ValueIndex count: " + std::to_string(count_); }

 private:
  void insert(int32_t id, const V& value) {
    map_[value].push_back(id);
    ++count_;
  }
  void erase(int32_t id, const V& value) {
    auto it = map_.find(value);
    if (it == map_.end()) return;
    auto& ids = it->second;
    auto pos = std::find(ids.begin(), ids.end(), id);
    if (pos == ids.end()) return;
    ids.erase(pos);
    --count_;
    if (ids.empty()) map_.erase(it);
  }

  Ecs::EntityStore* store_;
  int32_t structIndex_;
  int32_t count_ = 0;
  std::unordered_map<V, std::vector<int32_t>, HashCodeOf<V>> map_;
};

// The index of T in a store; null while the schema gives T no index factory.
template <class T, class V>
ValueIndex<T, V>* valueIndexOf(Ecs::EntityStore& store) {
  return static_cast<ValueIndex<T, V>*>(store.GetComponentIndex(Ecs::StructInfo<T>::Index()));
}

// Query condition: the entities whose T holds one value.
template <class T, class V>
class HasValueCondition final : public Ecs::ValueCondition {
 public:
  explicit HasValueCondition(V value) : value_(value) {}
  void AddMatchingEntities(Ecs::EntityStore& store, std::vector<int32_t>& ids) override {
    if (auto* index = valueIndexOf<T, V>(store)) {
      if (const auto* holders = index->Find(value_)) ids.insert(ids.end(), holders->begin(), holders->end());
    }
  }

 private:
  V value_;
};

}  // namespace Halyard::Relay

// Gives T a value index in every store: place in the header that declares T.
#define HLY_VALUE_INDEX(T, V)                                                            \
  template <>                                                                            \
  struct Halyard::Relay::Ecs::IndexFactoryFor<T, V, false> {                             \
    static constexpr Halyard::Relay::Ecs::IndexFactory value = &Halyard::Relay::ValueIndex<T, V>::Create; \
  };
