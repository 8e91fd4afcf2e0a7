/*
 * Wraps one datagram socket that never blocks on receive and blocks only briefly on a full send
 * buffer. Outgoing datagrams are copied into fixed slots by queue and leave together in flush;
 * incoming ones are read into a second set of slots and shown to a callback. ICMP errors take a
 * separate path: open turns on their reporting and readErrors drains them. The buffers and the
 * queue count are plain members without a lock, so calls on one socket must not overlap.
 */
#include "server/transport/udp_socket.hpp"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Halyard::Relay::Transport {

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(const NetAddress& address, const UdpSocketOptions& options) {
  // Opening again first drops the previous descriptor and anything still queued on it.
  close();
  ipv6_ = address.isIPv6();
  fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) return false;
  const int one = 1;
  // Only a fixed port is reused: with port 0 two reusing sockets could be handed the same port,
  // and two endpoints would then share one address.
  if (options.reuseAddress && address.port() != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero or a negative size keeps the system default. The result is not checked, so a refused size
  // does not stop the socket from opening.
  if (options.receiveBufferSize > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferSize, sizeof options.receiveBufferSize);
  if (options.sendBufferSize > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &options.sendBufferSize, sizeof options.sendBufferSize);
  // The RECVERR options make the kernel keep ICMP errors in the queue that readErrors reads.
  if (ipv6_) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  } else {
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    // Datagrams up to the largest MTU step must leave whole, not fragmented by IP.
    const int pmtu = IP_PMTUDISC_PROBE;
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  if (::bind(fd_, address.sockaddrPtr(), address.length()) != 0) {
    // Closing may overwrite errno, and the caller is promised the reason bind failed.
    const int err = errno;
    close();
    errno = err;
    return false;
  }
  queuedCount_ = 0;
  return true;
}

void UdpSocket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Datagrams queued but not flushed are discarded with the socket.
  queuedCount_ = 0;
}

// Asks the kernel, so a socket opened on port 0 reports the port it was given. A closed socket or
// a failed query gives 0.
std::uint16_t UdpSocket::localPort() const noexcept {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return NetAddress(reinterpret_cast<sockaddr*>(&ss), len).port();
}

std::size_t UdpSocket::receiveBatch(
    const std::function<void(std::span<std::uint8_t>, const NetAddress&, bool)>& visit) {
  // The spans passed to visit point into recvBuffers_ and are overwritten by the next call, so a
  // visitor must copy what it wants to keep.
  if (fd_ < 0) return 0;
  if (recvBuffers_.empty()) recvBuffers_.resize(BatchSize * SlotSize);  // on first use: idle sockets stay small
  std::array<mmsghdr, BatchSize> msgs{};
  std::array<iovec, BatchSize> iovs{};
  for (std::size_t i = 0; i < BatchSize; ++i) {
    iovs[i] = {recvBuffers_.data() + i * SlotSize, SlotSize};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &recvAddrs_[i];
    // The kernel replaces this length with that of the actual address, so it has to start at full
    // capacity on every call.
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int n = -1;
  // Four tries get past a few pending errors without letting a steady stream of them hold the
  // caller here.
  for (int attempt = 0; attempt < 4; ++attempt) {
    n = ::recvmmsg(fd_, msgs.data(), BatchSize, MSG_DONTWAIT, nullptr);
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    // A pending ICMP error is reported once through the next call; the data is still there.
  }
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[i].msg_hdr;
    NetAddress from(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    // A datagram longer than SlotSize is cut to 2048 bytes; the flag lets the visitor tell it from
    // a whole one.
    const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
    visit({recvBuffers_.data() + static_cast<std::size_t>(i) * SlotSize, msgs[i].msg_len}, from, truncated);
  }
  return static_cast<std::size_t>(n);
}

void UdpSocket::queue(std::span<const std::uint8_t> data, const NetAddress& to) {
  // Data that would not fit its slot is dropped without notice.
  if (fd_ < 0 || data.size() > SlotSize) return;
  if (sendArena_.empty()) sendArena_.resize(BatchSize * SlotSize);
  // The 65th datagram finds all 64 slots taken and sends them first, so queuedCount_ is back at 0
  // before the offset is worked out.
  if (queuedCount_ == BatchSize) flush();
  const std::size_t offset = queuedCount_ * SlotSize;
  // Copying lets the caller reuse its bytes before the flush.
  std::memcpy(sendArena_.data() + offset, data.data(), data.size());
  sendOffsets_[queuedCount_] = static_cast<std::uint32_t>(offset);
  sendLengths_[queuedCount_] = static_cast<std::uint32_t>(data.size());
  sendAddrs_[queuedCount_] = to;
  ++queuedCount_;
}

std::size_t UdpSocket::flush() {
  if (queuedCount_ == 0 || fd_ < 0) {
    queuedCount_ = 0;
    return 0;
  }
  std::array<mmsghdr, BatchSize> msgs{};
  std::array<iovec, BatchSize> iovs{};
  for (std::size_t i = 0; i < queuedCount_; ++i) {
    iovs[i] = {sendArena_.data() + sendOffsets_[i], sendLengths_[i]};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = sendAddrs_[i].sockaddrPtr();
    msgs[i].msg_hdr.msg_namelen = sendAddrs_[i].length();
  }
  std::size_t sent = 0;
  std::size_t refused = 0;
  int waits = 0;
  while (sent < queuedCount_) {
    // The kernel may take only part of the batch. If 10 are queued and 6 are accepted, the next
    // call starts at index 6.
    const int r = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(queuedCount_ - sent), MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    // The 20 waits are shared by the whole flush, at about a millisecond each. Once they are used
    // up, a full buffer costs the datagram at the front its place.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && waits < 20) {
      // The send buffer is full: give the kernel a moment rather than dropping a whole batch.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1);
      ++waits;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The first remaining datagram cannot be sent (or a stale ICMP error surfaced): skip it.
    if (r < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)) {
      // The failed call has already cleared an error left by an earlier datagram, so one more try
      // shows whether this one can go.
      const int again = ::sendmmsg(fd_, msgs.data() + sent, 1, MSG_DONTWAIT);
      if (again == 1) {
        ++sent;
        continue;
      }
    }
    // Moving past the refused datagram is what guarantees that the loop ends.
    ++sent;
    ++refused;
  }
  queuedCount_ = 0;
  return refused;
}

void UdpSocket::readErrors(const std::function<void(const NetAddress&, int)>& visit) {
  if (fd_ < 0) return;
  // The limit bounds the work of one call; remaining errors stay queued for the next.
  for (int i = 0; i < 64; ++i) {
    std::uint8_t data[64];
    std::uint8_t control[512];
    sockaddr_storage name{};
    iovec iov{data, sizeof data};
    msghdr h{};
    h.msg_name = &name;
    h.msg_namelen = sizeof name;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    // A failure normally means that the queue is empty. Here msg_name receives the destination of
    // the datagram that failed, not the sender of the error.
    if (::recvmsg(fd_, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err err;
      // Copied out because control is a plain byte array with no alignment promised for the
      // struct.
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      // Errors raised by the local host, such as a datagram too big to send, say nothing about the
      // remote and are skipped.
      if (err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6)
        visit(NetAddress(reinterpret_cast<sockaddr*>(&name), h.msg_namelen), static_cast<int>(err.ee_errno));
    }
  }
}

}  // namespace Halyard::Relay::Transport
