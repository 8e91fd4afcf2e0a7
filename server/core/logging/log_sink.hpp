// Receiver of log events. emit() is called on the logging thread, possibly from several threads at
// once: every sink guards its own state.
#pragma once

#include "server/core/logging/log_event.hpp"

namespace Halyard::Core {

class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual void emit(const LogEvent& event) = 0;
};

}  // namespace Halyard::Core
