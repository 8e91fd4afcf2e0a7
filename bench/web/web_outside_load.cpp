// The web host while the authority hangs: 20 game clients post /api/game/connect while the
// authority (a loopback listener that accepts and never answers) holds the key fetch they all wait
// on; meanwhile probe clients ask for /api/setup/status and a static file, one request at a time
// each, until the first connect is answered or the time is up.
//   web_outside_load [--connects N] [--probes N] [--seconds S]
// Prints the probes' p50, p99 and max latency and how many connects were still waiting at the end;
// exits 1 when a probe is not answered 200.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/guid.hpp"
#include "server/web/crypto.hpp"
#include "bench/web/game_connect_app.hpp"
#include "server/web/http_server.hpp"
#include "tests/support/silent_peer.hpp"

using namespace Halyard;
using namespace Halyard::Web;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int connects = 20;
  int probes = 2;
  int seconds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--connects") == 0) connects = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--probes") == 0) probes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  const auto dir = fs::temp_directory_path() / ("hly-outside-load-" + Core::Guid::newGuid().toString());
  fs::create_directories(dir / "wwwroot");
  std::ofstream(dir / "wwwroot" / "app.js") << "console.log(1)";
  TestSupport::SilentPeer authority;
  auto clock = std::make_shared<SystemWebClock>();
  auto keys = std::make_shared<AuthorityKeys>(authority.HttpsUrl(), Core::Logger(), clock);
  WebApplicationSettings appSettings;
  appSettings.WebRoot = dir / "wwwroot";
  const auto app = Load::MakeGameConnectApp(dir, keys, clock, appSettings).App;
  HttpServerOptions options;  // the host's pools: 4 workers, 8 for outside waits
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, app, Core::Logger());
  server.start();

  const std::string token = Crypto::Base64UrlEncode(R"({"alg":"RS256","kid":"silent"})") + "." +
                            Crypto::Base64UrlEncode(R"({"sub":"x"})") + "." + Crypto::Base64UrlEncode("signature");
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connects; ++c) {
    clients.emplace_back([&, c] {
      TestSupport::RequestFrom(server.port(), "127.0.4." + std::to_string(c + 1), TestSupport::GameConnectRequest(token));
      answered.fetch_add(1);
    });
  }
  if (!authority.WaitAccepted(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the key fetch never began\n");
    return 1;
  }

  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> probers;
  for (int p = 0; p < probes; ++p) {
    probers.emplace_back([&, p] {
      for (int i = 0; answered.load() == 0 && Clock::now() < until; ++i) {
        const std::string path = (i + p) % 2 == 0 ? "/api/setup/status" : "/app.js";
        const auto start = Clock::now();
        const int status = TestSupport::RequestFrom(server.port(), "127.0.0.1",
                                                    "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard lock(mutex);
        latencies.push_back(ms);
        if (status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : probers) t.join();
  const int waiting = connects - answered.load();
  keys->Cancel();
  for (auto& t : clients) t.join();
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (latencies.empty()) {
    std::fprintf(stderr, "no probe ran\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  std::printf("setup status and a static file while %d game connects wait on a silent authority\n", connects);
  std::printf("  %zu probes, %d not 200; %d connects still waiting at the end\n", latencies.size(), failures.load(), waiting);
  std::printf("  p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5), at(0.99), latencies.back());
  return failures.load() == 0 ? 0 : 1;
}
