/*
 * Checks how layered configuration becomes the server's typed option records. The tests build a
 * Configuration from JSON text, variables or in-memory pairs, hand it to the static Bind functions
 * or to the service registration, and compare fields or the exact exception text. A source added
 * later overrides an earlier one key by key, and the winning source also decides how an error
 * names the key. Variables come from arrays passed in, so results do not depend on the machine's
 * environment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "native/errors.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/relay/server_options.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Core::Hosting;

namespace {

// Adds the variables after the file, so a variable wins over the same JSON key. Without env the
// list holds just its terminating null, which adds no variables.
Configuration fromJson(std::string_view json, const char* const* env = nullptr) {
  static const char* const noEnv[] = {nullptr};
  return ConfigurationBuilder().addJsonText(json, "config.json").addEnvironmentVariables("RELAY_", env ? env : noEnv).build();
}

TEST(ServerOptions, BindsEverySectionWithDefaults) {
  const auto config = fromJson(R"({"Server":{"Port":7777}})");
  const auto server = ServerOptions::Bind(config);
  EXPECT_EQ(server.Port, 7777);
  EXPECT_FALSE(server.Password.has_value());
  EXPECT_FALSE(server.NoDisconnect);
  // These two limits are compared with a default-constructed ClientLimits, so they follow a change
  // of default. The next two are pinned as numbers, 2097152 bytes and 4096 messages, and need
  // editing with it.
  EXPECT_EQ(server.Limits.MaxActiveCellsPerRequest, ClientLimits{}.MaxActiveCellsPerRequest);
  EXPECT_EQ(server.Limits.MaxQueuedBytesPerPeer, ClientLimits{}.MaxQueuedBytesPerPeer);
  EXPECT_EQ(server.Limits.MaxRelayedBytesPerSecond, 2 * 1024 * 1024);
  EXPECT_EQ(server.Limits.MaxRelayedMessagesPerSecond, 4'096);
  const auto list = ServerListOptions::Bind(config);
  EXPECT_FALSE(list.Enabled);
  EXPECT_EQ(list.Name, "");
  EXPECT_EQ(list.MaxPlayers, 0);
  EXPECT_FALSE(list.PublicPort.has_value());
  EXPECT_EQ(SelfHostedTelemetryOptions::Bind(config).Mode, TelemetryMode::Full);  // no Telemetry section
  const auto app = AppSettings::Bind(config);
  EXPECT_EQ(app.MasterServerApiKey, "");
  EXPECT_EQ(app.MasterServerUrl, AppSettings::kDefaultMasterServerUrl);
}

TEST(ServerOptions, EnvironmentAndSwitchOverrideTheFile) {
  // The prefix is cut off and a double underscore stands for the section colon, so
  // RELAY_Server__Port=9100 sets Server:Port and beats the file's 7777. RELAY_MasterServerUrl has
  // no section and sets a top-level key. The closing nullptr ends the array, which is passed
  // without a length.
  const char* env[] = {"RELAY_Server__Port=9100", "RELAY_Server__MaxEntitiesPerPlayer=50",
                       "RELAY_Server__MaxRelayedMessagesPerSecond=250", "RELAY_Server__MaxPacketsPerPeerPerSecond=900",
                       "RELAY_Server__MaxConnectionsPerUserPerMinute=12", "RELAY_ServerList__Enabled=true", "RELAY_ServerList__MaxPlayers=3",
                       "RELAY_Telemetry__Mode=basic", "RELAY_MasterServerUrl=https://m.example//", nullptr};
  auto config = ConfigurationBuilder()
                    .addJsonText(R"({"Server":{"Port":7777,"Password":"pw","MaxActiveCellsPerRequest":40,
                                      "MaxEntitiesPerPlayer":10,"MaxRelayedBytesPerSecond":65536},"ServerList":{"Name":"Isle",
                                      "PublicPort":7000,"Country":"NL"}})",
                                 "config.json")
                    .addEnvironmentVariables("RELAY_", env)
                    .addInMemory({{"Server:NoDisconnect", "true"}})
                    .build();
  const auto server = ServerOptions::Bind(config);
  EXPECT_EQ(server.Port, 9100);
  EXPECT_EQ(server.Password, "pw");
  EXPECT_TRUE(server.NoDisconnect);
  // Keys merge one at a time rather than by section: MaxActiveCellsPerRequest stays at the file's
  // 40 while its neighbour MaxEntitiesPerPlayer goes from 10 to the variable's 50.
  EXPECT_EQ(server.Limits.MaxActiveCellsPerRequest, 40);
  EXPECT_EQ(server.Limits.MaxEntitiesPerPlayer, 50);
  EXPECT_EQ(server.Limits.MaxRelayedBytesPerSecond, 65'536);
  EXPECT_EQ(server.Limits.MaxRelayedMessagesPerSecond, 250);
  EXPECT_EQ(server.Limits.MaxPacketsPerPeerPerSecond, 900);
  EXPECT_EQ(server.Limits.MaxConnectionsPerUserPerMinute, 12);
  const auto list = ServerListOptions::Bind(config);
  EXPECT_TRUE(list.Enabled);
  EXPECT_EQ(list.MaxPlayers, 3);
  EXPECT_EQ(list.Name, "Isle");
  EXPECT_EQ(list.PublicPort, 7000);
  EXPECT_EQ(list.Country, "NL");
  EXPECT_EQ(SelfHostedTelemetryOptions::Bind(config).Mode, TelemetryMode::Basic);
  // Both trailing slashes are gone, so a path can be appended without doubling them.
  EXPECT_EQ(AppSettings::Bind(config).SsoAuthority(), "https://m.example");
}

TEST(ServerOptions, ErrorsNameTheKey) {
  struct Case {
    const char* json;
    std::function<void(const Configuration&)> bind;
    const char* message;
  };
  const auto server = [](const Configuration& c) { ServerOptions::Bind(c); };
  // An absent port, an absent section and port 0 give the same short message, while another number
  // outside 1 to 65535 is quoted with the range. Cut to 16 bits, 70000 would turn into 4464 and
  // 65536 into 0. Text that does not parse fails earlier, in conversion, and so does 4294967296,
  // which is 2 to the 32nd and would wrap to 0 in 32 bits.
  const Case cases[] = {
      {R"({})", server, "config.json \"Server:Port\" is missing or invalid"},
      {R"({"Server":{}})", server, "config.json \"Server:Port\" is missing or invalid"},
      {R"({"Server":{"Port":0}})", server, "config.json \"Server:Port\" is missing or invalid"},
      {R"({"Server":{"Port":"abc"}})", server,
       "Failed to convert configuration value \"abc\" at \"Server:Port\" to a 32-bit integer."},
      // Past 16 bits a port would reach the sockets cut short.
      {R"({"Server":{"Port":70000}})", server,
       "config.json \"Server:Port\" is missing or invalid: 70000 is no port (1-65535)"},
      {R"({"Server":{"Port":65536}})", server,
       "config.json \"Server:Port\" is missing or invalid: 65536 is no port (1-65535)"},
      {R"({"Server":{"Port":-1}})", server, "config.json \"Server:Port\" is missing or invalid: -1 is no port (1-65535)"},
      {R"({"Server":{"Port":1,"NoDisconnect":"sometimes"}})", server,
       "Failed to convert configuration value \"sometimes\" at \"Server:NoDisconnect\" to a boolean (true or false)."},
      {R"({"Server":{"Port":1,"MaxNewCellsPerMinute":0}})", server,
       "config.json \"Server:MaxNewCellsPerMinute\" must be a positive number"},
      {R"({"Server":{"Port":1,"MaxRelayedBytesPerSecond":-1}})", server,
       "config.json \"Server:MaxRelayedBytesPerSecond\" must be a positive number"},
      {R"({"Server":{"Port":1,"MaxPacketsPerPeerPerSecond":0}})", server,
       "config.json \"Server:MaxPacketsPerPeerPerSecond\" must be a positive number"},
      {R"({"Server":{"Port":1,"MaxConnectionsPerUserPerMinute":-3}})", server,
       "config.json \"Server:MaxConnectionsPerUserPerMinute\" must be a positive number"},
      {R"({"Server":{"Port":1,"MaxRelayedMessagesPerSecond":0}})", server,
       "config.json \"Server:MaxRelayedMessagesPerSecond\" must be a positive number"},
      {R"({"Server":{"Port":1,"MaxRelayedBytesPerSecond":"2MB"}})", server,
       "Failed to convert configuration value \"2MB\" at \"Server:MaxRelayedBytesPerSecond\" to a 32-bit integer."},
      {R"({"Server":{"Port":1,"MaxRelayedMessagesPerSecond":4294967296}})", server,
       "Failed to convert configuration value \"4294967296\" at \"Server:MaxRelayedMessagesPerSecond\" to a "
       "32-bit integer."},
      {R"({"ServerList":{"MaxPlayers":1.5}})", [](const Configuration& c) { ServerListOptions::Bind(c); },
       "Failed to convert configuration value \"1.5\" at \"ServerList:MaxPlayers\" to a 32-bit integer."},
      {R"({"Telemetry":{"Mode":"Verbose"}})", [](const Configuration& c) { SelfHostedTelemetryOptions::Bind(c); },
       "Failed to convert configuration value \"Verbose\" at \"Telemetry:Mode\" to a telemetry mode (Basic or Full)."},
  };
  for (const auto& c : cases) {
    try {
      c.bind(fromJson(c.json));
      // Reached only when binding did not throw. An unrelated exception type is not caught here
      // and ends the whole test, leaving later rows unchecked.
      ADD_FAILURE() << c.json;
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.json;
    }
  }
}

TEST(ServerOptions, AValueFromAVariableOrTheCommandLineIsNotReportedAsTheFilesValue) {
  struct Case {
    const char* name;
    Configuration config;
    const char* message;
  };
  const char* portZero[] = {"RELAY_Server__Port=0", nullptr};
  const char* cellsZero[] = {"RELAY_Server__MaxNewCellsPerMinute=0", nullptr};
  // A file value is reported with config.json before the key, the other sources in brackets after
  // it. The second row's port is valid in the file, so the message must name the command line that
  // supplied 70000. In the last row both sources say 0, so only the wording of the message shows
  // which one won.
  const Case cases[] = {
      {"relay variable", fromJson(R"({"Server":{"Port":7777}})", portZero),
       "\"Server:Port\" (environment variable RELAY_Server__Port) is missing or invalid"},
      {"command line",
       ConfigurationBuilder()
           .addJsonText(R"({"Server":{"Port":7777}})", "config.json")
           .addInMemory({{"Server:Port", "70000"}}, "command line")
           .build(),
       "\"Server:Port\" (command line) is missing or invalid: 70000 is no port (1-65535)"},
      {"limit from a variable", fromJson(R"({"Server":{"Port":7777}})", cellsZero),
       "\"Server:MaxNewCellsPerMinute\" (environment variable RELAY_Server__MaxNewCellsPerMinute) must be a positive "
       "number"},
      // The last source wins the key, and with it the message.
      {"file over variable",
       ConfigurationBuilder()
           .addEnvironmentVariables("RELAY_", portZero)
           .addJsonText(R"({"Server":{"Port":0}})", "config.json")
           .build(),
       "config.json \"Server:Port\" is missing or invalid"},
  };
  for (const auto& c : cases) {
    // The failure lines below print no input, so the trace adds the row's name.
    SCOPED_TRACE(c.name);
    try {
      ServerOptions::Bind(c.config);
      ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Registration and provider construction both accept the unparsable port abc. Binding runs on
// first resolve, so a bad Server section does not stop the list options and app settings from
// resolving.
TEST(ServerOptions, RegisteredRecordsFailOnlyWhenFirstResolved) {
  ServiceCollection services;
  ConfigurationExtensions::ConfigureServerOptions(services, fromJson(R"({"Server":{"Port":"abc"}})"));
  ServiceProvider provider(std::move(services));
  EXPECT_NO_THROW(provider.getRequired<ServerListOptions>());
  EXPECT_NO_THROW(provider.getRequired<AppSettings>());
  EXPECT_THROW(provider.getRequired<ServerOptions>(), InvalidOperationException);
  // Two lookups yield the same pointer, so consumers share one bound record.
  EXPECT_EQ(provider.getRequired<ServerListOptions>(), provider.getRequired<ServerListOptions>());
}

}  // namespace
