// The real program reporting to a fake master server of our own on loopback (base path "/master"):
// the first batch, a 503 and its retry, the icon request and upload, a stalled answer, and the
// stop, which sends "server_stopped" last and is bounded when the master server never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/core/guid.hpp"
#include "server/core/json/json_document.hpp"
#include "tests/master/fake_master_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using Master::Testing::FakeMasterServer;
using Master::Testing::RecordedRequest;
using Master::Testing::ScriptedAnswer;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& configJson) {
    dir_ = fs::temp_directory_path() / ("hly-master-e2e-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    program_ = dir_ / "Halyard.Relay.Server.Corvale";
    fs::copy_file(HLY_SERVER_PROGRAM, program_);
    std::ofstream(dir_ / "config.json") << configJson;
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void start() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      if (!std::freopen((dir_ / "stdout.txt").c_str(), "w", stdout) || !std::freopen((dir_ / "stderr.txt").c_str(), "w", stderr))
        ::_exit(121);
      ::execl(program_.c_str(), program_.c_str(), nullptr);
      ::_exit(122);
    }
  }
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
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string out() const { return readFile(dir_ / "stdout.txt"); }
  const fs::path& dir() const { return dir_; }
  // Lines of the console output at warning level or above.
  std::vector<std::string> problems() const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);)
      // Console lines read "[HH:mm:ss LVL] message".
      if (line.find(" WRN] ") != std::string::npos || line.find(" ERR] ") != std::string::npos ||
          line.find(" FTL] ") != std::string::npos)
        lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

 private:
  fs::path dir_;
  fs::path program_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A UDP port free on both loopback families right now.
int freeUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    socklen_t len = sizeof a4;
    ::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
    const int port = ntohs(a4.sin_port);
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int only6 = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool both = ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(fd6);
    ::close(fd4);
    if (both) return port;
  }
  return 0;
}

std::string config(const FakeMasterServer& master) {
  return R"({"Server": {"Port": )" + std::to_string(freeUdpPort()) + R"(}, "MasterServerUrl": ")" + master.BaseUrl() +
         R"(", "ServerList": {"Enabled": true, "Name": "Test server", "MaxPlayers": 8, "PublicHost": "play.example", "PublicPort": 7777}, "Web": {"Enabled": false}})";
}

std::vector<std::string> keysOf(const Core::JsonElement& object) {
  std::vector<std::string> keys;
  for (const auto member : object.members()) keys.emplace_back(member.name());
  return keys;
}

std::vector<std::string> eventsOf(const RecordedRequest& request) {
  std::vector<std::string> names;
  const auto doc = Core::JsonDocument::parse(request.Body);
  for (const auto e : doc.root().getProperty("events").elements()) names.emplace_back(e.getProperty("event").getString());
  return names;
}

std::size_t telemetryCount(const std::vector<RecordedRequest>& requests) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.Target == "/master/api/telemetry/events";
  return n;
}

}  // namespace

