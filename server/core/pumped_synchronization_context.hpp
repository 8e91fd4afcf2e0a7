// A synchronization context whose work runs on exactly one thread: the thread that pumps it.
// Code on that thread installs the context as its current one; asynchronous completions find it
// there (bindToCurrentContext, continueWhenReady) and post their continuations back, so the state
// owned by the pumping thread is never touched from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/core/unique_function.hpp"

namespace Halyard::Utils::Async {

// Nonzero 32-bit number the process gives the calling thread on first use; never reused.
std::uint32_t currentThreadId() noexcept;

// A name for the calling thread in messages and diagnostics (also set as the OS thread name,
// which the kernel truncates to 15 bytes). Threads without one are described by number.
void setCurrentThreadName(std::string name);
const std::string& currentThreadName() noexcept;

// "relay-server-loop #3", or "thread #3" for a thread without a name.
std::string describeCurrentThread();

// Receives errors the context and the schedulers catch at their boundaries: a message template,
// its named properties in order (may be empty) and the error. Wired to the structured logger.
struct LogProperty {
  std::string_view name;
  std::string_view value;
};
using ErrorLog = Core::UniqueFunction<void(std::string_view messageTemplate,
                                           std::initializer_list<LogProperty> properties,
                                           std::exception_ptr error)>;

class PumpedSynchronizationContext {
 public:
  // A callback takes one untyped state argument.
  using SendOrPostCallback = Core::UniqueFunction<void(void* state)>;
  using Action = Core::UniqueFunction<void()>;

  static constexpr std::chrono::seconds kSendTimeout{30};

  explicit PumpedSynchronizationContext(ErrorLog logger,
                                        std::chrono::milliseconds sendTimeout = kSendTimeout);
  PumpedSynchronizationContext(const PumpedSynchronizationContext&) = delete;
  PumpedSynchronizationContext& operator=(const PumpedSynchronizationContext&) = delete;
  ~PumpedSynchronizationContext();

  // The calling thread's current context, or null.
  static PumpedSynchronizationContext* Current() noexcept;

  std::uint32_t PumpThreadId() const noexcept { return pumpThreadId_.load(std::memory_order_acquire); }

  void Post(SendOrPostCallback d, void* state);
  void Post(Action d);

  // Runs the callback on the pump thread and returns once it ran; its error is raised here. After
  // a time-out the item stays queued and may run later, so the callback and its state must not
  // refer to the sender's stack.
  void Send(SendOrPostCallback d, void* state);
  void Send(Action d);

  // Binds the calling thread and runs the action with this context installed as current.
  void Start(Action action);

  // Runs the items queued at the moment of the call; returns how many ran (failed ones included).
  int Pump();

  void BindPumpThread();

 private:
  struct WorkItem {
    SendOrPostCallback callback;
    void* state;
  };

  bool isPumpThread() const noexcept { return PumpThreadId() == currentThreadId(); }
  void enqueue(SendOrPostCallback d, void* state);

  ErrorLog logger_;
  std::chrono::milliseconds sendTimeout_;
  std::mutex mutex_;
  std::deque<WorkItem> queue_;
  std::atomic<std::uint32_t> pumpThreadId_{0};
};

// Installs a context as the calling thread's current one for a scope and restores the previous.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(PumpedSynchronizationContext* context) noexcept;
  ~CurrentContextScope();
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;

 private:
  PumpedSynchronizationContext* previous_;
};

// Wraps a completion callback so that, called from any thread, it runs on the thread whose current
// context was installed when the wrapper was made (at the next pump). Without a current context it
// runs on the completing thread. Arguments are moved into the posted item.
template <typename F>
auto bindToCurrentContext(F&& continuation) {
  PumpedSynchronizationContext* context = PumpedSynchronizationContext::Current();
  auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(continuation));
  return [context, fn]<typename... A>(A&&... args) {
    if (context == nullptr) {
      (*fn)(std::forward<A>(args)...);
      return;
    }
    context->Post([fn, tuple = std::make_tuple(std::decay_t<A>(std::forward<A>(args))...)]() mutable {
      std::apply(*fn, std::move(tuple));
    });
  };
}

// Runs `continuation(future)` on the context's pump thread once the future is ready, checking it
// at each pump; a future that is already ready continues at the next pump.
template <typename T, typename F>
void continueWhenReady(PumpedSynchronizationContext& context, std::future<T> future, F&& continuation) {
  struct Waiter {
    PumpedSynchronizationContext* context;
    std::future<T> future;
    std::decay_t<F> fn;
    void operator()() {
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        fn(future);
        return;
      }
      auto self = std::make_unique<Waiter>(std::move(*this));
      PumpedSynchronizationContext* ctx = self->context;
      ctx->Post([w = std::move(self)]() { (*w)(); });
    }
  };
  context.Post([w = std::make_unique<Waiter>(Waiter{&context, std::move(future),
                                                     std::forward<F>(continuation)})]() { (*w)(); });
}

}  // namespace Halyard::Utils::Async
