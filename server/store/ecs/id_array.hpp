// Compact lists of entity ids: an (start, count) handle into pooled arrays of power-of-two sizes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Halyard::Relay::Ecs {

// count 0: unused; count 1: start is the id itself; count >= 2: start of the ids in its pool.
struct IdArray {
  int32_t start = 0;
  int32_t count = 0;

  std::string ToString() const;
  friend bool operator==(const IdArray&, const IdArray&) = default;
};

// Pool index for a list of `count` >= 2 ids: the bit length of count - 1.
int32_t idArrayPoolIndex(int32_t count);

class IdArrayPool {
 public:
  explicit IdArrayPool(int32_t poolIndex) : arraySize_(2 << (poolIndex - 1)) {}

  int32_t CreateArray();
  void DeleteArray(int32_t start);
  // With no array left, gives its storage back (an emptied pool otherwise keeps the high-water room
  // of the largest list it held). Returns the bytes released. Only where no view of it is held.
  size_t ReleaseIfEmpty();

  int32_t* Ids() { return ids_.data(); }
  const int32_t* Ids() const { return ids_.data(); }
  int32_t ArraySize() const { return arraySize_; }
  int32_t Count() const { return count_; }
  int32_t Next() const { return next_; }
  std::string ToString() const;

 private:
  std::vector<int32_t> ids_;
  int32_t arraySize_;
  int32_t next_ = 0;
  int32_t capacity_ = 0;
  int32_t count_ = 0;
  std::vector<int32_t> free_;
};

class IdArrayHeap {
 public:
  IdArrayPool& GetOrCreatePool(int32_t poolIndex);
  // ReleaseIfEmpty on every pool; the bytes released.
  size_t ReleaseEmptyPools();
  const IdArrayPool* GetPool(int32_t poolIndex) const { return pools_[poolIndex].get(); }

 private:
  std::array<std::unique_ptr<IdArrayPool>, 32> pools_;
};

// One-element views cannot point into a pool: they borrow one of 32 slots, reused round-robin.
class SingleIdRing {
 public:
  std::span<const int32_t> View(int32_t id) {
    int32_t& slot = slots_[position_];
    position_ = (position_ + 1) % 32;
    slot = id;
    return {&slot, 1};
  }

 private:
  std::array<int32_t, 32> slots_{};
  int32_t position_ = 0;
};

struct IdArrayExtensions {
  static void Add(IdArray& array, int32_t id, IdArrayHeap& heap);
  static void RemoveAt(IdArray& array, int32_t index, IdArrayHeap& heap, bool keepOrder);
  // The ids; valid until the pool or ring is next changed.
  static std::span<const int32_t> GetIds(const IdArray& array, IdArrayHeap& heap, SingleIdRing& ring);
};

}  // namespace Halyard::Relay::Ecs
