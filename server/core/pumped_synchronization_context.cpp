/*
 * Runs callbacks queued from any thread on the one thread that pumps the context. Post and Send
 * append to a queue guarded by a mutex; Pump takes the items out in order and runs each with the
 * lock released. The first thread to call Start, Pump or BindPumpThread becomes the pump thread,
 * and Send compares the caller with it to choose between running the callback at once and waiting
 * for a pump. A thread-local pointer, set by CurrentContextScope, tells running code which context
 * it is in.
 */
#include "server/core/pumped_synchronization_context.hpp"

#include <pthread.h>

#include <condition_variable>
#include <optional>

#include "native/errors.hpp"

namespace Halyard::Utils::Async {

namespace {

// Starts at 1 because 0 means "no number yet" in threadId and "not bound yet" in pumpThreadId_.
// Relaxed order is enough, as the number guards no other data.
std::atomic<std::uint32_t> nextThreadId{1};

thread_local std::uint32_t threadId = 0;
thread_local std::string threadName;
thread_local PumpedSynchronizationContext* currentContext = nullptr;

}  // namespace

std::uint32_t currentThreadId() noexcept {
  if (threadId == 0) threadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return threadId;
}

void setCurrentThreadName(std::string name) {
  // The kernel keeps at most 15 bytes; the full name stays ours.
  const std::string osName = name.substr(0, 15);
  // The call refuses a longer name instead of cutting it, hence the shortened copy.
  pthread_setname_np(pthread_self(), osName.c_str());
  threadName = std::move(name);
}

const std::string& currentThreadName() noexcept { return threadName; }

std::string describeCurrentThread() {
  const std::string id = std::to_string(currentThreadId());
  if (threadName.empty()) return "thread #" + id;
  return threadName + " #" + id;
}

// Scopes nest: each restores what it found, so they must end in reverse order on the thread that
// made them.
CurrentContextScope::CurrentContextScope(PumpedSynchronizationContext* context) noexcept
    : previous_(currentContext) {
  currentContext = context;
}

CurrentContextScope::~CurrentContextScope() { currentContext = previous_; }

PumpedSynchronizationContext::PumpedSynchronizationContext(ErrorLog logger,
                                                           std::chrono::milliseconds sendTimeout)
    : logger_(std::move(logger)), sendTimeout_(sendTimeout) {
  if (!logger_) throw ArgumentNullException("logger");
}

PumpedSynchronizationContext::~PumpedSynchronizationContext() = default;

PumpedSynchronizationContext* PumpedSynchronizationContext::Current() noexcept {
  return currentContext;
}

// Nothing is woken here; the item waits until the pump thread next calls Pump.
void PumpedSynchronizationContext::enqueue(SendOrPostCallback d, void* state) {
  std::lock_guard lock(mutex_);
  queue_.push_back(WorkItem{std::move(d), state});
}

void PumpedSynchronizationContext::Post(SendOrPostCallback d, void* state) {
  if (!d) throw ArgumentNullException("d");
  enqueue(std::move(d), state);
}

void PumpedSynchronizationContext::Post(Action d) {
  if (!d) throw ArgumentNullException("d");
  enqueue([fn = std::move(d)](void*) mutable { fn(); }, nullptr);
}

void PumpedSynchronizationContext::Send(Action d) {
  if (!d) throw ArgumentNullException("d");
  Send([fn = std::move(d)](void*) mutable { fn(); }, nullptr);
}

void PumpedSynchronizationContext::Send(SendOrPostCallback d, void* state) {
  if (!d) throw ArgumentNullException("d");

  // Waiting here would block the only thread that can drain the queue, so the callback runs now,
  // ahead of items already queued. Before any thread is bound the pump id is 0, which matches no
  // caller, so Send queues and waits.
  if (isPumpThread()) {
    CurrentContextScope scope(this);
    d(state);
    return;
  }

  // The completion is shared with the queued item: after a time-out the item may still run later.
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::exception_ptr error;
  };
  auto completion = std::make_shared<Completion>();
  enqueue(
      [completion, fn = std::move(d)](void* s) mutable {
        // The error is kept for the sender and so never reaches Pump's logger. The callback runs
        // before the lock is taken, so a waiting sender can still time out meanwhile.
        std::exception_ptr error;
        try {
          fn(s);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(completion->mutex);
        completion->completed = true;
        completion->error = error;
        completion->done.notify_all();
      },
      state);

  std::unique_lock lock(completion->mutex);
  // The predicate covers an item that completed before the wait began, as well as spurious
  // wake-ups.
  if (!completion->done.wait_for(lock, sendTimeout_, [&] { return completion->completed; })) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sendTimeout_).count();
    throw TimeoutException("Timed out after " + std::to_string(seconds) + "s waiting for pump thread " +
                           std::to_string(PumpThreadId()) +
                           " to run a cross-thread Send callback. The pump has stopped draining "
                           "this context.");
  }
  // Rethrowing the captured object keeps the error as it was first raised.
  if (completion->error) std::rethrow_exception(completion->error);
}

void PumpedSynchronizationContext::Start(Action action) {
  BindPumpThread();
  CurrentContextScope scope(this);
  if (action) action();
}

void PumpedSynchronizationContext::BindPumpThread() {
  const std::uint32_t self = currentThreadId();
  // A failed exchange writes the id it found into `bound`. With thread 3 bound, a call from 3
  // returns, while one from 5 throws and names both.
  std::uint32_t bound = 0;
  if (pumpThreadId_.compare_exchange_strong(bound, self, std::memory_order_acq_rel) || bound == self)
    return;
  throw InvalidOperationException("This context is already pumped by thread " + std::to_string(bound) +
                                  " and must be pumped by exactly one thread; thread " +
                                  std::to_string(self) +
                                  " tried to pump it too. Create a separate context for that thread.");
}

int PumpedSynchronizationContext::Pump() {
  BindPumpThread();
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    // The count is fixed before anything runs, so items posted by callbacks wait for the next
    // Pump. With three queued and one posting itself again, this call runs three and leaves one;
    // otherwise a waiter from continueWhenReady would keep the loop spinning.
    n = queue_.size();
  }
  if (n == 0) return 0;

  CurrentContextScope scope(this);
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<WorkItem> item;
    {
      std::lock_guard lock(mutex_);
      // A callback may call Pump itself and drain items counted above.
      if (queue_.empty()) break;
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++count;
    try {
      item->callback(item->state);
    } catch (...) {
      try {
        logger_("A continuation queued on the pumped synchronization context threw; dropping it and "
                "continuing to pump.",
                {}, std::current_exception());
      } catch (...) {
        // A failing log sink must not stop the pump either.
      }
    }
  }
  return count;
}

}  // namespace Halyard::Utils::Async
