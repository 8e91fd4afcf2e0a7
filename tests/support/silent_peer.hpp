// An outside service that hangs: a TCP listener on loopback that accepts every connection and never
// answers (a TLS client waits in its handshake), and a one-shot HTTP request sent from a chosen
// loopback address, so each simulated client has a rate-limit window of its own. Header-only, for
// the tests and the load programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Halyard::TestSupport {

class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stopping_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        held.push_back(fd);
        accepted_.fetch_add(1);
      }
      for (const int fd : held) ::close(fd);
    });
  }
  ~SilentPeer() {
    stopping_.store(true);
    thread_.join();
    ::close(listener_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int Port() const { return port_; }
  std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  bool WaitAccepted(int count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (accepted_.load() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Sends `request` (a whole HTTP/1.1 request with "Connection: close") from `source` to the loopback
// port and reads the answer to its end; the whole answer as text ("" on a transport failure), or
// what had come after `limit`.
inline std::string ExchangeFrom(int port, const std::string& source, const std::string& request,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (true) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The same exchange's status, or 0 on a transport failure or after `limit`.
inline int RequestFrom(int port, const std::string& source, const std::string& request,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string answer = ExchangeFrom(port, source, request, limit);
  if (answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

inline std::string GameConnectRequest(const std::string& token) {
  return "POST /api/game/connect HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n"
         "Authorization: Bearer " + token + "\r\n\r\n";
}

}  // namespace Halyard::TestSupport
