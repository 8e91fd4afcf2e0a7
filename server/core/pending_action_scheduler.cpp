/*
 * Runs queued action groups one thread at a time and gives callers byte readers and writers that
 * an action can use from another thread. runQueue refuses during a running pass or a hold and
 * checks the owner thread; drain then takes the queued groups and updates them in order.
 * FailQueued sets an error, releases the owner and goes through the same drain. updating_ admits a
 * single drainer, mutex_ guards the queue and failure state, and a separate mutex guards the
 * owner's description.
 */
#include "server/core/pending_action_scheduler.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace Halyard::Api::Helpers {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && readable != nullptr) ? readable : name;
  // __cxa_demangle allocates with malloc, so its result goes to free, which also accepts the null
  // of a failed call.
  std::free(readable);
  return out;
}

}  // namespace

SafeByteReader::SafeByteReader(std::vector<std::uint8_t> copy)
    : bytes_(std::move(copy)), own_(bytes_.data(), bytes_.size()), target_(&own_) {}

// A reader over its own copy must point at the new own_, not at the one inside the moved-from
// object. The moved vector keeps its heap block, so the copied own_ still refers to valid bytes.
SafeByteReader::SafeByteReader(SafeByteReader&& other) noexcept
    : bytes_(std::move(other.bytes_)), own_(other.own_), target_(other.IsCopy() ? &own_ : other.target_) {}

// Starts with the bytes already written, so the action appends after them as it would in the
// caller's writer.
SafeByteWriter::SafeByteWriter(std::span<const std::uint8_t> written) : own_(written.size()), target_(&own_) {
  own_.putBytes(written);
}

// As with the reader, a writer on its own buffer is aimed at the new own_, while one wrapping the
// caller's writer keeps its target.
SafeByteWriter::SafeByteWriter(SafeByteWriter&& other) noexcept
    : own_(std::move(other.own_)), target_(other.IsCopy() ? &own_ : other.target_) {}

PendingActionSchedulerBase::PendingActionSchedulerBase(ErrorLog logger) : logger_(std::move(logger)) {
  // Both lists are reserved because drain swaps them, so each takes its turn at receiving new
  // groups.
  incoming_.reserve(kListCapacity);
  running_.reserve(kListCapacity);
}

PendingActionSchedulerBase::~PendingActionSchedulerBase() = default;

void PendingActionSchedulerBase::BindOwnerThread() {
  std::lock_guard guard(ownerMutex_);
  ownerDescription_ = Utils::Async::describeCurrentThread();
  ownerId_.store(Utils::Async::currentThreadId(), std::memory_order_release);
}

// FailQueued calls this while holding mutex_, so code that holds ownerMutex_ must not go on to
// take mutex_, or the two could deadlock.
void PendingActionSchedulerBase::UnbindOwnerThread() noexcept {
  std::lock_guard guard(ownerMutex_);
  ownerId_.store(0, std::memory_order_release);
  ownerDescription_.clear();
}

std::string PendingActionSchedulerBase::OwnerThread() const {
  std::lock_guard guard(ownerMutex_);
  return ownerDescription_;
}

void PendingActionSchedulerBase::EnsureThread() const {
  if (!offOwnerThread()) return;
  throw InvalidOperationException(
      "This call should be made from the thread that created the scheduler. Expected: " + OwnerThread() +
      ", Actual: " + Utils::Async::describeCurrentThread());
}

void PendingActionSchedulerBase::BeginHold() {
  EnsureThread();
  // Holds nest: runQueue does nothing until each BeginHold has been matched by an EndHold.
  holdCount_.fetch_add(1, std::memory_order_relaxed);
}

void PendingActionSchedulerBase::EndHold() {
  EnsureThread();
  // Tested first, so an extra EndHold throws instead of taking the count below zero.
  if (holdCount_.load(std::memory_order_relaxed) == 0) throw InvalidOperationException("No hold in progress");
  holdCount_.fetch_sub(1, std::memory_order_relaxed);
}

