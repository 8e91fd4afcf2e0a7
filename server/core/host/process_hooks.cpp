/*
 * Keeps process-wide callbacks for exit, termination and unobserved failures, and finds the
 * program's folder. Subscribing stores a callback under a fresh id, and the returned Subscription
 * erases it by that id. The first exit subscription installs an atexit handler and the first
 * unhandled-exception subscription a terminate handler. When an event comes, the matching
 * callbacks are copied under the mutex and run without it, in order of subscription, and what one
 * of them throws is dropped so that the next still runs.
 */
#include "server/core/host/process_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Halyard::Core::Hosting {
namespace {

enum class Kind { Exit, Unhandled, Unobserved };

struct HookState {
  std::mutex mutex;
  // Starts at 1 because id 0 marks an empty Subscription. Both maps draw from this counter, so an
  // id is found in at most one of them.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::pair<Kind, std::function<void(int)>>> exitHooks;
  std::map<std::uint64_t, std::pair<Kind, std::function<void(std::exception_ptr)>>> failureHooks;
  bool atexitInstalled = false;
  bool terminateInstalled = false;
  std::terminate_handler previousTerminate = nullptr;
  std::atomic<bool> exited{false};
};

HookState& hooks() {
  static HookState* s = new HookState();  // used from atexit and terminate: never destroyed
  return *s;
}

std::atomic<int> gExitCode{0};

// Callbacks run from a copy, outside the lock, so they can subscribe or reset a Subscription
// without blocking on the mutex.
void runFailureHooks(Kind kind, std::exception_ptr failure) {
  std::vector<std::function<void(std::exception_ptr)>> callbacks;
  {
    std::lock_guard lock(hooks().mutex);
    for (const auto& [id, hook] : hooks().failureHooks) {
      if (hook.first == kind) callbacks.push_back(hook.second);
    }
  }
  for (const auto& callback : callbacks) {
    try {
      callback(failure);
    } catch (...) {
    }
  }
}

void onTerminate() {
  // The exception is null when std::terminate was reached with none in flight.
  runFailureHooks(Kind::Unhandled, std::current_exception());
  const std::terminate_handler previous = hooks().previousTerminate;
  // The comparison guards against endless recursion; abort() below covers a previous handler that
  // returns.
  if (previous != nullptr && previous != onTerminate) previous();
  std::abort();
}

extern "C" void onExit() { ProcessHooks::runProcessExit(); }

}  // namespace

std::filesystem::path programDirectory() {
  std::error_code ec;
  // On Linux this link points at the running binary. The error_code overloads report failure
  // without throwing; if the working directory cannot be read either, the result is an empty path.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return std::filesystem::current_path(ec);
}

ProcessHooks::Subscription& ProcessHooks::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far before taking over the other id. The source is then zeroed,
    // so that one handle alone unregisters it.
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void ProcessHooks::Subscription::reset() {
  if (id_ == 0) return;
  std::lock_guard lock(hooks().mutex);
  hooks().exitHooks.erase(id_);
  // The id does not tell which map it belongs to; erasing a missing key does nothing.
  hooks().failureHooks.erase(id_);
  id_ = 0;
}

void ProcessHooks::setExitCode(int code) noexcept { gExitCode = code; }
int ProcessHooks::exitCode() noexcept { return gExitCode; }

void ProcessHooks::exitProcess(int code) {
  // Stored first, because the exit hooks are handed exitCode() while std::exit runs.
  setExitCode(code);
  std::exit(code);
}

ProcessHooks::Subscription ProcessHooks::onProcessExit(std::function<void(int)> callback) {
  HookState& s = hooks();
  std::lock_guard lock(s.mutex);
  if (!s.atexitInstalled) {
    // Exit handlers run in reverse order of registration, mixed with static destructors: statics
    // completed before this first subscription are still alive when the hooks run.
    std::atexit(onExit);
    s.atexitInstalled = true;
  }
  const auto id = s.nextId++;
  s.exitHooks.emplace(id, std::make_pair(Kind::Exit, std::move(callback)));
  return Subscription(id);
}

ProcessHooks::Subscription ProcessHooks::onUnhandledException(std::function<void(std::exception_ptr)> callback) {
  HookState& s = hooks();
  std::lock_guard lock(s.mutex);
  if (!s.terminateInstalled) {
    s.previousTerminate = std::set_terminate(onTerminate);
    s.terminateInstalled = true;
  }
  const auto id = s.nextId++;
  s.failureHooks.emplace(id, std::make_pair(Kind::Unhandled, std::move(callback)));
  return Subscription(id);
}

ProcessHooks::Subscription ProcessHooks::onUnobservedFailure(std::function<void(std::exception_ptr)> callback) {
  HookState& s = hooks();
  std::lock_guard lock(s.mutex);
  const auto id = s.nextId++;
  s.failureHooks.emplace(id, std::make_pair(Kind::Unobserved, std::move(callback)));
  return Subscription(id);
}

void ProcessHooks::reportUnobservedFailure(std::exception_ptr failure) {
  runFailureHooks(Kind::Unobserved, std::move(failure));
}

void ProcessHooks::runProcessExit() {
  HookState& s = hooks();
  // The first caller wins, be it the atexit handler or a direct call; hooks subscribed after the
  // copy below are not run.
  if (s.exited.exchange(true)) return;
  std::vector<std::function<void(int)>> callbacks;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, hook] : s.exitHooks) callbacks.push_back(hook.second);
  }
  const int code = exitCode();
  for (const auto& callback : callbacks) {
    try {
      callback(code);
    } catch (...) {
    }
  }
}

}  // namespace Halyard::Core::Hosting
