// The server's side of the container seams: the C library heap behind every kind it serves, and
// its own error types.
#include "native/build_seams.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "native/errors.hpp"
#include "native/native_dictionary.hpp"

namespace Quenby::Native::Container::detail {

void* blockAlloc(std::size_t bytes, LowLevel::AllocatorKind kind) { return LowLevel::Allocator::Alloc(bytes, kind); }

// The kind has to be the one the block was allocated with; the tracker, for one, stores it beside
// the block for this call.
void blockFree(void* block, LowLevel::AllocatorKind kind) { LowLevel::Allocator::Free(block, kind); }

constinit const BlockRules blockRules{.zeroCapacityReleasesBlock = false, .disposeKeepsKind = false};

void throwHashCollectionTooLarge(std::int32_t largest) {
  throw Halyard::InvalidOperationException("HashCollection can't get larger than " + std::to_string(largest));
}

void throwTrackerAlreadyInitialised() { throw Halyard::InvalidOperationException("Tracker already initialized"); }

void throwDictionaryNotCreated() { throw Halyard::InvalidOperationException("NativeDictionary is not created"); }

void throwSourceDictionaryNotCreated() {
  throw Halyard::InvalidOperationException("Source NativeDictionary is not created");
}

void throwKeyNotFound() { throw Halyard::InvalidOperationException("Key not found"); }

}  // namespace Quenby::Native::Container::detail

namespace Quenby::Native::LowLevel::detail {

// A failed allocation comes back as null, not as an exception.
void* marshalHeapAlloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
void marshalHeapFree(void* block) noexcept { std::free(block); }

// Writes at most count return addresses, innermost first, and returns how many. One extra frame is
// requested to make up for dropping this function's own: count 10 asks for 11 and keeps up to 10.
// The local array caps the request at 64, so a larger count still yields 63 at most.
int captureStack(void** frames, int count) noexcept {
  void* all[64];
  const int captured = backtrace(all, std::min(count + 1, 64));
  // Frame 0 is this function.
  const int kept = std::max(captured - 1, 0);
  std::copy_n(all + 1, kept, frames);
  return kept;
}

}  // namespace Quenby::Native::LowLevel::detail
