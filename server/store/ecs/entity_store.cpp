/*
 * Keeps entities in archetypes, moves them as their components and tags change, and tells
 * subscribers about it. The node table holds archetype, row and revision per id; an operation
 * checks a handle's id and revision against the node, then moves the row and updates the node to
 * match. GetArchetype finds or creates the archetype for a set of types and tags, and planEdge
 * caches the move for a single component. Plain component changes that nobody listens for copy
 * bytes only, while the others stash old values, update indexes and raise events. Deletion checks
 * indexes, informs handlers, clears the node, and then disposes and closes the row.
 */
#include "server/store/ecs/entity_store.hpp"

#include <cstring>
#include <exception>
#include <new>

#include "server/core/shrink_capacity.hpp"
#include "server/store/ecs/column_memory.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/create_entity_batch.hpp"
#include "server/store/ecs/entity_scripts.hpp"

namespace Halyard::Relay::Ecs {

const char* ToString(ComponentChangedAction action) {
  // Without a default case, a compiler that warns about unhandled enumerators can point at a newly
  // added action. A value outside the enum yields "?".
  switch (action) {
    case ComponentChangedAction::Remove: return "Remove";
    case ComponentChangedAction::Add: return "Add";
    case ComponentChangedAction::Update: return "Update";
  }
  return "?";
}
const char* ToString(ScriptChangedAction action) {
  switch (action) {
    case ScriptChangedAction::Remove: return "Remove";
    case ScriptChangedAction::Add: return "Add";
    case ScriptChangedAction::Replace: return "Replace";
  }
  return "?";
}
const char* ToString(ChildEntitiesChangedAction action) {
  return action == ChildEntitiesChangedAction::Add ? "Add" : "Remove";
}

std::string ComponentChanged::ToString() const {
  // The Ecs:: qualifier is needed because the member ToString hides the namespace functions of
  // that name.
  return "entity: " + std::to_string(Id) + " - event > " + Ecs::ToString(action) + " " +
         SchemaTypeUtils::GetComponentType(structIndex).ToString();
}

std::string TagsChanged::ToString() const {
  std::string text = "entity: " + std::to_string(Id) + " - event >";
  const Tags added = AddedTags();
  const Tags removed = RemovedTags();
  // One change can add and remove at once, so each side is printed only when it has tags.
  if (!added.IsEmpty()) text += " Add " + added.ToString();
  if (!removed.IsEmpty()) text += " Remove " + removed.ToString();
  return text;
}

// ---- EntityStoreBase ---------------------------------------------------------------------------

EntityStoreBase::EntityStoreBase() {
  const EntitySchema& schema = EntitySchemaHolder::Schema();  // refuses while no schema exists
  // One byte per struct index sums up what makes a type special, so addComponent and
  // removeComponent can recognise an ordinary type by comparing with 0. Slots without a type stay
  // 0.
  typeFlags_.assign(schema.components.size(), 0);
  for (size_t i = 0; i < schema.components.size(); ++i) {
    const ComponentType* type = schema.components[i];
    if (!type) continue;
    typeFlags_[i] = static_cast<uint8_t>((type->IsModComponent() ? kModType : 0) | (type->indexed ? kIndexedType : 0) |
                                         (type->dispose ? kDisposedType : 0) | (type->isBlittable ? 0 : kValueOpsType));
  }
  archs_.reserve(2);
  // The archetype without components and tags takes index 0 and receives entities created without
  // tags. The raw pointer to it stays valid when archs_ grows, because only the owning pointers
  // move.
  AddArchetype(Archetype::CreateWithComponentTypes(*this, 0, {}, {}));
  defaultArchetype_ = archs_[0].get();
}

EntityStoreBase::~EntityStoreBase() = default;

NullReferenceException EntityStoreBase::EntityNullException(int32_t id) {
  return NullReferenceException("entity is null. id: " + std::to_string(id));
}
ArgumentException EntityStoreBase::EntityArgumentNullException(int32_t id, const std::string& parameter) {
  return ArgumentNullException(parameter, "entity is null. id: " + std::to_string(id));
}
ArgumentException EntityStoreBase::InvalidStoreException(const std::string& parameter) {
  return ArgumentException("entity is owned by a different store", parameter);
}
ArgumentException EntityStoreBase::InvalidEntityIdException(int32_t id, const std::string& parameter) {
  return ArgumentException("invalid entity id <= 0. was: " + std::to_string(id), parameter);
}
ArgumentException EntityStoreBase::IdAlreadyInUseException(int32_t id, const std::string& parameter) {
  return ArgumentException("id already in use in EntityStore. id: " + std::to_string(id), parameter);
}
// The upper bound is the size of the node table, not the highest id in use: a table of 128 nodes
// reports 127.
ArgumentException EntityStoreBase::IdOutOfRangeException(int32_t id) const {
  return ArgumentException("id: " + std::to_string(id) + ". expect in [0, current max id: " +
                           std::to_string(nodeCapacity() - 1) + "]");
}
StructuralChangeException EntityStoreBase::StructuralChangeWithinQueryLoop() {
  return StructuralChangeException(
      "within query loops. See: docs/ARCHITECTURE.md#entity-store-structural-changes");
}

void EntityStoreBase::throwQueryLoop() { throw StructuralChangeWithinQueryLoop(); }

// Takes ownership. archIndex must equal the position in archs_, which is checked before anything
// is stored. archSet_ then points at the key inside the archetype itself, so a key must not change
// once it is registered.
void EntityStoreBase::AddArchetype(std::unique_ptr<Archetype> archetype) {
  const auto count = static_cast<int32_t>(archs_.size());
  if (archetype->archIndex != count) {
    throw InvalidOperationException("invalid archIndex. expect: " + std::to_string(count) +
                                    ", was: " + std::to_string(archetype->archIndex));
  }
  if (archs_.size() == archs_.capacity()) archs_.reserve(archs_.size() * 2);
  Archetype* a = archetype.get();
  archs_.push_back(std::move(archetype));
  archSet_.insert(&a->key);
}

// Each archetype is resized until its threshold lies below its entity count, so Resize has to
// lower the threshold on each pass; for an archetype without entities the loop ends only at a
// negative one. The result is the drop in the capacity total kept by AddArchetypeCapacity.
int64_t EntityStoreBase::ShrinkEmptiedArchetypes() {
  const int64_t before = archetypeCapacity_;
  for (const auto& archetype : archs_) {
    while (archetype->shrinkThreshold >= archetype->entityCount) archetype->Resize(archetype->shrinkThreshold * 2);
  }
  return before - archetypeCapacity_;
}

// delta is negative when capacity is given back. The flag is computed from the entity count at the
// time of the call: with a ratio of 2 and 100 entities it would turn true from a capacity of 201.
void EntityStoreBase::AddArchetypeCapacity(int64_t delta) {
  archetypeCapacity_ += delta;
  shrinkArchetypes_ = static_cast<double>(archetypeCapacity_) > shrinkRatio_ * static_cast<double>(entityCount);
}

// Looks up the exact combination and creates it when absent. searchKey_ is one scratch key for the
// whole store, overwritten by each call, so two lookups must not overlap. planEdge passes the
// key's own members in, which makes the first two assignments self-assignments.
Archetype& EntityStoreBase::GetArchetype(const ComponentTypes& componentTypes, const Tags& tags) {
  searchKey_.componentTypes = componentTypes;
  searchKey_.tags = tags;
  searchKey_.CalculateHashCode();
  auto it = archSet_.find(&searchKey_);
  if (it != archSet_.end()) return *(*it)->archetype;
  auto created = Archetype::CreateWithComponentTypes(*this, ArchetypeCount(), componentTypes, tags);
  Archetype& result = *created;
  AddArchetype(std::move(created));
  return result;
}

// Resolves adding (`with`) or removing one component and stores the plan on the archetype's edge.
// From {A}, adding B leads to {A, B}: the plan becomes the `with` side of B on {A}, and its
// reverse the `without` side of B on {A, B}, so a later removal finds its plan ready. If the
// change leads back to the same archetype, there is no reverse to store.
const MovePlan& EntityStoreBase::planEdge(Archetype& archetype, int32_t structIndex, bool with) {
  if (with) {
    searchKey_.SetWith(archetype, structIndex);
  } else {
    searchKey_.SetWithout(archetype, structIndex);
  }
  Archetype& target = GetArchetype(searchKey_.componentTypes, searchKey_.tags);
  MovePlan& plan = archetype.PlanTo(target);
  archetype.EdgeSlot(structIndex).Set(with, plan);
  // The way back is the opposite edge of the target.
  if (&target != &archetype) {
    ArchetypeEdge& back = target.EdgeSlot(structIndex);
    MovePlan* reverse = with ? back.without : back.with;
    if (!reverse) {
      reverse = &target.PlanTo(archetype);
      back.Set(!with, *reverse);
    }
    // The holder is the side of the edge that has the component: the target when adding, the
    // starting archetype when removing. Both plans share it, and exactly one of them adds.
    markShortEdge(plan, with ? &target : &archetype, structIndex, with);
    markShortEdge(*reverse, with ? &target : &archetype, structIndex, !with);
  }
  return plan;
}

void EntityStoreBase::markShortEdge(MovePlan& plan, Archetype* holder, int32_t structIndex, bool adds) {
  // A short edge needs an ordinary type (no flags) and a plan made of byte copies only. The other
  // plans keep shortEdge as it was.
  if (typeFlags_[static_cast<size_t>(structIndex)] != 0 || !plan.bytesOnly) return;
  plan.addedHeap = adds ? holder->TypedHeap(structIndex) : nullptr;
  plan.Refresh();
  plan.shortEdge = true;
}

Archetype& EntityStoreBase::GetArchetypeWithTags(Archetype& archetype, const Tags& tags) {
  return GetArchetype(archetype.componentTypes, tags);
}

Archetype& EntityStoreBase::GetArchetypeAdd(Archetype& archetype, const ComponentTypes& componentTypes,
                                            const Tags& tags) {
  StructuralWriteGuard guard(structuralLock_);
  checkQueryLoop();
  ComponentTypes allTypes = archetype.componentTypes;
  allTypes.Add(componentTypes);
  Tags allTags = archetype.tags;
  allTags.Add(tags);
  // The sets are unions, so what the archetype already has does no harm: {A, B} plus {B, C} gives
  // {A, B, C}. When nothing is new, the lookup is skipped.
  if (allTypes == archetype.componentTypes && allTags == archetype.tags) return archetype;
  return GetArchetype(allTypes, allTags);
}

bool EntityStoreBase::AddTags(const Tags& tags, int32_t id, Archetype*& archetype, int32_t& compIndex) {
  return changeTags(tags, true, id, archetype, compIndex);
}

bool EntityStoreBase::RemoveTags(const Tags& tags, int32_t id, Archetype*& archetype, int32_t& compIndex) {
  return changeTags(tags, false, id, archetype, compIndex);
}

// Shared body of AddTags and RemoveTags. archetype and compIndex are the caller's record of where
// the entity lives and are updated in place. Tags {X, Y} minus {Y, Z} gives {X} and a move; {X, Y}
// plus {X} changes nothing, so it returns false without an event.
bool EntityStoreBase::changeTags(const Tags& tags, bool add, int32_t id, Archetype*& archetype,
                                 int32_t& compIndex) {
  StructuralWriteGuard guard(structuralLock_);
  checkQueryLoop();
  const Tags oldTags = archetype->tags;
  Tags newTags = oldTags;
  if (add) {
    newTags.Add(tags);
  } else {
    newTags.Remove(tags);
  }
  if (newTags == oldTags) return false;
  Archetype& target = GetArchetypeWithTags(*archetype, newTags);
  Archetype& source = *archetype;
  archetype = &target;
  compIndex = source.MoveEntityTo(id, compIndex, target);
  // The event comes last, while the write guard is still held: handlers find the entity in its new
  // archetype, and the two reference arguments are not used again after handlers had a chance to
  // change the store.
  if (onTagsChanged_.HasSubscribers()) onTagsChanged_.Invoke(TagsChanged{this, id, newTags, oldTags});
  return true;
}

// An entity has one handler here, so a second call for the same id replaces the first. All of them
// share one router, subscribed to both component events when the first handler is registered,
// which finds the handler by entity id. The id indexes the node table unchecked and must lie
// inside it.
void EntityStoreBase::AddEntityComponentChangedHandler(int32_t id,
                                                       std::function<void(const ComponentChanged&)> handler) {
  static_cast<EntityStore*>(this)->Nodes()[id].eventFlags |= 1;
  componentHandlers_[id] = std::move(handler);
  if (componentRouterAdded_ == 0) {
    auto router = [this](const ComponentChanged& e) {
      auto it = componentHandlers_.find(e.Id);
      if (it != componentHandlers_.end()) it->second(e);
    };
    componentRouterAdded_ = onComponentAdded_.Add(router);
    componentRouterRemoved_ = onComponentRemoved_.Add(router);
  }
}

void EntityStoreBase::AddEntityTagsChangedHandler(int32_t id, std::function<void(const TagsChanged&)> handler) {
  // Bit 2 marks a tag handler and bit 1 a component handler, so a node with both carries 3.
  static_cast<EntityStore*>(this)->Nodes()[id].eventFlags |= 2;
  tagHandlers_[id] = std::move(handler);
  if (tagRouter_ == 0) {
    tagRouter_ = onTagsChanged_.Add([this](const TagsChanged& e) {
      auto it = tagHandlers_.find(e.Id);
      if (it != tagHandlers_.end()) it->second(e);
    });
  }
}

// The flag bits tell which maps can hold a handler for this entity, so an entity without handlers
// costs no lookup.
void EntityStoreBase::RemoveAllEntityEventHandlers(EntityNode& node, int32_t id) {
  if (node.eventFlags & 1) {
    componentHandlers_.erase(id);
    // The router goes with the last handler. While it is subscribed, HasSubscribers is true for
    // the whole store, and addComponent and removeComponent cannot take their byte-copy path for
    // any entity.
    if (componentHandlers_.empty() && componentRouterAdded_ != 0) {
      onComponentAdded_.Remove(componentRouterAdded_);
      onComponentRemoved_.Remove(componentRouterRemoved_);
      // Zero means not subscribed, which lets the next registration add the router again.
      componentRouterAdded_ = componentRouterRemoved_ = 0;
    }
  }
  if (node.eventFlags & 2) {
    tagHandlers_.erase(id);
    if (tagHandlers_.empty() && tagRouter_ != 0) {
      onTagsChanged_.Remove(tagRouter_);
      tagRouter_ = 0;
    }
  }
  node.eventFlags = 0;
  node.signalFlag = 0;
}

// ---- EntityStore -------------------------------------------------------------------------------

EntityStore::EntityStore(PidType pidMode) : pidMode_(pidMode), extension_(std::make_unique<StoreExtension>(*this)) {
  // Starting from an empty table, this gives max(0, 128) = 128 nodes, for ids 0 to 127.
  growNodes(127);
  if (pidMode_ == PidType::RandomPid) random_.seed(std::random_device{}());
}

EntityStore::~EntityStore() {
  // The store owns its components: release what the live ones hold. A failure cannot be reported
  // from here; the remaining rows are still released.
  for (const auto& archetype : archs_) {
    if (archetype->disposeHeaps.empty()) continue;
    for (int32_t row = 0; row < archetype->entityCount; ++row) {
      try {
        archetype->DisposeRow(row);
      } catch (...) {
      }
    }
  }
}

static_assert(std::is_trivially_copyable_v<EntityNode> && std::is_aggregate_v<EntityNode>);

size_t EntityStore::ReleaseEmptiedIndexes() {
  size_t bytes = treeHeap_.ReleaseEmptyPools();
  // Index slots are filled on demand by GetComponentIndex, so some can be null.
  for (const auto& index : componentIndexes_)
    if (index) bytes += index->ReleaseUnusedMemory();
  bytes += Core::ShrinkSparseBuckets(pid2Id_) + Core::ShrinkSparseBuckets(id2Pid_);
  return bytes;
}

// At least doubles the table and always covers id: from 128 nodes, id 128 gives 256 and id 1000
// gives 1001. New nodes have to be zeroed, because a null archetype marks an unused id. The table
// may move, which leaves earlier node references and pointers stale.
void EntityStore::growNodes(int32_t id) {
  const size_t length = std::max(nodesLength_ * 2, static_cast<size_t>(id) + 1);
  // The smart pointer lets go first because the reallocation takes over the old block. Moving
  // nodes as raw bytes is valid only while EntityNode is trivially copyable, which the
  // static_assert above enforces.
  auto* grown = static_cast<EntityNode*>(columnReallocZeroed(nodes_.release(), length * sizeof(EntityNode)));
  nodes_.reset(grown);
  nodesLength_ = length;
}

void EntityStore::CheckEntityId(int32_t id) const {
  if (id < 1) throw InvalidEntityIdException(id, "id");
  // An id beyond the table has never had a node, so it is free without a further test.
  if (id < static_cast<int32_t>(nodesLength_) && nodes_[id].archetype) throw IdAlreadyInUseException(id, "id");
}

// Only the range is checked. An unused id inside the table, 0 included, gives a handle that is not
// alive instead of an exception.
Entity EntityStore::GetEntityById(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(nodesLength_)) throw IdOutOfRangeException(id);
  return Entity(this, id, nodes_[id].revision);
}

