#include "server/store/ecs/structural_lock.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "server/store/ecs/ecs_exceptions.hpp"

namespace Halyard::Relay::Ecs {

namespace {
// Read entries per (thread, lock) taken under the mutex; a thread rarely reads more than one or
// two stores at once.
thread_local std::vector<std::pair<const StructuralLock*, int>> tlsReadCounts;

long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// Every running thread of the process passes a full memory barrier before this returns.
void heavyBarrier() { (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); }
}  // namespace

StructuralLock::~StructuralLock() = default;

bool StructuralLock::biasSupported() {
  // Without the expedited barrier (old kernels, filtered system calls) the lock is never biased.
  static const bool supported = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  return supported;
}

void StructuralLock::throwRelease(Mode mode) {
  if (mode == kRead) throw InvalidOperationException("The read lock is being released without being held.");
  if (mode == kWrite) throw InvalidOperationException("The write lock is being released without being held.");
  throw InvalidOperationException("The upgradeable lock is being released without being held.");
}

void StructuralLock::throwRecursion(Mode mode) {
  throw LockRecursionException(mode == kWrite ? kWriteWithReadMessage : kUpgradeableWithReadMessage);
}

void ReaderWriterLockMgr::throwMode() { throw ArgumentOutOfRangeException("mode"); }

int& StructuralLock::threadReadCount() const {
  for (auto& entry : tlsReadCounts) {
    if (entry.first == this) return entry.second;
  }
  tlsReadCounts.emplace_back(this, 0);
  return tlsReadCounts.back().second;
}

StructuralLock::Owner* StructuralLock::settleBias(bool& mine, bool& biased) {
  const char* self = &detail::threadToken;
  Owner* owner = owner_.load(std::memory_order_relaxed);
  if (owner && owner->thread != self && !owner->revoked.load(std::memory_order_relaxed)) {
    owner->revoked.store(true, std::memory_order_relaxed);
    heavyBarrier();
  }
  const bool ownerHolds = owner && ownerHoldsAny(*owner);
  if (ownerHolds && owner->thread == self) {
    mine = true;
    return owner;
  }
  if (!ownerHolds && writeCount_ == 0 && readers_ == 0 && upgradeCount_ == 0 && waiters_ == 0 && biasSupported()) {
    if (owner && owner->thread == self) {
      owner->revoked.store(false, std::memory_order_relaxed);
    } else {
      // A thread's record is written by that thread alone, and it held nothing when it lost the
      // bias, so a thread that had the bias before gets its record back.
      Owner* mine = nullptr;
      for (const auto& record : owners_) {
        if (record->thread == self) mine = record.get();
      }
      if (!mine) {
        owners_.push_back(std::make_unique<Owner>(self));
        mine = owners_.back().get();
      }
      mine->revoked.store(false, std::memory_order_relaxed);
      owner_.store(mine, std::memory_order_release);
    }
    biased = true;
    return nullptr;
  }
  return ownerHolds ? owner : nullptr;
}

StructuralLock::Owner* StructuralLock::revokedHolder() const {
  Owner* owner = owner_.load(std::memory_order_relaxed);
  if (!owner || !owner->revoked.load(std::memory_order_relaxed)) return nullptr;
  return owner;
}

template <class Predicate>
void StructuralLock::waitFor(std::unique_lock<std::mutex>& guard, Predicate predicate) {
  if (predicate()) return;
  ++waiters_;
  released_.wait(guard, predicate);
  --waiters_;
}

void StructuralLock::wakeRevoker() {
  std::lock_guard guard(mutex_);
  if (waiters_ > 0) released_.notify_all();
}

namespace {
// An owner's count as another thread waits on it: acquire, so what the owner did inside the
// entry it left is visible to the waiter.
int32_t held(const std::atomic<int32_t>* counts, int mode) { return counts[mode].load(std::memory_order_acquire); }
}  // namespace

bool StructuralLock::ownerWrites(const Owner& holder) const {
  return held(holder.counts, kWrite) != 0 || shortWrite_.load(std::memory_order_acquire) != 0;
}

bool StructuralLock::ownerHoldsAny(const Owner& holder) const {
  return holder.holdsAny() || shortWrite_.load(std::memory_order_acquire) != 0;
}

bool StructuralLock::writerIs(std::thread::id self) const { return writeCount_ > 0 && writer_ == self; }

void StructuralLock::enterReadSlow() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  bool mine = false, biased = false;
  settleBias(mine, biased);
  if (biased || mine) {
    // The owner itself: with holdings of its own nobody else writes, so it reads at once.
    Owner& own = *owner_.load(std::memory_order_relaxed);
    own.counts[kRead].store(own.count(kRead) + 1, std::memory_order_release);
    return;
  }
  int& reads = threadReadCount();
  if (writerIs(self)) {
    ++reads;  // a writer reads inside its own write
    return;
  }
  waitFor(guard, [&] {
    const Owner* holder = revokedHolder();
    return writeCount_ == 0 && (!holder || !ownerWrites(*holder));
  });
  ++readers_;
  ++reads;
}

