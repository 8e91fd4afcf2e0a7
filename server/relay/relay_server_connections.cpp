// Arrivals and departures: the connection request, the handshake, disconnects and kicks.
#include <algorithm>

#include "native/errors.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"

namespace Halyard::Relay {

namespace {

// Takes a connection from request to departure. onConnectionRequest refuses or accepts; acceptance
// hands the assigned player id to onPeerConnected through pendingPlayerId_, and that fills the
// context's tables, sends the handshake and tells the others. onPeerDisconnected undoes this, and
// kicks merely ask the manager to disconnect the peer. Refusals take two paths: unreadable
// options, an unresolved ticket or a user already connected get a rationed answer and a summed-up
// log entry, while later refusals are answered through reject with a reason byte.
void reject(Transport::ConnectionRequest& request, DisconnectedReason reason) {
  const std::uint8_t data[1] = {static_cast<std::uint8_t>(reason)};
  request.Reject(data);
}

// Refusals of anonymous requests are summed up once per interval.
constexpr std::int64_t kRefusalIntervalUs = 10'000'000;
// Answers to anonymous requests a second (and the burst): past it they go unanswered.
constexpr double kAnonymousAnswersPerSecond = 1'000;

}  // namespace

void RelayServer::onConnectionRequest(Transport::ConnectionRequest& request) {
  const std::optional<RelayConnectionOptions> read = RelayMessages::TryReadConnectionOptions(request.Data());
  if (!read) {
    rejectAnonymous(request, DisconnectedReason::IncompatibleVersion);
    countRefusal(AnonymousRefusal::InvalidOptions, request);
    return;
  }
  const RelayConnectionOptions& options = *read;
  const auto ip = Core::LogValue::scalar(request.RemoteEndPoint().toString());
  try {
    Core::Guid user;
    if (!tickets_->TryResolve(options.Ticket, user)) {
      rejectAnonymous(request, DisconnectedReason::ExpiredTicket);
      countRefusal(AnonymousRefusal::UnknownTicket, request);
      return;
    }
    // In no-disconnect mode a second connection of the same user goes on, and onPeerConnected
    // clears the earlier one's records.
    if (!noDisconnect_ && peers_->IsConnected(user)) {
      // The connected user holds this ticket and may replay it at any rate: refused like a forged one.
      rejectAnonymous(request, DisconnectedReason::AlreadyConnected);
      countRefusal(AnonymousRefusal::AlreadyConnected, request, &user);
      return;
    }
    if (const auto reason = validators_.Run(options, request)) {
      reject(request, *reason);
      return;
    }
    // Asked after the validators, so a request they refuse does not use up one of the user's
    // connections for the minute.
    if (!admitConnection(user, ip)) {
      reject(request, DisconnectedReason::Unknown);
      return;
    }
    logger_.information("Connection request from [{Ip}] accepted (user [{Guid}])", ip, user);
    PlayerId player;
    if (!peers_->TryAssignPlayerId(user, player, options)) {
      logger_.warning("Failed to assign player Id for user [{Guid}]", user);
      reject(request, DisconnectedReason::Unknown);
      return;
    }
    // Held across Accept: the connected event reads pendingPlayerId_ before Accept returns, and
    // another request writing it in between would give this peer the wrong player.
    std::lock_guard lock(acceptLock_);
    pendingPlayerId_ = player;
    request.Accept();  // raises the connected event on this thread
  } catch (const std::exception& ex) {
    // A validator's error, a player-id mode out of range: answer rather than leave it pending.
    logger_.error(ex, "Error handling connection request");
    // An exception can also come out of Accept, when the request may already have its result; a
    // second answer is then left out.
    if (request.result() == Transport::ConnectionRequest::Result::None)
      reject(request, DisconnectedReason::IncompatibleVersion);
  }
}

void RelayServer::rejectAnonymous(Transport::ConnectionRequest& request, DisconnectedReason reason) {
  // One datagram and no peer left waiting for its acknowledgement, since such requests come from
  // any address at any rate; and only so many answers a second, so that a flood from forged
  // addresses costs the network thread no send per request. A requester that hears nothing asks again.
  const std::int64_t now = settings_.Clock->NowNs() / 1000;
  if (anonymousAnswersUs_ == 0) anonymousAnswers_ = kAnonymousAnswersPerSecond;
  // A token bucket: 1,000 a second is one per millisecond, so 5,000 us earn 5 tokens, and a second
  // or more of quiet refills it to the cap. A clock reading behind the last one earns nothing
  // instead of taking tokens away.
  anonymousAnswers_ = std::min(kAnonymousAnswersPerSecond,
                               anonymousAnswers_ + static_cast<double>(std::max<std::int64_t>(0, now - anonymousAnswersUs_)) *
                                                       kAnonymousAnswersPerSecond / 1e6);
  // Moved forward even when no answer follows. The fraction earned stays in the bucket, so once it
  // is empty, requests 100 us apart gain 0.1 each and about one in ten is answered.
  anonymousAnswersUs_ = now;
  if (anonymousAnswers_ < 1.0) {
    request.RejectForce();
    return;
  }
  anonymousAnswers_ -= 1.0;
  const std::uint8_t data[1] = {static_cast<std::uint8_t>(reason)};
  request.RejectForce(data);
}

// Keeps the log to about two lines an interval. With refusals at 100 s, 103 s and 111 s, the first
// is logged in full, the second is counted, and the third closes the interval with a summary of 1
// in 11 s, then opens a new one and is logged in full itself.
void RelayServer::countRefusal(AnonymousRefusal kind, const Transport::ConnectionRequest& request,
                               const Core::Guid* user) {
  const std::int64_t now = settings_.Clock->NowNs() / 1000;
  std::optional<RefusalSummary> due;
  bool first = false;
  {
    std::lock_guard lock(refusals_.lock);
    // Taken before startUs is tested, because closing an old interval sets it to 0 and makes this
    // refusal the first of the next.
    due = takeRefusals(now);
    first = refusals_.startUs == 0;
    if (first) {
      refusals_.startUs = now;
    } else {
      // The enum's value is the index, and logRefusals reads slots 0, 1 and 2 as invalid options,
      // unknown ticket and already connected; a change to the order has to be made in both.
      ++refusals_.counts[static_cast<std::size_t>(kind)];
      if (refusals_.sample.empty()) refusals_.sample = request.RemoteEndPoint().toString();
    }
  }
  if (due) logRefusals(*due);
  // The first refusal of an interval is told in full; the rest only add to the interval's counts.
  if (!first) return;
  const auto ip = Core::LogValue::scalar(request.RemoteEndPoint().toString());
  if (kind == AnonymousRefusal::InvalidOptions)
    logger_.warning("Connection request from [{Ip}] rejected: invalid connection options", ip);
  else if (kind == AnonymousRefusal::AlreadyConnected && user != nullptr)
    logger_.warning("Connection request from [{Ip}] rejected: already connected (user [{Guid}])", ip, *user);
  else
    logger_.warning("Connection request from [{Ip}] rejected: invalid or expired ticket", ip);
}

// The caller holds refusals_.lock. Returns nothing while the interval runs, and also when it ended
// with no counts, since its one refusal was logged at the start; in the second case the state is
// reset all the same.
std::optional<RelayServer::RefusalSummary> RelayServer::takeRefusals(std::int64_t nowUs) {
  if (refusals_.startUs == 0 || nowUs - refusals_.startUs < kRefusalIntervalUs) return std::nullopt;
  RefusalSummary summary{refusals_.counts, std::move(refusals_.sample), (nowUs - refusals_.startUs) / 1'000'000};
  refusals_.startUs = 0;
  refusals_.counts = {};
  refusals_.sample.clear();
  if (summary.counts[0] + summary.counts[1] + summary.counts[2] == 0) return std::nullopt;
  return summary;
}

void RelayServer::logRefusals(const RefusalSummary& summary) {
  logger_.warning("Refused {Count} more connection requests in {Seconds} s: {InvalidOptions} with invalid connection "
                  "options, {UnknownTicket} with an invalid or expired ticket, {AlreadyConnected} from a user already "
                  "connected; one came from [{Ip}]",
                  summary.counts[0] + summary.counts[1] + summary.counts[2], summary.seconds, summary.counts[0],
                  summary.counts[1], summary.counts[2], Core::LogValue::scalar(summary.sample));
}

// countRefusal closes an interval only when another refusal arrives. This closes it without one,
// so the counts of a burst that has stopped still reach the log once the interval is over.
void RelayServer::FlushRefusals() {
  std::optional<RefusalSummary> due;
  {
    std::lock_guard lock(refusals_.lock);
    due = takeRefusals(settings_.Clock->NowNs() / 1000);
  }
  if (due) logRefusals(*due);
}

// Limits accepted connections per user within a minute of the first. With a limit of 5, the sixth
// request is refused until 60 s after the window began; refusals neither raise the count nor move
// the start, so retrying does not prolong the wait.
bool RelayServer::admitConnection(const Core::Guid& user, const Core::LogValue& ip) {
  const auto now = std::chrono::steady_clock::now();
  const std::int32_t limit = settings_.Limits.MaxConnectionsPerUserPerMinute;
  std::lock_guard lock(connectWindowsLock_);
  // Windows of users gone for a minute say nothing: drop them before the map grows with every user.
  if (connectWindows_.size() >= 4096)
    std::erase_if(connectWindows_, [&](const auto& e) { return now - e.second.start >= std::chrono::minutes(1); });
  ConnectWindow& window = connectWindows_[user];
  if (window.accepted == 0 || now - window.start >= std::chrono::minutes(1)) window = {now, 0, false};
  if (window.accepted < limit) {
    ++window.accepted;
    return true;
  }
  // One line a window: a reconnecting loop must not fill the log either.
  if (!window.warned) {
    window.warned = true;
    logger_.warning("Connection request from [{Ip}] rejected: user [{Guid}] connected {Count} times within a minute, at most {Limit}",
                    ip, user, window.accepted, limit);
  }
  return false;
}

void RelayServer::onPeerConnected(const Transport::NetPeerPtr& peer) {
  auto& ctx = *context_;
  const PlayerId player = pendingPlayerId_;
  const auto user = peers_->TryGetUserGuid(player);
  if (!user) {
    logger_.error("Received connection event from peer {Id} with PlayerId {PlayerId}, but no UserGuid found", peer->Id(),
                  logValue(player));
    return;
  }
  peers_->MapPeer(peer->Id(), player);
  logger_.information("Player {UserId} connected as peer {PlayerId}", logValue(player), peer->Id());
  peers_->SetHandshakeComplete(peer->Id());

  const std::int32_t nextEntityId = entityIds_->NextEntityId(player);
  const ConnectionTicket ticket = tickets_->Issue(*user);

  // Built before the player is added; the filter matters in no-disconnect mode, when the player's
  // earlier record is still listed.
  std::vector<PlayerId> others;
  others.reserve(ctx.ConnectedPlayers.size());
  for (PlayerId p : ctx.ConnectedPlayers)
    if (p != player) others.push_back(p);
  Core::ByteWriter handshake(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteHandshakeConnected(handshake, ticket, player, nextEntityId, others);
  sendTo(peer, handshake.bytes(), DeliveryMethod::ReliableOrdered);
  RecordEgress(handshake.bytes(), 1);

  // An earlier connection of the same user that was never removed (no-disconnect mode).
  if (std::erase(ctx.ConnectedPlayers, player) > 0) {
    ctx.removePeer(player);
    ctx.AreaMembership.erase(player);
    ctx.UserGuids.erase(player);
  }
  // With the old records gone the player is listed once; a duplicate would get each notice about
  // others twice.
  ctx.ConnectedPlayers.push_back(player);
  ctx.setPeer(player, peer);
  ctx.AreaMembership[player] = AreaMembershipEntry{};
  ctx.UserGuids[player] = *user;

  Core::ByteWriter notice(RelayMessages::kInitialWriterSize);
  RelayMessages::WriteOtherPlayerConnectionEvent(notice, player, true);
  std::int32_t reached = 0;
  for (PlayerId other : ctx.ConnectedPlayers) {
    if (other == player) continue;
    if (const auto otherPeer = ctx.peerOf(other)) {
      sendTo(otherPeer, notice.bytes(), DeliveryMethod::ReliableOrdered);
      ++reached;
    }
  }
  RecordEgress(notice.bytes(), reached);

  OnPlayerConnected.Raise(ctx, player, *user);
}

void RelayServer::onPeerDisconnected(const Transport::NetPeerPtr& peer, DisconnectReason reason) {
  auto& ctx = *context_;
  peerRates_.erase(peer->Id());
  try {
    logger_.information("Peer {Id} disconnected: {Reason}", peer->Id(), logValue(reason));
    if (peer->SlowConsumer())
      logger_.warning("Peer {Id} was disconnected: more than {Limit} bytes were waiting to be sent to it", peer->Id(),
                      settings_.Limits.MaxQueuedBytesPerPeer);
    const auto [player, user] = peers_->HandlePeerDisconnected(peer->Id());
    const auto membership = ctx.AreaMembership.find(player);
    if (membership == ctx.AreaMembership.end())
      throw KeyNotFoundException("The given key '" + player.ToString() + "' was not present in the dictionary.");
    // Gone from the table first: what the area hears of the departure is not addressed to it.
    ctx.removePeer(player, true);
    // Has to run before the erasures below: RemovePlayerFromArea finds the area through the
    // AreaMembership entry, and without it the area would go on listing the player.
    if (membership->second.InArea) RemovePlayerFromArea(peer, player);

    ctx.UserGuids.erase(player);
    std::erase(ctx.ConnectedPlayers, player);
    ctx.AreaMembership.erase(player);
    ctx.ActiveCells.erase(player);

    Core::ByteWriter notice(RelayMessages::kInitialWriterSize);
    RelayMessages::WriteOtherPlayerConnectionEvent(notice, player, false);
    const auto connected = manager_->ConnectedPeerList();
    for (const auto& other : connected) sendTo(other, notice.bytes(), DeliveryMethod::ReliableOrdered);
    RecordEgress(notice.bytes(), static_cast<std::int32_t>(connected.size()));

    OnPlayerDisconnected.Raise(ctx, player, user, reason);
  } catch (const std::exception& ex) {
    logger_.error(ex, "Error handling peer disconnected event");
  }
}

// Walks from user to player id to peer id to peer. A user without either id is passed over
// silently, while a peer id the manager cannot find is logged as an error. The tables stay
// untouched here; onPeerDisconnected clears them.
void RelayServer::KickPlayer(const Core::Guid& userGuid, DisconnectedReason reason) {
  const auto player = peers_->TryGetKnownPlayerId(userGuid);
  if (!player) return;
  const auto peerId = peers_->TryGetPeerId(*player);
  if (!peerId) return;
  const auto peer = manager_->GetPeerById(*peerId);
  if (!peer) {
    logger_.error("Cannot kick user [{Guid}], peer not found", userGuid);
    return;
  }
  const std::uint8_t data[1] = {static_cast<std::uint8_t>(reason)};
  manager_->DisconnectPeer(peer, data);
}

// Does nothing for a player without a peer; otherwise the reason sent is Kicked.
void RelayServer::DisconnectPlayer(PlayerId player) {
  const auto peer = peerOf(player);
  if (!peer) return;
  const std::uint8_t data[1] = {static_cast<std::uint8_t>(DisconnectedReason::Kicked)};
  manager_->DisconnectPeer(peer, data);
}

}  // namespace Halyard::Relay
