// Moves entity ownership when the players around an area or cell change: a leaving owner's
// entities pass to the first remaining player (or the server), stay, or are deleted, by their tags;
// a player alone in a scope or a new cell master takes the enter-transferable ones. Owners change
// at once; the EcsChangeOwnership messages and the deletions follow in the system's next run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/sync/type_ops.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay {

struct OwnershipTransferContext {
  bool Enter = false;
  SendContext SendScope;
};

struct OwnershipTransfer {
  std::vector<NetworkId> TransferredIds;
  std::optional<AreaId> Area;
  std::optional<FullCellId> Cell;
  PlayerId NewOwner;
  PlayerId PreviousOwner;
};

class ServerTransferOwnershipSystem final : public Ecs::BaseSystem {
 public:
  using Query = Ecs::ArchetypeQuery<MetadataComponent>;

  ServerTransferOwnershipSystem(Ecs::EntityStore& store, IServerStateView& state, Core::Logger logger);
  ~ServerTransferOwnershipSystem() override { Dispose(); }
  void Dispose();

  static std::shared_ptr<Ecs::QueryFilter> SetupFilter(std::shared_ptr<Ecs::QueryFilter> filter,
                                                       const OwnershipTransferContext& context);

  // The networked component types whose pending fields a moved entity's new owner must still hear
  // (TypeOps::passPendingToOwner). Set once, before the first transfer.
  void SetNetworkedTypes(std::vector<const TypeOps*> types);

  // Orphans deleted a step: each deletion is one message to every player of its scope, so a player
  // leaving a large number behind spreads its departure over steps instead of stalling one (20,000
  // take four seconds at 100 steps a second). This count bounds how many messages a departure adds
  // to each player's reliable channel (at 100 a step four departures tripled the others' p99); their
  // bytes draw on the previous owner's relay share (IReplicationRelay::OwnerShareLeft): while it is
  // spent, that owner's orphans wait and the others' go on, and while a player of their scope is far
  // behind (IReplicationRelay::Backlogged) a heavy sender's orphans wait too.
  std::size_t MaxDeletionsPerStep = 50;
  // Once this many orphans were deleted and none wait, the store shrinks the archetypes they left
  // near empty (EntityStore::ShrinkEmptiedArchetypes), so a departed crowd's rows are given back.
  std::size_t ShrinkAfterDeletions = 1'000;

  void OnUpdateGroup() override { OnUpdate(); }
  void OnUpdate();

  void OnPlayerLeftScope(PlayerId player, const SendContext& scope, std::span<const PlayerId> players);
  void OnPlayerEnteredScope(PlayerId player, const SendContext& scope, std::span<const PlayerId> players);
  void OnCellMasterChangedHandler(const FullCellId& cell, PlayerId master);

  // Scope queries kept for the next entry or departure: at most this many, however many scopes the
  // world holds.
  static constexpr std::size_t kMaxCachedQueries = 512;
  std::size_t CachedQueries() const noexcept { return queries_.size(); }
  // The room the cached queries' match lists hold.
  std::size_t QueryBytes() const noexcept;

 private:
  Query& queryFor(const OwnershipTransferContext& context);
  void announce(Core::ByteWriter& writer, const OwnershipTransfer& transfer);
  // The transfer's message to the players, leaving out of each reader's copy the entities whose
  // creation still waits for it.
  void sendChange(std::span<const PlayerId> players, const Core::ByteWriter& writer, const OwnershipTransfer& transfer);
  void changeOwner(MetadataComponent& meta, const Ecs::Entity& entity, PlayerId owner);
  // Under pendingLock_: the orphans this step deletes.
  void takeDeletions(std::vector<Ecs::Entity>& out);

  Ecs::EntityStore* store_;
  std::size_t deletedSinceShrink_ = 0;  // loop thread
  IServerStateView* state_;
  Core::Logger logger_;
  std::vector<const TypeOps*> networkedTypes_;
  std::unordered_map<std::int64_t, std::unique_ptr<Query>> queries_;  // by (enter, scope)
  std::mutex pendingLock_;
  struct Orphan {
    Ecs::Entity Entity;
    PlayerId Owner;
    std::shared_ptr<const SendContext> Scope;  // the scope it was left in, shared by one departure
  };
  std::deque<Orphan> pendingDeletions_;
  std::deque<OwnershipTransfer> pendingAreaTransfers_;
  std::deque<OwnershipTransfer> pendingCellTransfers_;
  Core::ByteWriter writer_{64};
  Core::ByteWriter readerWriter_{64};
  std::vector<PlayerId> heard_;
  std::uint64_t tokens_[5] = {};
};

}  // namespace Halyard::Relay
