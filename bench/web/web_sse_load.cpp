// Log events to 100 stream subscribers: our web host's event stream (HttpServer, WebApplication
// and the log stream body) against a minimal Beast server that writes the same event bytes to as
// many connections. Both are driven the same way: events are logged in batches that fit the
// subscriber channels, and each batch is timed until every client has read it.
//   web_sse_load [--clients N] [--events E]
// Prints events/s delivered (events × clients / time) for each and the ratio. A batch that does not
// reach every client in time ends the run with the shortfall: the channels drop their oldest events
// when full, so a client once behind would otherwise never catch up and every later batch would sit
// out the whole wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/beast_baselines.hpp"
#include "server/relay/server_logging.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/stream_json.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using Clock = std::chrono::steady_clock;

namespace {

// Half a subscriber channel, so that a batch never makes a channel drop.
constexpr int kBatch = Relay::AdminPanelLogBuffer::kDefaultSubscriberChannelCapacity / 2;
constexpr auto kBatchWait = std::chrono::seconds(30);

Core::LogEvent logEvent(int i) {
  Core::LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = Core::LogLevel::Information;
  e.messageTemplate = "Player joined the relay, event number " + std::to_string(i);
  return e;
}

// One reading client per connection; counts the "data: " events it has read.
class Reader {
 public:
  Reader(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    (void)::send(fd_, request.data(), request.size(), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  long long events() const { return events_.load(); }

 private:
  void run() {
    char buffer[65536];
    std::string carry;
    while (true) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      carry.append(buffer, static_cast<std::size_t>(n));
      std::size_t at = 0;
      long long found = 0;
      while ((at = carry.find("\n\n", at)) != std::string::npos) {
        at += 2;
        ++found;
      }
      const auto last = carry.rfind("\n\n");
      if (last != std::string::npos) carry.erase(0, last + 2);
      events_ += found;
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<long long> events_{0};
};

template <typename Ready, typename Publish>
double drive(const char* name, int port, int clients, int events, Ready ready, Publish publish) {
  std::vector<std::unique_ptr<Reader>> readers;
  const std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < clients; ++i) readers.push_back(std::make_unique<Reader>(port, request));
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  for (int sent = 0; sent < events;) {
    const int batch = std::min(kBatch, events - sent);
    for (int i = 0; i < batch; ++i) publish(sent + i);
    sent += batch;
    // Sleeps rather than spins: the driver must not take a core from the server it measures.
    const auto deadline = Clock::now() + kBatchWait;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      while (readers[i]->events() < sent) {
        if (Clock::now() >= deadline) {
          std::fprintf(stderr, "%s: client %zu has %lld of %d events after %lld s; giving up\n", name, i,
                       readers[i]->events(), sent, static_cast<long long>(kBatchWait.count()));
          std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(events) * clients / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100;
  int events = 20'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
  }

  // Ours: the log stream body behind the web application on the HTTP server.
  auto buffer = std::make_shared<Relay::AdminPanelLogBuffer>(Relay::AdminPanelLogBuffer::kDefaultHistoryCapacity,
                                                             Relay::AdminPanelLogBuffer::kDefaultSubscriberChannelCapacity);
  auto app = std::make_shared<WebApplication>(WebApplicationSettings{}, Core::Logger(), std::make_shared<SystemWebClock>());
  app->Map({"GET"}, "/stream", [buffer](RequestContext& c) {
       c.Response.status = 200;
       c.Response.headers.set("Content-Type", "text/event-stream");
       c.Response.headers.set("Cache-Control", "no-cache");
       c.Response.stream = TerminalEndpoints::CreateLogStream(buffer);
     }).AllowAnonymous();
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  options.ioThreads = 2;
  HttpServer server(options, app, Core::Logger());
  server.start();
  const double ours = drive(
      "web host", server.port(), clients, events, [&] { return buffer->SubscriberCount() == static_cast<std::size_t>(clients); },
      [&](int i) { buffer->emit(logEvent(i)); });
  server.stop();

  // Baseline: the same bytes per event, framed the same way.
  Bench::BeastFanout beast(clients);
  const double base = drive(
      "beast", beast.port(), clients, events, [&] { return beast.connected() == static_cast<std::size_t>(clients); },
      [&](int i) {
        const auto json = StreamJson::Entry(Relay::AdminPanelLogBuffer::ToEntry(logEvent(i)));
        const std::string event = "data: " + json + "\n\n";
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        beast.publish(size + event + "\r\n");
      });
  std::printf("event stream, %d clients, %d events\n", clients, events);
  std::printf("  web host: %.0f events/s\n  beast:    %.0f events/s\n  ratio:    %.2f\n", ours, base, ours / base);
  return 0;
}
