/*
 * Builds the relay's entity world as one object and registers it with the host's service provider.
 * Parts holds the pieces and wires them together by reference, so the order of its members decides
 * what may use what. When the relay reports its start, the bootstrap provides the world entity; on
 * a server update the loop steps the world and the publisher then publishes the result. The server
 * state asks the scope factory for player, area and cell entities, and the factory passes areas
 * and cells on to the scope life cycle.
 */
#include "server/relay/relay_services.hpp"

#include "server/core/host/owning_dependencies.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_world_publisher.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_master_client_manager.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_networked_entity_state.hpp"
#include "server/relay/server_networked_state_synchronizer.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/change_tracking_store.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {

// Named, not unnamed: RelayWorld::Parts (declared in the header) holds it.
namespace RelayWorldParts {

// The scope entities behind the server state: scopes from the life cycle, players from the player
// scope template and the player templates, deletions without notices.
class EntityWorldScopeFactory final : public IScopeEntityFactory {
 public:
  // Keeps plain pointers to the entity manager and the scope life cycle, which must outlive the
  // factory. A missing player provider is replaced here, so CreatePlayerEntities needs no null
  // check. The template function of the options runs once, now, and takes the player archetype's
  // id, so the archetypes must be registered before.
  EntityWorldScopeFactory(NetworkedEntityManager& entities, ScopeLifecycleSynchronizer& scopes,
                          ArchetypeId playerArchetype, const RelayWorldOptions& options)
      : entities_(&entities),
        scopes_(&scopes),
        playerArchetype_(playerArchetype),
        players_(options.PlayerProvider ? options.PlayerProvider : std::make_shared<NoPlayerEntityProvider>()),
        scopeTemplate_(options.PlayerScopeTemplate
                           ? options.PlayerScopeTemplate(entities, playerArchetype)
                           : std::make_shared<DefaultPlayerScopeTemplate>(entities, playerArchetype)),
        templates_(options.PlayerTemplates) {}

  ArchetypeId PlayerArchetype() const override { return playerArchetype_; }

  Ecs::Entity ServerScope() override {
    // The cached entity is reused while it lives; at first, or after it was deleted, a new one is
    // made. It comes straight from the entity store with two tags, not from the networked entity
    // manager as new areas and cells do.
    if (serverScope_.IsAlive()) return serverScope_;
    Ecs::Tags tags;
    tags.Add(Ecs::TagInfo<ScopeEntityTag>::Index());
    tags.Add(Ecs::TagInfo<ServerScopeTag>::Index());
    serverScope_ = entities_->World().GetEntityStore().CreateEntity(tags);
    return serverScope_;
  }

  // Saved entities win as a whole: if the provider returns even one, neither the scope template
  // nor the player templates run. Otherwise the player scope is made first, checked, and handed to
  // one builder that the templates share. Each returned entity must hold MetadataComponent, since
  // its archetype is read from there.
  std::vector<CreatedPlayerEntity> CreatePlayerEntities(const PlayerConnectContext& context) override {
    std::vector<CreatedPlayerEntity> created;
    // A saved player comes back as it was; the templates build only a player without a save.
    for (const Ecs::Entity& e : players_->GetEntities(context))
      created.push_back({e, e.GetComponent<MetadataComponent>().EntityArchetype});
    if (!created.empty()) return created;
    const Ecs::Entity scope = scopeTemplate_->Create(context);
    // The player's entry and scope index are keyed on this entity: another archetype would pass
    // for a player scope it is not.
    if (scope.GetComponent<MetadataComponent>().EntityArchetype != playerArchetype_)
      throw InvalidOperationException("The player scope template must create the player archetype.");
    PlayerTemplateBuilder builder(*entities_, context, scope);
    for (const auto& t : templates_) t->Create(builder);
    for (const Ecs::Entity& e : builder.Entities())
      created.push_back({e, e.GetComponent<MetadataComponent>().EntityArchetype});
    return created;
  }

  NetworkId SetPlayerScope(const Ecs::Entity& scope, PlayerId player) override {
    PlayerScopeComponent component;
    component.Player(player);
    // Through the store, never in place: the player index must learn the new value.
    scope.AddComponent(component);
    return scope.GetComponent<MetadataComponent>().NetId;
  }

  ProvidedScope ProvideArea(const AreaId& area) override { return provided(scopes_->ProvideArea(area)); }
  ProvidedScope ProvideCell(const Ecs::Entity& areaScope, const FullCellId& cell) override {
    return provided(scopes_->ProvideCell(areaScope, cell));
  }

