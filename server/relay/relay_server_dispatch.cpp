// Received packets: dispatch by code and the relaying of client events to their targets.
#include <algorithm>
#include <exception>
#include <unordered_set>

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

namespace {
// Lines about one peer let through per window; the rest are counted and summed up.
constexpr std::int32_t kPeerLogLines = 10;
// One second in microseconds, the unit peerLog works in after dividing the nanosecond clock by
// 1000.
constexpr std::int64_t kPeerLogWindowUs = 1'000'000;
// Seconds' worth of refused relay traffic, beyond what time has drained, that marks a flooder.
constexpr double kFloodSeconds = 10.0;
}  // namespace

// Charges one relayed message to its sender's two buckets, bytes and copies. It is all or nothing:
// true means the message was paid for and may go to each recipient, false means it goes to none of
// them. The caller trims the recipient list first, so a sender pays only for copies that are about
// to be sent.
bool RelayServer::spendRelayShare(const Transport::NetPeerPtr& peer, PlayerId sender, RelayMessageCode code,
                                  std::size_t bytes, std::size_t recipients) {
  const auto byteRate = static_cast<double>(settings_.Limits.MaxRelayedBytesPerSecond);
  const auto copyRate = static_cast<double>(settings_.Limits.MaxRelayedMessagesPerSecond);
  // The price is what leaves the server, not what came in: 1,200 bytes to 20 recipients cost
  // 24,000 bytes and 20 copies.
  const double byteCost = static_cast<double>(bytes) * static_cast<double>(recipients);
  const auto copyCost = static_cast<double>(recipients);
  RelayShare& share = relayShares_[sender];
  const std::int64_t now = settings_.Clock->NowNs() / 1000;
  // Refill for the time passed (one second fills a bucket), and drain the refused tally as fast.
  const double elapsed = share.refill(now, byteRate, copyRate);
  // Floored at zero, so a long quiet spell earns no credit against later refusals.
  share.refused = std::max(0.0, share.refused - elapsed);
  // Both buckets must cover the message before either is charged, so a refusal takes nothing from
  // the share.
  if (byteCost <= share.bytes && copyCost <= share.copies) {
    share.charge(byteCost, copyCost);
    return true;
  }
  // When both buckets fall short, the log line names bytes as the reason.
  const bool overBytes = byteCost > share.bytes;
  peerLog(peer).warning(overBytes ? "Dropped event {EventCode} of player {PlayerId}: {Cost} bytes to its recipients, "
                                    "past its share of {Limit} bytes a second"
                                  : "Dropped event {EventCode} of player {PlayerId}: {Cost} copies, past its share of "
                                    "{Limit} messages a second",
                        Core::LogValue::scalar(RelayMessageCodeName(static_cast<std::uint8_t>(code))), logValue(sender),
                        static_cast<std::int64_t>(overBytes ? byteCost : copyCost),
                        overBytes ? settings_.Limits.MaxRelayedBytesPerSecond
                                  : static_cast<std::int64_t>(settings_.Limits.MaxRelayedMessagesPerSecond));
  // A refused message counts as the seconds of share it asked for, at most one; a sender that asks
  // for several times its share keeps more refused than the time drains and is cut off.
  share.refused += std::min(1.0, std::max(byteCost / byteRate, copyCost / copyRate));
  // Each refusal adds at most 1, and a tally of exactly 10 is still tolerated. Eleven messages in
  // quick succession that each ask for a full second's share or more get the sender disconnected,
  // while refusals spread over time drain away at one per second.
  if (share.refused > kFloodSeconds) {
    // Reset before the disconnect, so further refusals for this sender build a new tally instead
    // of asking for another disconnect each time.
    share.refused = 0;
    logger_.warning("Disconnecting player {PlayerId} as a flooder: it kept relaying far past its share of {Limit} "
                    "bytes and {Messages} messages a second",
                    logValue(sender), settings_.Limits.MaxRelayedBytesPerSecond,
                    settings_.Limits.MaxRelayedMessagesPerSecond);
    const std::uint8_t reason[1] = {static_cast<std::uint8_t>(DisconnectedReason::Kicked)};
    manager_->DisconnectPeer(peer, reason);
  }
  return false;
}

