/*
 * Ties the entity world to the relay's lifecycle through four event subscriptions: starting,
 * update, stopped and start failed. Starting binds the world to the loop thread and starts its
 * clock, and each update then runs commands, systems and pending actions in that order. Stopping
 * or a failed start fails the calls still queued, so their callers do not wait for a loop that
 * will not run them.
 */
#include "server/relay/server_ecs_update_loop.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "native/errors.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/store/ecs/command_buffer.hpp"

namespace Halyard::Relay {

namespace {
// Flattens the template and its properties into one text, such as "template name=value". That text
// is passed as the value of {Message}, so it is not itself the template. The error is rethrown
// only to reach the logger overload that takes an exception.
Utils::Async::ErrorLog schedulerLog(Core::Logger logger) {
  return [logger](std::string_view messageTemplate, std::initializer_list<Utils::Async::LogProperty> properties,
                  std::exception_ptr error) {
    std::string text(messageTemplate);
    for (const auto& p : properties) text += std::string(" ") + std::string(p.name) + "=" + std::string(p.value);
    try {
      if (error) std::rethrow_exception(error);
      logger.error("{Message}", text);
    } catch (const std::exception& ex) {
      logger.error(ex, "{Message}", text);
    }
  };
}
}  // namespace

ServerEcsUpdateLoop::ServerEcsUpdateLoop(Api::ECS::Worlds::Store& store, IRelayServer& relay,
                                         std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger,
                                         IMonotonicClock* clock)
    : store_(&store),
      commands_(store.GetCommandBuffer()),
      relay_(&relay),
      metrics_(std::move(metrics)),
      logger_(std::move(logger)),
      clock_(clock ? clock : &SystemMonotonicClock()),
      scheduler_(std::make_unique<EntityWorldScheduler>(commands_, schedulerLog(logger_))),
      interned_(std::make_unique<ServerInternedStringIndex>(ServerInternedStringIndex::ServerCapacity, logger_)) {
  commands_->ReuseBuffer = true;
  // From the moment the relay's loop thread is being started until it binds this scheduler (a
  // player may connect once the socket is open; a host's caller may call at once), calls wait for
  // the loop instead of running on the caller's thread beside it.
  scheduler_->QueueWhileUnbound([relay = relay_] { return relay->IsStarting() || relay->IsRunning(); });
  lastGroupRun_ = nowTicks();
  // The handler runs to its end before the future is returned, so the future is already complete.
  // An exception travels to the relay inside it instead of escaping the callback.
  startingToken_ = relay_->OnServerStarting.Subscribe([this](IRelayServerNetworkThreadContext&, std::stop_token) {
    std::promise<void> done;
    try {
      OnServerStartingHandler();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    return done.get_future();
  });
  updateToken_ = relay_->OnServerUpdate.Subscribe([this](IRelayServerNetworkThreadContext&) { OnServerUpdateHandler(); });
  stoppedToken_ = relay_->OnServerStopped.Subscribe([this](IRelayServerNetworkThreadContext&) { OnServerStoppedHandler(); });
  startFailedToken_ = relay_->OnServerStartFailed.Subscribe(
      [this](IRelayServerNetworkThreadContext&, std::exception_ptr error) { OnServerStartFailedHandler(error); });
}

ServerEcsUpdateLoop::~ServerEcsUpdateLoop() { Dispose(); }

void ServerEcsUpdateLoop::Dispose() {
  // A zero token marks the subscriptions as released, which lets the destructor call this again
  // after an explicit Dispose.
  if (stoppedToken_ == 0) return;
  relay_->OnServerStartFailed.Unsubscribe(startFailedToken_);
  relay_->OnServerStopped.Unsubscribe(stoppedToken_);
  relay_->OnServerUpdate.Unsubscribe(updateToken_);
  relay_->OnServerStarting.Unsubscribe(startingToken_);
  stoppedToken_ = updateToken_ = startingToken_ = startFailedToken_ = 0;
}

// Ticks are 100 ns, so 2,000,000 ns give 20,000 ticks, exactly the minimum group interval.
std::int64_t ServerEcsUpdateLoop::nowTicks() const { return clock_->NowNs() / 100; }

void ServerEcsUpdateLoop::OnServerStartingHandler() {
  scheduler_->BindOwnerThread();
  store_->SetOwnerThread(std::this_thread::get_id());
  if (!binding_) binding_ = std::make_unique<InternedStringIndexBinding>(interned_.get());
  const std::int64_t now = nowTicks();
  if (!clockRunning_) {
    clockRunning_ = true;
    clockStartedAt_ = now;
  }
  // Restarting the interval here keeps the time before this start out of the first delta.
  lastGroupRun_ = now;
}

void ServerEcsUpdateLoop::OnServerUpdateHandler() {
  // Playback comes first so that the systems below see the recorded changes.
  if (commands_->HasCommands()) commands_->Playback();
  const std::int64_t now = nowTicks();
  const std::int64_t elapsed = now - lastGroupRun_;
  // A skipped step leaves lastGroupRun_ alone, so its time goes into the next delta. With relay
  // ticks 1.5 ms apart, 15,000 ticks skip the group and 30,000 run it with a delta of 0.003 s.
  if (elapsed >= MinGroupIntervalTicks) {
    lastGroupRun_ = now;
    // Total running time without the stopped stretches: 50,000,000 accumulated ticks plus
    // 20,000,000 since the last start give 7 s.
    const std::int64_t running = clockAccumulated_ + (clockRunning_ ? now - clockStartedAt_ : 0);
    const Ecs::UpdateTick tick{static_cast<float>(static_cast<double>(elapsed) / 10'000'000.0),
                               static_cast<float>(static_cast<double>(running) / 10'000'000.0)};
    const auto record = [&] {
      if (metrics_) metrics_->RecordEcsUpdate(nowTicks() - now);
    };
    try {
      store_->RootGroup().Update(tick);
    } catch (const std::exception& ex) {
      // The core groups guard themselves; this catches any other root member, so that the pending
      // actions below (connects, disconnects, deltas) still run.
      logger_.error(ex, "The system root's update failed; the loop goes on");
    }
    // Placed after the catch so that a run that failed is timed too. The time counts from `now`,
    // which excludes the command playback.
    record();
#ifndef NDEBUG
    checkIndexedValues();
#endif
  }
  scheduler_->Update();
}

void ServerEcsUpdateLoop::checkIndexedValues() {
  // Debug builds only: a pass over every indexed column per step.
  std::string stale = store_->GetEntityStore().FindStaleIndexEntry();
  // The same entry is logged once while it persists. An empty result clears the memory, so a later
  // return is logged again.
  if (!stale.empty() && stale != lastStaleIndexEntry_) logger_.error("{Fault}", stale);
  lastStaleIndexEntry_ = std::move(stale);
}

void ServerEcsUpdateLoop::OnServerStoppedHandler() {
  if (clockRunning_) {
    // Banks the finished stretch, so the world clock resumes from this total after a restart.
    clockAccumulated_ += nowTicks() - clockStartedAt_;
    clockRunning_ = false;
  }
  scheduler_->UnbindOwnerThread();
  // What came after the last step would wait for a loop that no longer runs.
  releaseQueued("The relay server stopped before the call queued for its loop ran.");
  binding_.reset();
}

void ServerEcsUpdateLoop::OnServerStartFailedHandler(std::exception_ptr error) {
  // This text stays when the error is null or not a std::exception.
  std::string reason = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    reason = ex.what();
  } catch (...) {
  }
  releaseQueued("The relay server failed to start before the call queued for its loop ran: " + reason);
}

void ServerEcsUpdateLoop::releaseQueued(const std::string& reason) {
  const std::size_t failed = scheduler_->FailQueued(std::make_exception_ptr(InvalidOperationException(reason)));
  if (failed > 0) logger_.information("{Count} call(s) queued for the relay loop did not run: {Reason}", failed, reason);
}

}  // namespace Halyard::Relay
