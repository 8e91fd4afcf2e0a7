#include "server/core/host/host.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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
  // When the time-out runs out, the one whose stop took longest is named: the one that used the time,
  // not one that merely began before the end.
  std::chrono::steady_clock::duration longest{};
  std::string slowest;
  bool named = false;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const auto began = std::chrono::steady_clock::now();
    try {
      (*it)->stop(timeout.get_token());
    } catch (const std::exception& e) {
      logger_.error(e, "Hosted service {Service} failed to stop", (*it)->name());
    } catch (...) {
      logger_.error("Hosted service {Service} failed to stop", (*it)->name());
    }
    const auto took = std::chrono::steady_clock::now() - began;
    if (took >= longest) {
      longest = took;
      slowest = (*it)->name();
    }
    if (!named && timeout.stop_requested()) {
      named = true;
      overruns_.push_back(slowest);
      logger_.error("Hosted service {Service} did not stop within the shutdown time-out of {Timeout} ms", slowest,
                    static_cast<std::int64_t>(options_.shutdownTimeout.count()));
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
