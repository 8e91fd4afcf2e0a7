/*
 * Tests the chained hash dictionary both through its public calls and through its table, whose
 * slots, links and free list are part of what is pinned. New pairs take freed slots first, then
 * the next unused slot, and the table moves to the next listed prime when neither is left.
 * Iteration follows slot order, so many tests compare ordered pair lists to see where a pair
 * landed. Dictionaries do not release themselves: a test that creates one ends by calling Dispose.
 */
#include "native/native_dictionary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native/errors.hpp"
#include "tests/native/native_test_support.hpp"
#include "native/native_string.hpp"

namespace {

using Quenby::Native::Container::ByteHash;
using Quenby::Native::Container::KeyValue;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeHashCollection;
using Quenby::Native::Container::NativeString256;
using Quenby::Native::Container::NativeStringHash256;
using Quenby::Native::Container::UIntHash;
using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::LowLevel::SetInternalCallAllocator;

using ByteFloats = NativeDictionary<std::uint8_t, float, ByteHash>;
using UIntInts = NativeDictionary<std::uint32_t, std::int32_t, UIntHash>;

struct ItemValue {
  std::uint32_t FormId;
  float Worth;
  std::int32_t Count;
  bool operator==(const ItemValue&) const = default;
};
struct Vector4 {
  float X, Y, Z, W;
  bool operator==(const Vector4&) const = default;
};

// Entry sizes are part of the shared layout.
static_assert(sizeof(ByteFloats::Entry) == 24);
// The sizes fit 16 bytes for link and hash plus the pair, rounded up to 8. Here the pair is a
// padded key (4) and four floats (16), so 16 + 20 = 36 becomes 40.
static_assert(sizeof(NativeDictionary<std::uint8_t, Vector4, ByteHash>::Entry) == 40);
static_assert(sizeof(NativeDictionary<std::uint32_t, ItemValue, UIntHash>::Entry) == 32);
static_assert(sizeof(NativeDictionary<NativeString256, float, NativeStringHash256>::Entry) == 280);
static_assert(sizeof(NativeDictionary<NativeString256, Vector4, NativeStringHash256>::Entry) == 288);
// Two 256-byte strings and the same 16 bytes: 16 + 512 = 528.
static_assert(sizeof(NativeDictionary<NativeString256, NativeString256, NativeStringHash256>::Entry) == 528);

using Halyard::Native::Testing::messageOf;

using Halyard::Native::Testing::LiveHeap;

// Routes InternalCall blocks through a heap that tracks which are still live. A test using this
// fixture has to dispose its dictionaries, or TearDown reports the leak.
class TrackedDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveHeap::live.clear();
    SetInternalCallAllocator(&LiveHeap::allocate, &LiveHeap::release);
  }
  void TearDown() override {
    // A failed EXPECT does not stop the function, so the pair is unbound even after a leak.
    EXPECT_TRUE(LiveHeap::live.empty()) << LiveHeap::live.size() << " blocks leaked";
    SetInternalCallAllocator(nullptr, nullptr);
  }
};

template <class D>
auto pairsOf(const D& dictionary) {
  // The pairs keep iteration order, so comparing two results checks slot order as well as content.
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (const auto& [key, value] : dictionary) pairs.emplace_back(key, value);
  return pairs;
}
using Pairs = std::vector<std::pair<std::uint32_t, std::int32_t>>;

TEST(NativeDictionary, SizesComeFromTheFixedPrimeList) {
  using C = NativeHashCollection<std::uint8_t, ByteHash>;
  // The answer is the first listed prime not below the request, with 3 as the minimum; an exact
  // hit such as 17 is kept. The list skips primes: 8 gives 17, not 11.
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
      {-5, 3}, {0, 3}, {3, 3}, {4, 7}, {8, 17}, {17, 17}, {18, 29}, {33, 53}, {72, 97},
      {8192, 12289}, {805306458, 1610612741}, {1610612741, 1610612741}};
  for (auto [n, prime] : cases) EXPECT_EQ(C::GetNextPrime(n), prime) << n;
  EXPECT_EQ(messageOf([] { C::GetNextPrime(1610612742); }),
            "HashCollection can't get larger than 1610612741");
  EXPECT_THROW(C::GetNextPrime(INT32_MAX), Halyard::InvalidOperationException);

  // The constructor rounds the requested capacity the same way, so 8 becomes 17.
  UIntInts sized(8, AllocatorKind::Cpp);
  EXPECT_EQ(sized.Table().Size(), 17);
  sized.Dispose();
}

