// The real program, started in a folder of its own: configuration precedence, refusal of an unknown
// ticket over our transport, a clean stop on SIGTERM with its records, and configuration errors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/guid.hpp"
#include "server/relay/relay_messages.hpp"
#include "tests/support/server_process.hpp"
#include "tests/transport/endpoint_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Relay;

using namespace Halyard::TestSupport;

// Runs the real server program as a child process and judges it from the outside: its exit code,
// its printed text, the files it leaves in its folder and, in one test, its answer to a client. A
// test builds a ServerProcess from a config JSON, then starts it with extra environment variables
// and arguments. Tests of a working server first wait for the "Running server on port" line,
// because connecting or signalling earlier would race with its start; tests of a failing one wait
// for the exit. Log files are read only after the exit, when their last lines are written.
TEST(ServerProcess, ListensRefusesUnknownTicketAndStopsCleanlyOnSigterm) {
  const int port = freePort();
  // Zero cannot serve as a port here: the server refuses it as missing or invalid, as the
  // configuration error cases below show.
  ASSERT_NE(port, 0);
  // The file's port is overridden by the RELAY_ variable.
  ServerProcess server(R"({"Server": {"Port": 1}, "ServerList": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9/"})");
  // The double underscore stands for the colon of a key, so RELAY_Server__Port sets Server:Port
  // and replaces the 1 in the file.
  server.start({"RELAY_Server__Port=" + std::to_string(port)});
  // The line carries the port, so seeing it proves both that the override won and that the client
  // may now connect.
  ASSERT_TRUE(server.waitOutput("Running server on port " + std::to_string(port), kProcessEventCeiling)) << server.out()
                                                                                          << server.err();
  EXPECT_NE(server.out().find("Using self-hosted configuration"), std::string::npos);
  // The runtime started with the minimal plug-in host laid beside the program.
  EXPECT_NE(server.out().find("Initialized server-side mod host"), std::string::npos) << server.out();

  Transport::Testing::Endpoint client;
  ASSERT_TRUE(client.manager.Start("127.0.0.1", "::1", 0));
  Core::ByteWriter request;
  // A freshly made Guid serves as the ticket, so the server cannot know it and has to refuse the
  // connection.
  RelayMessages::WriteConnectionRequest(request, {ConnectionTicket(Core::Guid::newGuid()), PlayerIdMode::Auto, PlayerId(0)});
  client.manager.Connect("127.0.0.1", port, request.bytes());
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }, kProcessEventCeiling));
  client.locked([&] {
    // Inside a lambda a failed ASSERT leaves only the lambda, so the shutdown checks further down
    // still run. It also keeps the next line from indexing empty data.
    ASSERT_EQ(client.disconnected[0].data.size(), 1u);
    EXPECT_EQ(client.disconnected[0].data[0], 4);
  });
  client.manager.Stop(true);

  server.signal(SIGTERM);
  // Zero means the server handled the signal and ended by itself. Death by the signal would read
  // as 128 + 15 = 143, the form the SIGKILL check below relies on.
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0) << server.out() << server.err();
  const auto exitLog = readFile(server.dir() / "logs" / "last-exit.txt");
  EXPECT_NE(exitLog.find("server started"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("signal SIGTERM"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("the host loop returned"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("process exit, code 0"), std::string::npos) << exitLog;
  bool serverLog = false;
  for (const auto& entry : fs::directory_iterator(server.dir() / "logs")) {
    const auto name = entry.path().filename().string();
    // Only the start and end of the log's name are fixed, so the folder is searched. The size
    // check rejects a log that was created but never written to.
    if (name.starts_with("server-") && name.ends_with(".log") && fs::file_size(entry.path()) > 0) serverLog = true;
  }
  EXPECT_TRUE(serverLog);
}

TEST(ServerProcess, WithoutANetInstallationTheStartEndsWithTheFatalLine) {
  const int port = freePort();
  ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) +
                       R"(}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9/"})");
  // The folder exists but is empty, so the runtime lookup finds no host/fxr under it, and the
  // message must name exactly that path.
  const fs::path empty = server.dir() / "no-dotnet";
  fs::create_directories(empty);
  server.start({"DOTNET_ROOT=" + empty.string()});
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 1) << server.out() << server.err();
  // Both streams are joined, since the test does not fix which of them carries which line.
  const std::string out = server.out() + server.err();
  EXPECT_NE(out.find("No hostfxr directory at: " + (empty / "host" / "fxr").string()), std::string::npos) << out;
  EXPECT_NE(out.find("The server could not start"), std::string::npos) << out;
}

