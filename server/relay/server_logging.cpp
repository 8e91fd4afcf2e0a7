#include "server/relay/server_logging.hpp"

#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/console_sink.hpp"

namespace Halyard::Relay {

const Core::Guid& SessionInfoEnricher::SessionId() {
  static const Core::Guid id = Core::Guid::newGuid();
  return id;
}

void SessionInfoEnricher::operator()(Core::LogEvent& event) const {
  event.addPropertyIfAbsent("server_uuid", Core::LogValue::scalar(SessionId().toString()));
}

void AdminPanelLogBuffer::emit(const Core::LogEvent& event) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  if (entries_.size() == capacity_) entries_.pop_front();
  entries_.push_back(event);
}

std::vector<Core::LogEvent> AdminPanelLogBuffer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

namespace ConfigurationExtensions {

ServerLogging ConfigureOpenTelemetry(Core::Hosting::ServiceCollection& services,
                                     const Core::Hosting::Configuration& /*configuration*/,
                                     ServerLoggingOptions options) {
  using Core::LogLevel;
  const auto base = options.baseDirectory.empty() ? Core::Hosting::programDirectory() : options.baseDirectory;
  Core::RollingFileSinkOptions fileOptions = std::move(options.file);
  if (fileOptions.path.empty()) fileOptions.path = base / "logs" / "server-.log";

  ServerLogging logging;
  logging.File = std::make_shared<Core::RollingFileSink>(std::move(fileOptions));
  logging.AdminBuffer = std::make_shared<AdminPanelLogBuffer>(1000);

  Core::LoggerConfiguration config;
  config.minimumLevel(LogLevel::Information)
      .exclude([](const Core::LogEvent& e) {
        return e.messageTemplate == "An error occurred while watching GameServer events, will retry.";
      })
      .enrich(SessionInfoEnricher())
      .overrideLevel(std::string(kHttpServerLogCategory), LogLevel::Warning)
      .overrideLevel(std::string(kHttpClientLogCategory), LogLevel::Warning)
      .overrideLevel(std::string(kMasterApiLogCategory), LogLevel::Fatal);
  if (options.console) config.writeTo(std::make_shared<Core::ConsoleSink>(options.console));
  config.writeTo(logging.File);
  if (options.extra) config.writeTo(options.extra);
  config.writeTo(logging.AdminBuffer, LogLevel::Information);
  logging.Root = config.createLogger();
  Core::Logger::setGlobal(logging.Root);

  services.addSingleton<ServerLogging>(std::make_shared<ServerLogging>(logging));
  services.addSingleton<AdminPanelLogBuffer>(logging.AdminBuffer);
  services.addSingleton<Core::Logger>(
      std::make_shared<Core::Logger>(logging.Root.forContext(kRelayServerLogCategory)));
  return logging;
}

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
