/*
 * Exercises a two-way map, a read-only list view, a store that turns callbacks into plain function
 * pointers, a move-only callable wrapper and helpers that give back spare container room. The
 * tests share no fixture: each builds its own objects and checks results together with the state
 * left behind, such as entry, bucket or use counts. Order matters inside a test, because later
 * checks build on earlier changes: pinned callbacks are called before their store is disposed, and
 * a burst is noted before the quiet steps that follow it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/errors.hpp"
#include "server/core/bi_map.hpp"
#include "server/core/pinned_delegate_store.hpp"
#include "server/core/read_only_list.hpp"
#include "server/core/shrink_capacity.hpp"
#include "server/core/unique_function.hpp"

using Halyard::ArgumentException;
using Halyard::KeyNotFoundException;
using Halyard::Api::Helpers::BiMap;
using Halyard::Api::Helpers::ReadOnlyList;
using Halyard::Api::Interop::Delegate;
using Halyard::Api::Interop::PinnedDelegateStore;
using Halyard::Core::ShrinkSparseBuckets;
using Halyard::Core::ShrinkSparseVector;
using Halyard::Core::StepRoom;
using Halyard::Core::UniqueFunction;

namespace {

TEST(BiMap, RefusesADuplicateOnEitherSideAndKeepsBothMapsInStep) {
  BiMap<int, std::string> map;
  map.Add(1, "g");
  struct Case {
    int t1;
    std::string t2;
    const char* param;
  };
  // With (1, "g") stored, the first case clashes only on the right and the second only on the
  // left. The third clashes on both and must name t1, so the left side is the one reported first.
  for (const Case& c : {Case{2, "g", "t2"}, Case{1, "h", "t1"}, Case{1, "g", "t1"}}) {
    try {
      map.Add(c.t1, c.t2);
      ADD_FAILURE() << c.t1 << " " << c.t2;
    } catch (const ArgumentException& e) {
      EXPECT_EQ(e.message(), "Duplicate key found in BiMap");
      EXPECT_EQ(e.paramName(), c.param);
    }
  }
  // A refused Add must leave both directions untouched: a half-done insert would show up as key 2
  // or "h" in one of the maps.
  EXPECT_EQ(map.Count(), 1u);
  EXPECT_EQ(map.Forward()[1], "g");
  EXPECT_EQ(map.Reverse()["g"], 1);
  EXPECT_FALSE(map.Forward().ContainsKey(2));
  EXPECT_FALSE(map.Reverse().ContainsKey("h"));
  EXPECT_THROW(map.Forward()[2], KeyNotFoundException);

  map.Add(2, "h");
  // Removing from either side takes the pair out of both maps; a leftover on the other side would
  // make the later Add of (1, "h") throw.
  EXPECT_TRUE(map.RemoveReverse("g"));
  EXPECT_FALSE(map.Forward().ContainsKey(1));
  EXPECT_TRUE(map.RemoveForward(2));
  EXPECT_FALSE(map.Reverse().ContainsKey("h"));
  EXPECT_FALSE(map.RemoveForward(2));
  map.Add(1, "h");  // both sides free again
  int back = 0;
  EXPECT_TRUE(map.Reverse().TryGetValue("h", back));
  EXPECT_EQ(back, 1);
}

TEST(ReadOnlyList, ReadsTheUnderlyingListAsItIsNow) {
  std::vector<int> list{3, 1};
  // The view refers to the list and holds no copy, so the element pushed afterwards is visible
  // through it, even if the vector reallocates.
  const ReadOnlyList<int> view(list);
  list.push_back(4);
  EXPECT_EQ(view.Count(), 3);
  EXPECT_EQ(view[2], 4);
  EXPECT_THAT(std::vector<int>(view.begin(), view.end()), testing::ElementsAre(3, 1, 4));
  // Index 3 equals the count and is already out of range; a negative index is refused as well and
  // does not wrap to a large one.
  EXPECT_THROW(view[3], Halyard::ArgumentOutOfRangeException);
  EXPECT_THROW(view[-1], Halyard::ArgumentOutOfRangeException);
  const ReadOnlyList<int> empty;
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.begin(), empty.end());
}

// Two methods with the same signature, so that a pinned callback can be told apart only by its
// method and its target object.
struct Counter {
  int base = 0;
  int add(int x) { return base + x; }
  int twice(int x) { return 2 * (base + x); }
};

int negate(int x) { return -x; }

TEST(PinnedDelegateStore, SameCallbackPinsOnceAndEntryPointsCallTheirTargets) {
  Counter a{10}, b{100};
  PinnedDelegateStore store;
  using Fn = int(int);
  Fn* addA = store.PinDelegate(Delegate<Fn>::Bind<&Counter::add>(a));
  EXPECT_EQ(store.PinDelegate(Delegate<Fn>::Bind<&Counter::add>(a)), addA);
  Fn* addB = store.PinDelegate(Delegate<Fn>::Bind<&Counter::add>(b));
  Fn* twiceA = store.PinDelegate(Delegate<Fn>::Bind<&Counter::twice>(a));
  Fn* neg = store.PinDelegate(Delegate<Fn>::Of<&negate>());
  int calls = 0;
  Fn* owned = store.PinDelegate(Delegate<Fn>::From([&calls](int x) { return x + ++calls; }));
  // Six pins make five entries, because the second pin of add on a returned the existing entry
  // point.
  EXPECT_EQ(store.Count(), 5u);
  EXPECT_NE(addA, addB);
  EXPECT_NE(addA, twiceA);

  a.base = 20;  // the target is called, not a copy of it
  EXPECT_EQ(addA(1), 21);
  EXPECT_EQ(addB(1), 101);
  EXPECT_EQ(twiceA(1), 42);
  EXPECT_EQ(neg(5), -5);
  // The store keeps the lambda itself, and its counter goes on between calls: 10 + 1, then 10 + 2.
  EXPECT_EQ(owned(10), 11);
  EXPECT_EQ(owned(10), 12);

  store.Dispose();
  EXPECT_EQ(store.Count(), 0u);
  store.Dispose();  // later disposals do nothing
  // Released entry points are handed out again.
  PinnedDelegateStore other;
  Fn* again = other.PinDelegate(Delegate<Fn>::Bind<&Counter::add>(b));
  EXPECT_EQ(again(2), 102);
  other.Dispose();
}

TEST(PinnedDelegateStore, DestroyedWithoutDisposeWarnsAndReleases) {
  Counter c{1};
  // The warning is printed by the destructor, so the capture has to start before the inner scope
  // ends.
  testing::internal::CaptureStdout();
  {
    PinnedDelegateStore store;
    store.PinDelegate(Delegate<int(int)>::Bind<&Counter::add>(c));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: PinnedDelegateStore was not disposed properly. This may lead to memory leaks.\n");
}

TEST(UniqueFunction, HoldsMoveOnlyAndLargeCallablesAndMovesThem) {
  auto owned = std::make_unique<int>(7);
  // The captured unique_ptr makes this lambda move-only, which std::function would not accept.
  UniqueFunction<int(int)> small = [p = std::move(owned)](int x) { return *p + x; };
  std::array<int, 32> big{};
  big[31] = 5;
  UniqueFunction<int(int)> large = [big](int x) { return big[31] * x; };
  UniqueFunction<int(int)> moved = std::move(small);
  EXPECT_FALSE(small);
  EXPECT_EQ(moved(1), 8);
  // The assignment replaces the multiplying lambda, so the call gives 7 + 2 = 9 and not 5 * 2 =
  // 10.
  large = std::move(moved);
  EXPECT_EQ(large(2), 9);
  // A null function pointer must give an empty wrapper, not one that looks callable and crashes
  // when it is called.
  UniqueFunction<int(int)> fromNull = static_cast<int (*)(int)>(nullptr);
  EXPECT_FALSE(fromNull);
  auto counter = std::make_shared<int>(0);
  {
    UniqueFunction<void()> f = [counter] { ++*counter; };
    f();
    // The test and the captured copy each own the counter; the count of 1 after the scope shows
    // that the wrapper destroyed its callable.
    EXPECT_EQ(counter.use_count(), 2);
  }
  EXPECT_EQ(counter.use_count(), 1);
  EXPECT_EQ(*counter, 1);
}

TEST(ShrinkCapacity, RoomFarPastTheContentsIsGivenBackAndRoomInUseIsKept) {
  // A table that held a crowd and kept a few entries gives its buckets back, its entries intact.
  std::unordered_map<int, int> map;
  for (int i = 0; i < 50'000; ++i) map[i] = i;
  for (int i = 10; i < 50'000; ++i) map.erase(i);
  // Erasing entries does not reduce the bucket count, so the table still has the buckets of 50,000
  // entries while it holds ten.
  const std::size_t crowdBuckets = map.bucket_count();
  EXPECT_GT(ShrinkSparseBuckets(map), 0u);
  EXPECT_LT(map.bucket_count(), crowdBuckets / 100);
  ASSERT_EQ(map.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(map.at(i), i);
  // Still more than an eighth full, or small: left as it is.
  for (int i = 10; i < 5'000; ++i) map[i] = i;
  const std::size_t fuller = map.bucket_count();
  EXPECT_EQ(ShrinkSparseBuckets(map), 0u);
  EXPECT_EQ(map.bucket_count(), fuller);
  std::unordered_map<int, int> small;
  small[1] = 1;
  EXPECT_EQ(ShrinkSparseBuckets(small), 0u);

  std::vector<int> v(40'000, 7);
  v.resize(100);
  // The result is in bytes: room for 40,000 ints shrinks to room for 100, which releases 39,900 of
  // them.
  EXPECT_EQ(ShrinkSparseVector(v), (40'000 - 100) * sizeof(int));
  EXPECT_EQ(v.capacity(), 100u);
  EXPECT_EQ(v, std::vector<int>(100, 7));
  v.reserve(300);
  v.resize(90);
  // Four times 90 is 360, and the capacity of 300 set above is below that, so nothing is released.
  EXPECT_EQ(ShrinkSparseVector(v), 0u);  // within four times its size
  EXPECT_GE(v.capacity(), 300u);
}

TEST(ShrinkCapacity, AStepsVectorGivesItsBurstsRoomBackOnlyAfterItStayedSmallForTheQuietSteps) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the contents of each step after a burst of 10,000
    bool givenBack;
  };
  const std::vector<std::size_t> quiet(10, 3);
  std::vector<std::size_t> burstBetween = quiet;
  // The burst comes at the seventh of ten steps, so only three small steps follow it and the quiet
  // count cannot reach ten.
  burstBetween[6] = 9'000;
  // 4,000 elements use 40 percent of the burst's room, so these steps never count as small.
  std::vector<std::size_t> busy(10, 4'000);
  const Case cases[] = {
      {"small for the quiet steps", quiet, true},
      {"small for fewer steps", std::vector<std::size_t>(9, 3), false},
      {"another burst in between", burstBetween, false},
      {"using a quarter or more of its room", busy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRoom room(10, 1024);
    std::vector<int> v(10'000, 1);
    room.Note(v);
    std::size_t released = 0;
    for (std::size_t size : c.sizes) {
      // Assigning fewer elements keeps the vector's capacity, so any drop in capacity comes from
      // Note.
      v.assign(size, 2);
      released += room.Note(v);
    }
    EXPECT_EQ(released > 0, c.givenBack);
    EXPECT_EQ(v.capacity() < 10'000, c.givenBack);
    // Giving room back must not disturb the contents of the current step.
    EXPECT_EQ(v, std::vector<int>(c.sizes.back(), 2));
  }
}

}  // namespace
