// What the game's server systems need of the server state and its relay: the cell, area and player
// tables kept on the relay loop, the interned-string flush, sends to one player and the
// player-joined-area notification. All calls happen on the relay loop thread.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <optional>
#include <span>

#include "server/replication/network_id.hpp"
#include "server/store/ecs/entity.hpp"
#include "server/store/world/world_ids.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay {

using Api::Idents::AreaId;
using Api::Idents::FullCellId;
using Api::Idents::PlayerId;

struct GameCellEntry {
  // The players that have the cell active.
  std::span<const PlayerId> Players;
  Ecs::Entity Scope;
};

class IGameServerState {
 public:
  virtual ~IGameServerState() = default;

  // None when the server keeps no entry for the cell.
  virtual std::optional<GameCellEntry> TryGetCell(const FullCellId& cell) const = 0;
  // None when the server keeps no entry for the area.
  virtual std::optional<std::span<const PlayerId>> TryGetAreaMembers(const AreaId& area) const = 0;
  // True when the player table holds the player (never for the server, 0).
  virtual bool IsConnected(PlayerId player) const = 0;

  virtual void FlushInternedStrings() = 0;
  virtual void SendToOne(PlayerId player, std::span<const std::uint8_t> message,
                         Transport::DeliveryMethod delivery) = 0;

  // What is left of the player's relay share (none: unbounded, as for the server's own entities);
  // the game's bulk work for a player's entities draws on it as that player's deltas do.
  virtual std::optional<double> OwnerShareLeft(PlayerId /*owner*/) { return std::nullopt; }
  virtual void ChargeOwnerShare(PlayerId /*owner*/, double /*bytes*/) {}

  // Bytes that may still queue behind the player's connection before it is far behind (zero or
  // less: it is, or something waits for it in its table).
  virtual std::int64_t SendRoom(PlayerId /*player*/) const { return std::numeric_limits<std::int64_t>::max(); }
  // The entity's creation waits in the player's table: nothing else of the entity may reach it first.
  virtual bool CreationWaits(PlayerId /*player*/, const NetworkId& /*entity*/) const { return false; }
  // Leaves the creation (in `scope`) or the deletion of an entity in a far-behind player's table
  // instead of sending it: false when nothing keeps them (then it is sent).
  virtual bool WaitCreation(PlayerId /*player*/, const Ecs::Entity& /*entity*/, const Ecs::Entity& /*scope*/) {
    return false;
  }
  virtual bool WaitDeletion(PlayerId /*player*/, const NetworkId& /*entity*/) { return false; }

  virtual std::uint64_t AddPlayerJoinedAreaHandler(std::function<void(PlayerId)> handler) = 0;
  virtual void RemovePlayerJoinedAreaHandler(std::uint64_t token) = 0;
};

// The server's monotonic millisecond clock, read once per run.
using MonotonicMillisecondClock = std::function<std::int64_t()>;
MonotonicMillisecondClock steadyMillisecondClock();

}  // namespace Halyard::Relay
