/*
 * Lets mods find or create the scope entities of areas and cells, and ask which scope or cell an
 * entity is in. The work runs on the relay loop: lookups through onLoop, creations through
 * onLoopStructural, which refuses them during a mod's query callback. Failures end as 0 or
 * kNoEntity, since the slots are noexcept and cannot throw to the mod.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include <cstring>

#include "native/errors.hpp"
#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay::Server::Mods::Host {

// ---- scopes (loop)

Mp::ByteFlag ModHostFunctions::TryGetAreaScopeEntity(Mp::AreaId area, RawEntity* entity) noexcept {
  // Cleared before the guard, so the caller reads kNoEntity rather than leftover data when the
  // loop call fails.
  if (entity) *entity = kNoEntity;
  return guarded("TryGetAreaScopeEntity", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      const auto& areas = deps_.world->State().Areas();
      const auto it = areas.find(area);
      // A null output also answers 0, even if the area exists, because there is nowhere to put the
      // entity.
      if (it == areas.end() || !entity) return 0;
      *entity = raw(it->second.Entity);
      return 1;
    });
  });
}

RawEntity ModHostFunctions::CreateAreaScopeEntity(Mp::AreaId area) noexcept {
  return guarded("CreateAreaScopeEntity", kNoEntity, [&] {
    // This inner catch turns a std::exception into a warning and kNoEntity before guarded can see
    // and report it as a slot error.
    try {
      return onLoopStructural([&] {
        const auto [created, entry] = deps_.world->State().TryCreateAreaScopeEntity(area);
        // An existing area counts as a failed call; its entity is not handed back. Mods get that
        // one through TryGetAreaScopeEntity.
        if (!created) {
          throw InvalidOperationException("Area entity for " + area.ToString() +
                                          " already exists. Cannot create a duplicate.");
        }
        return raw(entry.Entity);
      });
    } catch (const std::exception& e) {
      deps_.logger.warning(e, "Server-side mod scope entity call failed, the mod gets an exception instead");
      return kNoEntity;
    }
  });
}

Mp::ByteFlag ModHostFunctions::TryGetCellScopeEntity(Mp::FullCellId cell, RawEntity* entity) noexcept {
  if (entity) *entity = kNoEntity;
  return guarded("TryGetCellScopeEntity", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      const auto& cells = deps_.world->State().Cells();
      const auto it = cells.find(cell);
      if (it == cells.end() || !entity) return 0;
      *entity = raw(it->second.Entity);
      return 1;
    });
  });
}

RawEntity ModHostFunctions::CreateCellScopeEntity(Mp::FullCellId cell) noexcept {
  return guarded("CreateCellScopeEntity", kNoEntity, [&] {
    try {
      // An exception from the state or from the structural check takes the same path as for areas:
      // a warning, then kNoEntity.
      return onLoopStructural([&] { return raw(deps_.world->State().CreateCellScopeEntity(cell)); });
    } catch (const std::exception& e) {
      deps_.logger.warning(e, "Server-side mod scope entity call failed, the mod gets an exception instead");
      return kNoEntity;
    }
  });
}

Mp::ByteFlag ModHostFunctions::TryGetEntityCell(std::int32_t entityId, Mp::FullCellId* cell) noexcept {
  // Zeroes the whole struct, padding included, so a result of 0 comes with a defined cell.
  if (cell) std::memset(static_cast<void*>(cell), 0, sizeof(Mp::FullCellId));
  return guarded("TryGetEntityCell", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      // Only an id comes in, so live gets revision 0 and false, where TryGetEntityScope has a
      // revision and passes true.
      if (!cell || !live(entityId, 0, false)) return 0;
      Ecs::Entity entity = entities().GetEntityById(entityId);
      InScopeComponent inScope;
      if (!entity.TryGetComponent(inScope)) return 0;
      // The map is keyed by cell, so going from scope entity to cell means walking it, at a cost
      // that grows with the number of cells.
      for (const auto& [id, entry] : deps_.world->State().Cells()) {
        // Id and revision must both match: a scope of id 5, revision 2 is not the cell entity with
        // id 5, revision 3.
        if (entry.Entity.Id == inScope.Scope.Id && entry.Entity.Revision == inScope.Scope.Revision) {
          *cell = id;
          return 1;
        }
      }
      // Reached when the entity's scope is no cell's entity, for example an area's.
      return 0;
    });
  });
}

Mp::ByteFlag ModHostFunctions::TryGetEntityScope(RawEntity entity, RawEntity* scope) noexcept {
  if (scope) *scope = kNoEntity;
  return guarded("TryGetEntityScope", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      if (!scope || !live(entity.Id, entity.Revision, true)) return 0;
      Ecs::Entity e(&entities(), entity.Id, entity.Revision);
      InScopeComponent inScope;
      // The entity's direct scope wins; the parent area's scope is the answer only when there is
      // no InScopeComponent.
      if (e.TryGetComponent(inScope)) {
        *scope = raw(inScope.Scope);
        return 1;
      }
      InParentAreaScopeComponent inArea;
      if (e.TryGetComponent(inArea)) {
        *scope = raw(inArea.Scope);
        return 1;
      }
      return 0;
    });
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
