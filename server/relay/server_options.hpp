// The server's option records, bound from the configuration by section. Each is built the first time
// it is resolved; a missing or invalid required key fails that resolution with a message naming the
// key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/host/configuration.hpp"
#include "server/relay/client_limits.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Relay {

// Section "Server".
struct ServerOptions {
  std::int32_t Port = 0;
  std::optional<std::string> Password;
  bool NoDisconnect = false;
  // "Server:MaxActiveCellsPerRequest", "MaxNewAreasPerMinute", "MaxAreaJoinsPerMinute",
  // "MaxNewCellsPerMinute",
  // "MaxEntitiesPerPlayer", "MaxQueuedBytesPerPeer", "MaxQueuedRelayBytesPerSender", "MaxRelayedBytesPerSecond",
  // "MaxRelayedMessagesPerSecond", "MaxQueuedMessagesPerPeer", "MaxQueuedEntityBytesPerPeer",
  // "MaxMessagesPerPeerPerStep",
  // "MaxPacketsPerPeerPerSecond", "MaxConnectionsPerUserPerMinute"; each must be positive.
  ClientLimits Limits;

  // Raises InvalidOperationException 'config.json "Server:Port" is missing or invalid' for a missing
  // or zero port, and the configuration's conversion error for a value that is not a number.
  static ServerOptions Bind(const Core::Hosting::Configuration& configuration);
};

// Section "ServerList".
struct ServerListOptions {
  bool Enabled = false;
  std::string Name;
  std::string Gamemode;
  std::int32_t MaxPlayers = 0;
  std::optional<std::string> PublicHost;
  std::optional<std::int32_t> PublicPort;
  std::optional<std::string> Description;
  std::optional<std::string> Country;

  static ServerListOptions Bind(const Core::Hosting::Configuration& configuration);
};

enum class TelemetryMode : std::uint8_t { Basic = 0, Full = 1 };

// Section "Telemetry".
struct SelfHostedTelemetryOptions {
  TelemetryMode Mode = TelemetryMode::Full;

  // Accepts the names (any case) and the numbers of the modes.
  static SelfHostedTelemetryOptions Bind(const Core::Hosting::Configuration& configuration);
};

// Top-level keys.
struct AppSettings {
  static constexpr std::string_view kDefaultMasterServerUrl = "https://master.halyard.network/";

  std::string MasterServerApiKey;
  std::string MasterServerUrl{kDefaultMasterServerUrl};

  // The master-server address without its trailing '/' characters.
  std::string SsoAuthority() const;

  static AppSettings Bind(const Core::Hosting::Configuration& configuration);
};

namespace ConfigurationExtensions {

// Registers AppSettings, ServerOptions, ServerListOptions and SelfHostedTelemetryOptions, in that
// order, as singletons bound on first resolution.
void ConfigureServerOptions(Core::Hosting::ServiceCollection& services,
                            const Core::Hosting::Configuration& configuration);

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
