/*
 * Checks the compact id list that keeps zero or one id inline and two or more in a pooled array of
 * a power-of-two size. Add and RemoveAt move the ids between the pools of an IdArrayHeap as the
 * count crosses those sizes, and GetIds reads them back as a span. A single id has no array to
 * point into, so its span comes from a SingleIdRing.
 */
#include <gtest/gtest.h>

#include "native/errors.hpp"
#include "server/store/ecs/id_array.hpp"

namespace {

using namespace Halyard::Relay::Ecs;

// Copies the span, so the result does not change when the heap or the ring is used again.
std::vector<int32_t> idsOf(const IdArray& a, IdArrayHeap& heap, SingleIdRing& ring) {
  auto span = IdArrayExtensions::GetIds(a, heap, ring);
  return {span.begin(), span.end()};
}

TEST(IdArray, PoolIndexAndTexts) {
  const struct {
    int32_t count, pool;
  } cases[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {1025, 11}};
  // The pool index is the smallest p with 2^p >= count: 5 needs arrays of 8, so pool 3, and 1025
  // needs 2048, so pool 11.
  for (const auto& c : cases) EXPECT_EQ(idArrayPoolIndex(c.count), c.pool) << c.count;
  EXPECT_EQ((IdArray{0, 0}).ToString(), "count: 0");
  EXPECT_EQ((IdArray{42, 1}).ToString(), "count: 1  id: 42");
  // Three ids use pool 2, whose arrays hold 4, so start 8 is array 8 / 4 = 2.
  EXPECT_EQ((IdArray{8, 3}).ToString(), "count: 3  index: 2  start: 8");
}

TEST(IdArray, GrowsAndShrinksThroughThePools) {
  IdArrayHeap heap;
  SingleIdRing ring;
  IdArray a;
  IdArrayExtensions::Add(a, 10, heap);
  // With one id, start holds the id itself instead of a position in a pool.
  EXPECT_EQ(a, (IdArray{10, 1}));
  IdArrayExtensions::Add(a, 11, heap);
  EXPECT_EQ(heap.GetPool(1)->Count(), 1);
  IdArrayExtensions::Add(a, 12, heap);  // 2 -> 3 moves from pool 1 to pool 2
  EXPECT_EQ(heap.GetPool(1)->Count(), 0);
  EXPECT_EQ(heap.GetPool(2)->Count(), 1);
  EXPECT_EQ(idsOf(a, heap, ring), (std::vector<int32_t>{10, 11, 12}));
  IdArrayExtensions::RemoveAt(a, 0, heap, true);  // 3 -> 2 moves back, order kept
  EXPECT_EQ(heap.GetPool(2)->Count(), 0);
  EXPECT_EQ(idsOf(a, heap, ring), (std::vector<int32_t>{11, 12}));

  for (int32_t id = 13; id <= 16; ++id) IdArrayExtensions::Add(a, id, heap);  // 11..16
  IdArrayExtensions::RemoveAt(a, 1, heap, true);
  EXPECT_EQ(idsOf(a, heap, ring), (std::vector<int32_t>{11, 13, 14, 15, 16}));
  IdArrayExtensions::RemoveAt(a, 0, heap, false);  // 5 -> 4 changes pool: copied in order
  EXPECT_EQ(idsOf(a, heap, ring), (std::vector<int32_t>{13, 14, 15, 16}));
  IdArrayExtensions::Add(a, 17, heap);
  IdArrayExtensions::Add(a, 18, heap);
  IdArrayExtensions::RemoveAt(a, 0, heap, false);  // same pool: the last id moves into the hole
  EXPECT_EQ(idsOf(a, heap, ring), (std::vector<int32_t>{18, 14, 15, 16, 17}));
  EXPECT_THROW(IdArrayExtensions::RemoveAt(a, 5, heap, true), Halyard::IndexOutOfRangeException);
  EXPECT_EQ(a.count, 5);
  for (int i = 0; i < 4; ++i) IdArrayExtensions::RemoveAt(a, 0, heap, true);
  EXPECT_EQ(a, (IdArray{17, 1}));
}

TEST(IdArray, ReleasingTheLastArrayResetsThePool) {
  IdArrayHeap heap;
  IdArray a, b;
  for (int32_t id : {1, 2}) IdArrayExtensions::Add(a, id, heap);
  for (int32_t id : {3, 4}) IdArrayExtensions::Add(b, id, heap);
  // Pool 1 hands out arrays of 2, so the second one starts at 2.
  EXPECT_EQ(b.start, 2);
  IdArrayExtensions::RemoveAt(a, 0, heap, true);
  IdArrayExtensions::RemoveAt(b, 0, heap, true);
  EXPECT_EQ(heap.GetPool(1)->Next(), 0);
  IdArray c;
  for (int32_t id : {5, 6}) IdArrayExtensions::Add(c, id, heap);
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(heap.GetPool(1)->ToString(), "arraySize: 2 count: 1");
}

TEST(IdArray, SingleIdViewsReuseTheRingAfter32) {
  SingleIdRing ring;
  auto first = ring.View(1);
  for (int32_t id = 2; id <= 32; ++id) ring.View(id);
  EXPECT_EQ(first[0], 1);
  ring.View(33);
  EXPECT_EQ(first[0], 33);
}

}  // namespace
