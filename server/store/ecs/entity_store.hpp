// The entity store: ids, nodes, archetypes, tags, life cycle and events of one world.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/builtin_components.hpp"
#include "server/store/ecs/component_index.hpp"
#include "server/store/ecs/ecs_exceptions.hpp"
#include "server/store/ecs/entity.hpp"
#include "server/store/ecs/id_array.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/store_events.hpp"
#include "server/store/ecs/structural_lock.hpp"

namespace Halyard::Relay::Ecs {

template <class... Ts>
class ArchetypeQuery;
class QueryFilter;
class CommandBuffer;
class CreateEntityBatch;
class Playback;


struct EntityNode {
  Archetype* archetype = nullptr;  // null: the id is free
  int32_t compIndex = 0;
  uint32_t references = 0;  // bit per struct index of the indexes that hold this entity
  uint32_t isLinked = 0;    // bit per link type through which other entities point here
  int16_t revision = 0;
  uint8_t signalFlag = 0;
  uint8_t eventFlags = 0;   // 1 components, 2 tags, 4 scripts, 8 children

  std::string ToString() const { return archetype ? "Created" : ""; }
};

enum class PidType : int32_t { IdIsPid = 0, RandomPid = 1 };

class StoreExtension;

class EntityStoreBase {
 public:
  EntityStoreBase(const EntityStoreBase&) = delete;
  EntityStoreBase& operator=(const EntityStoreBase&) = delete;
  virtual ~EntityStoreBase();

  // ---- archetypes
  Archetype& GetArchetype(const ComponentTypes& componentTypes, const Tags& tags);
  Archetype& GetArchetypeWith(Archetype& archetype, int32_t structIndex) {
    return *PlanWith(archetype, structIndex).target;
  }
  Archetype& GetArchetypeWithout(Archetype& archetype, int32_t structIndex) {
    return *PlanWithout(archetype, structIndex).target;
  }
  // The move from an archetype to the one with (without) a component type: the graph's edge,
  // found without a search once known.
  const MovePlan& PlanWith(Archetype& archetype, int32_t structIndex) {
    const MovePlan* plan = archetype.Edge(structIndex).with;
    return plan ? *plan : planEdge(archetype, structIndex, true);
  }
  const MovePlan& PlanWithout(Archetype& archetype, int32_t structIndex) {
    const MovePlan* plan = archetype.Edge(structIndex).without;
    return plan ? *plan : planEdge(archetype, structIndex, false);
  }
  Archetype& GetArchetypeWithTags(Archetype& archetype, const Tags& tags);
  Archetype& GetArchetypeAdd(Archetype& archetype, const ComponentTypes& componentTypes, const Tags& tags);
  void AddArchetype(std::unique_ptr<Archetype> archetype);
  void AddArchetypeCapacity(int64_t delta);

  Archetype& DefaultArchetype() const { return *defaultArchetype_; }
  int32_t ArchetypeCount() const { return static_cast<int32_t>(archs_.size()); }
  Archetype& GetArchetypeAt(int32_t archIndex) const { return *archs_[static_cast<size_t>(archIndex)]; }
  int32_t Count() const { return entityCount; }
  bool ShrinkArchetypes() const { return shrinkArchetypes_; }
  int64_t ArchetypeCapacity() const { return archetypeCapacity_; }
  // Shrinks every archetype holding a quarter of its capacity or less, as a removal does while the
  // store's capacity is far past its count: after a crowd was deleted, whose last removals came
  // before that (the flag is weighed on growth), its archetype kept the crowd's rows. Returns the
  // rows given back.
  int64_t ShrinkEmptiedArchetypes();

  // ---- tags
  bool AddTags(const Tags& tags, int32_t id, Archetype*& archetype, int32_t& compIndex);
  bool RemoveTags(const Tags& tags, int32_t id, Archetype*& archetype, int32_t& compIndex);

  // ---- events
  StoreEvent<TagsChanged>& OnTagsChanged() { return onTagsChanged_; }
  StoreEvent<ComponentChanged>& OnComponentAdded() { return onComponentAdded_; }
  StoreEvent<ComponentChanged>& OnComponentRemoved() { return onComponentRemoved_; }
  // Per-entity handlers: routed from the store events while any are registered.
  void AddEntityComponentChangedHandler(int32_t id, std::function<void(const ComponentChanged&)> handler);
  void AddEntityTagsChangedHandler(int32_t id, std::function<void(const TagsChanged&)> handler);
  void RemoveAllEntityEventHandlers(EntityNode& node, int32_t id);

