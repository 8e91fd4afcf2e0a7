/*
 * Finds configuration keys that no option binder reads and logs them at start-up without stopping
 * the server. Each key is split at its first colon into a section and a rest. The section is
 * looked up in a fixed table and the rest in that section's key list, both ignoring case. Keys in
 * sections outside the table pass without comment. The table is written by hand, so it has to be
 * kept in step with the binders or valid keys get reported.
 */
#include "server/app/configuration_checks.hpp"

#include <array>
#include <string_view>

namespace Halyard::Relay {

namespace {

using Core::Hosting::CaseInsensitiveLess;

// Two names are equal when neither sorts before the other, which reuses the case-insensitive
// ordering instead of a second comparison rule.
bool sameName(std::string_view a, std::string_view b) {
  const CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

struct OwnedSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// What the option binders read; a key added to a binder belongs here too.
const std::array<OwnedSection, 5>& ownedSections() {
  static const std::array<OwnedSection, 5> sections = {{
      {"Server",
       {"Port", "Password", "NoDisconnect", "MaxActiveCellsPerRequest", "MaxNewAreasPerMinute", "MaxAreaJoinsPerMinute",
        "MaxNewCellsPerMinute", "MaxEntitiesPerPlayer", "MaxQueuedBytesPerPeer", "MaxQueuedRelayBytesPerSender",
        "MaxRelayedBytesPerSecond", "MaxRelayedMessagesPerSecond", "MaxQueuedMessagesPerPeer",
        "MaxQueuedEntityBytesPerPeer", "MaxMessagesPerPeerPerStep", "MaxPacketsPerPeerPerSecond",
        "MaxConnectionsPerUserPerMinute"}},
      {"ServerList", {"Enabled", "Name", "Gamemode", "MaxPlayers", "PublicHost", "PublicPort", "Description", "Country"}},
      {"Telemetry", {"Mode"}},
      {"Save", {"RootPath", "Format", "Compression", "AutosaveInterval", "ShutdownDrainTimeout", "SegmentBackups"}},
      {"Web",
       {"Enabled", "ListenAddress", "PublicAddress", "ConnectionString", "MaxConnections", "MaxConnectionsPerAddress",
        "KeepAliveTimeoutSeconds"}},
  }};
  return sections;
}

bool isListIndex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// For "Web:CorsOrigins:0" the rest is "CorsOrigins:0": 13 characters against the 12 of the prefix,
// leaving the index "0". "CorsOrigins:" with nothing after it fails the size test, and
// "CorsOrigins:x" fails the digit test.
bool isKnown(const OwnedSection& section, std::string_view rest) {
  for (const auto key : section.keys) {
    if (sameName(rest, key)) return true;
  }
  // The origins are a list: "Web:CorsOrigins:0", ":1", ...
  constexpr std::string_view kOrigins = "CorsOrigins:";
  return sameName(section.name, "Web") && rest.size() > kOrigins.size() &&
         sameName(rest.substr(0, kOrigins.size()), kOrigins) && isListIndex(rest.substr(kOrigins.size()));
}

}  // namespace

std::vector<std::string> UnknownConfigurationKeys(const Core::Hosting::Configuration& configuration) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : configuration.data()) {
    const std::string_view text(key);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    for (const auto& section : ownedSections()) {
      if (!sameName(text.substr(0, colon), section.name)) continue;
      if (!isKnown(section, text.substr(colon + 1))) unknown.push_back(key);
      // Section names in the table are distinct, so once one has matched no later entry can.
      break;
    }
  }
  return unknown;
}

void WarnAboutConfiguration(const Core::Hosting::Configuration& configuration, const Core::Logger& logger) {
  for (const auto& key : UnknownConfigurationKeys(configuration)) {
    if (const auto source = configuration.sourceOf(key)) {
      logger.warning("Ignoring the configuration key {Key} from {Source}: the server reads no such key", key, *source);
    } else {
      logger.warning("Ignoring the configuration key {Key}: the server reads no such key", key);
    }
  }
  // A bad value is refused later, when the web host's options are bound.
  const auto enabled = configuration.get("Web:Enabled");
  // An absent key gives no warning here; the value has to be present and parse to false.
  if (enabled && Core::Hosting::parseConfigBool(*enabled) == false) {
    logger.warning("The web host is off (Web:Enabled is false), so no client can join: clients get their join "
                   "tickets and the content to install from it");
  }
}

}  // namespace Halyard::Relay
