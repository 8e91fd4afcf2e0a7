#include "server/store/ecs/value_index.hpp"

#include <bit>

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
  // Only an entity this index lists already (its bit set) can be in the entry.
  if (listed(id) && positionOf(ids, id) >= 0) return;
  node(id).references |= indexBit_;
  node(target.Id).isLinked |= indexBit_;
  append(ids, id);
}

void EntityIndexBase::removeValue(int32_t id, const Entity& target) {
  if (target.Id <= 0) return;
  auto it = map_.find(target.Id);
  if (it == map_.end()) return;
  const int32_t at = positionOf(it->second, id);
  if (at < 0) return;
  node(id).references &= ~indexBit_;
  if (it->second.count == 1) {
    map_.erase(it);
    node(target.Id).isLinked &= ~indexBit_;
  } else {
    removeAt(it->second, at);
  }
}

int32_t EntityIndexBase::positionOf(const IdArray& ids, int32_t id) {
  if (ids.count == 0) return -1;
  if (ids.count == 1) return ids.start == id ? 0 : -1;
  if (id > 0 && static_cast<size_t>(id) < positions_.size()) {
    const int32_t at = positions_[static_cast<size_t>(id)];
    if (at >= 0 && at < ids.count && idHeap_.GetOrCreatePool(idArrayPoolIndex(ids.count)).Ids()[ids.start + at] == id)
      return at;
  }
  return indexOf(ids, id, idHeap_, ring_);
}

void EntityIndexBase::append(IdArray& ids, int32_t id) {
  IdArrayExtensions::Add(ids, id, idHeap_);
  if (static_cast<size_t>(id) >= positions_.size()) positions_.resize(std::max<size_t>(static_cast<size_t>(id) + 1, 2 * positions_.size()), -1);
  positions_[static_cast<size_t>(id)] = ids.count - 1;
  // A single id kept no position (it may have become single by a removal).
  if (ids.count == 2) positions_[static_cast<size_t>(idHeap_.GetOrCreatePool(1).Ids()[ids.start])] = 0;
}

void EntityIndexBase::removeAt(IdArray& ids, int32_t at) {
  const int32_t before = ids.count;
  IdArrayExtensions::RemoveAt(ids, at, idHeap_, false);
  if (ids.count < 2) return;  // a single id needs no position
  const int32_t* rest = idHeap_.GetOrCreatePool(idArrayPoolIndex(ids.count)).Ids() + ids.start;
  const auto place = [&](int32_t from) {
    for (int32_t i = from; i < ids.count; ++i) positions_[static_cast<size_t>(rest[i])] = i;
  };
  // Moving to the next smaller pool keeps the order (the ids after `at` move down one); otherwise
  // the last id takes the freed place.
  if (std::has_single_bit(static_cast<uint32_t>(before - 1))) {
    place(at);
  } else if (at < ids.count) {
    positions_[static_cast<size_t>(rest[at])] = at;
  }
}

std::unordered_map<int32_t, IdArray>::iterator EntityIndexBase::locate(int32_t id, Archetype& archetype,
                                                                        int32_t compIndex, int32_t& at) {
  auto* heap = static_cast<ComponentHeap*>(archetype.heapMap[structIndex_]);
  const Entity target = valueOf(heap->Row(compIndex));
  auto it = target.Id > 0 ? map_.find(target.Id) : map_.end();
  at = it == map_.end() ? -1 : positionOf(it->second, id);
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
    removeAt(it->second, at);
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