// False comes in two forms: an id outside the table gives a default handle, while an unused id
// inside it gives a handle with this store and the node's current revision.
bool EntityStore::TryGetEntityById(int32_t id, Entity& entity) {
  if (id < 0 || id >= static_cast<int32_t>(nodesLength_)) {
    entity = Entity();
    return false;
  }
  entity = Entity(this, id, nodes_[id].revision);
  return nodes_[id].archetype != nullptr;
}

void EntityStore::assignPid(int32_t id) {
  std::uniform_int_distribution<int32_t> draw(0, INT32_MAX);
  int64_t pid;
  // emplace fails when the pid is taken, so drawing repeats until it is unique. The reverse map is
  // filled right after, since DeleteNode finds the pid through the id.
  do {
    pid = draw(random_);
  } while (!pid2Id_.emplace(pid, id).second);
  id2Pid_[id] = pid;
}

int64_t EntityStore::GetPid(int32_t id) const {
  // In this mode the id is returned as it is, without checking that such an entity exists. In the
  // other mode, 0 means that no pid is recorded.
  if (pidMode_ == PidType::IdIsPid) return id;
  auto it = id2Pid_.find(id);
  return it == id2Pid_.end() ? 0 : it->second;
}

Entity EntityStore::CreateEntity(const Tags& tags) {
  Archetype& archetype = tags.IsEmpty() ? *defaultArchetype_ : GetArchetype({}, tags);
  const int32_t id = NewId();
  if (pidMode_ == PidType::RandomPid) assignPid(id);
  // The table must cover the id before the node is created. This may move the table, so no node
  // reference is taken earlier.
  EnsureNodesLength(id);
  int16_t revision = 0;
  CreateEntityNode(archetype, id, revision);
  const Entity entity(this, id, revision);
  // Handlers run once the entity is complete, and creation is announced before its tags, so a tag
  // handler never hears of an entity that was not yet announced.
  if (onEntityCreate_.HasSubscribers()) onEntityCreate_.Invoke(EntityCreate{entity});
  if (!tags.IsEmpty() && onTagsChanged_.HasSubscribers()) {
    onTagsChanged_.Invoke(TagsChanged{this, id, tags, {}});
  }
  return entity;
}

