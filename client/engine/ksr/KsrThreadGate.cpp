/*
 * Carries work from any thread to the game's KSR thread, where each tick drains the queue.
 * One-shot jobs run once and recurring ones return to the queue. The drain lock covers a whole
 * pass, while the queue lock is held briefly around queue changes.
 */
#include "client/engine/ksr/KsrThreadGate.h"

#include <Windows.h>

#include <exception>

#include "client/core/Log.h"

namespace Keel::Core {

KsrThreadGate& TheKsrThreadGate() {
  static KsrThreadGate gate;
  return gate;
}

void KsrThreadGate::Enqueue(Callable job) {
  if (stopped_.load()) return;
  if (!job) {
    Log(kLogWarning, "[KsrThreadGate] WARNING: Attempted to enqueue empty job on KSR thread gate, skipping.");
    return;
  }
  std::lock_guard lock(queueLock_);
  queue_.push_back({std::move(job), true});
}

void KsrThreadGate::AddRecurring(Callable job) {
  if (stopped_.load()) return;
  std::lock_guard lock(queueLock_);
  queue_.push_back({std::move(job), false});
}

void KsrThreadGate::RunOrEnqueue(Callable job) {
  if (stopped_.load()) return;
  // Before the first tick the stored id is 0, which matches no thread, so the job is queued.
  if (GetCurrentThreadId() != ksrThreadId_.load()) {
    Enqueue(std::move(job));
    return;
  }
  if (!job) {
    Log(kLogWarning, "[KsrThreadGate] WARNING: Attempted to run empty job on KSR thread, skipping.");
    return;
  }
  job();
}

void KsrThreadGate::OnKsrTick() {
  std::uint32_t expected = 0;
  // The first thread to tick claims the id; later ticks leave it unchanged.
  ksrThreadId_.compare_exchange_strong(expected, GetCurrentThreadId());
  Drain();
}

namespace {
thread_local bool t_draining = false;
struct DrainingScope {
  DrainingScope() { t_draining = true; }
  ~DrainingScope() { t_draining = false; }
};
}  // namespace

bool KsrThreadGate::DrainingOnThisThread() noexcept { return t_draining; }

void KsrThreadGate::Drain() {
  std::lock_guard drain(drainLock_);
  if (stopped_.load() || paused_.load()) return;
  const DrainingScope draining;
  {
    std::lock_guard lock(queueLock_);
    working_.clear();
    // Jobs run without the queue lock, so one may enqueue another; that one waits for the next
    // pass.
    working_.swap(queue_);
  }
  for (Job& job : working_) {
    if (!job.fn) continue;
    // The KSR thread belongs to the game: nothing a job throws may leave the pass.
    try {
      job.fn();
    } catch (const std::exception& e) {
      Log(kLogError, "[KsrThreadGate] Job threw std::exception: {}", e.what());
    } catch (...) {
      Log(kLogError, "[KsrThreadGate] Job threw unknown exception");
    }
  }
  std::erase_if(working_, [](const Job& job) { return job.oneShot; });
  std::lock_guard lock(queueLock_);
  // Jobs added during the pass go behind the surviving recurring ones: R stays, A is dropped, and
  // B added by A gives R, B.
  for (Job& job : queue_) working_.push_back(std::move(job));
  queue_.clear();
  queue_.swap(working_);
}

void KsrThreadGate::Shutdown() {
  // Set before waiting for the drain lock, so a pass that gets the lock afterwards returns without
  // running jobs.
  stopped_.store(true);
  std::lock_guard drain(drainLock_);
  {
    std::lock_guard lock(queueLock_);
    queue_.clear();
  }
  working_.clear();
}

}  // namespace Keel::Core
