/*
 * Allocates and frees native memory by kind through two front ends over the same heaps. Allocator
 * throws when it cannot deliver a block, whereas NativeAllocate hands back null when a heap
 * refuses. Both pick the Marshal seam, the C library heap or the host's InternalCall pair by
 * switching on the kind, and both report to an optional trace on standard output. The host pair
 * and the trace mode are process-wide state read at each call. A block has to be freed with the
 * kind that allocated it, by either front end.
 */
#include "native/allocator.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "native/build_seams.hpp"
#include "native/errors.hpp"

namespace Quenby::Native::LowLevel {
namespace {

// Set once by the host before the kinds they serve are used; atomics only to keep readers on other
// threads well defined.
std::atomic<MallocInternal> internalMalloc{nullptr};
std::atomic<FreeInternal> internalFree{nullptr};
std::atomic<std::uint8_t> traceMode{0};

// NativeAllocate answers a zero-byte Marshal request with this address; it owns no heap memory and
// every free path recognises it.
alignas(4) unsigned char zeroSizePlaceholder[4];

// Compares the address alone. Null gives false, so a caller that must skip null tests for it
// separately.
bool isPlaceholder(const void* block) noexcept { return block == zeroSizePlaceholder; }

std::uint8_t currentTraceMode() noexcept {
  const std::uint8_t mode = traceMode.load(std::memory_order_relaxed);
  // The setter stores the byte unfiltered; a mode such as 3 becomes 0 here, which leaves the trace
  // functions just 0 and 2 to test.
  return mode == 1 || mode == 2 ? mode : 0;
}

std::string narrowName(AllocatorKind kind) {
  const std::u16string_view wide = AllocatorKindName(kind);
  return std::string(wide.begin(), wide.end());  // the names are ASCII
}

// The standard output is byte oriented here (the test runner and the host share it), so the lines
// go out as bytes; their text is ASCII.
void printAllocationStack() {
  void* frames[33];
  const int captured = detail::captureStack(frames, 33);
  // Frame 0 lies in this function, so printing starts at frame 1 and numbers it #00. A full
  // capture of 33 frames gives 32 lines, #00 to #31.
  for (int i = 1; i < captured; ++i) {
    // %p is the runtime's own spelling (glibc: 0x7f..., Microsoft's: 16 digits, no prefix).
    std::printf("#%02u 0x%llx\n", static_cast<unsigned>(i - 1),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
  }
}

void traceAlloc(const void* block, AllocatorKind kind, long long size) {
  const std::uint8_t mode = currentTraceMode();
  if (mode == 0) return;
  std::printf("[C++] ALLOC 0x%llx AllocatorKind.%s size %lld bytes\n",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)),
              narrowName(kind).c_str(), size);
  if (mode == 2) printAllocationStack();
}

void traceFree(const void* block, AllocatorKind kind) {
  const std::uint8_t mode = currentTraceMode();
  if (mode == 0) return;
  std::printf("[C++] FREE 0x%llx AllocatorKind.%s\n",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)),
              narrowName(kind).c_str());
  if (mode == 2) printAllocationStack();
}

[[noreturn]] void throwInvalidKind(AllocatorKind kind) {
  // A value without a name is reported by number: kind 9 ends the message with "9", kind 0 with
  // "Invalid".
  const std::string_view name = allocatorKindText(kind);
  throw Halyard::InvalidOperationException(
      "Invalid allocator kind: " +
      (name.empty() ? std::to_string(static_cast<unsigned>(kind)) : std::string(name)));
}

[[noreturn]] void throwNativeUnity() {
  throw Halyard::NotSupportedException("NativeUnityAllocatorImpl is not supported on this platform.");
}

[[noreturn]] void throwNoInternalCall() {
  throw Halyard::InvalidOperationException("No InternalCall allocator is bound");
}

void checkPluginKind(AllocatorKind kind) {
  // The enum has a fixed one-byte type, so a kind taken from raw memory can hold 5 to 255; those
  // values are refused before the switch sees them.
  if (static_cast<std::uint8_t>(kind) > 4) throw std::invalid_argument("Unknown AllocatorKind value");
  if (kind == AllocatorKind::Invalid) {
    throw std::invalid_argument("AllocatorKind::Invalid is not a valid allocator kind");
  }
}

}  // namespace

std::string_view allocatorKindText(AllocatorKind kind) noexcept {
  switch (kind) {
    case AllocatorKind::Invalid: return "Invalid";
    case AllocatorKind::Marshal: return "Marshal";
    case AllocatorKind::Cpp: return "Cpp";
    case AllocatorKind::NativeUnity: return "NativeUnity";
    case AllocatorKind::InternalCall: return "InternalCall";
  }
  return {};
}

std::u16string_view AllocatorKindName(AllocatorKind kind) noexcept {
  switch (kind) {
    case AllocatorKind::Invalid: return u"Invalid";
    case AllocatorKind::Marshal: return u"Marshal";
    case AllocatorKind::Cpp: return u"Cpp";
    case AllocatorKind::NativeUnity: return u"NativeUnity";
    case AllocatorKind::InternalCall: return u"InternalCall";
  }
  return u"Unknown";
}