  // A scope without EmptyScopeDeletionComponent counts as not kept; the setting is read only when
  // the component was found.
  bool KeepWhenEmpty(const Ecs::Entity& scope) const override {
    EmptyScopeDeletionComponent keep;
    return scope.TryGetComponent(keep) && keep.KeepWhenEmpty();
  }

  // Only a live scope entity is deleted: a dead one raises the entity-null error and an entity that
  // is no scope is refused, so that neither passes for a deletion.
  void DeleteScope(const Ecs::Entity& scope) override {
    if (!scope.IsAlive()) throw Ecs::EntityStore::EntityNullException(scope.Id);
    if (!scope.HasTag<ScopeEntityTag>()) throw InvalidOperationException("Entity is not a scope entity.");
    entities_->DeleteWithHeld(scope, true);
  }

 private:
  // Pairs the entity with its network id, so the server state gets both at once. The entity must
  // hold MetadataComponent.
  static ProvidedScope provided(const Ecs::Entity& scope) {
    return {scope, scope.GetComponent<MetadataComponent>().NetId};
  }

  NetworkedEntityManager* entities_;
  ScopeLifecycleSynchronizer* scopes_;
  ArchetypeId playerArchetype_;
  std::shared_ptr<IPlayerEntityProvider> players_;
  std::shared_ptr<IPlayerScopeTemplate> scopeTemplate_;
  std::vector<std::shared_ptr<IPlayerTemplate>> templates_;
  Ecs::Entity serverScope_;
};

}  // namespace RelayWorldParts

namespace {

using RelayWorldParts::EntityWorldScopeFactory;

// Puts the core registration in front of the game's, which fixes the wire order: with A and B in
// the options the result is core, A, B. The pointers are borrowed, not owned.
std::vector<INetworkedComponentRegistration*> networkedRegistrations(INetworkedComponentRegistration& core,
                                                                     const RelayWorldOptions& options) {
  std::vector<INetworkedComponentRegistration*> all{&core};
  all.insert(all.end(), options.NetworkedComponents.begin(), options.NetworkedComponents.end());
  return all;
}

}  // namespace

