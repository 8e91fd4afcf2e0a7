// Connects the relay's entity messages to the entity world. Builds the server's system groups
// "Receive", "ServerSide" and "Send" under the world's root group; takes in the clients' EcsDelta,
// EcsCreateEntity and EcsDeleteEntity; relays creations and deletions to the other players of the
// entity's scope; announces the server's own deletions of networked entities.
//
// The handlers run on the transport's thread and only copy bytes into the players' intake
// (EntityMessageIntake, which serves them on the loop fairly); every step that reads the world or
// the server state runs on the relay loop thread. Clients may only create entities they own under
// their own network ids and delete entities they own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/unique_function.hpp"
#include "server/relay/client_limits.hpp"
#include "server/relay/entity_message_intake.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/sender_line_limiter.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/relay/waiting_entities.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/systems/system_group.hpp"

namespace Halyard::Relay {

class IChangeTrackingStore;
class NetworkedComponentJobRegistry;
class NetworkedComponentRegistry;
class NetworkedEntityManager;
class ServerSendSnapshotSystem;
class ServerTransferOwnershipSystem;

class ServerNetworkedStateSynchronizer {
 public:
  // `root` is the world's root group; `modTick`, when given, runs in "ServerSide".
  ServerNetworkedStateSynchronizer(NetworkedComponentRegistry& components, IRelayServer& relay, IServerStateView& state,
                                   NetworkedComponentJobRegistry& jobs, NetworkedEntityManager& entities,
                                   Ecs::SystemGroup& root, EntityWorldScheduler& scheduler, ServerNetworkTime& time,
                                   IChangeTrackingStore* changeTracking, Core::Logger logger,
                                   std::shared_ptr<ServerModSystemsTickSystem> modTick = nullptr);
  ~ServerNetworkedStateSynchronizer();
  ServerNetworkedStateSynchronizer(const ServerNetworkedStateSynchronizer&) = delete;
  ServerNetworkedStateSynchronizer& operator=(const ServerNetworkedStateSynchronizer&) = delete;
  void Dispose();

  Ecs::SystemGroup& ReceiveGroup() const noexcept { return *receive_; }
  Ecs::SystemGroup& ServerSideGroup() const noexcept { return *serverSide_; }
  Ecs::SystemGroup& SendGroup() const noexcept { return *send_; }
  ServerTransferOwnershipSystem& OwnershipSystem() const noexcept { return *ownership_; }
  ServerSendSnapshotSystem& SnapshotSystem() const noexcept { return *snapshots_; }

  // Relay message handlers (transport thread), the reader placed after the code byte.
  void OnEcsDeltaMessageHandler(Core::ByteReader& reader, PlayerId sender);
  void OnEcsCreateEntityMessageHandler(Core::ByteReader& reader, PlayerId sender);
  void OnEcsDeleteEntityMessageHandler(Core::ByteReader& reader, PlayerId sender);
  // The entity manager's deleted-entity subscriber (loop thread).
  void OnEntityDeleteHandler(NetworkId netId, const Ecs::Entity& entity);

  // Whether the calling thread is applying a client's message right now.
  static bool Applying() noexcept;

  // The players' entity messages waiting for the loop, with their limits and shares.
  EntityMessageIntake& Intake() noexcept { return intake_; }

  // Set by the world from the relay's limits before the first message.
  std::int32_t MaxEntitiesPerPlayer = ClientLimits{}.MaxEntitiesPerPlayer;
  // Entities of one player's creation created a step (its entries checked four times as many): a
  // larger creation is checked whole, then created and relayed in parts over the player's next
  // steps, ahead of everything the player sent after it. 20,000 created in one step held the loop
  // 40-220 ms.
  std::size_t MaxCreationsPerStep = 250;
  // Entries of one player's deltas applied a step, over all its messages: a larger delta, or one past
  // what the player's earlier deltas of the step left, is applied over the player's next steps, in
  // order, ahead of everything the player sent after it (and relayed as it is applied).
  std::size_t MaxDeltaEntriesPerStep = 2'000;
  // Entries of all players' deltas applied a step, past each player's first DeltaEntriesPerStepAlways:
  // the players waiting take turns going first. Applying, relaying and handing off a crowd's report
  // cost the loop about 1.5 us an entry, so four players at their own bound took 12-20 ms a step.
  std::size_t MaxDeltaEntriesPerStepInAll = 2'500;
  std::size_t DeltaEntriesPerStepAlways = 64;
  // The scope archetypes: scope entities belong to the server, and one a client made could never
  // be deleted.
  std::vector<ArchetypeId> ScopeArchetypes;
  // What the creations and deletions waiting for a reader far behind may take of it a step (a
  // quarter of its room at most), once it has room again.
  std::int64_t MostWaitingBytesPerStep = 64 * 1024;

