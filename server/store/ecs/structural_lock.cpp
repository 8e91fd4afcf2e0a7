#include "server/store/ecs/structural_lock.hpp"

#include <utility>
#include <vector>

#include "server/store/ecs/ecs_exceptions.hpp"

namespace Halyard::Relay::Ecs {

namespace {
// Read entries per (thread, lock); a thread rarely reads more than one or two stores at once.
thread_local std::vector<std::pair<const StructuralLock*, int>> tlsReadCounts;
}  // namespace

int& StructuralLock::threadReadCount() const {
  for (auto& entry : tlsReadCounts) {
    if (entry.first == this) return entry.second;
  }
  tlsReadCounts.emplace_back(this, 0);
  return tlsReadCounts.back().second;
}

int StructuralLock::CurrentReadCount() const {
  for (auto& entry : tlsReadCounts) {
    if (entry.first == this) return entry.second;
  }
  return 0;
}

bool StructuralLock::IsWriteLockHeld() const {
  std::lock_guard guard(mutex_);
  return writeCount_ > 0 && writer_ == std::this_thread::get_id();
}

void StructuralLock::EnterReadLock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  int& mine = threadReadCount();
  if (writeCount_ > 0 && writer_ == self) {
    ++mine;  // a writer reads inside its own write
    return;
  }
  released_.wait(guard, [&] { return writeCount_ == 0; });
  ++readers_;
  ++mine;
}

void StructuralLock::ExitReadLock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  int& mine = threadReadCount();
  if (mine <= 0) throw InvalidOperationException("The read lock is being released without being held.");
  --mine;
  if (writeCount_ > 0 && writer_ == self) return;
  if (--readers_ == 0) released_.notify_all();
}

void StructuralLock::EnterWriteLock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  if (writeCount_ > 0 && writer_ == self) {
    ++writeCount_;
    return;
  }
  if (threadReadCount() > 0) throw LockRecursionException(kWriteWithReadMessage);
  // The upgradeable holder keeps other writers out; it may write itself once the readers left.
  released_.wait(guard, [&] {
    return writeCount_ == 0 && readers_ == 0 && (upgradeCount_ == 0 || upgrader_ == self);
  });
  writer_ = self;
  writeCount_ = 1;
}

bool StructuralLock::IsUpgradeableReadLockHeld() const {
  std::lock_guard guard(mutex_);
  return upgradeCount_ > 0 && upgrader_ == std::this_thread::get_id();
}

void StructuralLock::EnterUpgradeableReadLock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  if (upgradeCount_ > 0 && upgrader_ == self) {
    ++upgradeCount_;
    return;
  }
  // A writer holds the lock alone, so nobody else can hold the upgradeable mode meanwhile.
  if (writeCount_ > 0 && writer_ == self) {
    upgrader_ = self;
    upgradeCount_ = 1;
    return;
  }
  if (threadReadCount() > 0) throw LockRecursionException(kUpgradeableWithReadMessage);
  released_.wait(guard, [&] { return writeCount_ == 0 && upgradeCount_ == 0; });
  upgrader_ = self;
  upgradeCount_ = 1;
}

void StructuralLock::ExitUpgradeableReadLock() {
  std::unique_lock guard(mutex_);
  if (upgradeCount_ <= 0 || upgrader_ != std::this_thread::get_id()) {
    throw InvalidOperationException("The upgradeable lock is being released without being held.");
  }
  if (--upgradeCount_ == 0) {
    upgrader_ = {};
    released_.notify_all();
  }
}

void StructuralLock::ExitWriteLock() {
  std::unique_lock guard(mutex_);
  if (writeCount_ <= 0 || writer_ != std::this_thread::get_id()) {
    throw InvalidOperationException("The write lock is being released without being held.");
  }
  if (--writeCount_ == 0) {
    writer_ = {};
    readers_ += threadReadCount();  // reads taken inside the write now count as plain reads
    released_.notify_all();
  }
}

ReaderWriterLockMgr::ReaderWriterLockMgr(StructuralLock& lock, int mode) : lock_(&lock) {
  if (mode == 1) {
    lock.EnterReadLock();
  } else if (mode == 2) {
    lock.EnterWriteLock();
  } else if (mode == 3) {
    lock.EnterUpgradeableReadLock();
  } else if (mode != 0) {
    throw ArgumentOutOfRangeException("mode");
  }
  mode_ = mode;
}

void ReaderWriterLockMgr::ExitLock() {
  const int mode = std::exchange(mode_, 0);
  if (mode == 1) lock_->ExitReadLock();
  if (mode == 2) lock_->ExitWriteLock();
  if (mode == 3) lock_->ExitUpgradeableReadLock();
}

}  // namespace Halyard::Relay::Ecs
