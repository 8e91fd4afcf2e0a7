/*
 * Registers the services that report this server to the master server, and adapts the relay's
 * player events to the source the reporter listens to. ConfigureServerTelemetry adds factories,
 * each of which fetches its parts from the provider it is handed; they meet in the reporter, which
 * receives the queue, API, identity, listing, icon and ban parts. The factories also ask for types
 * that are not registered here, such as RelayWorld, PeerManager, ServerBanState and AppSettings,
 * so the host has to register those itself.
 */
#include "server/master/master_registration.hpp"

#include "server/core/host/service_provider.hpp"
#include "server/master/master_server_reporter.hpp"
#include "server/master/server_ban_handler.hpp"
#include "server/master/server_icon.hpp"
#include "server/master/telemetry_api.hpp"
#include "server/mods/packages/mod_package_locator.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_info_holder.hpp"
#include "server/relay/server_logging.hpp"
#include "server/relay/server_state.hpp"

namespace Halyard::Master {

using Core::Hosting::ServiceCollection;
using Core::Hosting::ServiceProvider;

namespace {

// ServerLogging is looked up as optional: without it the global logger supplies the category, so
// these services can be built in a host that has no relay logging.
Core::Logger loggerFor(ServiceProvider& sp, std::string_view category) {
  const auto logging = sp.get<Relay::ServerLogging>();
  return logging ? logging->Root.forContext(category) : Core::Logger::global().forContext(category);
}

// The server state's player events, raised on the relay loop thread: joining after the player is
// listed, leaving while it still is (so the count leaves it out).
class ServerStatePlayerEvents final : public IPlayerEventSource {
 public:
  // Shares ownership of the world, because the handlers registered below refer to its state by
  // reference.
  explicit ServerStatePlayerEvents(std::shared_ptr<Relay::RelayWorld> world) : world_(std::move(world)) {}

  // Keeps one token per event, so a second call would overwrite the first pair and Unsubscribe
  // could no longer remove it; unsubscribe before subscribing again.
  void Subscribe(Connected connected, Disconnected disconnected) override {
    auto& state = world_->State();
    connectedToken_ = state.OnPlayerConnected.Subscribe(
        [&state, connected = std::move(connected)](Relay::PlayerId player, const Relay::Ecs::Entity&) {
          // The player is looked up again because the event carries only the id. If the entry is
          // not there, an empty Guid is passed and the count is still reported.
          const auto it = state.Players().find(player);
          connected(static_cast<std::int32_t>(state.Players().size()),
                    it != state.Players().end() ? it->second.UserGuid : Core::Guid());
        });
    disconnectedToken_ = state.OnPlayerDisconnected.Subscribe(
        [&state, disconnected = std::move(disconnected)](Relay::PlayerId player, const Relay::Ecs::Entity&,
                                                         Relay::Transport::DisconnectReason reason) {
          const auto it = state.Players().find(player);
          const bool listed = it != state.Players().end();
          // Takes one off only while the leaver is still listed: five listed players including the
          // leaver report 4, and if the entry is already gone the size is right as it stands. The
          // Guid also has to be read now, while the entry exists.
          disconnected(static_cast<std::int32_t>(state.Players().size()) - (listed ? 1 : 0),
                       listed ? it->second.UserGuid : Core::Guid(), reason);
        });
  }
  void Unsubscribe() override {
    auto& state = world_->State();
    state.OnPlayerConnected.Unsubscribe(connectedToken_);
    state.OnPlayerDisconnected.Unsubscribe(disconnectedToken_);
  }

