/*
 * Saves game snapshots in the background through one writer thread fed by a queue. A snapshot is
 * entered as pending before its job is queued, stays readable from memory, and leaves the pending
 * set only when that very snapshot has been written. The queue and its flags sit behind one mutex
 * and condition variable in Shared, which the detached writer co-owns, so it can outlive the
 * manager. The state number moves from 0 (new) to 1 (started), 2 (stopping) and 3 (stopped).
 * Stopping closes the queue, waits for the writer within a limit and logs what was not saved.
 */
#include "server/persistence/async_save_manager.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stop_token>
#include <span>
#include <thread>

#include "native/errors.hpp"
#include "server/persistence/save_archive.hpp"

namespace Halyard::Relay::Persistence {

// Formats ticks, ten million to the second, as [-][days.]hh:mm:ss[.fffffff]. For example
// 900,615,000,000 ticks are 90,061.5 seconds and print as "1.01:01:01.5000000"; days and fraction
// are left out when zero.
std::string formatTimeSpan(TimeSpan span) {
  std::int64_t ticks = span.count();
  std::string text;
  // The most negative span has no positive counterpart; its digits are taken unsigned.
  std::uint64_t magnitude = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
  if (ticks < 0) text += '-';
  const std::uint64_t fraction = magnitude % 10'000'000;
  std::uint64_t seconds = magnitude / 10'000'000;
  const std::uint64_t days = seconds / 86'400;
  seconds %= 86'400;
  char buffer[64];
  if (days > 0) {
    std::snprintf(buffer, sizeof buffer, "%llu.", static_cast<unsigned long long>(days));
    text += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  text += buffer;
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%07llu", static_cast<unsigned long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string SaveJob::ToString() const {
  std::string text = Name() + " { Slot = " + Slot.ToString();
  // Only writes carry a snapshot; a promotion prints its slot alone.
  if (JobKind == Kind::Write) text += ", Snapshot = " + (Snapshot ? Snapshot->ToString() : std::string());
  return text + " }";
}

// ---- pending snapshots

SnapshotPtr PendingSnapshots::Add(SnapshotPtr snapshot) {
  std::lock_guard lock(mutex_);
  // A slot has at most one entry. A newer snapshot replaces the older one but keeps the slot's
  // place in the order, and the older one is handed back so that EnqueueWrite can undo the step.
  auto [it, inserted] = entries_.try_emplace(snapshot->Slot, Entry{});
  // The order list points at the key inside the map, so a list element must not outlive its map
  // entry.
  if (inserted) it->second.listed = order_.insert(order_.end(), &it->first);
  return std::exchange(it->second.snapshot, std::move(snapshot));
}

void PendingSnapshots::Restore(const SnapshotPtr& snapshot, SnapshotPtr previous) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(snapshot->Slot);
  // If another thread has meanwhile put a newer snapshot in the slot, that one must stay, so
  // nothing is undone.
  if (it == entries_.end() || it->second.snapshot != snapshot) return;
  if (previous) {
    it->second.snapshot = std::move(previous);
  } else {
    // The list goes first, because the position to erase is stored in the map entry.
    order_.erase(it->second.listed);
    entries_.erase(it);
  }
}

void PendingSnapshots::Written(const SnapshotPtr& snapshot) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(snapshot->Slot);
  // Compares snapshots by identity: when B replaced A while A was being written, finishing A
  // leaves B pending until B's own job is done.
  if (it == entries_.end() || it->second.snapshot != snapshot) return;
  order_.erase(it->second.listed);
  entries_.erase(it);
}

SnapshotPtr PendingSnapshots::TryGet(const SaveSlot& slot) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(slot);
  return it == entries_.end() ? nullptr : it->second.snapshot;
}

std::vector<SaveSlot> PendingSnapshots::Slots() const {
  std::lock_guard lock(mutex_);
  std::vector<SaveSlot> slots;
  slots.reserve(order_.size());
  // Copies the slots, so the caller can work through them without holding the mutex.
  for (const SaveSlot* slot : order_) slots.push_back(*slot);
  return slots;
}

// ---- the writer's shared state