// Clears what the store keeps about an id, but leaves the archetype row in place. deleteEntity
// notes the row beforehand, then disposes and closes it.
void EntityStore::DeleteNode(Entity entity) {
  const int32_t id = entity.Id;
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  // Indexes first, every one checked before any changes: a value changed behind an index's back
  // refuses the deletion while the node and all indexes are still untouched.
  CheckIndexedValues(id);
  if (node.references != 0) {
    // Each set bit is a struct index, and bits & (bits - 1) drops the lowest one: a mask of 0b1010
    // visits 1, then 3. This has to run while the node still knows its archetype and row.
    for (uint32_t bits = node.references; bits != 0; bits &= bits - 1) {
      const int structIndex = std::countr_zero(bits);
      if (AbstractComponentIndex* index = GetComponentIndex(structIndex)) {
        index->RemoveEntityFromIndex(id, *node.archetype, node.compIndex);
      }
    }
  }
  if (recycleIds_) recycledIds_.push_back(id);
  --entityCount;
  if (node.isLinked != 0) {
    const auto linkTypes = static_cast<uint32_t>(EntitySchemaHolder::Schema().linkComponents.bitSet.words[0]);
    // The node's mask is narrowed to link types, whose indexes then drop the links that other
    // entities hold to this id.
    for (uint32_t bits = node.isLinked & linkTypes; bits != 0; bits &= bits - 1) {
      if (AbstractComponentIndex* index = GetComponentIndex(std::countr_zero(bits))) index->RemoveIncomingLinks(id);
    }
  }
  detachChildren(id, node);
  // The node is looked up again after detachChildren, so nothing below depends on a reference
  // taken before that call.
  EntityNode& current = nodes_[static_cast<size_t>(id)];
  if (current.eventFlags != 0 || current.signalFlag != 0) RemoveAllEntityEventHandlers(current, id);
  // The parent is read before the node is reset and used further down to take the entity out of
  // the parent's child list.
  const int32_t parent = GetParentId(id);
  // Adding in uint16_t wraps without signed overflow: 32767 becomes -32768. The new revision
  // outlives the reset, so handles to the deleted entity no longer match when the id is used
  // again.
  const auto revision = static_cast<int16_t>(static_cast<uint16_t>(current.revision) + 1);
  current = EntityNode{};
  current.revision = revision;
  // Both pid maps are cleared together; a leftover in pid2Id_ would keep the number from being
  // drawn again and lead to a dead id.
  if (pidMode_ == PidType::RandomPid) {
    auto it = id2Pid_.find(id);
    if (it != id2Pid_.end()) {
      pid2Id_.erase(it->second);
      id2Pid_.erase(it);
    }
  }
  extension_->RemoveEntityScriptIfAny(id);
  if (parent != 0) {
    parentMap_[static_cast<size_t>(id)] = 0;
    const int32_t index = RemoveChildNode(parent, id);
    if (onChildEntitiesChanged_.HasSubscribers()) {
      onChildEntitiesChanged_.Invoke(
          ChildEntitiesChanged{this, ChildEntitiesChangedAction::Remove, parent, id, index});
    }
  }
}

