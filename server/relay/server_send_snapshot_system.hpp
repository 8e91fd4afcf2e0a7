// Sends whole scopes: the global scope and every non-empty player scope to players that connected,
// an area's scope to players that joined it, a cell's scope to players that activated it. Events
// only queue requests; the system's run in the "Send" group builds each packet once and sends the
// same bytes to every waiting player.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay {

class ServerSendSnapshotSystem final : public Ecs::BaseSystem {
 public:
  using Query = Ecs::ArchetypeQuery<MetadataComponent>;

  ServerSendSnapshotSystem(Ecs::EntityStore& store, NetworkedComponentJobRegistry& jobs, IServerStateView& state,
                           Core::Logger logger);
  ~ServerSendSnapshotSystem() override { Dispose(); }
  void Dispose();

  void OnUpdateGroup() override { OnUpdate(); }
  void OnUpdate();

 private:
  enum class Kind { Global, Player, Area, Cell };
  void onConnected(PlayerId player);
  void onDisconnected(PlayerId player, Transport::DisconnectReason reason);
  void onJoinedArea(PlayerId player, const AreaId& area);
  void onLeftArea(PlayerId player, const AreaId& area);
  void onActivatedCell(PlayerId player, const FullCellId& cell);
  void onDeactivatedCell(PlayerId player, const FullCellId& cell);

  // Builds the snapshot of a context into the thread's writer; returns the count written.
  std::int32_t build(Core::ByteWriter& writer, const SendContext& context, Kind kind);
  void sendToTargets(const Core::ByteWriter& writer, const std::vector<PlayerId>& targets, Kind kind,
                     const SendContext& context, std::int32_t count);

  Ecs::EntityStore* store_;
  NetworkedComponentJobRegistry* jobs_;
  IServerStateView* state_;
  Core::Logger logger_;
  QueryCacheHelper<Query> queries_;

  std::mutex pendingLock_;
  std::vector<PlayerId> pendingConnections_;
  // Orders of first request; a unit dropped meanwhile stays listed and is skipped when reached, so
  // neither queuing nor dropping ever scans or shifts the queue.
  std::deque<AreaId> pendingAreaOrder_;
  std::unordered_map<AreaId, std::vector<PlayerId>> pendingAreaPlayers_;
  std::deque<FullCellId> pendingCellOrder_;
  std::unordered_map<FullCellId, std::vector<PlayerId>> pendingCellPlayers_;
  std::uint64_t tokens_[6] = {};
};

}  // namespace Halyard::Relay
