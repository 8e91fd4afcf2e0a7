// The web host: a hosted service of the server's main host. Its start logs, runs the web database's
// migrations, runs the first-run set-up step, builds the web application (services, schemes,
// policies, rate limits, pipeline, routes) and listens on TCP Server:Port at Web:ListenAddress.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/web_clock.hpp"
#include "server/web/web_options.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
class ServiceProvider;
}  // namespace Halyard::Core::Hosting

namespace Halyard::Relay {
class AdminPanelLogBuffer;
class IConnectionTicketStore;
class IRelayServer;
class NetworkMetricsCollector;
class PeerManager;
class ServerBanState;
struct ServerListOptions;
struct ServerOptions;
}  // namespace Halyard::Relay

namespace Halyard::Web {

class AuthorityKeys;
class HttpServer;
class RemoteFileChecker;
class SetupPinStore;
class WebApplication;

// Counts from the web host's start (not from its first reader).
class UptimeTracker {
 public:
  explicit UptimeTracker(std::shared_ptr<const IWebClock> clock) : clock_(std::move(clock)), start_(clock_->MonotonicNow()) {}
  std::chrono::steady_clock::duration Elapsed() const { return clock_->MonotonicNow() - start_; }

 private:
  std::shared_ptr<const IWebClock> clock_;
  std::chrono::steady_clock::time_point start_;
};

// The main host's instances the web routes act on (the very same objects the relay uses).
struct WebForwardedServices {
  std::shared_ptr<Relay::PeerManager> Peers;
  std::shared_ptr<Relay::IRelayServer> Relay;
  std::shared_ptr<Relay::IConnectionTicketStore> Tickets;
  std::shared_ptr<Relay::ServerBanState> BanState;
  std::shared_ptr<const Relay::ServerOptions> Server;          // none: no password
  std::shared_ptr<const Relay::ServerListOptions> ServerList;  // none: not listed
  std::shared_ptr<Relay::AdminPanelLogBuffer> LogBuffer;
  std::shared_ptr<Relay::NetworkMetricsCollector> Metrics;
  std::string SsoAuthority;
  std::int32_t Port = 0;
};

struct WebHostSettings {
  std::filesystem::path ProgramDirectory;  // data/ and wwwroot/ live here
  std::shared_ptr<const IWebClock> Clock = std::make_shared<SystemWebClock>();
  int IoThreads = 2;
  int WorkerThreads = 4;
  int OutsideThreads = 8;  // requests that may wait on the authority
};

class WebHostedService final : public Core::Hosting::IHostedService {
 public:
  // `forwarded` is called once at start, to fetch the main host's instances.
  WebHostedService(WebOptions options, std::function<WebForwardedServices()> forwarded, Core::Logger rootLogger,
                   WebHostSettings settings);
  ~WebHostedService() override;

  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  std::string name() const override { return "WebHostedService"; }

  // The bound TCP port once started (tests listen on port 0).
  std::uint16_t BoundPort() const;
  WebApplication* Application() const noexcept { return app_.get(); }

  // Steps of the start, in order.
  void RunMigrations(const std::string& connectionString);
  std::shared_ptr<SetupPinStore> CreateSetupPinIfNeeded(const std::string& connectionString);

 private:
  WebOptions options_;
  std::function<WebForwardedServices()> forwarded_;
  Core::Logger rootLogger_;
  Core::Logger logger_;
  WebHostSettings settings_;
  std::shared_ptr<UptimeTracker> uptime_;
  std::int32_t port_ = 0;
  std::shared_ptr<WebApplication> app_;
  std::shared_ptr<AuthorityKeys> authorityKeys_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<RemoteFileChecker> remoteFiles_;
};

namespace WebConfigurationExtensions {
// Binds "Web"; when enabled registers WebOptions and the web host as a hosted service (once).
void ConfigureWeb(Core::Hosting::ServiceCollection& services, const Core::Hosting::Configuration& configuration,
                  WebHostSettings settings = {});
}  // namespace WebConfigurationExtensions

}  // namespace Halyard::Web