SafeByteReader PendingActionSchedulerBase::MakeSafe(Core::ByteReader& reader) const {
  // On the owner thread the caller's reader is used directly and advances with the action.
  // Elsewhere the unread bytes are copied, so the action does not depend on the caller's buffer
  // and the caller's reader stays where it was.
  if (!offOwnerThread()) return SafeByteReader(reader);
  const auto rest = reader.rest();
  return SafeByteReader(std::vector<std::uint8_t>(rest.begin(), rest.end()));
}

SafeByteWriter PendingActionSchedulerBase::MakeSafe(Core::ByteWriter& writer) const {
  if (!offOwnerThread()) return SafeByteWriter(writer);
  return SafeByteWriter(writer.bytes());
}

TimeoutException PendingActionSchedulerBase::MakeTimeoutException(std::int32_t timeoutMs) const {
  return TimeoutException("Timed out after " + std::to_string(timeoutMs) +
                          " ms waiting for a scheduled action to be executed by the scheduler thread (" +
                          OwnerThread() + ")");
}

void PendingActionSchedulerBase::throwSlotOutOfRange() { throw IndexOutOfRangeException(); }

void PendingActionSchedulerBase::logError(const char* messageTemplate, const PendingGroupBase* group,
                                          std::exception_ptr error) noexcept {
  if (!logger_) return;
  try {
    if (group != nullptr) {
      const std::string name = demangle(group->Shape().name());
      logger_(messageTemplate, {{"GroupName", name}}, std::move(error));
    } else {
      logger_(messageTemplate, {}, std::move(error));
    }
  } catch (...) {
    // A failing log sink must not stop the queue.
  }
}

bool PendingActionSchedulerBase::runQueue() {
  // Tested before the thread check, so a call made from inside a running action, or during a hold,
  // returns false rather than throwing.
  if (updating_.load(std::memory_order_relaxed) || holdCount_.load(std::memory_order_relaxed) > 0) return false;
  EnsureThread();
  return drain();
}

bool PendingActionSchedulerBase::drain() {
  bool expected = false;
  // Without a bound owner several threads may get here; one runs the queue.
  if (!updating_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
  std::unique_lock lock(mutex_, std::defer_lock);
  // Cleared with the lock held (destroyed before it): FailQueued, finding the queue taken, relies
  // on the taker seeing its error before it lets go.
  struct ClearUpdating {
    std::atomic<bool>& flag;
    ~ClearUpdating() { flag.store(false, std::memory_order_release); }
  } clearUpdating{updating_};
  lock.lock();

  bool ran = false;
  // Normally a single pass: groups queued while it runs wait for the next call, so actions that
  // queue more actions cannot keep this loop going.
  do {
    std::swap(incoming_, running_);
    const std::size_t n = running_.size();
    // After the swap this list holds at most the nulls left by the previous pass; clear drops them
    // and keeps the capacity.
    incoming_.clear();
    pendingCount_.store(0, std::memory_order_release);
    for (std::size_t i = 0; i < n; ++i) {
      PendingGroupBase* group = std::exchange(running_[i], nullptr);
      try {
        group->Update(lock);
      } catch (...) {
        // Update receives the lock and may throw while it is released. The loop and the next swap
        // need it held, so it is retaken first.
        if (!lock.owns_lock()) lock.lock();
        logError("Error while updating pending action group {GroupName}", group, std::current_exception());
      }
    }
    // Counts groups taken, so a pass whose updates all threw still returns true.
    ran = ran || n > 0;
    // While failing, calls queued meanwhile are failed too, so none is left behind.
  } while (failing_ && !incoming_.empty());
  // Reset before the lock is released, so groups queued later run normally again.
  failing_ = nullptr;
  return ran;
}

std::size_t PendingActionSchedulerBase::FailQueued(std::exception_ptr error) {
  {
    std::lock_guard guard(mutex_);
    failing_ = std::move(error);
    failedCount_ = 0;
    // After the error is set: a caller that now finds no owner and runs the queue at once fails
    // what it finds there instead of running it on its own thread.
    UnbindOwnerThread();
  }
  // Calls drain rather than runQueue, so neither a hold nor the calling thread stops the failing.
  // The block above has released mutex_, which drain locks itself.
  drain();
  std::lock_guard guard(mutex_);
  // Reading and zeroing in one step under the lock, so the same failures are not reported twice.
  return std::exchange(failedCount_, 0);
}

}  // namespace Halyard::Api::Helpers
