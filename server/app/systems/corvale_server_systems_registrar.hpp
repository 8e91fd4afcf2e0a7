// Builds the group "CorvaleServerSide" with the game's five server systems (door traversal, cell
// hand-off, NPC combat ownership, summon lifetime, AI intents, in that order) and appends it to the
// entity world's root group, after the server's own groups.
#pragma once

#include <memory>

#include "server/app/systems/game_server_state.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Relay::Ecs {
class SystemGroup;
class SystemRoot;
}  // namespace Halyard::Relay::Ecs

namespace Halyard::Relay {

class NetworkedComponentJobRegistry;
class NetworkedEntityManager;

inline constexpr const char* kCorvaleServerSideGroup = "CorvaleServerSide";

class CorvaleServerSystemsRegistrar {
 public:
  // Loggers take the systems' names as their categories.
  CorvaleServerSystemsRegistrar(Ecs::SystemRoot& root, IGameServerState& state,
                                NetworkedComponentJobRegistry& netJobRegistry, NetworkedEntityManager& netEntity,
                                const Core::Logger& logger, MonotonicMillisecondClock clock = steadyMillisecondClock());

  const std::shared_ptr<Ecs::SystemGroup>& Group() const noexcept { return group_; }

 private:
  std::shared_ptr<Ecs::SystemGroup> group_;
};

}  // namespace Halyard::Relay
