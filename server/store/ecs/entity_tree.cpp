// The entity tree of a store: one parent per entity (the parent map) and ordered children (the
// parent's TreeNode, pooled in the store's tree heap).
#include <string>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

// Climbs from parent to the root, where id 0 ends the walk, and reports a cycle if child turns up.
// With 3 under 2 under 1, parent 3 and child 1 visit 2, then 1, and return true. The walk ends
// only because the stored tree has no cycle, so a new link has to pass this check before it is
// stored.
bool EntityStore::WouldCreateCycle(int32_t parent, int32_t child) const {
  if (parent == child) return true;
  for (int32_t id = GetParentId(parent); id != 0; id = GetParentId(id)) {
    if (id == child) return true;
  }
  return false;
}

// Repeats the climb to spell out the loop: parent 3 and child 1 from the same tree give "3 -> 2 ->
// 1 -> 3", and an entity added to itself gives "3 -> 3".
void EntityStore::throwCycle(int32_t parent, int32_t child) const {
  std::string text = "operation would cause a cycle: " + std::to_string(parent);
  if (parent != child) {
    for (int32_t id = GetParentId(parent); id != 0; id = GetParentId(id)) {
      text += " -> " + std::to_string(id);
      if (id == child) break;
    }
  }
  throw InvalidOperationException(text + " -> " + std::to_string(parent));
}

void EntityStore::SetTreeParent(int32_t child, int32_t parent) {
  // The map may be shorter than the node table. Clearing a parent past its end needs no entry;
  // setting one grows the map to at least the node count, so a run of new children does not resize
  // it each time.
  if (static_cast<int32_t>(parentMap_.size()) <= child) {
    if (parent == 0) return;
    parentMap_.resize(std::max(nodesLength_, static_cast<size_t>(child) + 1), 0);
  }
  parentMap_[static_cast<size_t>(child)] = parent;
}

TreeNode& EntityStore::GetTreeNodeRef(const Entity& entity) {
  if (entity.Store() != this) {
    if (entity.Store() == nullptr) throw EntityNullException(entity.Id);
    throw InvalidStoreException("entity");
  }
  requireAlive(entity.Id, entity.Revision);
  const int32_t structIndex = StructInfo<TreeNode>::Index();
  if (!nodes_[static_cast<size_t>(entity.Id)].archetype->heapMap[structIndex]) {
    const TreeNode empty{};
    addComponent(entity.Id, entity.Revision, structIndex, &empty);
  }
  // Looked up again because adding the component changes the entity's archetype, and with it the
  // heap and compIndex of its row.
  const EntityNode& node = nodes_[static_cast<size_t>(entity.Id)];
  return static_cast<ComponentHeap*>(node.archetype->heapMap[structIndex])->Components<TreeNode>()[node.compIndex];
}

std::span<const int32_t> EntityStore::GetChildIds(int32_t id) {
  // Unknown or dead ids, like entities without a TreeNode, give an empty span and not an
  // exception.
  if (id <= 0 || id >= static_cast<int32_t>(nodesLength_) || !nodes_[id].archetype) return {};
  const EntityNode& node = nodes_[id];
  StructHeap* heap = node.archetype->heapMap[StructInfo<TreeNode>::Index()];
  if (!heap) return {};
  const TreeNode& tree = static_cast<ComponentHeap*>(heap)->Components<TreeNode>()[node.compIndex];
  return IdArrayExtensions::GetIds(tree.childIds, treeHeap_, idRing_);
}

std::span<const int32_t> TreeNode::GetChildIds(EntityStore& store) const {
  return IdArrayExtensions::GetIds(childIds, store.TreeHeap(), store.IdRing());
}

bool EntityStore::isAliveId(int32_t id) const {
  return id > 0 && id < static_cast<int32_t>(nodesLength_) && nodes_[id].archetype != nullptr;
}

int32_t EntityStore::AddChild(int32_t parent, int32_t child) {
  // Direct callers pass bare ids: a dead parent would get a TreeNode row it cannot own.
  if (!isAliveId(parent)) throw EntityNullException(parent);
  if (!isAliveId(child)) throw EntityArgumentNullException(child, "entity");
  if (WouldCreateCycle(parent, child)) throwCycle(parent, child);
  const int32_t current = GetParentId(child);
  // Already a child of this parent: -1 tells the caller that nothing changed, and no event is
  // raised.
  if (current == parent) return -1;
  if (current != 0) {
    // A move. With 7 going from 2 to 5, subscribers get Remove for 2 with the old index, then Add
    // for 5.
    const int32_t former = RemoveChildNode(current, child);
    if (onChildEntitiesChanged_.HasSubscribers()) {
      onChildEntitiesChanged_.Invoke(
          ChildEntitiesChanged{this, ChildEntitiesChangedAction::Remove, current, child, former});
    }
  }
  TreeNode& tree = GetTreeNodeRef(Entity(this, parent, nodes_[static_cast<size_t>(parent)].revision));
  // Add appends, so the count before it is the index of the new child.
  const int32_t index = tree.childIds.count;
  SetTreeParent(child, parent);
  IdArrayExtensions::Add(tree.childIds, child, treeHeap_);
  if (onChildEntitiesChanged_.HasSubscribers()) {
    onChildEntitiesChanged_.Invoke(ChildEntitiesChanged{this, ChildEntitiesChangedAction::Add, parent, child, index});
  }
  return index;
}

