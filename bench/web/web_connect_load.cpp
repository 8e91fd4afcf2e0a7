// Game connect under load: 32 clients (each from its own loopback address, so each has its own
// rate-limit window of 10 a minute) post game tokens to /api/game/connect on our HTTP server while
// another connection holds the database's write lock for a second, as a login's callback may.
//   web_connect_load [--clients N]
// Prints the answers by status and the p50 and p99 latency; exits 1 when any answer is 500.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/guid.hpp"
#include "bench/web/game_connect_app.hpp"
#include "server/web/http_server.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/support/silent_peer.hpp"

using namespace Halyard;
using namespace Halyard::Web;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A game token for `sub`, valid for an hour.
std::string token(const TestSupport::SigningKey& key, const Core::Guid& sub) {
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  return key.Sign(R"({"iss":"https://authority.example","aud":"gameserver-api","exp":)" + std::to_string(exp) +
                  R"(,"sub":")" + sub.toString() + R"(","name":"Load","scope":"gameserver:connect"})");
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  const auto dir = fs::temp_directory_path() / ("hly-connect-load-" + Core::Guid::newGuid().toString());
  fs::create_directories(dir);
  auto clock = std::make_shared<SystemWebClock>();
  const TestSupport::SigningKey signer("k");
  auto keys = std::make_shared<AuthorityKeys>("https://authority.example", Core::Logger(), clock);
  keys->SetKeySetForTesting(signer.Jwks());
  const auto [settings, app, services] = Load::MakeGameConnectApp(dir, keys, clock);
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, app, Core::Logger());
  server.start();

  std::vector<std::string> tokens;
  for (int i = 0; i < clients; ++i) tokens.push_back(token(signer, Core::Guid::newGuid()));

  // A login's callback holding the write lock for a second, from 100 ms into the run.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Data::SqliteConnection connection(settings);
    connection.ExecuteScript("BEGIN IMMEDIATE; INSERT INTO Settings (Key, Value) VALUES ('load.lock', 'x');");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    connection.ExecuteScript("COMMIT;");
  });

  std::mutex mutex;
  std::vector<double> latencies;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string source = "127.0.1." + std::to_string(c + 1);
      for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        const int status = TestSupport::RequestFrom(server.port(), source, TestSupport::GameConnectRequest(tokens[static_cast<std::size_t>(c)]));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard lock(mutex);
        latencies.push_back(ms);
        ++statuses[status];
      }
    });
  }
  for (auto& t : threads) t.join();
  holder.join();
  server.stop();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  std::printf("game connect, %d clients x 10, write lock held 1 s\n", clients);
  for (const auto& [status, count] : statuses) std::printf("  status %d: %d\n", status, count);
  std::printf("  p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5), at(0.99), latencies.back());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return statuses.count(500) || statuses.count(0) ? 1 : 0;
}
