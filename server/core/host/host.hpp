// Runs a set of hosted services: starts them in registration order, waits until something asks the
// application to stop (a signal through the console lifetime, a service, a fault), then stops the
// started ones in reverse order (the stopping work of all, then their stops). A start that fails
// stops what had started and is rethrown; a fault reported while running is rethrown by run() after
// the stop. A service whose stopping work or stop outlasts the shutdown time-out is named: the
// ones after it see their cancellation at once, and run() fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/core/host/host_application_lifetime.hpp"
#include "server/core/host/hosted_service.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Core::Hosting {

struct HostOptions {
  // How long the stopping work and the stops together may take before their cancellation is requested.
  std::chrono::milliseconds shutdownTimeout{30'000};
};

class Host {
 public:
  Host(std::shared_ptr<ServiceProvider> services, Logger logger, HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ServiceProvider& services() noexcept { return *services_; }
  HostApplicationLifetime& lifetime() noexcept { return lifetime_; }

  void start();
  // Stops the started services in reverse order; their errors are logged, the rest still stop.
  void stop();
  // start(), wait for a stop request, stop(); rethrows a fault reported while running, else fails
  // with a time-out error when a service did not stop within the shutdown time-out.
  void run();
  // The services whose stop was still running when the shutdown time-out ran out.
  const std::vector<std::string>& stopOverruns() const noexcept { return overruns_; }

 private:
  std::shared_ptr<ServiceProvider> services_;
  Logger logger_;
  HostOptions options_;
  HostApplicationLifetime lifetime_;
  std::vector<std::shared_ptr<IHostedService>> started_;
  bool stopped_ = false;
  std::vector<std::string> overruns_;
};

}  // namespace Halyard::Core::Hosting