  // ---- queries
  // Entities with all of Ts that pass the filter (a new default filter when none is given).
  // Defined in query.hpp.
  template <class... Ts>
  ArchetypeQuery<Ts...> Query(std::shared_ptr<QueryFilter> filter = nullptr);

  StructuralLock& GetStructuralLock() { return structuralLock_; }
  std::atomic<int32_t>& QueryLoopDepth() { return queryLoopDepth_; }
  void PushBatch(CreateEntityBatch* batch) { batchPool_.push_back(batch); }
  SingleIdRing& IdRing() { return idRing_; }

  // ---- error builders
  static NullReferenceException EntityNullException(int32_t id);
  static ArgumentException EntityArgumentNullException(int32_t id, const std::string& parameter);
  static ArgumentException InvalidStoreException(const std::string& parameter);
  static ArgumentException InvalidEntityIdException(int32_t id, const std::string& parameter);
  static ArgumentException IdAlreadyInUseException(int32_t id, const std::string& parameter);
  ArgumentException IdOutOfRangeException(int32_t id) const;
  static StructuralChangeException StructuralChangeWithinQueryLoop();

  int32_t entityCount = 0;

 protected:
  EntityStoreBase();
  // Called with the write lock held: refuses while a query loop iterates the store.
  void checkQueryLoop() const {
    if (queryLoopDepth_.load(std::memory_order_acquire) > 0) throwQueryLoop();
  }
  [[noreturn]] static void throwQueryLoop();
  const MovePlan& planEdge(Archetype& archetype, int32_t structIndex, bool with);
  // Marks an edge plan the typed short path may follow; `holder` is the archetype with the type.
  void markShortEdge(MovePlan& plan, Archetype* holder, int32_t structIndex, bool adds);
  bool changeTags(const Tags& tags, bool add, int32_t id, Archetype*& archetype, int32_t& compIndex);
  virtual int32_t nodeCapacity() const = 0;

  // What the component operations ask of a type, by struct index (the schema is fixed while a
  // store lives).
  // kValueOpsType: not plain bytes (copied through the type's value operations).
  static constexpr uint8_t kModType = 1, kIndexedType = 2, kDisposedType = 4, kValueOpsType = 8;
  std::vector<uint8_t> typeFlags_;
  std::vector<std::unique_ptr<Archetype>> archs_;
  std::unordered_set<ArchetypeKey*, ArchetypeKeyHash, ArchetypeKeyEqualityComparer> archSet_;
  Archetype* defaultArchetype_ = nullptr;
  ArchetypeKey searchKey_;
  int64_t archetypeCapacity_ = 0;
  double shrinkRatio_ = 10.0;
  bool shrinkArchetypes_ = false;
  std::atomic<int32_t> queryLoopDepth_{0};
  StructuralLock structuralLock_;
  StoreEvent<TagsChanged> onTagsChanged_;
  StoreEvent<ComponentChanged> onComponentAdded_;
  StoreEvent<ComponentChanged> onComponentRemoved_;
  std::unordered_map<int32_t, std::function<void(const ComponentChanged&)>> componentHandlers_;
  std::unordered_map<int32_t, std::function<void(const TagsChanged&)>> tagHandlers_;
  int64_t componentRouterAdded_ = 0, componentRouterRemoved_ = 0, tagRouter_ = 0;
  SingleIdRing idRing_;
  std::vector<CreateEntityBatch*> batchPool_;  // returned batches; owned by ownedBatches_
  std::vector<std::unique_ptr<CreateEntityBatch>> ownedBatches_;

  friend class Archetype;
  friend class CreateEntityBatch;
};

class EntityStore : public EntityStoreBase {
 public:
  explicit EntityStore(PidType pidMode = PidType::IdIsPid);
  ~EntityStore() override;

