// What differs between the server's and the client plug-in's build of the shared containers. The
// containers call these; the server library defines them in native/server/, the plug-in in
// client/native/. Layouts and algorithms stay the same on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/allocator.hpp"

namespace Quenby::Native::Container::detail {

// A container block. The server's heap throws instead of answering null; the plug-in's allocator
// answers null (an InternalCall kind without a host pair, an exhausted heap), which a constructor
// leaves as "not created" and growth refuses with std::bad_alloc, keeping the old block.
void* blockAlloc(std::size_t bytes, LowLevel::AllocatorKind kind);
void blockFree(void* block, LowLevel::AllocatorKind kind);

struct BlockRules {
  // Realloc(0) leaves the list not created (plug-in) or keeps a zero-byte block (server).
  bool zeroCapacityReleasesBlock;
  // Dispose leaves the kind byte as it was (plug-in) or sets it to Invalid (server).
  bool disposeKeepsKind;
};
extern const BlockRules blockRules;

[[noreturn]] void throwHashCollectionTooLarge(std::int32_t largest);
[[noreturn]] void throwTrackerAlreadyInitialised();

}  // namespace Quenby::Native::Container::detail

namespace Quenby::Native::LowLevel::detail {
// The Marshal kind's heap: the C library heap on the server, the process heap (LocalAlloc) in the
// plug-in. Never sees the zero-size placeholder.
void* marshalHeapAlloc(std::size_t bytes) noexcept;
void marshalHeapFree(void* block) noexcept;
// Up to `count` return addresses, the seam's caller first; the number captured. backtrace() on the
// server, RtlCaptureStackBackTrace in the plug-in (Windows has no <execinfo.h>).
int captureStack(void** frames, int count) noexcept;
}  // namespace Quenby::Native::LowLevel::detail