struct AsyncSaveManager::Shared {
  std::shared_ptr<ISaveStore> store;
  Core::Logger logger;
  CompressionLevel compression;
  PendingSnapshots pending;
  SlotLocks locks;

  // Guards the queue and both flags below; the pending set has its own mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SaveJob> queue;
  // Set once and never cleared: no further job is accepted, but those already queued still run.
  bool completed = false;
  // Set by the writer as its last act, when the queue is both completed and empty.
  bool writerDone = false;

  // False once the queue is completed.
  bool offer(SaveJob job) {
    {
      std::lock_guard lock(mutex);
      if (completed) return false;
      queue.push_back(std::move(job));
    }
    // The writer, callers waiting for room and StopAsync all wait on this one condition, so waking
    // a single waiter could pick the wrong one.
    changed.notify_all();
    return true;
  }

  // May be called repeatedly; StopAsync and the destructor both do.
  void complete() {
    {
      std::lock_guard lock(mutex);
      completed = true;
    }
    changed.notify_all();
  }

  void run(const SaveJob& job) {
    try {
      if (job.JobKind == SaveJob::Kind::Write) {
        runWrites(std::span(&job, 1));
      } else {
        // Read takes the same lock for primary and backup, so it cannot run in the middle of the
        // promotion.
        std::lock_guard slotLock(locks.Get(job.Slot));
        store->PromoteBackup(job.Slot);
      }
    } catch (const std::exception& ex) {
      // A failed job is logged and dropped, so the writer carries on with the next one.
      logger.error(ex, "Save operation {Operation} for {Slot} failed.", job.Name(), job.Slot.ToString());
    }
  }

  // Write jobs of distinct slots, in queue order; each fails or is written on its own.
  void runWrites(std::span<const SaveJob> jobs) {
    std::vector<SlotWrite> writes;
    writes.reserve(jobs.size());
    for (const SaveJob& job : jobs) {
      // Packing happens outside the slot lock: a reader of the slot waits only for the file work.
      writes.push_back(SlotWrite{job.Slot, [this, snapshot = job.Snapshot] {
                                   // In pieces: a large content is deflated as it is encoded.
                                   return SaveArchive::PackPieces(
                                       *snapshot->Metadata,
                                       [&](const SaveContent::Piece& piece) { snapshot->Content.Stream(piece); },
                                       compression);
                                 }, nullptr});
    }
    // Outcomes come back through each element's Error, at the same index as its job.
    store->WriteMany(writes, locks);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // A failed write stays pending: it can still be read from memory, and logNeverWritten names
      // its slot at shutdown unless a later save replaces it and succeeds.
      if (!writes[i].Error) {
        pending.Written(jobs[i].Snapshot);
        continue;
      }
      try {
        std::rethrow_exception(writes[i].Error);
      } catch (const std::exception& ex) {
        logger.error(ex, "Save operation {Operation} for {Slot} failed.", jobs[i].Name(), jobs[i].Slot.ToString());
      } catch (...) {
        logger.error("Save operation {Operation} for {Slot} failed.", jobs[i].Name(), jobs[i].Slot.ToString());
      }
    }
  }

  // Takes its own shared pointer by value, which keeps the store, logger and queue alive after the
  // manager is destroyed.
  static void drain(std::shared_ptr<Shared> self) {
    std::vector<SaveJob> batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(self->mutex);
        self->changed.wait(lock, [&] { return !self->queue.empty() || self->completed; });
        // Completion alone does not end the loop; the writer leaves only when nothing is queued,
        // so jobs accepted before complete() are still processed.
        if (self->queue.empty()) break;
        // A promotion runs alone; writes run together up to a write of a slot already taken (its
        // temporary file is the earlier one's) or a promotion, so each slot's jobs keep their order.
        do {
          // The first job is taken unconditionally and the condition looks at the next. Writes of
          // A, B and A followed by a promotion of B give three rounds: A with B, then A, then the
          // promotion.
          batch.push_back(std::move(self->queue.front()));
          self->queue.pop_front();
        } while (batch.front().JobKind == SaveJob::Kind::Write && batch.size() < kWriteBatch &&
                 !self->queue.empty() && self->queue.front().JobKind == SaveJob::Kind::Write &&
                 std::none_of(batch.begin(), batch.end(),
                              [&](const SaveJob& taken) { return taken.Slot == self->queue.front().Slot; }));
      }
      self->changed.notify_all();  // room in the queue
      try {
        // The mutex is free by now, so callers can enqueue while the files are being written.
        if (batch.front().JobKind == SaveJob::Kind::Write) {
          self->runWrites(batch);
        } else {
          self->run(batch.front());
        }
      } catch (const std::exception& ex) {
        // An exception that escapes the whole batch cannot be tied to one job, so it is logged for
        // each.
        for (const SaveJob& job : batch)
          self->logger.error(ex, "Save operation {Operation} for {Slot} failed.", job.Name(), job.Slot.ToString());
      }
    }
    {
      // Set under the mutex so that a waiter cannot check the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(self->mutex);
      self->writerDone = true;
    }
    self->changed.notify_all();
  }
};

