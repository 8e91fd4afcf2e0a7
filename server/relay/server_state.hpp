// Who is connected, which areas and cells exist and which scope entity stands for each. The relay's
// player events arrive on the transport's thread; each handler only copies its arguments and
// schedules the work on the entity world's scheduler, so every table here belongs to the relay loop
// thread. Some events are raised before the change they announce (leaving, deactivating,
// disconnecting, deleting), so subscribers still see the player listed.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/unique_function.hpp"
#include "server/relay/multicast_event.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/scope_entity_factory.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/sync/send_context.hpp"

namespace Halyard::Relay {

class ServerInternedStringIndex;

struct PlayerEntry {
  PlayerId Player;
  Ecs::Entity Entity;
  NetworkId NetId;
  std::optional<AreaId> Area;
  Core::Guid UserGuid;
};

struct AreaEntry {
  AreaId Area;
  Ecs::Entity Entity;
  NetworkId NetId;
  std::shared_ptr<std::vector<PlayerId>> Players;
};

struct CellEntry {
  FullCellId Cell;
  Ecs::Entity Entity;
  NetworkId NetId;
  std::shared_ptr<std::vector<PlayerId>> Players;
};

// Runs work on the relay loop thread (at once when already there or while none is bound).
using LoopScheduler = std::function<void(Core::UniqueFunction<void()>)>;

class ServerState final : public IServerStateView, public ServerStateEvents {
 public:
  ServerState(IRelayServer& relay, LoopScheduler schedule, IScopeEntityFactory& factory,
              ServerInternedStringIndex& internedStrings, bool keepEmptyScopes, Core::Logger logger);
  ~ServerState() override;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  void Dispose();

  std::pair<bool, AreaEntry> TryCreateAreaScopeEntity(const AreaId& area);
  std::pair<bool, std::optional<CellEntry>> TryCreateCellScopeEntity(const FullCellId& cell);
  Ecs::Entity CreateCellScopeEntity(const FullCellId& cell);
  Ecs::Entity ServerScope();

  void SendWholeInternedStrings(PlayerId player);

  const std::unordered_map<PlayerId, PlayerEntry>& Players() const noexcept { return players_; }
  const std::unordered_map<AreaId, AreaEntry>& Areas() const noexcept { return areas_; }
  const std::unordered_map<FullCellId, CellEntry>& Cells() const noexcept { return cells_; }
  ArchetypeId PlayerArchetype() const { return factory_.PlayerArchetype(); }

  // IReplicationRelay
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod delivery) const override;
  std::span<const PlayerId> ConnectedPlayers() const override { return connected_; }
  Ecs::Entity PlayerScope(PlayerId player) const override;
  std::span<const AreaId> AreaOrder() const override { return areaOrder_; }
  Ecs::Entity AreaScope(const AreaId& area) const override;
  std::span<const PlayerId> AreaPlayers(const AreaId& area) const override;
  std::span<const FullCellId> CellOrder() const override { return cellOrder_; }
  Ecs::Entity CellScope(const FullCellId& cell) const override;
  std::span<const PlayerId> CellPlayers(const FullCellId& cell) const override;
  std::optional<OrderedSendContext> ContextOfScope(const Ecs::Entity& scope) const override;
  const std::vector<Ecs::Entity>* OccupiedScopes() const override { return &occupied_; }
  void FlushInternedStrings() override;
  void SendToOne(PlayerId player, std::span<const std::uint8_t> packet, DeliveryMethod delivery) override;
  void SendToAllExcept(std::span<const PlayerId> players, PlayerId except, std::span<const std::uint8_t> packet,
                       DeliveryMethod delivery) override;
  void SendToGlobalOthers(PlayerId sender, std::span<const std::uint8_t> packet, DeliveryMethod delivery) override;
  std::optional<double> OwnerShareLeft(PlayerId owner) override;
  void ChargeOwnerShare(PlayerId owner, double bytes) override;
  bool OwnerShareMostlyUsed(PlayerId owner) override;
  bool Backlogged(std::span<const PlayerId> players) const override;
  std::int64_t SendRoom(PlayerId player) const override;
  std::int64_t LinkRoom(PlayerId player) const override { return relay_.SendRoom(player); }
  bool AnyFarBehind(std::span<const PlayerId> players) const override;
  void BindOwnerShares(IOwnerShares* shares) noexcept override { ownerShares_ = shares; }
  void BindWaitingEntities(IWaitingEntities* waiting) noexcept override { waiting_ = waiting; }
  bool EntitiesWaiting(PlayerId reader) const override { return waiting_ != nullptr && waiting_->Waiting(reader); }
  bool CreationWaits(PlayerId reader, NetworkId entity) const override {
    return waiting_ != nullptr && waiting_->CreationWaits(reader, entity);
  }
  bool WaitCreation(PlayerId reader, const Ecs::Entity& entity, const std::optional<Ecs::Entity>& scope) override;
  bool WaitDeletion(PlayerId reader, NetworkId entity) override;
  void SnapshotSent(PlayerId reader, const Ecs::Entity& scope) override {
    if (waiting_ != nullptr) waiting_->SnapshotSent(reader, scope);
  }