// Asks the index of each component type marked in the node's references whether it agrees with the
// stored value. A deletion does this twice, before the handlers and again in DeleteNode, since a
// handler may have changed a value in between.
void EntityStore::CheckIndexedValues(int32_t id) {
  const EntityNode& node = nodes_[static_cast<size_t>(id)];
  for (uint32_t bits = node.references; bits != 0; bits &= bits - 1) {
    if (AbstractComponentIndex* index = GetComponentIndex(std::countr_zero(bits))) {
      index->CheckEntityInIndex(id, *node.archetype, node.compIndex);
    }
  }
}

// Stops at the first stale entry and describes it; an empty string means none was found. Indexes
// that were never built are skipped.
std::string EntityStore::FindStaleIndexEntry() {
  for (size_t structIndex = 0; structIndex < componentIndexes_.size(); ++structIndex) {
    const AbstractComponentIndex* index = componentIndexes_[structIndex].get();
    if (!index) continue;
    std::string stale = index->FindStaleEntry();
    if (!stale.empty()) {
      return "Indexed value of '" + SchemaTypeUtils::GetComponentType(static_cast<int32_t>(structIndex)).name +
             "' changed in place: " + stale;
    }
  }
  return {};
}

void EntityStore::deleteEntity(int32_t id, int16_t revision) {
  requireAlive(id, revision);
  // A deletion the indexes would refuse is refused before any handler hears of it.
  CheckIndexedValues(id);
  // A throwing handler does not keep the entity alive. Its exception is held until the deletion is
  // finished and then rethrown; an exception from disposing is kept only when no handler threw.
  std::exception_ptr subscriberError;
  if (onEntityDelete_.HasSubscribers()) {
    try {
      onEntityDelete_.Invoke(EntityDelete{Entity(this, id, revision)});
    } catch (...) {
      subscriberError = std::current_exception();
    }
  }
  // A subscriber may have deleted the entity already.
  if (nodes_[static_cast<size_t>(id)].archetype && nodes_[static_cast<size_t>(id)].revision == revision) {
    Archetype& archetype = *nodes_[static_cast<size_t>(id)].archetype;
    // Archetype and row are noted now, because DeleteNode resets the node that holds them.
    const int32_t row = nodes_[static_cast<size_t>(id)].compIndex;
    DeleteNode(Entity(this, id, revision));
    // Every handler has seen the entity by now; its values go, so what they own goes with them.
    if (!archetype.disposeHeaps.empty()) {
      try {
        archetype.DisposeRow(row);
      } catch (...) {
        if (!subscriberError) subscriberError = std::current_exception();
      }
    }
    // The row is closed only after disposal, since the last row's components are moved into it and
    // would replace the values still to be disposed.
    archetype.MoveLastComponentsTo(row, true);
  }
  if (subscriberError) std::rethrow_exception(subscriberError);
}

