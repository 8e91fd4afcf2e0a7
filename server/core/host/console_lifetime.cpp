/*
 * Turns four termination signals into one request to stop the application through the lifetime it
 * was given.
 */
#include "server/core/host/console_lifetime.hpp"

#include <signal.h>

namespace Halyard::Core::Hosting {

ConsoleLifetime::ConsoleLifetime(HostApplicationLifetime& lifetime, Logger logger)
    : lifetime_(lifetime), logger_(std::move(logger)) {
  // The callbacks capture this and use the lifetime by reference, so both must outlive any call.
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    registrations_.push_back(PosixSignalRegistration::create(signal, [this](PosixSignalContext& context) {
      context.cancel = true;
      logger_.information("Received {Signal}, stopping", signalName(context.signal));
      lifetime_.stopApplication();
    }));
  }
}

ConsoleLifetime::~ConsoleLifetime() = default;

}  // namespace Halyard::Core::Hosting
