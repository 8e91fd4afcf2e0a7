// Received packets: dispatch by code and the relaying of client events to their targets.
#include "native/errors.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/replication/server_event_header.hpp"
#include "server/transport/net_manager.hpp"

namespace Halyard::Relay {

void RelayServer::onReceive(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data,
                            DeliveryMethod method) {
  try {
    dispatch(peer, data, method);
  } catch (const std::exception& ex) {
    // A malformed packet ends its own handling only.
    logger_.warning(ex, "Dropped malformed event {Event} from peer {PeerId}",
                    data.empty() ? std::string("(empty)") : RelayMessageCodeName(data[0]), peer->Id());
  }
}

void RelayServer::dispatch(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data,
                           DeliveryMethod method) {
  metrics_->RecordIngress(data);
  Core::ByteReader reader(data);
  const std::uint8_t code = reader.get<std::uint8_t>();
  const auto player = peers_->TryGetPlayerId(peer->Id());
  if (!player) {
    logger_.warning("Received event {Event} from unknown peer {Id}", Core::LogValue::scalar(RelayMessageCodeName(code)),
                    peer->Id());
    return;
  }
  const auto user = peers_->TryGetUserGuid(*player);
  if (!user) {
    logger_.warning("Received event {Event} from unknown user {UserId}", Core::LogValue::scalar(RelayMessageCodeName(code)),
                    logValue(*player));
    return;
  }
  const auto eventCode = Core::LogValue::scalar(RelayMessageCodeName(code));
  switch (code) {
    case static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected):
      logger_.error("Handshake connected from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::AreaEvent):
      logger_.error("Area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerConnectionEvent):
      logger_.error("Other player connection event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent):
      logger_.error("Other player area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::RequestAreaEvent):
      handleAreaRequest(peer, *player, reader);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::RequestSetActiveCellsEvent):
      handleActiveCellsRequest(peer, *player, reader);
      return;
    default: break;
  }
  if (code >= static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings)) {
    if (!callSlot(code, reader, *player))
      logger_.error("Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", eventCode, peer->Id(),
                    *user);
    return;
  }
  if (code >= FirstServerRpcCode) {
    if (!callSlot(code, reader, *player))
      logger_.warning("Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", eventCode,
                      peer->Id(), *user);
    return;
  }
  relayClientEvent(peer, *player, data, reader, static_cast<RelayMessageCode>(code), method);
}

void RelayServer::relayClientEvent(const Transport::NetPeerPtr& peer, PlayerId sender,
                                   std::span<const std::uint8_t> data, Core::ByteReader& reader, RelayMessageCode code,
                                   DeliveryMethod method) {
  auto& ctx = *context_;
  const ServerEventHeader header = GetCustomRelayEventHeader(reader, code);
  if (header.Sender != sender) {
    logger_.warning("Header sender {Sender} does not match real sender {User}", logValue(header.Sender),
                    logValue(sender));
    return;
  }

  // Network thread only, so one reused list serves every relay.
  auto& recipients = relayRecipients_;
  recipients.clear();
  const auto addIfReady = [&](const Transport::NetPeerPtr& candidate) {
    if (candidate && peers_->IsHandshakeComplete(candidate->Id())) recipients.push_back(candidate);
  };
  const auto addMembers = [&](bool includeSender) {
    const auto members = ctx.AreaMembers.find(ctx.AreaMembership[sender].Area);
    if (members == ctx.AreaMembers.end()) return;
    for (PlayerId member : members->second) {
      const auto memberPeer = ctx.peerOf(member);
      if (!memberPeer || (!includeSender && memberPeer == peer)) continue;
      addIfReady(memberPeer);
    }
  };

  switch (header.Target) {
    case RelayEventTarget::AreaOfInterest: {
      const auto entry = ctx.AreaMembership.find(sender);
      if (entry != ctx.AreaMembership.end() && entry->second.InArea) addMembers(false);
      break;
    }
    case RelayEventTarget::AreaOfInterestAll: {
      const auto entry = ctx.AreaMembership.find(sender);
      if (entry == ctx.AreaMembership.end()) {
        logger_.warning("Message sent to AreaOfInterestAll, but player {PlayerId} is not in any area", logValue(sender));
        return;
      }
      if (entry->second.InArea) addMembers(true);
      break;
    }
    case RelayEventTarget::AllOthers:
    case RelayEventTarget::All:
      for (PlayerId player : ctx.ConnectedPlayers) {
        const auto playerPeer = ctx.peerOf(player);
        if (header.Target == RelayEventTarget::AllOthers && playerPeer == peer) continue;
        addIfReady(playerPeer);
      }
      break;
    case RelayEventTarget::EntityOwner: {
      const NetworkId netId = NetworkId::Deserialize(reader);
      PlayerId owner;
      if (!ownership_->TryGetOwner(netId, owner)) {
        logger_.warning("Cannot relay event for entity {EntityId}, no owner found, dropping",
                        Core::LogValue::scalar(netId.ToString()));
        return;
      }
      if (owner.isServer()) {
        logger_.warning("Cannot relay event for entity {EntityId}, owner is invalid, dropping",
                        Core::LogValue::scalar(netId.ToString()));
        break;
      }
      const auto ownerPeer = ctx.peerOf(owner);
      if (!ownerPeer) {
        logger_.error("Missing peer for owner player {OwnerPlayerId} of entity {EntityId}, dropping event",
                      logValue(owner), Core::LogValue::scalar(netId.ToString()));
        return;
      }
      if (!peers_->IsHandshakeComplete(ownerPeer->Id())) {
        logger_.warning("Cannot relay event to owner player {OwnerPlayerId} of entity {EntityId}, handshake not completed",
                        logValue(owner), Core::LogValue::scalar(netId.ToString()));
        break;
      }
      recipients.push_back(ownerPeer);
      break;
    }
    case RelayEventTarget::Players:
      for (PlayerId target : *header.Targets) {
        const auto targetPeerId = peers_->TryGetPeerId(target);
        if (!targetPeerId) {
          logger_.warning("Cannot relay event to peer {UserId} - not connected", logValue(target));
          continue;
        }
        if (!peers_->IsHandshakeComplete(*targetPeerId)) continue;
        auto targetPeer = manager_->GetPeerById(*targetPeerId);
        if (!targetPeer) {
          logger_.error("Cannot relay event to peer {UserId} - null", logValue(target));
          continue;
        }
        recipients.push_back(std::move(targetPeer));
      }
      break;
    default: break;
  }

  // Forwarded as received: no decoding, no copy.
  for (const auto& recipient : recipients) sendTo(recipient, data, method);
  if (!recipients.empty()) wakeIfOffThread();
  RecordEgress(data, static_cast<std::int32_t>(recipients.size()));
  recipients.clear();
}

}  // namespace Halyard::Relay
