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
  // True when a route anyone may call waits on an outside service (the login's callback): it runs
  // on a small pool of its own, a few at a time, so that such calls never hold the threads token
  // checks run on.
  virtual bool callsOutside(const HttpRequest& /*request*/) const { return false; }
  // Asked with the headers alone (no body yet): true when the request's body is to be spooled to a
  // file while it arrives and handed over as `bodyFile`, rather than held in memory.
  virtual bool streamsBody(const HttpRequest& /*request*/) const { return false; }
  // Asked with the headers alone: the most body the request may carry (the server's own limit caps
  // it); a larger one is answered 413 before any of it is read.
  virtual std::uint64_t bodyLimit(const HttpRequest& /*request*/) const { return UINT64_MAX; }
  // Asked on a worker, for every request that has a body, once its headers are in and before any of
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
  // Routes that call outside for anyone (see IHttpHandler::callsOutside): their threads, and how many
  // such requests may run or wait at once; past that they are answered 503 at once.
  int loginThreads = 2;
  std::size_t loginQueue = 8;
  std::size_t headerLimit = 16 * 1024;
  std::uint64_t bodyLimit = 30'000'000;  // larger bodies are answered 413 and never handled
  // Reading one request's headers, or a held body whole; a spooled body may take longer as long as
  // it never stalls this long.
  std::chrono::milliseconds readTimeout{30'000};
  // Each write of an answer must make progress within this time, or the connection is dropped: an
  // answer nobody reads holds nothing for long.
  std::chrono::milliseconds writeTimeout{30'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keepAliveTimeout{15'000};
  // Connections open at once, in all and from one remote address; past either a new connection is
  // closed at once. The total is lowered further to what the descriptor limit allows.
  std::size_t maxConnections = 10'000;
  std::size_t maxConnectionsPerAddress = 256;
  // Places of the total that connections moving a body (an upload being read, a file being sent)
  // never take, so that new connections always find one; 0: a quarter of the total. A transfer that
  // would take one is answered 503.
  std::size_t reservedPlaces = 0;
  // After the grace time a body (an upload, a file answer) must keep this average rate, or its
  // connection is closed: a client that trickles a byte now and then holds no place for long.
  std::uint64_t minBodyRate = 1024;  // bytes a second; 0: no minimum
  std::chrono::milliseconds bodyRateGrace{10'000};
  // Event streams open at once (each holds its connection for as long as it runs); 0: an eighth of
  // the total. A stream past it is answered 503. A stream ends after its lifetime (the browser comes
  // back through the login again), and is asked every check interval whether it may go on.
  std::size_t maxStreams = 0;
  std::chrono::milliseconds streamLifetime{3'600'000};
  std::chrono::milliseconds streamCheckInterval{60'000};
  // Descriptors left for the program's own files (saves, database, logs) however many connect.
  std::size_t descriptorReserve = 128;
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
  // Connections open now (load programs and tests).
  std::size_t connectionCount() const noexcept;
  // The total cap in force once started: the configured one, or lower where descriptors are short.
  std::size_t connectionCap() const noexcept;
  // The open-file limit the cap was measured against (0: none).
  std::uint64_t descriptorLimit() const noexcept;
  // Connections waiting for their next request: the ones that may be asked to make room (tests).
  std::size_t waitingConnectionCount() const noexcept;
  // Connections moving a body now, and how many may at once (tests and load programs).
  std::size_t transferCount() const noexcept;
  std::size_t transferCap() const noexcept;
  // Event streams open now, and how many may be at once.
  std::size_t streamCount() const noexcept;
  std::size_t streamCap() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard::Web
