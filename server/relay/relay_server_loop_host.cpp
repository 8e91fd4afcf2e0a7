#include "server/relay/relay_server_loop_host.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "native/errors.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_context.hpp"

namespace Halyard::Relay {

RelayServerLoopHost::RelayServerLoopHost(RelayServer& server, Core::Logger logger)
    : server_(server),
      logger_(logger),
      context_(errorLogFor(logger)),
      started_(startedPromise_.get_future().share()),
      finished_(finishedPromise_.get_future().share()) {}

RelayServerLoopHost::~RelayServerLoopHost() {
  // A host torn down without a stop still must not leave a running thread behind.
  if (thread_.joinable()) StopAsync();
  Dispose();
}

void RelayServerLoopHost::Start() {
  std::lock_guard lock(threadMutex_);
  if (everStarted_) throw InvalidOperationException("The relay server loop has already been started.");
  everStarted_ = true;
  // Starting from here, not from when the thread gets to the relay: a call for the loop made once
  // this returns waits for the loop instead of running beside it on the caller's thread.
  server_.BeginStarting();
  try {
    thread_ = std::thread([this] { threadBody(); });
  } catch (...) {
    server_.EndStarting(std::current_exception());
    throw;
  }
}

void RelayServerLoopHost::threadBody() {
  Utils::Async::setCurrentThreadName(kThreadName);
  const std::stop_token token = loopToken_.get_token();
  // The relay stops here, on the loop thread, after its start handler and its last tick: stop
  // handlers never run beside them.
  const auto stopServer = [this] {
    try {
      if (server_.IsRunning()) server_.Stop();
      context_.Pump();
    } catch (const std::exception& ex) {
      logger_.error(ex, "Stopping the relay server failed");
    }
  };
  // Ends the starting state once; a failure releases the work held for the loop with its error.
  bool starting = true;
  const auto endStarting = [&](std::exception_ptr failure) {
    if (!std::exchange(starting, false)) return;
    try {
      server_.EndStarting(std::move(failure));
    } catch (const std::exception& ex) {
      logger_.error(ex, "Releasing the work held for the relay server loop failed");
    }
  };
  try {
    Utils::Async::CurrentContextScope installed(&context_);
    std::future<void> start;
    context_.Start([&] { start = server_.StartAsync(token); });
    while (start.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      context_.Pump();
      if (start.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start.get();
    endStarting(nullptr);
    startedPromise_.set_value();
    server_.Run(token, [this] { context_.Pump(); });
    context_.Pump();
    stopServer();
    finishedPromise_.set_value();
  } catch (const OperationCanceledException& ex) {
    endStarting(std::current_exception());
    stopServer();
    if (token.stop_requested()) {
      logger_.information("Relay server loop cancelled during startup");
      try {
        startedPromise_.set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
      finishedPromise_.set_value();
    } else {
      logger_.error(ex, "Relay server loop faulted");
      try {
        startedPromise_.set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
      finishedPromise_.set_exception(std::current_exception());
    }
  } catch (const std::exception& ex) {
    endStarting(std::current_exception());
    stopServer();
    logger_.error(ex, "Relay server loop faulted");
    try {
      startedPromise_.set_exception(std::current_exception());
    } catch (const std::future_error&) {
    }
    finishedPromise_.set_exception(std::current_exception());
  }
}

void RelayServerLoopHost::StopAsync(std::stop_token) {
  std::lock_guard lock(threadMutex_);
  if (!thread_.joinable()) return;
  // The loop ends its tick, then stops the relay on its own thread.
  loopToken_.request_stop();
  finished_.wait();
  thread_.join();
}

bool RelayServerLoopHost::WaitEnded(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(threadMutex_);
    if (!everStarted_) return true;
  }
  return finished_.wait_for(limit) == std::future_status::ready;
}

void RelayServerLoopHost::Dispose() { disposed_ = true; }

RelayServerBackgroundService::RelayServerBackgroundService(RelayServer& server, Core::Logger logger)
    : logger_(logger), loopHost_(server, logger) {}

RelayServerBackgroundService::~RelayServerBackgroundService() {
  // The service's thread waits on the loop host, a member: both end before the members go.
  loopHost_.StopAsync();
  BackgroundService::stop({});
  loopHost_.Dispose();
}

void RelayServerBackgroundService::start(std::stop_token cancel) {
  logger_.information("Starting relay server...");
  // On the host's thread rather than the service's: once the host's start returned, work for the
  // loop waits for it, and a stop always finds the loop to end.
  loopHost_.Start();
  BackgroundService::start(cancel);
}

void RelayServerBackgroundService::execute(std::stop_token stopping) {
  std::stop_callback onStop(stopping, [this] { loopHost_.StopAsync(); });
  loopHost_.Finished().get();
}

void RelayServerBackgroundService::stop(std::stop_token cancel) {
  logger_.information("Stopping relay server...");
  loopHost_.StopAsync(cancel);
  BackgroundService::stop(cancel);
  logger_.information("Stopped relay server...");
}

}  // namespace Halyard::Relay