// Removes from relayRecipients_ each recipient whose queue has no room for this message. It edits
// the shared list in place, and relayClientEvent then charges for and sends to whoever is left.
void RelayServer::keepQueueShares(const Transport::NetPeerPtr& peer, PlayerId sender, RelayMessageCode code,
                                  std::size_t bytes, DeliveryMethod method) {
  const auto size = static_cast<std::int64_t>(bytes);
  // Two separate caps on one recipient's queue: perSender bounds what this sender has waiting
  // there, perRecipient bounds the relayed bytes waiting there altogether.
  const std::int64_t perSender = settings_.Limits.MaxQueuedRelayBytesPerSender;
  const std::int64_t perRecipient = settings_.Limits.MaxQueuedBytesPerPeer;
  // Decides only whether a removal is logged; the same limits apply to every delivery method.
  const bool reliable = method == DeliveryMethod::ReliableOrdered || method == DeliveryMethod::ReliableUnordered;
  std::erase_if(relayRecipients_, [&](const Transport::NetPeerPtr& recipient) {
    // Looked up under the same sender value that relayClientEvent passes to SendRelayed, so that
    // the two agree on whose bytes they count.
    const std::int64_t queued = recipient->QueuedBytesFor(sender.value());
    // Reaching the cap exactly is allowed: with a cap of 1,000 and 900 bytes queued, a 100-byte
    // message stays and a 101-byte one is removed.
    const bool overSender = queued + size > perSender;
    if (!overSender && recipient->RelayedQueuedBytes() + size <= perRecipient) return false;
    // A recipient that reads slowly hears less of this sender; the rest of its traffic, and its
    // connection, are not touched. What is not queued anyway is dropped without a word.
    if (reliable) {
      // Needed only for the log text. A recipient without a player id by now is logged as
      // PlayerId::Server.
      const auto target = peers_->TryGetPlayerId(recipient->Id());
      peerLog(peer).warning(
          overSender ? "Refused event {EventCode} of player {PlayerId} for player {Recipient}: {Queued} bytes of its "
                       "events wait for that player, at most {Limit}"
                     : "Refused event {EventCode} of player {PlayerId} for player {Recipient}: {Queued} bytes of "
                       "relayed events wait for that player, at most {Limit}",
          Core::LogValue::scalar(RelayMessageCodeName(static_cast<std::uint8_t>(code))), logValue(sender),
          logValue(target.value_or(PlayerId::Server)),
          overSender ? queued : recipient->RelayedQueuedBytes(), overSender ? perSender : perRecipient);
    }
    return true;
  });
}

// Reports packets already dropped for exceeding the peer's budget. The peer stays connected unless
// `persistent` is set, in which case it is disconnected with the Kicked reason.
void RelayServer::onReceiveBudgetExceeded(const Transport::NetPeerPtr& peer, std::uint64_t dropped,
                                          bool persistent) {
  const std::int32_t limit = settings_.Limits.MaxPacketsPerPeerPerSecond;
  // This line goes through the per-peer limit since it can recur, whereas the disconnect lines
  // below use logger_ directly and so are never suppressed.
  peerLog(peer).warning("Dropped {Count} packets of peer {PeerId}: past its budget of {Limit} packets a second",
                        static_cast<std::int64_t>(dropped), peer->Id(), limit);
  if (!persistent) return;
  // A peer can exceed its budget before it has a player id, so the log falls back to the peer id.
  if (const auto player = peers_->TryGetPlayerId(peer->Id()))
    logger_.warning("Disconnecting player {PlayerId} as a flooder: it kept sending far past {Limit} packets a second",
                    logValue(*player), limit);
  else
    logger_.warning("Disconnecting peer {PeerId} as a flooder: it kept sending far past {Limit} packets a second",
                    peer->Id(), limit);
  const std::uint8_t reason[1] = {static_cast<std::uint8_t>(DisconnectedReason::Kicked)};
  manager_->DisconnectPeer(peer, reason);
}

// Keyed by peer id rather than player id, so peers with no player yet are limited too. There is no
// lock here; peerLog checks the thread before it calls this.
RelayServer::PeerRates& RelayServer::ratesOf(const Transport::NetPeerPtr& peer) { return peerRates_[peer->Id()]; }