TEST(NativeDictionary, GrowsThroughThePrimesOnlyWhenEverySlotIsUsed) {
  UIntInts map;
  map.TryCreate(AllocatorKind::Cpp);
  EXPECT_EQ(map.Table().Size(), 3);
  std::vector<std::int32_t> sizes;
  for (std::uint32_t k = 0; k < 8; ++k) {
    EXPECT_TRUE(map.TryAdd(k * 7, static_cast<std::int32_t>(k)));
    sizes.push_back(map.Table().Size());
  }
  // Three slots hold keys 0 to 2, the fourth insert moves to 7 slots, and the eighth moves to 17.
  // There is no earlier growth at some load factor.
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{3, 3, 3, 7, 7, 7, 7, 17}));
  // Looks the keys up again after two growths, which shows that the chains were rebuilt for the
  // new sizes.
  for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(map[k * 7], static_cast<std::int32_t>(k));
  EXPECT_EQ(map.Count(), 8);
  map.Dispose();
}

TEST(NativeDictionary, KeysOfOneBucketShareItsChain) {
  ByteFloats map;
  map.TryCreate(AllocatorKind::Cpp);
  map.TryAdd(3, 0.5f);
  map.TryAdd(6, 1.5f);
  map.TryAdd(4, 2.5f);
  // 3 and 6 both land in bucket 0: 6 went in last and heads the chain, linked to 3 by address.
  const auto& table = map.Table();
  // Slots fill in insertion order: key 3 is in slot 0, key 6 in slot 1 and key 4 in slot 2. With 3
  // buckets, 3 % 3 and 6 % 3 are both 0, while 4 % 3 is 1.
  const auto* entries = table.Entries();
  EXPECT_EQ(entries[1].next, &entries[0]);
  EXPECT_EQ(entries[0].next, nullptr);
  // ByteHash returns the key itself, which is what makes the bucket arithmetic above hold.
  EXPECT_EQ(entries[1].hash, 6u);
  EXPECT_EQ(map[3], 0.5f);
  EXPECT_EQ(map[6], 1.5f);
  EXPECT_TRUE(map.Remove(6));  // the head of the chain
  EXPECT_EQ(map[3], 0.5f);
  EXPECT_FALSE(map.ContainsKey(6));
  // Takes the slot that 6 just gave up, so the full table does not grow, and 6 heads the chain
  // again.
  map.TryAdd(6, 3.5f);
  EXPECT_TRUE(map.Remove(3));  // now the tail of the chain
  EXPECT_EQ(map[6], 3.5f);
  EXPECT_FALSE(map.Remove(3));
  map.Dispose();
}

TEST(NativeDictionary, RemovedSlotsAreReusedBeforeTheTableGrows) {
  UIntInts map;
  map.TryCreate(AllocatorKind::Cpp);
  // The fourth insert grows the table from 3 to 7, so keys 1 to 5 end up in slots 0 to 4 with two
  // slots unused.
  for (std::uint32_t k = 1; k <= 5; ++k) map.TryAdd(k, static_cast<std::int32_t>(k * 10));
  const std::int32_t size = map.Table().Size();
  map.Remove(2);
  map.Remove(4);
  EXPECT_EQ(map.Count(), 3);
  // Removing does not lower UsedSlots. It counts slots ever handed out, and the live count is the
  // difference: 5 - 2 = 3.
  EXPECT_EQ(map.Table().UsedSlots(), 5);
  EXPECT_EQ(map.Table().FreeCount(), 2);
  EXPECT_EQ(pairsOf(map), (Pairs{{1, 10}, {3, 30}, {5, 50}}));

  map.TryAdd(9, 90);  // takes the most recently freed slot, 3 (key 4's)
  EXPECT_EQ(pairsOf(map), (Pairs{{1, 10}, {3, 30}, {9, 90}, {5, 50}}));
  // Takes slot 1, the one freed first, so 8 appears between 1 and 3 in iteration order.
  map.TryAdd(8, 80);
  EXPECT_EQ(pairsOf(map), (Pairs{{1, 10}, {8, 80}, {3, 30}, {9, 90}, {5, 50}}));
  EXPECT_EQ(map.Table().UsedSlots(), 5);
  EXPECT_EQ(map.Table().FreeCount(), 0);
  EXPECT_EQ(map.Table().Size(), size);
  map.Dispose();
}