AsyncSaveManager::AsyncSaveManager(std::shared_ptr<ISaveStore> store, const SaveOptions& options, Core::Logger logger)
    : shared_(std::make_shared<Shared>()), drainTimeout_(options.ShutdownDrainTimeout) {
  if (!store) throw ArgumentNullException("store");
  // Whole milliseconds, truncated toward zero.
  drainTimeoutMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(options.ShutdownDrainTimeout).count();
  if (drainTimeoutMs_ < -1 || drainTimeoutMs_ > 4'294'967'294LL) {
    throw ArgumentOutOfRangeException(
        "Save:ShutdownDrainTimeout",
        "Save:ShutdownDrainTimeout must lie between -1 ms (no limit) and 4294967294 ms; it is " +
            formatTimeSpan(options.ShutdownDrainTimeout) + ".");
  }
  const auto level = static_cast<std::int32_t>(options.Compression);
  if (level < 0 || level > 3) {
    throw ArgumentOutOfRangeException(
        "Save:Compression", "Save:Compression must be Optimal, Fastest, NoCompression or SmallestSize; it is " +
                                std::to_string(level) + ".");
  }
  shared_->store = std::move(store);
  shared_->logger = std::move(logger);
  shared_->compression = options.Compression;
}

// Does not wait for the writer; a caller that needs the saves on disk must call StopAsync first.
AsyncSaveManager::~AsyncSaveManager() {
  // The writer (if any) ends after the queued jobs; it owns what it still needs.
  shared_->complete();
}

void AsyncSaveManager::EnqueueWrite(SnapshotPtr snapshot) {
  if (!snapshot) throw ArgumentNullException("snapshot");
  // Comes before the job is queued. The other way round, the writer could finish the job and call
  // Written before the entry existed, leaving it pending for good.
  SnapshotPtr previous = shared_->pending.Add(snapshot);
  try {
    EnqueueJob(SaveJob{SaveJob::Kind::Write, snapshot->Slot, snapshot});
  } catch (...) {
    // A refused job must not leave its snapshot readable as pending, so the slot gets back what it
    // held before, or loses its entry.
    shared_->pending.Restore(snapshot, std::move(previous));
    throw;
  }
}

void AsyncSaveManager::EnqueuePromoteBackup(const SaveSlot& slot) {
  EnqueueJob(SaveJob{SaveJob::Kind::PromoteBackup, slot, nullptr});
}

void AsyncSaveManager::EnqueueJob(SaveJob job) {
  // States 0 and 1 both pass, so jobs may be queued before StartAsync and wait there for the
  // writer.
  if (state_.load() > 1) {
    throw InvalidOperationException("Cannot enqueue save operation for " + job.ToString() +
                                    ": AsyncSaveManager is stopping/stopped.");
  }
  // Printed ahead of the call because the job is moved into it and the message below still needs
  // the text.
  const std::string printed = job.ToString();
  // Catches a stop or completion that slips in after the state check above.
  if (!shared_->offer(std::move(job))) {
    throw InvalidOperationException("Cannot enqueue save operation for " + printed +
                                    ": AsyncSaveManager is already completed.");
  }
}

