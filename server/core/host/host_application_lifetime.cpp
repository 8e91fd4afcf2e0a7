#include "server/core/host/host_application_lifetime.hpp"

namespace Halyard::Core::Hosting {

void HostApplicationLifetime::stopApplication() {
  // request_stop runs the callbacks on this thread before it returns, and only for its first caller.
  stopping_.request_stop();
  {
    std::lock_guard lock(mutex_);
    stopFlag_ = true;
  }
  stopRequested_.notify_all();
}

void HostApplicationLifetime::reportFault(std::exception_ptr fault) {
  {
    std::lock_guard lock(mutex_);
    if (!fault_) fault_ = std::move(fault);
  }
  stopApplication();
}

std::exception_ptr HostApplicationLifetime::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void HostApplicationLifetime::waitForStopRequest() {
  std::unique_lock lock(mutex_);
  stopRequested_.wait(lock, [this] { return stopFlag_; });
}

}  // namespace Halyard::Core::Hosting