 private:
  std::shared_ptr<Relay::RelayWorld> world_;
  std::uint64_t connectedToken_ = 0;
  std::uint64_t disconnectedToken_ = 0;
};

}  // namespace

// The base directory is captured by value in the factories that need it, since they can run after
// this function has returned and its parameter is gone.
void ConfigureServerTelemetry(ServiceCollection& services, std::filesystem::path baseDirectory) {
  services.addSingleton<RelayAllocation>([](ServiceProvider&) { return std::make_shared<RelayAllocation>(); });
  services.addSingleton<ServerIdentity>([baseDirectory](ServiceProvider& sp) {
    return std::make_shared<ServerIdentity>(loggerFor(sp, "Halyard.Relay.Server.Telemetry.ServerIdentity"), baseDirectory);
  });
  services.addSingleton<ConfiguredServerListing>([](ServiceProvider& sp) {
    return std::make_shared<ConfiguredServerListing>(*sp.getRequired<Relay::ServerListOptions>(),
                                                     *sp.getRequired<Relay::ServerOptions>(),
                                                     loggerFor(sp, "Halyard.Relay.Server.Telemetry.ConfiguredServerListing"));
  });
  services.addSingleton<TelemetryEventQueue>([](ServiceProvider&) { return std::make_shared<TelemetryEventQueue>(); });
  services.tryAddSingleton<Relay::IServerInfoHolder>(
      [](ServiceProvider&) { return std::make_shared<Relay::ServerInfoHolder>(); });
  // When this factory supplies the identity, the server reports itself as Corvale.
  services.tryAddSingleton<ServerGameIdentity>(
      [](ServiceProvider&) { return std::make_shared<ServerGameIdentity>(ServerGameIdentity{SupportedGame::Corvale}); });
  // The credentials handler is built from the ServerIdentity service, the same one the reporter
  // asks for, so the requests and the reporter draw on one identity.
  services.addSingleton<ITelemetryApi>([](ServiceProvider& sp) {
    const auto identity = sp.getRequired<ServerIdentity>();
    auto http = std::make_shared<CurlHttpClient>(sp.getRequired<Relay::AppSettings>()->MasterServerUrl,
                                                 std::chrono::seconds(10),
                                                 std::vector<RequestHandler>{SelfHostedServerCredentialsHandler(*identity)});
    return std::make_shared<TelemetryApi>(std::move(http), loggerFor(sp, ""));
  });
  services.addSingleton<ServerIcon>([baseDirectory](ServiceProvider& sp) {
    return std::make_shared<ServerIcon>(loggerFor(sp, "Halyard.Relay.Server.Telemetry.ServerIcon"), baseDirectory);
  });
  services.addSingleton<ServerIconUploader>([](ServiceProvider& sp) {
    const auto identity = sp.getRequired<ServerIdentity>();
    // A client of its own rather than the telemetry one, because the time-out belongs to the
    // client and not to the request: an upload gets 30 seconds where a telemetry call gets 10.
    auto http = std::make_shared<CurlHttpClient>(sp.getRequired<Relay::AppSettings>()->MasterServerUrl,
                                                 std::chrono::seconds(30),
                                                 std::vector<RequestHandler>{SelfHostedServerCredentialsHandler(*identity)});
    return std::make_shared<ServerIconUploader>(std::move(http),
                                                loggerFor(sp, "Halyard.Relay.Server.Telemetry.ServerIconUploader"));
  });
  services.addSingleton<ServerBanHandler>([](ServiceProvider& sp) {
    return std::make_shared<ServerBanHandler>(*sp.getRequired<Relay::IRelayServer>(), sp.getRequired<Relay::PeerManager>(),
                                              sp.getRequired<Relay::ServerBanState>(),
                                              loggerFor(sp, "Halyard.Relay.Server.Telemetry.ServerBanHandler"));
  });
  // Gathers everything the reporter needs into one parts value and moves it in. Most parts are
  // shared pointers to services, but the player event adapter is created here and is not
  // registered, so it is reachable only through the reporter's parts.
  services.addSingleton<MasterServerReporter>([baseDirectory](ServiceProvider& sp) {
    MasterServerReporterParts parts;
    parts.Players = std::make_shared<ServerStatePlayerEvents>(sp.getRequired<Relay::RelayWorld>());
    parts.Peers = sp.getRequired<Relay::PeerManager>();
    parts.Queue = sp.getRequired<TelemetryEventQueue>();
    parts.Telemetry = sp.getRequired<ITelemetryApi>();
    parts.Identity = sp.getRequired<ServerIdentity>();
    parts.ServerInfo = sp.getRequired<Relay::IServerInfoHolder>();
    parts.Allocation = sp.getRequired<RelayAllocation>();
    // The list options are copied, as are Mode and Game below, so a later change to the option
    // objects does not reach these fields.
    parts.ListOptions = *sp.getRequired<Relay::ServerListOptions>();
    parts.Listing = sp.getRequired<ConfiguredServerListing>();
    parts.Icon = sp.getRequired<ServerIcon>();
    parts.IconUploader = sp.getRequired<ServerIconUploader>();
    parts.Mode = sp.getRequired<Relay::SelfHostedTelemetryOptions>()->Mode;
    parts.Game = *sp.getRequired<ServerGameIdentity>();
    parts.BanState = sp.getRequired<Relay::ServerBanState>();
    parts.BanHandler = sp.getRequired<ServerBanHandler>();
    // A callable, not a list: the mods folder is scanned when it is called, so the result shows
    // the folder at that moment. Only the path is fixed here.
    parts.ModIds = [modsFolder = (baseDirectory / "mods").string()] {
      // Only the ids and versions are reported; the locator's own messages are not wanted here.
      const Relay::Server::Mods::ModPackageLocator locator{Core::Logger{}};
      std::vector<std::string> ids;
      for (const auto& package : locator.Locate(modsFolder))
        ids.push_back(package.Manifest.UniqueId.value_or("") + "@" + package.Manifest.Version.value_or(""));
      return ids;
    };
    parts.Logger = loggerFor(sp, "Halyard.Relay.Server.Telemetry.MasterServerReporter");
    return std::make_shared<MasterServerReporter>(std::move(parts));
  });
  // Names the type without a factory; how the reporter is built stays in the registration above.
  services.addHostedSingleton<MasterServerReporter>();
}

}  // namespace Halyard::Master
