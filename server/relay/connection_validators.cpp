/*
 * Keeps a list of admission checks, each under a token that later removes it, and puts a
 * connection request through them until one refuses.
 */
#include "server/relay/connection_validators.hpp"

#include <algorithm>

namespace Halyard::Relay {

ConnectionValidators::Token ConnectionValidators::Add(CanConnectDelegate validator) {
  std::lock_guard lock(mutex_);
  // Tokens count up from 1 and are not reused, so removing the same one twice returns false and
  // cannot hit a later check.
  const Token token = next_++;
  validators_.emplace_back(token, std::move(validator));
  return token;
}

bool ConnectionValidators::Remove(Token token) {
  std::lock_guard lock(mutex_);
  return std::erase_if(validators_, [&](const auto& v) { return v.first == token; }) > 0;
}

std::size_t ConnectionValidators::Count() const {
  std::lock_guard lock(mutex_);
  return validators_.size();
}

std::optional<DisconnectedReason> ConnectionValidators::Run(const RelayConnectionOptions& options,
                                                            const Transport::ConnectionRequest& request) const {
  // The checks run on a copy, outside the lock, so one may call Add or Remove without deadlock. A
  // check removed meanwhile can still be called from this copy.
  std::vector<CanConnectDelegate> checks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, check] : validators_) checks.push_back(check);
  }
  for (const auto& check : checks) {
    std::optional<DisconnectedReason> reason;
    if (!check(options, request, reason)) {
      // A refusal is a refusal, with or without a reason.
      return reason.value_or(DisconnectedReason::Unknown);
    }
  }
  return std::nullopt;
}

}  // namespace Halyard::Relay