TEST(ServerProcess, ConfigurationErrorsStopAtOnceNamingTheKey) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> args;
    // A substring looked for in stderr: some cases pin the whole wording, others just the key at
    // fault.
    const char* message;
    // Rejected configuration ends with 1, an undefined command-line switch with 2.
    int code;
  };
  // Cases about other keys carry the valid port 7000, so the port cannot be what stops them. 70000
  // is past the 16-bit limit of 65535, and "-00:00:01" is -1000 ms. The command-line zero beats
  // the file's 7000, and the message names that source.
  const std::vector<Case> cases = {
      {"no port", R"({"Server": {}})", {}, "config.json \"Server:Port\" is missing or invalid", 1},
      {"port zero", R"({"Server": {"Port": 0}})", {}, "config.json \"Server:Port\" is missing or invalid", 1},
      {"port not a number", R"({"Server": {"Port": "seven"}})", {}, "Server:Port", 1},
      {"port past 16 bits", R"({"Server": {"Port": 70000}})", {}, "config.json \"Server:Port\" is missing or invalid: 70000", 1},
      {"port zero from the command line", R"({"Server": {"Port": 7000}})", {"--Server:Port=0"},
       "\"Server:Port\" (command line) is missing or invalid", 1},
      {"bad save value", R"({"Server": {"Port": 7000}, "Save": {"Format": "Xml"}})", {}, "Save:Format", 1},
      // Values that bind but would fail every write or the stop are refused at the start.
      {"undefined compression", R"({"Server": {"Port": 7000}, "Save": {"Compression": "7"}})", {}, "Save:Compression", 1},
      {"drain time-out below -1 ms", R"({"Server": {"Port": 7000}, "Save": {"ShutdownDrainTimeout": "-00:00:01"}})", {},
       "Save:ShutdownDrainTimeout", 1},
      {"malformed file", R"({"Server": )", {}, "config.json", 1},
      {"undefined short switch", R"({"Server": {"Port": 7000}})", {"stray", "-p=7000"}, "-p=7000", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so every case gets a process and a configuration of its own.
    ServerProcess server(c.config);
    server.start({}, c.args);
    EXPECT_EQ(server.waitExit(kProcessEventCeiling), c.code);
    EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
  }
}

TEST(ServerProcess, KeysItDoesNotReadAndAWebHostTurnedOffAreWarnedOfOnceAtTheStart) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) +
                       R"(, "Passwrod": "x"}, "Web": {"Enabled": false}, "Other": {"Key": 1},
                          "MasterServerUrl": "http://127.0.0.1:9/"})");
  // The working folder's file is the program's here: the file's key is read once, not twice.
  server.start({"RELAY_Save__Rootpaht=s", "Server__Passwrod=y"}, {"--Telemetry:Mod=Basic"});
  ASSERT_TRUE(server.waitOutput("Running server on port " + std::to_string(port), kProcessEventCeiling))
      << server.out() << server.err();
  const auto warnings = server.problems({"Lost connection to the master server", "Failed to send"});
  // Compared as a whole, so order and count matter and a repeated or extra warning fails the test.
  // Server:Passwrod is set in both the file and the environment yet gets one line; Other:Key from
  // the file has none.
  const std::vector<std::string> expected = {
      "Ignoring the configuration key Save:Rootpaht from environment variable RELAY_Save__Rootpaht: the server reads "
      "no such key",
      // The later source of the key names it.
      "Ignoring the configuration key Server:Passwrod from environment variable Server__Passwrod: the server reads no "
      "such key",
      "Ignoring the configuration key Telemetry:Mod from command line: the server reads no such key",
      "The web host is off (Web:Enabled is false), so no client can join: clients get their join tickets and the "
      "content to install from it"};
  EXPECT_EQ(warnings, expected) << server.out();
  EXPECT_EQ(server.stop(kProcessEventCeiling), 0);
}

