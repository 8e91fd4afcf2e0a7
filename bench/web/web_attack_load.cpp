// The web host as an attacker tries it, over loopback, in three rounds:
//  1. readers: --readers connections ask for a large save (--save-mib) and never read the answer;
//     the process's RSS against its idle figure;
//  2. flood: a child process attempts --flood idle connections from --addresses loopback addresses;
//     meanwhile /ping is asked once every 10 ms from another address: its p99 and the process's CPU;
//  3. uploads: --uploads anonymous clients each send a 30 MB body to a route that takes none and to
//     one that needs a login; the process's peak RSS against before;
//  4. held: against the host's own routes, a child process holds --held uploads of a player's save
//     (Content-Length 1,000,000, one byte every 20 s) with one valid game token from --held-addresses
//     addresses, opening a new one for each the server ends; meanwhile /ping is asked on a new
//     connection every 10 ms from another address, and a new player posts a game connect.
//  5. tokens: --refused requests with tokens the host refuses (half to a save under a 4 KiB path, half
//     to game connect, past its rate limit) over kept-alive connections from 8 addresses, logged
//     through the program's rolling file sink: the bytes of log they wrote.
//   web_attack_load [--readers N] [--save-mib M] [--flood N] [--addresses A] [--uploads N] [--seconds S]
//                   [--held N] [--held-addresses A] [--refused N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "bench/web/game_connect_app.hpp"
#include "bench/web/raw_loopback.hpp"
#include "server/core/logging/rolling_file_sink.hpp"
#include "server/core/guid.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"
#include "tests/support/signing_key.hpp"
#include "tests/support/silent_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Halyard::Bench::connectFrom;
using Halyard::Bench::sendAll;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One keep-alive GET /ping; the time to its whole answer, or a negative number on failure.
double pingOnce(int fd) {
  const auto start = Clock::now();
  if (!sendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
  std::string got;
  char buffer[512];
  while (got.find("pong") == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A new connection for one /ping; the time to its answer, or a negative number when the server
// turned it away.
double pingFresh(const char* from, std::uint16_t port, double* connectMs = nullptr) {
  const auto start = Clock::now();
  const int fd = connectFrom(from, port);
  if (fd < 0) return -1;
  if (connectMs) *connectMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double t = pingOnce(fd);
  ::close(fd);
  return t < 0 ? -1 : std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string gameToken(const Halyard::TestSupport::SigningKey& key, const std::string& authority) {
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  return key.Sign(R"({"iss":")" + authority + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) + R"(,"sub":")" +
                  Halyard::Core::Guid::newGuid().toString() + R"(","name":"Load","scope":"gameserver:connect"})");
}

// Round 4, in the child: `count` uploads that never finish, each reopened when the server ends it,
// until `release` is readable. Writes how many were open at first to `ready`.
[[noreturn]] void holdUploads(std::uint16_t port, const std::string& token, int count, int addresses, int ready, int release) {
  const std::string head = "PUT /api/save/PlayerSave HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Length: 1000000\r\n\r\nS";
  struct Held {
    int fd = -1;
    std::string from;
  };
  // The server's sockets came along with the fork: closed, so that the listener ends with the
  // server and a connect after it is refused rather than left waiting on a backlog nobody takes.
  std::vector<int> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2 && fd != ready && fd != release) inherited.push_back(fd);
  }
  for (const int fd : inherited) ::close(fd);
  std::vector<Held> held(static_cast<std::size_t>(count));
  auto open = [&](Held& h) {
    h.fd = connectFrom(h.from.c_str(), port);
    if (h.fd < 0) return;
    if (!sendAll(h.fd, head)) {
      ::close(h.fd);
      h.fd = -1;
      return;
    }
    ::fcntl(h.fd, F_SETFL, ::fcntl(h.fd, F_GETFL) | O_NONBLOCK);
  };
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    held[static_cast<std::size_t>(i)].from = "127.0.9." + std::to_string(1 + i % addresses);
    open(held[static_cast<std::size_t>(i)]);
    opened += held[static_cast<std::size_t>(i)].fd >= 0;
  }
  (void)!::write(ready, &opened, sizeof opened);
  auto lastTrickle = Clock::now();
  while (true) {
    pollfd stop{release, POLLIN, 0};
    if (::poll(&stop, 1, 1000) != 0) break;  // a pass a second: what the server ended is opened again
    const bool trickle = Clock::now() - lastTrickle > 20s;
    if (trickle) lastTrickle = Clock::now();
    for (auto& h : held) {
      if (h.fd >= 0) {
        char buffer[512];
        const auto n = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const bool ended = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // an answer or the end
        if (!ended) {
          if (trickle) (void)::send(h.fd, "S", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
        ::close(h.fd);
        h.fd = -1;
      }
      open(h);
    }
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int readers = 200;
  int saveMiB = 29;
  int flood = 20'000;
  int addresses = 100;
  int uploads = 20;
  int seconds = 10;
  int heldUploads = 10'000;
  int heldAddresses = 40;
  int refusedTokens = 20'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--readers") readers = v;
    if (a == "--save-mib") saveMiB = v;
    if (a == "--flood") flood = v;
    if (a == "--addresses") addresses = std::max(1, v);
    if (a == "--uploads") uploads = v;
    if (a == "--seconds") seconds = std::max(1, v);
    if (a == "--held") heldUploads = v;
    if (a == "--held-addresses") heldAddresses = std::max(1, v);
    if (a == "--refused") refusedTokens = v;
  }
  namespace fs = std::filesystem;
  const auto folder = fs::temp_directory_path() / ("hly-attack-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto save = folder / "player.sav";
  {
    // Written, not sparse: the server reads real pages as it would a real save.
    std::ofstream out(save, std::ios::binary);
    std::string block(1 << 20, 'S');
    for (int i = 0; i < saveMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  using namespace Halyard::Web;
  auto app = std::make_shared<WebApplication>(WebApplicationSettings{}, Halyard::Core::Logger(), std::make_shared<SystemWebClock>());
  app->Map({"GET"}, "/ping", [](RequestContext& c) { c.Response.setText(200, "pong", "text/plain; charset=utf-8"); })
      .AllowAnonymous()
      .RunInline();
  // As the save download does: the file sent from its descriptor.
  app->Map({"GET"}, "/save", [save](RequestContext& c) {
       const int fd = ::open(save.c_str(), O_RDONLY | O_CLOEXEC);
       if (fd < 0) return c.Status(500);
       c.Response.status = 200;
       c.Response.headers.set("Content-Type", "application/octet-stream");
       c.Response.file = std::make_shared<FileBody>(fd, 0, static_cast<std::uint64_t>(fs::file_size(save)));
     })
      .AllowAnonymous();
  app->Map({"POST"}, "/nobody", [](RequestContext& c) { c.Status(200); }).AllowAnonymous();
  app->Map({"PUT"}, "/needs-login", [](RequestContext& c) { c.Status(204); }).AcceptsBody();
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  options.spoolDirectory = folder.string();
  HttpServer server(options, app, Halyard::Core::Logger());
  server.start();
  const auto port = server.port();
  std::printf("connection cap %zu (descriptor limit and %zu configured)\n", server.connectionCap(), options.maxConnections);

  // ---- 1. readers that never read ----
  {
    const int warm = connectFrom("127.0.0.2", port);
    pingOnce(warm);
    ::close(warm);
    std::this_thread::sleep_for(500ms);
    const long idle = rssKiB();
    std::vector<int> fds;
    for (int i = 0; i < readers; ++i) {
      // Spread over addresses so the per-address cap does not turn them away.
      const std::string from = "127.0.1." + std::to_string(1 + i % 200);
      const int fd = connectFrom(from.c_str(), port);
      if (fd < 0) continue;
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sendAll(fd, "GET /save HTTP/1.1\r\nHost: x\r\n\r\n");
      fds.push_back(fd);
    }
    long peak = idle;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, rssKiB());
    }
    std::printf("readers: %zu connections asked for a %d MiB save and read nothing: RSS idle %.1f MB, peak %.1f MB (+%.1f MB)\n",
                fds.size(), saveMiB, idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);
    for (const int fd : fds) ::close(fd);
    for (int i = 0; i < 500 && server.connectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // ---- 2. a flood of idle connections from another process ----
  {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int opened = 0;
      for (int i = 0; i < flood; ++i) {
        const std::string from = "127.0.2." + std::to_string(1 + i % addresses);
        const int fd = connectFrom(from.c_str(), port);
        if (fd >= 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    int opened = 0;
    (void)!::read(ready[0], &opened, sizeof opened);
    // The connections past the caps are taken from the backlog and closed; then the flood is idle.
    std::this_thread::sleep_for(3s);
    const int pinger = connectFrom("127.0.0.3", port);
    std::vector<double> times;
    int failures = 0;
    const double cpuBefore = cpuSeconds();
    const double clientBefore = cpuSeconds(RUSAGE_THREAD);  // this thread is the /ping client
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      const double t = pingOnce(pinger);
      if (t < 0) {
        ++failures;
      } else {
        times.push_back(t);
      }
      std::this_thread::sleep_for(10ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double client = cpuSeconds(RUSAGE_THREAD) - clientBefore;
    const double cpu = cpuSeconds() - cpuBefore - client;
    std::sort(times.begin(), times.end());
    const double p99 = times.empty() ? -1 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    std::printf("flood: %d of %d idle connections opened from %d addresses, %zu held by the server; /ping %zu answers, "
                "%d failed, p50 %.2f ms, p99 %.2f ms; server CPU (the process but its /ping client) %.1f %% of one core\n",
                opened, flood, addresses, server.connectionCount(), times.size(), failures,
                times.empty() ? -1 : times[times.size() / 2], p99, 100.0 * cpu / wall);
    ::close(pinger);
    ::close(release[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    for (int i = 0; i < 1000 && server.connectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // ---- 3. anonymous 30 MB uploads to routes that must not read them ----
  {
    std::this_thread::sleep_for(500ms);
    const long before = rssKiB();
    std::atomic<long> peak{before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        long now = rssKiB();
        long seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    std::atomic<long long> refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < uploads; ++i) {
      senders.emplace_back([&, i] {
        const std::string from = "127.0.3." + std::to_string(1 + i);
        const int fd = connectFrom(from.c_str(), port);
        if (fd < 0) return;
        const std::string path = i % 2 == 0 ? "POST /nobody" : "PUT /needs-login";
        sendAll(fd, path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 30000000\r\n\r\n");
        std::string chunk(64 * 1024, '{');
        for (std::size_t sent = 0; sent < 30'000'000; sent += chunk.size()) {
          if (!sendAll(fd, chunk)) break;
        }
        char answer[64] = {};
        if (::recv(fd, answer, sizeof answer - 1, 0) > 0 &&
            (std::string(answer).find(" 413") != std::string::npos || std::string(answer).find(" 401") != std::string::npos)) {
          ++refused;
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    sampling = false;
    sampler.join();
    std::printf("uploads: %d anonymous 30 MB bodies, %lld refused on their headers (413/401): RSS before %.1f MB, "
                "peak %.1f MB (+%.1f MB)\n",
                uploads, refused.load(), before / 1024.0, peak.load() / 1024.0, (peak.load() - before) / 1024.0);
  }
  server.stop();

  // ---- 4. uploads held open by one login against the host's own routes ----
  int rc = 0;
  {
    auto clock = std::make_shared<SystemWebClock>();
    const Halyard::TestSupport::SigningKey signer("k");
    auto keys = std::make_shared<AuthorityKeys>("https://authority.example", Halyard::Core::Logger(), clock);
    keys->SetKeySetForTesting(signer.Jwks());
    fs::create_directories(folder / "held");
    const auto host = Load::MakeGameConnectApp(folder / "held", keys, clock).App;
    HttpServerOptions hostOptions;
    hostOptions.listenAddress = "127.0.0.1";
    hostOptions.spoolDirectory = folder.string();
    HttpServer held(hostOptions, host, Halyard::Core::Logger());
    held.start();
    const auto heldPort = held.port();
    const auto attacker = gameToken(signer, keys->Authority());
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      holdUploads(heldPort, attacker, heldUploads, heldAddresses, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    int opened = 0;
    (void)!::read(ready[0], &opened, sizeof opened);
    std::this_thread::sleep_for(2s);
    std::vector<double> times;
    std::vector<double> connectTimes;  // of the same pings, to the connection's opening
    int failures = 0;
    std::size_t peakOpen = 0;
    std::size_t peakTransfers = 0;
    // A kept-alive connection opened before: its pings need no accepting.
    const int kept = connectFrom("127.0.0.5", heldPort);
    std::vector<double> keptTimes;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      if (const double k = pingOnce(kept); k >= 0) keptTimes.push_back(k);
      double connectMs = 0;
      const double t = pingFresh("127.0.0.3", heldPort, &connectMs);
      if (t < 0) {
        ++failures;
      } else {
        times.push_back(t);
        connectTimes.push_back(connectMs);
      }
      peakOpen = std::max(peakOpen, held.connectionCount());
      peakTransfers = std::max(peakTransfers, held.transferCount());
      std::this_thread::sleep_for(10ms);
    }
    const auto connectStart = Clock::now();
    const int connect = Halyard::TestSupport::RequestFrom(heldPort, "127.0.0.4",
                                                          Halyard::TestSupport::GameConnectRequest(gameToken(signer, keys->Authority())));
    const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();
    std::sort(times.begin(), times.end());
    const double p99 = times.empty() ? -1 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    ::close(kept);
    std::sort(keptTimes.begin(), keptTimes.end());
    std::sort(connectTimes.begin(), connectTimes.end());
    const double connectP99 =
        connectTimes.empty() ? -1 : connectTimes[std::min(connectTimes.size() - 1, connectTimes.size() * 99 / 100)];
    std::printf("held: %d uploads of one login from %d addresses (%d open at first; server cap %zu, at most %zu open and "
                "%zu in transfer); /ping on new connections %zu answered, %d turned away, p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (p99 %.2f ms of it to connect); on a kept-alive connection %zu answered, p99 %.2f ms; a new "
                "player's game connect %d in %.1f ms\n",
                heldUploads, heldAddresses, opened, held.connectionCap(), peakOpen, peakTransfers, times.size(), failures,
                times.empty() ? -1 : times[times.size() / 2], p99, times.empty() ? -1 : times.back(), connectP99, keptTimes.size(),
                keptTimes.empty() ? -1 : keptTimes[std::min(keptTimes.size() - 1, keptTimes.size() * 99 / 100)], connect, connectMs);
    if (failures > 0 || connect != 200) rc = 1;
    ::close(release[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    held.stop();
  }
  // ---- 5. refused tokens and the log they write ----
  {
    const auto logs = folder / "logs";
    fs::create_directories(logs);
    Halyard::Core::RollingFileSinkOptions fileOptions;
    fileOptions.path = logs / "server-.log";
    auto file = std::make_shared<Halyard::Core::RollingFileSink>(fileOptions);
    const auto logger = Halyard::Core::LoggerConfiguration().writeTo(file).createLogger();
    auto clock = std::make_shared<SystemWebClock>();
    const Halyard::TestSupport::SigningKey signer("k");
    const Halyard::TestSupport::SigningKey forger("k");
    auto keys = std::make_shared<AuthorityKeys>("https://authority.example", logger, clock);
    keys->SetKeySetForTesting(signer.Jwks());
    fs::create_directories(folder / "tokens");
    const auto host = Load::MakeGameConnectApp(folder / "tokens", keys, clock, {}, false, logger).App;
    HttpServerOptions hostOptions;
    hostOptions.listenAddress = "127.0.0.1";
    HttpServer server(hostOptions, host, logger);
    server.start();
    const auto forged = gameToken(forger, keys->Authority());
    const std::string longPath = "/api/save/" + std::string(4096, 'p');
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    constexpr int kSenders = 8;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        const std::string from = "127.0.10." + std::to_string(1 + s);
        int fd = connectFrom(from.c_str(), server.port());
        for (int i = s; i < refusedTokens; i += kSenders) {
          const std::string request = i % 2 == 0
              ? "GET " + longPath + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + forged + "\r\n\r\n"
              : "POST /api/game/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nAuthorization: Bearer " + forged +
                    "\r\n\r\n";
          std::string got;
          char buffer[4096];
          if (sendAll(fd, request)) {
            // Every refusal here has a small body after its headers: read to its end.
            while (true) {
              const auto end = got.find("\r\n\r\n");
              if (end != std::string::npos) {
                const auto length = got.find("Content-Length: ");
                const auto size = length == std::string::npos ? 0 : std::atoi(got.c_str() + length + 16);
                if (got.size() >= end + 4 + static_cast<std::size_t>(size)) break;
              }
              const auto n = ::recv(fd, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              got.append(buffer, static_cast<std::size_t>(n));
            }
          }
          if (got.starts_with("HTTP/1.1 4")) answered.fetch_add(1);
          if (got.find("Connection: close") != std::string::npos || got.empty()) {
            ::close(fd);
            fd = connectFrom(from.c_str(), server.port());
          }
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    server.stop();
    file->flush();
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(logs)) bytes += entry.file_size();
    std::printf("tokens: %d requests with refused tokens (half to a 4 KiB save path, half to game connect), %d refused "
                "(401/429): %ju bytes of log (%.1f bytes a request)\n",
                refusedTokens, answered.load(), bytes, refusedTokens > 0 ? static_cast<double>(bytes) / refusedTokens : 0.0);
    file->close();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return rc;
}
