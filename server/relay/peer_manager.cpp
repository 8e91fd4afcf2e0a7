/*
 * Keeps two two-way maps under one mutex: player id to user GUID, which grows but never shrinks
 * here, and transport peer to player id, which follows live connections. TryAssignPlayerId
 * reserves an id for a user, MapPeer ties a peer to an id, and HandlePeerDisconnected undoes that
 * tie while the user's id stays reserved. Both changes to the peer map rebuild the list of
 * connected users before the mutex is released, so lists are published in the order of the
 * changes. Methods whose names end in Locked expect the caller to hold the mutex, which is not
 * recursive.
 */
#include "server/relay/peer_manager.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {
namespace {

Core::LogValue idValue(PlayerId id) { return Core::LogValue(id.value()); }

}  // namespace

PeerManager::PeerManager(Core::Logger logger)
    : logger_(std::move(logger)), connectedUsers_(std::make_shared<const std::vector<Core::Guid>>()) {}

bool PeerManager::IsConnected(const Core::Guid& userGuid) const {
  std::lock_guard lock(mutex_);
  // A user who left still has an id in knownUsers_, so finding one is not enough: some peer must
  // also be mapped to it.
  const PlayerId* id = knownUsers_.Reverse().Find(userGuid);
  return id != nullptr && connectedPeers_.Reverse().ContainsKey(*id);
}

std::shared_ptr<const std::vector<Core::Guid>> PeerManager::ConnectedUserGuids() const {
  // The acquire load pairs with the release store in publishLocked, so the reader sees a fully
  // filled vector. The returned pointer keeps that list alive after a newer one replaces it.
  return connectedUsers_.load(std::memory_order_acquire);
}

// Looks at known users, not connected ones: the id of a user who is offline stays taken.
bool PeerManager::isTakenLocked(std::uint16_t id) const { return knownUsers_.Forward().ContainsKey(PlayerId(id)); }

bool PeerManager::TryAssignPlayerId(const Core::Guid& userGuid, PlayerId& playerId,
                                    const RelayConnectionOptions& options) {
  const std::uint16_t requested = options.RequestedPlayerId.value();
  std::lock_guard lock(mutex_);
  if (const PlayerId* known = knownUsers_.Reverse().Find(userGuid)) {
    // Set before the mode is checked, so a refused reconnect also leaves the user's existing id in
    // playerId.
    playerId = *known;
    logger_.information("User with GUID {UserGuid} reconnected, using existing UserId {PlayerId}", userGuid,
                        idValue(playerId));
    switch (options.Mode) {
      case PlayerIdMode::ExactId:
        if (requested == playerId.value()) return true;
        logger_.error("PlayerId {PlayerId} does not match expected PlayerId {OptionsPlayerId} for user {OptionsUserGuid}",
                      idValue(playerId), requested, userGuid);
        return false;
      case PlayerIdMode::MinId:
        // A known user is never renumbered to meet the minimum: with id 3 and a requested minimum
        // of 10 the request is refused.
        if (playerId.value() < requested) {
          logger_.error("PlayerId {PlayerId} is less than expected PlayerId {OptionsPlayerId} for user {OptionsUserGuid}",
                        idValue(playerId), requested, userGuid);
          return false;
        }
        return true;
      case PlayerIdMode::Auto: return true;
    }
    // Reached by a mode value that matches no case above; the default label below does the same
    // for new users.
    throw ArgumentOutOfRangeException("PlayerIdMode", "Invalid PlayerIdMode");
  }

  playerId = PlayerId::Server;
  std::uint16_t assigned = 0;
  switch (options.Mode) {
    case PlayerIdMode::Auto:
      // The counter only moves forward; once it has wrapped to 0 every later request fails.
      while (nextAutoId_ != 0) {
        // Skips ids handed out through the other modes. With the counter at 1 and ids 1 and 2
        // taken, the loop tries both, assigns 3 and leaves the counter at 4.
        const std::uint16_t candidate = nextAutoId_++;
        if (!isTakenLocked(candidate)) {
          assigned = candidate;
          break;
        }
      }
      break;
    case PlayerIdMode::MinId:
      // The 16-bit candidate wraps from 65535 to 0, which ends the search. A requested minimum of
      // 0 never enters the loop and so ends in the refusal below.
      for (std::uint16_t candidate = requested; candidate != 0; ++candidate) {
        if (!isTakenLocked(candidate)) {
          assigned = candidate;
          break;
        }
      }
      break;
    case PlayerIdMode::ExactId:
      if (requested == 0) {
        logger_.error("Cannot assign PlayerId.Invalid");
        return false;
      }
      if (isTakenLocked(requested)) {
        logger_.error("PlayerId {Id} is already assigned to another user", requested);
        return false;
      }
      assigned = requested;
      break;
    default: throw ArgumentOutOfRangeException("PlayerIdMode", "Invalid PlayerIdMode");
  }
  // 0 stands for "nothing found" here, which works because no branch above can assign it.
  if (assigned == 0) {
    logger_.error("No available PlayerId to assign");
    return false;
  }
  playerId = PlayerId(assigned);
  knownUsers_.Add(playerId, userGuid);
  return true;
}

