// The scope a send is about, the relay services the send systems use, and the per-scope query
// cache of a send system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "server/core/logging/logger.hpp"
#include "server/replication/sync/delivery.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay {

using Api::Idents::AreaId;
using Api::Idents::FullCellId;

struct SendContext {
  std::optional<AreaId> Area;
  std::optional<PlayerId> Player;
  std::optional<FullCellId> Cell;
  std::optional<Ecs::Entity> Scope;

  // Entities without a scope.
  static SendContext Global() { return {}; }
  static SendContext FromPlayer(PlayerId player, const Ecs::Entity& scope) { return {{}, player, {}, scope}; }
  static SendContext FromArea(const AreaId& area, const Ecs::Entity& scope) { return {area, {}, {}, scope}; }
  static SendContext FromCell(const FullCellId& cell, const Ecs::Entity& scope) { return {{}, {}, cell, scope}; }
  bool NamesScope() const noexcept { return Area || Player || Cell; }
  // The scope entity of a context that names a scope; the absent-value error otherwise.
  const Ecs::Entity& RequireScope() const;
};

// What the send systems need of the relay and its server state. Called on the relay loop thread;
// an implementation that queues a send elsewhere copies the bytes first.
class IReplicationRelay {
 public:
  virtual ~IReplicationRelay() = default;

  // The largest packet a delivery method may carry; none for ReliableOrdered or without peers.
  virtual std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod delivery) const = 0;
  // Connected players in connect order, areas and cells in creation order, each with its scope
  // entity (a listed scope missing from its map raises KeyNotFoundException).
  virtual std::span<const PlayerId> ConnectedPlayers() const = 0;
  virtual Ecs::Entity PlayerScope(PlayerId player) const = 0;
  virtual std::span<const AreaId> AreaOrder() const = 0;
  virtual Ecs::Entity AreaScope(const AreaId& area) const = 0;
  virtual std::span<const PlayerId> AreaPlayers(const AreaId& area) const = 0;
  virtual std::span<const FullCellId> CellOrder() const = 0;
  virtual Ecs::Entity CellScope(const FullCellId& cell) const = 0;
  virtual std::span<const PlayerId> CellPlayers(const FullCellId& cell) const = 0;

  // Sends every interned string not yet announced, so that packets after it may use their ids.
  virtual void FlushInternedStrings() = 0;
  virtual void SendToOne(PlayerId player, std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;
  virtual void SendToAllExcept(std::span<const PlayerId> players, PlayerId except,
                               std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;
  // Every connected player except `except`.
  virtual void SendToGlobalOthers(PlayerId except, std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;
};

class INetworkTime {
 public:
  virtual ~INetworkTime() = default;
  virtual std::uint32_t GetCurrentTime() const = 0;
};

// Every scope of one send run, in send order: global, players, areas, cells. A scope that fails
// (its lookup or its visit) is reported to onError and the walk goes on with the next one.
void forEachSendContext(const IReplicationRelay& relay, const std::function<void(const SendContext&)>& visit,
                        const std::function<void(const std::exception&)>& onError);

// One query per scope entity, plus one for contexts without a scope entity; never pruned.
template <class Query>
class QueryCacheHelper {
 public:
  using Factory = std::function<std::unique_ptr<Query>(const SendContext&)>;
  explicit QueryCacheHelper(Factory factory) : factory_(std::move(factory)) {}

  Query& Get(const SendContext& context) {
    if (!context.Scope) {
      if (!unscoped_) unscoped_ = factory_(context);
      return *unscoped_;
    }
    const std::int64_t key = (static_cast<std::int64_t>(context.Scope->Id) << 16) ^ context.Scope->Revision;
    auto it = byScope_.find(key);
    if (it == byScope_.end()) it = byScope_.emplace(key, factory_(context)).first;
    return *it->second;
  }

 private:
  Factory factory_;
  std::unique_ptr<Query> unscoped_;
  std::unordered_map<std::int64_t, std::unique_ptr<Query>> byScope_;
};

// A system of the "Send" group. A run never lets an error escape: what fails is logged and
// skipped, so later systems, the group's playback and the pending actions still run.
class ISendSystem {
 public:
  virtual ~ISendSystem() = default;
  virtual void OnUpdate(Ecs::CommandBuffer& commands) = 0;
};

// Runs its systems in order, then plays back the structural changes they recorded.
class SendSystemGroup {
 public:
  SendSystemGroup(Ecs::EntityStore& store, Core::Logger logger);
  ~SendSystemGroup();
  SendSystemGroup(const SendSystemGroup&) = delete;
  SendSystemGroup& operator=(const SendSystemGroup&) = delete;

  void Add(std::unique_ptr<ISendSystem> system) { systems_.push_back(std::move(system)); }
  std::size_t Count() const noexcept { return systems_.size(); }
  void Update();

 private:
  Ecs::EntityStore* store_;
  Core::Logger logger_;
  Ecs::CommandBuffer* commands_;
  std::vector<std::unique_ptr<ISendSystem>> systems_;
};

}  // namespace Halyard::Relay
