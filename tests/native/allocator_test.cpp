/*
 * Exercises the native allocator through two sets of entry points and pins where they differ.
 * Allocator::Alloc and Free throw Halyard errors and null the caller's pointer, while
 * NativeAllocate and NativeFree work on plain pointers and report an unknown kind with
 * std::invalid_argument. The bound host pair, the trace mode and NativeTracker::Instance outlive a
 * single test, so the tests that set them put them back before they end. The tracker test reads
 * two list headers straight out of the tracker's raw block.
 */
#include "native/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "tests/native/container_cases.h"
#include "tests/native/native_test_support.hpp"
#include "native/native_list.hpp"
#include "native/native_tracker.hpp"

namespace {

using Quenby::Native::LowLevel::Allocator;
using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::LowLevel::AllocatorKindName;
using Quenby::Native::LowLevel::NativeAllocate;
using Quenby::Native::LowLevel::NativeFree;
using Quenby::Native::LowLevel::SetAllocationTraceMode;
using Quenby::Native::LowLevel::SetInternalCallAllocator;
using Quenby::Native::LowLevel::TypedArrayPtr;
using Quenby::Native::LowLevel::TypedPtr;

// Builds kinds that have no enumerator, such as 5 and 255, to reach the error paths.
AllocatorKind kindOf(int value) { return static_cast<AllocatorKind>(value); }

// A host heap that records what passes through it.
struct HostHeap {
  // Static because the allocator is bound to two plain function pointers, which leave no room for
  // an object.
  static inline std::vector<std::int32_t> sizes;
  static inline std::vector<void*> freed;
  static void* allocate(std::int32_t size) {
    sizes.push_back(size);
    return ::operator new(static_cast<std::size_t>(size));
  }
  static void release(void* block) {
    // Kept for comparing addresses; the block itself is gone after the next statement.
    freed.push_back(block);
    ::operator delete(block);
  }
};

class InternalCallAllocator : public ::testing::Test {
 protected:
  // The vectors are static, so records from the test before would otherwise carry over.
  void SetUp() override {
    HostHeap::sizes.clear();
    HostHeap::freed.clear();
    SetInternalCallAllocator(&HostHeap::allocate, &HostHeap::release);
  }
  // Without this, later tests in the same process would still find a host pair bound.
  void TearDown() override { SetInternalCallAllocator(nullptr, nullptr); }
};

using Halyard::Native::Testing::messageOf;

// The numbers matter beyond this enum: a list header stores its kind as one raw byte, so
// renumbering would make a stored header name another heap.
TEST(Allocator, KindValuesAndNamesAreTheSharedOnes) {
  EXPECT_EQ(static_cast<int>(AllocatorKind::Invalid), 0);
  EXPECT_EQ(static_cast<int>(AllocatorKind::Marshal), 1);
  EXPECT_EQ(static_cast<int>(AllocatorKind::Cpp), 2);
  EXPECT_EQ(AllocatorKind::Default, AllocatorKind::Cpp);
  EXPECT_EQ(static_cast<int>(AllocatorKind::NativeUnity), 3);
  EXPECT_EQ(static_cast<int>(AllocatorKind::InternalCall), 4);
  EXPECT_EQ(AllocatorKindName(AllocatorKind::InternalCall), u"InternalCall");
  EXPECT_EQ(AllocatorKindName(kindOf(5)), u"Unknown");
}

TEST(Allocator, HeapKindsGiveDistinctNonNullBlocksEvenForZeroBytes) {
  for (AllocatorKind kind : {AllocatorKind::Marshal, AllocatorKind::Cpp}) {
    // A request for zero bytes still gets a block of its own, so a and b are distinct and each has
    // to be freed.
    void* a = Allocator::Alloc(0, kind);
    void* b = Allocator::Alloc(0, kind);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    void* big = Allocator::Alloc(64, kind);
    // Touches the last of the 64 bytes, index 63.
    static_cast<unsigned char*>(big)[63] = 1;
    Allocator::Free(a, kind);
    Allocator::Free(b, kind);
    Allocator::Free(big, kind);
    // Free takes the pointer by reference and nulls it after the release.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(big, nullptr);
  }
}

TEST(Allocator, KindsWithoutAHeapAreRefusedWithTheirName) {
  struct Case {
    int kind;
    const char* message;
  };
  // A kind with an enumerator is reported by name and one without by number: 0 gives "Invalid" and
  // 5 gives "5", although AllocatorKindName turns 5 into "Unknown".
  for (const Case& c : {Case{0, "Invalid allocator kind: Invalid"}, Case{5, "Invalid allocator kind: 5"},
                        Case{255, "Invalid allocator kind: 255"}}) {
    EXPECT_THROW(Allocator::Alloc(16, kindOf(c.kind)), Halyard::InvalidOperationException);
    EXPECT_EQ(messageOf([&] { Allocator::Alloc(16, kindOf(c.kind)); }), c.message);
    // A null block does not get round the kind check; Free refuses the kind first.
    void* block = nullptr;
    EXPECT_EQ(messageOf([&] { Allocator::Free(block, kindOf(c.kind)); }), c.message);
  }
  void* block = nullptr;
  // NativeUnity is a named kind without a heap here, so it fails with a different error type from
  // the invalid kinds above.
  EXPECT_THROW(Allocator::Alloc(16, AllocatorKind::NativeUnity), Halyard::NotSupportedException);
  EXPECT_THROW(Allocator::Free(block, AllocatorKind::NativeUnity), Halyard::NotSupportedException);
}

TEST(Allocator, InternalCallWithoutAHostPairIsRefused) {
  // Unbinds explicitly, so the result does not depend on which tests ran before.
  SetInternalCallAllocator(nullptr, nullptr);
  void* block = nullptr;
  EXPECT_THROW(Allocator::Alloc(8, AllocatorKind::InternalCall), Halyard::InvalidOperationException);
  EXPECT_THROW(Allocator::Free(block, AllocatorKind::InternalCall), Halyard::InvalidOperationException);
  // Where Alloc throws, the plug-in entry point answers with null.
  EXPECT_EQ(NativeAllocate(8, AllocatorKind::InternalCall), nullptr);
  // The argument is the address of a local, which no heap handed out, so the call must not try to
  // release it.
  NativeFree(&block, AllocatorKind::InternalCall);  // nothing to call: nothing happens
}

TEST_F(InternalCallAllocator, BlocksGoThroughTheHostPair) {
  void* block = Allocator::Alloc(24, AllocatorKind::InternalCall);
  void* empty = Allocator::Alloc(0, AllocatorKind::InternalCall);
  ASSERT_NE(empty, nullptr);
  // The zero-byte request reaches the host as 1, so `empty` is a real block that must be freed
  // like the other.
  EXPECT_EQ(HostHeap::sizes, (std::vector<std::int32_t>{24, 1}));
  // Free nulls `block`, so the address is copied first for the comparison below.
  void* const expectedFreed = block;
  Allocator::Free(block, AllocatorKind::InternalCall);
  EXPECT_EQ(block, nullptr);
  Allocator::Free(empty, AllocatorKind::InternalCall);
  ASSERT_EQ(HostHeap::freed.size(), 2u);
  EXPECT_EQ(HostHeap::freed[0], expectedFreed);
}

TEST_F(InternalCallAllocator, PluginEntryPointsAskTheHostOnlyForPositiveSizes) {
  // Unlike Allocator::Alloc, which raises 0 to 1, this path returns null and leaves the host
  // alone.
  EXPECT_EQ(NativeAllocate(0, AllocatorKind::InternalCall), nullptr);
  EXPECT_EQ(NativeAllocate(-4, AllocatorKind::InternalCall), nullptr);
  EXPECT_TRUE(HostHeap::sizes.empty());
  void* block = NativeAllocate(12, AllocatorKind::InternalCall);
  ASSERT_NE(block, nullptr);
  NativeFree(block, AllocatorKind::InternalCall);
  // NativeFree takes the pointer by value, so `block` still holds the address to compare.
  EXPECT_EQ(HostHeap::freed, std::vector<void*>{block});
}

TEST(Allocator, PluginEntryPointsKeepTheirOwnContract) {
  void* placeholder = NativeAllocate(0, AllocatorKind::Marshal);
  ASSERT_NE(placeholder, nullptr);
  // Zero-size Marshal requests share one placeholder address, where Allocator::Alloc(0) gives
  // distinct blocks.
  EXPECT_EQ(NativeAllocate(0, AllocatorKind::Marshal), placeholder);
  NativeFree(placeholder, AllocatorKind::Marshal);  // must not reach the heap
  // A copy, because Allocator::Free nulls the variable it is given.
  void* stillPlaceholder = placeholder;
  Allocator::Free(stillPlaceholder, AllocatorKind::Marshal);  // nor through the containers' path

  void* cpp = NativeAllocate(0, AllocatorKind::Cpp);
  EXPECT_NE(cpp, nullptr);  // what malloc(0) gives here
  NativeFree(cpp, AllocatorKind::Cpp);
  // A negative size yields null, not an error.
  EXPECT_EQ(NativeAllocate(-1, AllocatorKind::Cpp), nullptr);

  EXPECT_EQ(messageOf([] { NativeAllocate(16, kindOf(5)); }), "Unknown AllocatorKind value");
  EXPECT_THROW(NativeAllocate(16, kindOf(5)), std::invalid_argument);
  EXPECT_EQ(messageOf([] { NativeFree(nullptr, AllocatorKind::Invalid); }),
            "AllocatorKind::Invalid is not a valid allocator kind");
  EXPECT_EQ(messageOf([] { NativeAllocate(1, AllocatorKind::NativeUnity); }),
            "NativeUnityAllocatorImpl is not supported on this platform.");
  // Again a local's address: NativeFree must return without touching it, although NativeAllocate
  // throws for the same kind.
  int notOurs = 0;
  NativeFree(&notOurs, AllocatorKind::NativeUnity);  // left alone, no error
}

TEST(Allocator, TraceWritesOneLinePerOperation) {
  SetAllocationTraceMode(1);
  ::testing::internal::CaptureStdout();
  void* block = NativeAllocate(24, AllocatorKind::Cpp);
  // The FREE line is written before the kind is checked, so the failed call still leaves a line,
  // with the kind shown as Unknown. The block stays allocated and is freed by the next call.
  EXPECT_THROW(NativeFree(block, kindOf(5)), std::invalid_argument);
  NativeFree(block, AllocatorKind::Cpp);
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetAllocationTraceMode(0);

  // Room for "0x", 16 hex digits and the terminator, 19 characters in all.
  char address[32];
  std::snprintf(address, sizeof address, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)));
  const std::string a = address;
  EXPECT_EQ(out, "[C++] ALLOC " + a + " AllocatorKind.Cpp size 24 bytes\n" + "[C++] FREE " + a +
                     " AllocatorKind.Unknown\n" + "[C++] FREE " + a + " AllocatorKind.Cpp\n");
}

