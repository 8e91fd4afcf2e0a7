// Moves replicated entities between cell scopes: at once to a hand-off target their owner writes,
// or to the neighbouring exterior cell their owner reports steadily for 1500 ms. Each player learns
// what changed for them: new to the player (EcsCreateEntity), still seen (EcsChangeScope), no longer
// seen (EcsDeleteEntity); ownership passes to the new cell's master where the entity allows it.
// Works every run.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/app/systems/corvale_server_system.hpp"
#include "server/game/components_ii.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay {

class NetworkedComponentJobRegistry;

class CorvaleCellHandoffSystem final
    : public CorvaleServerSystem<MetadataComponent, Common::Corvale::ECS::Components::ParentCellComponent> {
 public:
  static constexpr std::int64_t kExteriorSettleMs = 1500;

  struct PendingHandoff {
    Ecs::Entity Entity;
    FullCellId From;
    FullCellId To;
    friend bool operator==(const PendingHandoff&, const PendingHandoff&) = default;
    std::string ToString() const;  // "PendingHandoff { Entity = ..., From = ..., To = ... }"
  };

  CorvaleCellHandoffSystem(IGameServerState& state, NetworkedComponentJobRegistry& netJobRegistry,
                           Core::Logger logger, MonotonicMillisecondClock clock = steadyMillisecondClock());

 protected:
  void Run() override;

 private:
  using ParentCellComponent = Common::Corvale::ECS::Components::ParentCellComponent;
  void CollectHandoff(MetadataComponent& meta, ParentCellComponent& parent, const Ecs::Entity& entity);
  void Move(const PendingHandoff& p);
  void SendCreate(const Ecs::Entity& entity, const Ecs::Entity& scope);
  void TransferOwnership(const Ecs::Entity& entity, const Ecs::Entity& scope, const FullCellId& cell);
  void sendToEach(const std::vector<PlayerId>& players);

  struct ExteriorCandidate {
    std::int64_t FirstSeenMs;
    FullCellId Cell;
  };

  IGameServerState* state_;
  NetworkedComponentJobRegistry* netJobRegistry_;
  MonotonicMillisecondClock clock_;
  std::shared_ptr<Ecs::QueryFilter> snapshotFilter_;
  std::vector<PendingHandoff> pendingHandoffs_;
  std::vector<PlayerId> gainedPlayers_, lostPlayers_, keptPlayers_;
  Core::ByteWriter writer_;
  std::unordered_map<std::int32_t, ExteriorCandidate> exteriorCandidates_;
  std::unordered_map<std::int32_t, std::int64_t> lastHandoffMs_;
  std::unordered_set<std::int32_t> seenEntityIds_;
  std::int64_t nowMs_ = 0;
};

}  // namespace Halyard::Relay
