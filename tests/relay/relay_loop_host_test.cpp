/*
 * Runs a real relay server under its loop host and checks which thread the work lands on, how
 * starting and stopping are ordered, and how failures surface. The starting handlers must complete
 * before the first tick; update, queued and stop work then runs on the loop's own thread. A
 * failing tick is logged and the loop goes on, while a failing starting handler ends it and comes
 * out of Finished() and Started(). The remaining tests stop a host that was never started and race
 * a service's stop against its start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native/errors.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "tests/relay/relay_server_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::Testing;

namespace {

// A relay built like the fixture's, but started by the loop host on its own thread.
class LoopHostFixture : public RelayServerFixture {
 protected:
  // Unlike the base version, it neither subscribes the event log nor calls StartAsync: starting is
  // the host's work here. The base TearDown still disposes the server and checks the log.
  void SetUp() override {
    sink = std::make_shared<Core::TestLogSink>();
    logger = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Debug).writeTo(sink).createLogger();
    tickets = std::make_shared<ConnectionTicketStore>(logger);
    peers = std::make_shared<PeerManager>(logger);
    counters = std::make_shared<PublishedEntityCounters>();
    ownership = std::make_shared<MapOwnership>();
    metrics = std::make_shared<NetworkMetricsCollector>();
    RelayServerSettings settings;
    settings.BindIPv4 = "127.0.0.1";
    settings.BindIPv6 = "::1";
    server = std::make_unique<RelayServer>(0, counters, peers, tickets, ownership, metrics, logger, false,
                                           std::move(settings));
  }
};

}  // namespace

TEST_F(LoopHostFixture, StartsRunsOnItsThreadAndStops) {
  std::atomic<int> ticks{0};
  std::atomic<bool> tickOnLoopThread{true};
  std::promise<void> release;
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto note = [&](std::string s) {
    std::lock_guard lock(orderMutex);
    order.push_back(std::move(s));
  };
  server->OnServerStarting.Subscribe([&](auto&, std::stop_token) {
    note("starting on " + Utils::Async::currentThreadName());
    // The returned future stays unready until the test sets release, which holds the loop in its
    // starting phase. get_future() may be called once per promise, so the handler is good for a
    // single start.
    return std::async(std::launch::async, [f = release.get_future().share()] { f.wait(); });
  });
  server->OnServerStarted.Subscribe([&](auto&) { note("started on " + Utils::Async::currentThreadName()); });
  // The stop handlers run on the loop thread, after its last tick, never beside it.
  server->OnServerStopped.Subscribe([&](auto&) { note("stopped on " + Utils::Async::currentThreadName()); });
  // Needs no atomic, since just the update handler touches it, on the loop thread.
  bool failOnce = true;
  server->OnServerUpdate.Subscribe([&](auto&) {
    if (Utils::Async::currentThreadName() != RelayServerLoopHost::kThreadName) tickOnLoopThread = false;
    ++ticks;
    if (failOnce) {
      failOnce = false;
      throw InvalidOperationException("tick failed");
    }
  });

  RelayServerLoopHost host(*server, logger);
  host.Start();
  EXPECT_THROW(host.Start(), InvalidOperationException);
  // Gives a loop that wrongly skipped the wait time to tick. A slow machine can only let the check
  // pass, not fail it.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0) << "the loop waits for the starting handlers";
  release.set_value();
  host.Started().get();

  // Work queued from another thread runs on the loop thread.
  std::promise<std::string> ranOn;
  server->Queue().Schedule([&](IRelayServerNetworkThreadContext*) { ranOn.set_value(Utils::Async::currentThreadName()); });
  EXPECT_EQ(ranOn.get_future().get(), RelayServerLoopHost::kThreadName);
  // The throwing tick counts too, as ticks goes up before the throw; reaching 5 therefore proves
  // that ticks followed the failure.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (ticks.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), 5);
  EXPECT_GE(metrics->LoopTicks(), 5u);

  host.StopAsync();
  host.Finished().get();
  EXPECT_TRUE(tickOnLoopThread.load());
  EXPECT_FALSE(server->IsRunning());
  EXPECT_EQ(order, (std::vector<std::string>{"starting on relay-server-loop", "started on relay-server-loop",
                                              "stopped on relay-server-loop"}));
  // One failing tick, one line; later ticks ran.
  expectLog("Unhandled exception in server polling thread");
  int failures = 0;
  for (const auto& m : sink->messages()) failures += m == "Unhandled exception in server polling thread";
  EXPECT_EQ(failures, 1);
}

TEST_F(LoopHostFixture, AStartingHandlerThatThrowsFaultsTheLoop) {
  server->OnServerStarting.Subscribe([](auto&, std::stop_token) -> std::future<void> {
    return std::async(std::launch::async, [] { throw InvalidOperationException("seed failed"); });
  });
  bool started = false;
  server->OnServerStarted.Subscribe([&](auto&) { started = true; });
  RelayServerLoopHost host(*server, logger);
  host.Start();
  EXPECT_THROW(host.Finished().get(), InvalidOperationException);
  EXPECT_THROW(host.Started().get(), InvalidOperationException);
  EXPECT_FALSE(started);
  EXPECT_TRUE(logged("Relay server loop faulted"));
  // rfind with position 0 matches only at the start of the line, so npos means the line does not
  // begin with this text.
  for (const auto& m : sink->messages()) EXPECT_EQ(m.rfind("Running server", 0), std::string::npos) << m;
  host.StopAsync();
}

TEST_F(LoopHostFixture, StoppingAHostThatNeverStartedReturnsAtOnce) {
  RelayServerLoopHost host(*server, logger);
  host.StopAsync();
  EXPECT_TRUE(sink->messages().empty() || !logged("Stopping Relay server on port 0"));
}

TEST_F(LoopHostFixture, ABackgroundServiceStoppedRightAfterItsStartEndsItsLoop) {
  // The host may stop the service before its thread has started the loop; whichever comes first,
  // the stop must end the loop instead of waiting out the shutdown time-out.
  for (int round = 0; round < 20; ++round) {
    // Each round needs an unstarted server and an empty sink. The previous round's service is
    // already destroyed here, so no reference to the old server is left.
    SetUp();
    RelayServerBackgroundService service(*server, logger);
    std::stop_source never;
    service.start(never.get_token());
    // Even rounds stop at once; odd rounds wait 1, 3, up to 19 ms, so that the stop lands at
    // different points of the start.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    service.stop(never.get_token());  // waits for the service's thread; without the fix, forever
    EXPECT_FALSE(logged("did not stop in time"));
  }
}