TEST(Allocator, TraceModeTwoAddsANumberedStackListing) {
  hly::test::native_cases::ExpectTraceStackListing();
  SetAllocationTraceMode(7);  // unknown modes trace nothing
  ::testing::internal::CaptureStdout();
  NativeFree(NativeAllocate(8, AllocatorKind::Cpp), AllocatorKind::Cpp);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetAllocationTraceMode(0);
}

TEST(Allocator, TypedPointersCompareAndHashByAddress) {
  std::uint64_t values[3] = {1, 2, 0x1122334455667788u};
  TypedArrayPtr<std::uint64_t> array{values};
  EXPECT_EQ(array[2], 0x1122334455667788u);
  // The count is in elements, not bytes: 2 clears 16 bytes and leaves values[2] as it was.
  array.ZeroMemory(2);
  EXPECT_EQ(values[0], 0u);
  EXPECT_EQ(values[1], 0u);
  EXPECT_EQ(values[2], 0x1122334455667788u);
  EXPECT_TRUE((TypedArrayPtr<std::uint64_t>{values} == array));
  // The hash is the low 32 bits of the address, so arrays exactly 4 GiB apart would share one.
  EXPECT_EQ(array.GetHashCode(),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(values)));
  TypedPtr<std::uint64_t> one{&values[2]};
  EXPECT_FALSE((one == TypedPtr<std::uint64_t>{}));
  EXPECT_EQ(*one, 0x1122334455667788u);
}

}  // namespace

