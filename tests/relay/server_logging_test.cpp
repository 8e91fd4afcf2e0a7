/*
 * Sends a handful of events through one configured logging pipeline and checks that the admin
 * buffer and the log file keep the same ones. Services, buffer and loggers come from one provider,
 * with a temporary base directory and no console. The file is read only after FlushAndClose, and
 * the process-wide logger and the directory are reset at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/core/host/service_provider.hpp"
#include "server/relay/server_logging.hpp"

using namespace Halyard;
using namespace Halyard::Core;
using namespace Halyard::Core::Hosting;
using namespace Halyard::Relay;

namespace {

TEST(ServerLogging, OnePipelineFeedsTheFileAndTheAdminBuffer) {
  // The process id keeps parallel runs apart, and clearing leftovers means the directory loop
  // below finds this run's file.
  const auto base = std::filesystem::temp_directory_path() / ("hly_logging_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  ServiceCollection services;
  ServerLoggingOptions options;
  options.baseDirectory = base;
  options.console = nullptr;
  options.file.flushToDiskInterval = std::chrono::milliseconds(0);
  const auto logging = ConfigurationExtensions::ConfigureOpenTelemetry(services, Configuration(), options);
  ServiceProvider provider(std::move(services));

  // Two services asking for the plain logger share the "RelayServer" category.
  const auto a = provider.getRequired<Logger>();
  const auto b = provider.getRequired<Logger>();
  // Of the six events two survive. The minimum level drops the debug line, the GameServer watch
  // message is dropped although it is at information level, the MasterApi client is silenced even
  // at error, and Routing is heard at warning but not at information.
  a->information("Relay listening on {Port}", 7777);
  b->debug("below the minimum");
  a->information("An error occurred while watching GameServer events, will retry.");
  logging.Root.forContext("Halyard.Relay.Server.MasterApi.Client").error("quiet");
  logging.Root.forContext("Halyard.Http.Server.Routing").information("quiet too");
  logging.Root.forContext("Halyard.Http.Server.Routing").warning("loud");
  logging.FlushAndClose();

  const auto entries = provider.getRequired<AdminPanelLogBuffer>()->GetHistory();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].SourceContext, "RelayServer");
  EXPECT_EQ(entries[0].Message, "Relay listening on 7777");
  EXPECT_EQ(entries[1].Level, "WRN");
  Core::LogEvent enriched;
  SessionInfoEnricher()(enriched);
  const auto* uuid = enriched.findProperty("server_uuid");
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(uuid->toString(), SessionInfoEnricher::SessionId().toString());
  EXPECT_EQ(provider.getRequired<AdminPanelLogBuffer>()->Capacity(), 1000u);

  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(base / "logs")) file = e.path();
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(server-\d{8}\.log)"))) << file;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(std::regex_match(
      text.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[INF\] Relay listening on 7777
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[WRN\] loud
)")))
      << text.str();
  // A default logger takes over the process-wide slot so later tests do not inherit this one.
  Logger::setGlobal(Logger());
  std::filesystem::remove_all(base);
}

}  // namespace