TEST(NativeDictionary, ExpandRechainsUsedSlotsAndRebuildsTheFreeListInSlotOrder) {
  using C = NativeHashCollection<KeyValue<std::uint32_t, std::int32_t>, UIntHash>;
  // Works on the table directly, because through the dictionary an insert would take a free slot
  // before growing.
  C table(0, AllocatorKind::Cpp);
  for (std::uint32_t k = 0; k < 3; ++k) table.Insert(k, k, static_cast<std::int32_t>(k));
  table.Remove(0, 0);
  table.Remove(2, 2);
  ASSERT_EQ(table.FreeHead(), &table.Entries()[2]);  // last freed first
  table.Expand();
  EXPECT_EQ(table.Size(), 7);
  EXPECT_EQ(table.FreeCount(), 2);
  // Before Expand the list ran from slot 2 to slot 0. Rebuilding it in slot order puts slot 0
  // first and slot 2 after it.
  EXPECT_EQ(table.FreeHead(), &table.Entries()[0]);
  EXPECT_EQ(table.FreeHead()->next, &table.Entries()[2]);
  ASSERT_NE(table.Find(1, 1), nullptr);
  // Slots keep their index when the table grows, but the entries move to a new block, so addresses
  // have to be read from Entries() again.
  EXPECT_EQ(table.Find(1, 1), &table.Entries()[1]);
  EXPECT_EQ(table.Find(0, 0), nullptr);
  table.Dispose();
  EXPECT_FALSE(table.IsCreated());
}

TEST(NativeDictionary, AddAndSetReportWhetherTheyWrote) {
  ByteFloats map;
  map.TryCreate(AllocatorKind::Cpp);
  EXPECT_TRUE(map.TryAdd(1, 1.0f));
  // TryAdd refuses an existing key and leaves its value alone; TrySet below replaces it.
  EXPECT_FALSE(map.TryAdd(1, 2.0f));
  EXPECT_EQ(map[1], 1.0f);
  // Writing an equal value reports false, so the result says whether something changed.
  EXPECT_FALSE(map.TrySet(1, 1.0f));
  EXPECT_TRUE(map.TrySet(1, 2.0f));
  EXPECT_EQ(map[1], 2.0f);
  EXPECT_TRUE(map.TrySet(2, 5.0f));  // missing: inserted
  EXPECT_EQ(map.Count(), 2);

  // The two calls compare differently. TrySet treats NaN as equal to NaN, while SetIfChanged sees
  // a change each time, because NaN does not compare equal to itself.
  EXPECT_TRUE(map.SetIfChanged(3, NAN));
  EXPECT_FALSE(map.TrySet(3, NAN));       // a NaN written again is no change here
  EXPECT_TRUE(map.SetIfChanged(3, NAN));  // but is for the plug-in's change detection
  EXPECT_FALSE(map.SetIfChanged(2, 5.0f));
  map.Set(2, 6.0f);
  map.Set(4, 7.0f);
  EXPECT_EQ(map[2], 6.0f);
  EXPECT_EQ(map[4], 7.0f);

  // Starts at -1 to show that a failed lookup overwrites the output with the default value.
  float value = -1;
  EXPECT_FALSE(map.TryGetValue(9, value));
  EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(map.TryGetValue(4), std::optional<float>(7.0f));
  EXPECT_EQ(map.TryGetValue(9), std::nullopt);
  EXPECT_EQ(messageOf([&] { map[9]; }), "Key not found");
  EXPECT_THROW(map[9], Halyard::InvalidOperationException);
  map.Dispose();
}

TEST(NativeDictionary, AddingAValueHeldInTheTableSurvivesGrowth) {
  NativeDictionary<std::uint32_t, ItemValue, UIntHash> items;
  items.TryCreate(AllocatorKind::Cpp);
  // Three pairs fill the three initial slots, so the fourth add is sure to grow the table.
  items.TryAdd(1, {10, 1.5f, 2});
  items.TryAdd(2, {20, 2.5f, 3});
  items.TryAdd(3, {30, 3.5f, 4});
  items.TryAdd(4, items[1]);  // the reference points into the block that growth replaces
  // Holds only if the value is read before the old block is released.
  EXPECT_EQ(items[4], (ItemValue{10, 1.5f, 2}));
  items.Dispose();
}

