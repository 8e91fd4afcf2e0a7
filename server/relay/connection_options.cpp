/*
 * Maps each disconnect reason to fixed text; the views point at string literals, so they stay
 * valid for the whole run and nobody frees them.
 */
#include "server/relay/connection_options.hpp"

namespace Halyard::Relay {

std::string_view toString(DisconnectedReason reason) noexcept {
  switch (reason) {
    case DisconnectedReason::Unknown: return "Unknown";
    case DisconnectedReason::Timeout: return "Timeout";
    case DisconnectedReason::ClientDisconnected: return "ClientDisconnected";
    case DisconnectedReason::IncompatibleVersion: return "IncompatibleVersion";
    case DisconnectedReason::ExpiredTicket: return "ExpiredTicket";
    case DisconnectedReason::AlreadyConnected: return "AlreadyConnected";
    case DisconnectedReason::ServerFull: return "ServerFull";
    case DisconnectedReason::Kicked: return "Kicked";
    case DisconnectedReason::Banned: return "Banned";
    case DisconnectedReason::ServerBanned: return "ServerBanned";
  }
  // Only a value outside the enumerators gets here, say 10 cast from a byte, and it reads like
  // reason 0.
  return "Unknown";
}

}  // namespace Halyard::Relay
