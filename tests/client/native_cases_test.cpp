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

// The managed side frees Marshal memory with LocalFree, so it must be process-heap memory; the
// size-0 placeholder is never a heap block and never reaches LocalFree.
TEST(ContainerCases, PluginMarshalBlocksAreProcessHeapBlocksTheManagedSideCanFree) {
  using Quenby::Native::LowLevel::Allocator;
  using Quenby::Native::LowLevel::AllocatorKind;
  using Quenby::Native::LowLevel::NativeAllocate;
  using Quenby::Native::LowLevel::NativeFree;
  namespace win32 = hly::standin::win32;
  const std::size_t before = win32::LiveLocalBlocks();

  void* empty = NativeAllocate(0, AllocatorKind::Marshal);
  EXPECT_EQ(win32::LiveLocalBlocks(), before);
  NativeFree(empty, AllocatorKind::Marshal);

  struct Case {
    const char* what;
    bool freedByLocalFree;
  };
  for (const Case& c : {Case{"freed by the plug-in", false}, Case{"freed by the managed side", true}}) {
    void* block = NativeAllocate(24, AllocatorKind::Marshal);
    ASSERT_NE(block, nullptr) << c.what;
    EXPECT_EQ(win32::LiveLocalBlocks(), before + 1) << c.what;
    if (c.freedByLocalFree) {
      EXPECT_EQ(LocalFree(block), nullptr) << c.what;
    } else {
      NativeFree(block, AllocatorKind::Marshal);
    }
    EXPECT_EQ(win32::LiveLocalBlocks(), before) << c.what;
  }

  // A container's zero-size block is a real one-byte block of the same heap.
  void* containerBlock = Allocator::Alloc(0, AllocatorKind::Marshal);
  EXPECT_EQ(win32::LiveLocalBlocks(), before + 1);
  Allocator::Free(containerBlock, AllocatorKind::Marshal);
  EXPECT_EQ(win32::LiveLocalBlocks(), before);
  EXPECT_TRUE(hly::standin::TakeViolations("LocalFree").empty());
}

// The plug-in captures trace stacks through the Win32 layer (RtlCaptureStackBackTrace), not
// <execinfo.h>.
TEST(ContainerCases, PluginTraceModeTwoListsAStackFromTheWin32Layer) {
  hly::test::native_cases::ExpectTraceStackListing();
}