// Returns true when the component is new and false when an existing one was overwritten. The write
// guard is held for the whole call, the slower path included.
bool EntityStore::addComponent(int32_t id, int16_t revision, int32_t structIndex, const void* value) {
  StructuralWriteGuard guard(structuralLock_);
  checkQueryLoop();
  requireAlive(id, revision);
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  Archetype& source = *node.archetype;
  // The common case apart: a new component of an ordinary type that nobody listens for.
  if (typeFlags_[static_cast<size_t>(structIndex)] != 0 || source.heapMap[structIndex] ||
      onComponentAdded_.HasSubscribers()) {
    return addComponentLocked(node, id, structIndex, value);
  }
  const MovePlan& plan = PlanWith(source, structIndex);
  // The added type is ordinary, but the plan can still need more than byte copies, in which case
  // the general path does the work.
  if (!plan.bytesOnly) return addComponentLocked(node, id, structIndex, value);
  Archetype& target = *plan.target;
  // The new column is plain and written right after, so the move leaves it alone.
  const int32_t row = source.MoveEntityBytes(id, node.compIndex, plan, false);
  // The node takes the new row and archetype only after the move, which still needed the old row.
  node.compIndex = row;
  node.archetype = &target;
  ComponentHeap& column = *target.TypedHeap(structIndex);
  CopyRowBytes(column.Row(row), value, column.RowSize());
  return true;
}

// General path for adding and overwriting, entered with the caller's write guard held. Types of
// the mod runtime are handled first and return early; for the rest the order is stash or move,
// index, write, event.
bool EntityStore::addComponentLocked(EntityNode& node, int32_t id, int32_t structIndex, const void* value) {
  Archetype& source = *node.archetype;
  const uint8_t flags = typeFlags_[static_cast<size_t>(structIndex)];
  StructHeap* oldHeap = source.heapMap[structIndex];
  ComponentChangedAction action;
  Archetype* target = &source;
  if (flags & kModType) {
    // The mod runtime owns the rows: the store only moves the entity (a new row gets the runtime's
    // default) and never writes or stashes a value; `value` is not read.
    if (!oldHeap) {
      const MovePlan& plan = PlanWith(source, structIndex);
      node.compIndex = source.MoveEntity(id, node.compIndex, plan);
      node.archetype = plan.target;
    }
    action = oldHeap ? ComponentChangedAction::Update : ComponentChangedAction::Add;
    if (onComponentAdded_.HasSubscribers()) {
      onComponentAdded_.Invoke(ComponentChanged{this, nullptr, id, action, structIndex});
    }
    return action == ComponentChangedAction::Add;
  }
  if (oldHeap) {
    // The old value must be stashed before AssignRow overwrites it: the index and the event read
    // it from the column's stash.
    static_cast<ComponentHeap*>(oldHeap)->StashRow(node.compIndex);
    if (flags & kIndexedType) {
      if (AbstractComponentIndex* index = GetComponentIndex(structIndex)) index->Update(id, value, *oldHeap);
    }
    action = ComponentChangedAction::Update;
  } else {
    const MovePlan& plan = PlanWith(source, structIndex);
    target = plan.target;
    // The move comes before the write because the value belongs in the new archetype's row, which
    // is known only afterwards.
    node.compIndex = source.MoveEntity(id, node.compIndex, plan);
    node.archetype = target;
    if (flags & kIndexedType) {
      if (AbstractComponentIndex* index = GetComponentIndex(structIndex)) index->Add(id, value);
    }
    action = ComponentChangedAction::Add;
  }
  static_cast<ComponentHeap*>(target->heapMap[structIndex])->AssignRow(node.compIndex, value);
  if (onComponentAdded_.HasSubscribers()) {
    // For an update the column is passed along so that handlers can reach the stashed old value;
    // for an add there is none, so null is passed.
    onComponentAdded_.Invoke(ComponentChanged{this, action == ComponentChangedAction::Update ? oldHeap : nullptr,
                                              id, action, structIndex});
  }
  return action == ComponentChangedAction::Add;
}

