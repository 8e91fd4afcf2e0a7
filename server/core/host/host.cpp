#include "server/core/host/host.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "native/errors.hpp"

namespace Halyard::Core::Hosting {

Host::Host(std::shared_ptr<ServiceProvider> services, Logger logger, HostOptions options)
    : services_(std::move(services)), logger_(std::move(logger)), options_(options) {}

Host::~Host() = default;

void Host::start() {
  const auto hosted = services_->hostedServices();
  const std::stop_token cancel = lifetime_.applicationStopping();
  for (const auto& service : hosted) {
    if (cancel.stop_requested()) break;
    service->attach(lifetime_, logger_);
    try {
      service->start(cancel);
    } catch (const std::exception& e) {
      logger_.fatal(e, "Hosted service {Service} failed to start", service->name());
      stop();
      throw;
    }
    started_.push_back(service);
  }
  lifetime_.notifyStarted();
}

void Host::stop() {
  if (stopped_) return;
  stopped_ = true;
  lifetime_.stopApplication();
  // One deadline for all stops together; past it every remaining stop sees its cancellation.
  std::stop_source timeout;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::jthread watchdog([&](std::stop_token) {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, options_.shutdownTimeout, [&] { return done; })) timeout.request_stop();
  });
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const bool inTime = !timeout.stop_requested();
    try {
      (*it)->stop(timeout.get_token());
    } catch (const std::exception& e) {
      logger_.error(e, "Hosted service {Service} failed to stop", (*it)->name());
    } catch (...) {
      logger_.error("Hosted service {Service} failed to stop", (*it)->name());
    }
    // The one whose stop took the time; those after it were given none.
    if (inTime && timeout.stop_requested()) {
      overruns_.push_back((*it)->name());
      logger_.error("Hosted service {Service} did not stop within the shutdown time-out of {Timeout} ms",
                    (*it)->name(), static_cast<std::int64_t>(options_.shutdownTimeout.count()));
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  started_.clear();
  lifetime_.notifyStopped();
}

void Host::run() {
  start();
  lifetime_.waitForStopRequest();
  stop();
  if (const auto fault = lifetime_.fault()) std::rethrow_exception(fault);
  if (!overruns_.empty()) {
    std::string names;
    for (const auto& name : overruns_) names += (names.empty() ? "" : ", ") + name;
    throw TimeoutException("The host did not stop within its shutdown time-out of " +
                           std::to_string(options_.shutdownTimeout.count()) + " ms: " + names +
                           " did not stop in time.");
  }
}

}  // namespace Halyard::Core::Hosting
