#include "server/relay/entity_message_intake.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "server/core/process_heap.hpp"
#include "server/relay/relay_server_context.hpp"

namespace Halyard::Relay {

namespace {
constexpr std::size_t kRecordHeader = 4;
// Buffers of an idle player larger than this are given back.
constexpr std::size_t kKeptIntakeBytes = 64 * 1024;

// Gives a burst's buffer back, noted for the process's heap, which returns such memory to the
// system once the releases stop.
void giveBack(std::vector<std::uint8_t>& buffer) {
  Core::NoteHeapReleased(buffer.capacity());
  std::vector<std::uint8_t>().swap(buffer);
}
}  // namespace

EntityMessageIntake::EntityMessageIntake(EntityWorldScheduler& scheduler, SenderLineLimiter& lines, Core::Logger logger,
                                         Handler handle)
    : scheduler_(&scheduler), lines_(&lines), logger_(std::move(logger)), handle_(std::move(handle)) {}

EntityMessageIntake::Intake& EntityMessageIntake::intakeOf(PlayerId player) {
  std::lock_guard lock(mutex_);
  auto& slot = intake_[player];
  if (!slot) slot = std::make_unique<Intake>(player);
  return *slot;
}

// ---- the transport's side

void EntityMessageIntake::LogRefusal(PlayerId sender, const std::function<void(const Core::Logger&)>& write) {
  std::lock_guard lock(mutex_);
  auto& slot = intake_[sender];
  if (!slot) slot = std::make_unique<Intake>(sender);
  write(lines_->Limited(slot->refusals, sender));
}

EntityMessageIntake::Intake* EntityMessageIntake::admit(PlayerId sender, RelayMessageCode code,
                                                        std::span<const std::uint8_t> rest) {
  bool disconnect = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = intake_[sender];
    if (!slot) slot = std::make_unique<Intake>(sender);
    Intake& intake = *slot;
    const auto record = static_cast<std::int64_t>(kRecordHeader + 1 + rest.size());
    const bool bytesFull = intake.queued > 0 && intake.queuedBytes + record > MaxQueuedBytesPerPeer;
    if (intake.queued < MaxQueuedMessagesPerPeer && !bytesFull) {
      ++intake.queued;
      intake.queuedBytes += record;
      // Only a queue that drained well below its bound clears the count: a peer that stays at its
      // bound, let in one message whenever the loop takes one, is still a peer that keeps sending.
      if (2 * intake.queued <= MaxQueuedMessagesPerPeer + 1) intake.dropped = 0;
      const auto length = static_cast<std::uint32_t>(1 + rest.size());
      std::uint8_t header[kRecordHeader];
      std::memcpy(header, &length, kRecordHeader);
      intake.incoming.insert(intake.incoming.end(), header, header + kRecordHeader);
      intake.incoming.push_back(static_cast<std::uint8_t>(code));
      intake.incoming.insert(intake.incoming.end(), rest.begin(), rest.end());
      return &intake;
    }
    if (++intake.dropped == 1) {
      if (bytesFull)
        logger_.warning("Dropping entity messages from {PlayerId}: {Bytes} bytes of its messages already wait for the loop",
                        logValue(sender), intake.queuedBytes);
      else
        logger_.warning("Dropping entity messages from {PlayerId}: {Count} already wait for the loop", logValue(sender),
                        intake.queued);
    }
    if (intake.dropped >= MaxQueuedMessagesPerPeer && !intake.disconnecting) {
      intake.disconnecting = true;
      disconnect = true;
      logger_.warning("Disconnecting {PlayerId}: it kept sending while {Count} of its messages were dropped",
                      logValue(sender), intake.dropped);
    }
  }
  if (disconnect && DisconnectPlayer) DisconnectPlayer(sender);
  return nullptr;
}

void EntityMessageIntake::Queue(PlayerId sender, RelayMessageCode code, std::span<const std::uint8_t> rest) {
  Intake* intake = admit(sender, code, rest);
  if (!intake) return;
  scheduler_->Schedule([this, intake](Ecs::CommandBuffer*) { takeTurn(*intake); });
}

// ---- the loop's side

void EntityMessageIntake::refreshBudget(Intake& intake) {
  if (intake.step == step_) return;
  intake.step = step_;
  intake.budget = MaxMessagesPerPeerPerStep;
}

