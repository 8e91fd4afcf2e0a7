// A non-blocking UDP socket with batched receive and send (recvmmsg/sendmmsg) and ICMP error
// reporting (the error queue), so unreachable peers can be dropped early.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "server/transport/net_address.hpp"

namespace Halyard::Relay::Transport {

struct UdpSocketOptions {
  bool reuseAddress = true;
  int receiveBufferSize = 1024 * 1024;
  int sendBufferSize = 1024 * 1024;
};

class UdpSocket {
 public:
  static constexpr std::size_t BatchSize = 64;
  static constexpr std::size_t SlotSize = 2048;

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to `address` (IPv6 sockets are IPv6-only); returns false with errno set on failure.
  bool open(const NetAddress& address, const UdpSocketOptions& options);
  void close() noexcept;
  bool isOpen() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  std::uint16_t localPort() const noexcept;

  // Receives up to BatchSize datagrams; calls visit(bytes, from, truncated) for each. Returns the
  // count (0 when nothing is waiting).
  std::size_t receiveBatch(const std::function<void(std::span<std::uint8_t>, const NetAddress&, bool)>& visit);

  // Queues a datagram; sent with the next flush (or at once when the batch is full).
  void queue(std::span<const std::uint8_t> data, const NetAddress& to);
  // Sends everything queued; returns the number of datagrams the kernel refused.
  std::size_t flush();
  bool hasQueued() const noexcept { return queuedCount_ != 0; }

  // Reads queued ICMP errors: visit(destination that failed, errno value).
  void readErrors(const std::function<void(const NetAddress&, int)>& visit);

 private:
  int fd_ = -1;
  bool ipv6_ = false;
  // receive slots
  std::vector<std::uint8_t> recvBuffers_;
  std::array<sockaddr_storage, BatchSize> recvAddrs_{};
  // send queue
  std::vector<std::uint8_t> sendArena_;
  std::array<std::uint32_t, BatchSize> sendOffsets_{};
  std::array<std::uint32_t, BatchSize> sendLengths_{};
  std::array<NetAddress, BatchSize> sendAddrs_{};
  std::size_t queuedCount_ = 0;
};

}  // namespace Halyard::Relay::Transport
