// The host's life-cycle notifications and the one way to ask it to stop. Stopping, like a
// cancellation, happens once: callbacks registered after it run at once on the registering thread;
// a registration's destructor waits for its callback when that is running on another thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

namespace Halyard::Core::Hosting {

class HostApplicationLifetime {
 public:
  using Registration = std::stop_callback<std::function<void()>>;

  std::stop_token applicationStarted() const noexcept { return started_.get_token(); }
  std::stop_token applicationStopping() const noexcept { return stopping_.get_token(); }
  std::stop_token applicationStopped() const noexcept { return stopped_.get_token(); }

  // Asks the host to stop. The stopping callbacks run on the first caller's thread; later calls do
  // nothing.
  void stopApplication();
  // A hosted service failed while running: the first fault is kept for the host to report and the
  // host is asked to stop.
  void reportFault(std::exception_ptr fault);
  std::exception_ptr fault() const;

  // Blocks until stopApplication() was called.
  void waitForStopRequest();

  // Raised by the host.
  void notifyStarted() { started_.request_stop(); }
  void notifyStopped() { stopped_.request_stop(); }

 private:
  std::stop_source started_;
  std::stop_source stopping_;
  std::stop_source stopped_;
  mutable std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopFlag_ = false;
  std::exception_ptr fault_;
};

}  // namespace Halyard::Core::Hosting