  // The creations and deletions waiting for readers far behind (for tests).
  const WaitingEntities& Waiting() const noexcept { return waiting_; }

 private:
  // Transport thread: false (and a warning) for a creation that declares more entities than a
  // player may have, before its entries are read or queued.
  bool admitCreationCount(PlayerId sender, std::span<const std::uint8_t> rest);
  // One message of the player (loop thread), its code first; false when a part of it is left for
  // the player's next step.
  bool handle(PlayerId sender, std::span<const std::uint8_t> message, EntityMessageIntake::Turn turn);
  // Called for a reader left out of a creation's or deletion's fan-out.
  using Recorder = std::function<void(PlayerId reader)>;
  void sendToGlobalOthers(PlayerId sender, std::span<const std::uint8_t> packet, const Recorder* record = nullptr);
  // Sends to the players but `except`, leaving out those far behind when `record` is given (it is
  // called for each of them instead); how many it was sent to.
  std::size_t fanOut(std::span<const PlayerId> players, PlayerId except, std::span<const std::uint8_t> packet,
                     const Recorder* record);
  // The Send group's first step: what waits for readers that have room again, in order.
  void sendWaitingEntities();
  std::int64_t sendWaitingCreation(PlayerId reader, std::span<const WaitingEntities::Entry> entries);

  bool applyDelta(PlayerId sender, std::span<const std::uint8_t> payload, EntityMessageIntake::Turn turn);
  bool applyCreation(PlayerId sender, std::span<const std::uint8_t> packet, EntityMessageIntake::Turn turn);
  // Whether the player's life-cycle step being taken leaves the scope (the area it leaves, the cell
  // it deactivates); false outside one.
  bool stepLeavesScope(NetworkId scopeId) const;
  // Creates and relays entries [from, to) of a checked creation.
  void createPart(PlayerId sender, std::span<const std::uint8_t> packet, std::size_t from, std::size_t to);
  void relayDeletion(PlayerId sender, std::span<const std::uint8_t> packet);
  void deleteLocally(PlayerId sender, NetworkId netId);
  // Sends a client's packet to the players of `scope` except the sender; false when the scope
  // names no area, cell or player.
  bool relayToScope(PlayerId sender, const Ecs::Entity& scope, std::span<const std::uint8_t> packet,
                    const Recorder* record = nullptr);
  void relayToArea(PlayerId sender, const AreaId& area, std::span<const std::uint8_t> packet,
                   const Recorder* record = nullptr);

  IRelayServer* relay_;
  IServerStateView* state_;
  NetworkedComponentJobRegistry* jobs_;
  NetworkedEntityManager* entities_;
  Ecs::SystemGroup* root_;
  EntityWorldScheduler* scheduler_;
  ServerNetworkTime* time_;
  IChangeTrackingStore* changeTracking_;
  Core::Logger logger_;
  SenderLineLimiter lines_;
  EntityMessageIntake intake_;

  std::shared_ptr<Ecs::SystemGroup> receive_, serverSide_, send_;
  std::shared_ptr<ServerTransferOwnershipSystem> ownership_;
  std::shared_ptr<ServerSendSnapshotSystem> snapshots_;
  Core::ByteWriter deleteWriter_{16};
  WaitingEntities waiting_;
  std::vector<PlayerId> heard_;  // fanOut's readers not left out
  // An entity entry of EcsCreateEntity: network id, archetype, owner.
  struct CreatedEntry {
    NetworkId NetId;
    std::uint8_t Archetype = 0;
    PlayerId Owner;
  };
  // A player's creation under way (loop thread): its entries, how many are checked and created.
  struct CreationUnderWay {
    NetworkId scopeId;
    std::vector<CreatedEntry> entries;
    std::unordered_set<NetworkId> listed;
    std::size_t checked = 0;
    std::size_t created = 0;
    std::size_t sectionsAt = 0;  // offset of the component sections in the message
  };
  std::unordered_map<PlayerId, CreationUnderWay> creations_;
  // A player's delta under way (loop thread): its tick and component, where its next entry starts.
  struct DeltaUnderWay {
    std::uint32_t senderTick = 0;
    std::uint8_t component = 0;
    std::size_t at = 0;
  };
  std::unordered_map<PlayerId, DeltaUnderWay> deltas_;
  // What the player's life-cycle step being taken leaves (loop thread, while its waiting messages
  // are handled).
  struct StepLeaves {
    bool area = false;
    const FullCellId* cell = nullptr;
  };
  const StepLeaves* stepLeaves_ = nullptr;
  std::uint64_t deltaToken_ = 0, createToken_ = 0, deleteToken_ = 0;
  std::int64_t entityDeleteToken_ = 0;
  bool disposed_ = false;
  std::uint64_t updateToken_ = 0;
  std::uint64_t stateTokens_[7] = {};
};

}  // namespace Halyard::Relay
