/*
 * Runs a small HTTP server on the loopback address that records each request and answers it as the
 * test's responder decides. One thread accepts connections and starts a thread for each; they
 * share the request, socket and thread lists under one mutex, with a condition variable that
 * announces new requests and shutdown. Stop sets a flag, wakes the blocked threads and joins them,
 * and the destructor calls it.
 */
#include "tests/master/fake_master_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Halyard::Master::Testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeMasterServer::Impl {
  Responder responder;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  void serve(std::shared_ptr<tcp::socket> socket) {
    // Lives across requests, because a read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        // Throws when the peer closes or Stop shuts the socket down, which ends the loop through
        // the catch below.
        http::read(*socket, buffer, request);
        RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                                 std::string(request[http::field::content_type]),
                                 std::string(request["x-hly-server-id"]), request.body(),
                                 std::chrono::steady_clock::now()};
        std::size_t index;
        {
          std::lock_guard lock(mutex);
          index = requests.size();
          requests.push_back(recorded);
        }
        changed.notify_all();
        // Called without the mutex, so the responder may call Requests(), but several connections
        // can run it at the same time. index counts requests over all connections, from 0.
        const ScriptedAnswer answer = responder(recorded, index);
        if (answer.Stall) {
          std::unique_lock lock(mutex);
          // A stalled request gets no answer; the thread sleeps here until Stop sets the flag.
          changed.wait(lock, [&] { return stopping.load(); });
          return;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.Status), request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = answer.Body;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(*socket, response);
        if (!request.keep_alive()) return;
      }
    } catch (const std::exception&) {
    }
  }
};

FakeMasterServer::FakeMasterServer(Responder responder) : impl_(std::make_unique<Impl>()) {
  impl_->responder = std::move(responder);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      if (impl->stopping) return;
      if (ec) continue;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(socket);
      impl->threads.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

FakeMasterServer::~FakeMasterServer() { Stop(); }

int FakeMasterServer::Port() const { return impl_->port; }

std::vector<RecordedRequest> FakeMasterServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeMasterServer::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs with the mutex held, so calling Requests() or WaitFor from it would
  // deadlock. The result is false if it still does not hold at the limit.
  return impl_->changed.wait_for(lock, limit, [&] { return pred(impl_->requests); });
}

void FakeMasterServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->changed.notify_all();
  // Unblock the accept with one connection of our own, and every read by shutting its socket down.
  try {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)));
  } catch (const std::exception&) {
  }
  // Joined before the lists are processed, so no socket or thread can be added to them afterwards.
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
    // Moved out so that the joins run without the mutex, which a stalled thread needs in order to
    // wake up.
    threads.swap(impl_->threads);
  }
  // A stalled thread may have read the flag as false just before the first notify and missed it.
  // Since Stop has held the mutex in between, that thread is by now waiting and gets this one.
  impl_->changed.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace Halyard::Master::Testing