  // ---- ids and nodes
  int32_t NewId();
  int32_t CreateEntityNode(Archetype& archetype, int32_t id, int16_t& revision);
  // Gives back the room the indexes, the entity tree's lists and the id tables kept past what they
  // hold, as after a crowd was deleted (ShrinkEmptiedArchetypes does the archetypes'). Not inside a
  // query loop or while a view of an index is held. Returns the bytes released.
  size_t ReleaseEmptiedIndexes();
  void CheckEntityId(int32_t id) const;
  Entity GetEntityById(int32_t id);
  bool TryGetEntityById(int32_t id, Entity& entity);
  void DeleteNode(Entity entity);
  void EnsureNodesLength(int32_t id) {
    if (static_cast<int32_t>(nodesLength_) <= id) growNodes(id);
  }
  std::span<const EntityNode> Nodes() const { return {nodes_.get(), nodesLength_}; }
  std::span<EntityNode> Nodes() { return {nodes_.get(), nodesLength_}; }
  bool RecycleIds() const { return recycleIds_; }
  void SetRecycleIds(bool recycle) { recycleIds_ = recycle; }
  PidType PidMode() const { return pidMode_; }
  int64_t GetPid(int32_t id) const;

  // An entity with no components; inline while ids are their own public ids and nobody listens.
  Entity CreateEntity();
  // An entity with the given tags and no components.
  Entity CreateEntity(const Tags& tags);

  // ---- events
  StoreEvent<EntityCreate>& OnEntityCreate() { return onEntityCreate_; }
  StoreEvent<EntityDelete>& OnEntityDelete() { return onEntityDelete_; }

  // ---- component operations behind Entity (type-erased by struct index)
  bool addComponent(int32_t id, int16_t revision, int32_t structIndex, const void* value);
  bool removeComponent(int32_t id, int16_t revision, int32_t structIndex);
  bool changeTags(int32_t id, int16_t revision, const Tags& tags, bool add);
  void deleteEntity(int32_t id, int16_t revision);
  // Typed add and remove behind Entity: the owner thread alone changing an ordinary type along a
  // known edge, with nobody listening, takes the short path inline; the rest goes to addComponent
  // and removeComponent, which decide (and refuse) as always.
  template <class T>
  bool addComponentOf(int32_t id, int16_t revision, const T& value);
  template <class T>
  bool removeComponentOf(int32_t id, int16_t revision);
  // Multi-component add (with tags) and set; values[i] is the value for structIndexes[i].
  void addComponents(int32_t id, int16_t revision, const int32_t* structIndexes, const void* const* values,
                     int32_t count, const Tags& tags);
  void setComponents(int32_t id, int16_t revision, const int32_t* structIndexes, const void* const* values,
                     int32_t count);

  // ---- indexes: one slot per struct index, created on first use (null without a factory)
  AbstractComponentIndex* GetComponentIndex(int32_t structIndex);
  // Raises the indexes' "not found" error when the live entity's indexed or link value is not the
  // one its indexes list; changes nothing.
  void CheckIndexedValues(int32_t id);
  // Indexed and link values may change only through the component operations. This walks every
  // index and names the first value written in place ("Indexed value of '<type>' changed in
  // place: entity <id>"); empty when all match. Costs a pass over every indexed column.
  std::string FindStaleIndexEntry();

  // ---- command buffers and batches
  CommandBuffer* GetCommandBuffer();
  void ReturnCommandBuffer(CommandBuffer* buffer);
  Playback& GetPlayback();
  // A pooled batch, armed to return itself after its CreateEntity.
  CreateEntityBatch& rentBatch();

  // ---- entity tree (entity_tree.cpp); ids are entity ids
  // Index of the child in the parent's children; -1 when the child already has this parent.
  // Both must be alive (the errors of Entity::AddChild otherwise).
  int32_t AddChild(int32_t parent, int32_t child);
  bool RemoveChild(int32_t parent, int32_t child);
  int32_t RemoveChildNode(int32_t parent, int32_t child);
  bool WouldCreateCycle(int32_t parent, int32_t child) const;
  // The entity's TreeNode, added first (a structural change) when its archetype has none. The
  // entity must be alive and of this store.
  TreeNode& GetTreeNodeRef(const Entity& entity);
  void SetTreeParent(int32_t child, int32_t parent);
  int32_t GetParentId(int32_t id) const {
    return id > 0 && id < static_cast<int32_t>(parentMap_.size()) ? parentMap_[static_cast<size_t>(id)] : 0;
  }
  std::span<const int32_t> GetChildIds(int32_t id);
  IdArrayHeap& TreeHeap() { return treeHeap_; }
  StoreEvent<ChildEntitiesChanged>& OnChildEntitiesChanged() { return onChildEntitiesChanged_; }

  // ---- scripts
  StoreExtension& Extension() { return *extension_; }

