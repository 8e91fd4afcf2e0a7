// /ping under load: the web host (HttpServer + WebApplication) against a minimal Beast server that
// answers "pong" on as many I/O threads, both driven by wrk with keep-alive connections.
//   web_ping_load [--seconds N] [--connections C] [--threads T]
// Prints requests/s and p99 latency of each and the ratios. Without wrk on the PATH it says so and
// ends successfully (the CTest smoke run then only checks that both servers answer).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/beast_baselines.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"

namespace {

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
  Halyard::Web::Bench::BeastPingServer minimal(threads);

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
