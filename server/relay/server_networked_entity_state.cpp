/*
 * Resolves a player id to its scope and creates the entity there, refusing unknown players.
 */
#include "server/relay/server_networked_entity_state.hpp"

#include "server/relay/server_state_view.hpp"

namespace Halyard::Relay {

std::optional<Ecs::Entity> ServerNetworkedEntityState::CreateNetworkedPlayerEntity(
    ArchetypeId archetype, PlayerId player, const NetworkedEntityManager::Configure& configure,
    std::optional<PlayerId> owner) {
  if (!state_->HasPlayer(player)) {
    logger_.warning("Attempted to create a networked entity for player {PlayerId} but the player does not exist.",
                    Core::LogValue::scalar(player.ToString()));
    return std::nullopt;
  }
  // An empty owner is passed on as it is, leaving the default to the entity manager; only the
  // entity of the returned pair is kept.
  return entities_->CreateNetworkedEntity(archetype, configure, state_->PlayerScope(player), owner).first;
}

}  // namespace Halyard::Relay
