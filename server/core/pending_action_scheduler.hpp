// Hands work from any thread to the one thread that owns a piece of state (the relay loop thread).
// Calls are queued with their arguments copied by value and run in queuing order, across all call
// shapes, when the owner runs the queue; a call made on the owner thread (or while no owner is
// bound) runs at once. Each call shape (callable type plus argument types) has its own group with
// typed item lists, so once the lists have grown a queued call allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/pumped_synchronization_context.hpp"

namespace Halyard::Api::Helpers {

using Utils::Async::ErrorLog;

class PendingActionSchedulerBase;

// The queue of one call shape. Update runs exactly one of its items; it is entered and left with
// the scheduler's lock held and releases it around the call.
class PendingGroupBase {
 public:
  virtual ~PendingGroupBase() = default;
  virtual void Update(std::unique_lock<std::mutex>& lock) = 0;
  virtual const std::type_info& Shape() const noexcept = 0;
};

// A reusable completion of one queued call, guarded by its scheduler's lock. The version number
// tells one use from the next, so a stale waiter can never read a later call's result.
template <typename T>
class PooledCompletionSource {
 public:
  enum class Status { Pending, Succeeded, Faulted };

  std::uint16_t Version() const noexcept { return version_; }

  Status GetStatus(std::uint16_t token) const {
    checkToken(token);
    if (!completed_) return Status::Pending;
    return error_ ? Status::Faulted : Status::Succeeded;
  }

  // The result of a completed call, or its error raised again.
  T GetResult(std::uint16_t token) {
    checkToken(token);
    if (!completed_) throw InvalidOperationException("The operation has not completed yet.");
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

  void SetResult(T value) {
    result_.emplace(std::move(value));
    signal();
  }

  void SetException(std::exception_ptr error) {
    error_ = std::move(error);
    signal();
  }

 private:
  template <typename, typename, typename...>
  friend class PendingGroup;
  template <typename>
  friend class PendingTask;
  template <typename>
  friend class PendingActionScheduler;
  friend class PendingActionSchedulerBase;

  void checkToken(std::uint16_t token) const {
    if (token != version_)
      throw InvalidOperationException("The completion source was reused for another operation.");
  }

  void signal() {
    completed_ = true;
    // An abandoned source (its waiter timed out or went away) goes back to the pool instead.
    if (abandoned_) {
      recycle();
    } else {
      done_.notify_all();
    }
  }

  void recycle() {
    ++version_;
    completed_ = false;
    abandoned_ = false;
    result_.reset();
    error_ = nullptr;
    pool_->push_back(this);
  }

  std::condition_variable done_;
  std::vector<PooledCompletionSource*>* pool_ = nullptr;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::uint16_t version_ = 0;
  bool completed_ = false;
  bool abandoned_ = false;
};

// A queued call's completion, to be awaited with WaitForCompletion. Move-only; a task dropped
// without waiting releases its completion source once the call has run. A call that ran at once
// carries its outcome inline. A task must not outlive its scheduler.
template <typename R>
class PendingTask {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;

 public:
  PendingTask() = default;
  PendingTask(PendingTask&& other) noexcept { *this = std::move(other); }
  PendingTask& operator=(PendingTask&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      source_ = std::exchange(other.source_, nullptr);
      version_ = other.version_;
      result_ = std::exchange(other.result_, std::nullopt);
      error_ = std::exchange(other.error_, nullptr);
    }
    return *this;
  }
  ~PendingTask() { release(); }

  bool Valid() const noexcept { return source_ != nullptr || result_.has_value() || error_; }

 private:
  template <typename>
  friend class PendingActionScheduler;

  void release() noexcept {
    if (source_ == nullptr) return;
    std::lock_guard guard(*lock_);
    if (source_->version_ == version_) {
      if (source_->completed_) {
        source_->recycle();
      } else {
        source_->abandoned_ = true;
      }
    }
    source_ = nullptr;
  }

