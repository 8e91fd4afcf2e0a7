// The replication machinery over a store: an entity world with the four core archetypes, the
// networked-component and job registries and the networked-entity manager. `Networked` lists the
// suite's own networked components; the suite's schema is installed before anything is built.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/change_tracking_store.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Testing {

template <class Networked>
struct ReplicationWorld {
  explicit ReplicationWorld(const std::function<void()>& installSchema)
      : schemaFirst((installSchema(), 0)),
        sink(std::make_shared<Core::TestLogSink>()),
        logger(Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger()),
        world(store, logger),
        networked(logger, {&defaultNetworked, &gameNetworked}),
        manager(world, playerIds, logger),
        jobRegistration(manager, playerIds, logger),
        jobs(networked, logger, {&jobRegistration}),
        changeTracking(store) {
    world.SetOwnerThread(std::this_thread::get_id());
    world.RegisterFilter(std::make_shared<ChangeComponentArchetypeFilter>());
    // In the server's order: the store numbers them Area 0, Player 1, Cell 2, World 3.
    areaArchetype.Register(world);
    playerArchetype.Register(world);
    cellArchetype.Register(world);
    worldArchetype.Register(world);
  }

  int schemaFirst;
  std::shared_ptr<Core::TestLogSink> sink;
  Core::Logger logger;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  DefaultNetworkedComponentRegistration defaultNetworked;
  Networked gameNetworked;
  NetworkedComponentRegistry networked;
  WorldComponentRegistry worldComponents;
  AreaComponentRegistry areaComponents;
  PlayerComponentRegistry playerComponents;
  CellComponentRegistry cellComponents;
  DefaultWorldArchetypeRegistration worldArchetype{worldComponents, WellKnownArchetype::World};
  DefaultAreaArchetypeRegistration areaArchetype{areaComponents, WellKnownArchetype::Area};
  DefaultPlayerArchetypeRegistration playerArchetype{playerComponents, WellKnownArchetype::Player};
  DefaultCellArchetypeRegistration cellArchetype{cellComponents, WellKnownArchetype::Cell};
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager;
  DefaultNetworkedComponentJobRegistration jobRegistration;
  NetworkedComponentJobRegistry jobs;
  ChangeTrackingStore changeTracking;
};

}  // namespace Halyard::Relay::Testing
