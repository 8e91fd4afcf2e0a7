// How the server state gets and drops the entities behind players, areas and cells. The entity
// world side implements it (providers, templates, the scope life cycle and the networked entity
// manager); the server state only keeps the books and raises the events.
#pragma once

#include <string>
#include <vector>

#include "server/core/guid.hpp"
#include "server/relay/player_connect_context.hpp"
#include "server/replication/network_id.hpp"
#include "server/store/ecs/entity.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

using Api::Idents::AreaId;
using Api::Idents::FullCellId;

struct ProvidedScope {
  Ecs::Entity Entity;
  NetworkId NetId;
};

struct CreatedPlayerEntity {
  Ecs::Entity Entity;
  ArchetypeId Archetype;
};

class IScopeEntityFactory {
 public:
  virtual ~IScopeEntityFactory() = default;

  virtual ArchetypeId PlayerArchetype() const = 0;
  // The server-only scope, created on first use and again when it died.
  virtual Ecs::Entity ServerScope() = 0;
  // The player's saved entities, or those its templates build, in creation order.
  virtual std::vector<CreatedPlayerEntity> CreatePlayerEntities(const PlayerConnectContext& context) = 0;
  // Marks the scope entity as the player's; returns the scope's network id.
  virtual NetworkId SetPlayerScope(const Ecs::Entity& scope, PlayerId player) = 0;
  // Loaded from a save, or created and seeded.
  virtual ProvidedScope ProvideArea(const AreaId& area) = 0;
  virtual ProvidedScope ProvideCell(const Ecs::Entity& areaScope, const FullCellId& cell) = 0;
  // Whether an empty scope stays (its own keep-when-empty setting).
  virtual bool KeepWhenEmpty(const Ecs::Entity& scope) const = 0;
  // Deletes the scope and everything it holds without announcing the deletions.
  virtual void DeleteScope(const Ecs::Entity& scope) = 0;
};

}  // namespace Halyard::Relay
