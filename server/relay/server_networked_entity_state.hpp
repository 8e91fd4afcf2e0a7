// Creates a networked entity inside a connected player's scope (the mod API's way to give a player
// an entity of its own).
#pragma once

#include <optional>

#include "server/core/logging/logger.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"

namespace Halyard::Relay {

class IServerStateView;

class ServerNetworkedEntityState {
 public:
  ServerNetworkedEntityState(IServerStateView& state, NetworkedEntityManager& entities, Core::Logger logger)
      : state_(&state), entities_(&entities), logger_(std::move(logger)) {}

  // Loop thread. None (and a warning) when the player has no entry; the owner defaults to the
  // creator, the server.
  std::optional<Ecs::Entity> CreateNetworkedPlayerEntity(ArchetypeId archetype, PlayerId player,
                                                         const NetworkedEntityManager::Configure& configure = nullptr,
                                                         std::optional<PlayerId> owner = std::nullopt);

 private:
  IServerStateView* state_;
  NetworkedEntityManager* entities_;
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
