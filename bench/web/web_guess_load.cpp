// The web host's guessing and holding limits as an attacker tries them, over loopback, against the
// host's own routes:
//  1. pin: --pin-guesses wrong set-up PINs tried in order (000000, 000001, ...), --pin-per-address from
//     each loopback address before the next, by --pin-clients clients at once: how many were
//     answered, refused by the per-address limit, and whether the PIN was ever found;
//  2. streams: --stream-logins panel logins with terminal.access each ask for --streams-per-login log
//     streams (a 1,000-line history each) from --stream-addresses addresses and keep what they get,
//     reading what comes; meanwhile /ping is asked on a new connection every 10 ms from another
//     address: its p99, and the process's RSS against its idle figure;
//  3. passwords: --passwords game connects with one player token and a wrong server password each,
//     from --password-addresses addresses, logged through the program's rolling file sink: how many
//     were refused by the budget and the bytes of log they wrote.
//   web_guess_load [--pin-guesses N] [--pin-per-address K] [--pin-clients C] [--stream-logins L]
//                  [--streams-per-login S] [--stream-addresses A] [--seconds S] [--passwords N]
//                  [--password-addresses A]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/game_connect_app.hpp"
#include "bench/web/raw_loopback.hpp"
#include "server/core/guid.hpp"
#include "server/core/logging/rolling_file_sink.hpp"
#include "server/relay/server_logging.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/data/unit_of_work.hpp"
#include "server/web/http_server.hpp"
#include "tests/support/signing_key.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Halyard::Bench::sendAll;

// Takes a std::string because callers build their source addresses with address(). They treat a
// negative result as a failed connect.
int connectFrom(const std::string& from, std::uint16_t port) { return Halyard::Bench::connectFrom(from.c_str(), port); }

// Scans the process status for its VmRSS line. atol skips the padding after the six-character
// label and stops at the unit. Returns 0 when there is no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One answer with a Content-Length body (or none) read whole: its status, 0 when the connection ended.
int readAnswer(int fd, bool* closes = nullptr) {
  // Bytes pile up here across reads, since the head and the body may arrive in pieces. Each pass
  // searches the whole text again.
  std::string got;
  char buffer[4096];
  while (true) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = got.find("Content-Length: ");
      // A Content-Length found beyond the blank line belongs to the body, so it counts as no
      // length, and the answer ends with its head. The 16 skips the header's name, colon and
      // space.
      const auto size = length == std::string::npos || length > end ? 0 : std::atoi(got.c_str() + length + 16);
      // The 4 is the blank line itself. With the head ending at 100 and a length of 20, the answer
      // is whole at 124 bytes.
      if (got.size() >= end + 4 + static_cast<std::size_t>(size)) break;
    }
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // A close or an error before the answer is whole gives 0 and leaves closes untouched, so
    // callers must set it beforehand.
    if (n <= 0) return 0;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  if (closes) *closes = got.find("Connection: close") != std::string::npos;
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, so a shorter text has no full
  // status.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// A new connection for one /ping; the time to its answer, or a negative number when turned away.
double pingFresh(const std::string& from, std::uint16_t port) {
  // The clock starts before the connect, so the time covers being accepted as well as being
  // answered.
  const auto start = Clock::now();
  const int fd = connectFrom(from, port);
  if (fd < 0) return -1;
  const bool sent = sendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  const int status = sent ? readAnswer(fd) : 0;
  ::close(fd);
  // Anything but a 200 gives -1, which no real duration can be, so the caller can count failures
  // by sign.
  return status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

std::string address(int base, int i) {
  return "127." + std::to_string(base) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250);
}

// Sorts its own copy, so the caller's order stays. 200 times give index 198, the second largest;
// 100 or fewer give the largest. An empty list gives -1.
double p99(std::vector<double> times) {
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

}  // namespace

