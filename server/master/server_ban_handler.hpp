// Applies the master server's ban of this server: records it, tells the operator in a boxed banner
// at error level and disconnects every connected player with ServerBanned.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/logging/logger.hpp"

namespace Halyard::Relay {
class IRelayServer;
class PeerManager;
class ServerBanState;
}  // namespace Halyard::Relay

namespace Halyard::Master {

class ServerBanHandler {
 public:
  ServerBanHandler(Relay::IRelayServer& relay, std::shared_ptr<Relay::PeerManager> peers,
                   std::shared_ptr<Relay::ServerBanState> banState, Core::Logger logger);

  // Records the ban first (so the disconnections it causes are not reported), then logs and kicks.
  void Apply(const std::optional<std::string>& appealUrl, const std::optional<std::string>& reason);
  void Log(const std::optional<std::string>& appealUrl, const std::optional<std::string>& reason) const;
  void KickAllPlayers();

 private:
  Relay::IRelayServer& relay_;
  std::shared_ptr<Relay::PeerManager> peers_;
  std::shared_ptr<Relay::ServerBanState> banState_;
  Core::Logger logger_;
};

}  // namespace Halyard::Master
