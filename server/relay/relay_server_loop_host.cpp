#include "server/relay/relay_server_loop_host.hpp"

#include <chrono>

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
  thread_ = std::thread([this] { threadBody(); });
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
    startedPromise_.set_value();
    server_.Run(token, [this] { context_.Pump(); });
    context_.Pump();
    stopServer();
    finishedPromise_.set_value();
  } catch (const OperationCanceledException& ex) {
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

RelayServerBackgroundService::~RelayServerBackgroundService() { loopHost_.Dispose(); }

void RelayServerBackgroundService::execute(std::stop_token stopping) {
  // A stop may come before this thread gets here; stop() then found no loop to stop, so the loop
  // must not start, or must be stopped from here, or nobody would ever end it.
  if (stopping.stop_requested()) return;
  logger_.information("Starting relay server...");
  loopHost_.Start();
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