// Members in construction order; destroyed in reverse.
struct RelayWorld::Parts {
  // Members are initialised in the order of their declaration below, whatever the order of this
  // list. That matters where one entry uses another: the entities entry runs registerArchetypes,
  // so the store and the four archetype registrations must already exist, and the later entries
  // that ask for an archetype's Id() rely on that call having run.
  Parts(RelayServer& relay, std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger,
        RelayWorldOptions options)
      : world(entityStore, logger.forContext("Store")),
        networked(logger.forContext("NetworkedComponentRegistry"), networkedRegistrations(coreNetworked, options)),
        worldComponents(options.WorldComponents),
        areaComponents(options.AreaComponents),
        playerComponents(options.PlayerComponents),
        cellComponents(options.CellComponents),
        entities(registerArchetypes(options), playerIds, logger.forContext("NetworkedEntityManager")),
        jobRegistration(entities, playerIds, logger.forContext("NetworkedComponentJobRegistry")),
        jobs(networked, logger.forContext("NetworkedComponentJobRegistry"),
             jobRegistrations(options, logger.forContext("NetworkedComponentJobRegistry"))),
        changeTracking(entityStore),
        updateLoop(world, relay, std::move(metrics), logger.forContext("ServerEcsUpdateLoop"), options.Clock),
        publisher(entityStore, options.Ownership, options.EntityCounters),
        seeders({}, {}, {}, logger.forContext("ScopeSeederRegistry")),
        scopes(options.ScopeProvider, seeders, entities,
               ScopeArchetypes{worldArchetype.Id(), areaArchetype.Id(), cellArchetype.Id()},
               logger.forContext("ScopeLifecycleSynchronizer")),
        factory(entities, scopes, playerArchetype.Id(), options),
        state(
            relay,
            [this](Core::UniqueFunction<void()> step) {
              // The server state hands its steps to the update loop's scheduler instead of running
              // them itself. Moving the step into a shared pointer lets the lambda be copied
              // without copying the step; the command buffer is not needed.
              updateLoop.Scheduler().Schedule(
                  [step = std::make_shared<Core::UniqueFunction<void()>>(std::move(step))](Ecs::CommandBuffer*) {
                    (*step)();
                  });
            },
            factory, updateLoop.InternedStrings(), options.KeepEmptyScopes, logger.forContext("ServerState")),
        synchronizer(networked, relay, state, jobs, entities, world.RootGroup(), updateLoop.Scheduler(), time,
                     &changeTracking, logger.forContext("ServerNetworkedStateSynchronizer"), options.ModTick),
        entityState(state, entities, logger.forContext("ServerNetworkedEntityState")),
        masters(state, logger.forContext("ServerMasterClientManager")),
        persistentIds(entityStore),
        bootstrap(relay, scopes, state, updateLoop.Scheduler(), logger.forContext("WorldBootstrap")) {
    // The relay's limits are copied once, here; a later change to them does not reach the
    // synchroniser or its intake.
    synchronizer.MaxEntitiesPerPlayer = relay.Limits().MaxEntitiesPerPlayer;
    synchronizer.Intake().MaxQueuedMessagesPerPeer = relay.Limits().MaxQueuedMessagesPerPeer;
    synchronizer.Intake().MaxQueuedBytesPerPeer = relay.Limits().MaxQueuedEntityBytesPerPeer;
    synchronizer.Intake().MaxMessagesPerPeerPerStep = relay.Limits().MaxMessagesPerPeerPerStep;
    synchronizer.Intake().MaxRelayedBytesPerSecond = relay.Limits().MaxRelayedBytesPerSecond;
    synchronizer.Intake().MaxRelayedMessagesPerSecond = relay.Limits().MaxRelayedMessagesPerSecond;
    // Captures the relay by reference, so the relay must outlive the synchroniser; AddRelayWorld
    // sees to that by tying the relay's lifetime to the world's.
    synchronizer.Intake().DisconnectPlayer = [&relay](PlayerId player) { relay.DisconnectPlayer(player); };
    // Cell stands before Player here, unlike in CoreArchetypes. With the core ids this is 3, 0, 2,
    // 1; swapping two entries would still compile, since they share one type.
    synchronizer.ScopeArchetypes = {worldArchetype.Id(), areaArchetype.Id(), cellArchetype.Id(), playerArchetype.Id()};
    // Only subscribes to the relay's start event, so the world must be built before the relay
    // starts. The world entity does not exist until that event has run.
    bootstrap.StartAsync();
    // After the update loop's own subscription: what a step changed is published in that step.
    relayServer = &relay;
    publishToken = relay.OnServerUpdate.Subscribe([this](IRelayServerNetworkThreadContext&) { publisher.Publish(); });
  }
  // Runs before the members are destroyed, so the relay no longer holds the publishing handler,
  // which points into them, when they go.
  ~Parts() { relayServer->OnServerUpdate.Unsubscribe(publishToken); }

  // Called while jobs is being initialised, so entities, jobRegistration and extraJobs must be
  // declared before it. The unique pointers stay in extraJobs and the result holds plain pointers;
  // these remain valid when extraJobs grows, because only the unique pointers move. Two factories
  // give the core registration, then theirs in list order.
  std::vector<INetworkedComponentJobRegistration*> jobRegistrations(const RelayWorldOptions& options,
                                                                    const Core::Logger& logger) {
    std::vector<INetworkedComponentJobRegistration*> all{&jobRegistration};
    for (const auto& make : options.JobRegistrations) all.push_back(extraJobs.emplace_back(make(entities, logger)).get());
    return all;
  }

  // One archetype registry: the core scope archetypes and the game's go to the store, whose
  // change filter gives every tracked component its companion. The store numbers archetypes in
  // registration order and clients number the core ones Area 0, Player 1, Cell 2, World 3: the
  // order is the wire contract (saves name archetypes, so they do not depend on it).
  Api::ECS::Worlds::Store& registerArchetypes(const RelayWorldOptions& options) {
    world.RegisterFilter(std::make_shared<ChangeComponentArchetypeFilter>());
    // The members are declared in another order, World first; it is the order of this list that
    // sets the ids. The game's archetypes follow, so the first of them gets id 4.
    for (IArchetypeRegistration* registration : std::initializer_list<IArchetypeRegistration*>{
             &areaArchetype, &playerArchetype, &cellArchetype, &worldArchetype}) {
      registration->Register(world);
    }
    for (IArchetypeRegistration* registration : options.ArchetypeRegistrations) registration->Register(world);
    return world;
  }

