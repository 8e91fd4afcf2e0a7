// The store's reader-writer lock. Writes are re-entrant and a writer may also read; a reader asking
// for write is refused at once, because waiting there could deadlock against another reader.
// One thread at a time may hold the upgradeable read mode: it reads alongside plain readers, keeps
// writers out, and may enter write mode (waiting for the readers to leave). Two readers can never
// both wait to upgrade, so the upgrade cannot deadlock.
//
// The lock is biased to one thread, its owner (the first thread to enter it, later whichever thread
// enters it while nobody holds or waits for it). While no other thread uses it, the owner's entries
// and exits are counters only that thread writes: no atomic read-modify-write, no mutex, no wake-up.
// Another thread's first entry revokes the bias: it raises the owner's revoked flag and runs a
// process-wide memory barrier (membarrier), after which the owner's counters are final except for
// exits, and both take the mutex from then on. The owner's holdings stay in its counters until it
// has left them; every wait counts them beside the mutex-guarded state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Halyard::Relay::Ecs {

namespace detail {
// Its address names the calling thread; cheaper to take than std::this_thread::get_id().
inline thread_local char threadToken = 0;
}  // namespace detail

class StructuralLock {
 public:
  StructuralLock() = default;
  ~StructuralLock();
  StructuralLock(const StructuralLock&) = delete;
  StructuralLock& operator=(const StructuralLock&) = delete;

  void EnterReadLock() {
    if (!enterOwned(kRead)) enterReadSlow();
  }
  void ExitReadLock() {
    if (!exitOwned(kRead)) exitReadSlow();
  }
  void EnterWriteLock() {
    if (!enterOwned(kWrite)) enterWriteSlow();
  }
  void ExitWriteLock() {
    if (!exitOwned(kWrite)) exitWriteSlow();
  }
  void EnterUpgradeableReadLock() {
    if (!enterOwned(kUpgrade)) enterUpgradeableSlow();
  }
  void ExitUpgradeableReadLock() {
    if (!exitOwned(kUpgrade)) exitUpgradeableSlow();
  }

  bool IsWriteLockHeld() const;
  bool IsUpgradeableReadLockHeld() const;
  int CurrentReadCount() const;  // read entries of the calling thread

  // Whether the calling thread holds the bias and no other thread revoked it (tests and figures).
  bool IsOwnedUncontended() const;

  static constexpr const char* kWriteWithReadMessage =
      "Write lock may not be acquired with read lock held. This pattern is prone to deadlocks. "
      "Please ensure that read locks are released before taking a write lock. If an upgrade is "
      "necessary, use an upgrade lock in place of the read lock.";
  static constexpr const char* kUpgradeableWithReadMessage =
      "Upgradeable lock may not be acquired with read lock held.";

 private:
  enum Mode { kRead = 0, kWrite = 1, kUpgrade = 2 };

 public:
  // The entries of the biased thread (opaque outside the lock). Only that thread writes the counts;
  // other threads read them under the mutex once `revoked` is set.
  struct Owner {
    explicit Owner(const char* token) : thread(token) {}
    const char* const thread;  // detail::threadToken of the owner
    std::atomic<int32_t> counts[3] = {0, 0, 0};
    std::atomic<bool> revoked{false};

    int32_t count(Mode mode) const { return counts[mode].load(std::memory_order_relaxed); }
    // Acquire: a thread that finds the owner holding nothing sees what it did inside its entries.
    bool holdsAny() const {
      return (counts[kRead].load(std::memory_order_acquire) | counts[kWrite].load(std::memory_order_acquire) |
              counts[kUpgrade].load(std::memory_order_acquire)) != 0;
    }
  };

  // A write entry for a short structural change by the owner holding no read entry: a flag that
  // other threads' waits count as a write entry, and a look at the revoked flag. A null owner sends
  // the caller to its guarded path. The entry must be left by ExitShortWrite, also when the change
  // throws (ShortWriteGuard).
  struct ShortWrite {
    Owner* owner;
  };
  [[gnu::always_inline]] ShortWrite EnterShortWrite();
  [[gnu::always_inline]] void ExitShortWrite();