bool EntityStore::RemoveChild(int32_t parent, int32_t child) {
  // A root has parent 0 as well, so without the second test a call with parent 0 would go on to
  // the removal.
  if (GetParentId(child) != parent || parent == 0) return false;
  parentMap_[static_cast<size_t>(child)] = 0;
  const int32_t index = RemoveChildNode(parent, child);
  if (onChildEntitiesChanged_.HasSubscribers()) {
    onChildEntitiesChanged_.Invoke(ChildEntitiesChanged{this, ChildEntitiesChangedAction::Remove, parent, child, index});
  }
  return true;
}

// Takes the child out of the parent's list only and returns the index it had; the parent map is
// left to the caller. A missing child means that list and map disagree, hence the exception.
int32_t EntityStore::RemoveChildNode(int32_t parent, int32_t child) {
  const EntityNode& node = nodes_[static_cast<size_t>(parent)];
  StructHeap* heap = node.archetype ? node.archetype->heapMap[StructInfo<TreeNode>::Index()] : nullptr;
  if (heap) {
    TreeNode& tree = static_cast<ComponentHeap*>(heap)->Components<TreeNode>()[node.compIndex];
    const auto ids = IdArrayExtensions::GetIds(tree.childIds, treeHeap_, idRing_);
    for (size_t i = ids.size(); i-- > 0;) {
      if (ids[i] != child) continue;
      // Siblings keep their order. The removal may give back the array that ids views, so the loop
      // must not go on after it.
      IdArrayExtensions::RemoveAt(tree.childIds, static_cast<int32_t>(i), treeHeap_, true);
      return static_cast<int32_t>(i);
    }
  }
  throw InvalidOperationException("unexpected state: child id not found. parent id: " + std::to_string(parent) +
                                  ", child id: " + std::to_string(child));
}

// Turns the children into roots instead of deleting them, and raises no event. Their ids must be
// read before the array goes back to its pool.
void EntityStore::detachChildren(int32_t id, EntityNode& node) {
  StructHeap* heap = node.archetype->heapMap[StructInfo<TreeNode>::Index()];
  if (!heap) return;
  TreeNode& tree = static_cast<ComponentHeap*>(heap)->Components<TreeNode>()[node.compIndex];
  if (tree.childIds.count == 0) return;
  for (const int32_t child : IdArrayExtensions::GetIds(tree.childIds, treeHeap_, idRing_)) {
    parentMap_[static_cast<size_t>(child)] = 0;
  }
  // Give the pooled array back; the row itself goes with the entity.
  if (tree.childIds.count >= 2) {
    // A single child sits in the handle itself, so only lists of two or more own an array.
    treeHeap_.GetOrCreatePool(idArrayPoolIndex(tree.childIds.count)).DeleteArray(tree.childIds.start);
  }
  tree.childIds = {};
  (void)id;
}

// ---- Entity ------------------------------------------------------------------------------------

int32_t Entity::AddChild(const Entity& entity) const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  if (entity.IsNull()) throw EntityStore::EntityArgumentNullException(entity.Id, "entity");
  // Only bare ids go on to the store, and the same id in another store would name a different
  // entity.
  if (entity.store_ != store_) throw EntityStore::InvalidStoreException("entity");
  return store_->AddChild(Id, entity.Id);
}

bool Entity::RemoveChild(const Entity& entity) const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  if (entity.IsNull()) throw EntityStore::EntityArgumentNullException(entity.Id, "entity");
  if (entity.store_ != store_) throw EntityStore::InvalidStoreException("entity");
  return store_->RemoveChild(Id, entity.Id);
}

Entity Entity::Parent() const {
  if (IsNull()) throw EntityStore::EntityNullException(Id);
  const int32_t parent = store_->GetParentId(Id);
  return parent == 0 ? Entity() : Entity(store_, parent, store_->Nodes()[static_cast<size_t>(parent)].revision);
}

}  // namespace Halyard::Relay::Ecs
