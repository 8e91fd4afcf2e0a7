/*
 * Decides whether a player may join, and separately whether a player is in good standing, as
 * chains of checks that return at the first denial. Joining adds the server's own state and the
 * password to the ban and whitelist checks that both share. The repositories are held by reference
 * and must outlive the service; the relay objects are shared pointers, and a null one skips its
 * check. Nothing is cached between calls, so an answer holds only for the moment it is given.
 */
#include "server/web/endpoints/player_access_service.hpp"

#include "native/utf.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_options.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"

namespace Halyard::Web {

std::string PlayerAccessResult::ToString() const {
  std::string reason;
  // The enum value is the index into Names. Without a reason the text stays empty and nothing
  // follows the equals sign.
  if (DenialReason) reason = JsonEnum<PlayerAccessDenialReason>::Names[static_cast<std::size_t>(*DenialReason)];
  return std::string("PlayerAccessResult { IsAllowed = ") + (IsAllowed ? "True" : "False") +
         ", DenialReason = " + reason + " }";
}

PlayerAccessService::PlayerAccessService(Data::BannedPlayerRepository& bans, Data::WhitelistedPlayerRepository& whitelist,
                                         Data::UserRepository& users, Data::SettingsRepository& settings,
                                         std::shared_ptr<const Relay::PeerManager> peerManager,
                                         std::shared_ptr<const Relay::ServerOptions> serverOptions,
                                         std::shared_ptr<const Relay::ServerListOptions> serverListOptions,
                                         std::shared_ptr<const Relay::ServerBanState> banState, Core::Logger logger)
    : bans_(bans),
      whitelist_(whitelist),
      users_(users),
      settings_(settings),
      peers_(std::move(peerManager)),
      serverOptions_(std::move(serverOptions)),
      serverList_(std::move(serverListOptions)),
      banState_(std::move(banState)),
      logger_(std::move(logger)) {}

// The order decides which reason a player sees. A banned player hears Banned whatever password
// they send, and a player who is off the whitelist and sends a wrong password hears only
// WrongPassword.
PlayerAccessResult PlayerAccessService::CheckAsync(const Core::Guid& userGuid, std::string_view serverPassword) {
  if (banState_ && banState_->IsBanned()) return PlayerAccessResult::Deny(PlayerAccessDenialReason::ServerBanned);
  // The same count the relay's validator applies when the connection arrives.
  if (serverList_ && serverList_->Enabled && peers_ &&
      static_cast<std::int64_t>(peers_->ConnectedPeerCount()) >= serverList_->MaxPlayers) {
    // Reaching the limit already counts as full: with MaxPlayers 8, a seventh connected peer
    // leaves room and an eighth does not. A server that is not listed skips this limit.
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::ServerFull);
  }
  const auto text = UserGuidText(userGuid);
  if (bans_.IsBannedAsync(text)) return PlayerAccessResult::Deny(PlayerAccessDenialReason::Banned);
  if (auto denied = CheckPassword(serverPassword)) return *denied;
  return checkWhitelist(userGuid, text);
}

PlayerAccessResult PlayerAccessService::CheckStandingAsync(const Core::Guid& userGuid) {
  const auto text = UserGuidText(userGuid);
  if (bans_.IsBannedAsync(text)) return PlayerAccessResult::Deny(PlayerAccessDenialReason::Banned);
  return checkWhitelist(userGuid, text);
}

// With enforcement off, nobody is looked up. Administrators are looked up only after the whitelist
// misses, so the warning marks real bypasses and not administrators who are also listed.
PlayerAccessResult PlayerAccessService::checkWhitelist(const Core::Guid& userGuid, const std::string& text) {
  if (!Data::SettingsRepositoryExtensions::GetAsync(settings_, Data::SettingKeys::WhitelistEnforced())) {
    return PlayerAccessResult::Allowed();
  }
  if (whitelist_.IsWhitelistedAsync(text)) return PlayerAccessResult::Allowed();
  if (IsAdminAsync(text)) {
    logger_.warning("Whitelist bypass: player [{Guid}] is not on the whitelist but was allowed in as an admin/superuser",
                    userGuid);
    return PlayerAccessResult::Allowed();
  }
  return PlayerAccessResult::Deny(PlayerAccessDenialReason::NotWhitelisted);
}

bool PlayerAccessService::IsAdminAsync(const std::string& userGuidText) {
  return users_.GetAdminSubjectIdsAsync({userGuidText}).contains(userGuidText);
}

// Missing options and an unset password both become empty text, which the static overload takes as
// a server without a password.
std::optional<PlayerAccessResult> PlayerAccessService::CheckPassword(std::string_view passwordText) const {
  const std::string configured = serverOptions_ && serverOptions_->Password ? *serverOptions_->Password : std::string();
  return CheckPassword(configured, passwordText);
}

std::optional<PlayerAccessResult> PlayerAccessService::CheckPassword(std::string_view configured,
                                                                     std::string_view passwordText) {
  if (configured.empty()) return std::nullopt;
  if (passwordText.empty()) return PlayerAccessResult::Deny(PlayerAccessDenialReason::PasswordRequired);
  // Base64 readers skip white space between the characters.
  std::string compact;
  compact.reserve(passwordText.size());
  for (const char c : passwordText) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  const auto decoded = Crypto::Base64Decode(compact);
  // Text that is not Base64 counts as a wrong password, not a missing one, so game connect keeps
  // the guess as spent.
  if (!decoded) return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  // Both sides go through the same clean-up, so invalid UTF-8 in the configured password is
  // treated as it is in the sent one. For example, "YW Jj" loses its blank and decodes to "abc".
  const auto sent = Text::sanitizeUtf8(*decoded);
  const auto wanted = Text::sanitizeUtf8(configured);
  // An ordinary comparison may stop at the first difference, and its timing would tell how much of
  // a guess was right.
  if (!Crypto::FixedTimeEquals(sent, wanted)) return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  return std::nullopt;
}

}  // namespace Halyard::Web
