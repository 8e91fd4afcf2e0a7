/*
 * Provides the world, area and cell entities: a saved scope comes from the scope provider,
 * otherwise one is created and then filled by the seeders in their order of registration.
 * WorldBootstrap waits for the relay's start event and has the world provided then, while areas
 * and cells are provided when asked for. The player templates create the entities of a player
 * without a save. Separately, a handler on entity creation gives a persistent id to entities that
 * hold the component without a value.
 */
#include "server/relay/scope_lifecycle_synchronizer.hpp"

#include <algorithm>
#include <chrono>

#include "native/errors.hpp"
#include "server/replication/scope_components.hpp"
#include "server/store/ecs/entity_extensions.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr std::string_view kindWord(ScopeSeederKind kind) {
  return kind == ScopeSeederKind::World ? "world" : kind == ScopeSeederKind::Area ? "area" : "cell";
}
}  // namespace

// ---- seeders

ScopeSeederRegistry::ScopeSeederRegistry(std::vector<Named<IWorldSeeder>> world, std::vector<Named<IAreaSeeder>> area,
                                         std::vector<Named<ICellSeeder>> cell, Core::Logger logger)
    : logger_(std::move(logger)) {
  // The lists pass through Add, so a duplicate owner in the constructor's arguments is refused as
  // well.
  for (auto& [owner, seeder] : world) Add(owner, std::move(seeder));
  for (auto& [owner, seeder] : area) Add(owner, std::move(seeder));
  for (auto& [owner, seeder] : cell) Add(owner, std::move(seeder));
}

template <class TSeeder>
void ScopeSeederRegistry::addTo(std::vector<Named<TSeeder>>& list, std::string_view kind, const std::string& owner,
                                std::shared_ptr<TSeeder> seeder) {
  // Each kind has its own list, so one owner may have a world and an area seeder but not two area
  // seeders. The list keeps the order of addition, which is the order in which run calls them.
  for (const auto& entry : list) {
    if (entry.first == owner) {
      throw InvalidOperationException("'" + owner + "' has two " + std::string(kind) +
                                      " seeders; an owner has at most one seeder per scope kind.");
    }
  }
  list.emplace_back(owner, std::move(seeder));
}

void ScopeSeederRegistry::Add(const std::string& owner, std::shared_ptr<IWorldSeeder> seeder) {
  addTo(world_, kindWord(ScopeSeederKind::World), owner, std::move(seeder));
}
void ScopeSeederRegistry::Add(const std::string& owner, std::shared_ptr<IAreaSeeder> seeder) {
  addTo(area_, kindWord(ScopeSeederKind::Area), owner, std::move(seeder));
}
void ScopeSeederRegistry::Add(const std::string& owner, std::shared_ptr<ICellSeeder> seeder) {
  addTo(cell_, kindWord(ScopeSeederKind::Cell), owner, std::move(seeder));
}

template <class TSeeder, class OnSuccess, class OnFailure>
void ScopeSeederRegistry::run(std::vector<Named<TSeeder>>& list, const Ecs::Entity& scope, OnSuccess onSuccess,
                              OnFailure onFailure) {
  // The size at the start is the reference for the whole walk. With two seeders where the second
  // adds a third, the loop goes on to index 2, finds 3 entries instead of 2 and throws. That
  // happens outside the try block, so the caller gets the exception, while a seeder's own
  // std::exception is only reported.
  const std::size_t size = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A seeder that registers another one while seeding ends the walk, as a changed list would.
    if (list.size() != size) throw InvalidOperationException("Collection was modified; enumeration operation may not execute.");
    // A copy, since an Add during Seed may reallocate the list; it keeps the name and the seeder
    // valid for the callbacks.
    const auto entry = list[i];
    try {
      entry.second->Seed(scope);
      onSuccess(entry.first);
    } catch (const std::exception& ex) {
      onFailure(ex, entry.first);
    }
  }
}

