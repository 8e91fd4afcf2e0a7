// The player access gate: whether a player may join now. In-memory checks (the master server's ban
// of this server, a full listed server) come before the database ones (the player's ban, the server
// password, the whitelist with its bypass for administrators); the first that decides ends the check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/endpoints/endpoint_records.hpp"

namespace Halyard::Relay {
class PeerManager;
class ServerBanState;
struct ServerListOptions;
struct ServerOptions;
}  // namespace Halyard::Relay

namespace Halyard::Web {

namespace Data {
class BannedPlayerRepository;
class WhitelistedPlayerRepository;
class UserRepository;
class SettingsRepository;
}  // namespace Data

class PlayerAccessService {
 public:
  PlayerAccessService(Data::BannedPlayerRepository& bans, Data::WhitelistedPlayerRepository& whitelist,
                      Data::UserRepository& users, Data::SettingsRepository& settings,
                      std::shared_ptr<const Relay::PeerManager> peerManager,
                      std::shared_ptr<const Relay::ServerOptions> serverOptions,
                      std::shared_ptr<const Relay::ServerListOptions> serverListOptions,
                      std::shared_ptr<const Relay::ServerBanState> banState, Core::Logger logger);

  PlayerAccessResult CheckAsync(const Core::Guid& userGuid, std::string_view serverPassword);
  // The player's own standing, apart from joining now: not banned, and whitelisted where the
  // whitelist is enforced (administrators pass). What a player's own save needs.
  PlayerAccessResult CheckStandingAsync(const Core::Guid& userGuid);
  bool IsAdminAsync(const std::string& userGuidText);

  // None when no password is configured or the Base64 text carries it; never throws.
  std::optional<PlayerAccessResult> CheckPassword(std::string_view passwordText) const;
  static std::optional<PlayerAccessResult> CheckPassword(std::string_view configured, std::string_view passwordText);

 private:
  PlayerAccessResult checkWhitelist(const Core::Guid& userGuid, const std::string& text);

  Data::BannedPlayerRepository& bans_;
  Data::WhitelistedPlayerRepository& whitelist_;
  Data::UserRepository& users_;
  Data::SettingsRepository& settings_;
  std::shared_ptr<const Relay::PeerManager> peers_;
  std::shared_ptr<const Relay::ServerOptions> serverOptions_;
  std::shared_ptr<const Relay::ServerListOptions> serverList_;
  std::shared_ptr<const Relay::ServerBanState> banState_;
  Core::Logger logger_;
};

// The 36-character lower-case hyphenated form the player tables and subject ids hold.
inline std::string UserGuidText(const Core::Guid& guid) { return guid.toString('D'); }

}  // namespace Halyard::Web
