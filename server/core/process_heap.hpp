// The process's heap after a burst. glibc raises its mmap threshold each time a large mapped block
// is freed, so once a flood has come and gone the next bursts' buffers (a player's queued entity
// messages, a departure's tables) come from the arenas instead and stay there when freed: a relay
// that held 190 MB during an attack still held 90-130 MB of freed pages long after it. The
// thresholds are set once at start (large blocks mapped and unmapped as they come and go, arena
// tops trimmed past 1 MiB), and what is still freed in bulk is given back at a quiet point, off the
// loop, by a small thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace Halyard::Core {

// Fixes the allocator's thresholds (glibc; nothing elsewhere or under a sanitizer's allocator).
// Once, at the start of a program, before its threads.
void ConfigureProcessHeap() noexcept;

// Notes `bytes` the process just let go of in bulk; a ProcessHeapReturner gives them back once the
// releases stop. Any thread; cheap.
void NoteHeapReleased(std::size_t bytes) noexcept;

// Adds a giver of pages held outside the allocator (blocks kept mapped for reuse), called with each
// return before the allocator's own trim; any thread. At most 8; a later one is ignored.
void AddHeapPagesReturn(void (*give)()) noexcept;

// Bytes the allocator holds free, returnable or not (0 where it cannot tell).
std::size_t AllocatorFreeBytes() noexcept;

// What a return does: the added givers, then the allocator's trim.
void ReturnHeapPages() noexcept;

// Gives the heap's free pages back to the system (malloc_trim) once at least MinBytes were noted
// released (or some, with MinBytes free in the allocator) and none for Quiet: after a burst is over,
// never while it goes on.
class ProcessHeapReturner {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds Period{1000};  // how often the thread looks
    std::chrono::milliseconds Quiet{2000};   // no release for this long
    std::size_t MinBytes = std::size_t{8} << 20;
    // The bytes the allocator holds free (tests); empty: the allocator's own count.
    std::function<std::size_t()> HeldFree;
  };
  // With `trim` (tests), that instead of ReturnHeapPages; `startThread` false: only Poll decides.
  explicit ProcessHeapReturner(Options options, std::function<void()> trim = {}, bool startThread = true);
  ~ProcessHeapReturner();
  ProcessHeapReturner(const ProcessHeapReturner&) = delete;
  ProcessHeapReturner& operator=(const ProcessHeapReturner&) = delete;

  // One look at `now`; true when it gave the heap back.
  bool Poll(Clock::time_point now);
  std::uint64_t Returns() const noexcept { return returns_.load(); }

 private:
  void run();

  Options options_;
  std::function<void()> trim_;
  std::atomic<std::uint64_t> returns_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Halyard::Core