  std::mutex* lock_ = nullptr;
  PooledCompletionSource<Value>* source_ = nullptr;
  std::uint16_t version_ = 0;
  std::optional<Value> result_;
  std::exception_ptr error_;
};

// A reader handed to another thread's call: the caller's reader itself, or a reader over a private
// copy of its unread bytes that stays valid after the caller reuses its buffer.
class SafeByteReader {
 public:
  explicit SafeByteReader(Core::ByteReader& original) noexcept : target_(&original) {}
  explicit SafeByteReader(std::vector<std::uint8_t> copy);
  SafeByteReader(SafeByteReader&& other) noexcept;
  SafeByteReader& operator=(SafeByteReader&&) = delete;
  SafeByteReader(const SafeByteReader&) = delete;

  Core::ByteReader& reader() noexcept { return *target_; }
  Core::ByteReader* operator->() noexcept { return target_; }
  bool IsCopy() const noexcept { return target_ == &own_; }

 private:
  std::vector<std::uint8_t> bytes_;
  Core::ByteReader own_;
  Core::ByteReader* target_;
};

// A writer handed to another thread's call: the caller's writer itself, or a growable copy of the
// bytes written so far.
class SafeByteWriter {
 public:
  explicit SafeByteWriter(Core::ByteWriter& original) noexcept : target_(&original) {}
  explicit SafeByteWriter(std::span<const std::uint8_t> written);
  SafeByteWriter(SafeByteWriter&& other) noexcept;
  SafeByteWriter& operator=(SafeByteWriter&&) = delete;
  SafeByteWriter(const SafeByteWriter&) = delete;

  Core::ByteWriter& writer() noexcept { return *target_; }
  Core::ByteWriter* operator->() noexcept { return target_; }
  bool IsCopy() const noexcept { return target_ == &own_; }

 private:
  Core::ByteWriter own_;
  Core::ByteWriter* target_;
};

// The thread binding, holds and the queue of group references shared by all context types.
class PendingActionSchedulerBase {
 public:
  static constexpr int kSlotCount = 256;
  static constexpr std::size_t kListCapacity = 2048;

  PendingActionSchedulerBase(const PendingActionSchedulerBase&) = delete;
  PendingActionSchedulerBase& operator=(const PendingActionSchedulerBase&) = delete;
  virtual ~PendingActionSchedulerBase();

  // Binds the calling thread as owner (at relay start, on the loop thread); Unbind clears it (at
  // relay stop), after which every call runs at once on its calling thread.
  void BindOwnerThread();
  void UnbindOwnerThread() noexcept;
  bool HasOwnerThread() const noexcept { return ownerId_.load(std::memory_order_acquire) != 0; }
  // The owner's description, empty while none is bound.
  std::string OwnerThread() const;
  // While no owner is bound and `when` holds, calls are queued for the owner to come instead of
  // running on the caller's thread: a relay that is starting binds its loop thread a moment after
  // its network thread may already raise events. Set once, before the scheduler is shared.
  void QueueWhileUnbound(std::function<bool()> when) { queueWhileUnbound_ = std::move(when); }
  // Unbinds the owner and completes every queued call with `error` instead of running it (waiters
  // get the error; calls nobody waits for are dropped); returns how many there were. For an owner
  // that will not come (a failed start) or is gone (a stop), once `QueueWhileUnbound` is false, so
  // that no call can be queued after it. A thread running the queue at that moment fails the rest
  // itself.
  std::size_t FailQueued(std::exception_ptr error);

  void EnsureThread() const;
  void BeginHold();
  void EndHold();
  std::int32_t HoldCount() const noexcept { return holdCount_.load(std::memory_order_relaxed); }

  SafeByteReader MakeSafe(Core::ByteReader& reader) const;
  SafeByteWriter MakeSafe(Core::ByteWriter& writer) const;