PeerDisconnectResult PeerManager::HandlePeerDisconnected(std::int32_t peerId) {
  std::lock_guard lock(mutex_);
  // The flag goes first, whether or not the peer was ever mapped, so a later peer with the same
  // number does not inherit a completed handshake.
  if (handshakeFlags_.erase(peerId) == 0) {
    logger_.warning("Peer {Id} disconnected before handshake completed", peerId);
  }
  PlayerId playerId;
  if (!connectedPeers_.Forward().TryGetValue(peerId, playerId)) {
    logger_.error("Peer {PlayerId} disconnected, but no associated UserId found", peerId);
    return {};
  }
  connectedPeers_.RemoveForward(peerId);
  // Must follow the removal, since the list is rebuilt from connectedPeers_.
  publishLocked();
  Core::Guid user;
  if (knownUsers_.Forward().TryGetValue(playerId, user)) {
    logger_.information("Peer {PlayerId} (user [{Guid}]) disconnected", peerId, user);
    return {playerId, user};
  }
  logger_.error("Peer {PlayerId} disconnected, but no associated UserId found in known players", peerId);
  return {};
}

void PeerManager::MapPeer(std::int32_t peerId, PlayerId playerId) {
  std::lock_guard lock(mutex_);
  // Both sides are cleared because either may hold an old partner. If player 7 moves from peer 1
  // to peer 2, RemoveReverse drops peer 1; a late disconnect of peer 1 then finds no mapping and
  // leaves the new connection alone.
  connectedPeers_.RemoveForward(peerId);
  connectedPeers_.RemoveReverse(playerId);
  connectedPeers_.Add(peerId, playerId);
  publishLocked();
}

void PeerManager::SetHandshakeComplete(std::int32_t peerId) {
  std::lock_guard lock(mutex_);
  handshakeFlags_[peerId] = true;
}

bool PeerManager::IsHandshakeComplete(std::int32_t peerId) const {
  std::lock_guard lock(mutex_);
  const auto it = handshakeFlags_.find(peerId);
  // A peer without an entry counts as not complete; find is used so that asking does not create
  // one.
  return it != handshakeFlags_.end() && it->second;
}

std::optional<PlayerId> PeerManager::TryGetPlayerId(std::int32_t peerId) const {
  std::lock_guard lock(mutex_);
  const PlayerId* id = connectedPeers_.Forward().Find(peerId);
  return id ? std::optional<PlayerId>(*id) : std::nullopt;
}

std::optional<std::int32_t> PeerManager::TryGetPeerId(PlayerId playerId) const {
  std::lock_guard lock(mutex_);
  const std::int32_t* peer = connectedPeers_.Reverse().Find(playerId);
  return peer ? std::optional<std::int32_t>(*peer) : std::nullopt;
}

std::optional<Core::Guid> PeerManager::TryGetUserGuid(PlayerId playerId) const {
  std::lock_guard lock(mutex_);
  const Core::Guid* user = knownUsers_.Forward().Find(playerId);
  return user ? std::optional<Core::Guid>(*user) : std::nullopt;
}

std::optional<PlayerId> PeerManager::TryGetKnownPlayerId(const Core::Guid& userGuid) const {
  std::lock_guard lock(mutex_);
  const PlayerId* id = knownUsers_.Reverse().Find(userGuid);
  return id ? std::optional<PlayerId>(*id) : std::nullopt;
}

std::size_t PeerManager::ConnectedPeerCount() const {
  std::lock_guard lock(mutex_);
  return connectedPeers_.Count();
}

// Fills a new vector each time, because readers may still hold the previous one. The caller holds
// the mutex, so both maps agree while they are joined; a connected player id with no known user is
// left out.
void PeerManager::publishLocked() {
  auto users = std::make_shared<std::vector<Core::Guid>>();
  users->reserve(connectedPeers_.Count());
  for (const auto& [player, peer] : connectedPeers_.Reverse()) {
    if (const Core::Guid* user = knownUsers_.Forward().Find(player)) users->push_back(*user);
  }
  connectedUsers_.store(std::move(users), std::memory_order_release);
}

}  // namespace Halyard::Relay