// Runs the three parts one after another, each with its own app, server and data folder, so limits
// used up in one don't carry into the next. A part whose count is zero is skipped. rc only ever
// goes from 0 to 1, so one failed part fails the run.
int main(int argc, char** argv) {
  int pinGuesses = 200'000;
  int pinPerAddress = 8;
  int pinClients = 8;
  int streamLogins = 400;
  int streamsPerLogin = 8;
  int streamAddresses = 40;
  int seconds = 10;
  int passwords = 20'000;
  int passwordAddresses = 2'000;
  // Arguments are read in pairs: a last flag without a value is ignored, and so is an unknown flag
  // along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--pin-guesses") pinGuesses = v;
    // At least 1, because the report divides by it and the blocks of guesses are measured in it.
    // The address counts below are held to 1 because they are used as divisors of a remainder.
    if (a == "--pin-per-address") pinPerAddress = std::max(1, v);
    if (a == "--pin-clients") pinClients = std::max(1, v);
    if (a == "--stream-logins") streamLogins = v;
    if (a == "--streams-per-login") streamsPerLogin = v;
    if (a == "--stream-addresses") streamAddresses = std::max(1, v);
    if (a == "--seconds") seconds = std::max(1, v);
    if (a == "--passwords") passwords = v;
    if (a == "--password-addresses") passwordAddresses = std::max(1, v);
  }
  using namespace Halyard;
  using namespace Halyard::Web;
  // The process id keeps two runs at the same time out of each other's folders.
  const auto folder = fs::temp_directory_path() / ("hly-guess-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto clock = std::make_shared<SystemWebClock>();
  // One key signs for the whole run; each part hands its public set to its own AuthorityKeys, so
  // tokens signed here match.
  const TestSupport::SigningKey signer("k");
  int rc = 0;

  // ---- 1. the set-up PIN guessed in order from many addresses ----
  if (pinGuesses > 0) {
    auto keys = std::make_shared<AuthorityKeys>("https://authority.example", Core::Logger(), clock);
    keys->SetKeySetForTesting(signer.Jwks());
    fs::create_directories(folder / "pin");
    const auto made = Load::MakeGameConnectApp(folder / "pin", keys, clock);
    auto& pins = *made.Services->SetupPins;
    std::atomic<int> redrawn{0};
    // Registered before the server starts, so a redraw caused by the first requests is counted
    // too. The counter is declared before the server and so outlives it.
    pins.OnRedrawn([&](const std::string&) { redrawn.fetch_add(1); });
    HttpServerOptions options;
    options.listenAddress = "127.0.0.1";
    HttpServer server(options, made.App, Core::Logger());
    server.start();
    // Hands out block numbers, not single guesses: each fetch_add gives one client a block that no
    // other client gets.
    std::atomic<int> next{0};
    std::atomic<int> wrong{0}, limited{0}, found{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < pinClients; ++c) {
      clients.emplace_back([&] {
        // Each client takes the next address and its run of candidates.
        for (int block = next.fetch_add(1); block * pinPerAddress < pinGuesses; block = next.fetch_add(1)) {
          // Every 62,500 blocks the second part of the address moves on, since address() would
          // repeat itself: block 62,500 comes from 127.65.0.1. The default 200,000 guesses at 8
          // each need 25,000 blocks and stay within 127.64.
          int fd = connectFrom(address(64 + block / 62'500, block % 62'500), server.port());
          // The second test cuts the last block short: with 20 guesses at 8 per address, block 2
          // tries 16 to 19 and stops.
          for (int k = 0; k < pinPerAddress && block * pinPerAddress + k < pinGuesses; ++k) {
            char pin[8];
            // The remainder keeps the number to six digits, so it fits the buffer with its
            // terminator; past a million guesses the candidates start again at 000000.
            std::snprintf(pin, sizeof pin, "%06d", (block * pinPerAddress + k) % 1'000'000);
            const std::string body = std::string(R"({"pin":")") + pin + R"("})";
            const std::string request = "POST /api/setup/verify-pin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            bool closes = false;
            // A failed connect, a failed send and an answer cut short all become status 0 and are
            // counted as other.
            const int status = fd >= 0 && sendAll(fd, request) ? readAnswer(fd, &closes) : 0;
            if (status == 200) found.fetch_add(1);
            else if (status == 403) wrong.fetch_add(1);
            else if (status == 429) limited.fetch_add(1);
            else failed.fetch_add(1);
            // When the server ended the connection or said it would, the next guess needs a new
            // one. It comes from the same address, so that address's limit goes on counting.
            if (status == 0 || closes) {
              if (fd >= 0) ::close(fd);
              fd = connectFrom(address(64 + block / 62'500, block % 62'500), server.port());
            }
          }
          if (fd >= 0) ::close(fd);
        }
      });
    }
    // The counters are read only after every client has ended, so the report is final.
    for (auto& t : clients) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    server.stop();
    // The number of addresses is rounded up so that a short last block counts: 20 guesses at 8
    // each come from 3 addresses.
    std::printf("pin: %d in-order guesses, %d from each of %d addresses, in %.1f s: %d compared and wrong (403), %d refused "
                "uncompared by the budget or the per-address limit (429), %d other; the PIN drawn anew %d times; the PIN "
                "found %d times\n",
                pinGuesses, pinPerAddress, (pinGuesses + pinPerAddress - 1) / pinPerAddress, wall, wrong.load(), limited.load(),
                failed.load(), redrawn.load(), found.load());
    if (found.load() > 0) rc = 1;
  }

  // ---- 2. event streams held by panel logins ----
  if (streamLogins > 0 && streamsPerLogin > 0) {
    auto keys = std::make_shared<AuthorityKeys>("https://authority.example", Core::Logger(), clock);
    keys->SetKeySetForTesting(signer.Jwks());
    fs::create_directories(folder / "streams");
    const auto made = Load::MakeGameConnectApp(folder / "streams", keys, clock);
    auto buffer = std::make_shared<Relay::AdminPanelLogBuffer>(1000, 1024);
    made.Services->Forwarded.LogBuffer = buffer;
    // Filled before the server starts, so the first stream already finds the full history. Each
    // message is close to 200 characters: number 0 has 35 + 1 + 160 = 196.
    for (int i = 0; i < 1000; ++i) {
      Core::LogEvent e;
      e.timestamp = std::chrono::system_clock::now();
      e.level = Core::LogLevel::Information;
      e.messageTemplate = "A line of the kept history, number " + std::to_string(i) + std::string(160, '.');
      buffer->emit(e);
    }
    std::vector<std::string> cookies;
    {
      // The unit and its repositories live in this inner scope, so they are gone before the server
      // starts.
      Data::UnitOfWork unit(std::make_shared<Data::SqliteConnection>(made.Settings));
      Data::UserRepository users(unit);
      Data::PermissionRepository permissions(unit);
      for (int i = 0; i < streamLogins; ++i) {
        const auto id = users.InsertAsync(Core::Guid::newGuid().toString(), "viewer", std::nullopt, false);
        permissions.SetPermissionsAsync(id, {"terminal.access"});
        // No login goes over HTTP: SignIn writes its cookie into a response that is never sent,
        // and only its Set-Cookie header is used.
        HttpRequest request;
        HttpResponse response;
        RequestContext context(*made.App, request, response);
        made.Services->Cookies->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(
                                                   *users.GetByIdAsync(id), permissions.GetPermissionsAsync(id)));
        const auto header = std::string(*response.headers.get("Set-Cookie"));
        // Keeps what comes before the first semicolon, the name and value a client sends back; the
        // attributes after it are for the browser.
        cookies.push_back(header.substr(0, header.find(';')));
      }
    }
    HttpServerOptions options;
    options.listenAddress = "127.0.0.1";
    HttpServer server(options, made.App, Core::Logger());
    server.start();
    // A few answered pings and a short rest come before the idle reading, so what the server
    // allocates on its first requests isn't counted as growth.
    for (int i = 0; i < 20; ++i) pingFresh("127.0.0.3", server.port());
    std::this_thread::sleep_for(500ms);
    // This is the memory of the whole process, so the bench's own threads and buffers count
    // towards the growth as well.
    const long idle = rssKiB();
    // Starts at the idle figure, so the growth reported can't be negative.
    std::atomic<long> peak{idle};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        long now = rssKiB();
        long seen = peak.load();
        // Raises the peak to now unless it is already as high. A failed exchange loads the current
        // peak into seen, and the test runs again.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    // The streams: each asked for, its head read; the kept ones are read on by one thread.
    std::vector<int> kept;
    int ok = 0, tooMany = 0, busy = 0, other = 0;
    std::mutex keptMutex;
    std::vector<std::thread> openers;
    std::atomic<int> nextLogin{0};
    std::atomic<int> okA{0}, tooManyA{0}, busyA{0}, otherA{0};
    // Many at once: a refusal for the login is answered after a pause of a few seconds.
    for (int t = 0; t < 64; ++t) {
      openers.emplace_back([&] {
        for (int login = nextLogin.fetch_add(1); login < streamLogins; login = nextLogin.fetch_add(1)) {
          for (int s = 0; s < streamsPerLogin; ++s) {
            // Requests go round the addresses in turn: with 8 streams per login and 40 addresses,
            // login 0 uses addresses 0 to 7 and login 5 comes back to them.
            const int fd = connectFrom(address(20, (login * streamsPerLogin + s) % streamAddresses), server.port());
            if (fd < 0) {
              otherA.fetch_add(1);
              continue;
            }
            sendAll(fd, "GET /api/admin/logs/stream HTTP/1.1\r\nHost: x\r\nCookie: " + cookies[static_cast<std::size_t>(login)] +
                            "\r\n\r\n");
            // Four bytes more than are read, all zero, so atoi finds an end after the status.
            char head[16] = {};
            // Waits for exactly the 12 bytes of "HTTP/1.1 200"; the rest of the stream is left to
            // the reader thread. Fewer bytes mean the connection ended, and the status becomes 0.
            const auto n = ::recv(fd, head, 12, MSG_WAITALL);
            const int status = n == 12 ? std::atoi(head + 9) : 0;
            if (status == 200) {
              okA.fetch_add(1);
              // The openers add to the list while the reader copies it, so both take this lock. A
              // kept socket isn't closed here: it must stay open for the reader and for the count
              // of held streams.
              std::lock_guard lock(keptMutex);
              kept.push_back(fd);
              continue;
            }
            if (status == 429) tooManyA.fetch_add(1);
            else if (status == 503) busyA.fetch_add(1);
            else otherA.fetch_add(1);
            ::close(fd);
          }
        }
      });
    }
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      std::vector<char> sink(1 << 16);
      while (reading) {
        // The list is built anew each round, so streams opened since the last one are read too.
        // Copying it under the lock and polling outside keeps the openers from waiting on the
        // poll.
        std::vector<pollfd> polls;
        {
          std::lock_guard lock(keptMutex);
          for (const int fd : kept) polls.push_back({fd, POLLIN, 0});
        }
        // The 50 ms limit on the poll lets the loop notice new streams and the end of the run even
        // when no stream has data.
        if (polls.empty() || ::poll(polls.data(), polls.size(), 50) <= 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        for (const auto& p : polls) {
          // What arrives is thrown away; reading it only keeps the receive buffers from filling
          // up. MSG_DONTWAIT keeps one socket from holding up the others.
          if (p.revents & POLLIN) (void)::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
        }
      }
    });
    std::vector<double> times;
    int failures = 0;
    const auto start = Clock::now();
    // The pings run on the main thread while the openers are still at work, so they measure the
    // server both during the rush and with the streams held. Only this thread touches times and
    // failures.
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      const double t = pingFresh("127.0.0.3", server.port());
      if (t < 0) {
        ++failures;
      } else {
        times.push_back(t);
      }
      std::this_thread::sleep_for(10ms);
    }
    // The openers may need longer than the ping period, so the final counts wait for them.
    for (auto& t : openers) t.join();
    ok = okA.load();
    tooMany = tooManyA.load();
    busy = busyA.load();
    other = otherA.load();
    // Taken while the kept sockets are still open and being read; after the closes below it would
    // no longer show what the server held.
    const auto streamsHeld = server.streamCount();
    // The sampler ends only after the last opener, so the peak includes streams opened after the
    // pings stopped.
    sampling = false;
    sampler.join();
    reading = false;
    reader.join();
    std::printf("streams: %d logins asked for %d log streams each from %d addresses: %d open (server cap %zu streams of %zu "
                "connections, %zu open at the end), %d refused for the login (429), %d for the streams in all (503), %d other; "
                "/ping from another address %zu answered, %d failed, p99 %.2f ms; RSS idle %.1f MB, peak %.1f MB (+%.1f MB)\n",
                streamLogins, streamsPerLogin, streamAddresses, ok, server.streamCap(), server.connectionCap(), streamsHeld,
                tooMany, busy, other, times.size(), failures, p99(times), idle / 1024.0, peak.load() / 1024.0,
                (peak.load() - idle) / 1024.0);
    // Fails on any unanswered ping, a p99 of 50 ms or more, or growth of 256 MiB or more (the
    // figures are in KiB). If no ping was answered p99 is -1, but then failures is above zero.
    if (failures > 0 || p99(times) >= 50 || peak.load() - idle >= 256 * 1024) rc = 1;
    // Closed only after the reader has joined, since it polls copies of these descriptors.
    for (const int fd : kept) ::close(fd);
    server.stop();
  }

  // ---- 3. wrong server passwords from one player token ----
  if (passwords > 0) {
    const auto logs = folder / "logs";
    fs::create_directories(logs);
    Core::RollingFileSinkOptions fileOptions;
    fileOptions.path = logs / "server-.log";
    auto file = std::make_shared<Core::RollingFileSink>(fileOptions);
    // The same logger goes to the keys, the app and the server, so whatever they log during the
    // run counts towards the bytes measured at the end.
    const auto logger = Core::LoggerConfiguration().writeTo(file).createLogger();
    auto keys = std::make_shared<AuthorityKeys>("https://authority.example", logger, clock);
    keys->SetKeySetForTesting(signer.Jwks());
    fs::create_directories(folder / "passwords");
    const auto made = Load::MakeGameConnectApp(folder / "passwords", keys, clock, {}, false, logger);
    // The options were made here, for this run, before any request reads them.
    std::const_pointer_cast<Relay::ServerOptions>(made.Services->Forwarded.Server)->Password = "the right one";
    HttpServerOptions options;
    options.listenAddress = "127.0.0.1";
    HttpServer server(options, made.App, logger);
    server.start();
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    // The issuer is taken from keys, so the token names the authority the app was set up with. All
    // senders share this one token, so a budget kept per player sees them as one.
    const auto token = signer.Sign(R"({"iss":")" + keys->Authority() + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) +
                                   R"(,"sub":")" + Core::Guid::newGuid().toString() + R"(","name":"Guesser","scope":"gameserver:connect"})");
    std::atomic<int> next{0};
    std::atomic<int> wrong{0}, budget{0}, other{0};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < 8; ++s) {
      senders.emplace_back([&] {
        for (int i = next.fetch_add(1); i < passwords; i = next.fetch_add(1)) {
          // The defaults spread 20,000 connects over 2,000 addresses, 10 from each, a new
          // connection every time.
          const int fd = connectFrom(address(30, i % passwordAddresses), server.port());
          // A password of the standard Base64 alphabet, a new one each time.
          const std::string guess = "Z3Vlc3M" + std::to_string(100000 + i) + "=";
          const std::string request = "POST /api/game/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nAuthorization: Bearer " +
                                      token + "\r\nX-Server-Password: " + guess + "\r\nConnection: close\r\n\r\n";
          const int status = fd >= 0 && sendAll(fd, request) ? readAnswer(fd) : 0;
          if (fd >= 0) ::close(fd);
          // A 403 means the password was compared, a 429 that the request was turned away.
          // Anything else, an accepted password included, goes to other.
          if (status == 403) wrong.fetch_add(1);
          else if (status == 429) budget.fetch_add(1);
          else other.fetch_add(1);
        }
      });
    }
    for (auto& t : senders) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    server.stop();
    // The order matters: the app writes out its warnings first, then the sink flushes to disk, and
    // only then are the file sizes read. Otherwise the last lines would be missing from the count.
    made.App->FlushWarnings();
    file->flush();
    std::uintmax_t bytes = 0;
    // Adds up every file in the folder, since a rolling sink may have written more than one.
    for (const auto& entry : fs::directory_iterator(logs)) bytes += entry.file_size();
    std::printf("passwords: %d game connects with one token and a wrong password each, from %d addresses, in %.1f s: %d "
                "compared and refused (403), %d refused by the budget or a rate limit (429), %d other; %ju bytes of log\n",
                passwords, passwordAddresses, wall, wrong.load(), budget.load(), other.load(), bytes);
    // With the default 20,000 connects this allows fewer than 50 bytes of log for each on average.
    if (bytes >= 1'000'000) rc = 1;
    file->close();
  }
  std::error_code ec;
  // The error_code form doesn't throw, so a failed clean-up leaves the result as it is.
  fs::remove_all(folder, ec);
  return rc;
}