// Picks the logger for one line about a peer: logger_ while the window has room, silent_ after
// that. The call itself spends a line from the allowance, so call it once per line, right where
// the line is written, and don't keep the returned reference for several lines.
const Core::Logger& RelayServer::peerLog(const Transport::NetPeerPtr& peer) {
  // Only the network thread keeps the rates; other threads log as they are.
  if (!manager_->onNetworkThread()) return logger_;
  PeerRates& rates = ratesOf(peer);
  const std::int64_t now = settings_.Clock->NowNs() / 1000;
  // The window is fixed, not sliding: it restarts at the first line that comes a second or more
  // after its start. suppressedLines is left alone here, because the summary below still has to
  // report it.
  if (now - rates.logWindowUs >= kPeerLogWindowUs) {
    rates.logWindowUs = now;
    rates.logLines = 0;
  }
  // Tested before counting, so lines one to ten pass and the eleventh is the first to be
  // suppressed.
  if (rates.logLines >= kPeerLogLines) {
    ++rates.suppressedLines;
    return silent_;
  }
  ++rates.logLines;
  // The summary waits for the next line that is let through. If a peer causes 25 lines in one
  // window, 10 are written and 15 counted, and the first line of a later window is preceded by a
  // summary of 15. The summary itself does not count towards the ten.
  if (rates.suppressedLines > 0) {
    logger_.warning("Suppressed {Count} log lines about peer {PeerId}", rates.suppressedLines, peer->Id());
    rates.suppressedLines = 0;
  }
  return logger_;
}

// Runs dispatch and turns a std::exception from it into one rate-limited warning, so that a bad
// packet does not disturb the caller. Whatever dispatch did before the throw, such as recording
// the ingress, stays done.
void RelayServer::onReceive(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data,
                            DeliveryMethod method) {
  try {
    dispatch(peer, data, method);
  } catch (const std::exception& ex) {
    // A malformed packet ends its own handling only.
    peerLog(peer).warning(ex, "Dropped malformed event {Event} from peer {PeerId}",
                    data.empty() ? std::string("(empty)") : RelayMessageCodeName(data[0]), peer->Id());
  }
}

// Decides from the first part of a fragmented message whether the rest is worth reassembling. Only
// an explicit refusal by a check returns false; an unknown player, an empty part, a code without a
// check and a read error all admit the message.
bool RelayServer::admitFragmented(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> firstPart) {
  // What cannot be told from the head is reassembled and read as usual.
  const auto player = peers_->TryGetPlayerId(peer->Id());
  if (!player || firstPart.empty()) return true;
  const std::uint8_t code = firstPart[0];
  try {
    // Skips the code byte, so a check sees the message body from its start.
    Core::ByteReader reader(firstPart.subspan(1));
    if (code == static_cast<std::uint8_t>(RelayMessageCode::RequestSetActiveCellsEvent)) {
      // Read only to move past the id to the count that follows. The player passed on is the one
      // bound to the peer, not the one named in the packet.
      GetPlayerId(reader);
      return admitActiveCellsCount(peer, *player, reader);
    }
    std::shared_ptr<const RelayMessageAdmission> admission;
    {
      // Only the shared pointer is copied under the lock. The check runs after the lock is
      // released, so it can't hold up other users of handlersMutex_, and the copy keeps it alive
      // even if the table entry is replaced meanwhile.
      std::lock_guard lock(handlersMutex_);
      admission = admissions_[code];
    }
    return !admission || (*admission)(reader.rest(), *player);
  } catch (const std::exception&) {
    // A head too short for the check to read proves nothing about the whole message, so it is let
    // through.
    return true;
  }
}

