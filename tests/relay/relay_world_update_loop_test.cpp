// The entity-world step on a clock the test moves: the 2 ms gate of the root group, the tick it
// hands the systems, what runs on every step regardless, the duration it records and what a failing
// group skips.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "native/errors.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "tests/relay/sync_relay_world.hpp"

namespace Halyard::Relay {
namespace {

constexpr std::int64_t kMs = 1'000'000;  // ns

class ManualClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t ms) override { now += ms * kMs; }
  void SpinWait(int) override {}
  std::int64_t now = 1'000 * kMs;
};

class SilentRelay final : public IRelayServer {
 public:
  void SendToOne(PlayerId, std::span<const std::uint8_t>, DeliveryMethod) override {}
  void SendToAll(std::span<const PlayerId>, std::span<const std::uint8_t>, DeliveryMethod) override {}
  void SendToAllExcept(std::span<const PlayerId>, PlayerId, std::span<const std::uint8_t>, DeliveryMethod) override {}
  void RecordEgress(std::span<const std::uint8_t>, std::int32_t) override {}
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod) const override { return std::nullopt; }
  WireCounters ReadWireCounters() const override { return {}; }
  void KickPlayer(const Core::Guid&, DisconnectedReason) override {}
  void AddServerRpcMessageHandler(RelayMessageCode, ServerRpcHandlerRef) override {}
  void RemoveServerRpcMessageHandler(RelayMessageCode, const ServerRpcHandlerRef&) override {}
  std::uint64_t AddMessageHandler(RelayMessageCode, RelayMessageHandler) override { return 0; }
  bool RemoveMessageHandler(RelayMessageCode, std::uint64_t) override { return false; }
};

// Records the ticks it is run with; can take time on the test clock or fail.
class TickRecorder final : public Ecs::BaseSystem {
 public:
  explicit TickRecorder(ManualClock& clock) : BaseSystem("TickRecorder"), clock_(&clock) {}
  void OnUpdateGroup() override {
    ticks.push_back(Tick());
    clock_->now += takesNs;
    if (fails) throw std::runtime_error("system failed");
  }
  std::vector<Ecs::UpdateTick> ticks;
  std::int64_t takesNs = 0;
  bool fails = false;

 private:
  ManualClock* clock_;
};

class UpdateLoop : public ::testing::Test {
 protected:
  UpdateLoop()
      : schema((RelayWorldTest::useRelaySchema(), 0)),
        sink(std::make_shared<Core::TestLogSink>()),
        logger(RelayWorldTest::testLogger(sink)),
        store(entities, logger),
        metrics(std::make_shared<NetworkMetricsCollector>()),
        loop(store, relay, metrics, logger, &clock),
        recorder(std::make_shared<TickRecorder>(clock)) {
    store.RootGroup().Add(recorder);
  }
  ~UpdateLoop() override { loop.OnServerStoppedHandler(); }

  void advanceMs(double ms) { clock.now += static_cast<std::int64_t>(ms * kMs); }
  // Queued from another thread: on the owner thread a call would run at once.
  void queue(bool& ran) {
    std::thread([&] { loop.Scheduler().Schedule([&ran](Ecs::CommandBuffer*) { ran = true; }); }).join();
  }
  // One step with a queued pending action and a queued entity creation; true when both ran.
  bool stepRunsTheRest() {
    bool pendingRan = false;
    queue(pendingRan);
    // The loop's own buffer: the scheduler hands it to every queued call.
    const std::int32_t id = loop.Scheduler().Context()->CreateEntity();
    try {
      loop.OnServerUpdateHandler();
    } catch (...) {
    }
    Ecs::Entity created;
    return pendingRan && entities.TryGetEntityById(id, created);
  }

  int schema;
  std::shared_ptr<Core::TestLogSink> sink;
  Core::Logger logger;
  ManualClock clock;
  SilentRelay relay;
  Ecs::EntityStore entities;
  Api::ECS::Worlds::Store store;
  std::shared_ptr<NetworkMetricsCollector> metrics;
  ServerEcsUpdateLoop loop;
  std::shared_ptr<TickRecorder> recorder;
};

TEST_F(UpdateLoop, GroupRunsOnlyOnceTwoMillisecondsPassedSinceItsLastRun) {
  loop.OnServerStartingHandler();
  // Milliseconds since the previous step, and whether the group runs in this step.
  const struct {
    double sinceLastStepMs;
    bool groupRuns;
  } steps[] = {
      {1.0, false},     // 1 ms after the start: too soon
      {0.9999, false},  // 1.9999 ms since the start
      {0.0001, true},   // exactly 2 ms
      {10.0, true},     // the relay's period
      {1.5, false},     // two steps less than 2 ms apart
      {0.4, false},
      {0.1, true},      // 2 ms since the last run, counted from the run and not from the last step
  };
  std::size_t runs = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    advanceMs(steps[i].sinceLastStepMs);
    EXPECT_TRUE(stepRunsTheRest()) << "step " << i << ": command buffer and pending actions run on every step";
    if (steps[i].groupRuns) ++runs;
    EXPECT_EQ(recorder->ticks.size(), runs) << "step " << i;
  }
  EXPECT_EQ(metrics->EcsUpdates(), runs);
}

