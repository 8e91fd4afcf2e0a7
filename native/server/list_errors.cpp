/*
 * Raises the native list's errors as Halyard exceptions, with a type for each sort of misuse: bad
 * state, bad index, overflow or bad argument. None of these functions returns.
 */
#include "native/native_list.hpp"

#include <string>

#include "native/errors.hpp"

namespace Quenby::Native::Container::detail {

void throwListNotCreated() { throw Halyard::InvalidOperationException("NativeList is not created"); }

void throwListInvalidCounts() {
  throw Halyard::InvalidOperationException("NativeList has invalid count/capacity");
}

// Index 7 in a list of 5 reads "Index 7 out of bounds 0..5", so the upper figure is the count and
// not the last index.
void throwListIndex(std::int32_t index, std::int32_t count) {
  throw Halyard::IndexOutOfRangeException("Index " + std::to_string(index) + " out of bounds 0.." +
                                          std::to_string(count));
}

void throwListCountOverflow() { throw Halyard::OverflowException("NativeList count overflow"); }

void throwNegativeInitialCapacity() {
  throw Halyard::ArgumentOutOfRangeException("initialCapacity", "initialCapacity must be non-negative");
}

void throwNegativeNewCapacity() {
  throw Halyard::ArgumentOutOfRangeException("newCapacity", "New capacity must be non-negative");
}

void throwNewCapacityBelowCount() {
  throw Halyard::ArgumentOutOfRangeException("newCapacity", "newCapacity cannot be smaller than count");
}

}  // namespace Quenby::Native::Container::detail