  std::string ToString() const { return "entities: " + std::to_string(entityCount); }

  // RandomPid mode: draws a fresh public id for the entity.
  void assignPid(int32_t id);

 private:
  void growNodes(int32_t id);
  // The general component add and remove, with the write lock held and the entity checked alive.
  [[gnu::noinline]] bool addComponentLocked(EntityNode& node, int32_t id, int32_t structIndex, const void* value);
  [[gnu::noinline]] bool removeComponentLocked(EntityNode& node, int32_t id, int32_t structIndex, StructHeap* heap);
  bool isAliveId(int32_t id) const;
  void detachChildren(int32_t id, EntityNode& node);
  [[noreturn]] void throwCycle(int32_t parent, int32_t child) const;
  int32_t nodeCapacity() const override { return static_cast<int32_t>(nodesLength_); }
  // The live node of a short change outside query loops (null: the guarded path decides, with its
  // errors). Negative ids fail the unsigned compare; id 0 is never given out, so its node is free.
  EntityNode* shortNode(int32_t id, int16_t revision) {
    if (queryLoopDepth_.load(std::memory_order_acquire) > 0) return nullptr;
    if (static_cast<uint32_t>(id) >= nodesLength_) return nullptr;
    EntityNode& node = nodes_[static_cast<size_t>(id)];
    return node.archetype && node.revision == revision ? &node : nullptr;
  }
  void requireAlive(int32_t id, int16_t revision) const {
    if (id <= 0 || id >= static_cast<int32_t>(nodesLength_) || !nodes_[id].archetype ||
        nodes_[id].revision != revision) {
      throw EntityNullException(id);
    }
  }

  // An all-zero node is a free one. Kept in a column block (see column_memory.hpp).
  struct FreeNodes {
    void operator()(EntityNode* nodes) const;
  };
  std::unique_ptr<EntityNode[], FreeNodes> nodes_;
  size_t nodesLength_ = 0;
  int32_t sequenceId_ = 0;
  bool recycleIds_ = true;
  std::vector<int32_t> recycledIds_;
  PidType pidMode_;
  std::mt19937 random_;
  std::unordered_map<int64_t, int32_t> pid2Id_;
  std::unordered_map<int32_t, int64_t> id2Pid_;
  StoreEvent<EntityCreate> onEntityCreate_;
  StoreEvent<EntityDelete> onEntityDelete_;
  std::vector<std::unique_ptr<AbstractComponentIndex>> componentIndexes_;
  std::mutex bufferPoolMutex_;
  std::vector<CommandBuffer*> returnedBuffers_;
  std::vector<std::unique_ptr<CommandBuffer>> ownedBuffers_;
  std::unique_ptr<Playback> playback_;
  std::vector<int32_t> parentMap_;  // parent id per entity id; 0: none
  IdArrayHeap treeHeap_;
  StoreEvent<ChildEntitiesChanged> onChildEntitiesChanged_;
  std::unique_ptr<StoreExtension> extension_;

  friend class Entity;
};

// A read-only list of entities of one store: a slice of an id array, or a single entity.
class Entities {
 public:
  Entities() = default;
  Entities(EntityStore* store, const int32_t* ids, int32_t start, int32_t count)
      : store_(store), ids_(ids), start_(start), count_(count) {}
  static Entities Single(EntityStore* store, int32_t id) { return Entities(store, nullptr, id, 1); }

  int32_t Count() const { return count_; }
  Entity operator[](int32_t index) const;
  // The id at `index` (0 <= index < Count()), without building an Entity.
  int32_t IdAt(int32_t index) const { return ids_ ? ids_[start_ + index] : start_; }