void SetInternalCallAllocator(MallocInternal malloc, FreeInternal free) noexcept {
  // The two stores are not one atomic step, and blocks already handed out keep no record of their
  // pair. Rebinding while such blocks live would send them to the new free function.
  internalMalloc.store(malloc, std::memory_order_relaxed);
  internalFree.store(free, std::memory_order_relaxed);
}

void SetAllocationTraceMode(std::uint8_t mode) noexcept {
  traceMode.store(mode, std::memory_order_relaxed);
}

void* Allocator::Alloc(std::size_t size, AllocatorKind kind) {
  // A zero-size request still takes one byte, so that every heap hands out a distinct, freeable
  // address and an empty container counts as created.
  const std::size_t bytes = size == 0 ? 1 : size;
  void* block = nullptr;
  switch (kind) {
    case AllocatorKind::Marshal:
      block = detail::marshalHeapAlloc(bytes);
      break;
    case AllocatorKind::Cpp:
      block = std::malloc(bytes);
      break;
    case AllocatorKind::NativeUnity:
      // The helper is [[noreturn]], so control cannot fall through into the InternalCall case.
      throwNativeUnity();
    case AllocatorKind::InternalCall: {
      const MallocInternal allocate = internalMalloc.load(std::memory_order_relaxed);
      if (allocate == nullptr) throwNoInternalCall();
      // The host function takes a signed 32-bit size. Without this check a request of 2^32 + 16
      // bytes would be narrowed to 16 and yield a block far too small.
      if (bytes > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
      block = allocate(static_cast<std::int32_t>(bytes));
      break;
    }
    default:
      throwInvalidKind(kind);
  }
  if (block == nullptr) throw std::bad_alloc();
  // Logs the size the caller asked for, so a zero-size request shows 0 bytes although one byte was
  // taken.
  traceAlloc(block, kind, static_cast<long long>(size));
  return block;
}

// The address is nulled only after the release succeeds; if the kind is refused, the exception
// leaves the caller's pointer as it was. The placeholder is checked for because a block from
// NativeAllocate may be freed here.
void Allocator::Free(void*& address, AllocatorKind kind) {
  traceFree(address, kind);
  switch (kind) {
    case AllocatorKind::Marshal:
      if (address != nullptr && !isPlaceholder(address)) detail::marshalHeapFree(address);
      break;
    case AllocatorKind::Cpp:
      if (!isPlaceholder(address)) std::free(address);
      break;
    case AllocatorKind::NativeUnity:
      throwNativeUnity();
    case AllocatorKind::InternalCall: {
      const FreeInternal release = internalFree.load(std::memory_order_relaxed);
      if (release == nullptr) throwNoInternalCall();
      if (address != nullptr) release(address);
      break;
    }
    default:
      throwInvalidKind(kind);
  }
  address = nullptr;
}

// The size is signed, and a negative one gives null for Marshal, Cpp and InternalCall alike. Zero
// differs by kind: Marshal answers with the placeholder, Cpp leaves the result to malloc(0), and
// InternalCall gives null.
void* NativeAllocate(std::int32_t size, AllocatorKind kind) {
  checkPluginKind(kind);
  void* block = nullptr;
  switch (kind) {
    case AllocatorKind::Marshal:
      if (size == 0) {
        block = zeroSizePlaceholder;
      } else if (size > 0) {
        block = detail::marshalHeapAlloc(static_cast<std::size_t>(size));
      }
      break;
    case AllocatorKind::Cpp:
      // A negative size widened with its sign is a request no heap can serve.
      if (size >= 0) block = std::malloc(static_cast<std::size_t>(size));
      break;
    case AllocatorKind::NativeUnity:
      throw std::runtime_error("NativeUnityAllocatorImpl is not supported on this platform.");
    case AllocatorKind::InternalCall: {
      const MallocInternal allocate = internalMalloc.load(std::memory_order_relaxed);
      if (allocate != nullptr && size > 0) block = allocate(size);
      break;
    }
    default:
      break;
  }
  // Failed requests are traced too, with the address 0x0.
  traceAlloc(block, kind, size);
  return block;
}

void NativeFree(void* block, AllocatorKind kind) {
  // Tracing comes before the kind check, so freeing with kind 9 first prints AllocatorKind.Unknown
  // and then throws.
  traceFree(block, kind);
  checkPluginKind(kind);
  switch (kind) {
    case AllocatorKind::Marshal:
      if (block != nullptr && !isPlaceholder(block)) detail::marshalHeapFree(block);
      break;
    case AllocatorKind::Cpp:
      if (!isPlaceholder(block)) std::free(block);
      break;
    case AllocatorKind::InternalCall: {
      const FreeInternal release = internalFree.load(std::memory_order_relaxed);
      // The host function receives the block as given, null included, unlike in Allocator::Free.
      // With no pair bound, nothing is released and nothing is thrown.
      if (release != nullptr) release(block);
      break;
    }
    default:  // NativeUnity blocks are left alone
      break;
  }
}

}  // namespace Quenby::Native::LowLevel
