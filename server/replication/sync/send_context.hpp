// The scope a send is about, the relay services the send systems use, and the per-scope query
// cache of a send system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "server/core/logging/logger.hpp"
#include "server/replication/sync/delivery.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/systems/system_group.hpp"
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

// One query per scope entity, plus one for contexts without a scope entity. Scope entities come
// and go all day (cells above all): a run starts with the scopeless context, and that drops the
// queries of scope entities that are gone.
template <class Query>
class QueryCacheHelper {
 public:
  using Factory = std::function<std::unique_ptr<Query>(const SendContext&)>;
  explicit QueryCacheHelper(Factory factory) : factory_(std::move(factory)) {}

  Query& Get(const SendContext& context) {
    if (!context.Scope) {
      Prune();
      if (!unscoped_) unscoped_ = factory_(context);
      return *unscoped_;
    }
    const std::int64_t key = (static_cast<std::int64_t>(context.Scope->Id) << 16) ^ context.Scope->Revision;
    auto it = byScope_.find(key);
    if (it == byScope_.end()) it = byScope_.emplace(key, Cached{*context.Scope, factory_(context)}).first;
    return *it->second.query;
  }

  // Drops the queries of scope entities no longer alive.
  void Prune() {
    std::erase_if(byScope_, [](const auto& entry) { return !entry.second.scope.IsAlive(); });
  }
  std::size_t ScopedCount() const noexcept { return byScope_.size(); }

 private:
  struct Cached {
    Ecs::Entity scope;
    std::unique_ptr<Query> query;
  };
  Factory factory_;
  std::unique_ptr<Query> unscoped_;
  std::unordered_map<std::int64_t, Cached> byScope_;
};

// A system of the "Send" group. A run never lets an error escape: what fails is logged and
// skipped, so later systems, the group's playback and the pending actions still run.
class ISendSystem {
 public:
  virtual ~ISendSystem() = default;
  virtual void OnUpdate(Ecs::CommandBuffer& commands) = 0;
};

// Runs a send system as a member of a store system group, with the group's command buffer. What
// the system throws is logged here, so the group's later systems and its playback still run.
class SendSystemAdapter final : public Ecs::BaseSystem {
 public:
  SendSystemAdapter(std::string name, std::unique_ptr<ISendSystem> system, Core::Logger logger)
      : BaseSystem(std::move(name)), system_(std::move(system)), logger_(std::move(logger)) {}
  void OnUpdateGroup() override;
  ISendSystem& Inner() const noexcept { return *system_; }

 private:
  std::unique_ptr<ISendSystem> system_;
  Core::Logger logger_;
};

// A root group of the relay's world ("Receive", "ServerSide", the game's): what a member or the
// playback throws is logged once ("System group {Group} failed; the loop goes on") and the group
// ends its run, so the later groups and the loop's pending actions still run.
class GuardedSystemGroup final : public Ecs::SystemGroup {
 public:
  GuardedSystemGroup(const std::string& name, Core::Logger logger) : SystemGroup(name), logger_(std::move(logger)) {}
  void OnUpdateGroup() override;

 private:
  Core::Logger logger_;
};

// The "Send" group: a store system group that keeps going when a member or its playback fails.
// Its systems run in order, then the structural changes they recorded are played back.
class SendSystemGroup final : public Ecs::SystemGroup {
 public:
  explicit SendSystemGroup(Core::Logger logger, const std::string& name = "Send")
      : SystemGroup(name), logger_(std::move(logger)) {}

  using SystemGroup::Add;
  // Adds the send system under `name`, wrapped in its adapter.
  void Add(std::string name, std::unique_ptr<ISendSystem> system);
  void OnUpdateGroup() override;

 private:
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
