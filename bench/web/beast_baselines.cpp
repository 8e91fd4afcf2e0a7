/*
 * Runs three small loopback servers on ports the system picks: one answers with a fixed text, one
 * sends a file, one streams published bytes to its connections. The first and last are
 * asynchronous, with handlers that hold a shared pointer to their connection and so keep it alive
 * while an operation is pending. The file server instead blocks on one thread. Each starts its
 * threads in its constructor and joins them in its destructor. The public classes at the end only
 * forward to these, which keeps Beast and Asio types out of the header.
 */
#include "bench/web/beast_baselines.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace Halyard::Web::Bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace Baselines {

// Has no owner but its pending handler. On an error no new operation starts, the last shared
// pointer goes, and the socket closes with it.
class PingSession : public std::enable_shared_from_this<PingSession> {
 public:
  explicit PingSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    // Each request is read into an empty message, while buffer_ is kept because it may already
    // hold the start of the next one.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, self->request_.version());
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->keep_alive(self->request_.keep_alive());
      res->body() = "pong";
      res->prepare_payload();
      // The handler holds res because the write refers to it until it completes.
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

class PingServer {
 public:
  explicit PingServer(int threads) : ioc_(threads), acceptor_(asio::make_strand(ioc_)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Queued before the threads start, since run() returns at once when there is no work.
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~PingServer() {
    // Ends run() without waiting for open sessions; their handlers are dropped when ioc_ is
    // destroyed, after the join.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // Every socket gets its own strand, so the handlers of one session do not overlap although the
    // threads share ioc_.
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        // Turns off Nagle's algorithm, which could hold back small answers.
        s.set_option(tcp::no_delay(true));
        std::make_shared<PingSession>(std::move(s))->read();
      }
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

class FileServer {
 public:
  explicit FileServer(fs::path file)
      : file_(std::move(file)), acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Started in the body, when every member, including stopping_ declared after it, is
    // initialized.
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    // Set before the connection below, which wakes the blocking accept so that serve sees the flag
    // and returns. The flag is read only between connections, so clients must have closed theirs
    // or the join waits for them.
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::flat_buffer buffer;
      // Serves requests on one connection until a read or write fails, which includes the client
      // closing it. The buffer lives outside the loop to carry over bytes read past a request.
      while (true) {
        http::request<http::empty_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        http::file_body::value_type body;
        // Opened anew for each request, as the body is moved into the response.
        body.open(file_.c_str(), beast::file_mode::scan, ec);
        if (ec) break;
        http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                                 std::make_tuple(http::status::ok, request.version())};
        response.set(http::field::content_type, "application/vnd.halyard.stored");
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) break;
      }
    }
  }

  fs::path file_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Two locks of a kind: mutex_ guards connections_, while a connection's queue is touched only on
// its strand.
class Fanout {
 public:
  explicit Fanout(int clients) : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), clients_(clients) {
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Fanout() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connected() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  void publish(const std::string& bytes) {
    // One copy serves every connection and lives until the last has written it.
    auto shared = std::make_shared<const std::string>(bytes);
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      asio::post(c->strand, [c, shared] {
        c->queue.push_back(shared);
        // The piece being written stays at the front, so a size of 1 means no write is running;
        // otherwise the running one goes on to this piece.
        if (c->queue.size() == 1) write(c);
      });
    }
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), strand(socket.get_executor()) {}
    tcp::socket socket;
    asio::strand<asio::any_io_executor> strand;
    std::deque<std::shared_ptr<const std::string>> queue;
    char request[4096];
  };
  static void write(std::shared_ptr<Connection> c) {
    asio::async_write(c->socket, asio::buffer(*c->queue.front()), asio::bind_executor(c->strand, [c](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      // Removed only now because the buffer pointed into it. Appending to the deque meanwhile
      // leaves the front in place.
      c->queue.pop_front();
      if (!c->queue.empty()) write(c);
    }));
  }
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket));
      // Whatever arrives first counts as the request and is not parsed.
      c->socket.async_read_some(asio::buffer(c->request), [this, c](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        static const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The head is queued before the connection joins connections_, so no published piece can
        // precede it.
        asio::post(c->strand, [this, c] {
          c->queue.push_back(std::make_shared<const std::string>(head));
          write(c);
          std::lock_guard lock(mutex_);
          connections_.push_back(c);
        });
      });
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int clients_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace Baselines

BeastPingServer::BeastPingServer(int threads) : impl_(std::make_unique<Baselines::PingServer>(threads)) {}
// Defined here, where the implementation type is complete, as unique_ptr needs for deleting it.
BeastPingServer::~BeastPingServer() = default;
int BeastPingServer::port() const { return impl_->port(); }

BeastFileServer::BeastFileServer(fs::path file) : impl_(std::make_unique<Baselines::FileServer>(std::move(file))) {}
BeastFileServer::~BeastFileServer() = default;
int BeastFileServer::port() const { return impl_->port(); }

BeastFanout::BeastFanout(int clients) : impl_(std::make_unique<Baselines::Fanout>(clients)) {}
BeastFanout::~BeastFanout() = default;
int BeastFanout::port() const { return impl_->port(); }
std::size_t BeastFanout::connected() { return impl_->connected(); }
void BeastFanout::publish(const std::string& bytes) { impl_->publish(bytes); }

}  // namespace Halyard::Web::Bench
