// Where scope entities come from: a save (through the entity providers that persistence plugs in)
// or a fresh networked entity filled by the seeders. Also the player templates with which the
// server state builds a player that has no save, and the option that keeps empty scopes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/player_connect_context.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

class IScopeEntityProvider {
 public:
  virtual ~IScopeEntityProvider() = default;
  virtual std::optional<Ecs::Entity> GetWorld() = 0;
  virtual std::optional<Ecs::Entity> GetArea(const AreaId& area) = 0;
  virtual std::optional<Ecs::Entity> GetCell(const FullCellId& cell) = 0;
};

class IPlayerEntityProvider {
 public:
  virtual ~IPlayerEntityProvider() = default;
  // May raise PlayerAdmissionRefusedException.
  virtual std::vector<Ecs::Entity> GetEntities(const PlayerConnectContext& context) = 0;
};

// Without persistence nothing is ever saved.
class NoScopeEntityProvider final : public IScopeEntityProvider {
 public:
  std::optional<Ecs::Entity> GetWorld() override { return std::nullopt; }
  std::optional<Ecs::Entity> GetArea(const AreaId&) override { return std::nullopt; }
  std::optional<Ecs::Entity> GetCell(const FullCellId&) override { return std::nullopt; }
};

class NoPlayerEntityProvider final : public IPlayerEntityProvider {
 public:
  std::vector<Ecs::Entity> GetEntities(const PlayerConnectContext&) override { return {}; }
};

// Seeders fill a new scope with its first entities and signal failure by throwing.
class IWorldSeeder {
 public:
  virtual ~IWorldSeeder() = default;
  virtual void Seed(const Ecs::Entity& world) = 0;
};
class IAreaSeeder {
 public:
  virtual ~IAreaSeeder() = default;
  virtual void Seed(const Ecs::Entity& areaScope) = 0;
};
class ICellSeeder {
 public:
  virtual ~ICellSeeder() = default;
  virtual void Seed(const Ecs::Entity& cellScope) = 0;
};

enum class ScopeSeederKind { World, Area, Cell };

class ScopeSeederRegistry {
 public:
  template <class TSeeder>
  using Named = std::pair<std::string, std::shared_ptr<TSeeder>>;  // (owner, seeder)

  ScopeSeederRegistry(std::vector<Named<IWorldSeeder>> world, std::vector<Named<IAreaSeeder>> area,
                      std::vector<Named<ICellSeeder>> cell, Core::Logger logger);

  void Add(const std::string& owner, std::shared_ptr<IWorldSeeder> seeder);
  void Add(const std::string& owner, std::shared_ptr<IAreaSeeder> seeder);
  void Add(const std::string& owner, std::shared_ptr<ICellSeeder> seeder);

  void SeedWorld(const Ecs::Entity& world);
  void SeedArea(const Ecs::Entity& scope, const AreaId& area);
  void SeedCell(const Ecs::Entity& scope, const FullCellId& cell);

 private:
  template <class TSeeder>
  static void addTo(std::vector<Named<TSeeder>>& list, std::string_view kind, const std::string& owner,
                    std::shared_ptr<TSeeder> seeder);
  template <class TSeeder, class OnSuccess, class OnFailure>
  void run(std::vector<Named<TSeeder>>& list, const Ecs::Entity& scope, OnSuccess onSuccess, OnFailure onFailure);

  std::vector<Named<IWorldSeeder>> world_;
  std::vector<Named<IAreaSeeder>> area_;
  std::vector<Named<ICellSeeder>> cell_;
  Core::Logger logger_;
};

struct ScopeRetentionOptions {
  bool KeepEmptyScopes = false;
};

struct ScopeArchetypes {
  ArchetypeId World;
  ArchetypeId Area;
  ArchetypeId Cell;
};