TEST(ServerProcess, ASecondServerOnTheSameSaveFolderRefusesToStartNamingItAndTheFirst) {
  const int port = freePort();
  const int otherPort = freePort();
  ASSERT_NE(port, 0);
  ASSERT_NE(otherPort, 0);
  // The two configurations differ only in the port, which leaves the shared save folder as the
  // only thing to clash over.
  const auto configFor = [](int p) {
    return R"({"Server": {"Port": )" + std::to_string(p) + R"(}, "Web": {"Enabled": false},
              "MasterServerUrl": "http://127.0.0.1:9/"})";
  };
  ServerProcess first(configFor(port));
  ServerProcess second(configFor(otherPort));
  const fs::path saves = first.dir() / "shared-saves";
  // An absolute path given to both, because each server has a folder of its own.
  const std::vector<std::string> env = {"RELAY_Save__RootPath=" + saves.string()};
  first.start(env);
  // The first server must be up before the second starts, or the second might take the folder
  // instead.
  ASSERT_TRUE(first.waitOutput("Running server on port", kProcessEventCeiling)) << first.out() << first.err();

  second.start(env);
  EXPECT_EQ(second.waitExit(kProcessEventCeiling), 1) << second.out() << second.err();
  EXPECT_NE(second.err().find("The save folder \"" + saves.string() + "\" is in use by another server (process " +
                              std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err();
  // The refusal must leave the owner of the folder undisturbed.
  EXPECT_TRUE(first.running());

  // Killed, the first leaves its lock file behind, but not its lock.
  first.signal(SIGKILL);
  // 128 + 9 = 137. Waiting also matters for the restart below, since the lock is held until the
  // process is gone.
  EXPECT_EQ(first.waitExit(kProcessEventCeiling), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(saves / "server.lock"));
  // The leftover file alone must not count as a folder in use, so the same start now has to
  // succeed.
  second.start(env);
  ASSERT_TRUE(second.waitOutput("Running server on port " + std::to_string(otherPort), kProcessEventCeiling))
      << second.out() << second.err();
  EXPECT_EQ(second.stop(kProcessEventCeiling), 0);
}

TEST(ServerProcess, APortItCannotBindEndsTheRunThroughTheHostWithItsReasonRecorded) {
  // Another socket holds the port without address reuse, so the relay's bind fails.
  const int port = freePort();
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Without this bind the server could take the port and would keep running instead of failing.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) + "}}");
  server.start({}, {});
  // The socket stays open until the server has exited, so the port is taken for the whole run.
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 1) << server.out() << server.err();
  ::close(fd);
  const auto exitLog = readFile(server.dir() / "logs" / "last-exit.txt");
  EXPECT_NE(exitLog.find("[HostFaulted] the host loop threw"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("Failed to start server on port " + std::to_string(port)), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("process exit, code 1"), std::string::npos) << exitLog;
  // Checks for absence: the exit line must not be marked as lacking a recorded reason, since the
  // fault was logged before it.
  EXPECT_EQ(exitLog.find("[NotRecorded] process exit"), std::string::npos) << exitLog;
}

TEST(ServerProcess, HelpPrintsUsageAndExitsZero) {
  // The configuration has no port, which ends a normal start with code 1, so exit code 0 shows
  // that help is answered without needing a valid configuration.
  ServerProcess server(R"({})");
  server.start({}, {"--help"});
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0);
  EXPECT_NE(server.out().find("--no-disconnect"), std::string::npos);
  EXPECT_NE(server.out().find("RELAY_Server__Port"), std::string::npos);
}
