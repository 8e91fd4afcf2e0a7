// The relay's ordered admission checks. Each check sees the request's options and either lets it
// pass or refuses it, naming a reason. A check that refuses without naming one still refuses; the
// client then hears reason Unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "server/relay/connection_options.hpp"

namespace Halyard::Relay::Transport {
class ConnectionRequest;
}

namespace Halyard::Relay {

using CanConnectDelegate = std::function<bool(const RelayConnectionOptions& options,
                                              const Transport::ConnectionRequest& request,
                                              std::optional<DisconnectedReason>& reason)>;

class ConnectionValidators {
 public:
  using Token = std::uint64_t;

  Token Add(CanConnectDelegate validator);
  bool Remove(Token token);
  std::size_t Count() const;

  // Runs the checks in the order added and stops at the first refusal. None when every check passed.
  std::optional<DisconnectedReason> Run(const RelayConnectionOptions& options,
                                        const Transport::ConnectionRequest& request) const;

 private:
  mutable std::mutex mutex_;
  Token next_ = 1;
  std::vector<std::pair<Token, CanConnectDelegate>> validators_;
};

}  // namespace Halyard::Relay