  // IServerStateView; the events are members of this object (ServerStateEvents).
  ServerStateEvents& Events() override { return *this; }
  bool HasPlayer(PlayerId player) const override { return players_.contains(player); }
  bool HasArea(const AreaId& area) const override { return areas_.contains(area); }
  bool HasCell(const FullCellId& cell) const override { return cells_.contains(cell); }

  // The loop-thread steps behind the relay's events (public for the entity world and tests).
  void PlayerConnected(PlayerId player, const Core::Guid& user);
  void PlayerDisconnected(PlayerId player, DisconnectReason reason);
  void PlayerJoinedArea(PlayerId player, const AreaId& area);
  void PlayerLeftArea(PlayerId player, const AreaId& area);
  void ActiveCellsChanged(PlayerId player, const std::vector<CellId>& previous, const std::vector<CellId>& current);

 private:
  Ecs::Entity createPlayerEntities(const PlayerConnectContext& context);
  bool retained(const Ecs::Entity& scope) const;
  // Lists a scope entity for ContextOfScope; players sort before areas, areas before cells.
  enum class ScopeKind : std::uint64_t { Player = 1, Area = 2, Cell = 3 };
  // A listed scope: its entity, its place in send order and where its name lives (the key of its
  // entry in areas_ or cells_, which outlives the listing). A SendContext copy a scope, with its two
  // 256-byte names, was about 830 bytes a cell.
  struct ScopeListing {
    Ecs::Entity Scope;
    std::uint64_t Order = 0;
    PlayerId Player;
    const AreaId* Area = nullptr;
    const FullCellId* Cell = nullptr;
  };
  void indexScope(ScopeKind kind, ScopeListing listing);
  void occupy(const Ecs::Entity& scope);
  void vacate(const Ecs::Entity& scope);

  IRelayServer& relay_;
  IOwnerShares* ownerShares_ = nullptr;
  IWaitingEntities* waiting_ = nullptr;
  LoopScheduler schedule_;
  IScopeEntityFactory& factory_;
  ServerInternedStringIndex& interned_;
  bool keepEmptyScopes_;
  Core::Logger logger_;

  std::unordered_map<PlayerId, PlayerEntry> players_;
  std::vector<PlayerId> connected_;
  // Connections refused while their entities were made: what the relay still reports of them until
  // they are gone is ignored.
  std::unordered_set<PlayerId> refused_;
  std::unordered_map<AreaId, AreaEntry> areas_;
  std::vector<AreaId> areaOrder_;
  std::unordered_map<FullCellId, CellEntry> cells_;
  std::vector<FullCellId> cellOrder_;
  // Every listed scope by its entity's id, with its place in send order.
  std::unordered_map<std::int32_t, ScopeListing> scopeIndex_;
  // Area and cell scopes with a player, and where each sits in the list (by entity id).
  std::vector<Ecs::Entity> occupied_;
  std::unordered_map<std::int32_t, std::size_t> occupiedAt_;
  std::uint64_t scopeSequence_ = 0;
  Core::ByteWriter internedWriter_{64};
  std::vector<std::uint64_t> relayTokens_;
  bool disposed_ = false;
};

}  // namespace Halyard::Relay
