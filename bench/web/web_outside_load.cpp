// The web host while the authority hangs, in two rounds over loopback:
//  1. cold start: --connects game clients post /api/game/connect while the authority (a listener
//     that accepts and never answers) holds the first key fetch; meanwhile probe clients ask for
//     /api/setup/status and a static file. Prints the connects' and the probes' latencies.
//  2. callbacks: the authority's keys are held, but its token endpoint never answers; --callbacks
//     anonymous loops each begin a login and call its callback again and again (each call that is
//     taken waits on the token exchange), while new players post game connects with valid tokens,
//     one every 20 ms. Prints the game connects' latencies and the callbacks' answers by status.
//   web_outside_load [--connects N] [--probes N] [--callbacks N] [--seconds S]
// Exits 1 when a probe is not answered 200 or a game connect of round 2 is not answered 200.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/guid.hpp"
#include "server/web/crypto.hpp"
#include "bench/web/game_connect_app.hpp"
#include "server/web/http_server.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/support/silent_peer.hpp"

using namespace Halyard;
using namespace Halyard::Web;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double at(double q) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  }
};

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return {};
  const auto start = at + from.size();
  return text.substr(start, text.find_first_of(to, start) - start);
}

int coldStart(const fs::path& dir, int connects, int probes, int seconds) {
  TestSupport::SilentPeer authority;
  auto clock = std::make_shared<SystemWebClock>();
  auto keys = std::make_shared<AuthorityKeys>(authority.HttpsUrl(), Core::Logger(), clock);
  WebApplicationSettings appSettings;
  appSettings.WebRoot = dir / "wwwroot";
  const auto app = Load::MakeGameConnectApp(dir / "cold", keys, clock, appSettings).App;
  HttpServerOptions options;  // the host's pools: 4 workers, 8 for token checks, 2 for the login's calls
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, app, Core::Logger());
  server.start();

  const std::string token = Crypto::Base64UrlEncode(R"({"alg":"RS256","kid":"silent"})") + "." +
                            Crypto::Base64UrlEncode(R"({"sub":"x"})") + "." + Crypto::Base64UrlEncode("signature");
  std::mutex mutex;
  Figures connectTimes;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connects; ++c) {
    clients.emplace_back([&, c] {
      const auto start = Clock::now();
      TestSupport::RequestFrom(server.port(), "127.0.4." + std::to_string(c + 1), TestSupport::GameConnectRequest(token));
      std::lock_guard lock(mutex);
      connectTimes.add(msSince(start));
      answered.fetch_add(1);
    });
  }
  if (!authority.WaitAccepted(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the key fetch never began\n");
    return 1;
  }
  Figures probeTimes;
  std::atomic<int> failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> probers;
  for (int p = 0; p < probes; ++p) {
    probers.emplace_back([&, p] {
      for (int i = 0; answered.load() < connects && Clock::now() < until; ++i) {
        const std::string path = (i + p) % 2 == 0 ? "/api/setup/status" : "/app.js";
        const auto start = Clock::now();
        const int status = TestSupport::RequestFrom(server.port(), "127.0.0.1",
                                                    "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::lock_guard lock(mutex);
        probeTimes.add(msSince(start));
        if (status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : probers) t.join();
  const int waiting = connects - answered.load();
  keys->Cancel();
  for (auto& t : clients) t.join();
  server.stop();
  std::printf("cold start: %d game connects while the authority never answers the key fetch\n", connects);
  std::printf("  connects p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d still waiting when the probes ended)\n",
              connectTimes.at(0.5), connectTimes.at(0.99), connectTimes.at(1.0), waiting);
  std::printf("  %zu probes (setup status, a static file), %d not 200: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              probeTimes.ms.size(), failures.load(), probeTimes.at(0.5), probeTimes.at(0.99), probeTimes.at(1.0));
  return failures.load() == 0 ? 0 : 1;
}

int callbacks(const fs::path& dir, int loops, int seconds) {
  TestSupport::SilentPeer authority;
  auto clock = std::make_shared<SystemWebClock>();
  const TestSupport::SigningKey signer("k");
  auto keys = std::make_shared<AuthorityKeys>(authority.HttpsUrl(), Core::Logger(), clock);
  keys->SetKeySetForTesting(signer.Jwks());  // the keys are held; the token endpoint never answers
  const auto app = Load::MakeGameConnectApp(dir / "callbacks", keys, clock, {}, true).App;
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, app, Core::Logger());
  server.start();
  const int port = server.port();

  std::atomic<bool> running{true};
  std::mutex mutex;
  std::map<int, int> callbackStatuses;
  std::vector<std::thread> attackers;
  for (int a = 0; a < loops; ++a) {
    attackers.emplace_back([&, a] {
      const std::string from = "127.0.7." + std::to_string(a + 1);
      std::string state;
      std::string cookie;
      while (running.load()) {
        if (state.empty()) {
          const auto login = Halyard::TestSupport::ExchangeFrom(port, from, "GET /api/auth/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                                                std::chrono::seconds(30));
          state = between(login, "state=", "&\r\n");
          cookie = between(login, "Set-Cookie: ", ";\r\n");
          if (state.empty()) {  // held to the login rate: wait a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
          }
        }
        const auto answer = Halyard::TestSupport::ExchangeFrom(port, from,
                                     "GET /api/auth/callback?code=c&state=" + state + " HTTP/1.1\r\nHost: localhost\r\nCookie: " +
                                         cookie + "\r\nConnection: close\r\n\r\n",
                                     std::chrono::seconds(30));
        const int status = answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
        {
          std::lock_guard lock(mutex);
          ++callbackStatuses[status];
        }
        if (status != 503) state.clear();  // the state was spent (or the call refused at once)
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the callbacks fill what they may

  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  Figures connectTimes;
  int notAdmitted = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; Clock::now() < until; ++i) {
    const auto sub = Core::Guid::newGuid();
    const auto token = signer.Sign(R"({"iss":")" + keys->Authority() + R"(","aud":"gameserver-api","exp":)" +
                                   std::to_string(exp) + R"(,"sub":")" + sub.toString() +
                                   R"(","name":"New","scope":"gameserver:connect"})");
    const auto start = Clock::now();
    const int status = TestSupport::RequestFrom(port, "127.0.8." + std::to_string(1 + i % 250), TestSupport::GameConnectRequest(token));
    connectTimes.add(msSince(start));
    if (status != 200) ++notAdmitted;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  running = false;
  keys->Cancel();
  for (auto& t : attackers) t.join();
  server.stop();
  std::printf("callbacks: %d anonymous callback loops against a token endpoint that never answers\n", loops);
  std::printf("  %zu game connects of new players, %d not 200: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              connectTimes.ms.size(), notAdmitted, connectTimes.at(0.5), connectTimes.at(0.99), connectTimes.at(1.0));
  std::printf("  callback answers:");
  for (const auto& [status, count] : callbackStatuses) std::printf(" %d x%d", status, count);
  std::printf("\n");
  return notAdmitted == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int connects = 20;
  int probes = 2;
  int loops = 16;
  int seconds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--connects") == 0) connects = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--probes") == 0) probes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--callbacks") == 0) loops = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  const auto dir = fs::temp_directory_path() / ("hly-outside-load-" + Core::Guid::newGuid().toString());
  fs::create_directories(dir / "wwwroot");
  fs::create_directories(dir / "cold");
  fs::create_directories(dir / "callbacks");
  std::ofstream(dir / "wwwroot" / "app.js") << "console.log(1)";
  int rc = coldStart(dir, connects, probes, seconds);
  rc |= callbacks(dir, loops, seconds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
