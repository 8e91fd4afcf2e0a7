// The shared container cases against the plug-in's build of the containers.
#include "tests/native/container_cases.h"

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
