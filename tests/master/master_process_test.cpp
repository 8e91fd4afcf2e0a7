// The real program reporting to a fake master server of our own on loopback (base path "/master"):
// the first batch, a 503 and its retry, the icon request and upload, a stalled answer, and the
// stop, which sends "server_stopped" last and is bounded when the master server never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/core/json/json_document.hpp"
#include "tests/master/fake_master_server.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Halyard;
using Master::Testing::FakeMasterServer;
using Master::Testing::RecordedRequest;
using Master::Testing::ScriptedAnswer;
using Halyard::TestSupport::kProcessEventCeiling;
using Halyard::TestSupport::ServerProcess;
using Halyard::TestSupport::freePort;
using Halyard::TestSupport::readFile;

namespace {

// These servers run without their web host, which the start warns of.
const std::vector<std::string> kWebHostOff = {"The web host is off"};

std::string config(const FakeMasterServer& master) {
  return R"({"Server": {"Port": )" + std::to_string(freePort()) + R"(}, "MasterServerUrl": ")" + master.BaseUrl() +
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

// A 128 x 128 PNG header as the server's icon: enough for the checks, which never decode the picture.
std::vector<unsigned char> writeIcon(const fs::path& programDir) {
  const std::vector<unsigned char> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                          0,    0,    0,    128,  0,    0,    0,    128,  8, 6, 0, 0,  0,   0,   0,   0};
  fs::create_directories(programDir / "branding");
  std::ofstream(programDir / "branding" / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return png;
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
  const auto png = writeIcon(server.dir());
  // Two mods beside the program, the dependant in the first folder: reported in load order.
  fs::create_directories(server.dir() / "mods" / "a-first");
  fs::create_directories(server.dir() / "mods" / "b-second");
  std::ofstream(server.dir() / "mods" / "a-first" / "manifest.json")
      << R"({"UniqueId": "beta", "Dependencies": [{"UniqueId": "alpha", "MinimumVersion": "1.0"}]})";
  std::ofstream(server.dir() / "mods" / "b-second" / "manifest.json") << R"({"UniqueId": "alpha", "Version": "1.2"})";
  server.start();

  ASSERT_TRUE(master.WaitFor([](const auto& r) { return r.size() >= 3; }, kProcessEventCeiling)) << server.out();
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
  // Never sooner than the pass; later only by how slowly a loaded machine runs the child.
  const auto retryAfter = std::chrono::duration<double>(requests[1].At - first.At).count();
  EXPECT_GE(retryAfter, 1.5);
  EXPECT_LT(retryAfter, 2.0 + 20.0);
  // The icon request: the upload at the absolute path with the file's bytes.
  const auto icon = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.Target == "/api/serverlist/icon"; });
  ASSERT_NE(icon, requests.end());
  EXPECT_EQ(icon->ContentType, "image/png");
  EXPECT_EQ(icon->Body, std::string(png.begin(), png.end()));
  EXPECT_EQ(icon->ServerId, first.ServerId);

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0) << server.out();
  requests = master.Requests();
  EXPECT_EQ(eventsOf(requests.back()).back(), "server_stopped");
  EXPECT_EQ(telemetryCount(requests), 3u);
  // Asked again after the failed upload: held back, no second upload.
  EXPECT_EQ(requests.size() - telemetryCount(requests), 1u);
  EXPECT_EQ(server.problems(kWebHostOff),
            (std::vector<std::string>{"Lost connection to the master server (HTTP 503). Retrying.",
                                      "The master server did not take the server icon (HTTP 500): icon store down. Retrying in 5 minutes."}))
      << server.out();
}

