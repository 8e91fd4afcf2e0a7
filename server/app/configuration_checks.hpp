// Start-up checks of the merged configuration that warn instead of refusing: a misspelt key in a
// section the program owns would otherwise be dropped without a word (a "Passwrod" leaves the server
// open), and a web host turned off leaves no way for a client to join.
#pragma once

#include <string>
#include <vector>

#include "server/core/host/configuration.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Relay {

// Keys below "Server", "ServerList", "Telemetry", "Save" and "Web" that the program does not read,
// in key order. Top-level keys are not judged: the unprefixed environment variables land there.
std::vector<std::string> UnknownConfigurationKeys(const Core::Hosting::Configuration& configuration);

// One warning per unknown key, naming its source, and one when Web:Enabled is false.
void WarnAboutConfiguration(const Core::Hosting::Configuration& configuration, const Core::Logger& logger);

}  // namespace Halyard::Relay