TEST(NativeDictionary, RemovingDuringIterationVisitsTheRest) {
  UIntInts map;
  map.TryCreate(AllocatorKind::Cpp);
  for (std::uint32_t k = 0; k < 10; ++k) map.TryAdd(k, static_cast<std::int32_t>(k));
  // Remove(it) returns the iterator to the next pair, so the loop does not step on from a pair
  // that is already gone.
  for (auto it = map.begin(); it != map.end();) it = it->Key % 2 ? map.Remove(it) : std::next(it);
  EXPECT_EQ(pairsOf(map), (Pairs{{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}}));
  EXPECT_FALSE(map.ContainsKey(3));
  map.Dispose();
}

TEST(NativeDictionary, AssignCopiesEveryPairAndGrowsTheTarget) {
  UIntInts source(0, AllocatorKind::Cpp), target;
  for (std::uint32_t k = 0; k < 100; ++k) source.TryAdd(k * 13, static_cast<std::int32_t>(k));
  target.TryCreate(AllocatorKind::Marshal);
  target.TryAdd(5000, 1);
  target.Assign(source);
  EXPECT_EQ(target.Count(), 100);
  // 100 pairs do not fit in 97 slots, so the next listed prime, 193, is used.
  EXPECT_EQ(target.Table().Size(), 193);
  // Assign copies pairs, not the allocator: the target stays with Marshal although the source uses
  // Cpp.
  EXPECT_EQ(target.Table().Kind(), AllocatorKind::Marshal);
  EXPECT_FALSE(target.ContainsKey(5000));
  EXPECT_EQ(pairsOf(target), pairsOf(source));
  EXPECT_TRUE(target.Equals(source));

  const Pairs before = pairsOf(target);
  // Self-assignment must not clear the pairs before copying them.
  target.Assign(target);
  EXPECT_EQ(pairsOf(target), before);

  UIntInts none;
  EXPECT_EQ(messageOf([&] { target.Assign(none); }), "Source NativeDictionary is not created");
  EXPECT_EQ(messageOf([&] { none.Assign(target); }), "NativeDictionary is not created");
  source.Dispose();
  target.Dispose();
}

TEST(NativeDictionary, EqualsComparesLivePairsNotSlots) {
  // The tables start with 3 and 29 slots, so equal content sits in differently sized tables.
  ByteFloats a(0, AllocatorKind::Cpp), b(20, AllocatorKind::Cpp);
  a.TryAdd(1, 1.0f);
  a.TryAdd(2, 2.0f);
  b.TryAdd(2, 2.0f);
  b.TryAdd(9, 9.0f);
  b.TryAdd(1, 1.0f);
  EXPECT_FALSE(a.Equals(b));
  // Leaves a hole in b's slots, which the comparison has to skip.
  b.Remove(9);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(b.Equals(a));
  b.Set(2, 2.5f);
  EXPECT_FALSE(a.Equals(b));
  a.Set(2, NAN);
  b.Set(2, NAN);
  // A NaN value makes two dictionaries unequal even when both hold it under the same key.
  EXPECT_FALSE(a.Equals(b));
  // a holds a NaN too, so this is true only because comparing a dictionary with itself does not go
  // through the values.
  EXPECT_TRUE(a.Equals(a));

  ByteFloats none;
  EXPECT_EQ(messageOf([&] { a.Equals(none); }), "NativeDictionary is not created");
  a.Dispose();
  b.Dispose();
}