  TimeoutException MakeTimeoutException(std::int32_t timeoutMs) const;

 protected:
  explicit PendingActionSchedulerBase(ErrorLog logger);

  // True when a call must be queued: an owner is bound and it is not the caller.
  bool offOwnerThread() const noexcept {
    const std::uint32_t owner = ownerId_.load(std::memory_order_acquire);
    return owner != 0 && owner != Utils::Async::currentThreadId();
  }

  // True when a call must be queued rather than run at once: it is off the bound owner's thread,
  // or no owner is bound yet while one is expected (QueueWhileUnbound).
  bool mustQueue() const {
    const std::uint32_t owner = ownerId_.load(std::memory_order_acquire);
    if (owner != 0) return owner != Utils::Async::currentThreadId();
    return queueWhileUnbound_ && queueWhileUnbound_();
  }

  // Under the lock: appends one reference to the group for one queued call.
  void enqueueLocked(PendingGroupBase* group) {
    incoming_.push_back(group);
    pendingCount_.store(pendingCount_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  bool hasPending() const noexcept { return pendingCount_.load(std::memory_order_acquire) > 0; }

  // Runs the queue once; false when held, already running or empty.
  bool runQueue();

  // Under the lock, while FailQueued lasts: the error queued calls complete with instead of running.
  std::exception_ptr failing_;
  std::size_t failedCount_ = 0;

  // Waits (the lock held) until the source completes; false after the time-out. Negative waits
  // without limit.
  template <typename T>
  bool waitLocked(std::unique_lock<std::mutex>& lock, PooledCompletionSource<T>& source,
                  std::int32_t timeoutMs) {
    const auto completed = [&] { return source.completed_; };
    if (timeoutMs < 0) {
      source.done_.wait(lock, completed);
      return true;
    }
    return source.done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), completed);
  }

  void logError(const char* messageTemplate, const PendingGroupBase* group, std::exception_ptr error) noexcept;

  [[noreturn]] static void throwSlotOutOfRange();

  // Slot numbers are shared by every scheduler of one context type.
  template <typename TContext>
  static int nextSlot() noexcept {
    static std::atomic<int> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;
  std::array<std::unique_ptr<PendingGroupBase>, kSlotCount> slots_;

 private:
  // Runs (or, while failing_ is set, fails) what is queued; false when another thread is at it.
  bool drain();

  ErrorLog logger_;
  std::vector<PendingGroupBase*> incoming_;
  std::vector<PendingGroupBase*> running_;
  std::atomic<std::int32_t> pendingCount_{0};
  std::atomic<std::int32_t> holdCount_{0};
  std::atomic<bool> updating_{false};
  std::atomic<std::uint32_t> ownerId_{0};
  mutable std::mutex ownerMutex_;
  std::string ownerDescription_;
  std::function<bool()> queueWhileUnbound_;
};

template <typename TContext, typename F, typename... Args>
class PendingGroup;

template <typename TContext>
class PendingActionScheduler : public PendingActionSchedulerBase {
  template <typename F, typename... Args>
  using GroupFor = PendingGroup<TContext, std::decay_t<F>, std::decay_t<Args>...>;

 public:
  PendingActionScheduler(TContext context, ErrorLog logger)
      : PendingActionSchedulerBase(std::move(logger)), context_(std::move(context)) {
    std::lock_guard guard(mutex_);
    groupLocked<GroupFor<void (*)(TContext&)>>();
  }

  TContext& Context() noexcept { return context_; }

  // Queues fn(context, args...) for the owner thread, or runs it at once on the owner thread (or
  // while no owner is bound) after whatever is still queued. Errors of a queued call are logged.
  template <typename F, typename... Args>
  void Schedule(F&& fn, Args&&... args) {
    if (mustQueue()) {
      using Group = GroupFor<F, Args...>;
      std::lock_guard guard(mutex_);
      // Checked again under the lock, which FailQueued takes once calls are no longer queued: a
      // call queued after it would wait for an owner that never comes.
      if (mustQueue()) {
        groupLocked<Group>().pushLocked(std::forward<F>(fn), nullptr, std::forward<Args>(args)...);
        enqueueLocked(slots_[slotOf<Group>()].get());
        return;
      }
    }
    runInline(fn, std::forward<Args>(args)...);
  }

