// Who is connected under which player number. A user keeps the first player id it was given for the
// life of the process; transport peers map to player ids while they are connected. The network
// thread, the transport's update thread and a kicking thread change the maps, so one small lock
// guards them; the list of connected users is also published as an immutable snapshot that web
// threads read without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/core/bi_map.hpp"
#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/connection_options.hpp"

namespace Halyard::Relay {

struct PeerDisconnectResult {
  PlayerId Player;
  Core::Guid UserGuid;
};

class PeerManager {
 public:
  explicit PeerManager(Core::Logger logger);

  bool IsConnected(const Core::Guid& userGuid) const;
  // The user GUID of every connected player id, as of the last change; never blocks.
  std::shared_ptr<const std::vector<Core::Guid>> ConnectedUserGuids() const;

  // Assigns the user's player id by the request's mode (see the log texts for refusals). Raises
  // ArgumentOutOfRangeException for a mode value outside the enumeration.
  bool TryAssignPlayerId(const Core::Guid& userGuid, PlayerId& playerId, const RelayConnectionOptions& options);
  PeerDisconnectResult HandlePeerDisconnected(std::int32_t peerId);

  // The connected handler's writes: drops any mapping of the peer and of the player id, then maps
  // the two.
  void MapPeer(std::int32_t peerId, PlayerId playerId);
  void SetHandshakeComplete(std::int32_t peerId);
  bool IsHandshakeComplete(std::int32_t peerId) const;

  std::optional<PlayerId> TryGetPlayerId(std::int32_t peerId) const;
  std::optional<std::int32_t> TryGetPeerId(PlayerId playerId) const;
  std::optional<Core::Guid> TryGetUserGuid(PlayerId playerId) const;
  std::optional<PlayerId> TryGetKnownPlayerId(const Core::Guid& userGuid) const;
  std::size_t ConnectedPeerCount() const;

 private:
  bool isTakenLocked(std::uint16_t id) const;
  void publishLocked();

  Core::Logger logger_;
  mutable std::mutex mutex_;
  Api::Helpers::BiMap<PlayerId, Core::Guid> knownUsers_;
  Api::Helpers::BiMap<std::int32_t, PlayerId> connectedPeers_;
  std::unordered_map<std::int32_t, bool> handshakeFlags_;
  std::uint16_t nextAutoId_ = 1;
  std::atomic<std::shared_ptr<const std::vector<Core::Guid>>> connectedUsers_;
};

}  // namespace Halyard::Relay
