/*
 * Registers a callback with the shared validators that accepts or refuses each connection request,
 * and removes it again on stop. The callback turns the request's endpoint into text and hands over
 * to the check, which tries the ban, the ticket and the player count in that order and stops at
 * the first refusal. A refusal sets the reason that the caller reads together with the false
 * result.
 */
#include "server/relay/self_hosted_connection_validator.hpp"

#include "server/transport/connection_request.hpp"

namespace Halyard::Relay {

SelfHostedConnectionValidator::SelfHostedConnectionValidator(ConnectionValidators& validators,
                                                             std::shared_ptr<IConnectionTicketStore> tickets,
                                                             std::shared_ptr<PeerManager> peers,
                                                             ServerListOptions serverList,
                                                             std::shared_ptr<ServerBanState> banState,
                                                             Core::Logger logger)
    : validators_(validators),
      tickets_(std::move(tickets)),
      peers_(std::move(peers)),
      serverList_(std::move(serverList)),
      banState_(std::move(banState)),
      logger_(std::move(logger)) {}

void SelfHostedConnectionValidator::start(std::stop_token) {
  // The held token marks the callback as registered. Without this guard a second start would add a
  // second callback and overwrite the only token that can remove the first.
  if (token_) return;
  token_ = validators_.Add([this](const RelayConnectionOptions& options, const Transport::ConnectionRequest& request,
                                  std::optional<DisconnectedReason>& reason) {
    return OnCanConnect(options, request, reason);
  });
}

void SelfHostedConnectionValidator::stop(std::stop_token) {
  if (!token_) return;
  validators_.Remove(*token_);
  token_.reset();
}

bool SelfHostedConnectionValidator::OnCanConnect(const RelayConnectionOptions& options,
                                                 const Transport::ConnectionRequest& request,
                                                 std::optional<DisconnectedReason>& reason) const {
  return Check(options, request.RemoteEndPoint().toString(), reason);
}

bool SelfHostedConnectionValidator::Check(const RelayConnectionOptions& options, const std::string& remoteAddress,
                                          std::optional<DisconnectedReason>& reason) const {
  // A null ban state skips this check.
  if (banState_ && banState_->IsBanned()) {
    logger_.warning("Connection request from [{Ip}] rejected: this server is banned by Halyard", remoteAddress);
    reason = DisconnectedReason::ServerBanned;
    return false;
  }
  Core::Guid user;
  if (!tickets_->TryResolve(options.Ticket, user)) {
    // The presented ticket stays out of the log: tickets are secrets.
    logger_.warning("Connection request from [{Ip}] rejected: ticket not found in store", remoteAddress);
    reason = DisconnectedReason::ExpiredTicket;
    return false;
  }
  if (serverList_.Enabled) {
    // The limit counts only while the server list is enabled. With MaxPlayers 20, a request is
    // accepted at 19 connected peers and refused at 20.
    const auto count = peers_->ConnectedPeerCount();
    if (static_cast<std::int64_t>(count) >= serverList_.MaxPlayers) {
      logger_.warning("Connection request from [{Ip}] rejected: server is full ({Count}/{Max})", remoteAddress, count,
                      serverList_.MaxPlayers);
      reason = DisconnectedReason::ServerFull;
      return false;
    }
  }
  // Clears whatever the caller's variable held before, so acceptance never carries a reason.
  reason.reset();
  return true;
}

}  // namespace Halyard::Relay