  // Like Schedule, with a completion to wait for.
  template <typename F, typename... Args>
  auto ScheduleTask(F&& fn, Args&&... args) {
    using Group = GroupFor<F, Args...>;
    using R = typename Group::Result;
    PendingTask<R> task;
    if (mustQueue()) {
      std::lock_guard guard(mutex_);
      // Checked again under the lock, as in Schedule.
      if (mustQueue()) {
        Group& group = groupLocked<Group>();
        auto* source = group.takeSourceLocked();
        group.pushLocked(std::forward<F>(fn), source, std::forward<Args>(args)...);
        enqueueLocked(&group);
        task.lock_ = &mutex_;
        task.source_ = source;
        task.version_ = source->version_;
        return task;
      }
    }
    try {
      if constexpr (std::is_void_v<R>) {
        runInline(fn, std::forward<Args>(args)...);
        task.result_.emplace(true);
      } else {
        task.result_.emplace(runInline(fn, std::forward<Args>(args)...));
      }
    } catch (...) {
      task.error_ = std::current_exception();
    }
    return task;
  }

  // Waits for a queued call; raises its error, or the time-out error after timeoutMs (negative:
  // no limit). After a time-out the call stays queued and may still run.
  template <typename R>
  R WaitForCompletion(PendingTask<R>& task, std::int32_t timeoutMs) {
    if (task.source_ == nullptr) {
      if (task.error_) std::rethrow_exception(std::exchange(task.error_, nullptr));
      if (!task.result_) throw InvalidOperationException("The task has no pending operation.");
      if constexpr (std::is_void_v<R>) {
        task.result_.reset();
        return;
      } else {
        R value = std::move(*task.result_);
        task.result_.reset();
        return value;
      }
    }
    std::unique_lock lock(mutex_);
    auto* source = std::exchange(task.source_, nullptr);
    if (!waitLocked(lock, *source, timeoutMs)) {
      source->abandoned_ = true;
      throw MakeTimeoutException(timeoutMs);
    }
    std::exception_ptr error = std::move(source->error_);
    std::optional<typename PendingTask<R>::Value> value = std::move(source->result_);
    source->recycle();
    lock.unlock();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }

  // Runs fn(context, args...) on the owner thread and returns its result; off the owner thread it
  // queues the call and waits at most timeoutMs. The call's error is raised here. A timed-out call
  // still runs later, so its callable must not refer to the caller's stack.
  template <typename F, typename... Args>
  auto RunSynchronously(std::int32_t timeoutMs, F&& fn, Args&&... args) {
    using R = typename GroupFor<F, Args...>::Result;
    if (!mustQueue()) return static_cast<R>(runInline(fn, std::forward<Args>(args)...));
    auto task = ScheduleTask(std::forward<F>(fn), std::forward<Args>(args)...);
    return WaitForCompletion<R>(task, timeoutMs);
  }

 private:
  template <typename, typename, typename...>
  friend class PendingGroup;

  template <typename Group>
  static int slotOf() {
    static const int slot = nextSlot<TContext>();
    if (slot >= kSlotCount) throwSlotOutOfRange();
    return slot;
  }

  template <typename Group>
  Group& groupLocked() {
    auto& slot = slots_[slotOf<Group>()];
    if (!slot) slot = std::make_unique<Group>(*this);
    return static_cast<Group&>(*slot);
  }

  template <typename F, typename... Args>
  decltype(auto) runInline(F& fn, Args&&... args) {
    if (hasPending()) runQueue();
    return std::invoke(fn, context_, std::forward<Args>(args)...);
  }

