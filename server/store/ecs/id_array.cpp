/*
 * Keeps lists of entity ids in pooled arrays whose sizes are powers of two, so that a list is just
 * a small handle. Empty and one-element lists use no pool at all; from two ids on, the count alone
 * decides which pool holds them. Adding and removing therefore move a list between pools whenever
 * its count crosses a power of two, and the handle passed in is rewritten to match. A handle must
 * not be copied and then changed through both copies, as they would share one array.
 */
#include "server/store/ecs/id_array.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "native/errors.hpp"

namespace Halyard::Relay::Ecs {

// Counts 2, 3, 4, 5 and 9 give 1, 2, 2, 3 and 4, for arrays of 2, 4, 4, 8 and 16 ids. The count
// must be at least 2.
int32_t idArrayPoolIndex(int32_t count) {
  return 32 - std::countl_zero(static_cast<uint32_t>(count - 1));
}

std::string IdArray::ToString() const {
  if (count == 0) return "count: 0";
  if (count == 1) return "count: 1  id: " + std::to_string(start);
  return "count: " + std::to_string(count) + "  index: " + std::to_string(idArrayPoolIndex(count)) +
         "  start: " + std::to_string(start);
}

// Reuses the array freed last, else cuts a new one off the end. Growth may move the storage, so
// callers must fetch Ids() after this call.
int32_t IdArrayPool::CreateArray() {
  ++count_;
  if (!free_.empty()) {
    const int32_t start = free_.back();
    free_.pop_back();
    return start;
  }
  const int32_t start = next_;
  next_ += arraySize_;
  // Capacity is a multiple of arraySize_, so a start below it has room for the whole array. For
  // size 2 the first call makes room for 8 ids, and the fifth array, at start 8, doubles that to
  // 16.
  if (start >= capacity_) {
    capacity_ = std::max(arraySize_ * 4, capacity_ * 2);
    ids_.resize(static_cast<size_t>(capacity_));
  }
  return start;
}

size_t IdArrayPool::ReleaseIfEmpty() {
  if (count_ != 0) return 0;
  const size_t bytes = ids_.capacity() * sizeof(int32_t) + free_.capacity() * sizeof(int32_t);
  // Swapped out: assigning {} would keep the capacity.
  std::vector<int32_t>().swap(ids_);
  std::vector<int32_t>().swap(free_);
  // Must be reset with the storage, or CreateArray would hand out starts with no memory behind
  // them.
  capacity_ = 0;
  next_ = 0;
  return bytes;
}

size_t IdArrayHeap::ReleaseEmptyPools() {
  size_t bytes = 0;
  for (auto& pool : pools_)
    if (pool) bytes += pool->ReleaseIfEmpty();
  return bytes;
}

void IdArrayPool::DeleteArray(int32_t start) {
  if (--count_ <= 0) {
    // The last array went back: start over from 0, keeping the storage.
    count_ = 0;
    next_ = 0;
    free_.clear();
    return;
  }
  free_.push_back(start);
}

std::string IdArrayPool::ToString() const {
  return "arraySize: " + std::to_string(arraySize_) + " count: " + std::to_string(count_);
}

IdArrayPool& IdArrayHeap::GetOrCreatePool(int32_t poolIndex) {
  auto& pool = pools_[poolIndex];
  if (!pool) pool = std::make_unique<IdArrayPool>(poolIndex);
  return *pool;
}

void IdArrayExtensions::Add(IdArray& array, int32_t id, IdArrayHeap& heap) {
  const int32_t count = array.count;
  if (count == 0) {
    array = {id, 1};
    return;
  }
  if (count == 1) {
    IdArrayPool& pool = heap.GetOrCreatePool(1);
    const int32_t start = pool.CreateArray();
    pool.Ids()[start] = array.start;
    pool.Ids()[start + 1] = id;
    array = {start, 2};
    return;
  }
  // A count that is a power of two fills its array: the fifth id moves a list from the pool of 4
  // to the pool of 8.
  if (std::has_single_bit(static_cast<uint32_t>(count))) {
    // Full: move to the pool of the next size.
    IdArrayPool& oldPool = heap.GetOrCreatePool(idArrayPoolIndex(count));
    IdArrayPool& newPool = heap.GetOrCreatePool(idArrayPoolIndex(count + 1));
    const int32_t start = newPool.CreateArray();
    std::memcpy(newPool.Ids() + start, oldPool.Ids() + array.start, sizeof(int32_t) * count);
    newPool.Ids()[start + count] = id;
    oldPool.DeleteArray(array.start);
    array = {start, count + 1};
    return;
  }
  heap.GetOrCreatePool(idArrayPoolIndex(count)).Ids()[array.start + count] = id;
  array.count = count + 1;
}

// The order is kept whenever the list moves to a smaller array; keepOrder matters only when it
// stays in place, where false fills the gap with the last id.
void IdArrayExtensions::RemoveAt(IdArray& array, int32_t index, IdArrayHeap& heap, bool keepOrder) {
  const int32_t count = array.count;
  if (index < 0 || index >= count) throw IndexOutOfRangeException();
  if (count == 1) {
    array = {0, 0};
    return;
  }
  if (count == 2) {
    IdArrayPool& pool = heap.GetOrCreatePool(1);
    const int32_t other = pool.Ids()[array.start + (index == 0 ? 1 : 0)];
    pool.DeleteArray(array.start);
    array = {other, 1};
    return;
  }
  IdArrayPool& pool = heap.GetOrCreatePool(idArrayPoolIndex(count));
  if (std::has_single_bit(static_cast<uint32_t>(count - 1))) {
    // The rest fits the next smaller pool.
    IdArrayPool& smaller = heap.GetOrCreatePool(idArrayPoolIndex(count - 1));
    const int32_t start = smaller.CreateArray();
    const int32_t* src = pool.Ids() + array.start;
    int32_t* dst = smaller.Ids() + start;
    // Copies around the gap: 7, 8, 9 without index 1 copies 7, then 9, into an array of 2.
    std::memcpy(dst, src, sizeof(int32_t) * index);
    std::memcpy(dst + index, src + index + 1, sizeof(int32_t) * (count - index - 1));
    pool.DeleteArray(array.start);
    array = {start, count - 1};
    return;
  }
  int32_t* ids = pool.Ids() + array.start;
  if (keepOrder) {
    std::memmove(ids + index, ids + index + 1, sizeof(int32_t) * (count - index - 1));
  } else {
    ids[index] = ids[count - 1];
  }
  array.count = count - 1;
}

std::span<const int32_t> IdArrayExtensions::GetIds(const IdArray& array, IdArrayHeap& heap,
                                                   SingleIdRing& ring) {
  if (array.count == 0) return {};
  // This view lasts until the ring has come round: the 32nd later View call overwrites its slot.
  if (array.count == 1) return ring.View(array.start);
  const IdArrayPool& pool = heap.GetOrCreatePool(idArrayPoolIndex(array.count));
  return {pool.Ids() + array.start, static_cast<size_t>(array.count)};
}

}  // namespace Halyard::Relay::Ecs
