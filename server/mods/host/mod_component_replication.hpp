// Replication of networked mod components: one delta send system per component in the "Send"
// group, and the three jobs the networked job registry runs for it. The server cannot read a mod
// component's values: every delta and snapshot is written and read by the plug-in host's
// functions, and every count they report is checked against the bytes they were given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/send_context.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {
class NetworkedEntityManager;
class ServerNetworkedStateSynchronizer;
}  // namespace Halyard::Relay

namespace Halyard::Relay::Server::Mods::Host {

// What the replication of one mod component needs of its registry entry.
struct ModReplicationEntry {
  std::int32_t id = 0;           // unified id
  std::int32_t structIndex = 0;
  std::string name;
  using WriteFn = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer, std::int32_t size);
  using ReadDeltaFn = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer, std::int32_t size,
                                       std::uint8_t clearDirty, std::int32_t entityId, std::uint32_t currentTime,
                                       std::uint32_t lastObservedTime, std::uint8_t resolveConflicts);
  using ChangedFn = std::uint8_t (*)(void* heapSelf, std::int32_t index);
  WriteFn writeSnapshot = nullptr;
  WriteFn readSnapshot = nullptr;
  WriteFn writeDelta = nullptr;
  ReadDeltaFn readDelta = nullptr;
  ChangedFn changedFromApi = nullptr;

  static ModReplicationEntry From(const UnifiedComponentEntry& entry);
};

// The scratch size the host's writers get.
inline constexpr std::int32_t kModScratchSize = 1 << 20;

class SendModComponentDeltaSystem final : public ISendSystem {
 public:
  SendModComponentDeltaSystem(NetworkedComponentId id, DeliveryMethod delivery, IReplicationRelay& relay,
                              const INetworkTime& time, Ecs::EntityStore& store, ModReplicationEntry entry,
                              Core::Logger logger);
  void OnUpdate(Ecs::CommandBuffer& commands) override;
  // One scope's run (public for tests).
  void OnUpdateOneChunk(const SendContext& context);
  std::size_t CachedScopes() const noexcept { return queries_.ScopedCount(); }

 private:
  using Query = Ecs::ArchetypeQuery<MetadataComponent>;
  struct Change {
    std::uint16_t owner;
    NetworkId netId;
    bool changedFromApi;
    std::size_t offset;
    std::int32_t length;
    std::uint32_t scope;  // its slot in slots_ (a whole-world run only)
  };
  // What the run may still send of one player's entities (bytes summed over recipients), asked of
  // the relay at the owner's first row in a run.
  struct OwnerBudget {
    double left = 0;
    bool asked = false;
    bool bounded = false;
    std::int8_t heavy = -1;  // its share mostly used; -1 not asked yet
  };
  // The recipients of one scope of the run and whether one of them is far behind.
  struct ScopeCost {
    bool known = false;
    double recipients = 0;
    bool backlogged = false;
  };
  static std::shared_ptr<Ecs::QueryFilter> rowsFilter(std::int32_t structIndex);
  std::unique_ptr<Query> makeQuery(const SendContext& context);
  // Fills changes_ and bytes_ from the query's rows: every row of the component naming its scope
  // (no context), or the rows of one context's scope.
  void collect(Query& query, const SendContext* context);
  std::span<const PlayerId> recipientsOf(const SendContext& context) const;
  ScopeCost costOf(const SendContext& context) const;
  ScopeCost& slotCost(std::uint32_t slot, const InScopeComponent* scope);
  OwnerBudget& budgetOf(PlayerId owner);
  void sendOwner(PlayerId owner, std::size_t begin, std::size_t end, std::optional<std::int32_t> maxPacket,
                 const SendContext& context);
  bool append(Core::ByteWriter& writer, const Change& change, std::optional<std::int32_t> maxPacket, bool toOwner,
              PlayerId owner, const SendContext& context);
  void send(const Core::ByteWriter& writer, bool toOwner, PlayerId owner, const SendContext& context);

  NetworkedComponentId id_;
  DeliveryMethod delivery_;
  IReplicationRelay& relay_;
  const INetworkTime& time_;
  Ecs::EntityStore& store_;
  ModReplicationEntry entry_;
  Core::Logger logger_;
  QueryCacheHelper<Query> queries_;  // OnUpdateOneChunk's
  Query rows_;                       // every row of the component
  ScopeSlots slots_;
  std::vector<Change> changes_;
  std::vector<std::uint8_t> bytes_;  // the delta bytes of this run's changes
  std::vector<OwnerBudget> budgets_;  // by owner id; reset for the owners asked in a run
  std::vector<std::uint16_t> asked_;
  std::vector<ScopeCost> slotCosts_;  // by scope slot, this run's
  std::size_t charged_ = 0;           // bytes of the owner packets sent to the others
  // The current owner run's readers with entities' creations waiting for them, sent their own
  // packets without those entities (the creation brings their newest state), and the others.
  std::vector<PlayerId> waitingReaders_;
  std::vector<PlayerId> heard_;
  std::optional<PlayerId> onlyTo_;  // set while one waiting reader's packets are written
};

// Adds one send system per networked mod component, in networked-id order, to the "Send" group.
class ModComponentSendSystemsRegistrar final : public Core::Hosting::IHostedService {
 public:
  ModComponentSendSystemsRegistrar(NetworkedComponentRegistry& components, Ecs::SystemGroup& sendGroup,
                                   IReplicationRelay& relay, const INetworkTime& time, Ecs::EntityStore& store,
                                   const UnifiedComponentRegistry& registry, Core::Logger logger);
  void start(std::stop_token) override;
  void stop(std::stop_token) override {}
  std::string name() const override { return "ModComponentSendSystemsRegistrar"; }

 private:
  NetworkedComponentRegistry& components_;
  Ecs::SystemGroup& sendGroup_;
  IReplicationRelay& relay_;
  const INetworkTime& time_;
  Ecs::EntityStore& store_;
  const UnifiedComponentRegistry& registry_;
  Core::Logger logger_;
  bool added_ = false;
};

// Files the apply-delta, apply-snapshot and write-snapshot jobs of every networked mod component.
class ModNetworkedComponentJobRegistration final : public INetworkedComponentJobRegistration {
 public:
  // The registry is asked for when the job registry is built (after the schema).
  ModNetworkedComponentJobRegistration(std::function<const UnifiedComponentRegistry*()> registry,
                                       NetworkedEntityManager& entities, Core::Logger logger)
      : registry_(std::move(registry)), entities_(entities), logger_(std::move(logger)) {}
  void Register(NetworkedComponentRegistry& components, NetworkedComponentJobRegistry& jobs) override;

 private:
  std::function<const UnifiedComponentRegistry*()> registry_;
  NetworkedEntityManager& entities_;
  Core::Logger logger_;
};

// The jobs, public for tests and fuzzing.
std::unique_ptr<IDeltaReadJob> MakeApplyModComponentDeltaJob(NetworkedEntityManager& entities, ModReplicationEntry entry,
                                                              Core::Logger logger);
std::unique_ptr<ISnapshotReadJob> MakeApplyModComponentSnapshotJob(NetworkedEntityManager& entities,
                                                                    ModReplicationEntry entry, Core::Logger logger);
std::unique_ptr<ISnapshotWriteJob> MakeWriteModComponentSnapshotJob(NetworkedComponentId id, ModReplicationEntry entry,
                                                                     Core::Logger logger);

}  // namespace Halyard::Relay::Server::Mods::Host
