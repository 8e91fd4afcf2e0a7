#include "server/core/host/host.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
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
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdownTimeout;
  std::jthread watchdog([&](std::stop_token) {
    std::unique_lock lock(mutex);
    if (!finished.wait_until(lock, deadline, [&] { return done; })) timeout.request_stop();
  });
  // When the time-out runs out, the one whose stopping work or stop took longest is named: the one
  // that used the time, not one that merely began before the end.
  std::chrono::steady_clock::duration longest{};
  std::string slowest;
  bool named = false;
  const auto timed = [&](IHostedService& service, const std::function<void()>& work) {
    const auto began = std::chrono::steady_clock::now();
    try {
      work();
    } catch (const std::exception& e) {
      logger_.error(e, "Hosted service {Service} failed to stop", service.name());
    } catch (...) {
      logger_.error("Hosted service {Service} failed to stop", service.name());
    }
    const auto took = std::chrono::steady_clock::now() - began;
    if (took >= longest) {
      longest = took;
      slowest = service.name();
    }
    // One that ended right at the deadline used the time too, before the watchdog woke.
    if (!named && (timeout.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
      timeout.request_stop();
      named = true;
      overruns_.push_back(slowest);
      logger_.error("Hosted service {Service} did not stop within the shutdown time-out of {Timeout} ms", slowest,
                    static_cast<std::int64_t>(options_.shutdownTimeout.count()));
    }
  };
  // The last work of each (a save through a loop that still runs) counts against the same deadline.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it)
    timed(**it, [&] { (*it)->stopping(timeout.get_token(), deadline); });
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) timed(**it, [&] { (*it)->stop(timeout.get_token()); });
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
