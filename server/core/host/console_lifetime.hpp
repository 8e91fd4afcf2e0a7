// Stops the host when the process is asked to end from outside: SIGINT (Ctrl+C), SIGTERM (service
// managers, containers), SIGQUIT and SIGHUP (the terminal went away). Each stops the host gracefully
// instead of killing the process, so the relay and the saves shut down in order.
#pragma once

#include <memory>
#include <vector>

#include "server/core/host/host_application_lifetime.hpp"
#include "server/core/host/posix_signal_registration.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Core::Hosting {

class ConsoleLifetime {
 public:
  ConsoleLifetime(HostApplicationLifetime& lifetime, Logger logger);
  ~ConsoleLifetime();
  ConsoleLifetime(const ConsoleLifetime&) = delete;
  ConsoleLifetime& operator=(const ConsoleLifetime&) = delete;

 private:
  HostApplicationLifetime& lifetime_;
  Logger logger_;
  std::vector<std::unique_ptr<PosixSignalRegistration>> registrations_;
};

}  // namespace Halyard::Core::Hosting
