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
#include "tests/transport/endpoint_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::Relay;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A UDP port free on both loopback families right now.
int freeUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a4;
    ::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
    const int port = ntohs(a4.sin_port);
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int only6 = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool both = ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(fd6);
    ::close(fd4);
    if (both) return port;
  }
  return 0;
}

// The program copied into a temporary folder with the given config.json, so that it reads that file.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& configJson) {
    dir_ = fs::temp_directory_path() / ("hly-server-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    program_ = dir_ / "Halyard.Relay.Server.Corvale";
    fs::copy_file(HLY_SERVER_PROGRAM, program_);
    writeFile(dir_ / "config.json", configJson);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start(std::vector<std::string> environment = {}, std::vector<std::string> args = {}) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      const auto out = (dir_ / "stdout.txt").string();
      const auto err = (dir_ / "stderr.txt").string();
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(121);
      for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(program_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // HLY_WRAP names a program to run the server under (valgrind, say) when chasing a fault.
      if (const char* wrap = std::getenv("HLY_WRAP")) {
        argv.insert(argv.begin(), const_cast<char*>(wrap));
        ::execvp(wrap, argv.data());
      }
      ::execv(program_.c_str(), argv.data());
      ::_exit(122);
    }
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stdoutText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  std::string stdoutText() const { return readFile(dir_ / "stdout.txt"); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path program_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace

TEST(ServerProcess, ListensRefusesUnknownTicketAndStopsCleanlyOnSigterm) {
  const int port = freeUdpPort();
  ASSERT_NE(port, 0);
  // The file's port is overridden by the RELAY_ variable.
  ServerProcess server(R"({"Server": {"Port": 1}, "ServerList": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9/"})");
  server.start({"RELAY_Server__Port=" + std::to_string(port)});
  ASSERT_TRUE(server.waitOutput("Running server on port " + std::to_string(port), 10s)) << server.stdoutText()
                                                                                         << server.stderrText();
  EXPECT_NE(server.stdoutText().find("Using self-hosted configuration"), std::string::npos);

  Transport::Testing::Endpoint client;
  ASSERT_TRUE(client.manager.Start("127.0.0.1", "::1", 0));
  Core::ByteWriter request;
  RelayMessages::WriteConnectionRequest(request, {ConnectionTicket(Core::Guid::newGuid()), PlayerIdMode::Auto, PlayerId(0)});
  client.manager.Connect("127.0.0.1", port, request.bytes());
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }, 5s));
  client.locked([&] {
    ASSERT_EQ(client.disconnected[0].data.size(), 1u);
    EXPECT_EQ(client.disconnected[0].data[0], 4);
  });
  client.manager.Stop(true);

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(15s), 0) << server.stdoutText() << server.stderrText();
  const auto exitLog = readFile(server.dir() / "logs" / "last-exit.txt");
  EXPECT_NE(exitLog.find("server started"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("signal SIGTERM"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("the host loop returned"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("process exit, code 0"), std::string::npos) << exitLog;
  bool serverLog = false;
  for (const auto& entry : fs::directory_iterator(server.dir() / "logs")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("server-") && name.ends_with(".log") && fs::file_size(entry.path()) > 0) serverLog = true;
  }
  EXPECT_TRUE(serverLog);
}

TEST(ServerProcess, ConfigurationErrorsStopAtOnceNamingTheKey) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> args;
    const char* message;
    int code;
  };
  const std::vector<Case> cases = {
      {"no port", R"({"Server": {}})", {}, "config.json \"Server:Port\" is missing or invalid", 1},
      {"port zero", R"({"Server": {"Port": 0}})", {}, "config.json \"Server:Port\" is missing or invalid", 1},
      {"port not a number", R"({"Server": {"Port": "seven"}})", {}, "Server:Port", 1},
      {"bad save value", R"({"Server": {"Port": 7000}, "Save": {"Format": "Xml"}})", {}, "Save:Format", 1},
      {"malformed file", R"({"Server": )", {}, "config.json", 1},
      {"undefined short switch", R"({"Server": {"Port": 7000}})", {"stray", "-p=7000"}, "-p=7000", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.config);
    server.start({}, c.args);
    EXPECT_EQ(server.waitExit(10s), c.code);
    EXPECT_NE(server.stderrText().find(c.message), std::string::npos) << server.stderrText();
  }
}

TEST(ServerProcess, APortItCannotBindEndsTheRunThroughTheHostWithItsReasonRecorded) {
  // Another socket holds the port without address reuse, so the relay's bind fails.
  const int port = freeUdpPort();
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) + "}}");
  server.start({}, {});
  EXPECT_EQ(server.waitExit(15s), 1) << server.stdoutText() << server.stderrText();
  ::close(fd);
  const auto exitLog = readFile(server.dir() / "logs" / "last-exit.txt");
  EXPECT_NE(exitLog.find("[HostFaulted] the host loop threw"), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("Failed to start server on port " + std::to_string(port)), std::string::npos) << exitLog;
  EXPECT_NE(exitLog.find("process exit, code 1"), std::string::npos) << exitLog;
  EXPECT_EQ(exitLog.find("[NotRecorded] process exit"), std::string::npos) << exitLog;
}

TEST(ServerProcess, HelpPrintsUsageAndExitsZero) {
  ServerProcess server(R"({})");
  server.start({}, {"--help"});
  EXPECT_EQ(server.waitExit(10s), 0);
  EXPECT_NE(server.stdoutText().find("--no-disconnect"), std::string::npos);
  EXPECT_NE(server.stdoutText().find("RELAY_Server__Port"), std::string::npos);
}