TEST(NativeDictionary, EveryUseOfADictionaryThatIsNotCreatedFails) {
  ByteFloats map;
  float value;
  // The uses share one map that stays not created, so each must fail on its own check. Equals(map)
  // is included because the shortcut for comparing a dictionary with itself must not skip that
  // check.
  const std::vector<std::function<void()>> uses = {
      [&] { map.Count(); },         [&] { map.ContainsKey(1); },  [&] { map.TryGetValue(1, value); },
      [&] { map.TryGetValue(1); },  [&] { map[1]; },              [&] { map.TryAdd(1, 1); },
      [&] { map.TrySet(1, 1); },    [&] { map.SetIfChanged(1, 1); }, [&] { map.Set(1, 1); },
      [&] { map.Remove(1); },       [&] { map.Clear(); },         [&] { map.Dispose(); },
      [&] { map.begin(); },         [&] { map.Equals(map); },     [&] { map.AsReadOnly().Count(); },
  };
  for (std::size_t i = 0; i < uses.size(); ++i) {
    EXPECT_EQ(messageOf(uses[i]), "NativeDictionary is not created") << "use " << i;
  }
  // None of the failed writes may have created a table on the way.
  EXPECT_FALSE(map.IsCreated());
}

TEST(NativeDictionary, ClearKeepsTheTableAndTryCreateLeavesACreatedOneAlone) {
  UIntInts map;
  map.TryCreate(AllocatorKind::Cpp);
  for (std::uint32_t k = 0; k < 5; ++k) map.TryAdd(k, 1);
  map.Remove(1);
  // The second call asks for another kind but changes nothing: the table keeps Cpp and its four
  // pairs.
  map.TryCreate(AllocatorKind::Marshal);
  EXPECT_EQ(map.Table().Kind(), AllocatorKind::Cpp);
  EXPECT_EQ(map.Count(), 4);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  // Clear keeps the 7 slots the table had grown to, and resets the slot counter and the free list.
  EXPECT_EQ(map.Table().Size(), 7);
  EXPECT_EQ(map.Table().UsedSlots(), 0);
  EXPECT_EQ(map.Table().FreeHead(), nullptr);
  EXPECT_EQ(pairsOf(map), Pairs{});
  map.TryAdd(3, 3);
  EXPECT_EQ(pairsOf(map), (Pairs{{3, 3}}));
  EXPECT_EQ(map.AsReadOnly()[3], 3);
  map.Dispose();
}

TEST_F(TrackedDictionary, BlocksAreReleasedOnGrowthAndDisposeWithTheStoredKind) {
  UIntInts map;
  map.TryCreate(AllocatorKind::InternalCall);
  EXPECT_EQ(LiveHeap::live.size(), 2u);  // buckets and entries
  for (std::uint32_t k = 0; k < 50; ++k) map.TryAdd(k, 0);
  // Growth allocates a new pair of blocks and must release the old pair, so the number of live
  // blocks stays at 2 through 3, 7, 17, 29 and 53 slots.
  EXPECT_EQ(LiveHeap::live.size(), 2u);
  EXPECT_EQ(map.Table().Size(), 53);
  map.Dispose();
  EXPECT_FALSE(map.IsCreated());
  // The kind is needed to free the blocks, so it can be reset only after they are released.
  EXPECT_EQ(map.Table().Kind(), AllocatorKind::Invalid);
  EXPECT_EQ(map.Table().Size(), 0);
  // Disposing twice is an error, not a no-op, yet the same object can be created again afterwards.
  EXPECT_EQ(messageOf([&] { map.Dispose(); }), "NativeDictionary is not created");
  map.TryCreate(AllocatorKind::InternalCall);
  EXPECT_EQ(map.Table().Size(), 3);
  map.Dispose();
}

TEST(NativeDictionary, StringKeysHashByTheStringPolicy) {
  NativeDictionary<NativeString256, float, NativeStringHash256> morphs(33, AllocatorKind::Cpp);
  EXPECT_EQ(morphs.Table().Size(), 53);
  const NativeString256 abc("abc", false);
  morphs.TryAdd(abc, 0.25f);
  // The flag is part of the key, so the same text with a different flag neither matches nor
  // overwrites the first pair.
  morphs.TryAdd(NativeString256("abc", true), 0.75f);  // another form: another key
  EXPECT_EQ(morphs.Count(), 2);
  EXPECT_EQ(morphs[NativeString256("abc", false)], 0.25f);
  EXPECT_EQ(morphs[NativeString256("abc", true)], 0.75f);
  // The hash is written out as a number, so a change to the string policy fails here even if
  // lookups still agree with each other.
  const auto* entry = morphs.Table().Find(abc, 192635423u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->hash, 192635423u);
  EXPECT_EQ(entry, &morphs.Table().Entries()[0]);
  morphs.Dispose();
}

}  // namespace
