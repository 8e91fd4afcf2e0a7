/*
 * Collects jobs under a mutex and runs them in batches on the draining thread.
 */
#include "client/engine/ue/UeJobQueue.h"

#include <exception>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Keel::Core {

UeJobQueue& UeJobQueue::Instance() {
  static UeJobQueue queue;
  return queue;
}

void UeJobQueue::Post(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

void UeJobQueue::RunPending() {
  std::deque<Job> local;
  {
    std::lock_guard lock(mutex_);
    // Swapping the batch out lets the jobs run unlocked; a job that posts another would otherwise
    // deadlock on the mutex.
    local.swap(jobs_);
  }
  for (Job& job : local) {
    if (!job) continue;
    try {
      job();
    } catch (const std::exception& e) {
      const char* what = e.what();
      Log(kLogError, "[UEQ] Job threw std::exception: {}", hly::U8(hly::WidenBytes(what != nullptr ? what : "<null>")));
    } catch (...) {
      Log(kLogError, "[UEQ] Job threw unknown exception");
    }
  }
}

}  // namespace Keel::Core
