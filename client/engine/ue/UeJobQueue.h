// The one queue through which any thread hands work to the Unreal game thread; drained once per
// engine tick, first thing in the pump.
#pragma once

#include <deque>
#include <mutex>

#include "client/core/UniqueFunction.h"

namespace Keel::Core {

class UeJobQueue {
 public:
  using Job = UniqueFunction<void()>;

  static UeJobQueue& Instance();

  // Any thread. The job runs at the next drain; nothing waits for it.
  void Post(Job job);
  // Game thread. Runs what was queued before the drain began, in posting order; a job that throws
  // is logged and the rest still run. Jobs posted meanwhile wait for the next drain.
  void RunPending();

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;
};

}  // namespace Keel::Core
