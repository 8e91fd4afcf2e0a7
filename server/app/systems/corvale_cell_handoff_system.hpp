// Moves replicated entities between cell scopes: at once to a hand-off target their owner writes,
// or to the neighbouring exterior cell their owner reports steadily for 1500 ms. Each player learns
// what changed for them: new to the player (EcsCreateEntity), still seen (EcsChangeScope), no longer
// seen (EcsDeleteEntity); ownership passes to the new cell's master where the entity allows it.
// Works every run. An entity that stays in the exterior cell it reports costs a run a few loads:
// the run remembers it was found there and looks again only when its report, its scope or that
// scope's cell changed (values are written in place without notice, so the inputs are compared);
// one waiting out the settling time with an unchanged report costs the same until the wait ends.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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

  // Moves a run makes: each is a message to every player of both cells, so a crowd handed between
  // two cells goes over steps, its owner's turn at most this many a step and only while the owner's
  // relay share lasts; the players of both cells go on hearing the rest meanwhile. Moves of one owner
  // keep their order; owners take turns.
  std::size_t MaxHandoffsPerOwnerPerStep = 50;
  std::size_t MaxHandoffsPerStep = 200;
  // Moves decided and waiting for their owner's turn (an entity waits once, however often decided).
  std::size_t WaitingHandoffs() const noexcept;
  // Bytes its per-entity tables hold, room included: a crowd's entries, and once it is gone only
  // what the entities still met need (the tables shrink at the periodic sweep).
  std::size_t TableBytes() const noexcept;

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
  using CellHandoffTargetComponent = Common::Corvale::ECS::Components::CellHandoffTargetComponent;
  // The cell of a scope entity as this run found it: read once per run, not once per entity.
  struct ScopeCell {
    Ecs::Entity Scope;
    std::uint64_t Run = 0;         // the run that read it
    std::uint64_t Generation = 0;  // new whenever the scope or its cell is not what it was
    bool IsCell = false;
    FullCellId Cell;
    std::optional<GameCellEntry> Entry;  // valid while entities are collected
  };
  // Per entity id: the run that met it, and whether the run before found it in its reported exterior
  // cell (`X`, `Y` in the scope cell of `Generation`), so that it had no candidate entry.
  // 32 bytes: a run over a parked crowd is bound by how fast these are read.
  struct EntityMark {
    std::int64_t QuietUntilMs = 0;
    std::uint32_t SeenRun = 0;
    std::uint32_t Generation = 0;
    std::int32_t X = 0, Y = 0;
    std::int16_t Revision = 0;
    bool InReportedCell = false;
    bool Queued = false;  // a decided move waits for its owner's turn
    // Met by the run before with this report in this scope cell and left waiting, the settling time
    // or the pause after its last hand-off, until QuietUntilMs: the same report decides nothing sooner.
    bool Quiet = false;
  };
  static_assert(sizeof(EntityMark) == 32);

  void CollectHandoff(MetadataComponent& meta, ParentCellComponent& parent, const Ecs::Entity& entity,
                      const InScopeComponent* inScope, CellHandoffTargetComponent* target);
  const ScopeCell* scopeCellOf(const Ecs::Entity& scope);
  // The exterior cell X, Y of the scope cell's area, built once per run for each report met.
  const FullCellId& candidateOf(const ScopeCell& current, std::int32_t x, std::int32_t y);
  EntityMark& markOf(const Ecs::Entity& entity);
  void quietUntil(EntityMark& mark, const ScopeCell& current, const ParentCellComponent& parent, std::int64_t untilMs);
  bool seenThisRun(std::int32_t id) const;
  // Gives back the tables' room a departed crowd left: marks past the highest id met this run, and
  // buckets far past their entries.
  void shrinkTables(std::int32_t highestMetId, std::size_t met);
  // A decided move waiting for its owner's turn: the exterior cell decided, or the target (read
  // again when it is made).
  struct QueuedHandoff {
    Ecs::Entity Entity;
    bool Exterior = false;
    std::int32_t X = 0, Y = 0;
  };
  void enqueue(PlayerId owner, const QueuedHandoff& move);
  void serveQueued();
  bool moveQueued(const QueuedHandoff& queued);
  void Move(const PendingHandoff& p);
  void SendCreate(const Ecs::Entity& entity, const Ecs::Entity& scope);
  void TransferOwnership(const Ecs::Entity& entity, const Ecs::Entity& scope, const FullCellId& cell);
  void sendToEach(const std::vector<PlayerId>& players);
  // The writer's change of the entity to each player but one whose creation of it still waits.
  void sendToHolders(std::span<const PlayerId> players, const NetworkId& netId);

  struct CandidateKey {
    std::uint64_t Generation;
    std::int32_t X, Y;
    friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
  };
  struct CandidateKeyHash {
    std::size_t operator()(const CandidateKey& key) const noexcept {
      return std::hash<std::uint64_t>{}(key.Generation * 0x9E3779B97F4A7C15ull ^
                                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.X)) << 32 |
                                         static_cast<std::uint32_t>(key.Y)));
    }
  };
  struct ExteriorCandidate {
    std::int64_t FirstSeenMs;
    CandidateKey Key;  // what Cell was built from: the same key, the same cell, without reading it
    FullCellId Cell;
  };

  IGameServerState* state_;
  NetworkedComponentJobRegistry* netJobRegistry_;
  MonotonicMillisecondClock clock_;
  std::shared_ptr<Ecs::QueryFilter> snapshotFilter_;
  // Decided moves by owner, oldest first; owners in the order they take turns.
  std::unordered_map<PlayerId, std::deque<QueuedHandoff>> queued_;
  std::deque<PlayerId> turns_;
  double sentBytes_ = 0;  // bytes times recipients of the move being made
  std::vector<PlayerId> gainedPlayers_, lostPlayers_, keptPlayers_;
  Core::ByteWriter writer_;
  std::unordered_map<std::int32_t, ExteriorCandidate> exteriorCandidates_;
  std::unordered_map<std::int32_t, std::int64_t> lastHandoffMs_;
  std::vector<EntityMark> marks_;  // by entity id
  Ecs::EntityStore* marksStore_ = nullptr;
  std::unordered_map<std::int64_t, ScopeCell> scopeCells_;  // by scope entity id and revision
  ScopeCell* lastScopeCell_ = nullptr;
  std::unordered_map<CandidateKey, FullCellId, CandidateKeyHash> candidates_;  // this run's
  std::optional<CandidateKey> lastCandidateKey_;
  const FullCellId* lastCandidate_ = nullptr;
  // 32 bits as the marks keep them: runs are compared with the current one and the one before, and a
  // generation matches a wrapped one only 2^32 scope changes on.
  std::uint32_t run_ = 0;
  std::uint32_t generations_ = 0;
  std::int64_t nowMs_ = 0;
};

}  // namespace Halyard::Relay