void EntityMessageIntake::takeTurn(Intake& intake) {
  // Without a loop (not started, or stopped) a turn runs on the caller's thread: no steps to share.
  if (!scheduler_->HasOwnerThread()) {
    handleNext(intake, nullptr, false);
    return;
  }
  refreshBudget(intake);
  // A message under way goes on whatever the share: it was let in by the share when it began, and
  // charges what each part sends as it goes.
  if (intake.budget <= 0 || (!intake.resuming && !hasShare(intake))) {
    ++intake.deferred;
    if (!std::exchange(intake.waiting, true)) waiting_.push_back(&intake);
    return;
  }
  --intake.budget;
  // The oldest message goes first: when some wait already, this turn handles the oldest of them
  // and this message takes its place among the deferred.
  handleNext(intake);
  if (intake.resuming) keepForNextStep(intake);
}

void EntityMessageIntake::keepForNextStep(Intake& intake) {
  ++intake.deferred;
  intake.budget = 0;
  if (!std::exchange(intake.waiting, true)) waiting_.push_back(&intake);
}

void EntityMessageIntake::handleNext(Intake& intake, std::size_t* droppedDeltas, bool mayDefer, bool departing,
                                     bool mayGoOn) {
  if (intake.readAt >= intake.draining.size()) {
    // A burst's buffer goes back rather than becoming the next incoming one.
    if (intake.draining.capacity() > kKeptIntakeBytes) giveBack(intake.draining);
    intake.draining.clear();
    intake.readAt = 0;
    std::lock_guard lock(mutex_);
    std::swap(intake.draining, intake.incoming);
  }
  // Admitted messages are in the buffers before their turn is queued, so one is there (unless a
  // stopping loop dropped turns, which leaves messages without one).
  if (intake.draining.size() < intake.readAt + kRecordHeader) return;
  std::uint32_t length = 0;
  std::memcpy(&length, intake.draining.data() + intake.readAt, kRecordHeader);
  const std::span<const std::uint8_t> message(intake.draining.data() + intake.readAt + kRecordHeader, length);
  const std::size_t startedAt = intake.readAt;
  intake.readAt += kRecordHeader + length;
  const bool resumed = std::exchange(intake.resuming, false);
  const auto taken = [&] {
    {
      std::lock_guard lock(mutex_);
      --intake.queued;
      intake.queuedBytes -= static_cast<std::int64_t>(kRecordHeader + length);
    }
    if (intake.readAt >= intake.draining.size() && intake.draining.capacity() > kKeptIntakeBytes) {
      // Nothing of it is read any more: a burst's buffer is not kept for an idle player.
      giveBack(intake.draining);
      intake.readAt = 0;
    }
  };
  const PlayerId sender = intake.sender;
  // A life-cycle step takes the player's waiting creations and deletions at once, so none outlives
  // the scope it was sent in; its waiting deltas only while its share lasts, as in their turn: a
  // later delta supersedes them, and applying a flood's worth at once held the loop for a second.
  if (droppedDeltas != nullptr && static_cast<RelayMessageCode>(message[0]) == RelayMessageCode::EcsDelta &&
      !hasShare(intake)) {
    taken();
    ++*droppedDeltas;
    return;
  }
  Intake* const outer = std::exchange(handling_, &intake);
  struct Restore {
    Intake*& slot;
    Intake* value;
    ~Restore() { slot = value; }
  } restore{handling_, outer};
  bool finished = true;
  try {
    finished = handle_(sender, message, Turn{resumed, mayDefer, departing, mayGoOn}) || (!mayDefer && !mayGoOn);
  } catch (const std::exception& ex) {
    // A malformed message ends its own handling only, and a flood of them is one player's lines.
    lines_->For(sender).warning(ex, "Dropped a malformed entity message from {PlayerId}", logValue(sender));
  }
  if (!finished) {
    // Still first in the queue: the rest is handled in the player's next step.
    intake.readAt = startedAt;
    intake.resuming = true;
    return;
  }
  taken();
}

