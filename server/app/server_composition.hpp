// What the program registers into its host and resolves before the run. The order of registration
// is the order in which hosted services start (and the reverse of their stop): options, master-server
// reporting, logging, the relay core, the game module, mods, web, and the relay loop last.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/core/host/configuration.hpp"
#include "server/relay/server_logging.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
class ServiceProvider;
}  // namespace Halyard::Core::Hosting

namespace Halyard::Relay::Server::Mods::Runtime {
class IRuntimeProxy;
}

namespace Halyard::Relay {

struct RelayWorldOptions;

struct ServerCompositionOptions {
  ServerLoggingOptions logging;
  // The addresses the relay binds (both families, any address, when unset).
  std::optional<std::string> bindIPv4;
  std::optional<std::string> bindIPv6;
  // Where the plug-in host lies (the program's folder when empty).
  std::filesystem::path modBaseDirectory;
  // The mods' runtime: the hosted .NET runtime when unset. Tests that cannot host it (the
  // sanitizer build) substitute a native stand-in of the plug-in host.
  std::function<std::shared_ptr<Server::Mods::Runtime::IRuntimeProxy>()> modRuntime;
  // Changes the relay world's options after the game module filled them (tests of another
  // module's choices, such as letting empty scopes go); none: as the game module left them.
  std::function<void(RelayWorldOptions&)> adjustWorld;
};

// Where the subsystems outside the relay core join the composition; each hands on to its own
// subsystem's registration.
namespace ServerExtensionPoints {
// Master-server reporting; data/ and branding/ lie under `baseDirectory` (the program's folder when empty).
void ConfigureServerTelemetry(Core::Hosting::ServiceCollection& services, const std::filesystem::path& baseDirectory);
// The hosted runtime, the early component pass (run when WireServer builds the schema), the main
// pass as a hosted service, the mods' networked components, tick and events; fills the relay
// world's options, so it runs before the world is added.
void ConfigureServersideMods(Core::Hosting::ServiceCollection& services, RelayWorldOptions& world,
                             const ServerCompositionOptions& options);
void ConfigureWeb(Core::Hosting::ServiceCollection& services, const Core::Hosting::Configuration& configuration);
// World persistence; its providers join the relay world's options.
void AddSavePersistence(Core::Hosting::ServiceCollection& services, RelayWorldOptions& world);
}  // namespace ServerExtensionPoints

// The relay core: tickets, peers, entity counters, metrics, the relay server bound from
// ServerOptions, and the server's own admission check as a hosted service.
void ConfigureRelayCore(Core::Hosting::ServiceCollection& services, const ServerCompositionOptions& options);

// The mods' player and server events (PlayerApiBindings, ServerEventForwarder and the hosted
// PlayerEventPublisher), registered with the relay core's players and bans.
void AddModEventServices(Core::Hosting::ServiceCollection& services);

// The service-registration step; returns the logging pipeline it installed.
ServerLogging ConfigureServerServices(Core::Hosting::ServiceCollection& services,
                                      const Core::Hosting::Configuration& configuration,
                                      ServerCompositionOptions options = {});

// Resolves the services whose construction wires the relay and the entity world together. A bad
// required setting fails here with the message that names its key.
void WireServer(Core::Hosting::ServiceProvider& services);

}  // namespace Halyard::Relay
