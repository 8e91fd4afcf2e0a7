// The relay's connection tables. Everything but Peers belongs to the transport's network thread;
// Peers is also read by senders on other threads, so a small lock guards it.
#pragma once

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/core/pumped_synchronization_context.hpp"
#include "server/relay/relay_server.hpp"
#include "server/transport/net_peer.hpp"

namespace Halyard::Relay {

struct AreaMembershipEntry {
  bool InArea = false;
  AreaId Area;
};

class RelayServer::NetworkThreadContext final : public IRelayServerNetworkThreadContext {
 public:
  Transport::NetPeerPtr peerOf(PlayerId player) const {
    std::lock_guard lock(peersMutex);
    const auto it = Peers.find(player);
    return it == Peers.end() ? nullptr : it->second;
  }
  void setPeer(PlayerId player, Transport::NetPeerPtr peer) {
    std::lock_guard lock(peersMutex);
    LastConnected = peer;
    Departed.erase(player);
    Peers[player] = std::move(peer);
  }
  // `departed`: the player's connection ended, and the loop may still list it until its leaving
  // steps have run there.
  void removePeer(PlayerId player, bool departed = false) {
    std::lock_guard lock(peersMutex);
    Peers.erase(player);
    if (departed) Departed.insert(player);
  }
  // Under peersMutex.
  bool departedLocked(PlayerId player) const { return Departed.contains(player); }
  Transport::NetPeerPtr lastConnected() const {
    std::lock_guard lock(peersMutex);
    return LastConnected;
  }

  mutable std::mutex peersMutex;
  std::unordered_map<PlayerId, Transport::NetPeerPtr> Peers;  // guarded by peersMutex
  Transport::NetPeerPtr LastConnected;                        // guarded by peersMutex
  // Players whose peer left and who have not come back (guarded by peersMutex): what the loop still
  // addresses to them while their departure reaches it is dropped without a word.
  std::unordered_set<PlayerId> Departed;

  std::unordered_map<PlayerId, Core::Guid> UserGuids;
  std::vector<PlayerId> ConnectedPlayers;
  std::unordered_map<PlayerId, AreaMembershipEntry> AreaMembership;
  std::vector<AreaId> Areas;
  std::unordered_map<AreaId, std::vector<PlayerId>> AreaMembers;
  std::unordered_map<PlayerId, std::vector<CellId>> ActiveCells;
};

// Error reports of the relay's schedulers and synchronization context, written to `logger`.
Utils::Async::ErrorLog errorLogFor(Core::Logger logger);

// Log forms of the world's ids (their own text forms, unquoted).
inline Core::LogValue logValue(PlayerId player) { return Core::LogValue::scalar(player.ToString()); }
inline Core::LogValue logValue(const AreaId& area) { return Core::LogValue::scalar(area.ToString()); }
inline Core::LogValue logValue(DisconnectReason reason) { return Core::LogValue::scalar(std::string(Transport::toString(reason))); }

}  // namespace Halyard::Relay
