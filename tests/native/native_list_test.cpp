/*
 * Exercises NativeList, a manually released list whose storage comes from a selectable allocator
 * kind, through its growth, indexing, comparison, copying, reallocation and raw memory layout.
 * Tests usually create a list with TryCreate or the sizing constructor, change it, compare its
 * elements through contents, and finish with Dispose. Error cases go through messageOf, which
 * turns a thrown exception into text to compare. Tests that count blocks use the TrackedList
 * fixture, which routes the InternalCall kind to the static LiveHeap, so a list made there must be
 * disposed before the test body ends.
 */
#include "native/native_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "tests/native/native_test_support.hpp"
#include "native/native_string.hpp"

namespace {

using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::LowLevel::SetInternalCallAllocator;

using Halyard::Native::Testing::messageOf;

// A host heap that knows which of its blocks are still alive.
using Halyard::Native::Testing::LiveHeap;

// Fixture for tests that check block ownership. LiveHeap's state is static and so outlives a test,
// which is why each test starts by resetting it. Only lists of kind InternalCall reach this heap;
// blocks of kind Cpp are not counted.
class TrackedList : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveHeap::live.clear();
    LiveHeap::allocations = 0;
    SetInternalCallAllocator(&LiveHeap::allocate, &LiveHeap::release);
  }
  void TearDown() override {
    // The check is non-fatal, so the allocator hooks are still reset below when a test leaked and
    // the next test is not affected.
    EXPECT_TRUE(LiveHeap::live.empty()) << LiveHeap::live.size() << " blocks leaked";
    SetInternalCallAllocator(nullptr, nullptr);
  }
};

// Copies the elements in order, so one comparison checks count, values and order together. The
// list must be created, because begin() throws otherwise.
std::vector<int> contents(const NativeList<int>& list) { return {list.begin(), list.end()}; }

// A two-byte element, so that sizes and offsets are also tested with something other than int.
// EXPECT_EQ needs the defaulted equality.
struct Sample {
  std::uint8_t Seq;
  std::uint8_t Value;
  bool operator==(const Sample&) const = default;
};

// Growth happens only when an Add finds the list full, and the new capacity is 2 * count + 2: 0
// gives 2, 2 gives 6, 6 gives 14 and 14 gives 30. The fifteenth Add is the one that reaches 30.
// Add returns the index of the new element.
TEST(NativeList, GrowsToTwiceTheCountPlusTwo) {
  NativeList<int> list;
  list.TryCreate(AllocatorKind::Cpp);
  EXPECT_TRUE(list.IsCreated());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  std::vector<int> capacities;
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(list.Add(i * 10), i);
    capacities.push_back(list.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{2, 2, 6, 6, 6, 6, 14, 14, 14, 14, 14, 14, 14, 14, 30}));
  EXPECT_EQ(list[14], 140);
  EXPECT_EQ(list.Kind(), AllocatorKind::Cpp);
  list.Dispose();
}

TEST_F(TrackedList, GrowthReleasesEveryEarlierBlockIncludingTheEmptyOne) {
  NativeList<int> list;
  list.TryCreate(AllocatorKind::InternalCall);
  ASSERT_EQ(LiveHeap::live.size(), 1u);  // the zero-size block that marks the list created
  list.Add(1);
  EXPECT_EQ(LiveHeap::live.size(), 1u);
  for (int i = 0; i < 40; ++i) list.Add(i);
  EXPECT_EQ(LiveHeap::live.size(), 1u);
  // With the first Add there are 41 elements. A capacity of 30 is full at the 31st, which brings
  // the sixth and last allocation, for 62.
  EXPECT_EQ(LiveHeap::allocations, 6);  // 0, 2, 6, 14, 30, 62
  list.Dispose();
}

TEST_F(TrackedList, ConstructorAllocatesTheInitialCapacityWithTheKind) {
  NativeList<Sample> list(8, AllocatorKind::InternalCall);
  EXPECT_EQ(list.Capacity(), 8);
  EXPECT_EQ(list.Count(), 0);
  // Nine elements in a capacity of 8: the ninth Add grows the list to 2 * 8 + 2 = 18.
  for (std::uint8_t i = 0; i < 9; ++i) list.Add({i, static_cast<std::uint8_t>(i * 2)});
  EXPECT_EQ(list.Capacity(), 18);
  EXPECT_EQ(list[8], (Sample{8, 16}));
  list.Dispose();
  EXPECT_EQ(list.Kind(), AllocatorKind::Invalid);
  EXPECT_FALSE(list.IsCreated());
  EXPECT_EQ(messageOf([] { NativeList<int>(-1, AllocatorKind::Cpp); }),
            "initialCapacity must be non-negative (Parameter 'initialCapacity')");
}

