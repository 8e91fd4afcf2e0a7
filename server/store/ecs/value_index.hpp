// Value indexes of indexed component types and the link index of components whose value is an
// entity. Include this header wherever an indexed type is registered: it defines the index
// factories the registrar records.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "server/core/shrink_capacity.hpp"
#include "server/store/ecs/component_index.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay::Ecs {

namespace detail {
// std::hash when the value type has one, else its own GetHashCode().
template <class V>
struct IndexValueHash {
  size_t operator()(const V& value) const {
    if constexpr (requires { std::hash<V>{}(value); }) {
      return std::hash<V>{}(value);
    } else {
      return static_cast<size_t>(value.GetHashCode());
    }
  }
};

// Reference-like values may be null; a null value is listed apart from the map.
template <class V>
bool isNullValue(const V& value) {
  if constexpr (std::is_pointer_v<V>) {
    return value == nullptr;
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return false;
  }
}

[[noreturn]] void throwIndexedValueNotFound(const std::string& componentName);
[[noreturn]] void throwExpectIds();
}  // namespace detail

// The indexed value of a component: what its GetIndexedValue() returns.
template <class T>
using IndexedValueOf = std::remove_cvref_t<decltype(std::declval<const T&>().GetIndexedValue())>;

// Common state of every index: its store, type and bit in the nodes' `references`.
class ComponentIndexBase : public AbstractComponentIndex {
 public:
  ComponentIndexBase(EntityStore& store, const ComponentType& type, const char* className)
      : store_(&store),
        componentType_(&type),
        structIndex_(type.structIndex),
        indexBit_(type.structIndex < 32 ? 1u << type.structIndex : 0u),
        className_(className) {}

  const ComponentType& GetComponentType() const { return *componentType_; }
  int32_t StructIndex() const { return structIndex_; }
  uint32_t IndexBit() const { return indexBit_; }
  std::string ToString() const override {
    return componentType_->name + " - " + className_ + " count: " + std::to_string(Count());
  }
  size_t ReleaseUnusedMemory() override { return idHeap_.ReleaseEmptyPools(); }

 protected:
  EntityNode& node(int32_t id) { return store_->Nodes()[static_cast<size_t>(id)]; }
  // Whether the index may list the entity: its bit is set, or the index has no bit to tell.
  bool listed(int32_t id) { return indexBit_ == 0 || (node(id).references & indexBit_) != 0; }
  static bool contains(const IdArray& ids, int32_t id, IdArrayHeap& heap, SingleIdRing& ring) {
    return indexOf(ids, id, heap, ring) >= 0;
  }
  static int32_t indexOf(const IdArray& ids, int32_t id, IdArrayHeap& heap, SingleIdRing& ring) {
    if (ids.count == 1) return ids.start == id ? 0 : -1;
    const auto span = IdArrayExtensions::GetIds(ids, heap, ring);
    for (size_t i = 0; i < span.size(); ++i) {
      if (span[i] == id) return static_cast<int32_t>(i);
    }
    return -1;
  }
  // The stored value of a listed entity; null when the entity is gone or lacks the component.
  const void* rowOf(int32_t id) const {
    const auto nodes = store_->Nodes();
    if (id <= 0 || id >= static_cast<int32_t>(nodes.size()) || !nodes[static_cast<size_t>(id)].archetype) return nullptr;
    const EntityNode& n = nodes[static_cast<size_t>(id)];
    auto* heap = static_cast<ComponentHeap*>(n.archetype->heapMap[structIndex_]);
    return heap ? heap->Row(n.compIndex) : nullptr;
  }
  // Calls fn(id, row) for every entity of the store that has the component.
  template <class F>
  void forEachRow(F&& fn) const {
    for (int32_t a = 0; a < store_->ArchetypeCount(); ++a) {
      Archetype& archetype = store_->GetArchetypeAt(a);
      auto* heap = static_cast<ComponentHeap*>(archetype.heapMap[structIndex_]);
      if (!heap) continue;
      for (int32_t row = 0; row < archetype.entityCount; ++row) fn(archetype.entityIds[row], heap->Row(row));
    }
  }
  // Calls fn(id) for every id of the list.
  template <class F>
  void forEachId(const IdArray& ids, F&& fn) const {
    if (ids.count == 0) return;
    if (ids.count == 1) {
      fn(ids.start);
      return;
    }
    for (const int32_t id : IdArrayExtensions::GetIds(ids, idHeap_, ring_)) fn(id);
  }
  static std::string staleEntry(int32_t id) { return "entity " + std::to_string(id); }

