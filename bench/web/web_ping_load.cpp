// /ping under load: the web host (HttpServer + WebApplication) against a minimal Beast server that
// answers "pong" on as many I/O threads, both driven by wrk with keep-alive connections.
//   web_ping_load [--seconds N] [--connections C] [--threads T]
// Prints requests/s and p99 latency of each and the ratios. Without wrk on the PATH it says so and
// ends successfully (the CTest smoke run then only checks that both servers answer).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
 public:
  explicit MinimalSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, self->request_.version());
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->keep_alive(self->request_.keep_alive());
      res->body() = "pong";
      res->prepare_payload();
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec2, std::size_t) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

class MinimalServer {
 public:
  explicit MinimalServer(int threads) : ioc_(threads), acceptor_(asio::make_strand(ioc_)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~MinimalServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<MinimalSession>(std::move(s))->read();
      }
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct WrkResult {
  double requestsPerSecond = 0;
  double p99Ms = 0;
};

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

std::optional<WrkResult> runWrk(int port, int seconds, int connections, int threads) {
  const std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s --latency http://127.0.0.1:" + std::to_string(port) + "/ping 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requestsPerSecond = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99Ms = toMs(std::stod(m[1]), m[2]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int connections = 64;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::atoi(argv[i + 1]);
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  auto app = std::make_shared<Halyard::Web::WebApplication>(Halyard::Web::WebApplicationSettings{}, Halyard::Core::Logger(),
                                                            std::make_shared<Halyard::Web::SystemWebClock>());
  app->Map({"GET"}, "/ping", [](Halyard::Web::RequestContext& c) { c.Response.setText(200, "pong", "text/plain; charset=utf-8"); })
      .AllowAnonymous()
      .RunInline();
  Halyard::Web::HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  options.ioThreads = threads;
  Halyard::Web::HttpServer ours(options, app, Halyard::Core::Logger());
  ours.start();
  MinimalServer minimal(threads);

  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk is not installed: no figures (apt-get install wrk)\n");
    return 0;
  }
  const auto base = runWrk(minimal.port(), seconds, connections, threads);
  const auto web = runWrk(ours.port(), seconds, connections, threads);
  if (!base || !web) {
    std::printf("wrk failed\n");
    return 1;
  }
  std::printf("minimal Beast: %.0f requests/s, p99 %.3f ms\n", base->requestsPerSecond, base->p99Ms);
  std::printf("web host:      %.0f requests/s, p99 %.3f ms\n", web->requestsPerSecond, web->p99Ms);
  std::printf("ratio: %.2fx requests/s, %.2fx p99 (%d connections, %d threads, %d s)\n",
              web->requestsPerSecond / base->requestsPerSecond, base->p99Ms > 0 ? web->p99Ms / base->p99Ms : 0.0,
              connections, threads, seconds);
  ours.stop();
  return 0;
}