SnapshotPtr AsyncSaveManager::Read(SaveSource source, const SaveSlot& slot) {
  // Needs no slot lock: the answer comes from memory, and null means that nothing is pending for
  // the slot.
  if (source == SaveSource::Pending) return shared_->pending.TryGet(slot);
  if (source != SaveSource::Primary && source != SaveSource::Backup)
    return SaveStoreHelpers::Read(*shared_->store, source, slot);  // refuses it
  std::lock_guard slotLock(shared_->locks.Get(slot));
  return SaveStoreHelpers::Read(*shared_->store, source, slot);
}

// Counts waiting jobs only; the batch the writer has already taken is not included.
std::size_t AsyncSaveManager::QueuedJobs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

// Returns false when the limit passes first. A finished writer also gives true, whatever the queue
// holds, and with a count of 0 that is the only way to get true.
bool AsyncSaveManager::WaitQueuedBelow(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit,
                                   [&] { return shared_->queue.size() < count || shared_->writerDone; });
}

std::vector<SaveSlot> AsyncSaveManager::List() { return SaveStoreHelpers::List(*shared_->store, shared_->pending); }

void AsyncSaveManager::StartAsync() {
  std::int32_t expected = 0;
  // Only the step from 0 to 1 succeeds, so a second start, or a start after a stop, throws.
  if (!state_.compare_exchange_strong(expected, 1))
    throw InvalidOperationException("AsyncSaveManager can only be started once.");
  writerStarted_ = true;
  std::thread([shared = shared_] { Shared::drain(shared); }).detach();
}

void AsyncSaveManager::StopAsync(std::stop_token cancel) {
  // Refuses new jobs from here on, before the queue itself is closed.
  const std::int32_t previous = state_.exchange(2);
  if (previous == 3) {
    // The exchange has just overwritten the stopped state, so it is put back.
    state_ = 3;
    return;
  }
  shared_->complete();
  // Without a writer nothing will empty the queue, so waiting would be pointless and every pending
  // save is reported as lost.
  if (!writerStarted_) {
    logNeverWritten();
    state_ = 3;
    return;
  }
  bool drained = false;
  {
    // Registered before the lock is taken: with a token already requested it runs right here.
    std::stop_callback wake(cancel, [shared = shared_.get()] {
      { std::lock_guard inner(shared->mutex); }
      // Passing through the mutex first means that StopAsync either has yet to check the token or
      // is already waiting, so this notification cannot fall between the two.
      shared->changed.notify_all();
    });
    // Declared after the callback and therefore released before it is destroyed. That destructor
    // waits for a callback running on another thread, which itself needs this mutex.
    std::unique_lock lock(shared_->mutex);
    const auto done = [&] { return shared_->writerDone || cancel.stop_requested(); };
    if (drainTimeoutMs_ < 0) {
      shared_->changed.wait(lock, done);
    } else {
      shared_->changed.wait_for(lock, std::chrono::milliseconds(drainTimeoutMs_), done);
    }
    // Records whether the writer finished, since the wait also ends on cancellation or the time
    // limit.
    drained = shared_->writerDone;
  }
  if (drained) {
    // With the writer finished, whatever is still pending has failed for good and can be named
    // slot by slot. In the other two cases it may still be writing, so those messages stay
    // general.
    logNeverWritten();
  } else if (cancel.stop_requested()) {
    // The host's shutdown time-out came first (an unlimited or longer drain time-out).
    shared_->logger.error("Save manager did not drain within the host's shutdown time-out; some queued saves may "
                          "not have been flushed.");
  } else {
    shared_->logger.error("Save manager did not drain within {Timeout}; some queued saves may not have been flushed.",
                          formatTimeSpan(drainTimeout_));
  }
  state_ = 3;
}

// Must run only when no writer is active, or it could report a save that is about to succeed.
void AsyncSaveManager::logNeverWritten() {
  for (const SaveSlot& slot : shared_->pending.Slots())
    shared_->logger.error("The last save of {Slot} never reached disk and is lost on exit.", slot.ToString());
}

}  // namespace Halyard::Relay::Persistence