  Entities view(const IdArray& ids) {
    if (ids.count == 0) return {};
    if (ids.count == 1) return Entities::Single(store_, ids.start);
    const IdArrayPool* pool = idHeap_.GetPool(idArrayPoolIndex(ids.count));
    if (!pool || pool->Ids() == nullptr) detail::throwExpectIds();
    return Entities(store_, pool->Ids(), ids.start, ids.count);
  }

  EntityStore* store_;
  const ComponentType* componentType_;
  int32_t structIndex_;
  uint32_t indexBit_;
  const char* className_;
  mutable IdArrayHeap idHeap_;
  mutable SingleIdRing ring_;
};

template <class V>
class GenericComponentIndex : public ComponentIndexBase {
 public:
  using ComponentIndexBase::ComponentIndexBase;
  // The entities whose value equals `value`; empty when none.
  virtual Entities operator[](const V& value) = 0;
};

// Map value -> ids. Nullable values (pointers, optionals) keep their null list apart.
template <class T, class V, bool Nullable>
class BasicValueIndex : public GenericComponentIndex<V> {
  using Base = GenericComponentIndex<V>;

 public:
  BasicValueIndex(EntityStore& store, const ComponentType& type, const char* className)
      : Base(store, type, className) {}

  int32_t Count() const override {
    return static_cast<int32_t>(map_.size()) + (nullIds_.count > 0 ? 1 : 0);
  }
  size_t ReleaseUnusedMemory() override { return Base::ReleaseUnusedMemory() + Core::ShrinkSparseBuckets(map_); }

  Entities operator[](const V& value) override {
    if (Nullable && detail::isNullValue(value)) return this->view(nullIds_);
    auto it = map_.find(value);
    return it == map_.end() ? Entities{} : this->view(it->second);
  }

  void Add(int32_t id, const void* component) override { addValue(id, valueOf(component)); }

  void Update(int32_t id, const void* component, StructHeap& heap) override {
    const V oldValue = valueOf(static_cast<ComponentHeap&>(heap).Stash());
    const V newValue = valueOf(component);
    if (oldValue == newValue) return;
    removeValue(id, oldValue);
    addValue(id, newValue);
  }

  void Remove(int32_t id, StructHeap& heap) override {
    removeValue(id, valueOf(static_cast<ComponentHeap&>(heap).Stash()));
  }

  void RemoveEntityFromIndex(int32_t id, Archetype& archetype, int32_t compIndex) override {
    const V value = valueOf(static_cast<ComponentHeap*>(archetype.heapMap[this->structIndex_])->Row(compIndex));
    if (Nullable && detail::isNullValue(value)) {
      const int32_t at = this->indexOf(nullIds_, id, this->idHeap_, this->ring_);
      if (at >= 0) IdArrayExtensions::RemoveAt(nullIds_, at, this->idHeap_, false);
      this->node(id).references &= ~this->indexBit_;
      return;
    }
    int32_t at = -1;
    const auto it = locate(id, value, at);
    removeAt(it, at);
    this->node(id).references &= ~this->indexBit_;
  }

  void CheckEntityInIndex(int32_t id, Archetype& archetype, int32_t compIndex) override {
    const V value = valueOf(static_cast<ComponentHeap*>(archetype.heapMap[this->structIndex_])->Row(compIndex));
    if (Nullable && detail::isNullValue(value)) return;
    int32_t at = -1;
    locate(id, value, at);
  }

  std::string FindStaleEntry() const override {
    std::string stale;
    // Every listed id must still hold the value it is listed under...
    for (const auto& entry : map_) {
      const V& value = entry.first;
      this->forEachId(entry.second, [&](int32_t id) {
        const void* row = this->rowOf(id);
        if (stale.empty() && (!row || !(valueOf(row) == value))) stale = this->staleEntry(id);
      });
    }
    this->forEachId(nullIds_, [&](int32_t id) {
      const void* row = this->rowOf(id);
      if (stale.empty() && (!row || !detail::isNullValue(valueOf(row)))) stale = this->staleEntry(id);
    });
    // ...and every entity with the component must be listed under its value.
    this->forEachRow([&](int32_t id, const void* row) {
      if (!stale.empty()) return;
      const V value = valueOf(row);
      const IdArray* ids = nullptr;
      if (Nullable && detail::isNullValue(value)) {
        ids = &nullIds_;
      } else if (const auto it = map_.find(value); it != map_.end()) {
        ids = &it->second;
      }
      if (!ids || !this->contains(*ids, id, this->idHeap_, this->ring_)) stale = this->staleEntry(id);
    });
    return stale;
  }

