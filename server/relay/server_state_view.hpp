// What the entity-world systems of the relay (masters, snapshots, ownership, the synchroniser)
// need of the server state: its life-cycle events and its player, area and cell tables. The server
// state implements it; everything here runs on the relay loop thread.
#pragma once

#include <span>

#include "server/relay/multicast_event.hpp"
#include "server/relay/player_connect_context.hpp"
#include "server/replication/sync/send_context.hpp"
#include "server/transport/net_constants.hpp"

namespace Halyard::Relay {

// Raised on the relay loop thread, in subscription order. The leaving events are raised while the
// player is still listed; the joining ones after it is listed.
struct ServerStateEvents {
  MulticastEvent<void(const Ecs::Entity&, const PlayerConnectContext&)> OnPlayerEntityCreated;
  MulticastEvent<void(PlayerId, const Ecs::Entity&)> OnPlayerConnected;
  MulticastEvent<void(PlayerId, const Ecs::Entity&, Transport::DisconnectReason)> OnPlayerDisconnected;
  MulticastEvent<void(const Ecs::Entity&, const AreaId&)> OnAreaCreated;
  MulticastEvent<void(const Ecs::Entity&, const AreaId&)> OnAreaDeleted;
  MulticastEvent<void(PlayerId, const AreaId&)> OnPlayerJoinedArea;
  MulticastEvent<void(PlayerId, const AreaId&)> OnPlayerLeavingArea;
  MulticastEvent<void(PlayerId, const AreaId&)> OnPlayerLeftArea;
  MulticastEvent<void(const Ecs::Entity&, const FullCellId&)> OnCellCreated;
  MulticastEvent<void(const Ecs::Entity&, const FullCellId&)> OnCellDeleted;
  MulticastEvent<void(PlayerId, const FullCellId&)> OnPlayerActivatedCell;
  MulticastEvent<void(PlayerId, const FullCellId&)> OnPlayerDeactivatedCell;
  MulticastEvent<void(const FullCellId&, PlayerId)> OnCellMasterChanged;
  MulticastEvent<void(const Ecs::Entity&)> OnWorldEntityCreated;
};

class IServerStateView : public IReplicationRelay {
 public:
  virtual ServerStateEvents& Events() = 0;
  virtual bool HasPlayer(PlayerId player) const = 0;
  virtual bool HasArea(const AreaId& area) const = 0;
  virtual bool HasCell(const FullCellId& cell) const = 0;
  // Every cell with a scope, in creation order, is CellOrder(); its master lives on the scope.

  bool IsConnected(PlayerId player) const {
    for (PlayerId p : ConnectedPlayers())
      if (p == player) return true;
    return false;
  }
  static bool Lists(std::span<const PlayerId> players, PlayerId player) {
    for (PlayerId p : players)
      if (p == player) return true;
    return false;
  }
};

}  // namespace Halyard::Relay
