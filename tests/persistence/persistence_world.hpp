// A small game world for the persistence tests: the game's entity schema, the four core scope
// archetypes with the game's scope components, the game's fifteen archetypes, the networked entity
// manager, and the savable job registry in the server's order (game components, the save layer,
// "InScope"). Helpers build scope entities and persisted entities in them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app/module/corvale_component_registration.hpp"
#include "server/app/module/corvale_entity_schema.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/core/logging/logger.hpp"
#include "server/game/components/corvale_scope_registrations.hpp"
#include "server/persistence/entity_save_loader.hpp"
#include "server/persistence/entity_save_writer.hpp"
#include "server/persistence/savable_jobs.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/save_layer_registration.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Persistence::Testing {

using Api::ECS::Components::PersistentIdComponent;
using Api::ECS::Components::SaveLayerComponent;
namespace Registry = Common::Corvale::ECS::Registry;

// Returns a value only so that it can run as the initializer of the first member, before the
// entity store is built.
inline int useGameSchema() {
  InitializeCorvaleEntitySchema();
  return 0;
}

// Ids differ in their last byte only: pid(1) starts with A0 and ends with 01. The fixed first byte
// keeps even pid(0) from being the all-zero id.
inline PersistentId pid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  bytes[0] = 0xA0;
  return PersistentId(Core::Guid::fromBytes(bytes));
}

// The order the core scope archetypes are registered in, so numbered: the server's (Area 0, Player 1,
// Cell 2, World 3), or that of earlier servers (World 0, Area 1, Player 2, Cell 3), whose saves must
// still load.
enum class CoreArchetypeOrder { Server, Earlier };

// One self-contained world per instance. The members are built in the order they are declared and
// many hold references or pointers to earlier ones, so moving a declaration can hand out an object
// that is not built yet.
struct PersistenceWorld {
  explicit PersistenceWorld(CoreArchetypeOrder order = CoreArchetypeOrder::Server)
      : schema(useGameSchema()), world(store, Core::Logger()) {
    // The constructing thread becomes the owner before anything is registered, so build the world
    // on the thread that will use it.
    world.SetOwnerThread(std::this_thread::get_id());
    // Exactly one of the two World registrations runs, either before the other three or after
    // them. The game's archetypes follow the four core ones in both orders.
    if (order == CoreArchetypeOrder::Earlier) worldArchetype.Register(world);
    areaArchetype.Register(world);
    playerArchetype.Register(world);
    cellArchetype.Register(world);
    if (order == CoreArchetypeOrder::Server) worldArchetype.Register(world);
    game.Register(world);
  }

  // Without an id the entity is returned as it is. Given one, the component is added after
  // creation, outside the creation batch.
  Ecs::Entity persisted(Ecs::Entity entity, std::optional<PersistentId> id) {
    if (id) entity.AddComponent(PersistentIdComponent{*id});
    return entity;
  }

  Ecs::Entity worldScope(std::optional<PersistentId> id = std::nullopt) {
    return persisted(manager.CreateNetworkedEntity(worldArchetype.Id()).first, id);
  }
  Ecs::Entity areaScope(const std::string& area, std::optional<PersistentId> id = std::nullopt) {
    AreaScopeComponent scope;
    scope.Area(AreaId(area, false));
    return persisted(manager.CreateNetworkedEntity(areaArchetype.Id(),
                                                   [&](Ecs::CreateEntityBatch& batch) { batch.Add(scope); })
                         .first,
                     id);
  }
  // `area` must carry an AreaScopeComponent, as those from `areaScope` do, because the full cell
  // id is composed from the area id read there.
  Ecs::Entity cellScope(const Ecs::Entity& area, const std::string& cell, std::optional<PersistentId> id = std::nullopt) {
    CellScopeComponent scope;
    scope.Cell(FullCellId(area.GetComponent<AreaScopeComponent>().Area(), CellId(cell, false)));
    return persisted(manager.CreateNetworkedEntity(cellArchetype.Id(),
                                                   [&](Ecs::CreateEntityBatch& batch) {
                                                     batch.Add(scope);
                                                     // Links the cell to the area entity itself, in
                                                     // addition to the area id inside its scope
                                                     // component.
                                                     batch.Add(InParentAreaScopeComponent{area});
                                                   })
                         .first,
                     id);
  }
  // The same number goes into the scope component and into the save state, so the two agree.
  Ecs::Entity playerScope(std::uint16_t player, std::optional<PersistentId> id = std::nullopt) {
    PlayerScopeComponent scope;
    scope.Player(PlayerId(player));
    PlayerSaveStateComponent state;
    state.Value16(player);
    return persisted(manager.CreateNetworkedEntity(archetypeOrPlayer(), [&](Ecs::CreateEntityBatch& batch) {
                       batch.Add(scope);
                       batch.Add(state);
                     }).first,
                     id);
  }
  // An entity of a game archetype, in `scope` when given.
  Ecs::Entity entity(ArchetypeId archetype, std::optional<Ecs::Entity> scope, std::optional<PersistentId> id) {
    // Replicated archetypes have to go through the networked manager; the others are created
    // directly in the world, and `scope` plays no part for them.
    Ecs::Entity e = world.IsReplicated(archetype) ? manager.CreateNetworkedEntity(archetype, nullptr, scope).first
                                                  : world.CreateEntity(archetype, nullptr, true);
    return persisted(e, id);
  }