void ScopeSeederRegistry::SeedWorld(const Ecs::Entity& world) {
  run(
      world_, world, [&](const std::string& owner) { logger_.debug("World seeder {Seeder} ran", owner); },
      [&](const std::exception& ex, const std::string& owner) {
        logger_.error(ex, "World seeder {Seeder} failed; the next one still runs.", owner);
      });
}

// The area id serves only the log; a seeder gets just the scope entity and can read the id from
// its AreaScopeComponent, which ProvideArea has set by then.
void ScopeSeederRegistry::SeedArea(const Ecs::Entity& scope, const AreaId& area) {
  run(
      area_, scope, [&](const std::string& owner) { logger_.debug("Area seeder {Seeder} ran for {Area}", owner, Core::LogValue::scalar(area.ToString())); },
      [&](const std::exception& ex, const std::string& owner) {
        logger_.error(ex, "Area seeder {Seeder} failed for {Area}; the next one still runs.", owner, Core::LogValue::scalar(area.ToString()));
      });
}

void ScopeSeederRegistry::SeedCell(const Ecs::Entity& scope, const FullCellId& cell) {
  run(
      cell_, scope, [&](const std::string& owner) { logger_.debug("Cell seeder {Seeder} ran for {Cell}", owner, Core::LogValue::scalar(cell.ToString())); },
      [&](const std::exception& ex, const std::string& owner) {
        logger_.error(ex, "Cell seeder {Seeder} failed for {Cell}; the next one still runs.", owner, Core::LogValue::scalar(cell.ToString()));
      });
}

// ---- scopes

ScopeLifecycleSynchronizer::ScopeLifecycleSynchronizer(std::shared_ptr<IScopeEntityProvider> provider,
                                                       ScopeSeederRegistry& seeders, NetworkedEntityManager& entities,
                                                       ScopeArchetypes archetypes, Core::Logger logger)
    : provider_(provider ? std::move(provider) : std::make_shared<NoScopeEntityProvider>()),
      seeders_(&seeders),
      entities_(&entities),
      archetypes_(archetypes),
      logger_(std::move(logger)) {}

Ecs::Entity ScopeLifecycleSynchronizer::createScope(ArchetypeId archetype) {
  return entities_->CreateNetworkedEntity(archetype).first;
}

void ScopeLifecycleSynchronizer::logTiming(const std::string& scope, bool loaded, std::int64_t startNs) const {
  // Whole units of 100 ns, then milliseconds: 1,234,567 ns become 12,345 units and 1.2345 ms,
  // logged as 1.2.
  double ms = static_cast<double>((nowNs() - startNs) / 100) / 10'000.0;
  ms = std::clamp(ms, -922'337'203'685'477.0, 922'337'203'685'477.0);
  if (loaded) {
    logger_.information("{Scope} loaded from its save in {Ms:F1} ms", scope, ms);
  } else {
    logger_.information("{Scope} is new: created and seeded in {Ms:F1} ms", scope, ms);
  }
}

Ecs::Entity ScopeLifecycleSynchronizer::ProvideWorld() {
  const std::int64_t start = nowNs();
  // A saved world is returned as it is, with no component set and no seeder run.
  if (auto saved = provider_->GetWorld()) {
    logTiming("World", true, start);
    return *saved;
  }
  Ecs::Entity world = createScope(archetypes_.World);
  seeders_->SeedWorld(world);
  logTiming("World", false, start);
  return world;
}

Ecs::Entity ScopeLifecycleSynchronizer::ProvideArea(const AreaId& area) {
  const std::int64_t start = nowNs();
  const auto saved = provider_->GetArea(area);
  Ecs::Entity scope = saved ? *saved : createScope(archetypes_.Area);
  AreaScopeComponent component;
  component.Area(area);
  // Set for saved areas too, so a master stored in the save gives way to the server.
  component.Master(PlayerId::Server);
  scope.AddComponent(component);  // through the store: its index must follow the value
  // Seeding comes last, so that seeders see the finished component, and is left out for a saved
  // area, which brings its own contents.
  if (!saved) seeders_->SeedArea(scope, area);
  logTiming("Area " + area.ToString(), saved.has_value(), start);
  return scope;
}

