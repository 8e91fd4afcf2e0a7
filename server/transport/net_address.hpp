// An IPv4 or IPv6 UDP endpoint, usable as a hash key.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Relay::Transport {

class NetAddress {
 public:
  NetAddress() noexcept;
  NetAddress(const sockaddr* addr, socklen_t len) noexcept;

  // Parses a numeric IPv4 or IPv6 address (or "localhost").
  static std::optional<NetAddress> parse(std::string_view host, std::uint16_t port);

  bool isIPv6() const noexcept { return storage_.ss_family == AF_INET6; }
  bool valid() const noexcept { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
  std::uint16_t port() const noexcept;
  const sockaddr* sockaddrPtr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* sockaddrPtr() noexcept { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t length() const noexcept { return len_; }
  void setLength(socklen_t len) noexcept { len_ = len; }
  std::string toString() const;  // "1.2.3.4:5" or "[::1]:5"
  std::size_t hash() const noexcept;

  // The peer's address in the serialized socket-address form the protocol carries in a connect
  // request (16 bytes for IPv4, 28 for IPv6).
  std::size_t serialize(std::uint8_t* out) const noexcept;

  friend bool operator==(const NetAddress& a, const NetAddress& b) noexcept;

 private:
  sockaddr_storage storage_;
  socklen_t len_;
};

struct NetAddressHash {
  std::size_t operator()(const NetAddress& a) const noexcept { return a.hash(); }
};

}  // namespace Halyard::Relay::Transport
