// Takes finished saves off the threads that make them and writes them on one background writer, in
// queue order. Until a snapshot is on disk, a read of its slot is served from memory. The writer's
// state is shared-owned: after a drain time-out it keeps running (and alive) past the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/persistence/file_save_store.hpp"

namespace Halyard::Relay::Persistence {

// "00:00:30", "1.02:03:04.5000000", "-00:00:01": the constant time-span form.
std::string formatTimeSpan(TimeSpan span);

// A write of a snapshot, or the promotion of a slot's backup.
struct SaveJob {
  enum class Kind { Write, PromoteBackup };
  Kind JobKind = Kind::Write;
  SaveSlot Slot;
  SnapshotPtr Snapshot;  // Write only

  // "WriteJob" or "PromoteBackupJob".
  std::string Name() const { return JobKind == Kind::Write ? "WriteJob" : "PromoteBackupJob"; }
  // "PromoteBackupJob { Slot = world/global.sav }", "WriteJob { Slot = …, Snapshot = SaveSnapshot { … } }".
  std::string ToString() const;
};

// The latest snapshot queued per slot, compared by identity.
class PendingSnapshots {
 public:
  SnapshotPtr Add(SnapshotPtr snapshot);
  void Restore(const SnapshotPtr& snapshot, SnapshotPtr previous);
  void Written(const SnapshotPtr& snapshot);
  SnapshotPtr TryGet(const SaveSlot& slot) const;
  std::vector<SaveSlot> Slots() const;

 private:
  struct Entry {
    SnapshotPtr snapshot;
    std::list<const SaveSlot*>::iterator listed;
  };
  mutable std::mutex mutex_;
  std::unordered_map<SaveSlot, Entry> entries_;
  // First-queued order, for listings: the entries' own keys, so a write leaves it in constant time.
  std::list<const SaveSlot*> order_;
};

class ISaveManager {
 public:
  virtual ~ISaveManager() = default;
  virtual void EnqueueWrite(SnapshotPtr snapshot) = 0;
  virtual void EnqueuePromoteBackup(const SaveSlot& slot) = 0;
  // Pending: the queued snapshot (pending lock only); Primary/Backup: the file under the slot's lock.
  virtual SnapshotPtr Read(SaveSource source, const SaveSlot& slot) = 0;
  virtual std::vector<SaveSlot> List() = 0;
  // Jobs queued and not yet taken by the writer.
  virtual std::size_t QueuedJobs() const { return 0; }
  // Waits until fewer than `count` jobs are queued, at most `limit`; false when they still are.
  virtual bool WaitQueuedBelow(std::size_t /*count*/, std::chrono::milliseconds /*limit*/) { return true; }
};

class AsyncSaveManager final : public ISaveManager, public Core::Hosting::IHostedService {
 public:
  enum class State : std::int32_t { NotStarted = 0, Running = 1, Stopping = 2, Stopped = 3 };

  // Refuses (ArgumentOutOfRangeException naming the key) a `ShutdownDrainTimeout` outside -1 ms to
  // 4,294,967,294 ms and a `Compression` outside its four values, so a bad setting stops the start
  // instead of failing every write or the stop.
  AsyncSaveManager(std::shared_ptr<ISaveStore> store, const SaveOptions& options, Core::Logger logger);
  ~AsyncSaveManager() override;

  void EnqueueWrite(SnapshotPtr snapshot) override;
  void EnqueuePromoteBackup(const SaveSlot& slot) override;
  void EnqueueJob(SaveJob job);
  SnapshotPtr Read(SaveSource source, const SaveSlot& slot) override;
  std::vector<SaveSlot> List() override;
  std::size_t QueuedJobs() const override;
  bool WaitQueuedBelow(std::size_t count, std::chrono::milliseconds limit) override;
  // Writes the writer does together at most (consecutive writes of distinct slots): their files are
  // flushed together, each directory once.
  static constexpr std::size_t kWriteBatch = 64;

  void StartAsync();
  // Waits for the drain within `ShutdownDrainTimeout`, and no longer than until `cancel` (the host's
  // shutdown time-out) is requested.
  void StopAsync(std::stop_token cancel = {});
  State CurrentState() const noexcept { return static_cast<State>(state_.load()); }

  // IHostedService
  void start(std::stop_token) override { StartAsync(); }
  void stop(std::stop_token cancel) override { StopAsync(cancel); }
  std::string name() const override { return "AsyncSaveManager"; }

  struct Shared;

 private:
  void logNeverWritten();

  std::shared_ptr<Shared> shared_;
  std::atomic<std::int32_t> state_{0};
  std::int64_t drainTimeoutMs_;
  TimeSpan drainTimeout_;
  bool writerStarted_ = false;
};

}  // namespace Halyard::Relay::Persistence
