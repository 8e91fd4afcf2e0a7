// The loop's intake of the players' entity messages (EcsDelta, EcsCreateEntity, EcsDeleteEntity),
// fair between players. The transport's thread only copies a message into its player's queue and
// queues its turn on the relay loop through the entity world's scheduler, so it never waits for
// the loop.
//
// Each message keeps its turn in the scheduler's order, but a player gets only so many handled per
// loop step, and only while its share of the fan-out lasts (what its messages sent to the other
// players, counted against a share of the relay's size for client events). A player's messages
// past that wait in its own queue, in order, and at the end of each step every player that has
// some waiting gets its share of the next step, in turn; a change of the player's area, cells or
// connection first handles everything it still has waiting (FlushDeferred), so that none of its
// messages ever runs after a later one of its life-cycle steps (once its connection ended, its
// creations not yet made are dropped instead: nobody heard of them). Only the last of them may go
// on in the player's later steps, where the handler finds the step leaves it alone.
//
// The same share answers for what the send systems send of the player's entities (IOwnerShares).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/relay/client_limits.hpp"
#include "server/relay/fan_out_share.hpp"
#include "server/relay/sender_line_limiter.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/send_context.hpp"

namespace Halyard::Relay {

class EntityMessageIntake final : public IOwnerShares {
 public:
  // How a message is handed to the handler: `resumed` when a part of it was handled in an earlier
  // step; `mayDefer` false when it must be finished now (a life-cycle step of the player, no loop);
  // `departing` when that step is the end of the player's connection.
  // `mayGoOn` with `mayDefer` false: the step's last waiting message, which may still take the
  // player's later steps (returning false) where the step leaves what it touches alone.
  struct Turn {
    bool resumed = false;
    bool mayDefer = true;
    bool departing = false;
    bool mayGoOn = false;
  };
  // Handles one message of the player (its code first) on the loop thread; a throw ends that
  // message's handling only. Returns false when it handled only a part (a large creation, a slice a
  // step): the message stays first in the player's queue, and comes again, resumed, in the player's
  // next step, before anything the player sent after it.
  using Handler = std::function<bool(PlayerId sender, std::span<const std::uint8_t> message, Turn turn)>;

  EntityMessageIntake(EntityWorldScheduler& scheduler, SenderLineLimiter& lines, Core::Logger logger, Handler handle);
  EntityMessageIntake(const EntityMessageIntake&) = delete;
  EntityMessageIntake& operator=(const EntityMessageIntake&) = delete;

  // Set from the relay's limits before the first message.
  std::int32_t MaxQueuedMessagesPerPeer = ClientLimits{}.MaxQueuedMessagesPerPeer;
  std::int64_t MaxQueuedBytesPerPeer = ClientLimits{}.MaxQueuedEntityBytesPerPeer;
  std::int32_t MaxMessagesPerPeerPerStep = ClientLimits{}.MaxMessagesPerPeerPerStep;
  std::int64_t MaxRelayedBytesPerSecond = ClientLimits{}.MaxRelayedBytesPerSecond;
  std::int32_t MaxRelayedMessagesPerSecond = ClientLimits{}.MaxRelayedMessagesPerSecond;
  // Called on the transport's thread for a player who keeps sending while its messages are dropped.
  std::function<void(PlayerId)> DisconnectPlayer;

  // Transport thread: copies the message (the bytes after its code) and queues its turn.
  void Queue(PlayerId sender, RelayMessageCode code, std::span<const std::uint8_t> rest);
  // Transport thread: one line about a message of `sender` refused before it was queued, through
  // the sender's own line limit (a silent logger past it).
  void LogRefusal(PlayerId sender, const std::function<void(const Core::Logger&)>& write);

  // End of a loop step: the players with deferred messages get the next step's share, in turn.
  void ServeWaiting();
  // Handles every deferred message of the player now (before one of its life-cycle steps);
  // `departing` when its connection ended (the handler is told, Turn::departing).
  void FlushDeferred(PlayerId player, bool departing = false);
  // Loop thread: the buffer memory the intake holds for the player.
  std::size_t HeldBytes(PlayerId player);

  // Charges what the message being handled sent (bytes to each of `recipients`) to the player
  // whose message it is; nothing outside a message's handling.
  void ChargeHandling(std::size_t bytes, std::size_t recipients);
  // Entries of deltas the player whose message is being handled had applied in this step, over all
  // its messages, and counting those applied now: the handler bounds a player's entries a step, so
  // that many small deltas cost a step no more than one large one. Nothing outside a handling.
  std::size_t EntriesThisStep();
  // The same over every player's messages.
  std::size_t EntriesThisStepInAll() const noexcept { return allEntriesStep_ == step_ ? allEntries_ : 0; }
  void CountEntries(std::size_t entries);
  // Charges a player's share for what the server sent of its entities.
  void ChargeOwner(PlayerId owner, double bytes, double copies);

  double ShareLeft(PlayerId owner) override;
  bool MostlyUsed(PlayerId owner) override;
  void Charge(PlayerId owner, double bytes) override { ChargeOwner(owner, bytes, 0); }

 private:
  // Entity messages of one player waiting for the loop, in arrival order: records of a 4-byte
  // length and the message (its code first) in two buffers that are reused, so a message costs no
  // allocation once they have grown, and given back once a burst has drained. Past either bound
  // (messages, bytes) messages are dropped with a warning, and a player who sends another bound's
  // worth of messages meanwhile is disconnected. Kept for the process's life
  // (one per player id, as the peer manager keeps its ids), so the loop may hold on to it.
  struct Intake {
    explicit Intake(PlayerId sender) : sender(sender) {}
    const PlayerId sender;
    // Transport thread, under mutex_.
    std::vector<std::uint8_t> incoming;
    std::int32_t queued = 0;  // admitted, not yet handled
    std::int64_t queuedBytes = 0;  // their records' bytes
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
    bool resuming = false;      // the first message is partly handled
    std::uint64_t entriesStep = 0;  // the step `entries` belongs to
    std::size_t entries = 0;        // delta entries applied in that step
    // Share of the fan-out, which a message may overdraw; none is handled while it is spent.
    FanOutShare share;
  };
  Intake* admit(PlayerId sender, RelayMessageCode code, std::span<const std::uint8_t> rest);
  // The turn of one message of the player (loop thread).
  void takeTurn(Intake& intake);
  // Handles the player's oldest message; with `droppedDeltas`, a delta past the player's share is
  // dropped and counted there instead. Without `mayDefer` the message is finished now.
  void handleNext(Intake& intake, std::size_t* droppedDeltas = nullptr, bool mayDefer = true, bool departing = false,
                  bool mayGoOn = false);
  // The oldest message was handled in part: it takes the player's next step, and nothing else of
  // the player is handled in this one.
  void keepForNextStep(Intake& intake);
  void refreshBudget(Intake& intake);
  // Refills the player's share; true while neither bucket is spent.
  bool hasShare(Intake& intake);
  Intake& intakeOf(PlayerId player);

  EntityWorldScheduler* scheduler_;
  SenderLineLimiter* lines_;
  Core::Logger logger_;
  Handler handle_;
  std::mutex mutex_;
  std::unordered_map<PlayerId, std::unique_ptr<Intake>> intake_;
  // Loop thread: players with deferred messages, in the order they are served; the step count.
  std::vector<Intake*> waiting_;
  Intake* handling_ = nullptr;  // whose message is being handled
  std::uint64_t step_ = 1;
  std::uint64_t allEntriesStep_ = 0;  // the step `allEntries_` belongs to
  std::size_t allEntries_ = 0;
};

}  // namespace Halyard::Relay