class ScopeLifecycleSynchronizer {
 public:
  ScopeLifecycleSynchronizer(std::shared_ptr<IScopeEntityProvider> provider, ScopeSeederRegistry& seeders,
                             NetworkedEntityManager& entities, ScopeArchetypes archetypes, Core::Logger logger);

  Ecs::Entity ProvideWorld();
  Ecs::Entity ProvideArea(const AreaId& area);
  Ecs::Entity ProvideCell(const Ecs::Entity& areaScope, const FullCellId& cell);

 private:
  Ecs::Entity createScope(ArchetypeId archetype);
  void logTiming(const std::string& scope, bool loaded, std::int64_t startNs) const;

  std::shared_ptr<IScopeEntityProvider> provider_;
  ScopeSeederRegistry* seeders_;
  NetworkedEntityManager* entities_;
  ScopeArchetypes archetypes_;
  Core::Logger logger_;
};

class PlayerTemplateBuilder {
 public:
  PlayerTemplateBuilder(NetworkedEntityManager& entities, PlayerConnectContext context, Ecs::Entity playerScope)
      : entities_(&entities), context_(std::move(context)), scope_(playerScope), created_{playerScope} {}

  const PlayerConnectContext& Context() const noexcept { return context_; }
  const Ecs::Entity& PlayerScope() const noexcept { return scope_; }
  const std::vector<Ecs::Entity>& Entities() const noexcept { return created_; }

  // A networked entity of the archetype owned by the connecting player, carrying its save state.
  Ecs::Entity Add(ArchetypeId archetype, const NetworkedEntityManager::Configure& configure = nullptr,
                  std::optional<Ecs::Entity> scope = std::nullopt);

 private:
  NetworkedEntityManager* entities_;
  PlayerConnectContext context_;
  Ecs::Entity scope_;
  std::vector<Ecs::Entity> created_;
};

class IPlayerScopeTemplate {
 public:
  virtual ~IPlayerScopeTemplate() = default;
  virtual Ecs::Entity Create(const PlayerConnectContext& context) = 0;
};

class IPlayerTemplate {
 public:
  virtual ~IPlayerTemplate() = default;
  virtual void Create(PlayerTemplateBuilder& builder) = 0;
};

// A bare player-archetype entity owned by the player, in no scope.
class DefaultPlayerScopeTemplate final : public IPlayerScopeTemplate {
 public:
  DefaultPlayerScopeTemplate(NetworkedEntityManager& entities, ArchetypeId playerArchetype)
      : entities_(&entities), archetype_(playerArchetype) {}
  Ecs::Entity Create(const PlayerConnectContext& context) override;

 private:
  NetworkedEntityManager* entities_;
  ArchetypeId archetype_;
};

// Provides the world scope once the relay has started and announces it.
class WorldBootstrap {
 public:
  WorldBootstrap(IRelayServer& relay, ScopeLifecycleSynchronizer& scopes, ServerStateEvents& events,
                 EntityWorldScheduler& scheduler, Core::Logger logger)
      : relay_(&relay), scopes_(&scopes), events_(&events), scheduler_(&scheduler), logger_(std::move(logger)) {}
  ~WorldBootstrap() { StopAsync(); }
  void StartAsync();
  void StopAsync();
  // On the relay loop thread; a failure is logged as critical and passed on to the relay's start.
  Ecs::Entity OnServerStarted();

 private:
  IRelayServer* relay_;
  ScopeLifecycleSynchronizer* scopes_;
  ServerStateEvents* events_;
  EntityWorldScheduler* scheduler_;
  Core::Logger logger_;
  std::uint64_t token_ = 0;
};

// Gives every new entity whose persistent id is empty a fresh one.
class PersistentIdAssignmentService {
 public:
  explicit PersistentIdAssignmentService(Ecs::EntityStore& store);
  ~PersistentIdAssignmentService() { Dispose(); }
  void Dispose();

 private:
  Ecs::EntityStore* store_;
  std::int64_t token_ = 0;
};

}  // namespace Halyard::Relay
