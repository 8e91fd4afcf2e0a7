/*
 * Keeps an IPv4 or IPv6 endpoint in one socket-address buffer and picks the layout by its family
 * field. An address comes in as numeric text through parse() or as raw socket bytes, and the same
 * buffer then serves printing, comparing, hashing and the wire form. Port and address stay in
 * network byte order inside; port() converts for callers and for the text form. Equality and hash
 * must read the same fields, or hash lookups would miss equal endpoints.
 */
#include "server/transport/net_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace Halyard::Relay::Transport {

NetAddress::NetAddress() noexcept : len_(0) { std::memset(&storage_, 0, sizeof storage_); }

NetAddress::NetAddress(const sockaddr* addr, socklen_t len) noexcept : NetAddress() {
  // On a null pointer, or a length of zero or beyond the buffer, the all-zero state from the
  // delegated constructor stays, so length() is 0 and valid() is false.
  if (addr == nullptr || len == 0 || len > sizeof storage_) return;
  std::memcpy(&storage_, addr, len);
  len_ = len;
}

std::optional<NetAddress> NetAddress::parse(std::string_view hostView, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host(hostView);
  if (host == "localhost") host = "127.0.0.1";
  // Turns [::1] into ::1, the form inet_pton accepts.
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return NetAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return NetAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  // No name lookup takes place, so a host name other than localhost ends here.
  return std::nullopt;
}

std::uint16_t NetAddress::port() const noexcept {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string NetAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (storage_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "(none)";
}

std::size_t NetAddress::hash() const noexcept {
  // FNV-1a over family, port and address bytes (flow info and scope play no part in identity).
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  if (storage_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    mix(&a->sin_port, 2);
    mix(&a->sin_addr, 4);
  } else if (storage_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    mix(&a->sin6_port, 2);
    mix(&a->sin6_addr, 16);
  }
  return static_cast<std::size_t>(h ^ storage_.ss_family);
}

bool operator==(const NetAddress& a, const NetAddress& b) noexcept {
  if (a.storage_.ss_family != b.storage_.ss_family) return false;
  if (a.storage_.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.storage_.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  // Outside the two IP families the family alone decides, so two default-built endpoints are
  // equal.
  return true;
}

// A buffer of 28 bytes fits either family; the return value tells how many were written.
std::size_t NetAddress::serialize(std::uint8_t* out) const noexcept {
  // Family (the client's platform value: 2 or 23), port in network order, then the address.
  if (storage_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    std::memset(out, 0, 16);
    // The family goes low byte first, and the memset has already zeroed the high byte. Port 258
    // then follows as bytes 1 and 2.
    out[0] = 2;
    std::memcpy(out + 2, &a->sin_port, 2);
    std::memcpy(out + 4, &a->sin_addr, 4);
    return 16;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
  std::memset(out, 0, 28);
  out[0] = 23;
  std::memcpy(out + 2, &a->sin6_port, 2);
  // Flow info and scope are sent as stored, although equality and hash ignore them.
  std::memcpy(out + 4, &a->sin6_flowinfo, 4);
  std::memcpy(out + 8, &a->sin6_addr, 16);
  std::memcpy(out + 24, &a->sin6_scope_id, 4);
  return 28;
}

}  // namespace Halyard::Relay::Transport