// Same path as ProvideArea, plus the link to the area, which is set anew for a saved cell as well.
// The area scope must therefore exist before its cells.
Ecs::Entity ScopeLifecycleSynchronizer::ProvideCell(const Ecs::Entity& areaScope, const FullCellId& cell) {
  const std::int64_t start = nowNs();
  const auto saved = provider_->GetCell(cell);
  Ecs::Entity scope = saved ? *saved : createScope(archetypes_.Cell);
  CellScopeComponent component;
  component.Cell(cell);
  component.Master(PlayerId::Server);
  scope.AddComponent(component);
  // The link index is what lets the area hold its cells.
  scope.AddComponent(InParentAreaScopeComponent{areaScope});
  if (!saved) seeders_->SeedCell(scope, cell);
  logTiming("Cell " + cell.ToString(), saved.has_value(), start);
  return scope;
}

// ---- players

Ecs::Entity PlayerTemplateBuilder::Add(ArchetypeId archetype, const NetworkedEntityManager::Configure& configure,
                                       std::optional<Ecs::Entity> scope) {
  const PlayerId player = context_.Player;
  // The caller's configure step may be empty. The save state is added after it, with the player's
  // number in Value16, so each entity built here carries one.
  const auto withSaveState = [&](Ecs::CreateEntityBatch& batch) {
    if (configure) configure(batch);
    PlayerSaveStateComponent state;
    state.Value16(player.value());
    state.Value8(0);
    batch.Add(state);
  };
  Ecs::Entity entity = entities_->CreateNetworkedEntity(archetype, withSaveState, scope, player).first;
  created_.push_back(entity);
  return entity;
}

// The archetype must be the player archetype, or the factory's CreatePlayerEntities refuses the
// result.
Ecs::Entity DefaultPlayerScopeTemplate::Create(const PlayerConnectContext& context) {
  return entities_->CreateNetworkedEntity(archetype_, nullptr, std::nullopt, context.Player).first;
}

// ---- world bootstrap

void WorldBootstrap::StartAsync() {
  // Token 0 means not subscribed, so a second call does not subscribe twice.
  if (token_ != 0) return;
  token_ = relay_->OnServerStarted.Subscribe([this](IRelayServerNetworkThreadContext&) { OnServerStarted(); });
}

void WorldBootstrap::StopAsync() {
  if (token_ == 0) return;
  relay_->OnServerStarted.Unsubscribe(token_);
  token_ = 0;
}

Ecs::Entity WorldBootstrap::OnServerStarted() {
  try {
    scheduler_->EnsureThread();
    Ecs::Entity world = scopes_->ProvideWorld();
    // Stays at its default when the entity has no metadata, so the log line below still has a
    // value to print.
    MetadataComponent meta{};
    world.TryGetComponent(meta);
    logger_.information("World entity {NetId} ready", Core::LogValue::scalar(meta.NetId.ToString()));
    events_->OnWorldEntityCreated.Raise(world);
    return world;
  } catch (const std::exception& ex) {
    logger_.fatal(ex, "The world could not be loaded; the server will not start.");
    // Raised again so that the failure leaves the start handler instead of ending in the log.
    throw;
  }
}

// ---- persistent ids

PersistentIdAssignmentService::PersistentIdAssignmentService(Ecs::EntityStore& store) : store_(&store) {
  using Api::ECS::Components::PersistentIdComponent;
  token_ = store.OnEntityCreate().Add([](const Ecs::EntityCreate& created) {
    PersistentIdComponent id;
    // Entities without the component are left alone, and an id that is already set is kept.
    if (!created.entity.TryGetComponent(id) || !id.Value.isEmpty()) return;
    id.Value = Api::ECS::Values::PersistentId(Core::Guid::newGuid());
    Ecs::EntityExtensions::Set(created.entity, id);  // through the store: the id is indexed
  });
}

void PersistentIdAssignmentService::Dispose() {
  if (token_ == 0) return;
  store_->OnEntityCreate().Remove(token_);
  token_ = 0;
}

}  // namespace Halyard::Relay