 private:
  using Map = std::unordered_map<V, IdArray, detail::IndexValueHash<V>>;

  static V valueOf(const void* component) { return static_cast<const T*>(component)->GetIndexedValue(); }

  // The entry listing the entity under the value; the "not found" error when it is not there.
  typename std::unordered_map<V, IdArray, detail::IndexValueHash<V>>::iterator locate(int32_t id, const V& value,
                                                                                        int32_t& at) {
    auto it = map_.find(value);
    at = it == map_.end() ? -1 : this->indexOf(it->second, id, this->idHeap_, this->ring_);
    if (at < 0) detail::throwIndexedValueNotFound(this->componentType_->name);
    return it;
  }

  void addValue(int32_t id, const V& value) {
    IdArray& ids = (Nullable && detail::isNullValue(value)) ? nullIds_ : map_[value];
    // Only an entity this index lists already (its bit set) can be in the entry: skip the scan.
    if (this->listed(id) && this->contains(ids, id, this->idHeap_, this->ring_)) return;
    this->node(id).references |= this->indexBit_;
    IdArrayExtensions::Add(ids, id, this->idHeap_);
  }

  void removeValue(int32_t id, const V& value) {
    if (Nullable && detail::isNullValue(value)) {
      const int32_t at = this->indexOf(nullIds_, id, this->idHeap_, this->ring_);
      if (at < 0) return;
      this->node(id).references &= ~this->indexBit_;
      IdArrayExtensions::RemoveAt(nullIds_, at, this->idHeap_, false);
      return;
    }
    auto it = map_.find(value);
    if (it == map_.end()) return;
    const int32_t at = this->indexOf(it->second, id, this->idHeap_, this->ring_);
    if (at < 0) return;
    this->node(id).references &= ~this->indexBit_;
    removeAt(it, at);
  }

  void removeAt(typename Map::iterator it, int32_t at) {
    if (it->second.count == 1) {
      map_.erase(it);
    } else {
      IdArrayExtensions::RemoveAt(it->second, at, this->idHeap_, false);
    }
  }

  Map map_;
  IdArray nullIds_;
};

template <class T, class V>
class ValueStructIndex final : public BasicValueIndex<T, V, false> {
 public:
  ValueStructIndex(EntityStore& store, const ComponentType& type)
      : BasicValueIndex<T, V, false>(store, type, "ValueStructIndex") {}
};

template <class T, class V>
class ValueClassIndex final : public BasicValueIndex<T, V, true> {
 public:
  ValueClassIndex(EntityStore& store, const ComponentType& type)
      : BasicValueIndex<T, V, true>(store, type, "ValueClassIndex") {}
};

// The link index of a component whose value is an entity of the same store: target id -> the ids of
// the entities linking to it. Targets carry this index's bit in their node's `isLinked`, so that
// deleting a target drops the links to it. A link to no entity or to a dead one is not listed.
class EntityIndexBase : public GenericComponentIndex<Entity> {
 public:
  EntityIndexBase(EntityStore& store, const ComponentType& type)
      : GenericComponentIndex<Entity>(store, type, "EntityIndex") {}

  int32_t Count() const override { return static_cast<int32_t>(map_.size()); }
  size_t ReleaseUnusedMemory() override {
    return GenericComponentIndex<Entity>::ReleaseUnusedMemory() + Core::ShrinkSparseBuckets(map_);
  }
  Entities operator[](const Entity& target) override;
  void RemoveEntityFromIndex(int32_t id, Archetype& archetype, int32_t compIndex) override;
  void CheckEntityInIndex(int32_t id, Archetype& archetype, int32_t compIndex) override;
  std::string FindStaleEntry() const override;
  // The target is being deleted: its linking entities keep their component (now naming a dead
  // entity) but leave the index.
  void RemoveIncomingLinks(int32_t targetId) override;

 protected:
  virtual Entity valueOf(const void* component) const = 0;
  void addValue(int32_t id, const Entity& target);
  void removeValue(int32_t id, const Entity& target);
  bool isListedTarget(const Entity& target) const;
  // The entry listing the entity under its link target; the "not found" error when it is not there.
  std::unordered_map<int32_t, IdArray>::iterator locate(int32_t id, Archetype& archetype, int32_t compIndex,
                                                         int32_t& at);
  // Where the entity sits in the entry, -1 when it is not there: the position kept for it, checked
  // against the entry (a scan only should that ever miss).
  int32_t positionOf(const IdArray& ids, int32_t id);
  void append(IdArray& ids, int32_t id);
  // Removes the entry's id at `at`, keeping the positions of the ids that moved.
  void removeAt(IdArray& ids, int32_t at);

