// The transport's delivery methods as replication names them; replication only needs the enum, so it
// takes the transport's header and not its library.
#pragma once

#include <string_view>

#include "server/transport/net_constants.hpp"

namespace Halyard::Relay {

using DeliveryMethod = Transport::DeliveryMethod;

// The enumerator's name ("ReliableOrdered"), as registration errors and log lines print it.
constexpr std::string_view deliveryMethodName(DeliveryMethod method) noexcept {
  switch (method) {
    case DeliveryMethod::ReliableUnordered: return "ReliableUnordered";
    case DeliveryMethod::Sequenced: return "Sequenced";
    case DeliveryMethod::ReliableOrdered: return "ReliableOrdered";
    case DeliveryMethod::ReliableSequenced: return "ReliableSequenced";
    case DeliveryMethod::Unreliable: return "Unreliable";
  }
  return "Unknown";
}

}  // namespace Halyard::Relay
