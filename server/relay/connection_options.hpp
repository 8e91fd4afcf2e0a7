// What a client states in its connection request, and the one-byte reasons a refusal or a
// disconnect carries.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/replication/connection_ticket.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

using Halyard::Api::Idents::PlayerId;

enum class PlayerIdMode : std::uint8_t { Auto = 0, MinId = 1, ExactId = 2 };

enum class DisconnectedReason : std::uint8_t {
  Unknown = 0,
  Timeout = 1,
  ClientDisconnected = 2,
  IncompatibleVersion = 3,
  ExpiredTicket = 4,
  AlreadyConnected = 5,
  ServerFull = 6,
  Kicked = 7,
  Banned = 8,
  ServerBanned = 9,
};

std::string_view toString(DisconnectedReason reason) noexcept;

struct RelayConnectionOptions {
  ConnectionTicket Ticket;
  PlayerIdMode Mode = PlayerIdMode::Auto;
  PlayerId RequestedPlayerId;
};

}  // namespace Halyard::Relay
