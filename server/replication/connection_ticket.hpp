// The ticket a client presents in its connection request, issued by the web host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/core/guid.hpp"

namespace Halyard::Relay {

struct ConnectionTicket {
  Core::Guid Value;

  ConnectionTicket() noexcept = default;
  explicit ConnectionTicket(const Core::Guid& value) noexcept : Value(value) {}

  // XOR of the GUID's four 32-bit words.
  std::uint32_t GetHashCode() const noexcept { return Value.hashCode(); }
  // 32 lower-case hex digits in GUID text order, no separators.
  std::string ToString() const { return Value.toString('N'); }
  friend bool operator==(const ConnectionTicket&, const ConnectionTicket&) noexcept = default;
};

static_assert(sizeof(ConnectionTicket) == 16);

}  // namespace Halyard::Relay

template <>
struct std::hash<Halyard::Relay::ConnectionTicket> {
  std::size_t operator()(const Halyard::Relay::ConnectionTicket& t) const noexcept { return t.GetHashCode(); }
};
