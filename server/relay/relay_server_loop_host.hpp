// The relay's own thread, "relay-server-loop", with a pumped synchronization context installed:
// the relay starts there (its starting handlers continue there), runs its 10 ms loop there and
// everything queued for the loop thread runs there. RelayServerBackgroundService is the hosted
// service, registered last, through which the host starts and stops it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "server/core/host/hosted_service.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/pumped_synchronization_context.hpp"

namespace Halyard::Relay {

class RelayServer;

class RelayServerLoopHost {
 public:
  static constexpr const char* kThreadName = "relay-server-loop";

  RelayServerLoopHost(RelayServer& server, Core::Logger logger);
  ~RelayServerLoopHost();
  RelayServerLoopHost(const RelayServerLoopHost&) = delete;
  RelayServerLoopHost& operator=(const RelayServerLoopHost&) = delete;

  // Starts the loop thread; a second call raises InvalidOperationException. The relay counts as
  // starting from here (IsStarting), so work for the loop made after this returns runs there; a
  // failed start releases that work with its error.
  void Start();
  // Cancels the loop, stops the relay on the calling thread, waits for the loop's end (its failure
  // is not raised here) and joins the thread. Returns at once when never started.
  void StopAsync(std::stop_token token = {});
  void Dispose();

  // Completes once the relay has started; fails with the start's error.
  std::shared_future<void> Started() const { return started_; }
  // Completes when the loop ended; fails with the error that ended it.
  std::shared_future<void> Finished() const { return finished_; }
  // Whether the loop thread is done with the entity world: never started, or ended within `limit`.
  bool WaitEnded(std::chrono::milliseconds limit);

 private:
  void threadBody();

  RelayServer& server_;
  Core::Logger logger_;
  std::stop_source loopToken_;
  Utils::Async::PumpedSynchronizationContext context_;
  std::promise<void> startedPromise_;
  std::promise<void> finishedPromise_;
  std::shared_future<void> started_;
  std::shared_future<void> finished_;
  std::mutex threadMutex_;
  std::thread thread_;
  bool everStarted_ = false;
  bool disposed_ = false;
};

class RelayServerBackgroundService final : public Core::Hosting::BackgroundService {
 public:
  RelayServerBackgroundService(RelayServer& server, Core::Logger logger);
  ~RelayServerBackgroundService() override;

  // Starts the loop host, then the service's thread, which waits for the loop's end.
  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  std::string name() const override { return "RelayServerBackgroundService"; }
  RelayServerLoopHost& LoopHost() noexcept { return loopHost_; }

 protected:
  // Waits for the loop's end; a failed loop fails the service (and the host).
  void execute(std::stop_token stopping) override;

 private:
  Core::Logger logger_;
  RelayServerLoopHost loopHost_;
};

}  // namespace Halyard::Relay
