#include "server/core/host/hosted_service.hpp"

#include <functional>

namespace Halyard::Core::Hosting {

BackgroundService::~BackgroundService() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void BackgroundService::start(std::stop_token /*cancel*/) {
  {
    std::lock_guard lock(mutex_);
    done_ = false;
  }
  thread_ = std::jthread([this](std::stop_token stopping) {
    try {
      execute(stopping);
    } catch (const std::exception& e) {
      logger_.error(e, "Background service {Service} failed", name());
      if (lifetime_) lifetime_->reportFault(std::current_exception());
    } catch (...) {
      logger_.error("Background service {Service} failed", name());
      if (lifetime_) lifetime_->reportFault(std::current_exception());
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    doneChanged_.notify_all();
  });
}

void BackgroundService::stop(std::stop_token cancel) {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Registered before the lock is taken: with a token already requested the callback runs here,
  // inside the constructor, and takes the lock itself.
  std::stop_callback wake(cancel, [this] {
    std::lock_guard inner(mutex_);
    doneChanged_.notify_all();
  });
  std::unique_lock lock(mutex_);
  doneChanged_.wait(lock, [&] { return done_ || cancel.stop_requested(); });
  const bool finished = done_;
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    // The shutdown time-out ran out: leave the work to finish on its own. The thread stays
    // joinable, so the destructor waits for it: a detached thread would outlive this object.
    logger_.warning("Background service {Service} did not stop in time", name());
  }
}

}  // namespace Halyard::Core::Hosting