TEST_F(TrackedList, AddingAnElementOfTheListItselfSurvivesGrowth) {
  NativeList<int> list(2, AllocatorKind::InternalCall);
  list.Add(7);
  list.Add(8);
  list.Add(list[0]);  // the reference points into the block that growth replaces
  // No growth here, as the capacity is already 6, but the shift moves the referenced element. The
  // list is 7, 8, 7 and slot 2 holds 8 after the shift, so reading the reference late would insert
  // 8 instead of 7.
  list.Insert(0, list[2]);
  EXPECT_EQ(contents(list), (std::vector<int>{7, 7, 8, 7}));
  list.Dispose();
}

// Covers reads, writes, iteration, the read-only view and even Dispose: on a default-constructed
// list each throws the same message, and none creates the list as a side effect.
TEST(NativeList, EveryUseOfAListThatIsNotCreatedFails) {
  NativeList<int> list;
  std::vector<int> source{1};
  const std::vector<std::function<void()>> uses = {
      [&] { list.Count(); },
      [&] { list[0]; },
      [&] { list.Contains(1); },
      [&] { list.TrySet(0, 1); },
      [&] { list.Add(1); },
      [&] { list.Insert(0, 1); },
      [&] { list.RemoveAt(0); },
      [&] { list.Clear(); },
      [&] { list.Realloc(4); },
      [&] { list.AssignIfChanged(source); },
      [&] { list.Dispose(); },
      [&] { list.begin(); },
      [&] { list.AsReadOnly().Count(); },
  };
  for (std::size_t i = 0; i < uses.size(); ++i) {
    EXPECT_EQ(messageOf(uses[i]), "NativeList is not created") << "use " << i;
  }
  EXPECT_THROW(list.Add(1), Halyard::InvalidOperationException);
  EXPECT_FALSE(list.IsCreated());

  // Assign needs both sides created, so it is tried with the missing list as source and then as
  // target.
  NativeList<int> created;
  created.TryCreate(AllocatorKind::Cpp);
  EXPECT_EQ(messageOf([&] { created.Assign(list); }), "NativeList is not created");
  EXPECT_EQ(messageOf([&] { list.Assign(created); }), "NativeList is not created");
  created.Dispose();
}

// The valid range depends on the operation. With three elements, index 3 fails for access, TrySet
// and RemoveAt, while Insert accepts it as an append and fails from 4 on. The message has the same
// 0..3 bounds in both cases.
TEST(NativeList, IndicesOutsideTheElementsFailAndChangeNothing) {
  NativeList<int> list(4, AllocatorKind::Cpp);
  for (int v : {1, 2, 3}) list.Add(v);
  struct Case {
    std::function<void()> use;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { list[3]; }, "Index 3 out of bounds 0..3"},
      {[&] { list[-1]; }, "Index -1 out of bounds 0..3"},
      {[&] { list.TrySet(3, 9); }, "Index 3 out of bounds 0..3"},
      {[&] { list.RemoveAt(3); }, "Index 3 out of bounds 0..3"},
      {[&] { list.Insert(4, 9); }, "Index 4 out of bounds 0..3"},
      {[&] { list.Insert(-1, 9); }, "Index -1 out of bounds 0..3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf(c.use), c.message);
    // Runs the operation a second time to check the exception type; the contents check after the
    // loop then shows that neither run changed an element.
    EXPECT_THROW(c.use(), Halyard::IndexOutOfRangeException);
  }
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3}));
  list.Dispose();
}

TEST(NativeList, InsertAndRemoveKeepTheOrder) {
  NativeList<int> list;
  list.TryCreate(AllocatorKind::Cpp);
  list.Insert(0, 2);
  list.Insert(1, 4);  // at count: appends
  list.Insert(0, 1);
  list.Insert(2, 3);
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.RemoveAt(0), 1);
  EXPECT_EQ(contents(list), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(list.RemoveAt(2), 4);
  EXPECT_EQ(contents(list), (std::vector<int>{2, 3}));
  // Clear drops the elements but keeps the block, so the capacity must be the same afterwards.
  const int capacity = list.Capacity();
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), capacity);
  list.Dispose();
}

