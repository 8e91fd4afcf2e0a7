// The plug-in's side of the shared containers' seams: blocks come from NativeAllocate (null is an
// answer, not an error), Marshal blocks from the process heap, and errors are standard-library
// types with the texts the managed side and the logs know.
#include <climits>
#include <stdexcept>
#include <string>

#include "native/build_seams.hpp"
#include "native/native_dictionary.hpp"
#include "native/native_list.hpp"

namespace Quenby::Native::Container {

[[noreturn]] void ThrowIndexOutOfRange(std::int32_t index, std::int32_t count) {
  throw std::out_of_range("Index " + std::to_string(index) + " is out of bounds: 0.." + std::to_string(count));
}

namespace detail {

void* blockAlloc(std::size_t bytes, LowLevel::AllocatorKind kind) {
  // NativeAllocate takes a signed 32-bit size; a larger block cannot be asked for.
  if (bytes > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return LowLevel::NativeAllocate(static_cast<std::int32_t>(bytes), kind);
}

void blockFree(void* block, LowLevel::AllocatorKind kind) { LowLevel::NativeFree(block, kind); }

constinit const BlockRules blockRules{.zeroCapacityReleasesBlock = true, .disposeKeepsKind = true};

void throwListNotCreated() { throw std::runtime_error("NativeList is not created"); }
void throwListInvalidCounts() { throw std::logic_error("NativeList has invalid count/capacity"); }
void throwListIndex(std::int32_t index, std::int32_t count) { ThrowIndexOutOfRange(index, count); }
void throwListCountOverflow() { throw std::length_error("NativeList count overflow"); }
void throwNegativeInitialCapacity() { throw std::invalid_argument("initialCapacity must be non-negative"); }
void throwNegativeNewCapacity() { throw std::invalid_argument("newCapacity must be non-negative"); }
void throwNewCapacityBelowCount() { throw std::length_error("newCapacity cannot be smaller than count"); }

void throwHashCollectionTooLarge(std::int32_t largest) {
  throw std::runtime_error("HashCollection can't get larger than " + std::to_string(largest));
}
void throwTrackerAlreadyInitialised() { throw std::runtime_error("Tracker already initialized"); }
void throwDictionaryNotCreated() { throw std::runtime_error("NativeDictionary is not created"); }
void throwSourceDictionaryNotCreated() { throw std::runtime_error("NativeDictionary is not created"); }
void throwKeyNotFound() { throw std::runtime_error("Key not found"); }

}  // namespace detail
}  // namespace Quenby::Native::Container
