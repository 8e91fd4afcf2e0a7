// Services the host starts one after the other and stops in reverse order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "server/core/host/host_application_lifetime.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Core::Hosting {

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  // Returns once the service has started; an error fails the host's start. `cancel` is requested
  // when the host is asked to stop while services are still starting.
  virtual void start(std::stop_token cancel) = 0;
  // Returns once the service has stopped; `cancel` is requested when the host's shutdown time-out
  // has run out, after which the service should give up waiting.
  virtual void stop(std::stop_token cancel) = 0;
  // Called on every started service, latest first, before any of them stops, within the host's
  // shutdown time-out: last work that needs the other services still running. `cancel` is
  // requested, like stop()'s, when the time-out has run out at `deadline`.
  virtual void stopping(std::stop_token /*cancel*/, std::chrono::steady_clock::time_point /*deadline*/) {}
  // A name for log lines.
  virtual std::string name() const { return "hosted service"; }
  // Called by the host before start(); services that run on their own report faults through it.
  virtual void attach(HostApplicationLifetime& /*lifetime*/, const Logger& /*logger*/) {}
};

// A service whose work runs on a thread of its own until it returns or is asked to stop. An error
// that leaves execute() is logged and stops the host, which then reports it as its failure.
class BackgroundService : public IHostedService {
 public:
  ~BackgroundService() override;

  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  void attach(HostApplicationLifetime& lifetime, const Logger& logger) override {
    lifetime_ = &lifetime;
    logger_ = logger;
  }

 protected:
  // Runs on the service's thread; `stopping` is requested by stop().
  virtual void execute(std::stop_token stopping) = 0;

 private:
  HostApplicationLifetime* lifetime_ = nullptr;
  Logger logger_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::jthread thread_;
};

}  // namespace Halyard::Core::Hosting