void StructuralLock::exitReadSlow() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  int& reads = threadReadCount();
  if (reads <= 0) throwRelease(kRead);
  --reads;
  if (writerIs(self)) return;
  if (--readers_ == 0 && waiters_ > 0) released_.notify_all();
}

void StructuralLock::enterWriteSlow() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  bool mine = false, biased = false;
  settleBias(mine, biased);
  Owner* own = owner_.load(std::memory_order_relaxed);
  if (biased) {
    own->counts[kWrite].store(1, std::memory_order_release);
    return;
  }
  if (mine) {
    // The owner holds entries in its counts: re-entrant write, or the upgrade of its upgradeable
    // mode once other threads' readers left.
    if (own->count(kWrite) == 0) {
      if (own->count(kRead) > 0) throwRecursion(kWrite);
      waitFor(guard, [&] { return readers_ == 0; });
    }
    own->counts[kWrite].store(own->count(kWrite) + 1, std::memory_order_release);
    return;
  }
  if (writerIs(self)) {
    ++writeCount_;
    return;
  }
  if (threadReadCount() > 0) throwRecursion(kWrite);
  // The upgradeable holder keeps other writers out; it may write itself once the readers left.
  waitFor(guard, [&] {
    const Owner* holder = revokedHolder();
    if (holder && ownerHoldsAny(*holder)) return false;
    return writeCount_ == 0 && readers_ == 0 && (upgradeCount_ == 0 || upgrader_ == self);
  });
  writer_ = self;
  writeCount_ = 1;
}

void StructuralLock::exitWriteSlow() {
  std::unique_lock guard(mutex_);
  if (writeCount_ <= 0 || writer_ != std::this_thread::get_id()) throwRelease(kWrite);
  if (--writeCount_ == 0) {
    writer_ = {};
    readers_ += threadReadCount();  // reads taken inside the write now count as plain reads
    if (waiters_ > 0) released_.notify_all();
  }
}

void StructuralLock::enterUpgradeableSlow() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  bool mine = false, biased = false;
  settleBias(mine, biased);
  Owner* own = owner_.load(std::memory_order_relaxed);
  if (biased) {
    own->counts[kUpgrade].store(1, std::memory_order_release);
    return;
  }
  if (mine) {
    // Holding only reads, the owner is refused as any reader is; holding write it holds the lock
    // alone, so nobody else can hold the upgradeable mode meanwhile.
    if (own->count(kUpgrade) == 0 && own->count(kWrite) == 0) throwRecursion(kUpgrade);
    own->counts[kUpgrade].store(own->count(kUpgrade) + 1, std::memory_order_release);
    return;
  }
  if (upgradeCount_ > 0 && upgrader_ == self) {
    ++upgradeCount_;
    return;
  }
  // A writer holds the lock alone, so nobody else can hold the upgradeable mode meanwhile.
  if (writerIs(self)) {
    upgrader_ = self;
    upgradeCount_ = 1;
    return;
  }
  if (threadReadCount() > 0) throwRecursion(kUpgrade);
  waitFor(guard, [&] {
    const Owner* holder = revokedHolder();
    if (holder && (ownerWrites(*holder) || held(holder->counts, kUpgrade) != 0)) return false;
    return writeCount_ == 0 && upgradeCount_ == 0;
  });
  upgrader_ = self;
  upgradeCount_ = 1;
}

void StructuralLock::exitUpgradeableSlow() {
  std::unique_lock guard(mutex_);
  if (upgradeCount_ <= 0 || upgrader_ != std::this_thread::get_id()) throwRelease(kUpgrade);
  if (--upgradeCount_ == 0) {
    upgrader_ = {};
    if (waiters_ > 0) released_.notify_all();
  }
}

bool StructuralLock::IsWriteLockHeld() const {
  const auto self = std::this_thread::get_id();
  const Owner* owner = owner_.load(std::memory_order_acquire);
  if (owner && owner->thread == &detail::threadToken && ownerWrites(*owner)) return true;
  std::lock_guard guard(mutex_);
  return writerIs(self);
}

bool StructuralLock::IsUpgradeableReadLockHeld() const {
  const auto self = std::this_thread::get_id();
  const Owner* owner = owner_.load(std::memory_order_acquire);
  if (owner && owner->thread == &detail::threadToken && owner->count(kUpgrade) > 0) return true;
  std::lock_guard guard(mutex_);
  return upgradeCount_ > 0 && upgrader_ == self;
}

int StructuralLock::CurrentReadCount() const {
  int count = 0;
  const Owner* owner = owner_.load(std::memory_order_acquire);
  if (owner && owner->thread == &detail::threadToken) count += owner->count(kRead);
  for (auto& entry : tlsReadCounts) {
    if (entry.first == this) return count + entry.second;
  }
  return count;
}

bool StructuralLock::IsOwnedUncontended() const {
  const Owner* owner = owner_.load(std::memory_order_acquire);
  return owner && owner->thread == &detail::threadToken && !owner->revoked.load(std::memory_order_relaxed);
}

}  // namespace Halyard::Relay::Ecs
