// The server's logging pipeline: console lines, the rolling file logs/server-.log under the
// program's folder, the administration panel's buffer of recent entries, a per-process
// "server_uuid" on every event, and quieter levels for chatty framework categories.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/rolling_file_sink.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Relay {

// Categories whose levels the pipeline raises: the web host's and the HTTP client's framework-level
// lines, and the master-server API clients.
inline constexpr std::string_view kHttpServerLogCategory = "Halyard.Http.Server";
inline constexpr std::string_view kHttpClientLogCategory = "Halyard.Http.Client";
inline constexpr std::string_view kMasterApiLogCategory = "Halyard.Relay.Server.MasterApi";
inline constexpr std::string_view kRelayServerLogCategory = "RelayServer";

// Adds "server_uuid" (one random GUID per process) to events that do not carry one.
class SessionInfoEnricher {
 public:
  static const Core::Guid& SessionId();
  void operator()(Core::LogEvent& event) const;
};

// Keeps the newest entries for the administration panel.
class AdminPanelLogBuffer final : public Core::ILogSink {
 public:
  explicit AdminPanelLogBuffer(std::size_t capacity = 1000) : capacity_(capacity) {}
  void emit(const Core::LogEvent& event) override;
  std::vector<Core::LogEvent> Snapshot() const;
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Core::LogEvent> entries_;
};

// What the wiring built, for flushing and closing at exit.
struct ServerLogging {
  Core::Logger Root;
  std::shared_ptr<Core::RollingFileSink> File;
  std::shared_ptr<AdminPanelLogBuffer> AdminBuffer;

  void FlushAndClose() const {
    if (File) File->close();
  }
};

struct ServerLoggingOptions {
  std::filesystem::path baseDirectory;  // empty: the program's folder
  std::FILE* console = stdout;          // null: no console sink
  Core::RollingFileSinkOptions file;    // path left empty: <base>/logs/server-.log
  std::shared_ptr<Core::ILogSink> extra;  // one more sink (tests collect the events)
};

namespace ConfigurationExtensions {

// Builds the pipeline, installs it as the process-wide logger and registers ServerLogging,
// AdminPanelLogBuffer and the plain Core::Logger (category "RelayServer") with the services.
ServerLogging ConfigureOpenTelemetry(Core::Hosting::ServiceCollection& services,
                                     const Core::Hosting::Configuration& configuration,
                                     ServerLoggingOptions options = {});

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
