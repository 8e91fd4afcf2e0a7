// Connects the relay's entity messages to the entity world. Builds the server's system groups
// "Receive", "ServerSide" and "Send" under the world's root group; takes in the clients' EcsDelta,
// EcsCreateEntity and EcsDeleteEntity; relays creations and deletions to the other players of the
// entity's scope; announces the server's own deletions of networked entities.
//
// The handlers run on the transport's thread and only copy bytes: every step that reads the world
// or the server state runs on the relay loop thread through the entity world's scheduler, so the
// transport thread never waits for the loop. Clients may only create entities they own under their
// own network ids and delete entities they own.
//
// The loop serves the players' entity messages fairly: each message keeps its turn in the
// scheduler's order, but a player gets only so many handled per loop step, and only while its
// share of the fan-out lasts (what its creations and deletions sent to the other players, counted
// against a share of the relay's size for client events). A player's messages past that wait in
// its own queue, in order, and at the end of each step every player that has
// some waiting gets its share of the next step, in turn; a change of the player's area, cells or
// connection first handles everything it still has waiting, so that none of its messages ever
// runs after a later one of its life-cycle steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/unique_function.hpp"
#include "server/relay/client_limits.hpp"
#include "server/relay/fan_out_share.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_state_view.hpp"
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

 public:
  // Set by the world from the relay's limits before the first message.
  std::int32_t MaxEntitiesPerPlayer = ClientLimits{}.MaxEntitiesPerPlayer;
  std::int32_t MaxQueuedMessagesPerPeer = ClientLimits{}.MaxQueuedMessagesPerPeer;
  std::int32_t MaxMessagesPerPeerPerStep = ClientLimits{}.MaxMessagesPerPeerPerStep;
  std::int64_t MaxRelayedBytesPerSecond = ClientLimits{}.MaxRelayedBytesPerSecond;
  std::int32_t MaxRelayedMessagesPerSecond = ClientLimits{}.MaxRelayedMessagesPerSecond;
  // The scope archetypes: scope entities belong to the server, and one a client made could never
  // be deleted.
  std::vector<ArchetypeId> ScopeArchetypes;
  // Called on the transport's thread for a player who keeps sending while its messages are dropped.
  std::function<void(PlayerId)> DisconnectPlayer;

 private:
  // Lines logged about one sender's messages: past a few a second per player a silent logger; the
  // next line let through is preceded by how many were suppressed.
  struct SenderLines {
    std::int64_t windowStartUs = 0;
    std::int32_t lines = 0;
    std::uint64_t suppressed = 0;
  };
  const Core::Logger& limitedLog(SenderLines& rates, PlayerId sender);

  // Entity messages of one player waiting for the loop, in arrival order: records of a 4-byte
  // length and the message (its code first) in two buffers that are reused, so a message costs no
  // allocation once they have grown. Past the bound messages are dropped with a warning, and a
  // player who sends another bound's worth meanwhile is disconnected. Kept for the process's life
  // (one per player id, as the peer manager keeps its ids), so the loop may hold on to it.
  struct Intake {
    explicit Intake(PlayerId sender) : sender(sender) {}
    const PlayerId sender;
    // Transport thread, under intakeMutex_.
    std::vector<std::uint8_t> incoming;
    std::int32_t queued = 0;  // admitted, not yet handled
    std::int32_t dropped = 0;
    bool disconnecting = false;
    SenderLines refusals;  // lines about messages refused before they were queued
    // Loop thread.
    std::vector<std::uint8_t> draining;
    std::size_t readAt = 0;
    std::uint64_t step = 0;     // the step `budget` belongs to
    std::int32_t budget = 0;    // messages it may still have handled in that step
    std::int32_t deferred = 0;  // messages whose turn came while the budget or share was spent
    bool waiting = false;       // listed in waiting_
    // Share of the fan-out, which a message may overdraw; none is handled while it is spent.
    FanOutShare share;
  };
  Intake* admitIntake(PlayerId sender, RelayMessageCode code, std::span<const std::uint8_t> rest);
  // Transport thread: false (and a warning) for a creation that declares more entities than a
  // player may have, before its entries are read or queued.
  bool admitCreationCount(PlayerId sender, std::span<const std::uint8_t> rest);
  // Admits the message and queues its turn on the loop.
  void queueTurn(PlayerId sender, RelayMessageCode code, std::span<const std::uint8_t> rest);
  // The turn of one message of the player (loop thread).
  void takeTurn(Intake& intake);
  // Handles the player's oldest message; with `droppedDeltas`, a delta past the player's share is
  // dropped and counted there instead.
  void handleNext(Intake& intake, std::size_t* droppedDeltas = nullptr);
  // End of a loop step: the players with deferred messages get the next step's share, in turn.
  void serveWaiting();
  // Handles every deferred message of the player now (before one of its life-cycle steps).
  void flushDeferred(PlayerId player);
  void refreshBudget(Intake& intake);
  // Refills the player's share; true while neither bucket is spent.
  bool hasShare(Intake& intake);
  // Charges what a handled message sent to the player whose message it is.
  void chargeRelay(std::size_t bytes, std::size_t recipients);
  // The same share answers for what the send systems send of the player's entities.
  struct OwnerShares;
  std::unique_ptr<OwnerShares> ownerShares_;
  Intake& intakeOf(PlayerId player);
  void sendToGlobalOthers(PlayerId sender, std::span<const std::uint8_t> packet);

  void applyDelta(PlayerId sender, std::span<const std::uint8_t> payload);
  void applyCreation(PlayerId sender, std::span<const std::uint8_t> packet);
  void relayDeletion(PlayerId sender, std::span<const std::uint8_t> packet);
  void deleteLocally(PlayerId sender, NetworkId netId);
  // Sends a client's packet to the players of `scope` except the sender; false when the scope
  // names no area, cell or player.
  bool relayToScope(PlayerId sender, const Ecs::Entity& scope, std::span<const std::uint8_t> packet);
  void relayToArea(PlayerId sender, const AreaId& area, std::span<const std::uint8_t> packet);

  IRelayServer* relay_;
  IServerStateView* state_;
  NetworkedComponentJobRegistry* jobs_;
  NetworkedEntityManager* entities_;
  Ecs::SystemGroup* root_;
  EntityWorldScheduler* scheduler_;
  ServerNetworkTime* time_;
  IChangeTrackingStore* changeTracking_;
  Core::Logger logger_;

  std::shared_ptr<Ecs::SystemGroup> receive_, serverSide_, send_;
  std::shared_ptr<ServerTransferOwnershipSystem> ownership_;
  std::shared_ptr<ServerSendSnapshotSystem> snapshots_;
  Core::ByteWriter deleteWriter_{16};
  std::uint64_t deltaToken_ = 0, createToken_ = 0, deleteToken_ = 0;
  std::int64_t entityDeleteToken_ = 0;
  bool disposed_ = false;
  std::mutex intakeMutex_;
  std::unordered_map<PlayerId, std::unique_ptr<Intake>> intake_;
  // Loop thread: players with deferred messages, in the order they are served; the step count.
  std::vector<Intake*> waiting_;
  Intake* handling_ = nullptr;  // whose message is being handled
  std::uint64_t step_ = 1;
  std::uint64_t updateToken_ = 0;
  std::uint64_t stateTokens_[5] = {};

  const Core::Logger& senderLog(PlayerId sender);
  struct SenderLineLog;
  std::unordered_map<PlayerId, SenderLines> senderLines_;  // loop thread
  Core::Logger silent_;
};

}  // namespace Halyard::Relay
