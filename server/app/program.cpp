#include "server/app/program.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "native/errors.hpp"
#include "server/app/configuration_checks.hpp"
#include "server/app/server_composition.hpp"
#include "server/core/host/console_lifetime.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/process_heap.hpp"
#include "server/relay/server_exit_diagnostics.hpp"

namespace Halyard::Relay {

using Core::Hosting::Configuration;
using Core::Hosting::ConfigurationBuilder;

ServerCommandLine ServerCommandLine::Parse(const std::vector<std::string>& args) {
  ServerCommandLine result;
  for (const auto& arg : args) {
    if (arg == kNoDisconnectSwitch) {
      result.NoDisconnect = true;
    } else {
      if (arg == "--help" || arg == "-h" || arg == "-?") result.Help = true;
      result.HostArguments.push_back(arg);
    }
  }
  return result;
}

namespace {

std::string normaliseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '_' && i + 1 < key.size() && key[i + 1] == '_') {
      out.push_back(':');
      ++i;
    } else {
      out.push_back(key[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseCommandLineKeys(const std::vector<std::string>& args) {
  // Read as the host facility reads its command line: "--Key=Value", "/Key=Value", "Key=Value",
  // "--Key Value" and "/Key Value" are keys; anything else (a stray word, a "--Key" with nothing
  // after it, a single-dash switch) is passed over, not refused.
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::size_t keyStart = 0;
    bool shortSwitch = false;
    if (arg.starts_with("--")) {
      keyStart = 2;
    } else if (arg.starts_with('-')) {
      keyStart = 1;
      shortSwitch = true;
    } else if (arg.starts_with('/')) {
      keyStart = 1;  // "/Key" reads as "--Key"
    }
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      if (keyStart == 0 || shortSwitch) continue;  // a stray word, or a short switch nobody defined
      if (i + 1 >= args.size()) continue;          // a key without its value
      keys.emplace_back(normaliseKey(arg.substr(keyStart)), args[++i]);
      continue;
    }
    if (shortSwitch) {
      throw FormatException("The short switch '" + args[i] + "' is not defined in the switch mappings.");
    }
    if (eq == keyStart) throw FormatException("The command-line argument '" + args[i] + "' has no key.");
    keys.emplace_back(normaliseKey(arg.substr(keyStart, eq - keyStart)), std::string(arg.substr(eq + 1)));
  }
  return keys;
}

Configuration BuildServerConfiguration(const ServerCommandLine& commandLine, const HostConfigurationSources& sources,
                                       bool announce) {
  const auto commandLineKeys = parseCommandLineKeys(commandLine.HostArguments);
  ConfigurationBuilder builder;
  // Host defaults.
  builder.addEnvironmentVariables(kHostEnvironmentPrefix, sources.environment);
  builder.addInMemory(commandLineKeys, "command line");
  // The program's own sources.
  if (announce) {
    std::fputs("Using self-hosted configuration\n", stdout);
    std::fflush(stdout);
  }
  builder.addJsonFile(sources.programDirectory / kConfigFileName);
  builder.addEnvironmentVariables(kRelayEnvironmentPrefix, sources.environment);
  if (commandLine.NoDisconnect) builder.addInMemory({{"Server:NoDisconnect", "true"}}, kNoDisconnectSwitch);
  // Application layers on top.
  const auto workingConfig = sources.workingDirectory / kConfigFileName;
  std::error_code ec;
  if (!std::filesystem::equivalent(workingConfig, sources.programDirectory / kConfigFileName, ec)) {
    builder.addJsonFile(workingConfig, /*optional=*/true);
  }
  builder.addEnvironmentVariables("", sources.environment);
  builder.addInMemory(commandLineKeys, "command line");
  return builder.build();
}

std::string serverUsageText() {
  return R"(Usage: Halyard.Relay.Server.Corvale [--no-disconnect] [--Section:Key=Value ...]

Starts the dedicated server. Settings come from, later ones winning:
  config.json beside the program (required)
  environment variables RELAY_<Section>__<Key>, e.g. RELAY_Server__Port=7777
  --no-disconnect            keep idle peers connected (sets Server:NoDisconnect to true)
  config.json in the working folder (optional)
  environment variables <Section>__<Key> and command-line keys --Section:Key=Value

Keys:
  Server:Port                UDP port of the relay and TCP port of the web host (required, 1-65535)
  Server:Password            password players must give (optional)
  Server:NoDisconnect        true: peers never time out
  ServerList:Enabled         report to the master server (off)
  ServerList:Name, ServerList:MaxPlayers, ServerList:Gamemode
  Save:RootPath, Save:Format, Save:Compression, Save:AutosaveInterval,
  Save:ShutdownDrainTimeout, Save:SegmentBackups

Logs go to the console and to logs/server-<date>.log beside the program; logs/last-exit.txt records
how each run ended. SIGINT, SIGTERM and SIGQUIT stop the server cleanly (exit code 0; 1 when a service
did not stop within the host's shutdown time-out, which the record names).
)";
}

namespace {

// Runs the exit hooks (the exit record among them) before main returns: the C library destroys
// the main thread's thread-local storage, which the console sink writes through, before it runs
// the atexit handlers.
int finish(int code) {
  Core::Hosting::ProcessHooks::setExitCode(code);
  Core::Hosting::ProcessHooks::runProcessExit();
  return code;
}

int failStart(const std::string& message, int code) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return finish(code);
}

std::string describe(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": " + describe(inner);
  } catch (...) {
  }
  return text;
}

}  // namespace

