// scripts/run-server as an operator meets it: everything the server writes lies in the run folder,
// none in the program's, and the variables and switches the usage names win over the shipped file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/beside_program.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace Halyard::TestSupport;

namespace {

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(entry.path(), folder));
  return names;
}

TEST(RunServerScript, TheServerWritesOnlyInTheRunFolderAndTheDocumentedOverridesWin) {
  const int port = freePort();
  const int filePort = freePort();
  ASSERT_NE(port, 0);
  ASSERT_NE(filePort, 0);
  ServerProcess server;
  // A program folder as the build lays it, with the shipped defaults (port 7777).
  const fs::path program = server.dir() / "program";
  const fs::path built = hly::test::besideProgram(HLY_SERVER_PROGRAM).parent_path();
  fs::create_directories(program);
  for (const char* file : {"Halyard.Relay.Server.Corvale", "runtimeconfig.json", "Halyard.Relay.Server.PluginHost.dll",
                           "Halyard.Relay.Server.PluginHost.pdb"}) {
    std::error_code ec;
    fs::create_hard_link(built / file, program / file, ec);
    if (ec) fs::copy_file(built / file, program / file, ec);
  }
  fs::copy_file(hly::test::besideProgram(HLY_SHIPPED_CONFIG), program / "config.json");
  const auto programFiles = entries(program);
  // What an earlier version, which ran the program in its own folder, wrote or was given there.
  writeFile(program / "wwwroot" / "index.html", "panel");
  writeFile(program / "logs" / "server-20000101.log", "old");
  const fs::path run = server.dir() / "run";
  server.launchThrough(hly::test::besideProgram(HLY_RUN_SERVER_SCRIPT));
  const std::vector<std::string> env = {"HLY_PROGRAM_FOLDER=" + program.string(), "HLY_RUN_FOLDER=" + run.string(),
                                        "MasterServerUrl=http://127.0.0.1:9/"};

  auto withPort = env;
  withPort.push_back("RELAY_Server__Port=" + std::to_string(port));
  server.start(withPort, {"--no-disconnect"});
  ASSERT_TRUE(server.waitOutput("Running server on port " + std::to_string(port), kProcessEventCeiling))
      << server.out() << server.err();
  EXPECT_EQ(server.stop(kProcessEventCeiling), 0) << server.out() << server.err();

  EXPECT_EQ(entries(program), programFiles);
  EXPECT_EQ(readFile(run / "wwwroot" / "index.html"), "panel");
  EXPECT_EQ(readFile(run / "logs" / "server-20000101.log"), "old");
  for (const char* written : {"config.json", "data/web.db", "logs/last-exit.txt", "saves/world/global.sav"}) {
    EXPECT_TRUE(fs::exists(run / written)) << written;
  }
  bool serverLog = false;
  for (const auto& entry : fs::directory_iterator(run / "logs")) {
    serverLog = serverLog || entry.path().filename().string().starts_with("server-");
  }
  EXPECT_TRUE(serverLog);

  // The operator's edit of run/config.json is kept by the next start.
  writeFile(run / "config.json", R"({"Server": {"Port": )" + std::to_string(filePort) + "}}");
  server.start(env);
  ASSERT_TRUE(server.waitOutput("Running server on port " + std::to_string(filePort), kProcessEventCeiling))
      << server.out() << server.err();
  EXPECT_EQ(server.stop(kProcessEventCeiling), 0);
  EXPECT_EQ(readFile(run / "config.json"), R"({"Server": {"Port": )" + std::to_string(filePort) + "}}");
}

}  // namespace