void EntityMessageIntake::ServeWaiting() {
  ++step_;
  if (waiting_.empty()) return;
  // A step of the scheduler's own (a handler that schedules) runs at once, not the whole queue.
  scheduler_->BeginHold();
  struct EndHold {
    EntityWorldScheduler* scheduler;
    ~EndHold() { scheduler->EndHold(); }
  } endHold{scheduler_};
  // A different player goes first each step, so that what a step allows all players together (their
  // delta entries) is not taken by the same ones every step.
  if (waiting_.size() > 1) std::rotate(waiting_.begin(), waiting_.begin() + 1, waiting_.end());
  std::size_t kept = 0;
  // Players added while serving (none: only turns add) would be served next step.
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Intake& intake = *waiting_[i];
    refreshBudget(intake);
    while (intake.deferred > 0 && intake.budget > 0 && (intake.resuming || hasShare(intake))) {
      --intake.deferred;
      --intake.budget;
      handleNext(intake);
      if (intake.resuming) keepForNextStep(intake);
    }
    if (intake.deferred > 0) {
      waiting_[kept++] = &intake;
    } else {
      intake.waiting = false;
    }
  }
  waiting_.resize(kept);
}

void EntityMessageIntake::FlushDeferred(PlayerId player, bool departing) {
  Intake* intake = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto it = intake_.find(player);
    if (it != intake_.end()) intake = it->second.get();
  }
  if (intake == nullptr) return;
  // Still listed in waiting_: the next serving finds nothing deferred and drops it.
  std::size_t dropped = 0;
  // A message under way is finished here: nothing of the player may outlive this step of its life,
  // but the last one may go on in the player's later steps where the handler finds the step leaves
  // it alone (a large creation into a scope the player stays in): nothing sent before the step
  // waits behind it, and what comes after the step queues behind it.
  while (intake->deferred > 0) {
    --intake->deferred;
    const bool last = intake->deferred == 0;
    handleNext(*intake, &dropped, false, departing, last && !departing && scheduler_->HasOwnerThread());
    if (intake->resuming) {
      keepForNextStep(*intake);
      break;
    }
  }
  {
    // What a burst grew is given back when the player moves on or leaves, as soon as nothing waits.
    std::lock_guard lock(mutex_);
    if (intake->incoming.empty() && intake->incoming.capacity() > kKeptIntakeBytes)
      giveBack(intake->incoming);
  }
  if (dropped > 0)
    lines_->For(player).warning("Dropped {Count} waiting deltas of {PlayerId} past its share before its area, cell or "
                                "connection changed",
                                dropped, logValue(player));
}

std::size_t EntityMessageIntake::HeldBytes(PlayerId player) {
  std::lock_guard lock(mutex_);
  const auto it = intake_.find(player);
  if (it == intake_.end()) return 0;
  return it->second->incoming.capacity() + it->second->draining.capacity();
}

// ---- shares

void EntityMessageIntake::ChargeHandling(std::size_t bytes, std::size_t recipients) {
  if (handling_ == nullptr) return;
  handling_->share.charge(static_cast<double>(bytes) * static_cast<double>(recipients), static_cast<double>(recipients));
}

std::size_t EntityMessageIntake::EntriesThisStep() {
  if (handling_ == nullptr || handling_->entriesStep != step_) return 0;
  return handling_->entries;
}

void EntityMessageIntake::CountEntries(std::size_t entries) {
  if (handling_ == nullptr) return;
  if (allEntriesStep_ != step_) {
    allEntriesStep_ = step_;
    allEntries_ = 0;
  }
  allEntries_ += entries;
  if (handling_->entriesStep != step_) {
    handling_->entriesStep = step_;
    handling_->entries = 0;
  }
  handling_->entries += entries;
}

void EntityMessageIntake::ChargeOwner(PlayerId owner, double bytes, double copies) {
  intakeOf(owner).share.charge(bytes, copies);
}

bool EntityMessageIntake::hasShare(Intake& intake) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  intake.share.refill(now, static_cast<double>(MaxRelayedBytesPerSecond), static_cast<double>(MaxRelayedMessagesPerSecond));
  return intake.share.bytes > 0 && intake.share.copies > 0;
}

// Deltas of a player's entities cost the others as much as its creations do, whoever changed them:
// they draw on the same share, and while it is spent they wait (and the player's messages with them).
double EntityMessageIntake::ShareLeft(PlayerId owner) {
  Intake& intake = intakeOf(owner);
  return hasShare(intake) ? intake.share.bytes : 0.0;
}

bool EntityMessageIntake::MostlyUsed(PlayerId owner) {
  Intake& intake = intakeOf(owner);
  hasShare(intake);
  return intake.share.bytes < static_cast<double>(MaxRelayedBytesPerSecond) / 2;
}

}  // namespace Halyard::Relay
