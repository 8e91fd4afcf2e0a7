// The shared container cases against the plug-in's build of the containers.
#include "tests/native/container_cases.h"

#include <Windows.h>

#include "hly/standin/violations.h"
#include "hly/standin/win32.h"
#include "native/allocator.hpp"

TEST(ContainerCases, PluginBuild) { hly::test::native_cases::RunAll(/*plugin=*/true); }

TEST(ContainerCases, PluginMarshalBlocksComeFromItsHeapAndTheEmptyOneIsShared) {
  using Quenby::Native::LowLevel::AllocatorKind;
  using Quenby::Native::LowLevel::NativeAllocate;
  using Quenby::Native::LowLevel::NativeFree;
  void* empty = NativeAllocate(0, AllocatorKind::Marshal);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(NativeAllocate(0, AllocatorKind::Marshal), empty);
  NativeFree(empty, AllocatorKind::Marshal);  // never reaches the heap
  void* block = NativeAllocate(16, AllocatorKind::Marshal);
  ASSERT_NE(block, nullptr);
  NativeFree(block, AllocatorKind::Marshal);
  EXPECT_EQ(NativeAllocate(-4, AllocatorKind::Marshal), nullptr);
}

// Whether a block is a live process-heap block. The real heap answers where it serves the program
// (a block that the C runtime's free was handed instead of LocalFree stays alive there); the
// stand-in's count of live LocalAlloc blocks elsewhere, one block beyond those alive at the start.
namespace {
class MarshalHeapProbe {
 public:
#if defined(_WIN32)
  // By walking the heap: HeapValidate and HeapSize take only pointers to live blocks of the heap.
  bool Live(void* block) const {
    HANDLE heap = GetProcessHeap();
    bool busy = false;
    if (!HeapLock(heap)) return false;
    PROCESS_HEAP_ENTRY entry{};
    while (!busy && HeapWalk(heap, &entry)) {
      busy = entry.lpData == block && (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0;
    }
    HeapUnlock(heap);
    return busy;
  }
#else
  bool Live(void*) const { return hly::standin::win32::LiveLocalBlocks() == before_ + 1; }

 private:
  std::size_t before_ = hly::standin::win32::LiveLocalBlocks();
#endif
};
}  // namespace

// The managed side frees Marshal memory with LocalFree, so it must be process-heap memory; the
// size-0 placeholder is never a heap block and never reaches LocalFree.
TEST(ContainerCases, PluginMarshalBlocksAreProcessHeapBlocksTheManagedSideCanFree) {
  using Quenby::Native::LowLevel::Allocator;
  using Quenby::Native::LowLevel::AllocatorKind;
  using Quenby::Native::LowLevel::NativeAllocate;
  using Quenby::Native::LowLevel::NativeFree;
  const MarshalHeapProbe heap;

  void* empty = NativeAllocate(0, AllocatorKind::Marshal);
  EXPECT_FALSE(heap.Live(empty));
  NativeFree(empty, AllocatorKind::Marshal);

  struct Case {
    const char* what;
    bool freedByLocalFree;
  };
  for (const Case& c : {Case{"freed by the plug-in", false}, Case{"freed by the managed side", true}}) {
    void* block = NativeAllocate(24, AllocatorKind::Marshal);
    ASSERT_NE(block, nullptr) << c.what;
    EXPECT_TRUE(heap.Live(block)) << c.what;
    if (c.freedByLocalFree) {
      EXPECT_EQ(LocalFree(block), nullptr) << c.what;
    } else {
      NativeFree(block, AllocatorKind::Marshal);
    }
    EXPECT_FALSE(heap.Live(block)) << c.what;
  }

  // A container's zero-size block is a real one-byte block of the same heap.
  void* containerBlock = Allocator::Alloc(0, AllocatorKind::Marshal);
  EXPECT_TRUE(heap.Live(containerBlock));
  Allocator::Free(containerBlock, AllocatorKind::Marshal);
  EXPECT_FALSE(heap.Live(containerBlock));
  EXPECT_TRUE(hly::standin::TakeViolations("LocalFree").empty());
}

// The plug-in captures trace stacks through the Win32 layer (RtlCaptureStackBackTrace), not
// <execinfo.h>.
TEST(ContainerCases, PluginTraceModeTwoListsAStackFromTheWin32Layer) {
  hly::test::native_cases::ExpectTraceStackListing();
}