TEST(NativeList, TrySetWritesOnlyADifferentValue) {
  NativeList<float> list(2, AllocatorKind::Cpp);
  list.Add(1.5f);
  list.Add(NAN);
  EXPECT_FALSE(list.TrySet(0, 1.5f));
  EXPECT_TRUE(list.TrySet(0, 2.5f));
  EXPECT_EQ(list[0], 2.5f);
  EXPECT_FALSE(list.TrySet(1, NAN));  // a NaN written again is no change
  EXPECT_TRUE(list.Contains(NAN));
  EXPECT_FALSE(list.Contains(1.5f));
  list.Dispose();
}

// Equality depends on count and element values; a and b differ in both capacity and allocator kind
// and are still equal.
TEST(NativeList, EqualsComparesElementsNotBlocks) {
  NativeList<int> a(2, AllocatorKind::Cpp), b(8, AllocatorKind::Marshal), none, alsoNone;
  for (int v : {5, 6}) {
    a.Add(v);
    b.Add(v);
  }
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(none.Equals(alsoNone));
  // Copying the list object copies the handle, not the elements. Only one of the two may be
  // disposed, so copy is left out of the loop at the end.
  NativeList<int> copy = a;  // the same block
  EXPECT_TRUE(copy.Equals(a));
  b[1] = 7;
  EXPECT_FALSE(a.Equals(b));
  b.RemoveAt(1);
  EXPECT_FALSE(a.Equals(b));

  // A created list without elements is not equal to one that was never created, in either
  // direction, though two uncreated lists are equal.
  NativeList<int> empty;
  empty.TryCreate(AllocatorKind::Cpp);
  EXPECT_FALSE(empty.Equals(none));
  EXPECT_FALSE(none.Equals(empty));
  for (NativeList<int>* list : {&a, &b, &empty}) list->Dispose();
}

// The result tells whether anything differed, in value or in count. The shorter source cuts the
// list to two elements, and the longer one needs five, more than the initial capacity of 4, so the
// list must also grow.
TEST(NativeList, AssignIfChangedWritesOnlyTheDifferences) {
  NativeList<int> list(4, AllocatorKind::Cpp);
  for (int v : {1, 2, 3}) list.Add(v);
  const std::vector<int> same{1, 2, 3}, shorter{1, 9}, longer{1, 9, 3, 4, 5};
  EXPECT_FALSE(list.AssignIfChanged(same));
  EXPECT_TRUE(list.AssignIfChanged(shorter));
  EXPECT_EQ(contents(list), shorter);
  EXPECT_TRUE(list.AssignIfChanged(longer));
  EXPECT_EQ(contents(list), longer);
  EXPECT_FALSE(list.AssignIfChanged(longer));
  list.Dispose();

  NativeList<float> floats(1, AllocatorKind::Cpp);
  floats.Add(NAN);
  const std::vector<float> nan{NAN};
  // This differs from TrySet and Contains, which treat one NaN as equal to another.
  EXPECT_TRUE(floats.AssignIfChanged(nan));  // a NaN never equals: rewritten every time
  EXPECT_TRUE(floats.AssignIfChanged(nan));
  floats.Dispose();
}

TEST(NativeList, AssignCopiesElementsAndKeepsItsOwnKind) {
  NativeList<int> target(1, AllocatorKind::Marshal), source(4, AllocatorKind::Cpp);
  target.Add(99);
  for (int v : {1, 2, 3}) source.Add(v);
  target.Assign(source);
  EXPECT_EQ(contents(target), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(target.Kind(), AllocatorKind::Marshal);
  EXPECT_NE(target.Data(), source.Data());
  // Assigning a list to itself must leave its elements intact.
  target.Assign(target);
  EXPECT_EQ(contents(target), (std::vector<int>{1, 2, 3}));
  target.Dispose();
  source.Dispose();
}

TEST(NativeList, ReallocRefusesCapacitiesThatCannotHoldTheElements) {
  NativeList<int> list(4, AllocatorKind::Cpp);
  list.Add(1);
  list.Add(2);
  try {
    list.Realloc(-2);
    FAIL();
  } catch (const Halyard::ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.message(), "New capacity must be non-negative");
    EXPECT_EQ(e.paramName(), "newCapacity");
  }
  // The capacity may shrink down to the count but not below: with two elements 1 is refused, while
  // 2 is accepted just after.
  EXPECT_EQ(messageOf([&] { list.Realloc(1); }),
            "newCapacity cannot be smaller than count (Parameter 'newCapacity')");
  list.Realloc(2);
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2}));
  EXPECT_EQ(list.Capacity(), 2);
  // Clearing comes first because a capacity of 0 would be refused while the list still holds
  // elements.
  list.Clear();
  list.Realloc(0);  // a zero-byte block: the list stays created
  EXPECT_TRUE(list.IsCreated());
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Count(), 0);
  list.Add(7);
  EXPECT_EQ(contents(list), (std::vector<int>{7}));
  list.Dispose();
}

