#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Ecs {

namespace detail {
void throwIndexedValueNotFound(const std::string& componentName) {
  throw InvalidOperationException("Indexed value of '" + componentName +
                                  "' not found. Reason: indexed values MUST NOT be changed. See: "
                                  "docs/ARCHITECTURE.md#entity-store-indexed-components");
}

void throwExpectIds() { throw InvalidOperationException("expect ids != null"); }
}  // namespace detail

bool EntityIndexBase::isListedTarget(const Entity& target) const {
  // Only live entities of this store are link targets; anything else is "no link".
  return target.Id > 0 && target.Store() == store_ && target.IsAlive();
}

Entities EntityIndexBase::operator[](const Entity& target) {
  if (!isListedTarget(target)) return {};
  auto it = map_.find(target.Id);
  return it == map_.end() ? Entities{} : view(it->second);
}

void EntityIndexBase::addValue(int32_t id, const Entity& target) {
  if (!isListedTarget(target)) return;
  IdArray& ids = map_[target.Id];
  // Only an entity this index lists already (its bit set) can be in the entry: a scope's member list
  // grows long, and scanning it for every new member made filling a scope quadratic.
  if (listed(id) && contains(ids, id, idHeap_, ring_)) return;
  node(id).references |= indexBit_;
  node(target.Id).isLinked |= indexBit_;
  IdArrayExtensions::Add(ids, id, idHeap_);
}

void EntityIndexBase::removeValue(int32_t id, const Entity& target) {
  if (target.Id <= 0) return;
  auto it = map_.find(target.Id);
  if (it == map_.end()) return;
  const int32_t at = indexOf(it->second, id, idHeap_, ring_);
  if (at < 0) return;
  node(id).references &= ~indexBit_;
  if (it->second.count == 1) {
    map_.erase(it);
    node(target.Id).isLinked &= ~indexBit_;
  } else {
    IdArrayExtensions::RemoveAt(it->second, at, idHeap_, false);
  }
}

std::unordered_map<int32_t, IdArray>::iterator EntityIndexBase::locate(int32_t id, Archetype& archetype,
                                                                        int32_t compIndex, int32_t& at) {
  auto* heap = static_cast<ComponentHeap*>(archetype.heapMap[structIndex_]);
  const Entity target = valueOf(heap->Row(compIndex));
  auto it = target.Id > 0 ? map_.find(target.Id) : map_.end();
  at = it == map_.end() ? -1 : indexOf(it->second, id, idHeap_, ring_);
  if (at < 0) detail::throwIndexedValueNotFound(componentType_->name);
  return it;
}

void EntityIndexBase::CheckEntityInIndex(int32_t id, Archetype& archetype, int32_t compIndex) {
  // Only an entity listed under some target can be missing from its entry.
  if ((node(id).references & indexBit_) == 0) return;
  int32_t at = -1;
  locate(id, archetype, compIndex, at);
}

void EntityIndexBase::RemoveEntityFromIndex(int32_t id, Archetype& archetype, int32_t compIndex) {
  int32_t at = -1;
  const auto it = locate(id, archetype, compIndex, at);
  const int32_t targetId = it->first;
  if (it->second.count == 1) {
    map_.erase(it);
    node(targetId).isLinked &= ~indexBit_;
  } else {
    IdArrayExtensions::RemoveAt(it->second, at, idHeap_, false);
  }
  node(id).references &= ~indexBit_;
}

std::string EntityIndexBase::FindStaleEntry() const {
  std::string stale;
  for (const auto& entry : map_) {
    const auto targetId = entry.first;
    forEachId(entry.second, [&](int32_t id) {
      const void* row = rowOf(id);
      if (stale.empty() && (!row || valueOf(row).Id != targetId)) stale = staleEntry(id);
    });
  }
  forEachRow([&](int32_t id, const void* row) {
    if (!stale.empty()) return;
    const Entity target = valueOf(row);
    if (!isListedTarget(target)) return;  // a link to no entity or a dead one is not listed
    const auto it = map_.find(target.Id);
    if (it == map_.end() || !contains(it->second, id, idHeap_, ring_)) stale = staleEntry(id);
  });
  return stale;
}

void EntityIndexBase::RemoveIncomingLinks(int32_t targetId) {
  auto it = map_.find(targetId);
  if (it == map_.end()) return;
  IdArray ids = it->second;
  map_.erase(it);
  node(targetId).isLinked &= ~indexBit_;
  if (ids.count == 1) {
    node(ids.start).references &= ~indexBit_;
    return;
  }
  const auto span = IdArrayExtensions::GetIds(ids, idHeap_, ring_);
  for (const int32_t source : span) node(source).references &= ~indexBit_;
  // Release the pooled array.
  idHeap_.GetOrCreatePool(idArrayPoolIndex(ids.count)).DeleteArray(ids.start);
}

}  // namespace Halyard::Relay::Ecs