  TContext context_;
};

// Adds the owner's step: run the queue.
template <typename TContext>
class PendingActionUpdater : public PendingActionScheduler<TContext> {
 public:
  using PendingActionScheduler<TContext>::PendingActionScheduler;

  // Runs every call queued so far, once; true when at least one ran. Does nothing (false) while a
  // hold lasts or when called from inside a running call.
  bool Update() { return this->runQueue(); }
};

template <typename TContext, typename F, typename... Args>
class PendingGroup final : public PendingGroupBase {
 public:
  // A function returning a reference hands its caller a copy.
  using Result = std::remove_cvref_t<std::invoke_result_t<F&, TContext&, Args&&...>>;
  using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  using Source = PooledCompletionSource<Value>;
  static constexpr std::size_t kItemCapacity = 512;

  explicit PendingGroup(PendingActionScheduler<TContext>& scheduler) : scheduler_(scheduler) {
    incoming_.reserve(kItemCapacity);
    running_.reserve(kItemCapacity);
  }

  const std::type_info& Shape() const noexcept override { return typeid(PendingGroup); }

  template <typename G, typename... A>
  void pushLocked(G&& fn, Source* source, A&&... args) {
    incoming_.push_back(Item{Call{F(std::forward<G>(fn)), std::tuple<Args...>(std::forward<A>(args)...)}, source});
  }

  Source* takeSourceLocked() {
    if (pool_.empty()) {
      owned_.push_back(std::make_unique<Source>());
      owned_.back()->pool_ = &pool_;
      return owned_.back().get();
    }
    Source* source = pool_.back();
    pool_.pop_back();
    return source;
  }

  void Update(std::unique_lock<std::mutex>& lock) override {
    if (readIndex_ >= running_.size()) {
      running_.clear();
      std::swap(running_, incoming_);
      readIndex_ = 0;
    }
    // Only the thread running the queue touches the running list, so the item stays in place
    // while the lock is released.
    Item& item = running_[readIndex_++];
    if (scheduler_.failing_) {
      ++scheduler_.failedCount_;
      release(item, lock);
      if (item.source != nullptr) item.source->SetException(scheduler_.failing_);
      return;
    }
    std::optional<Value> value;
    std::exception_ptr error;
    lock.unlock();
    try {
      if constexpr (std::is_void_v<Result>) {
        std::apply([&](auto&... a) { std::invoke(item.call->fn, scheduler_.context_, std::move(a)...); },
                   item.call->args);
        value.emplace(true);
      } else {
        value.emplace(std::apply(
            [&](auto&... a) -> Result { return std::invoke(item.call->fn, scheduler_.context_, std::move(a)...); },
            item.call->args));
      }
    } catch (...) {
      error = std::current_exception();
      scheduler_.logError("Error executing pending action", nullptr, error);
    }
    // What the call captured goes now, before its waiter hears of it, not when this shape next runs.
    item.call.reset();
    lock.lock();
    if (item.source != nullptr) {
      if (error) {
        item.source->SetException(std::move(error));
      } else {
        item.source->SetResult(std::move(*value));
      }
    }
  }

 private:
  struct Call {
    F fn;
    std::tuple<Args...> args;
  };
  struct Item {
    std::optional<Call> call;  // emptied once run: a ran item stays listed until the next swap
    Source* source;
  };

  // Drops a call's callable and arguments outside the lock: their destructors may queue calls.
  static void release(Item& item, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    item.call.reset();
    lock.lock();
  }

  PendingActionScheduler<TContext>& scheduler_;
  std::vector<std::unique_ptr<Source>> owned_;
  std::vector<Source*> pool_;
  std::vector<Item> incoming_;
  std::vector<Item> running_;
  std::size_t readIndex_ = 0;
};

}  // namespace Halyard::Api::Helpers
