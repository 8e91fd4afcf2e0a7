// Queries: select entities by component types, tags and indexed values, and walk them archetype by
// archetype in contiguous chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

// Struct indexes of a query's type list, T1 first; at most 10.
struct SignatureIndexes {
  int32_t length = 0;
  uint8_t indexes[10] = {};

  int32_t GetStructIndex(int32_t i) const { return i >= 0 && i < 10 ? indexes[i] : -1; }
  std::string ToString(const std::string& prefix = {}) const;
};

// The component set of a signature of 1 to 6 struct indexes.
ComponentTypes ComponentTypesFromSignature(const SignatureIndexes& signature);

template <class... Ts>
SignatureIndexes SignatureOf() {
  static_assert(sizeof...(Ts) <= 10, "at most 10 component types per query");
  SignatureIndexes signature;
  signature.length = sizeof...(Ts);
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  int i = 0;
  ((signature.indexes[i++] = static_cast<uint8_t>(
        schema.CheckStructIndex(typeName<Ts>(), StructInfo<Ts>::Index()))),
   ...);
  return signature;
}

// A condition on an indexed value (implemented by the component indexes).
class ValueCondition {
 public:
  virtual ~ValueCondition() = default;
  virtual void AddMatchingEntities(EntityStore& store, std::vector<int32_t>& ids) = 0;
};

class QueryFilter {
 public:
  QueryFilter();  // excludes Disabled

  QueryFilter& AllTags(const Tags& tags);
  QueryFilter& AnyTags(const Tags& tags);
  QueryFilter& WithoutAllTags(const Tags& tags);
  QueryFilter& WithoutAnyTags(const Tags& tags);
  QueryFilter& AllComponents(const ComponentTypes& types);
  QueryFilter& AnyComponents(const ComponentTypes& types);
  QueryFilter& WithoutAllComponents(const ComponentTypes& types);
  QueryFilter& WithoutAnyComponents(const ComponentTypes& types);
  QueryFilter& AddValueCondition(std::shared_ptr<ValueCondition> condition);
  QueryFilter& FreezeFilter() {
    frozen_ = true;
    return *this;
  }
  std::shared_ptr<QueryFilter> Clone() const;

  bool IsTagsMatch(const Tags& tags) const;
  bool IsComponentsMatch(const ComponentTypes& types) const;
  int32_t Version() const { return version_; }
  const Tags& GetAllTags() const { return allTags_; }
  const Tags& GetWithoutAnyTags() const { return withoutAnyTags_; }
  bool HasValueConditions() const { return !valueConditions_.empty(); }
  const std::vector<std::shared_ptr<ValueCondition>>& ValueConditions() const { return valueConditions_; }

 private:
  void change();

  Tags allTags_, anyTags_, withoutAllTags_, withoutAnyTags_;
  ComponentTypes allComponents_, anyComponents_, withoutAllComponents_, withoutAnyComponents_;
  int32_t allTagsCount_ = 0, anyTagsCount_ = 0, withoutAllTagsCount_ = 0;
  int32_t allComponentsCount_ = 0, anyComponentsCount_ = 0, withoutAllComponentsCount_ = 0;
  int32_t version_ = 0;
  bool withoutDisabled_ = true;
  bool frozen_ = false;
  std::vector<std::shared_ptr<ValueCondition>> valueConditions_;
};

struct ArchetypesView {
  Archetype* const* archetypes;
  const int32_t* positions;  // value-condition queries: the row of each one-entity entry
  int32_t length;
  int32_t last;
};

// Raises the store's query-loop depth and holds its structural lock in read mode.
class QueryLoopGuard {
 public:
  QueryLoopGuard(EntityStore& store, bool lockStore);
  ~QueryLoopGuard();
  QueryLoopGuard(const QueryLoopGuard&) = delete;
  QueryLoopGuard& operator=(const QueryLoopGuard&) = delete;

 private:
  EntityStore* store_;
  bool locked_;
};

// The type-independent part of every query.
class ArchetypeQueryBase {
 public:
  ArchetypeQueryBase(EntityStore& store, const SignatureIndexes& signature, std::shared_ptr<QueryFilter> filter);

  ArchetypesView GetArchetypes();
  int32_t GetEntityCount();
  bool IsMatch(const ComponentTypes& componentTypes, const Tags& tags) const;
  QueryFilter& Filter() { return *filter_; }
  EntityStore& Store() const { return *store_; }
  const SignatureIndexes& Signature() const { return signature_; }
  const ComponentTypes& RequiredComponents() const { return requiredComponents_; }
  bool lockStore = true;
  std::string ToString();
  // A query with value conditions lists its matches anew on every call and keeps the room of the
  // longest list (an entry a matching entity): once a caller that keeps the query is done with it,
  // that room can go. Not while its chunks are enumerated.
  void ReleaseMatches();
  std::size_t MatchBytes() const noexcept;  // that room