TEST(MasterServerProcess, ReportsRetriesUploadsTheIconAndSendsServerStoppedLast) {
  FakeMasterServer master([](const RecordedRequest& request, std::size_t index) -> ScriptedAnswer {
    if (request.Target == "/api/serverlist/icon") return {500, "icon store down"};
    if (index == 0) return {503, ""};
    return {200, R"({"nextHeartbeatIn":60,"iconRequested":true})"};
  });
  ServerProcess server(config(master));
  // 128 x 128 PNG header: enough for the checks, which never decode the picture.
  std::vector<unsigned char> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0,    0,    0,    128,  0,    0,    0,    128,  8, 6, 0, 0,  0,   0,   0,   0};
  fs::create_directories(server.dir() / "branding");
  std::ofstream(server.dir() / "branding" / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Two mods beside the program, the dependant in the first folder: reported in load order.
  fs::create_directories(server.dir() / "mods" / "a-first");
  fs::create_directories(server.dir() / "mods" / "b-second");
  std::ofstream(server.dir() / "mods" / "a-first" / "manifest.json")
      << R"({"UniqueId": "beta", "Dependencies": [{"UniqueId": "alpha", "MinimumVersion": "1.0"}]})";
  std::ofstream(server.dir() / "mods" / "b-second" / "manifest.json") << R"({"UniqueId": "alpha", "Version": "1.2"})";
  server.start();

  ASSERT_TRUE(master.WaitFor([](const auto& r) { return r.size() >= 3; }, 20s)) << server.out();
  auto requests = master.Requests();
  const auto& first = requests[0];
  EXPECT_EQ(first.Method, "POST");
  EXPECT_EQ(first.Target, "/master/api/telemetry/events");
  EXPECT_EQ(first.ContentType, "application/json");
  EXPECT_EQ(first.ServerId, readFile(server.dir() / "data" / "serverlist-uuid"));
  ASSERT_EQ(eventsOf(first), (std::vector<std::string>{"server_started", "heartbeat"}));
  {
    const auto doc = Core::JsonDocument::parse(first.Body);
    const auto started = doc.root().getProperty("events")[0];
    const auto heartbeat = doc.root().getProperty("events")[1];
    EXPECT_EQ(keysOf(started), (std::vector<std::string>{"event", "ts", "game", "serverId", "players", "gamemode",
                                                         "region", "version", "mods"}));
    EXPECT_EQ(keysOf(heartbeat), (std::vector<std::string>{"event", "ts", "game", "serverId", "players", "gamemode",
                                                           "region", "version", "listing"}));
    EXPECT_EQ(started.getProperty("game").getString(), "Corvale");
    EXPECT_EQ(started.getProperty("serverId").getString(), first.ServerId);
    const auto mods = started.getProperty("mods");
    ASSERT_EQ(mods.arrayLength(), 2u);
    EXPECT_EQ(mods[0].getString(), "alpha@1.2");
    EXPECT_EQ(mods[1].getString(), "beta@");
    const auto listing = heartbeat.getProperty("listing");
    EXPECT_EQ(listing.getProperty("name").getString(), "Test server");
    EXPECT_EQ(listing.getProperty("iconHash").getString().size(), 64u);
  }
  // The 503: the same batch again one pass (2 s) later.
  EXPECT_EQ(requests[1].Body, first.Body);
  const auto retryAfter = std::chrono::duration<double>(requests[1].At - first.At).count();
  EXPECT_NEAR(retryAfter, 2.0, 0.5);
  // The icon request: the upload at the absolute path with the file's bytes.
  const auto icon = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.Target == "/api/serverlist/icon"; });
  ASSERT_NE(icon, requests.end());
  EXPECT_EQ(icon->ContentType, "image/png");
  EXPECT_EQ(icon->Body, std::string(png.begin(), png.end()));
  EXPECT_EQ(icon->ServerId, first.ServerId);

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(15s), 0) << server.out();
  requests = master.Requests();
  EXPECT_EQ(eventsOf(requests.back()).back(), "server_stopped");
  EXPECT_EQ(telemetryCount(requests), 3u);
  // Asked again after the failed upload: held back, no second upload.
  EXPECT_EQ(requests.size() - telemetryCount(requests), 1u);
  EXPECT_EQ(server.problems(),
            (std::vector<std::string>{"Lost connection to the master server (HTTP 503). Retrying.",
                                      "The master server did not take the server icon (HTTP 500): icon store down. Retrying in 5 minutes."}))
      << server.out();
}

TEST(MasterServerProcess, AStalledMasterWarnsAfterTenSecondsAndCannotHoldUpTheStop) {
  FakeMasterServer master([](const RecordedRequest&, std::size_t) { return ScriptedAnswer{200, "", true}; });
  ServerProcess server(config(master));
  server.start();
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return !r.empty(); }, 20s)) << server.out();
  const auto sent = master.Requests()[0].At;
  const std::string warning =
      "Lost connection to the master server (The request was canceled due to the configured HttpClient.Timeout of 10 "
      "seconds elapsing.). Retrying.";
  for (int i = 0; i < 300 && server.problems().empty(); ++i) std::this_thread::sleep_for(50ms);
  const auto warned = std::chrono::steady_clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(warned - sent).count(), 10.0, 1.5);
  EXPECT_EQ(server.problems(), std::vector<std::string>{warning}) << server.out();

  const auto stopAt = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(15s), 0) << server.out();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 7s);
}
