// The entry of the server program: the command line, the layered host configuration, and the run
// from building the host to the flushed log. main() only forwards to Program::Main.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/host/configuration.hpp"

namespace Halyard::Relay {

inline constexpr std::string_view kNoDisconnectSwitch = "--no-disconnect";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kRelayEnvironmentPrefix = "RELAY_";
// The host facility's own prefix, read before the program's sources.
inline constexpr std::string_view kHostEnvironmentPrefix = "HALYARD_";

struct ServerCommandLine {
  bool NoDisconnect = false;
  bool Help = false;
  // Every argument but the switch (each copy of it removed), in order; read as configuration keys.
  std::vector<std::string> HostArguments;

  // "--no-disconnect" counts only as an exact, case-sensitive whole argument.
  static ServerCommandLine Parse(const std::vector<std::string>& args);
};

// Command-line configuration keys: "--Key=Value", "--Key Value", "/Key Value" and "Key=Value";
// ':' or "__" separate sections. Raises FormatException for an argument of no such form.
std::vector<std::pair<std::string, std::string>> parseCommandLineKeys(const std::vector<std::string>& args);

struct HostConfigurationSources {
  std::filesystem::path programDirectory;  // where the required config.json lies
  std::filesystem::path workingDirectory;  // where the optional operator's config.json lies
  const char* const* environment = nullptr;  // envp-style; null reads the process environment
};

// The host configuration (host defaults, the program's config.json, RELAY_ variables, the switch)
// with the application layers on top (the working folder's config.json, unprefixed variables, the
// command-line keys). A missing or malformed program config.json raises IOException/FormatException
// naming the file.
Core::Hosting::Configuration BuildServerConfiguration(const ServerCommandLine& commandLine,
                                                      const HostConfigurationSources& sources,
                                                      bool announce = true);

std::string serverUsageText();

class Program {
 public:
  // Exit code 0 after a clean stop, 1 for a configuration or start-up error, 2 for a bad command
  // line; a faulted host records its failure and also ends with 1.
  static int Main(int argc, char** argv);
};

}  // namespace Halyard::Relay
