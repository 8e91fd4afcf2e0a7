// The scope a send is about, the relay services the send systems use, and the per-scope query
// cache of a send system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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

// A scope's context and its place in the send order: players, then areas, then cells, each in
// the order of its list.
struct OrderedSendContext {
  SendContext Context;
  std::uint64_t Order = 0;
};

// The relay shares behind IReplicationRelay::OwnerShareLeft (the synchronizer's, per player).
class IOwnerShares {
 public:
  virtual ~IOwnerShares() = default;
  virtual double ShareLeft(PlayerId owner) = 0;
  virtual bool MostlyUsed(PlayerId owner) = 0;
  virtual void Charge(PlayerId owner, double bytes) = 0;
};

// Readers with creations or deletions still waiting for them (the synchronizer's, per reader).
class IWaitingEntities {
 public:
  virtual ~IWaitingEntities() = default;
  virtual bool Waiting(PlayerId reader) const = 0;
  // The entity's creation waits for the reader: nothing else of the entity may reach it first.
  virtual bool CreationWaits(PlayerId reader, NetworkId entity) const = 0;
  // Records what the reader is not sent now: the creation of an entity as it was made (sent later
  // as it then is, in the scope it is in by then), or the deletion of one (which cancels a waiting
  // creation of it instead).
  virtual void Created(PlayerId reader, NetworkId netId, std::int32_t entityId, std::int16_t revision,
                       const std::optional<Ecs::Entity>& scope) = 0;
  virtual void Deleted(PlayerId reader, NetworkId netId) = 0;
  // The scope's snapshot went to the reader: it carried the entities in the scope as they are now,
  // so their waiting creations are dropped (sent after it, they would make them again).
  virtual void SnapshotSent(PlayerId reader, const Ecs::Entity& scope) = 0;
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

  // The context of a listed scope entity; none for one the relay does not list (or one gone).
  // Send systems ask only about the scopes they found something to send in, so a relay that keeps
  // many scopes answers from an index; this default walks the lists.
  virtual std::optional<OrderedSendContext> ContextOfScope(const Ecs::Entity& scope) const;
  // The area and cell scope entities that hold a player, in no order; null when the relay does
  // not track them (then every row of a scope is read every step).
  virtual const std::vector<Ecs::Entity>* OccupiedScopes() const { return nullptr; }