// An icon upload the master never answers (its own time-out is 30 s) ends with the stop; nothing is
// logged after the exit line.
TEST(MasterServerProcess, AnIconUploadTheMasterNeverAnswersEndsWithTheStop) {
  FakeMasterServer master([](const RecordedRequest& request, std::size_t) -> ScriptedAnswer {
    if (request.Target == "/api/serverlist/icon") return {200, "", true};
    return {200, R"({"nextHeartbeatIn":60,"iconRequested":true})"};
  });
  ServerProcess server(config(master));
  writeIcon(server.dir());
  server.start();
  const auto uploading = [](const std::vector<RecordedRequest>& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& x) { return x.Target == "/api/serverlist/icon"; });
  };
  ASSERT_TRUE(master.WaitFor(uploading, 30s)) << server.out();
  const auto requests = master.Requests();
  const auto uploadBegan =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.Target == "/api/serverlist/icon"; })->At;
  // The upload can begin before the world is in; a stop before that rightly skips the save.
  ASSERT_TRUE(server.waitOutput("Running server on port", kProcessEventCeiling)) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(60s), 0) << server.out();
  // Waited out, the upload would end the exit no sooner than its 30 s time-out after it began; the
  // margin below that is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - uploadBegan, 25s);
  const auto out = server.out();
  const auto exiting = out.rfind("Process exiting");
  ASSERT_NE(exiting, std::string::npos) << out;
  EXPECT_EQ(out.find('\n', exiting), out.size() - 1) << out.substr(exiting);
  EXPECT_EQ(eventsOf(master.Requests().back()).back(), "server_stopped");
  EXPECT_EQ(server.problems(kWebHostOff), std::vector<std::string>{}) << out;
}

TEST(MasterServerProcess, AStalledMasterWarnsAfterTenSecondsAndCannotHoldUpTheStop) {
  FakeMasterServer master([](const RecordedRequest&, std::size_t) { return ScriptedAnswer{200, "", true}; });
  ServerProcess server(config(master));
  server.start();
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return !r.empty(); }, kProcessEventCeiling)) << server.out();
  const auto sent = master.Requests()[0].At;
  const std::string warning =
      "Lost connection to the master server (The request was canceled due to the configured HttpClient.Timeout of 10 "
      "seconds elapsing.). Retrying.";
  const auto until = std::chrono::steady_clock::now() + kProcessEventCeiling;
  while (server.problems(kWebHostOff).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // The warning waits for the request's 10 s time-out: never sooner; later only by how slowly a
  // loaded machine runs the child.
  const auto warned = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_GE(warned, 9.5);
  EXPECT_LT(warned, 10.0 + 30.0);
  EXPECT_EQ(server.problems(kWebHostOff), std::vector<std::string>{warning}) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(kProcessEventCeiling), 0) << server.out();
  // A stop held up by the stalled request would wait out its 10 s time-out. Measured on the
  // program's own clock, from the signal to its exit record, so that a sanitizer's slow exit and
  // this test's scheduling on a loaded machine do not count.
  const auto stopping = server.loggedAt("Received SIGTERM, stopping");
  const auto exiting = server.loggedAt("Process exiting with code 0");
  ASSERT_TRUE(stopping && exiting) << server.out();
  auto stopTook = *exiting - *stopping;
  if (stopTook < std::chrono::milliseconds::zero()) stopTook += std::chrono::hours(24);
  EXPECT_LT(stopTook, 9500ms);
}

// With the web port taken the start fails while the reporter is already talking to the master: the
// running services stop (their threads with them) before the process ends with code 1, and the exit
// record names the port's failure. Several runs, as the reporter may be anywhere in its request.
TEST(MasterServerProcess, AWebPortTakenEndsTheStartCleanlyWithCodeOne) {
  FakeMasterServer master([](const RecordedRequest&, std::size_t) {
    return ScriptedAnswer{200, R"({"nextHeartbeatIn":60,"iconRequested":false})"};
  });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const int port = freePort();
    ASSERT_GT(port, 0);
    // The web port held by a listener of ours.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) + R"(}, "MasterServerUrl": ")" + master.BaseUrl() +
                         R"(", "ServerList": {"Enabled": true, "Name": "Test server", "MaxPlayers": 8}, "Web": {"ListenAddress": "127.0.0.1"}})");
    server.start();
    EXPECT_EQ(server.waitExit(60s), 1) << server.out() << server.err();
    ::close(holder);
    EXPECT_NE(server.out().find("Failed to start web server: "), std::string::npos) << server.out();
    const auto exitLog = readFile(server.dir() / "logs" / "last-exit.txt");
    EXPECT_NE(exitLog.find("Address already in use"), std::string::npos) << exitLog;
  }
}
