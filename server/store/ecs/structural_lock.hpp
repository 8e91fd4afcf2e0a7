// The store's reader-writer lock. Writes are re-entrant and a writer may also read; a reader asking
// for write is refused at once, because waiting there could deadlock against another reader.
// One thread at a time may hold the upgradeable read mode: it reads alongside plain readers, keeps
// writers out, and may enter write mode (waiting for the readers to leave). Two readers can never
// both wait to upgrade, so the upgrade cannot deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Halyard::Relay::Ecs {

class StructuralLock {
 public:
  StructuralLock() = default;
  StructuralLock(const StructuralLock&) = delete;
  StructuralLock& operator=(const StructuralLock&) = delete;

  void EnterReadLock();
  void ExitReadLock();
  void EnterWriteLock();
  void ExitWriteLock();
  void EnterUpgradeableReadLock();
  void ExitUpgradeableReadLock();

  bool IsWriteLockHeld() const;
  bool IsUpgradeableReadLockHeld() const;
  int CurrentReadCount() const;  // read entries of the calling thread

  static constexpr const char* kWriteWithReadMessage =
      "Write lock may not be acquired with read lock held. This pattern is prone to deadlocks. "
      "Please ensure that read locks are released before taking a write lock. If an upgrade is "
      "necessary, use an upgrade lock in place of the read lock.";
  static constexpr const char* kUpgradeableWithReadMessage =
      "Upgradeable lock may not be acquired with read lock held.";

 private:
  int& threadReadCount() const;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id writer_{};
  int writeCount_ = 0;
  int readers_ = 0;  // read entries of threads other than the writer
  std::thread::id upgrader_{};
  int upgradeCount_ = 0;  // upgradeable entries of upgrader_
};

// Guard over one entry of a StructuralLock. Mode: 0 none, 1 read, 2 write, 3 upgradeable read.
class ReaderWriterLockMgr {
 public:
  ReaderWriterLockMgr(StructuralLock& lock, int mode);
  ~ReaderWriterLockMgr() { ExitLock(); }
  ReaderWriterLockMgr(const ReaderWriterLockMgr&) = delete;
  ReaderWriterLockMgr& operator=(const ReaderWriterLockMgr&) = delete;

  void ExitLock();
  void Dispose() { ExitLock(); }
  int Mode() const { return mode_; }

 private:
  StructuralLock* lock_;
  int mode_ = 0;
};

}  // namespace Halyard::Relay::Ecs
