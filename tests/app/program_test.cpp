/*
 * Checks how the relay server turns its command line, environment entries and config.json files
 * into one set of settings. The command-line tests need no files: they compare the split arguments
 * and the parsed key/value pairs with literal lists. The configuration tests build a throwaway
 * folder tree, write JSON into it, pass a hand-made environment array and read back merged values
 * by colon-separated key. Values differ from layer to layer, so each result shows which layer won.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "native/errors.hpp"
#include "server/app/program.hpp"
#include "server/core/guid.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Relay;

namespace {

// Each instance owns a tree with a fresh GUID in its name, so tests running at once do not share
// files. Both folders start empty; a test that needs a config.json must write it first.
struct TempDirs {
  TempDirs() {
    root = fs::temp_directory_path() / ("hly-program-" + Core::Guid::newGuid().toString());
    fs::create_directories(root / "program");
    fs::create_directories(root / "work");
  }
  ~TempDirs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it. The parent folder must already exist.
  void write(const fs::path& path, const std::string& text) const { std::ofstream(path) << text; }
  HostConfigurationSources sources(const char* const* env) const { return {root / "program", root / "work", env}; }
  fs::path root;
};

}  // namespace

TEST(ServerCommandLine, SwitchCountsOnlyAsExactWholeArgumentAndEveryCopyIsRemoved) {
  struct Case {
    std::vector<std::string> args;
    bool noDisconnect;
    std::vector<std::string> hostArgs;
  };
  // In the third case two of five arguments are the switch; the other three must keep their order.
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"--no-disconnect"}, true, {}},
      {{"--a=1", "--no-disconnect", "--b", "2", "--no-disconnect"}, true, {"--a=1", "--b", "2"}},
      {{"--NO-DISCONNECT"}, false, {"--NO-DISCONNECT"}},
      {{"--no-disconnect=true"}, false, {"--no-disconnect=true"}},
  };
  for (const auto& c : cases) {
    const auto parsed = ServerCommandLine::Parse(c.args);
    EXPECT_EQ(parsed.NoDisconnect, c.noDisconnect);
    EXPECT_EQ(parsed.HostArguments, c.hostArgs);
  }
}

TEST(ServerCommandLine, KeysInTheAcceptedFormsStrayArgumentsPassedOver) {
  // What the host facility cannot read as a key (a stray word, the switch in capitals, a short
  // switch, a last key without its value) is passed over like any other argument, not refused.
  const auto keys = parseCommandLineKeys({"stray", "--Server:Port=7000", "-x", "--Save__RootPath", "s2", "/ServerList:Name",
                                          "n", "Server:Password=pw", "/Save:Format=Json", "--dangling"});
  // Double underscores become colons, and a key without "=" takes the next argument:
  // "--Save__RootPath", "s2" gives Save:RootPath = s2. "-x" must not consume what follows it, or
  // that pair would be lost. Order is compared too.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Server:Port", "7000"},
                                                                     {"Save:RootPath", "s2"},
                                                                     {"ServerList:Name", "n"},
                                                                     {"Server:Password", "pw"},
                                                                     {"Save:Format", "Json"}};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(parseCommandLineKeys({"--NO-DISCONNECT"}).empty());
  // A short switch with a value and an empty key stay refused.
  EXPECT_THROW(parseCommandLineKeys({"-p=7000"}), FormatException);
  EXPECT_THROW(parseCommandLineKeys({"=1"}), FormatException);
}

TEST(ServerConfiguration, SourcesApplyInOrderAndTheSwitchWinsOverFileAndRelayVariables) {
  TempDirs dirs;
  dirs.write(dirs.root / "program" / "config.json",
             R"({"Server": {"Port": 1000, "NoDisconnect": false, "Password": "file"}, "Save": {"RootPath": "a"}})");
  // The array ends with nullptr in place of a count.
  const char* env[] = {"RELAY_Server__Port=2000", "RELAY_Server__NoDisconnect=false", "HALYARD_Save__RootPath=host",
                       nullptr};
  auto withSwitch = ServerCommandLine::Parse({"--no-disconnect", "--Server:Password=cli"});
  const auto config = BuildServerConfiguration(withSwitch, dirs.sources(env), false);
  EXPECT_EQ(config.get("Server:Port"), "2000");
  EXPECT_EQ(config.get("Server:NoDisconnect"), "true");
  // Command-line keys are an application layer too, so they win over the program's file.
  EXPECT_EQ(config.get("Server:Password"), "cli");
  // Host-default variables lie below the program's file.
  EXPECT_EQ(config.get("Save:RootPath"), "a");

  // Same file and environment without the switch: "false" here proves that the "true" above came
  // from the switch.
  const auto plain = BuildServerConfiguration(ServerCommandLine::Parse({}), dirs.sources(env), false);
  EXPECT_EQ(plain.get("Server:NoDisconnect"), "false");
}

TEST(ServerConfiguration, ReadsTheProgramFolderFileAndLetsTheWorkingFolderFileOverride) {
  TempDirs dirs;
  const char* env[] = {nullptr};
  // Both folders are still empty, so the required file is missing.
  EXPECT_THROW(BuildServerConfiguration({}, dirs.sources(env), false), IOException);

  dirs.write(dirs.root / "program" / "config.json", R"({"Server": {"Port": 1000, "Password": "p"}})");
  // Only Port is repeated here, so Password must survive from the program's file: files merge key
  // by key.
  dirs.write(dirs.root / "work" / "config.json", R"({"Server": {"Port": 3000}})");
  const auto config = BuildServerConfiguration({}, dirs.sources(env), false);
  EXPECT_EQ(config.get("Server:Port"), "3000");
  EXPECT_EQ(config.get("Server:Password"), "p");

  // Only the program folder's file is required.
  fs::remove(dirs.root / "work" / "config.json");
  EXPECT_EQ(BuildServerConfiguration({}, dirs.sources(env), false).get("Server:Port"), "1000");
}
