// The web host as an attacker tries it, over loopback, in three rounds:
//  1. readers: --readers connections ask for a large save (--save-mib) and never read the answer;
//     the process's RSS against its idle figure;
//  2. flood: a child process attempts --flood idle connections from --addresses loopback addresses;
//     meanwhile /ping is asked once every 10 ms from another address: its p99 and the process's CPU;
//  3. uploads: --uploads anonymous clients each send a 30 MB body to a route that takes none and to
//     one that needs a login; the process's peak RSS against before.
//   web_attack_load [--readers N] [--save-mib M] [--flood N] [--addresses A] [--uploads N] [--seconds S]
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

#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

int connectFrom(const char* from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  int readers = 200;
  int saveMiB = 29;
  int flood = 20'000;
  int addresses = 100;
  int uploads = 20;
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--readers") readers = v;
    if (a == "--save-mib") saveMiB = v;
    if (a == "--flood") flood = v;
    if (a == "--addresses") addresses = std::max(1, v);
    if (a == "--uploads") uploads = v;
    if (a == "--seconds") seconds = std::max(1, v);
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
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