 protected:
  std::shared_ptr<QueryFilter> filter_;
  EntityStore* store_;
  std::vector<Archetype*> archetypes_;
  std::vector<int32_t> positions_;
  int32_t filterVersion_ = -1;
  int32_t archetypeCount_ = 0;
  int32_t lastArchetypeCount_ = 0;
  SignatureIndexes signature_;
  ComponentTypes requiredComponents_;
  std::vector<int32_t> conditionIds_;

 private:
  bool isMatchMemoized(const Archetype& archetype);
  std::vector<std::pair<const Archetype*, bool>> matchMemo_;
};

template <class T>
struct Chunk {
  T* components;
  int32_t start;
  int32_t length;
  T& operator[](int32_t i) const { return components[start + i]; }
  std::span<T> Span() const { return {components + start, static_cast<size_t>(length)}; }
};

struct ChunkEntities {
  Archetype* archetype;
  const int32_t* ids;
  int32_t start;
  int32_t length;
  int32_t IdAt(int32_t i) const { return ids[start + i]; }
};

// Walks a query chunk by chunk; holds the store's read lock until destroyed.
template <class... Ts>
class ChunkEnumerator {
 public:
  explicit ChunkEnumerator(ArchetypeQueryBase& query)
      : view_(query.GetArchetypes()), guard_(query.Store(), query.lockStore) {
    for (int i = 0; i < static_cast<int>(sizeof...(Ts)); ++i) structIndexes_[i] = query.Signature().GetStructIndex(i);
  }
  ChunkEnumerator(const ChunkEnumerator&) = delete;
  ChunkEnumerator& operator=(const ChunkEnumerator&) = delete;

  bool MoveNext() {
    while (++position_ < view_.length) {
      Archetype* archetype = view_.archetypes[position_];
      int32_t start = 0;
      int32_t length = archetype->entityCount;
      if (view_.positions) {
        start = view_.positions[position_];
        length = 1;
      } else if (length == 0) {
        continue;
      }
      setChunks(archetype, start, length, std::index_sequence_for<Ts...>{});
      entities_ = {archetype, archetype->entityIds.data(), start, length};
      return true;
    }
    return false;
  }
  template <size_t I>
  auto& ChunkAt() const {
    return std::get<I>(chunks_);
  }
  const std::tuple<Chunk<Ts>...>& Chunks() const { return chunks_; }
  const ChunkEntities& Entities() const { return entities_; }

 private:
  template <size_t... I>
  void setChunks(Archetype* archetype, int32_t start, int32_t length, std::index_sequence<I...>) {
    ((std::get<I>(chunks_) = Chunk<Ts>{archetype->TypedHeap(structIndexes_[I])->template Components<Ts>(),
                                       start, length}),
     ...);
  }

  ArchetypesView view_;
  QueryLoopGuard guard_;
  int32_t position_ = -1;
  int32_t structIndexes_[sizeof...(Ts) + 1] = {};
  std::tuple<Chunk<Ts>...> chunks_;
  ChunkEntities entities_{};
};

template <class... Ts>
class ArchetypeQuery : public ArchetypeQueryBase {
 public:
  ArchetypeQuery(EntityStore& store, std::shared_ptr<QueryFilter> filter)
      : ArchetypeQueryBase(store, SignatureOf<Ts...>(), std::move(filter)) {}

  ChunkEnumerator<Ts...> Chunks() { return ChunkEnumerator<Ts...>(*this); }

  // f(T1&, T2&, ..., Entity) for every matched entity; no structural changes inside.
  template <class F>
  void ForEachEntity(F&& f) {
    ChunkEnumerator<Ts...> chunks(*this);
    while (chunks.MoveNext()) {
      forChunk(chunks, f, std::index_sequence_for<Ts...>{});
    }
  }

 private:
  template <class F, size_t... I>
  void forChunk(const ChunkEnumerator<Ts...>& chunks, F& f, std::index_sequence<I...>) {
    const ChunkEntities& entities = chunks.Entities();
    std::tuple<Ts*...> columns{(std::get<I>(chunks.Chunks()).components + entities.start)...};
    const int32_t* ids = entities.ids + entities.start;
    for (int32_t r = 0; r < entities.length; ++r) {
      const int32_t id = ids[r];
      // Nodes read per entity: the callback may create entities, which can grow the node array.
      f(std::get<I>(columns)[r]..., Entity(store_, id, store_->Nodes()[static_cast<size_t>(id)].revision));
    }
  }
};

template <class... Ts>
ArchetypeQuery<Ts...> EntityStoreBase::Query(std::shared_ptr<QueryFilter> filter) {
  return ArchetypeQuery<Ts...>(*static_cast<EntityStore*>(this), std::move(filter));
}

}  // namespace Halyard::Relay::Ecs