bool EntityStore::removeComponent(int32_t id, int16_t revision, int32_t structIndex) {
  StructuralWriteGuard guard(structuralLock_);
  checkQueryLoop();
  requireAlive(id, revision);
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  Archetype& source = *node.archetype;
  StructHeap* heap = source.heapMap[structIndex];
  // A component the entity lacks is no error: the call returns false, and nothing moves or is
  // announced.
  if (!heap) return false;
  // Any flag, or a listener, means something has to see or release the value before its row goes,
  // which the byte-copy path does not provide.
  if (typeFlags_[static_cast<size_t>(structIndex)] != 0 || onComponentRemoved_.HasSubscribers()) {
    return removeComponentLocked(node, id, structIndex, heap);
  }
  const MovePlan& plan = PlanWithout(source, structIndex);
  if (!plan.bytesOnly) return removeComponentLocked(node, id, structIndex, heap);
  node.compIndex = source.MoveEntityBytes(id, node.compIndex, plan, true);
  node.archetype = plan.target;
  return true;
}

bool EntityStore::removeComponentLocked(EntityNode& node, int32_t id, int32_t structIndex, StructHeap* heap) {
  Archetype& source = *node.archetype;
  const uint8_t flags = typeFlags_[static_cast<size_t>(structIndex)];
  const MovePlan& plan = PlanWithout(source, structIndex);
  if (flags & kModType) {
    // No stash for a value held by the mod runtime: the event carries no old value.
    node.compIndex = source.MoveEntity(id, node.compIndex, plan);
    node.archetype = plan.target;
    if (onComponentRemoved_.HasSubscribers()) {
      onComponentRemoved_.Invoke(ComponentChanged{this, nullptr, id, ComponentChangedAction::Remove, structIndex});
    }
    return true;
  }
  auto* column = static_cast<ComponentHeap*>(heap);
  // The stash is read only by the index and the event (as the old value).
  const bool sendEvent = onComponentRemoved_.HasSubscribers();
  if (sendEvent || (flags & kIndexedType)) column->StashRow(node.compIndex);
  if (flags & kIndexedType) {
    if (AbstractComponentIndex* index = GetComponentIndex(structIndex)) index->Remove(id, *heap);
  }
  // The removed value is disposed after the event; a handler may change the stash meanwhile.
  DetachedComponent removed;
  // The value is taken out before the move, because the move gives up the row that holds it.
  if (flags & kDisposedType) removed.Take(*column, node.compIndex);
  node.compIndex = source.MoveEntity(id, node.compIndex, plan);
  node.archetype = plan.target;
  // sendEvent guarantees that the stash was filled; the second test skips the event when the
  // subscribers have gone in the meantime.
  if (sendEvent && onComponentRemoved_.HasSubscribers()) {
    onComponentRemoved_.Invoke(ComponentChanged{this, heap, id, ComponentChangedAction::Remove, structIndex});
  }
  removed.Dispose();
  return true;
}

// Adds or overwrites several components and adds tags with a single move. The work runs in
// separate passes (stash, move, write values, update indexes, raise events), so a handler for the
// first component already finds all the new values in place.
void EntityStore::addComponents(int32_t id, int16_t revision, const int32_t* structIndexes,
                                const void* const* values, int32_t count, const Tags& tags) {
  requireAlive(id, revision);
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  Archetype& old = *node.archetype;
  ComponentTypes added;
  bool anyIndexed = false;
  for (int32_t i = 0; i < count; ++i) {
    added.Add(structIndexes[i]);
    anyIndexed |= SchemaTypeUtils::GetComponentType(structIndexes[i]).indexed;
  }
  Archetype& target = GetArchetypeAdd(old, added, tags);
  const bool sendEvents = onComponentAdded_.HasSubscribers();
  // Only indexes and handlers read old values, so the stash is skipped when neither is involved.
  // It must happen before the move, while node.compIndex is still the row in the old archetype.
  if (sendEvents || anyIndexed) {
    for (int32_t i = 0; i < count; ++i) {
      if (StructHeap* heap = old.heapMap[structIndexes[i]]) heap->StashComponent(node.compIndex);
    }
  }
  node.compIndex = old.MoveEntityTo(id, node.compIndex, target);
  node.archetype = &target;
  for (int32_t i = 0; i < count; ++i) {
    static_cast<ComponentHeap*>(target.heapMap[structIndexes[i]])->AssignRow(node.compIndex, values[i]);
  }
  for (int32_t i = 0; i < count && anyIndexed; ++i) {
    if (!SchemaTypeUtils::GetComponentType(structIndexes[i]).indexed) continue;
    AbstractComponentIndex* index = GetComponentIndex(structIndexes[i]);
    if (!index) continue;
    // A column in the old archetype shows that the component existed before, which makes this an
    // update. The column remains usable after the move, as it belongs to the archetype and not to
    // the entity.
    if (StructHeap* oldHeap = old.heapMap[structIndexes[i]]) {
      index->Update(id, values[i], *oldHeap);
    } else {
      index->Add(id, values[i]);
    }
  }
  if (onTagsChanged_.HasSubscribers() && !(target.tags == old.tags)) {
    onTagsChanged_.Invoke(TagsChanged{this, id, target.tags, old.tags});
  }
  // sendEvents was fixed before the stash was taken, so a component handler subscribed by a tag
  // handler during this call does not receive these events.
  if (sendEvents) {
    for (int32_t i = 0; i < count; ++i) {
      StructHeap* oldHeap = old.heapMap[structIndexes[i]];
      onComponentAdded_.Invoke(ComponentChanged{
          this, oldHeap, id, oldHeap ? ComponentChangedAction::Update : ComponentChangedAction::Add, structIndexes[i]});
    }
  }
}

