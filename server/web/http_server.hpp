// The HTTP/1.1 listener of the web host: plain HTTP with keep-alive on a few I/O threads; handlers
// that may block on the database run on a bounded worker pool, those that may wait on an outside
// service (the authority's keys, a token exchange) on a pool of their own, quick ones on the I/O
// thread. The wire library stays inside http_server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/http_message.hpp"

namespace Halyard::Web {

class IHttpHandler {
 public:
  virtual ~IHttpHandler() = default;
  // True when the request is answered without blocking, so the I/O thread may run it.
  virtual bool answersInline(const HttpRequest& /*request*/) const { return false; }
  // True when the request may wait on an outside service: it runs on the outside pool.
  virtual bool waitsOnOutside(const HttpRequest& /*request*/) const { return false; }
  // Asked with the headers alone (no body yet): true when the request's body is to be spooled to a
  // file while it arrives and handed over as `bodyFile`, rather than held in memory.
  virtual bool streamsBody(const HttpRequest& /*request*/) const { return false; }
  // Asked on a worker, for a request whose body streams, once its headers are in and before any of
  // its body is read or "100 Continue" is sent: the checks that need no body (login, rights). False
  // refuses the request with `response`, and the connection closes without the body being read.
  virtual bool admitsBody(HttpRequest& /*request*/, HttpResponse& /*response*/) { return true; }
  // Fills the answer. An exception that escapes is logged and answered 500 without a body.
  virtual void handle(HttpRequest& request, HttpResponse& response) = 0;
};

struct HttpServerOptions {
  // "*" or "0.0.0.0": every address (dual-stack where possible); "localhost" or "127.0.0.1": both
  // loopback addresses; anything else: one IPv4 or IPv6 address.
  std::string listenAddress = "*";
  std::uint16_t port = 0;  // 0: any free port (tests)
  int ioThreads = 2;
  int workerThreads = 4;
  int outsideThreads = 8;
  std::size_t headerLimit = 16 * 1024;
  std::uint64_t bodyLimit = 30'000'000;  // larger bodies are answered 413 and never handled
  // Reading one request's headers, or a held body whole; a spooled body may take longer as long as
  // it never stalls this long.
  std::chrono::milliseconds readTimeout{30'000};
  // Where spooled bodies are written, as nameless files; empty: the system's temporary folder.
  std::string spoolDirectory;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, std::shared_ptr<IHttpHandler> handler, Core::Logger logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and begins serving. Raises IOException with the reason when an address is no IP address
  // or cannot be bound.
  void start();
  // Closes the listeners, ends the connections and joins the threads. Idempotent.
  void stop();
  // The bound port (the configured one, or the one the system chose for 0).
  std::uint16_t port() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard::Web