  std::unordered_map<int32_t, IdArray> map_;
  // By entity id, its position in the entry it is listed in: a scope's members are one entry, and
  // finding a leaving member by a scan of tens of thousands made a large departure quadratic.
  std::vector<int32_t> positions_;
};

template <class T>
class EntityIndex final : public EntityIndexBase {
 public:
  using EntityIndexBase::EntityIndexBase;

  void Add(int32_t id, const void* component) override { addValue(id, valueOf(component)); }
  void Update(int32_t id, const void* component, StructHeap& heap) override {
    const Entity oldValue = valueOf(static_cast<ComponentHeap&>(heap).Stash());
    const Entity newValue = valueOf(component);
    if (oldValue == newValue) return;
    removeValue(id, oldValue);
    addValue(id, newValue);
  }
  void Remove(int32_t id, StructHeap& heap) override {
    removeValue(id, valueOf(static_cast<ComponentHeap&>(heap).Stash()));
  }

 private:
  Entity valueOf(const void* component) const override {
    return static_cast<const T*>(component)->GetIndexedValue();
  }
};

// ---- factories ---------------------------------------------------------------------------------

template <class Index>
std::unique_ptr<AbstractComponentIndex> createIndex(EntityStore& store, const ComponentType& type) {
  return std::make_unique<Index>(store, type);
}

// Index class by value type: an entity -> EntityIndex; a reference-like value -> ValueClassIndex;
// any other value -> ValueStructIndex. A type may name its own class through `using IndexClass`.
template <class T, class V, bool ClassValue>
struct IndexFactoryFor {
  static constexpr IndexFactory make() {
    if constexpr (requires { typename T::IndexClass; }) {
      return &createIndex<typename T::IndexClass>;
    } else if constexpr (std::is_same_v<V, Entity>) {
      return &createIndex<EntityIndex<T>>;
    } else if constexpr (ClassValue) {
      return &createIndex<ValueClassIndex<T, V>>;
    } else {
      return &createIndex<ValueStructIndex<T, V>>;
    }
  }
  static constexpr IndexFactory value = make();
};

// ---- access ------------------------------------------------------------------------------------

struct IndexExtensions {
  // The typed index of T in the store (created on first use).
  template <class T, class V = IndexedValueOf<T>>
  static GenericComponentIndex<V>& ComponentIndex(EntityStore& store) {
    AbstractComponentIndex* index = store.GetComponentIndex(StructInfo<T>::Index());
    if (!index) {
      throw InvalidOperationException("component type " + std::string(typeName<T>()) + " is not indexed");
    }
    return static_cast<GenericComponentIndex<V>&>(*index);
  }

  // The entities with T's indexed value equal to `value`.
  template <class T, class V>
  static Entities GetEntitiesWithComponentValue(EntityStore& store, const V& value) {
    return ComponentIndex<T, IndexedValueOf<T>>(store)[IndexedValueOf<T>(value)];
  }

  // The entities whose link component T points at `entity`, in the index's order.
  template <class T>
  static Entities GetIncomingLinks(const Entity& entity) {
    if (!entity.Store()) throw EntityStore::EntityNullException(entity.Id);
    return ComponentIndex<T, Entity>(*entity.Store())[entity];
  }
};

// Query condition: entities whose T has the indexed value `value`.
template <class T, class V = IndexedValueOf<T>>
class HasValueCondition final : public ValueCondition {
 public:
  explicit HasValueCondition(V value) : value_(std::move(value)) {}

  void AddMatchingEntities(EntityStore& store, std::vector<int32_t>& ids) override {
    const Entities entities = IndexExtensions::ComponentIndex<T, V>(store)[value_];
    // An index lists each entity once per value, so only ids from earlier conditions can repeat;
    // checking against them alone keeps a single condition linear in its entity count.
    const size_t earlier = ids.size();
    ids.reserve(earlier + static_cast<size_t>(entities.Count()));
    for (int32_t i = 0; i < entities.Count(); ++i) {
      const int32_t id = entities.IdAt(i);
      const auto earlierEnd = ids.begin() + static_cast<std::ptrdiff_t>(earlier);
      if (earlier == 0 || std::find(ids.begin(), earlierEnd, id) == earlierEnd) ids.push_back(id);
    }
  }
  const V& Value() const { return value_; }

 private:
  V value_;
};

template <class T, class V>
std::shared_ptr<ValueCondition> hasValue(V value) {
  return std::make_shared<HasValueCondition<T, IndexedValueOf<T>>>(IndexedValueOf<T>(std::move(value)));
}

}  // namespace Halyard::Relay::Ecs
