// Connection tickets: web threads issue and revoke them, the network thread resolves them. A user
// holds at most one ticket; each new one ends the last. Tickets are secrets and never reach a log.
#pragma once

#include <mutex>
#include <unordered_set>
#include <vector>

#include "server/core/bi_map.hpp"
#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/replication/connection_ticket.hpp"

namespace Halyard::Relay {

class IConnectionTicketStore {
 public:
  virtual ~IConnectionTicketStore() = default;
  virtual ConnectionTicket Issue(const Core::Guid& userGuid) = 0;
  // The ticket stays valid.
  virtual bool TryResolve(const ConnectionTicket& ticket, Core::Guid& userGuid) const = 0;
  virtual bool RevokeByUser(const Core::Guid& userGuid) = 0;
  virtual std::vector<Core::Guid> GetActiveUsers() const = 0;
  virtual void RevokeAllExcept(const std::unordered_set<Core::Guid>& keep) = 0;
};

class ConnectionTicketStore final : public IConnectionTicketStore {
 public:
  explicit ConnectionTicketStore(Core::Logger logger) : logger_(std::move(logger)) {}

  ConnectionTicket Issue(const Core::Guid& userGuid) override;
  bool TryResolve(const ConnectionTicket& ticket, Core::Guid& userGuid) const override;
  bool RevokeByUser(const Core::Guid& userGuid) override;
  std::vector<Core::Guid> GetActiveUsers() const override;
  void RevokeAllExcept(const std::unordered_set<Core::Guid>& keep) override;

 private:
  Core::Logger logger_;
  mutable std::mutex mutex_;
  Api::Helpers::BiMap<ConnectionTicket, Core::Guid> tickets_;
};

}  // namespace Halyard::Relay