 private:
  EntityStore* store_ = nullptr;
  const int32_t* ids_ = nullptr;
  int32_t start_ = 0;
  int32_t count_ = 0;
};

// ---- ids and nodes (inline: creation is made of little else) ----------------------------------

inline int32_t EntityStore::NewId() {
  if (recycleIds_) {
    while (!recycledIds_.empty()) {
      const int32_t id = recycledIds_.back();
      recycledIds_.pop_back();
      if (id < static_cast<int32_t>(nodesLength_) && nodes_[id].archetype == nullptr) return id;
    }
  }
  while (true) {
    const int32_t id = ++sequenceId_;
    if (id >= static_cast<int32_t>(nodesLength_) || nodes_[id].archetype == nullptr) return id;
  }
}

inline Entity EntityStore::CreateEntity() {
  if (pidMode_ != PidType::IdIsPid || onEntityCreate_.HasSubscribers()) [[unlikely]] return CreateEntity(Tags{});
  const int32_t id = NewId();
  EnsureNodesLength(id);
  int16_t revision = 0;
  CreateEntityNode(*defaultArchetype_, id, revision);
  return Entity(this, id, revision);
}

inline int32_t EntityStore::CreateEntityNode(Archetype& archetype, int32_t id, int16_t& revision) {
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  revision = node.revision;
  if (node.archetype) return node.compIndex;
  ++entityCount;
  node.archetype = &archetype;
  node.compIndex = archetype.AddEntity(id);
  return node.compIndex;
}

// ---- row moves (inline: the component operations are made of little else) ---------------------

[[gnu::always_inline]] inline void Archetype::CloseMovedOutRow(int32_t sourceRow, int32_t last) {
  if (sourceRow != last) {
    const int32_t movedId = entityIds[last];
    entityIds[sourceRow] = movedId;
    static_cast<EntityStore*>(store)->Nodes()[static_cast<uint32_t>(movedId)].compIndex = sourceRow;
  }
  entityCount = last;
  ++rowsVersion;
  if (store->ShrinkArchetypes() && shrinkThreshold >= entityCount) Resize(shrinkThreshold * 2);
}

[[gnu::always_inline]] inline int32_t Archetype::MoveEntityBytes(int32_t id, int32_t sourceRow, const MovePlan& plan,
                                                                 bool zeroNew) {
  return MoveEntityBytes(id, sourceRow, plan, *plan.target, zeroNew);
}

[[gnu::always_inline]] inline int32_t Archetype::MoveEntityBytes(int32_t id, int32_t sourceRow, const MovePlan& plan,
                                                                 Archetype& target, bool zeroNew) {
  const int32_t targetRow = target.AddEntity(id);
  const int32_t last = entityCount - 1;
  plan.MoveBytes(static_cast<uint32_t>(sourceRow), static_cast<uint32_t>(targetRow), static_cast<uint32_t>(last),
                 zeroNew);
  CloseMovedOutRow(sourceRow, last);
  return targetRow;
}

[[gnu::always_inline]] inline int32_t Archetype::MoveEntity(int32_t id, int32_t sourceRow, const MovePlan& plan,
                                                            bool zeroNew) {
  Archetype& target = *plan.target;
  if (&target == this) return sourceRow;
  const int32_t targetRow = target.AddEntity(id);
  const int32_t last = entityCount - 1;
  plan.MoveBytes(static_cast<size_t>(sourceRow), static_cast<size_t>(targetRow), static_cast<size_t>(last), zeroNew);
  if (!plan.bytesOnly) {
    for (const MovePlan::Step& step : plan.steps) {
      if (step.from) {
        step.from->CopyComponentTo(sourceRow, *step.to, targetRow);
      } else {
        step.to->SetComponentDefault(targetRow);
      }
    }
    if (sourceRow != last) {
      for (StructHeap* heap : otherColumns_) heap->MoveComponent(last, sourceRow);
    }
  }
  CloseMovedOutRow(sourceRow, last);
  return targetRow;
}

[[gnu::always_inline]] inline void Archetype::MoveLastComponentsTo(int32_t row, bool updateNode) {
  const int32_t last = entityCount - 1;
  if (row != last) {
    for (const PlainColumn& column : plainColumns_) {
      std::byte* data = column.heap->Data();
      CopyRowBytes(data + static_cast<size_t>(row) * column.size, data + static_cast<size_t>(last) * column.size,
                   column.size);
    }
    for (StructHeap* heap : otherColumns_) heap->MoveComponent(last, row);
    const int32_t movedId = entityIds[last];
    entityIds[row] = movedId;
    if (updateNode) static_cast<EntityStore*>(store)->Nodes()[movedId].compIndex = row;
  }
  entityCount = last;
  ++rowsVersion;
  if (store->ShrinkArchetypes() && shrinkThreshold >= entityCount) Resize(shrinkThreshold * 2);
}

// ---- Entity templates -------------------------------------------------------------------------

inline bool Entity::IsNull() const {
  if (!store_) return true;
  const auto nodes = store_->Nodes();
  if (Id < 0 || Id >= static_cast<int32_t>(nodes.size())) return true;
  const EntityNode& node = nodes[Id];
  return node.archetype == nullptr || node.revision != Revision;
}

template <class T>
T& Entity::GetComponent() const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  const EntityNode& node = store_->Nodes()[Id];
  ComponentHeap* heap = node.archetype->TypedHeap(StructInfo<T>::Index());
  if (!heap) throw NullReferenceException();
  return heap->Components<T>()[node.compIndex];
}