 private:
  // 1 while the owner is inside a short write. Short writes do not nest and only the owner enters
  // them, so the entry stores 1 and the exit 0: nothing to read first, nothing for the exit to
  // keep from the entry.
  std::atomic<int32_t> shortWrite_{0};
  // What the owner holds in its counts and its short write, for another thread's wait. Acquire,
  // as held() is.
  bool ownerWrites(const Owner& holder) const;
  bool ownerHoldsAny(const Owner& holder) const;
  static bool biasSupported();
  static void throwRelease(Mode mode);
  static void throwRecursion(Mode mode);

  // The owner's entry without the mutex; false sends the caller to the slow path.
  bool enterOwned(Mode mode) { return enterOwnedRecord(mode) != nullptr; }
  // As enterOwned, giving the record the entry was counted in (null: none).
  Owner* enterOwnedRecord(Mode mode) {
    Owner* owner = owner_.load(std::memory_order_acquire);
    if (!owner || owner->thread != &detail::threadToken || owner->revoked.load(std::memory_order_relaxed)) {
      return nullptr;
    }
    checkOwnerEntry(*owner, mode);
    const int32_t before = owner->count(mode);
    owner->counts[mode].store(before + 1, std::memory_order_relaxed);
    // Pairs with the revoking thread's membarrier: either it sees this count or this thread sees
    // its flag (then the entry is undone and taken under the mutex).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!owner->revoked.load(std::memory_order_relaxed)) return owner;
    owner->counts[mode].store(before, std::memory_order_release);
    wakeRevoker();
    return nullptr;
  }
  bool exitOwned(Mode mode) {
    Owner* owner = owner_.load(std::memory_order_acquire);
    if (!owner || owner->thread != &detail::threadToken) return false;
    return exitOwnedBy(*owner, mode);
  }
  // The exit from a record this thread counted its entry in: the record stays the lock's owner
  // while the count is held (the bias only changes hands while nobody holds the lock).
  bool exitOwnedBy(Owner& record, Mode mode) {
    Owner* owner = &record;
    const int32_t held = owner->count(mode);
    if (held <= 0) return false;
    owner->counts[mode].store(held - 1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (owner->revoked.load(std::memory_order_relaxed)) wakeRevoker();
    return true;
  }
  // The rules of nesting, applied to the owner's own counts (it is the only user).
  static void checkOwnerEntry(const Owner& owner, Mode mode) {
    if (mode == kRead || owner.count(kWrite) > 0) return;
    if (mode == kWrite && owner.count(kRead) > 0) throwRecursion(kWrite);
    if (mode == kUpgrade && owner.count(kUpgrade) == 0 && owner.count(kRead) > 0) throwRecursion(kUpgrade);
  }

  void enterReadSlow();
  void exitReadSlow();
  void enterWriteSlow();
  void exitWriteSlow();
  void enterUpgradeableSlow();
  void exitUpgradeableSlow();
  void wakeRevoker();

  // With the mutex held: revokes another thread's bias, or takes the bias for the calling thread
  // (`biased`) when nobody holds or waits for the lock. Returns the owner whose holdings count
  // beside the guarded state (null: none), and sets `mine` when that owner is the calling thread.
  Owner* settleBias(bool& mine, bool& biased);
  // The owner's counts while another thread has revoked them (null: no holdings to count).
  Owner* revokedHolder() const;
  bool writerIs(std::thread::id self) const;
  template <class Predicate>
  void waitFor(std::unique_lock<std::mutex>& guard, Predicate predicate);
  int& threadReadCount() const;

  std::atomic<Owner*> owner_{nullptr};
  std::vector<std::unique_ptr<Owner>> owners_;  // one record per thread that had the bias
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id writer_{};
  int writeCount_ = 0;
  int readers_ = 0;  // read entries of threads other than the writer
  std::thread::id upgrader_{};
  int upgradeCount_ = 0;  // upgradeable entries of upgrader_
  int waiters_ = 0;

  friend class StructuralWriteGuard;
};

// Without read entries the owner may always write (re-entrant, or upgrading with no other reader:
// any other thread would have revoked the bias first), so no nesting rule needs checking.
inline StructuralLock::ShortWrite StructuralLock::EnterShortWrite() {
  Owner* owner = owner_.load(std::memory_order_acquire);
  if (!owner || owner->thread != &detail::threadToken || owner->count(kRead) != 0 ||
      owner->revoked.load(std::memory_order_relaxed)) [[unlikely]] {
    return {nullptr};
  }
  shortWrite_.store(1, std::memory_order_relaxed);
  // As in enterOwnedRecord: pairs with the revoking thread's membarrier.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!owner->revoked.load(std::memory_order_relaxed)) [[likely]] return {owner};
  shortWrite_.store(0, std::memory_order_release);
  wakeRevoker();
  return {nullptr};
}

// The owner cannot change while it is inside (the bias only changes hands while nobody holds the
// lock), so the exit looks it up again instead of keeping it from the entry.
inline void StructuralLock::ExitShortWrite() {
  shortWrite_.store(0, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (owner_.load(std::memory_order_relaxed)->revoked.load(std::memory_order_relaxed)) [[unlikely]] wakeRevoker();
}

// Leaves a short write entry, also when the change throws.
class ShortWriteGuard {
 public:
  [[gnu::always_inline]] explicit ShortWriteGuard(StructuralLock& lock) : lock_(lock) {}
  [[gnu::always_inline]] ~ShortWriteGuard() { lock_.ExitShortWrite(); }
  ShortWriteGuard(const ShortWriteGuard&) = delete;
  ShortWriteGuard& operator=(const ShortWriteGuard&) = delete;

 private:
  StructuralLock& lock_;
};

// Guard over one write entry, for the structural changes.
// An entry counted in the owner's record leaves through that record, without looking the owner up
// again.
class StructuralWriteGuard {
 public:
  explicit StructuralWriteGuard(StructuralLock& lock)
      : lock_(lock), owner_(lock.enterOwnedRecord(StructuralLock::kWrite)) {
    if (!owner_) lock.enterWriteSlow();
  }
  ~StructuralWriteGuard() {
    if (!owner_ || !lock_.exitOwnedBy(*owner_, StructuralLock::kWrite)) lock_.ExitWriteLock();
  }
  StructuralWriteGuard(const StructuralWriteGuard&) = delete;
  StructuralWriteGuard& operator=(const StructuralWriteGuard&) = delete;

 private:
  StructuralLock& lock_;
  StructuralLock::Owner* owner_;
};

// Guard over one entry of a StructuralLock. Mode: 0 none, 1 read, 2 write, 3 upgradeable read.
class ReaderWriterLockMgr {
 public:
  ReaderWriterLockMgr(StructuralLock& lock, int mode) : lock_(&lock) {
    if (mode == 1) {
      lock.EnterReadLock();
    } else if (mode == 2) {
      lock.EnterWriteLock();
    } else if (mode == 3) {
      lock.EnterUpgradeableReadLock();
    } else if (mode != 0) {
      throwMode();
    }
    mode_ = mode;
  }
  ~ReaderWriterLockMgr() { ExitLock(); }
  ReaderWriterLockMgr(const ReaderWriterLockMgr&) = delete;
  ReaderWriterLockMgr& operator=(const ReaderWriterLockMgr&) = delete;

  void ExitLock() {
    const int mode = mode_;
    mode_ = 0;
    if (mode == 1) lock_->ExitReadLock();
    if (mode == 2) lock_->ExitWriteLock();
    if (mode == 3) lock_->ExitUpgradeableReadLock();
  }
  void Dispose() { ExitLock(); }
  int Mode() const { return mode_; }

 private:
  [[noreturn]] static void throwMode();

  StructuralLock* lock_;
  int mode_ = 0;
};

}  // namespace Halyard::Relay::Ecs
