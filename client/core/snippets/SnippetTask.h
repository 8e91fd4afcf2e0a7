// Multi-tick native snippets: a coroutine the runner resumes once per engine tick.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace Keel::SnippetRuntime {

// A task that observed a stop request.
class SnippetCancelled : public std::runtime_error {
 public:
  SnippetCancelled() : std::runtime_error("cancelled") {}
};

template <class T>
class SnippetTask {
 public:
  struct promise_type {
    std::optional<T> ReturnValue;
    std::exception_ptr Error;

    SnippetTask get_return_object() { return SnippetTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& value) {
      ReturnValue.emplace(std::forward<U>(value));
    }
    void unhandled_exception() noexcept { Error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  explicit SnippetTask(Handle handle) noexcept : handle_(handle) {}
  SnippetTask(SnippetTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  SnippetTask& operator=(SnippetTask&&) = delete;
  ~SnippetTask() {
    if (handle_) handle_.destroy();
  }

  // Hands the frame to its new owner.
  Handle Release() noexcept { return std::exchange(handle_, {}); }

 private:
  Handle handle_;
};

// Suspends until the next engine tick; then throws SnippetCancelled when a stop was requested. Holds
// the task's own token by address (the task's parameter outlives every wait): a temporary awaiter
// with a non-trivial member is destroyed twice by gcc 12 inside loops.
class NextTick {
 public:
  explicit NextTick(const std::stop_token& stop) noexcept : stop_(&stop) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const {
    if (stop_->stop_requested()) throw SnippetCancelled();
  }

 private:
  const std::stop_token* stop_;
};

}  // namespace Keel::SnippetRuntime
