#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "server/core/process_heap.hpp"

using Halyard::Core::AddHeapPagesReturn;
using Halyard::Core::ConfigureProcessHeap;
using Halyard::Core::NoteHeapReleased;
using Halyard::Core::ProcessHeapReturner;
using namespace std::chrono_literals;

namespace {

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The noted releases are the process's: whatever an earlier case left is given back first.
void settle() {
  ProcessHeapReturner drain({.Quiet = 0ms, .MinBytes = 1}, [] {}, false);
  drain.Poll(ProcessHeapReturner::Clock::now() + 1h);
}

TEST(ProcessHeapReturner, GivesTheHeapBackOnceAfterALargeReleaseWhenReleasesStop) {
  struct Case {
    const char* name;
    std::size_t noted;
    std::chrono::milliseconds lookAfter;  // since the last release
    bool givenBackThen;
    int givenBackOnceQuiet;  // times, after a later look
    std::size_t heldFree = 0;  // what the allocator says it holds free
  };
  const Case cases[] = {
      {"nothing released", 0, 10s, false, 0},
      {"nothing released, much held free", 0, 10s, false, 0, 64 * kMiB},
      {"a large release, looked at once quiet", 32 * kMiB, 3s, true, 1},
      {"a large release still going on", 32 * kMiB, 500ms, false, 1},
      {"a small release, however quiet", 1 * kMiB, 60s, false, 0},
      {"a small release with much held free, once quiet", 1 * kMiB, 3s, true, 1, 64 * kMiB},
      {"a small release with much held free, still going on", 1 * kMiB, 500ms, false, 1, 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    int trims = 0;
    ProcessHeapReturner returner({.Quiet = 2s, .MinBytes = 16 * kMiB, .HeldFree = [&] { return c.heldFree; }},
                                 [&] { ++trims; }, false);
    const auto before = ProcessHeapReturner::Clock::now();
    // In pieces, as a burst's buffers go.
    for (std::size_t done = 0; done < c.noted; done += kMiB) NoteHeapReleased(kMiB);
    const auto at = before + c.lookAfter;
    EXPECT_EQ(returner.Poll(at), c.givenBackThen);
    EXPECT_EQ(trims, c.givenBackThen ? 1 : 0);
    // Once quiet, given back once: later looks have nothing new to give.
    returner.Poll(at + 10s);
    returner.Poll(at + 20s);
    EXPECT_EQ(trims, c.givenBackOnceQuiet);
    EXPECT_EQ(returner.Returns(), static_cast<std::uint64_t>(c.givenBackOnceQuiet));
  }
}

TEST(ProcessHeapReturner, ItsThreadGivesTheHeapBackWithoutBeingAsked) {
  settle();
  std::atomic<int> trims{0};
  {
    ProcessHeapReturner returner({.Period = 10ms, .Quiet = 20ms, .MinBytes = 16 * kMiB}, [&] { ++trims; });
    NoteHeapReleased(32 * kMiB);
    const auto ceiling = std::chrono::steady_clock::now() + 30s;
    while (trims.load() == 0 && std::chrono::steady_clock::now() < ceiling) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(trims.load(), 1);
}

#if defined(__GLIBC__)
// A burst of large buffers, as a flooding player's queue grows and drains, leaves no freed pages in
// the heap: a large block freed once no longer moves the next ones onto the heap.
TEST(ProcessHeap, LargeBuffersOfABurstGoBackWhenFreed) {
  if (underSanitizer()) GTEST_SKIP() << "the sanitizer's allocator stands in for the heap";
  ConfigureProcessHeap();
  const auto freeHeld = [] { return mallinfo2().fordblks; };
  const auto touched = [](std::size_t bytes) {
    auto block = std::make_unique<char[]>(bytes);
    std::memset(block.get(), 1, bytes);
    return block;
  };
  // A large block mapped and freed, as the first burst's.
  touched(8 * kMiB).reset();
  const std::size_t before = freeHeld();
  std::vector<std::unique_ptr<char[]>> burst;
  for (std::size_t size = kMiB / 2; size <= 6 * kMiB; size += kMiB / 2) burst.push_back(touched(size));
  burst.clear();
  EXPECT_LT(freeHeld(), before + 2 * kMiB) << "freed blocks stayed in the heap";
}
#endif

std::atomic<int> giverCalls{0};
void countingGiver() { giverCalls.fetch_add(1); }

TEST(ProcessHeapReturner, AReturnAlsoCallsThePagesGiversAddedOnceEach) {
  // Blocks kept mapped outside the allocator (the store's columns) go back with its return.
  settle();
  AddHeapPagesReturn(&countingGiver);
  AddHeapPagesReturn(&countingGiver);
  const int before = giverCalls.load();
  ProcessHeapReturner returner({.Quiet = 0ms, .MinBytes = 1}, {}, false);
  NoteHeapReleased(2 * kMiB);
  ASSERT_TRUE(returner.Poll(ProcessHeapReturner::Clock::now() + 1h));
  EXPECT_EQ(giverCalls.load() - before, 1);
}

}  // namespace
