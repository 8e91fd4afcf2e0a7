/*
 * Carries out a ban in a fixed order: Apply stores it in the shared ban state, logs it and then
 * kicks the players. MasterServerReporter calls it from its sending code when a 403 answer carries
 * a ban, and reads the ban state to stop queueing and sending.
 */
#include "server/master/server_ban_handler.hpp"

#include "server/core/logging/log_banner.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ban_state.hpp"

namespace Halyard::Master {

namespace {

// Text of nothing but white space counts as missing, so the banner shows no empty reason or appeal
// line.
bool present(const std::optional<std::string>& text) {
  return text && text->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

}  // namespace

ServerBanHandler::ServerBanHandler(Relay::IRelayServer& relay, std::shared_ptr<Relay::PeerManager> peers,
                                   std::shared_ptr<Relay::ServerBanState> banState, Core::Logger logger)
    : relay_(relay), peers_(std::move(peers)), banState_(std::move(banState)), logger_(std::move(logger)) {}

void ServerBanHandler::Apply(const std::optional<std::string>& appealUrl, const std::optional<std::string>& reason) {
  // Each ban is a new const object, so a reader still holding an earlier one never sees its fields
  // change.
  banState_->SetCurrent(std::make_shared<const Relay::ServerBan>(Relay::ServerBan{appealUrl, reason}));
  Log(appealUrl, reason);
  KickAllPlayers();
}

void ServerBanHandler::Log(const std::optional<std::string>& appealUrl, const std::optional<std::string>& reason) const {
  static constexpr std::string_view kHeadline = "  This server has been banned by Halyard and is refusing all players.";
  static constexpr std::string_view kReason = "  Reason: {Reason}";
  static constexpr std::string_view kAppeal = "  Appeal the ban at {Url}";
  // The four layouts are built once, on the first call. Their placeholders stay in the text, and
  // the values are handed to the logger with each message.
  static const std::string neither = Core::boxedBanner({kHeadline});
  static const std::string reasonOnly = Core::boxedBanner({kHeadline, kReason});
  static const std::string appealOnly = Core::boxedBanner({kHeadline, kAppeal});
  static const std::string both = Core::boxedBanner({kHeadline, kReason, kAppeal});
  const bool hasReason = present(reason);
  const bool hasAppeal = present(appealUrl);
  if (hasReason && hasAppeal)
    logger_.error(both, std::string(*reason), std::string(*appealUrl));
  else if (hasReason)
    logger_.error(reasonOnly, std::string(*reason));
  else if (hasAppeal)
    logger_.error(appealOnly, std::string(*appealUrl));
  else
    logger_.error(neither);
}

void ServerBanHandler::KickAllPlayers() {
  // A copy made before any kick: the disconnections that follow do not disturb the walk.
  const auto connected = peers_->ConnectedUserGuids();
  // No list means there is nobody to disconnect.
  if (!connected) return;
  const std::vector<Core::Guid> users = *connected;
  for (const auto& user : users) relay_.KickPlayer(user, Relay::DisconnectedReason::ServerBanned);
}

}  // namespace Halyard::Master
