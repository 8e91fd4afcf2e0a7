// A counting replacement of the global operator new for a benchmark program: include it in exactly
// one source of the program. Allocations on every thread are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacement's deletes pair with it through free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace Halyard::Bench {
inline std::atomic<std::uint64_t> g_allocations{0};
}  // namespace Halyard::Bench

void* operator new(std::size_t size) {
  Halyard::Bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