  // The i-th archetype of a cell like a real one: 60 % furniture, containers and flora, 30 % dropped
  // items, 10 % NPCs.
  ArchetypeId cellContentArchetype(int i) const {
    // The last digit decides: 0-1 furniture, 2-3 container, 4-5 flora, 6-8 dropped item, 9 NPC. So
    // 17 gives 7, a dropped item, and any ten consecutive indexes from 0 up have the exact mix.
    const int kind = i % 10;
    return kind < 2 ? game.Furniture : kind < 4 ? game.Container : kind < 6 ? game.Flora : kind < 9 ? game.DroppedItem : game.Npc;
  }

  std::vector<EntityToSave> toSave(std::initializer_list<Ecs::Entity> entities) {
    std::vector<EntityToSave> out;
    for (const Ecs::Entity& e : entities) {
      ArchetypeId archetype;
      // An entity whose archetype cannot be found is left out, so the result can be shorter than
      // the input; the order is kept.
      if (world.TryGetArchetypeOf(e.Id, archetype)) out.push_back({e, archetype});
    }
    return out;
  }

  // The content document of `entities` for `partition`.
  std::string write(const std::vector<EntityToSave>& entities, const SavePartition& partition,
                    std::vector<SaveDiagnostic>* diagnostics = nullptr) {
    JsonSaveWriter writer;
    EntitySaveWriter saver(jobs, world, resolver);
    SaveWriteResult result = saver.Write(entities, writer.Writer(), partition);
    // Replaces what the caller's vector held instead of adding to it.
    if (diagnostics) *diagnostics = result.Diagnostics;
    // Copied into a string because the writer is local and ends with this call.
    return std::string(writer.Written());
  }

  // Loads `content` into this world; the error of the load goes on.
  SaveLoadResult load(std::string_view content, const SavePartition& partition,
                      std::optional<Ecs::Entity> serverScope = std::nullopt, ISavableEntityFactory* factory = nullptr) {
    // The span only points at the bytes of `content`, which must stay alive until the load
    // returns.
    JsonSaveReader reader(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    SavableEntityFactory plain(world, manager);
    // A test can pass its own factory to step into entity creation; with null the plain one, which
    // creates in this world, is used.
    SaveLoadContext context({world, manager, resolver, jobs}, factory ? *factory : plain, reader, serverScope,
                            partition);
    return EntitySaveLoader::Run(context);
  }

  // Counts the entities carrying this id through the value index: 0 means none, and more than 1
  // means the id was given out twice.
  std::int32_t persistentIdCount(const PersistentId& id) {
    return Ecs::IndexExtensions::ComponentIndex<PersistentIdComponent>(store)[id].Count();
  }

  ArchetypeId archetypeOrPlayer() const { return playerArchetype.Id(); }

  // Declared first on purpose: its initializer sets up the game's entity schema, which has to
  // happen before `store` is constructed.
  int schema;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  Registry::CorvaleWorldRegistration worldRegistration;
  Registry::CorvaleAreaRegistration areaRegistration;
  Registry::CorvalePlayerRegistration playerRegistration;
  Registry::CorvaleCellRegistration cellRegistration;
  // Each registry is given the address of a registration declared above it, and each archetype
  // registration below takes a registry in turn.
  WorldComponentRegistry worlds{{&worldRegistration}};
  AreaComponentRegistry areas{{&areaRegistration}};
  PlayerComponentRegistry players{{&playerRegistration}};
  CellComponentRegistry cells{{&cellRegistration}};
  DefaultWorldArchetypeRegistration worldArchetype{worlds, WellKnownArchetype::World};
  DefaultAreaArchetypeRegistration areaArchetype{areas, WellKnownArchetype::Area};
  DefaultPlayerArchetypeRegistration playerArchetype{players, WellKnownArchetype::Player};
  DefaultCellArchetypeRegistration cellArchetype{cells, WellKnownArchetype::Cell};
  ServerCorvaleArchetypeRegistration game;
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager{world, playerIds, Core::Logger()};
  CorvaleSavableComponentRegistration gameSavable;
  SaveLayerSavableRegistration layerSavable;
  // The game's components come before the save layer, the server's order, which the tests are
  // meant to reproduce.
  SavableComponentRegistry savable{{&gameSavable, &layerSavable}};
  DefaultSavableComponentJobRegistration defaultJobs;
  InScopeSavableComponentJobRegistration inScopeJobs{manager};
  // Built from the component registry and both job sets, so it has to follow them; the default
  // jobs come before the "InScope" ones.
  SavableComponentJobRegistry jobs{savable, {&defaultJobs, &inScopeJobs}};
  ScopePartitionResolver resolver;
};

}  // namespace Halyard::Relay::Persistence::Testing
