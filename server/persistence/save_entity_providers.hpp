// What the relay core asks when it creates the world, an area, a cell or a player: the saved scope
// entity or the player's saved entities, loaded through the save service. Their companions keep
// players' entities consistent with their saves: PlayerEntityManager moves a player's own entities
// between the server scope and its area and deletes what is left after the disconnect save;
// PersistedComponentsInitializer records which networked components the server saves. Everything
// here runs on the relay loop thread, the store's owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/persistence/save_service.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"

namespace Halyard::Relay {
class ServerState;
}

namespace Halyard::Relay::Persistence {

// Component type → networked component id, filled from the networked registry on first use
// (compiled components only; mod components never have an id here).
class NetworkedComponentIds {
 public:
  explicit NetworkedComponentIds(const NetworkedComponentRegistry& registry) : registry_(&registry) {}
  std::optional<NetworkedComponentId> TryGet(Ecs::TypeId type);

 private:
  const NetworkedComponentRegistry* registry_;
  bool filled_ = false;
  std::unordered_map<Ecs::TypeId, NetworkedComponentId> ids_;
};

class ScopeSaveEntityProvider final : public IScopeEntityProvider {
 public:
  ScopeSaveEntityProvider(std::shared_ptr<ISaveService> saves, RelayWorld& world, Core::Logger logger);

  std::optional<Ecs::Entity> GetWorld() override;
  std::optional<Ecs::Entity> GetArea(const AreaId& area) override;
  std::optional<Ecs::Entity> GetCell(const FullCellId& cell) override;
  // The one created entity of the archetype; none when there is none or more than one.
  std::optional<Ecs::Entity> GetScopeEntity(const std::vector<Ecs::Entity>& created, ArchetypeId archetype) const;

 private:
  std::optional<Ecs::Entity> loadScope(const SaveSlot& slot, const SavePartition& partition, ArchetypeId archetype,
                                       const std::function<void(const Ecs::Entity&, ArchetypeId)>& restore);

  std::shared_ptr<ISaveService> saves_;
  RelayWorld* world_;
  Core::Logger logger_;
};

class PlayerSaveEntityProvider final : public IPlayerEntityProvider {
 public:
  PlayerSaveEntityProvider(std::shared_ptr<ISaveService> saves, RelayWorld& world, Core::Logger logger);

  std::vector<Ecs::Entity> GetEntities(const PlayerConnectContext& context) override;
  void MarkRestored(const std::vector<RestoredComponent>& restored);
  bool IsPlayerScope(const Ecs::Entity& entity) const;

 private:
  std::shared_ptr<ISaveService> saves_;
  RelayWorld* world_;
  Core::Logger logger_;
  NetworkedComponentIds ids_;
};

class PlayerEntityManager {
 public:
  explicit PlayerEntityManager(RelayWorld& world);
  ~PlayerEntityManager() { Dispose(); }
  PlayerEntityManager(const PlayerEntityManager&) = delete;
  PlayerEntityManager& operator=(const PlayerEntityManager&) = delete;

  void OnPlayerJoinedAreaHandler(PlayerId player, const AreaId& area);
  void OnPlayerLeavingAreaHandler(PlayerId player, const AreaId& area);
  // After a player's disconnect save: its entities still in the server scope go.
  void DeleteInServerScope(PlayerId player);
  std::vector<Ecs::Entity> EntitiesIn(PlayerId player, const Ecs::Entity& scope) const;
  void MoveAll(const std::vector<Ecs::Entity>& entities, const Ecs::Entity& target);
  void Dispose();

 private:
  RelayWorld* world_;
  std::uint64_t joinedToken_ = 0, leavingToken_ = 0;
};

class PersistedComponentsInitializer final : public Core::Hosting::IHostedService {
 public:
  PersistedComponentsInitializer(ServerState& state, const SavableComponentJobRegistry& jobs,
                                 const NetworkedComponentRegistry& networked)
      : state_(&state), jobs_(&jobs), ids_(networked) {}
  ~PersistedComponentsInitializer() override { stop({}); }

  void start(std::stop_token) override;
  void stop(std::stop_token) override;
  std::string name() const override { return "PersistedComponentsInitializer"; }
  void Init(const Ecs::Entity& entity);

 private:
  ServerState* state_;
  const SavableComponentJobRegistry* jobs_;
  NetworkedComponentIds ids_;
  std::uint64_t token_ = 0;
};

}  // namespace Halyard::Relay::Persistence
