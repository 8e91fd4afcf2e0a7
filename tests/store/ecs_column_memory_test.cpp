// Column blocks: row copies of every size, and blocks kept mapped after a free that come back to a
// new column holding zeros where the column expects them and its own rows where it grew.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "server/core/process_heap.hpp"
#include "server/store/ecs/column_memory.hpp"
#include "server/store/ecs/struct_heap.hpp"

namespace EcsTest {
namespace {

using namespace Halyard::Relay::Ecs;

TEST(ColumnMemory, RowCopiesAndClearsTouchExactlyTheRow) {
  for (size_t size = 1; size <= 72; ++size) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> from(size), to(size + 2, 0xee);
    for (size_t i = 0; i < size; ++i) from[i] = static_cast<unsigned char>(i + 1);
    CopyRowBytes(to.data() + 1, from.data(), size);
    EXPECT_EQ(std::memcmp(to.data() + 1, from.data(), size), 0);
    EXPECT_EQ(to[0], 0xee);
    EXPECT_EQ(to[size + 1], 0xee);
    ZeroRowBytes(to.data() + 1, size);
    EXPECT_EQ(std::vector<unsigned char>(to.begin() + 1, to.end() - 1), std::vector<unsigned char>(size, 0));
    EXPECT_EQ(to[0], 0xee);
    EXPECT_EQ(to[size + 1], 0xee);
  }
}

bool allZero(const void* block, size_t from, size_t to) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Blocks large enough to be mapped; each case dirties and frees some first, so a kept one returns.
TEST(ColumnMemory, KeptBlocksComeBackZeroedWhereAZeroedBlockIsAskedFor) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    size_t dirtied;  // bytes written into the freed blocks
    size_t start;    // first size of the new block (0: straight to `grown`)
    size_t grown;
  };
  const Case cases[] = {
      {"fresh zeroed block from a kept one", 3 * kMiB, 0, 2 * kMiB},
      {"zeroed growth within a kept block", 4 * kMiB, kMiB, 3 * kMiB},
      {"zeroed growth beyond a kept block", kMiB, kMiB / 2, 6 * kMiB},
      {"small block grown past the mapping threshold", 2 * kMiB, 4096, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; ++i) {
      void* dirty = columnAlloc(c.dirtied);
      std::memset(dirty, 0xab, c.dirtied);
      columnFree(dirty);
    }
    void* block = nullptr;
    if (c.start != 0) {
      block = columnReallocZeroed(nullptr, c.start);
      ASSERT_TRUE(allZero(block, 0, c.start));
      std::memset(block, 0x5c, c.start);  // the column's own rows
    }
    block = columnReallocZeroed(block, c.grown);
    const auto* bytes = static_cast<const unsigned char*>(block);
    EXPECT_TRUE(c.start == 0 || (bytes[0] == 0x5c && bytes[c.start - 1] == 0x5c)) << "rows lost in the growth";
    EXPECT_TRUE(allZero(block, c.start, c.grown));
    columnFree(block);
  }
}

TEST(ColumnMemory, GrowthKeepsTheRowsOfAKeptBlock) {
  constexpr size_t kMiB = size_t{1} << 20;
  void* big = columnAlloc(8 * kMiB);
  columnFree(big);
  auto* block = static_cast<uint32_t*>(columnRealloc(nullptr, kMiB));
  for (size_t i = 0; i < kMiB / 4; ++i) block[i] = static_cast<uint32_t>(i);
  for (size_t size : {2 * kMiB, 12 * kMiB, 3 * kMiB}) {
    block = static_cast<uint32_t*>(columnRealloc(block, size));
    bool kept = true;
    for (size_t i = 0; i < kMiB / 4; ++i) kept &= block[i] == static_cast<uint32_t>(i);
    EXPECT_TRUE(kept) << size;
  }
  columnFree(block);
}

// Resident pages of the `bytes` from the page holding `from`.
size_t residentPages(const void* from, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  const size_t length = reinterpret_cast<uintptr_t>(from) + bytes - start;
  std::vector<unsigned char> pages((length + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(start), length, pages.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

TEST(ColumnMemory, KeptBlocksGiveTheirPagesBackWithTheHeapsReturnAndComeBackZeroed) {
  // The columns of a crowd that left, freed by its archetype's shrink, must not stay resident.
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t bytes = 6 * kMiB;
  void* block = columnAlloc(bytes);
  std::memset(block, 0xab, bytes);
  columnFree(block);
  ASSERT_GT(residentPages(block, bytes), bytes / 2 / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  Halyard::Core::ReturnHeapPages();
  EXPECT_LE(residentPages(block, bytes), 1u);  // the header's page stays
  // Still kept for reuse: the next block of that size is the same range, zero where asked for.
  void* again = columnReallocZeroed(nullptr, bytes);
  EXPECT_TRUE(allZero(again, 0, bytes));
  columnFree(again);
}

}  // namespace
}  // namespace EcsTest