int Program::Main(int argc, char** argv) {
  Core::ConfigureProcessHeap();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto commandLine = ServerCommandLine::Parse(args);
  if (commandLine.Help) {
    std::fputs(serverUsageText().c_str(), stdout);
    return 0;
  }

  try {
    parseCommandLineKeys(commandLine.HostArguments);
  } catch (const std::exception& e) {
    return failStart(describe(e), 2);
  }

  Configuration configuration;
  try {
    HostConfigurationSources sources;
    sources.programDirectory = Core::Hosting::programDirectory();
    sources.workingDirectory = std::filesystem::current_path();
    configuration = BuildServerConfiguration(commandLine, sources);
  } catch (const std::exception& e) {
    return failStart(describe(e), 1);
  }

  Core::Hosting::ServiceCollection services;
  ServerLogging logging;
  try {
    logging = ConfigureServerServices(services, configuration);
  } catch (const std::exception& e) {
    // A bad value read while registering (such as Web:Enabled) stops the start, naming the key.
    return failStart(describe(e), 1);
  }
  auto provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
  const Core::Logger logger = logging.Root.forContext("Halyard.Relay.Server.Corvale");
  Core::Hosting::Host host(provider, logging.Root.forContext("Halyard.Hosting"));
  Core::Hosting::ConsoleLifetime console(host.lifetime(), logging.Root.forContext("Halyard.Hosting.Lifetime"));

  // Never destroyed: it records errors that end the process and the process exit itself.
  auto* diagnostics = new ServerExitDiagnostics(host.lifetime(), logging.Root.forContext("ServerExitDiagnostics"),
                                                [logging] { logging.FlushAndClose(); });
  WarnAboutConfiguration(configuration, logger);

  try {
    WireServer(*provider);
  } catch (const std::exception& e) {
    const auto text = describe(e);
    diagnostics->Record(ServerExitReason::UnhandledException, "unhandled exception", text);
    logger.fatal(e, "The server could not start: {Reason}", text);
    return failStart(text, 1);
  }

  // What a burst let go of goes back to the system once it is over, off the loop.
  Core::ProcessHeapReturner heapReturner({});
  int code = 0;
  try {
    host.run();
    diagnostics->Record(ServerExitReason::HostLoopReturned, "the host loop returned");
  } catch (const std::exception& e) {
    diagnostics->RecordHostFaulted(e);
    logger.fatal(e, "The relay host terminated with an exception");
    code = 1;
  }
  // The exit record is written next; the recorder then flushes and closes the log.
  finish(code);
  if (!host.stopOverruns().empty()) {
    // A service that did not stop in time still runs: destroying it would wait for it after all.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace Halyard::Relay
