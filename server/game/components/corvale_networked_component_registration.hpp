// The game's networked components in their fixed order. The order is the wire contract: it gives
// each component its NetworkedComponentId (after the four scope components, so ids 4 to 55), and
// clients derive the same ids from the same list.
#pragma once

#include "server/replication/sync/registries.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

class CorvaleNetworkedComponentRegistration final : public INetworkedComponentRegistration {
 public:
  void Register(INetworkedComponentRegistry& registry) override;
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