  // Sends every interned string not yet announced, so that packets after it may use their ids.
  virtual void FlushInternedStrings() = 0;
  virtual void SendToOne(PlayerId player, std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;
  virtual void SendToAllExcept(std::span<const PlayerId> players, PlayerId except,
                               std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;
  // Every connected player except `except`.
  virtual void SendToGlobalOthers(PlayerId except, std::span<const std::uint8_t> packet, DeliveryMethod delivery) = 0;

  // What a player's entities may still cost the others (bytes summed over recipients) before their
  // changes wait for a later step, whoever made the changes: none when unbounded. The send systems
  // charge what they send of a player's entities (ChargeOwnerShare) and keep the rest dirty.
  virtual std::optional<double> OwnerShareLeft(PlayerId /*owner*/) { return std::nullopt; }
  virtual void ChargeOwnerShare(PlayerId /*owner*/, double /*bytes*/) {}
  // A player that has used more than half of its share (a heavy sender): none when unbounded.
  virtual bool OwnerShareMostlyUsed(PlayerId /*owner*/) { return false; }
  // True when one of the players has so much queued behind its connection that the changes of
  // heavy senders' entities wait for it to drain (coalesced in the meantime, never dropped).
  virtual bool Backlogged(std::span<const PlayerId> /*players*/) const { return false; }
  // Bytes that may still queue behind a player's connection before it is far behind (zero or less:
  // it is; the largest value when unbounded). Deltas leave such a reader out and send it the
  // newest state of what it missed once it has room again.
  virtual std::int64_t SendRoom(PlayerId /*player*/) const { return INT64_MAX; }
  // SendRoom as its connection alone gives it, whatever creations or deletions wait for it: the
  // newest value of an entity it holds may go while other entities' creations still wait.
  virtual std::int64_t LinkRoom(PlayerId player) const { return SendRoom(player); }
  // True when one of the players is far behind (SendRoom zero or less).
  virtual bool AnyFarBehind(std::span<const PlayerId> players) const {
    return std::any_of(players.begin(), players.end(), [this](PlayerId p) { return SendRoom(p) <= 0; });
  }
  // Where OwnerShareLeft looks (none: unbounded); bound by whoever keeps the players' shares.
  virtual void BindOwnerShares(IOwnerShares* /*shares*/) noexcept {}
  // A reader with creations or deletions waiting counts as far behind (SendRoom zero), so that no
  // delta of an entity reaches it before the entity's creation; bound by whoever keeps them.
  virtual void BindWaitingEntities(IWaitingEntities* /*waiting*/) noexcept {}
  // The reader has creations or deletions waiting; the entity's creation is one of them.
  virtual bool EntitiesWaiting(PlayerId /*reader*/) const { return false; }
  virtual bool CreationWaits(PlayerId /*reader*/, NetworkId /*entity*/) const { return false; }
  // The server's own creation or deletion of an entity, left for a reader far behind (SendRoom
  // zero or less) as a client's are: false when nothing keeps them (then it is sent at once).
  virtual bool WaitCreation(PlayerId /*reader*/, const Ecs::Entity& /*entity*/,
                            const std::optional<Ecs::Entity>& /*scope*/) {
    return false;
  }
  virtual bool WaitDeletion(PlayerId /*reader*/, NetworkId /*entity*/) { return false; }
  // An area's or cell's snapshot was sent to a reader with creations waiting (IWaitingEntities).
  virtual void SnapshotSent(PlayerId /*reader*/, const Ecs::Entity& /*scope*/) {}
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

// The scopes a send run found something to send in, each once, numbered as the rows name them
// (slot 0: no scope, the global context). A run walks its component's rows once, whatever scope
// they are in, and visits only these scopes: a scope with nothing to send costs nothing, however
// many the world keeps.
class ScopeSlots {
 public:
  static constexpr std::uint32_t kGlobal = 0;

  // Forgets the last run's scopes (keeping the memory).
  void Clear();
  std::uint32_t Global() {
    globalUsed_ = true;
    return kGlobal;
  }
  // The slot of the scope an entity's InScopeComponent names.
  std::uint32_t SlotOf(const Ecs::Entity& scope);
  bool Empty() const noexcept { return !globalUsed_ && scopes_.empty(); }

  // The used slots with their contexts, in send order: fn(slot, context). A scope the relay does
  // not list is skipped; a lookup or a visit that throws is reported to onError and the rest go on.
  template <class F>
  void ForEachInOrder(const IReplicationRelay& relay, F&& fn, const std::function<void(const std::exception&)>& onError) {
    resolve(relay, onError);
    for (const std::uint32_t slot : sequence_) {
      try {
        fn(slot, contexts_[slot]);
      } catch (const std::exception& ex) {
        onError(ex);
      }
    }
  }

  // Records that carry their scope's slot (`scope`) and their `owner`: sorted by scope in send
  // order, then by owner (their order kept within an owner), and fn(context, begin, end) called
  // for each scope's run. Records of scopes the relay does not list are left out.
  template <class Record, class F>
  void ForEachRun(const IReplicationRelay& relay, std::vector<Record>& records, F&& fn,
                  const std::function<void(const std::exception&)>& onError) {
    resolve(relay, onError);
    rank_.assign(contexts_.size(), kUnlisted);
    for (std::size_t i = 0; i < sequence_.size(); ++i) rank_[sequence_[i]] = static_cast<std::uint32_t>(i);
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
      const std::uint32_t ra = rank_[a.scope], rb = rank_[b.scope];
      return ra != rb ? ra < rb : a.owner < b.owner;
    });
    for (std::size_t begin = 0; begin < records.size();) {
      std::size_t end = begin;
      while (end < records.size() && records[end].scope == records[begin].scope) ++end;
      if (rank_[records[begin].scope] != kUnlisted) {
        try {
          fn(contexts_[records[begin].scope], begin, end);
        } catch (const std::exception& ex) {
          onError(ex);
        }
      }
      begin = end;
    }
  }

 private:
  static constexpr std::uint32_t kUnlisted = 0xFFFFFFFFu;
  void resolve(const IReplicationRelay& relay, const std::function<void(const std::exception&)>& onError);

  bool globalUsed_ = false;
  std::vector<Ecs::Entity> scopes_;  // slot i + 1
  std::unordered_map<std::int64_t, std::uint32_t> slotByKey_;
  std::vector<SendContext> contexts_;  // by slot, once resolved
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ordered_;
  std::vector<std::uint32_t> sequence_;  // listed slots in send order
  std::vector<std::uint32_t> rank_;
};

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

  // Drops the query of a context's scope entity: a system that visits a scope only when it holds
  // something to send keeps no query for the thousands that are idle.
  void Forget(const SendContext& context) {
    if (context.Scope) byScope_.erase((static_cast<std::int64_t>(context.Scope->Id) << 16) ^ context.Scope->Revision);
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
