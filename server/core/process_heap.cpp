#include "server/core/process_heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Halyard::Core {

namespace {
// Bytes noted since the last return, and when the last came (steady clock, ns).
std::atomic<std::size_t> releasedBytes{0};
std::atomic<std::int64_t> lastReleaseNs{0};

std::int64_t sinceEpochNs(ProcessHeapReturner::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr std::size_t kMaxGivers = 8;
std::atomic<void (*)()> givers[kMaxGivers];
}  // namespace

void AddHeapPagesReturn(void (*give)()) noexcept {
  for (auto& slot : givers) {
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, give) || expected == give) return;
  }
}

std::size_t AllocatorFreeBytes() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

void ReturnHeapPages() noexcept {
  for (auto& slot : givers)
    if (auto* give = slot.load()) give();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ConfigureProcessHeap() noexcept {
#if defined(__GLIBC__)
  // Either setting ends the adaptive thresholds. Blocks of 256 KiB on (the entity store maps its
  // own from the same size) are mapped each time; a freed one goes back at once. An arena's top is
  // trimmed past 1 MiB, as glibc's own rule would for that threshold.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void NoteHeapReleased(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  releasedBytes.fetch_add(bytes, std::memory_order_relaxed);
  lastReleaseNs.store(sinceEpochNs(ProcessHeapReturner::Clock::now()), std::memory_order_relaxed);
}

ProcessHeapReturner::ProcessHeapReturner(Options options, std::function<void()> trim, bool startThread)
    : options_(options), trim_(trim ? std::move(trim) : std::function<void()>(ReturnHeapPages)) {
  if (startThread) thread_ = std::thread([this] { run(); });
}

ProcessHeapReturner::~ProcessHeapReturner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ProcessHeapReturner::Poll(Clock::time_point now) {
  const std::size_t noted = releasedBytes.load(std::memory_order_relaxed);
  if (noted == 0) return false;
  const auto quietNs = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.Quiet).count();
  if (sinceEpochNs(now) - lastReleaseNs.load(std::memory_order_relaxed) < quietNs) return false;
  // The notes are estimates (a departure's orphans count a fixed size each, which many small entities
  // outweigh), so a small release also goes back when the allocator holds MinBytes free; that is only
  // asked once releases are noted and quiet.
  if (noted < options_.MinBytes &&
      (options_.HeldFree ? options_.HeldFree() : AllocatorFreeBytes()) < options_.MinBytes)
    return false;
  // What is noted from here on counts towards the next return.
  releasedBytes.store(0, std::memory_order_relaxed);
  trim_();
  returns_.fetch_add(1);
  return true;
}

void ProcessHeapReturner::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.Period, [this] { return stopping_; })) {
    lock.unlock();
    Poll(Clock::now());
    lock.lock();
  }
}

}  // namespace Halyard::Core