// Overwrites values in the entity's current row; archetype and row stay the same, so the node is
// only read.
void EntityStore::setComponents(int32_t id, int16_t revision, const int32_t* structIndexes,
                                const void* const* values, int32_t count) {
  requireAlive(id, revision);
  const EntityNode& node = nodes_[static_cast<size_t>(id)];
  Archetype& archetype = *node.archetype;
  std::string missing;
  bool anyIndexed = false;
  for (int32_t i = 0; i < count; ++i) {
    const ComponentType& type = SchemaTypeUtils::GetComponentType(structIndexes[i]);
    anyIndexed |= type.indexed;
    // Names are collected over the whole list before anything is written, so the exception reports
    // all that is missing, as in "missing: [Armor, Mana]", and the entity is left unchanged.
    if (!archetype.heapMap[structIndexes[i]]) missing += (missing.empty() ? "" : ", ") + type.name;
  }
  if (!missing.empty()) {
    throw MissingComponentException("entity " + EntityUtils::EntityToString(this, id, revision) + " - missing: [" +
                                    missing + "]");
  }
  const bool sendEvents = onComponentAdded_.HasSubscribers();
  for (int32_t i = 0; i < count; ++i) {
    auto* heap = static_cast<ComponentHeap*>(archetype.heapMap[structIndexes[i]]);
    // The stash is taken right before each write, as afterwards the old value is gone. It then
    // serves the index pass and the event pass below.
    if (sendEvents || anyIndexed) heap->StashComponent(node.compIndex);
    heap->AssignRow(node.compIndex, values[i]);
  }
  for (int32_t i = 0; i < count && anyIndexed; ++i) {
    if (!SchemaTypeUtils::GetComponentType(structIndexes[i]).indexed) continue;
    if (AbstractComponentIndex* index = GetComponentIndex(structIndexes[i])) {
      index->Update(id, values[i], *archetype.heapMap[structIndexes[i]]);
    }
  }
  if (sendEvents) {
    for (int32_t i = 0; i < count; ++i) {
      onComponentAdded_.Invoke(ComponentChanged{this, archetype.heapMap[structIndexes[i]], id,
                                                ComponentChangedAction::Update, structIndexes[i]});
    }
  }
}

bool EntityStore::changeTags(int32_t id, int16_t revision, const Tags& tags, bool add) {
  requireAlive(id, revision);
  EntityNode& node = nodes_[static_cast<size_t>(id)];
  // The node's own fields are passed by reference, so the base class updates the entity's
  // archetype and row directly.
  return EntityStoreBase::changeTags(tags, add, id, node.archetype, node.compIndex);
}

// Builds an index the first time its component type is asked for. Returns null for a type that is
// not indexed and throws for an indexed type that was registered without a factory.
AbstractComponentIndex* EntityStore::GetComponentIndex(int32_t structIndex) {
  if (componentIndexes_.empty()) {
    const EntitySchema& schema = EntitySchemaHolder::Schema();
    // The table is sized once, from the schema in force at the first call.
    componentIndexes_.resize(static_cast<size_t>(std::max(schema.maxIndexedStructIndex, schema.maxStructIndex)));
  }
  auto& slot = componentIndexes_[static_cast<size_t>(structIndex)];
  if (!slot) {
    const ComponentType& type = SchemaTypeUtils::GetComponentType(structIndex);
    if (!type.indexed) return nullptr;
    if (!type.indexFactory) {
      throw InvalidOperationException("indexed component type " + type.fullName +
                                      " must be registered with TypeRegistrar.RegisterIndexedComponentStruct() "
                                      "or RegisterIndexedComponentClass()");
    }
    slot = type.indexFactory(*this, type);
  }
  return slot.get();
}

// Reuses the most recently returned buffer after rearming it, or creates one. The store owns the
// buffers throughout; callers hold plain pointers, and the mutex covers both lists.
CommandBuffer* EntityStore::GetCommandBuffer() {
  std::lock_guard guard(bufferPoolMutex_);
  if (!returnedBuffers_.empty()) {
    CommandBuffer* buffer = returnedBuffers_.back();
    returnedBuffers_.pop_back();
    buffer->rearm();
    return buffer;
  }
  ownedBuffers_.push_back(std::unique_ptr<CommandBuffer>(new CommandBuffer(*this)));
  return ownedBuffers_.back().get();
}

// Only the pointer goes back into the pool. The buffer stays in ownedBuffers_, and its next use
// begins with rearm().
void EntityStore::ReturnCommandBuffer(CommandBuffer* buffer) {
  std::lock_guard guard(bufferPoolMutex_);
  buffer->returned_ = true;  // also when its owner returns a reusable buffer
  returnedBuffers_.push_back(buffer);
}

