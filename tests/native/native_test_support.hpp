// Helpers shared by the native container tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <set>
#include <string>

namespace Halyard::Native::Testing {

// The message of what `action` throws, or "<no error>".
inline std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// An internal-call allocator that knows every block it gave out, so a test can see leaks and
// foreign frees.
struct LiveHeap {
  static inline std::set<void*> live;
  static inline int allocations = 0;
  static void* allocate(std::int32_t size) {
    ++allocations;
    void* block = ::operator new(static_cast<std::size_t>(size));
    live.insert(block);
    return block;
  }
  static void release(void* block) {
    EXPECT_EQ(live.erase(block), 1u) << "freed a block the heap never gave out";
    ::operator delete(block);
  }
};

}  // namespace Halyard::Native::Testing