TEST_F(UpdateLoop, TickCarriesTheTimeSinceTheLastRunAndTheWorldsRunningTime) {
  loop.OnServerStartingHandler();
  for (int i = 0; i < 3; ++i) {
    advanceMs(10);
    loop.OnServerUpdateHandler();
  }
  ASSERT_EQ(recorder->ticks.size(), 3u);
  EXPECT_FLOAT_EQ(recorder->ticks[0].deltaTime, 0.01f);
  EXPECT_FLOAT_EQ(recorder->ticks[2].deltaTime, 0.01f);
  EXPECT_FLOAT_EQ(recorder->ticks[2].time, 0.03f);

  // The world's clock stands still while the server is stopped and goes on from where it stood.
  loop.OnServerStoppedHandler();
  advanceMs(500);
  loop.OnServerStartingHandler();
  advanceMs(10);
  loop.OnServerUpdateHandler();
  ASSERT_EQ(recorder->ticks.size(), 4u);
  EXPECT_FLOAT_EQ(recorder->ticks[3].deltaTime, 0.01f) << "the restart resets the gate";
  EXPECT_FLOAT_EQ(recorder->ticks[3].time, 0.04f);
}

TEST_F(UpdateLoop, GroupDurationIsRecordedEvenWhenTheGroupFailsAndTheStepGoesOn) {
  loop.OnServerStartingHandler();
  recorder->takesNs = 1'500'000;  // 1.5 ms
  advanceMs(10);
  loop.OnServerUpdateHandler();
  EXPECT_EQ(metrics->EcsUpdates(), 1u);
  EXPECT_EQ(metrics->EcsUpdateMaxMicros(), 1500u);

  // A failing group is logged and contained: its time still counts and the pending actions of the
  // same step (connects, disconnects, deltas) still run.
  recorder->fails = true;
  recorder->takesNs = 3'000'000;
  bool pendingRan = false;
  queue(pendingRan);
  advanceMs(10);
  EXPECT_NO_THROW(loop.OnServerUpdateHandler());
  EXPECT_EQ(metrics->EcsUpdates(), 2u);
  EXPECT_EQ(metrics->EcsUpdateMaxMicros(), 3000u);
  EXPECT_TRUE(pendingRan);
  bool failureLogged = false;
  for (const auto& e : sink->events()) failureLogged = failureLogged || e.level == Core::LogLevel::Error;
  EXPECT_TRUE(failureLogged);
}

TEST_F(UpdateLoop, AfterTheServerStoppedASynchronousRunExecutesOnTheCallingThread) {
  std::thread::id loopThread;
  std::thread owner([&] {
    loopThread = std::this_thread::get_id();
    loop.OnServerStartingHandler();
    advanceMs(10);
    loop.OnServerUpdateHandler();
    loop.OnServerStoppedHandler();
  });
  owner.join();
  const std::thread::id ranOn =
      loop.Scheduler().RunSynchronously(1000, [](Ecs::CommandBuffer*) { return std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_NE(ranOn, loopThread);
}

TEST_F(UpdateLoop, CallsStillQueuedWhenTheServerStopsOrItsStartFailsFailWithTheReason) {
  // The loop that was to run them is gone or never came: they fail at once instead of waiting.
  const struct {
    bool startFailed;
    const char* reason;
  } cases[] = {
      {false, "The relay server stopped before the call queued for its loop ran."},
      {true, "The relay server failed to start before the call queued for its loop ran: no socket"},
  };
  for (const auto& c : cases) {
    std::promise<void> bound, queued;
    std::thread owner([&] {
      loop.OnServerStartingHandler();
      bound.set_value();
      queued.get_future().wait();
      if (c.startFailed) {
        loop.OnServerStartFailedHandler(std::make_exception_ptr(InvalidOperationException("no socket")));
      }
      loop.OnServerStoppedHandler();
    });
    bound.get_future().wait();
    bool ran = false;
    auto task = loop.Scheduler().ScheduleTask([&ran](Ecs::CommandBuffer*) { ran = true; });
    queued.set_value();
    try {
      loop.Scheduler().WaitForCompletion(task, 20'000);
      ADD_FAILURE() << "the queued call ran";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
    owner.join();
    EXPECT_FALSE(ran);
    std::size_t lines = 0;
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      lines += m.find("1 call(s) queued for the relay loop did not run") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    sink->clear();
  }
}

}  // namespace
}  // namespace Halyard::Relay