  Ecs::EntityStore entityStore;
  Api::ECS::Worlds::Store world;
  DefaultNetworkedComponentRegistration coreNetworked;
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
  NetworkedEntityManager entities;
  DefaultNetworkedComponentJobRegistration jobRegistration;
  // Owns the registrations whose plain pointers jobs receives; it stands before jobs so that it is
  // destroyed after it.
  std::vector<std::unique_ptr<INetworkedComponentJobRegistration>> extraJobs;
  NetworkedComponentJobRegistry jobs;
  ChangeTrackingStore changeTracking;
  ServerNetworkTime time;
  ServerEcsUpdateLoop updateLoop;
  NetworkedWorldPublisher publisher;
  ScopeSeederRegistry seeders;
  ScopeLifecycleSynchronizer scopes;
  EntityWorldScopeFactory factory;
  ServerState state;
  ServerNetworkedStateSynchronizer synchronizer;
  ServerNetworkedEntityState entityState;
  ServerMasterClientManager masters;
  PersistentIdAssignmentService persistentIds;
  WorldBootstrap bootstrap;
  RelayServer* relayServer = nullptr;
  std::uint64_t publishToken = 0;
};

RelayWorld::RelayWorld(RelayServer& relay, std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger,
                       RelayWorldOptions options)
    : parts_(std::make_unique<Parts>(relay, std::move(metrics), std::move(logger), std::move(options))) {}

// Defined here because the unique pointer can destroy Parts only where the type is complete.
RelayWorld::~RelayWorld() = default;

// This and the following accessors hand out references into Parts that last as long as the
// RelayWorld. Though const, they give mutable access.
Api::ECS::Worlds::Store& RelayWorld::Store() const noexcept { return parts_->world; }
NetworkedComponentRegistry& RelayWorld::NetworkedComponents() const noexcept { return parts_->networked; }
NetworkedEntityManager& RelayWorld::Entities() const noexcept { return parts_->entities; }
NetworkedComponentJobRegistry& RelayWorld::Jobs() const noexcept { return parts_->jobs; }
ServerEcsUpdateLoop& RelayWorld::UpdateLoop() const noexcept { return parts_->updateLoop; }
ServerNetworkTime& RelayWorld::NetworkTime() const noexcept { return parts_->time; }
ScopeSeederRegistry& RelayWorld::Seeders() const noexcept { return parts_->seeders; }
ServerState& RelayWorld::State() const noexcept { return parts_->state; }
ServerNetworkedEntityState& RelayWorld::EntityState() const noexcept { return parts_->entityState; }
NetworkedWorldPublisher& RelayWorld::Publisher() const noexcept { return parts_->publisher; }
ServerNetworkedStateSynchronizer& RelayWorld::Synchronizer() const noexcept { return parts_->synchronizer; }
ServerMasterClientManager& RelayWorld::Masters() const noexcept { return parts_->masters; }
// The fields are in the order World, Area, Player, Cell, not in id order: with the core ids the
// result is 3, 0, 1, 2.
RelayWorld::CoreArchetypes RelayWorld::ScopeArchetypeIds() const noexcept {
  return {parts_->worldArchetype.Id(), parts_->areaArchetype.Id(), parts_->playerArchetype.Id(),
          parts_->cellArchetype.Id()};
}

ArchetypeId RelayWorld::CoreArchetype(WellKnownArchetype kind) const noexcept {
  switch (kind) {
    case WellKnownArchetype::World: return parts_->worldArchetype.Id();
    case WellKnownArchetype::Area: return parts_->areaArchetype.Id();
    case WellKnownArchetype::Player: return parts_->playerArchetype.Id();
    case WellKnownArchetype::Cell: return parts_->cellArchetype.Id();
  }
  // Reached only by a value outside the four enumerators handled above; the world's id is the
  // answer then.
  return parts_->worldArchetype.Id();
}

void AddRelayWorld(Core::Hosting::ServiceCollection& services, Core::Logger logger, RelayWorldOptions options) {
  // The factory keeps copies of the logger and the options, and is mutable because it fills in the
  // two published tables. Values set by the caller win; a null from the provider stays null, which
  // the options allow.
  services.addSingleton<RelayWorld>([logger, options](Core::Hosting::ServiceProvider& sp) mutable {
    if (!options.Ownership) options.Ownership = sp.get<PublishedNetworkedOwnership>();
    if (!options.EntityCounters) options.EntityCounters = sp.get<PublishedEntityCounters>();
    auto relay = sp.getRequired<RelayServer>();
    // The relay is passed along as a dependency because the destructor of Parts still unsubscribes
    // from it: released earlier, the relay would leave that call with a dangling pointer.
    return Core::Hosting::OwningDependencies(
        new RelayWorld(*relay, sp.getRequired<NetworkMetricsCollector>(), logger.forContext("RelayWorld"), options),
        relay);
  });
}

}  // namespace Halyard::Relay
