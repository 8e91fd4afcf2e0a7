#include "server/app/server_composition.hpp"

#include "native/errors.hpp"
#include "server/app/module/corvale_configuration.hpp"
#include "server/app/save_folder_lock.hpp"
#include "server/app/module/corvale_entity_schema.hpp"
#include "server/app/systems/corvale_server_systems_registrar.hpp"
#include "server/core/host/owning_dependencies.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/game/module/save_options.hpp"
#include "server/master/master_registration.hpp"
#include "server/persistence/save_persistence.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/network_metrics_sampler.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/published_networked_ownership.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/rpc_relay_server.hpp"
#include "server/replication/relay_serializer.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/relay/self_hosted_connection_validator.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_options.hpp"
#include "server/web/web_hosted_service.hpp"

namespace Halyard::Relay {

using Core::Hosting::ServiceCollection;
using Core::Hosting::ServiceProvider;

namespace {

Core::Logger categoryLogger(ServiceProvider& sp, std::string_view category) {
  return sp.getRequired<ServerLogging>()->Root.forContext(category);
}

}  // namespace

namespace ServerExtensionPoints {

void ConfigureServerTelemetry(ServiceCollection& services, const std::filesystem::path& baseDirectory) {
  Master::ConfigureServerTelemetry(services, baseDirectory);
}
void ConfigureWeb(ServiceCollection& services, const Core::Hosting::Configuration& configuration) {
  Web::WebConfigurationExtensions::ConfigureWeb(services, configuration);
}
void AddSavePersistence(ServiceCollection& services, RelayWorldOptions& world) {
  Persistence::AddSavePersistence(services, world);
}

}  // namespace ServerExtensionPoints

void ConfigureRelayCore(ServiceCollection& services, const ServerCompositionOptions& options) {
  // Both take the plain logger service, so they log under "RelayServer" as the relay does.
  services.addSingleton<ConnectionTicketStore>(
      [](ServiceProvider& sp) { return std::make_shared<ConnectionTicketStore>(*sp.getRequired<Core::Logger>()); });
  services.addAlias<IConnectionTicketStore, ConnectionTicketStore>();
  services.addSingleton<PeerManager>(
      [](ServiceProvider& sp) { return std::make_shared<PeerManager>(*sp.getRequired<Core::Logger>()); });
  services.addSingleton<PublishedEntityCounters>(
      [](ServiceProvider&) { return std::make_shared<PublishedEntityCounters>(); });
  services.addAlias<INextEntityIdSource, PublishedEntityCounters>();
  // Filled by the relay world's loop after every step (AddRelayWorld picks it up).
  services.addSingleton<PublishedNetworkedOwnership>([](ServiceProvider& sp) {
    return std::make_shared<PublishedNetworkedOwnership>(categoryLogger(sp, "NetworkedOwnershipManager"));
  });
  services.addAlias<INetworkedOwnershipLookup, PublishedNetworkedOwnership>();
  // One collector for the relay, its update loop and the sampler; the sampler is always registered.
  NetworkMetricsRegistration::AddNetworkMetrics(services, true, nullptr);
  services.addSingleton<ServerBanState>([](ServiceProvider&) { return std::make_shared<ServerBanState>(); });

  RelayServerSettings settings;
  settings.BindIPv4 = options.bindIPv4;
  settings.BindIPv6 = options.bindIPv6;
  services.addSingleton<RelayServer>([settings](ServiceProvider& sp) {
    const auto serverOptions = sp.getRequired<ServerOptions>();
    RelayServerSettings bound = settings;
    bound.Limits = serverOptions->Limits;
    return std::make_shared<RelayServer>(serverOptions->Port, sp.getRequired<INextEntityIdSource>(),
                                         sp.getRequired<PeerManager>(), sp.getRequired<IConnectionTicketStore>(),
                                         sp.getRequired<INetworkedOwnershipLookup>(),
                                         sp.getRequired<NetworkMetricsCollector>(), categoryLogger(sp, "RelayServer"),
                                         serverOptions->NoDisconnect, std::move(bound));
  });
  services.addAlias<IRelayServer, RelayServer>();
  services.addSingleton<RelaySerializer>([](ServiceProvider&) {
    DefaultRelaySerializerRegistration defaults;
    return std::make_shared<RelaySerializer>(std::initializer_list<IRelaySerializerRegistration*>{&defaults});
  });
  // No server RPC registration exists yet; the service is still built before the host runs.
  services.addSingleton<RpcRelayServer>([](ServiceProvider& sp) {
    auto relay = sp.getRequired<RelayServer>();
    return Core::Hosting::OwningDependencies(new RpcRelayServer(*relay, sp.getRequired<RelaySerializer>(), {}), relay);
  });

  services.addSingleton<SelfHostedConnectionValidator>([](ServiceProvider& sp) {
    return std::make_shared<SelfHostedConnectionValidator>(
        sp.getRequired<RelayServer>()->Validators(), sp.getRequired<IConnectionTicketStore>(),
        sp.getRequired<PeerManager>(), *sp.getRequired<ServerListOptions>(), sp.getRequired<ServerBanState>(),
        categoryLogger(sp, "SelfHostedConnectionValidator"));
  });
  services.addHostedSingleton<SelfHostedConnectionValidator>();
  AddModEventServices(services);
}

ServerLogging ConfigureServerServices(ServiceCollection& services, const Core::Hosting::Configuration& configuration,
                                      ServerCompositionOptions options) {
  ConfigurationExtensions::ConfigureServerOptions(services, configuration);
  ServerExtensionPoints::ConfigureServerTelemetry(services, options.logging.baseDirectory);
  ServerLogging logging = ConfigurationExtensions::ConfigureOpenTelemetry(services, configuration, options.logging);
  ConfigureRelayCore(services, options);
  // The game module fills in what the relay's entity world is built with.
  RelayWorldOptions world;
  CorvaleConfigurationExtensions::ConfigureCorvale(services, configuration, world, logging.Root);
  if (options.adjustWorld) options.adjustWorld(world);
  ServerExtensionPoints::ConfigureServersideMods(services, world, options);
  AddRelayWorld(services, logging.Root, std::move(world));
  ServerExtensionPoints::ConfigureWeb(services, configuration);
  // Registered last, so the relay loop starts after every other hosted service and stops first.
  services.addSingleton<RelayServerBackgroundService>([](ServiceProvider& sp) {
    return std::make_shared<RelayServerBackgroundService>(*sp.getRequired<RelayServer>(),
                                                          categoryLogger(sp, "RelayServer"));
  });
  services.addHostedSingleton<RelayServerBackgroundService>();
  services.addSingleton<SaveFolderLock>(
      [](ServiceProvider& sp) { return std::make_shared<SaveFolderLock>(sp.getRequired<SaveOptions>()->RootPath); });
  return logging;
}

void WireServer(ServiceProvider& services) {
  services.getRequired<RelayServer>();
  services.getRequired<RpcRelayServer>();
  // The store's schema is fixed once created: the game's and the mods' components must be in it
  // before the world. Resolving the unified registry runs the early component pass and builds it.
  services.getRequired<UnifiedComponentRegistry>();
  // The world's construction wires the server state, the synchroniser's groups "Receive",
  // "ServerSide" and "Send", the masters, the persistent-id assignment and the world bootstrap; the
  // game's group follows them.
  services.getRequired<RelayWorld>();
  services.getRequired<CorvaleServerSystemsRegistrar>();
  // The save options are bound now so that a bad "Save" value stops the start instead of a later save;
  // the save service, manager and providers are built over the world before the relay starts.
  services.getRequired<SaveOptions>();
  // Before anything reads or writes a save: a second server on the folder stops here.
  services.getRequired<SaveFolderLock>();
  Persistence::WireSavePersistence(services);
}

}  // namespace Halyard::Relay
