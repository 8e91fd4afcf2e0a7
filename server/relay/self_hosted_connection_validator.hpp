// The server's own admission check, added to the relay's validators while the host runs: refuses
// every request while the master server bans this server, a ticket the store does not know, and a
// request beyond the listed player limit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/connection_validators.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_options.hpp"

namespace Halyard::Relay {

class SelfHostedConnectionValidator final : public Core::Hosting::IHostedService {
 public:
  SelfHostedConnectionValidator(ConnectionValidators& validators, std::shared_ptr<IConnectionTicketStore> tickets,
                                std::shared_ptr<PeerManager> peers, ServerListOptions serverList,
                                std::shared_ptr<ServerBanState> banState, Core::Logger logger);

  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  std::string name() const override { return "SelfHostedConnectionValidator"; }

  bool OnCanConnect(const RelayConnectionOptions& options, const Transport::ConnectionRequest& request,
                    std::optional<DisconnectedReason>& reason) const;
  // The same checks for a request from `remoteAddress` (its text form, for the log).
  bool Check(const RelayConnectionOptions& options, const std::string& remoteAddress,
             std::optional<DisconnectedReason>& reason) const;

 private:
  ConnectionValidators& validators_;
  std::shared_ptr<IConnectionTicketStore> tickets_;
  std::shared_ptr<PeerManager> peers_;
  ServerListOptions serverList_;
  std::shared_ptr<ServerBanState> banState_;
  Core::Logger logger_;
  std::optional<ConnectionValidators::Token> token_;
};

}  // namespace Halyard::Relay
