/*
 * Keeps pairs of ticket and user in a two-way map, looked up by ticket to resolve and by user to
 * issue or revoke. One mutex guards the map in every method. Resolving leaves the pair in place,
 * so a ticket works until its user gets a new one or is revoked.
 */
#include "server/relay/connection_ticket_store.hpp"

namespace Halyard::Relay {

ConnectionTicket ConnectionTicketStore::Issue(const Core::Guid& userGuid) {
  ConnectionTicket ticket(Core::Guid::newGuid());
  {
    std::lock_guard lock(mutex_);
    // Removed and replaced under one lock hold, so no other thread finds the user between tickets.
    tickets_.RemoveReverse(userGuid);
    while (tickets_.Forward().ContainsKey(ticket)) ticket = ConnectionTicket(Core::Guid::newGuid());
    tickets_.Add(ticket, userGuid);
  }
  // The ticket itself is a secret: anyone who reads it could connect as this user.
  logger_.debug("Issued connection ticket for user {UserGuid}", userGuid);
  return ticket;
}

bool ConnectionTicketStore::TryResolve(const ConnectionTicket& ticket, Core::Guid& userGuid) const {
  std::lock_guard lock(mutex_);
  return tickets_.Forward().TryGetValue(ticket, userGuid);
}

bool ConnectionTicketStore::RevokeByUser(const Core::Guid& userGuid) {
  logger_.debug("Revoked connection ticket for user {UserGuid}", userGuid);
  std::lock_guard lock(mutex_);
  return tickets_.RemoveReverse(userGuid);
}

std::vector<Core::Guid> ConnectionTicketStore::GetActiveUsers() const {
  std::lock_guard lock(mutex_);
  std::vector<Core::Guid> users;
  users.reserve(tickets_.Count());
  for (const auto& [user, ticket] : tickets_.Reverse()) users.push_back(user);
  return users;
}

void ConnectionTicketStore::RevokeAllExcept(const std::unordered_set<Core::Guid>& keep) {
  std::lock_guard lock(mutex_);
  // Users are collected first, since removing pairs inside the loop would change the map being
  // walked. An empty keep set revokes everyone.
  std::vector<Core::Guid> revoke;
  for (const auto& [user, ticket] : tickets_.Reverse()) {
    if (!keep.contains(user)) revoke.push_back(user);
  }
  for (const auto& user : revoke) tickets_.RemoveReverse(user);
}

}  // namespace Halyard::Relay