TEST_F(TrackedList, ReallocToZeroKeepsOneZeroByteBlockAndFreesTheOld) {
  NativeList<int> list(4, AllocatorKind::InternalCall);
  list.Realloc(0);
  EXPECT_TRUE(list.IsCreated());
  EXPECT_EQ(LiveHeap::live.size(), 1u) << "the old block is freed, the new one is live";
  list.Realloc(0);
  EXPECT_EQ(LiveHeap::live.size(), 1u);
  list.Dispose();
  EXPECT_TRUE(LiveHeap::live.empty());
}

TEST_F(TrackedList, DisposeReleasesWithTheStoredKindAndAllowsRecreation) {
  NativeList<int> list;
  list.TryCreate(AllocatorKind::InternalCall);
  list.TryCreate(AllocatorKind::Cpp);  // already created: stays as it is
  EXPECT_EQ(list.Kind(), AllocatorKind::InternalCall);
  list.Add(3);
  list.Dispose();
  // An empty LiveHeap shows that the block went back through InternalCall, the kind stored at
  // creation, and not through the Cpp kind passed to the second TryCreate.
  EXPECT_TRUE(LiveHeap::live.empty());
  EXPECT_FALSE(list.IsCreated());
  EXPECT_EQ(list.Kind(), AllocatorKind::Invalid);
  EXPECT_EQ(messageOf([&] { list.Dispose(); }), "NativeList is not created");
  list.TryCreate(AllocatorKind::InternalCall);
  list.Add(4);
  EXPECT_EQ(list[0], 4);
  list.Dispose();
}

// The other side writes the 24 bytes directly: {data, count, capacity, kind, padding}.
TEST(NativeList, ReadsAListLaidOutByTheOtherSide) {
  // The block must come from malloc because the list adopts it under kind Cpp and releases it in
  // Dispose.
  int* block = static_cast<int*>(std::malloc(4 * sizeof(int)));
  block[0] = 10;
  block[1] = 20;
  unsigned char raw[24] = {};
  std::memcpy(raw, &block, 8);
  const std::int32_t count = 2, capacity = 4;
  std::memcpy(raw + 8, &count, 4);
  std::memcpy(raw + 12, &capacity, 4);
  raw[16] = 2;  // Cpp
  NativeList<int> list;
  std::memcpy(static_cast<void*>(&list), raw, sizeof raw);
  EXPECT_EQ(contents(list), (std::vector<int>{10, 20}));
  // Two elements in a capacity of 4 leave room, so this writes into the adopted block, and only
  // the count changes in the copied-back bytes.
  list.Add(30);
  std::memcpy(raw, static_cast<const void*>(&list), sizeof raw);
  // Byte 8 is the low byte of the count on a little-endian machine.
  EXPECT_EQ(raw[8], 3);

  // A count beyond the capacity would reach outside the block: refused.
  const std::int32_t bad = 5;
  std::memcpy(raw + 8, &bad, 4);
  NativeList<int> corrupt;
  std::memcpy(static_cast<void*>(&corrupt), raw, sizeof raw);
  EXPECT_EQ(messageOf([&] { corrupt[0]; }), "NativeList has invalid count/capacity");
  EXPECT_EQ(messageOf([&] { corrupt.Add(1); }), "NativeList has invalid count/capacity");
  // corrupt holds the same data pointer, so only list is disposed; releasing both would free the
  // block twice.
  list.Dispose();
}

TEST(NativeList, StringElementsCompareByTheStringsEquality) {
  NativeList<NativeString256> tags;
  tags.TryCreate(AllocatorKind::Cpp);
  tags.Add(NativeString256("Idle", false));
  tags.Add(NativeString256("Run", true));
  EXPECT_TRUE(tags.Contains(NativeString256("Run", true)));
  // The flag selects UTF-16 storage, so equal text in the two encodings does not match.
  EXPECT_FALSE(tags.Contains(NativeString256("Run", false)));  // another form, another value
  EXPECT_FALSE(tags.TrySet(0, NativeString256("Idle", false)));
  EXPECT_EQ(tags[1].ToManaged(), "Run");
  tags.Dispose();
}

}  // namespace