Playback& EntityStore::GetPlayback() {
  if (!playback_) playback_ = std::make_unique<Playback>(*this);
  return *playback_;
}

// Batches are pooled like command buffers, but without a mutex. Both flags are set on each rental
// because a pooled batch still carries those of its last use.
CreateEntityBatch& EntityStore::rentBatch() {
  CreateEntityBatch* batch;
  if (!batchPool_.empty()) {
    batch = batchPool_.back();
    batchPool_.pop_back();
  } else {
    ownedBatches_.push_back(std::make_unique<CreateEntityBatch>(*this));
    batch = ownedBatches_.back().get();
  }
  batch->autoReturn = true;
  batch->isReturned = false;
  return *batch;
}

// ---- Entity ------------------------------------------------------------------------------------

void Entity::throwNullStore() const { throw EntityStore::EntityNullException(Id); }

// The result is a reference to the archetype the entity is in now; after a structural change to
// the entity, it may describe where it used to be.
Archetype& Entity::GetArchetype() const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  return *store_->Nodes()[Id].archetype;
}

const Tags& Entity::GetTags() const { return GetArchetype().tags; }

bool Entity::AddTags(const Tags& tags) const {
  // Only the store pointer is tested here, since it is about to be dereferenced. Whether id and
  // revision are still alive is checked by changeTags in the store.
  if (!store_) throw EntityStore::EntityNullException(Id);
  return store_->changeTags(Id, Revision, tags, true);
}

bool Entity::RemoveTags(const Tags& tags) const {
  if (!store_) throw EntityStore::EntityNullException(Id);
  return store_->changeTags(Id, Revision, tags, false);
}

// The reference points straight into the archetype's row, so it must not be kept across a change
// that moves the entity or its row. An entity without a name component throws.
EntityName& Entity::Name() const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  const EntityNode& node = store_->Nodes()[Id];
  if (!node.archetype->nameHeap) throw NullReferenceException();
  return node.archetype->nameHeap->Components<EntityName>()[node.compIndex];
}

bool Entity::TryGetTreeNode(TreeNode& treeNode) const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  const EntityNode& node = store_->Nodes()[Id];
  ComponentHeap* heap = node.archetype->TypedHeap(StructInfo<TreeNode>::Index());
  if (!heap) {
    // On false the output is reset to a default node, so it does not keep what the caller passed
    // in. On true it is a copy, and changing it does not affect the store.
    treeNode = TreeNode{};
    return false;
  }
  treeNode = heap->Components<TreeNode>()[node.compIndex];
  return true;
}

void Entity::DeleteEntity() const {
  if (!store_) throw EntityStore::EntityNullException(Id);
  store_->deleteEntity(Id, Revision);
}

std::string Entity::ToString() const { return EntityUtils::EntityToString(store_, Id, Revision); }

// Meant for any handle, dead ones included, so it tests instead of throwing. A living entity
// prints as "id: 3  [Health, #Boss, *Door]", with # before tags and * before scripts.
std::string EntityUtils::EntityToString(const EntityStore* store, int32_t id, int16_t revision) {
  if (!store) return "null";
  std::string text = "id: " + std::to_string(id);
  const auto nodes = store->Nodes();
  // The range is tested before the node is read, because a handle can carry any id.
  if (id < 0 || id >= static_cast<int32_t>(nodes.size()) || !nodes[id].archetype ||
      nodes[id].revision != revision) {
    return text + "  null";
  }
  const EntityNode& node = nodes[id];
  const Archetype& archetype = *node.archetype;
  if (archetype.nameHeap) {
    const std::string& name = archetype.nameHeap->Components<EntityName>()[node.compIndex].value;
    if (!name.empty()) text += "  \"" + name + "\"";
  }
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string list;
  for (const auto& heap : archetype.structHeaps) {
    list += schema.components[static_cast<size_t>(heap->structIndex)]->name + ", ";
  }
  archetype.tags.ForEach([&](int index) { list += "#" + schema.tags[static_cast<size_t>(index)]->tagName + ", "; });
  // Extension() is called on a non-const store, hence the cast; the entry is only read here.
  StoreExtension& extension = const_cast<EntityStore*>(store)->Extension();
  if (const int32_t entry = extension.EntryIndexOf(id); entry != 0) {
    for (const auto& script : extension.Entry(entry)) {
      list += "*" + (script->GetScriptType() ? script->GetScriptType()->name : std::string("?")) + ", ";
    }
  }
  if (list.empty()) return text + "  []";
  // Each name appended a ", ", so the last two characters are cut. The empty list has returned by
  // now, which keeps the subtraction from going below zero.
  list.resize(list.size() - 2);
  return text + "  [" + list + "]";
}

Entity Entities::operator[](int32_t index) const {
  if (index < 0 || index >= count_) {
    throw IndexOutOfRangeException("Index was out of range. Must be >= 0 and < Entities.Count");
  }
  // Without an id array, start_ is itself the entity id; with one, it is the offset of the first
  // id. With start_ 10, index 2 reads ids_[12].
  const int32_t id = ids_ ? ids_[start_ + index] : start_;
  // The revision is read at the time of access, so the handle matches whatever the id holds now.
  return Entity(store_, id, store_->Nodes()[static_cast<size_t>(id)].revision);
}

}  // namespace Halyard::Relay::Ecs

namespace Halyard::Relay::Ecs {
// The table comes from columnReallocZeroed, so it has to be released with columnFree and not with
// delete.
void EntityStore::FreeNodes::operator()(EntityNode* nodes) const { columnFree(nodes); }
}  // namespace Halyard::Relay::Ecs