namespace {

using Quenby::Native::LowLevel::NativeTracker;

TEST(NativeTracker, BuildsTheSharedBlockOnceUntilDisposed) {
  NativeTracker& tracker = NativeTracker::Instance;
  // Relies on no earlier test having left the shared instance initialised.
  EXPECT_EQ(tracker.GetBlock(), nullptr);
  tracker.Dispose();  // nothing to dispose: touches nothing
  tracker.Init(AllocatorKind::Cpp);
  void* block = tracker.GetBlock();
  ASSERT_NE(block, nullptr);
  const auto* first =
      static_cast<const Quenby::Native::Container::NativeList<NativeTracker::RecordA>*>(block);
  // The second list header follows the first directly; a header is 24 bytes, hence the offset.
  const auto* second = reinterpret_cast<const Quenby::Native::Container::NativeList<NativeTracker::RecordB>*>(
      static_cast<const unsigned char*>(block) + 24);
  // Init reserves room for 1024 records in both lists up front and leaves the first list empty.
  EXPECT_EQ(first->Capacity(), 1024);
  EXPECT_EQ(first->Count(), 0);
  EXPECT_EQ(second->Capacity(), 1024);
  EXPECT_EQ(second->Kind(), AllocatorKind::Cpp);
  EXPECT_EQ(messageOf([&] { tracker.Init(AllocatorKind::Cpp); }), "Tracker already initialized");
  // The refused Init must leave the existing block in place.
  EXPECT_EQ(tracker.GetBlock(), block);
  tracker.Dispose();
  EXPECT_EQ(tracker.GetBlock(), nullptr);
  // Dispose makes the tracker ready for another Init, which may use a different kind.
  tracker.Init(AllocatorKind::Marshal);
  EXPECT_NE(tracker.GetBlock(), nullptr);
  tracker.Dispose();
}

}  // namespace
