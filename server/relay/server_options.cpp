/*
 * Turns configuration values into typed option objects and registers them with the service
 * container. The Bind functions start from a default-constructed object and overwrite its fields
 * with what the configuration holds, so the defaults of optional settings mostly live in the
 * structs and not here. A port that is missing or out of range, a limit that isn't positive or an
 * unknown telemetry mode throws InvalidOperationException, with the key in the message.
 * ConfigureServerOptions wraps the Bind calls in factories, so those errors surface when a factory
 * runs, not at registration.
 */
#include "server/relay/server_options.hpp"

#include <memory>

#include "native/errors.hpp"
#include "server/core/host/service_provider.hpp"

namespace Halyard::Relay {

using Core::Hosting::Configuration;
using Core::Hosting::ConfigurationSection;

namespace {

// The key as a message names it, with the source its value came from: a file's name leads, as in
// 'config.json "Server:Port"'; a variable or the command line follows the key, so that a value given
// there is not reported as the file's.
std::string keyFrom(const ConfigurationSection& section, std::string_view key) {
  const std::string quoted = "\"" + section.fullKey(key) + "\"";
  const auto source = section.sourceOf(key);
  // A key that no source supplies has no source name, so the message falls back to config.json.
  if (!source || source->ends_with(".json")) return source.value_or("config.json") + " " + quoted;
  return quoted + " (" + *source + ")";
}

}  // namespace

ServerOptions ServerOptions::Bind(const Configuration& configuration) {
  const auto section = configuration.getSection("Server");
  ServerOptions options;
  const auto port = section.getInt32("Port");
  // Missing and 0 share this message because there is no useful value to show; other bad values,
  // such as -1 or 70000, reach the range check below, which prints the number.
  if (!port || *port == 0) throw InvalidOperationException(keyFrom(section, "Port") + " is missing or invalid");
  // The relay and the web host both bind it: a value past 16 bits would reach them cut short.
  if (*port < 1 || *port > 65535) {
    throw InvalidOperationException(keyFrom(section, "Port") + " is missing or invalid: " + std::to_string(*port) +
                                    " is no port (1-65535)");
  }
  options.Port = *port;
  options.Password = section.getString("Password");
  options.NoDisconnect = section.getBool("NoDisconnect").value_or(false);
  // Copies an optional limit into its field. An absent key leaves the default in place, while zero
  // or a negative number throws, so 0 can't be used to mean "unlimited". The generic parameters
  // let the target field have a different integer type from the value read.
  const auto positive = [&](std::string_view key, auto value, auto& into) {
    if (!value) return;
    if (*value <= 0)
      throw InvalidOperationException(keyFrom(section, key) + " must be a positive number");
    into = *value;
  };
  // A reference into `options`, so the writes below land in the object that is returned.
  ClientLimits& limits = options.Limits;
  positive("MaxActiveCellsPerRequest", section.getInt32("MaxActiveCellsPerRequest"), limits.MaxActiveCellsPerRequest);
  positive("MaxNewAreasPerMinute", section.getInt32("MaxNewAreasPerMinute"), limits.MaxNewAreasPerMinute);
  positive("MaxAreaJoinsPerMinute", section.getInt32("MaxAreaJoinsPerMinute"), limits.MaxAreaJoinsPerMinute);
  positive("MaxNewCellsPerMinute", section.getInt32("MaxNewCellsPerMinute"), limits.MaxNewCellsPerMinute);
  positive("MaxEntitiesPerPlayer", section.getInt32("MaxEntitiesPerPlayer"), limits.MaxEntitiesPerPlayer);
  positive("MaxQueuedBytesPerPeer", section.getInt32("MaxQueuedBytesPerPeer"), limits.MaxQueuedBytesPerPeer);
  positive("MaxQueuedRelayBytesPerSender", section.getInt32("MaxQueuedRelayBytesPerSender"),
           limits.MaxQueuedRelayBytesPerSender);
  positive("MaxRelayedBytesPerSecond", section.getInt32("MaxRelayedBytesPerSecond"), limits.MaxRelayedBytesPerSecond);
  positive("MaxRelayedMessagesPerSecond", section.getInt32("MaxRelayedMessagesPerSecond"),
           limits.MaxRelayedMessagesPerSecond);
  positive("MaxQueuedMessagesPerPeer", section.getInt32("MaxQueuedMessagesPerPeer"), limits.MaxQueuedMessagesPerPeer);
  positive("MaxQueuedEntityBytesPerPeer", section.getInt32("MaxQueuedEntityBytesPerPeer"),
           limits.MaxQueuedEntityBytesPerPeer);
  positive("MaxMessagesPerPeerPerStep", section.getInt32("MaxMessagesPerPeerPerStep"), limits.MaxMessagesPerPeerPerStep);
  positive("MaxPacketsPerPeerPerSecond", section.getInt32("MaxPacketsPerPeerPerSecond"),
           limits.MaxPacketsPerPeerPerSecond);
  positive("MaxConnectionsPerUserPerMinute", section.getInt32("MaxConnectionsPerUserPerMinute"),
           limits.MaxConnectionsPerUserPerMinute);
  return options;
}

// No key is required here: without the section, Enabled is false, the name and game mode are empty
// and MaxPlayers is 0. The host, port, description and country get no fallback, so their absence
// is passed on as it was read.
ServerListOptions ServerListOptions::Bind(const Configuration& configuration) {
  const auto section = configuration.getSection("ServerList");
  ServerListOptions options;
  options.Enabled = section.getBool("Enabled").value_or(false);
  options.Name = section.getString("Name").value_or("");
  options.Gamemode = section.getString("Gamemode").value_or("");
  options.MaxPlayers = section.getInt32("MaxPlayers").value_or(0);
  options.PublicHost = section.getString("PublicHost");
  options.PublicPort = section.getInt32("PublicPort");
  options.Description = section.getString("Description");
  options.Country = section.getString("Country");
  return options;
}

SelfHostedTelemetryOptions SelfHostedTelemetryOptions::Bind(const Configuration& configuration) {
  const auto section = configuration.getSection("Telemetry");
  SelfHostedTelemetryOptions options;
  const auto text = section.getString("Mode");
  // An absent mode isn't an error; the struct's own default stands.
  if (!text) return options;
  const Core::Hosting::CaseInsensitiveLess less;
  // Two strings are equal when neither sorts before the other, so with this comparer "FULL"
  // matches "Full".
  auto is = [&](std::string_view name) { return !less(*text, name) && !less(name, *text); };
  if (is("Basic") || is("0")) {
    options.Mode = TelemetryMode::Basic;
  } else if (is("Full") || is("1")) {
    options.Mode = TelemetryMode::Full;
  } else {
    throw InvalidOperationException("Failed to convert configuration value \"" + *text + "\" at \"" +
                                    section.fullKey("Mode") + "\" to a telemetry mode (Basic or Full).");
  }
  return options;
}

// Works on a copy, so MasterServerUrl keeps its slashes. All trailing slashes go, not just one,
// and the empty test must come first because back() on an empty string is undefined.
std::string AppSettings::SsoAuthority() const {
  std::string authority = MasterServerUrl;
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  return authority;
}

// These two keys are read from the top level of the configuration, not from a section, and an
// absent one keeps the struct's default.
AppSettings AppSettings::Bind(const Configuration& configuration) {
  AppSettings settings;
  if (auto key = configuration.get("MasterServerApiKey")) settings.MasterServerApiKey = std::move(*key);
  if (auto url = configuration.get("MasterServerUrl")) settings.MasterServerUrl = std::move(*url);
  return settings;
}

namespace ConfigurationExtensions {

void ConfigureServerOptions(Core::Hosting::ServiceCollection& services, const Configuration& configuration) {
  using Core::Hosting::ServiceProvider;
  // The factories capture the configuration by value, since they may run after the caller's
  // reference has ended.
  services.addSingleton<AppSettings>(
      [configuration](ServiceProvider&) { return std::make_shared<AppSettings>(AppSettings::Bind(configuration)); });
  services.addSingleton<ServerOptions>(
      [configuration](ServiceProvider&) { return std::make_shared<ServerOptions>(ServerOptions::Bind(configuration)); });
  services.addSingleton<ServerListOptions>([configuration](ServiceProvider&) {
    return std::make_shared<ServerListOptions>(ServerListOptions::Bind(configuration));
  });
  services.addSingleton<SelfHostedTelemetryOptions>([configuration](ServiceProvider&) {
    return std::make_shared<SelfHostedTelemetryOptions>(SelfHostedTelemetryOptions::Bind(configuration));
  });
}

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