// Routes one packet by its first byte. The peer must map to both a player and a user guid first;
// then come the codes with their own case, then the two ranges served by callSlot, and whatever
// remains is relayed to other clients.
void RelayServer::dispatch(const Transport::NetPeerPtr& peer, std::span<const std::uint8_t> data,
                           DeliveryMethod method) {
  // Recorded before anything is read or checked, so packets that are dropped below still count as
  // ingress.
  metrics_->RecordIngress(data);
  Core::ByteReader reader(data);
  // Leaves the reader just past the code, where the handlers continue, while `data` keeps the code
  // byte because relaying forwards the packet whole.
  const std::uint8_t code = reader.get<std::uint8_t>();
  const auto player = peers_->TryGetPlayerId(peer->Id());
  if (!player) {
    peerLog(peer).warning("Received event {Event} from unknown peer {Id}", Core::LogValue::scalar(RelayMessageCodeName(code)),
                    peer->Id());
    return;
  }
  const auto user = peers_->TryGetUserGuid(*player);
  if (!user) {
    peerLog(peer).warning("Received event {Event} from unknown user {UserId}", Core::LogValue::scalar(RelayMessageCodeName(code)),
                    logValue(*player));
    return;
  }
  const auto eventCode = Core::LogValue::scalar(RelayMessageCodeName(code));
  switch (code) {
    // This code and the next three are logged and dropped. Without their own cases they would go
    // on to the range tests below and be treated as slot calls or relayed.
    case static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected):
      peerLog(peer).error("Handshake connected from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::AreaEvent):
      peerLog(peer).error("Area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerConnectionEvent):
      peerLog(peer).error("Other player connection event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent):
      peerLog(peer).error("Other player area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), *user);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::RequestAreaEvent):
      handleAreaRequest(peer, *player, reader);
      return;
    case static_cast<std::uint8_t>(RelayMessageCode::RequestSetActiveCellsEvent):
      handleActiveCellsRequest(peer, *player, reader);
      return;
    default: break;
  }
  // The second range test sees only codes below this one. Both ranges go to callSlot and differ in
  // how an unhandled code is logged: an error here, a warning for server RPCs.
  if (code >= static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings)) {
    if (!callSlot(code, reader, *player))
      peerLog(peer).error("Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", eventCode, peer->Id(),
                    *user);
    return;
  }
  if (code >= FirstServerRpcCode) {
    if (!callSlot(code, reader, *player))
      peerLog(peer).warning("Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}", eventCode,
                      peer->Id(), *user);
    return;
  }
  relayClientEvent(peer, *player, data, reader, static_cast<RelayMessageCode>(code), method);
}

// Relays one client event in a fixed order: check the header's sender, collect the recipients for
// its target, drop those with full queues, charge the sender's share, then send. The reader stands
// just past the code byte, while `data` is the entire packet.
void RelayServer::relayClientEvent(const Transport::NetPeerPtr& peer, PlayerId sender,
                                   std::span<const std::uint8_t> data, Core::ByteReader& reader, RelayMessageCode code,
                                   DeliveryMethod method) {
  auto& ctx = *context_;
  const ServerEventHeader header = GetCustomRelayEventHeader(reader, code);
  // The sender in the header was written by the client, and the bytes are forwarded unchanged.
  // Without this check a client could have its events arrive under another player's id.
  if (header.Sender != sender) {
    peerLog(peer).warning("Header sender {Sender} does not match real sender {User}", logValue(header.Sender),
                    logValue(sender));
    return;
  }

  // Network thread only, so one reused list serves every relay.
  auto& recipients = relayRecipients_;
  // Cleared here as well as at the end, because an exception during an earlier relay can leave
  // entries behind.
  recipients.clear();
  // Skips null peers and those still in their handshake without logging, as broad targets meet
  // them in normal running.
  const auto addIfReady = [&](const Transport::NetPeerPtr& candidate) {
    if (candidate && peers_->IsHandshakeComplete(candidate->Id())) recipients.push_back(candidate);
  };
  const auto addMembers = [&](bool includeSender) {
    // The index operator would insert an empty membership for an unknown sender, so both callers
    // look the sender up first and call this only when it is in an area.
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
      // A sender with no membership reaches nobody here, silently; AreaOfInterestAll warns about
      // the same case and also includes the sender among the recipients.
      const auto entry = ctx.AreaMembership.find(sender);
      if (entry != ctx.AreaMembership.end() && entry->second.InArea) addMembers(false);
      break;
    }
    case RelayEventTarget::AreaOfInterestAll: {
      const auto entry = ctx.AreaMembership.find(sender);
      if (entry == ctx.AreaMembership.end()) {
        peerLog(peer).warning("Message sent to AreaOfInterestAll, but player {PlayerId} is not in any area", logValue(sender));
        return;
      }
      if (entry->second.InArea) addMembers(true);
      break;
    }
    // Both targets walk all connected players; only AllOthers skips the sender's own peer, so All
    // echoes the event back to it.
    case RelayEventTarget::AllOthers:
    case RelayEventTarget::All:
      for (PlayerId player : ctx.ConnectedPlayers) {
        const auto playerPeer = ctx.peerOf(player);
        if (header.Target == RelayEventTarget::AllOthers && playerPeer == peer) continue;
        addIfReady(playerPeer);
      }
      break;
    case RelayEventTarget::EntityOwner: {
      // The entity id follows the header in the packet, so it can only be read once the header has
      // been consumed.
      const NetworkId netId = NetworkId::Deserialize(reader);
      PlayerId owner;
      if (!ownership_->TryGetOwner(netId, owner)) {
        peerLog(peer).warning("Cannot relay event for entity {EntityId}, no owner found, dropping",
                        Core::LogValue::scalar(netId.ToString()));
        return;
      }
      // An entity owned by the server has no client to relay to. Breaking leaves the list empty,
      // so nothing is sent.
      if (owner.isServer()) {
        peerLog(peer).warning("Cannot relay event for entity {EntityId}, owner is invalid, dropping",
                        Core::LogValue::scalar(netId.ToString()));
        break;
      }
      const auto ownerPeer = ctx.peerOf(owner);
      if (!ownerPeer) {
        peerLog(peer).error("Missing peer for owner player {OwnerPlayerId} of entity {EntityId}, dropping event",
                      logValue(owner), Core::LogValue::scalar(netId.ToString()));
        return;
      }
      if (!peers_->IsHandshakeComplete(ownerPeer->Id())) {
        peerLog(peer).warning("Cannot relay event to owner player {OwnerPlayerId} of entity {EntityId}, handshake not completed",
                        logValue(owner), Core::LogValue::scalar(netId.ToString()));
        break;
      }
      recipients.push_back(ownerPeer);
      break;
    }
    case RelayEventTarget::Players: {
      // A list may name a player many times or name players who are gone: each connected peer
      // gets one copy, and the misses are reported once per message.
      std::size_t missing = 0;
      PlayerId firstMissing;
      // Holds peer ids already handled, so a list of A, B, A with both connected yields two
      // recipients.
      std::unordered_set<int> listed;
      for (PlayerId target : *header.Targets) {
        const auto targetPeerId = peers_->TryGetPeerId(target);
        if (!targetPeerId) {
          // Only the first miss is remembered, since the warning names a player just when there is
          // a single miss and otherwise gives a count.
          if (missing++ == 0) firstMissing = target;
          continue;
        }
        if (!listed.insert(*targetPeerId).second || !peers_->IsHandshakeComplete(*targetPeerId)) continue;
        auto targetPeer = manager_->GetPeerById(*targetPeerId);
        if (!targetPeer) {
          peerLog(peer).error("Cannot relay event to peer {UserId} - null", logValue(target));
          continue;
        }
        recipients.push_back(std::move(targetPeer));
      }
      if (missing == 1)
        peerLog(peer).warning("Cannot relay event to peer {UserId} - not connected", logValue(firstMissing));
      else if (missing > 1)
        peerLog(peer).warning("Cannot relay event to {Count} listed players - not connected", missing);
      break;
    }
    default: break;
  }

  // Runs before the share is spent, so the sender isn't charged for copies a full queue would
  // refuse. It may empty the list, which is why emptiness is tested again on the next line.
  if (!recipients.empty()) keepQueueShares(peer, sender, code, data.size(), method);
  if (!recipients.empty() && !spendRelayShare(peer, sender, code, data.size(), recipients.size())) {
    recipients.clear();
    // Leaves before RecordEgress, so a message refused for its share is not counted as egress.
    return;
  }

  // Forwarded as received: no decoding, no copy. Counted as the sender's in each recipient's queue.
  // A recipient whose MTU refuses an unreliable event loses it alone: the sender sent nothing
  // wrong, so the refusal is that recipient's, logged through the sender's line limit.
  std::int32_t sent = 0;
  // The try sits inside the loop, so one recipient's refusal does not cost the others their copy.
  for (const auto& recipient : recipients) {
    try {
      recipient->SendRelayed(sender.value(), data, 0, method);
      ++sent;
    } catch (const std::exception& ex) {
      const auto target = peers_->TryGetPlayerId(recipient->Id());
      peerLog(peer).warning(ex,
                            "Refused event {EventCode} of player {PlayerId} for player {Recipient}: {Bytes} bytes do "
                            "not fit that player's MTU of {Mtu}",
                            Core::LogValue::scalar(RelayMessageCodeName(static_cast<std::uint8_t>(code))),
                            logValue(sender), logValue(target.value_or(PlayerId::Server)),
                            static_cast<std::int64_t>(data.size()), recipient->Mtu());
    }
  }
  // Lets go of the peer pointers now instead of holding them in the reused list until the next
  // relay.
  recipients.clear();
  // Counts copies that were accepted for sending: with five recipients of which one refuses,
  // `sent` is 4.
  RecordEgress(data, sent);
}

}  // namespace Halyard::Relay
