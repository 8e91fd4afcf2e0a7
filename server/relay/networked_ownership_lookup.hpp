// Who owns a networked entity, as the relay's owner-targeted events need it on the network thread.
// The networked entity manager implements it over its published ownership index; until it exists,
// the relay is built with NoNetworkedOwnership, under which no entity has an owner.
#pragma once

#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

class INetworkedOwnershipLookup {
 public:
  virtual ~INetworkedOwnershipLookup() = default;
  // Safe from any thread. False (owner 0) when the entity is unknown.
  virtual bool TryGetOwner(const NetworkId& netId, PlayerId& owner) const = 0;
};

class NoNetworkedOwnership final : public INetworkedOwnershipLookup {
 public:
  bool TryGetOwner(const NetworkId&, PlayerId& owner) const override {
    owner = PlayerId::Server;
    return false;
  }
};

}  // namespace Halyard::Relay