template <class T>
bool Entity::TryGetComponent(T& value) const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  const EntityNode& node = store_->Nodes()[Id];
  ComponentHeap* heap = node.archetype->TypedHeap(StructInfo<T>::Index());
  if (!heap) {
    value = T{};
    return false;
  }
  value = heap->Components<T>()[node.compIndex];
  return true;
}

template <class T>
bool Entity::HasComponent() const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  return store_->Nodes()[Id].archetype->componentTypes.Has(StructInfo<T>::Index());
}

template <class T>
[[gnu::always_inline]] inline bool EntityStore::addComponentOf(int32_t id, int16_t revision, const T& value) {
  const int32_t structIndex = StructInfo<T>::Index();
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (const StructuralLock::ShortWrite entry = structuralLock_.EnterShortWrite(); entry.owner) {
      ShortWriteGuard guard(structuralLock_);
      EntityNode* node = shortNode(id, revision);
      const ArchetypeEdge* edge = node ? &node->archetype->Edge(structIndex) : nullptr;
      const MovePlan* plan = edge ? edge->with : nullptr;
      if (plan && plan->shortEdge && !onComponentAdded_.HasSubscribers()) {
        // The new column is plain and written right after, so the move leaves it alone.
        Archetype* target = edge->withTarget;
        const int32_t row = node->archetype->MoveEntityBytes(id, node->compIndex, *plan, *target, false);
        node->compIndex = row;
        node->archetype = target;
        std::memcpy(plan->added + static_cast<uint32_t>(row) * sizeof(T), &value, sizeof(T));
        return true;
      }
    }
  }
  return addComponent(id, revision, structIndex, &value);
}

template <class T>
[[gnu::always_inline]] inline bool EntityStore::removeComponentOf(int32_t id, int16_t revision) {
  const int32_t structIndex = StructInfo<T>::Index();
  if (const StructuralLock::ShortWrite entry = structuralLock_.EnterShortWrite(); entry.owner) {
    ShortWriteGuard guard(structuralLock_);
    EntityNode* node = shortNode(id, revision);
    // A short remove edge leads from an archetype with the type to the one without it, so the
    // target has no column the source lacks, nothing to zero.
    const ArchetypeEdge* edge = node ? &node->archetype->Edge(structIndex) : nullptr;
    const MovePlan* plan = edge ? edge->without : nullptr;
    if (plan && plan->shortEdge && !onComponentRemoved_.HasSubscribers()) {
      Archetype* target = edge->withoutTarget;
      node->compIndex = node->archetype->MoveEntityBytes(id, node->compIndex, *plan, *target, false);
      node->archetype = target;
      return true;
    }
  }
  return removeComponent(id, revision, structIndex);
}

template <class T>
[[gnu::always_inline]] inline bool Entity::AddComponent(const T& value) const {
  if (!store_) [[unlikely]] throwNullStore();
  return store_->addComponentOf(Id, Revision, value);
}

template <class T>
[[gnu::always_inline]] inline bool Entity::RemoveComponent() const {
  if (!store_) [[unlikely]] throwNullStore();
  return store_->removeComponentOf<T>(Id, Revision);
}

template <class T>
bool Entity::AddTag() const {
  Tags tags;
  tags.Add(TagInfo<T>::Index());
  return AddTags(tags);
}

template <class T>
bool Entity::RemoveTag() const {
  Tags tags;
  tags.Add(TagInfo<T>::Index());
  return RemoveTags(tags);
}

template <class T>
bool Entity::HasTag() const {
  return GetTags().Has(TagInfo<T>::Index());
}

template <class T>
const T* ComponentChanged::OldComponent() const {
  if (!oldHeap) return nullptr;
  return &static_cast<const ComponentHeap*>(oldHeap)->StashAs<T>();
}

// Text form of an entity: "id: 7  \"Door\"  [Position, #Disabled]".
struct EntityUtils {
  static std::string EntityToString(const EntityStore* store, int32_t id, int16_t revision);
};

}  // namespace Halyard::Relay::Ecs
