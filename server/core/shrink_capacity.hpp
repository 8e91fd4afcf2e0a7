// Room a container kept after what it held went away. A vector keeps its high-water capacity and a
// hash table its bucket array however far its contents fall: after a crowd of tens of thousands
// left, tables sized for it stay resident. These give the room back once the contents are a small
// part of it; the caller picks a quiet moment, since the copy or rehash is linear in what remains.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Halyard::Core {

// Capacity past `ratio` times the size (and past `floor` elements) is given back. Returns the bytes
// released.
template <class T, class A>
std::size_t ShrinkSparseVector(std::vector<T, A>& v, std::size_t ratio = 4, std::size_t floor = 256) {
  const std::size_t before = v.capacity();
  if (before <= floor || before <= ratio * v.size()) return 0;
  v.shrink_to_fit();
  return (before - v.capacity()) * sizeof(T);
}

// A hash table whose buckets outnumber its entries `ratio` times (and `floor` buckets) is rehashed
// to the least bucket count its entries need. `expected`: entries it may soon hold again (a crowd
// still there whose entries come and go), counted as held. Returns the bytes of bucket array
// released.
template <class Map>
std::size_t ShrinkSparseBuckets(Map& map, std::size_t ratio = 8, std::size_t floor = 64, std::size_t expected = 0) {
  const std::size_t before = map.bucket_count();
  if (before <= floor || before <= ratio * std::max(map.size(), expected)) return 0;
  map.rehash(0);
  const std::size_t after = map.bucket_count();
  return after < before ? (before - after) * sizeof(void*) : 0;
}

// A vector refilled every step keeps the room of its busiest step. Noted once a step with that
// step's contents: once they stayed under a quarter of the room (past `floor` elements) for `steps`
// steps in a row, the room goes back, so a burst's room is not dropped between two of its steps.
class StepRoom {
 public:
  explicit StepRoom(std::uint32_t steps = 1000, std::size_t floor = 1024) : steps_(steps), floor_(floor) {}

  template <class T, class A>
  std::size_t Note(std::vector<T, A>& v) {
    if (v.capacity() <= floor_ || v.capacity() <= 4 * v.size()) {
      quietSteps_ = 0;
      return 0;
    }
    if (++quietSteps_ < steps_) return 0;
    quietSteps_ = 0;
    const std::size_t before = v.capacity();
    v.shrink_to_fit();
    return (before - v.capacity()) * sizeof(T);
  }

 private:
  std::uint32_t steps_;
  std::size_t floor_;
  std::uint32_t quietSteps_ = 0;
};

}  // namespace Halyard::Core
