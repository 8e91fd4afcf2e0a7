// The network metrics: what each record call counts, how a sample closes the window (wire deltas,
// loop timing and its histogram, per-code and per-component entries), the history ring, the live
// subscribers, the component labels, and the sampler's loop (a failed sample does not end it).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "native/errors.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/network_metrics_sampler.hpp"

namespace Halyard::Relay {
namespace {

// Time stands still until a test sets it, so a window's length is exact: storing 1'500'000'000 ns
// before the first sample gives a duration of 1.5 s. The value is atomic because a sampler thread
// may read it while the test thread runs.
class FixedClock final : public Core::ITimeProvider {
 public:
  std::int64_t GetTimestampNs() const override { return now.load(); }
  std::chrono::system_clock::time_point GetUtcNow() const override { return std::chrono::system_clock::time_point{}; }
  mutable std::atomic<std::int64_t> now{0};
};

// Builds the label from the id alone (7 gives "C7"), so the expected component entries need no
// component registry.
class IdLabels final : public IComponentNameResolver {
 public:
  std::string Resolve(std::uint8_t id) const override { return "C" + std::to_string(id); }
};

// Members initialize in declaration order, and each later one uses earlier ones: the logger writes
// to the sink, and the collector takes the clock and the logger. Keep that order when adding
// members.
struct CollectorFixture : ::testing::Test {
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = [&] {
    Core::LoggerConfiguration config;
    config.minimumLevel(Core::LogLevel::Verbose).writeTo(sink);
    return config.createLogger();
  }();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  // The last two arguments are the history capacity (300 samples) and the queue length of each
  // subscriber (64 samples); the history and subscriber tests count on both numbers.
  NetworkMetricsCollector collector{std::make_shared<IdLabels>(), clock, logger, 300, 64};

  // Byte 0 is the message code and byte 5 the component id, so a size of 5 ends just before the id
  // and a size of 6 is the shortest that carries one. The size must be at least 1, since byte 0 is
  // written unconditionally.
  std::vector<std::uint8_t> delta(std::size_t size, std::uint8_t component = 7) {
    std::vector<std::uint8_t> m(size, 0);
    m[0] = 250;
    if (size > 5) m[5] = component;
    return m;
  }
};

TEST_F(CollectorFixture, RecordsPerCodeAndPerComponent) {
  // Filled with 3 throughout, so the first byte makes it code 3.
  const std::vector<std::uint8_t> rpc(300, 3);
  collector.RecordIngress(delta(5));    // too short for a component id: per code only
  collector.RecordIngress(delta(6));    // also under component 7
  collector.RecordEgress(delta(10), 3);  // 3 recipients: 3 messages, 30 bytes
  collector.RecordEgress(rpc, 0);       // nobody reached: nothing
  collector.RecordEgress(rpc, 2);
  collector.RecordIngress({});          // empty: a warning and nothing else

  const auto sample = collector.Sample({});
  ASSERT_EQ(sample->ByCode->size(), 2u);
  EXPECT_EQ((*sample->ByCode)[0], (NetworkMetricsCodeEntry{"ClientRpc(3)", 0, 0, 600, 2}));
  // In: 5 + 6 = 11 bytes in 2 messages. Out: 10 bytes to 3 recipients, so 30 bytes in 3 messages.
  EXPECT_EQ((*sample->ByCode)[1], (NetworkMetricsCodeEntry{"EcsDelta", 11, 2, 30, 3}));
  ASSERT_EQ(sample->ByComponent->size(), 1u);
  // The 5-byte delta is missing here, which leaves 6 bytes in 1 message coming in. Amplification
  // is bytes out over bytes in: 30 / 6 = 5.
  EXPECT_EQ((*sample->ByComponent)[0], (NetworkMetricsComponentEntry{"C7", 7, 6, 1, 30, 3}));
  EXPECT_EQ((*sample->ByComponent)[0].Amplification(), 5.0);

  const auto messages = sink->messages(Core::LogRenderStyle::LiteralJson);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Ignoring ECS delta payload of 5 byte(s): too short to carry a component id");
  EXPECT_EQ(messages[1], "Ignoring empty relay payload while recording network metrics");

  // The window was reset.
  EXPECT_TRUE(collector.Sample({})->ByCode->empty());
}

TEST_F(CollectorFixture, LoopTimingAndPercentiles) {
  // Durations are passed in units of 100 ns: 100 units are 10 µs, or 0.01 ms. With 100 equal
  // values, the mean, the percentiles and the maximum must all agree.
  for (int i = 0; i < 100; ++i) collector.RecordEcsUpdate(100);  // 10 µs
  collector.RecordLoopTick();
  auto loop = collector.Sample({})->Loop;
  EXPECT_EQ(loop.LoopTicks, 1);
  EXPECT_EQ(loop.EcsUpdates, 100);
  for (double v : {loop.EcsMeanMs, loop.EcsP50Ms, loop.EcsP99Ms, loop.EcsMaxMs}) EXPECT_DOUBLE_EQ(v, 0.01);

  // 25 ms saturates the histogram at 20 ms; the maximum keeps the truth. A negative duration is
  // counted but enters no timing.
  collector.RecordEcsUpdate(250'000);
  collector.RecordEcsUpdate(-10);
  loop = collector.Sample({})->Loop;
  // Both calls count as updates, but the mean below divides by the one valid duration: 25 / 1, not
  // 25 / 2.
  EXPECT_EQ(loop.EcsUpdates, 2);
  EXPECT_DOUBLE_EQ(loop.EcsP50Ms, 20.0);
  EXPECT_DOUBLE_EQ(loop.EcsMaxMs, 25.0);
  EXPECT_DOUBLE_EQ(loop.EcsMeanMs, 25.0);
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->events()[0].level, Core::LogLevel::Error);
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson)[0], "Negative ECS update duration -0.001 ms recorded; ignoring the sample");

  // No call was recorded since the last sample, so a window without updates must give plain
  // default values.
  loop = collector.Sample({})->Loop;
  EXPECT_EQ(loop, NetworkMetricsLoopSample{});
}

TEST_F(CollectorFixture, WireDeltasFromTheFirstBaseline) {
  clock->now = 1'500'000'000;
  // The first sample has nothing to subtract from, so it only sets the baseline and its deltas are
  // zero. The sixth value is no running total: it is reported as it stands, here 4.
  auto first = collector.Sample({1000, 2000, 10, 20, 1, 4});
  EXPECT_EQ(first->Wire, (NetworkMetricsWireSample{0, 0, 0, 0, 0, 4}));
  EXPECT_DOUBLE_EQ(first->DurationSeconds, 1.5);
  auto second = collector.Sample({2000, 2500, 20, 25, 0, 3});
  // Deltas against the first sample: 2000 - 1000, 2500 - 2000, 20 - 10 and 25 - 20. The fifth
  // counter fell from 1 to 0 and is held at zero instead of going negative.
  EXPECT_EQ(second->Wire, (NetworkMetricsWireSample{1000, 500, 10, 5, 0, 3}));
  // The estimate adds 28 bytes for each of the 10 packets in: 1000 + 280 = 1280.
  EXPECT_EQ(second->Wire.EstimatedLinkInBytes(), 1280);
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "Wire counter PacketLoss went backwards (0 < 1); reporting zero for this window");
  // The lower value is the new baseline.
  EXPECT_EQ(collector.Sample({2000, 2500, 20, 25, 2, 3})->Wire.PacketLoss, 2);
}

TEST(NetworkMetricsCollector, CodeLabelsAndCapacities) {
  // The pairs sit on both sides of each range's edge: 149 and 150 part client from server calls,
  // 242 and 243 part server calls from the codes with names of their own.
  const std::pair<int, const char*> labels[] = {{0, "ClientRpc(0)"},     {149, "ClientRpc(149)"},
                                                {150, "ServerRpc(150)"}, {242, "ServerRpc(242)"},
                                                {243, "EcsInternedStrings"}, {250, "EcsDelta"},
                                                {255, "HandshakeConnected"}};
  for (const auto& [code, label] : labels) EXPECT_EQ(NetworkMetricsCollector::DescribeCode(static_cast<std::uint8_t>(code)), label);

  // Caught by hand because the parameter name is checked too. Each case keeps the other capacity
  // valid, so only the zero can be the cause.
  try {
    NetworkMetricsCollector bad(nullptr, nullptr, {}, 0, 64);
    FAIL();
  } catch (const ArgumentOutOfRangeException& ex) {
    EXPECT_EQ(ex.paramName(), "historyCapacity");
  }
  try {
    NetworkMetricsCollector bad(nullptr, nullptr, {}, 1, 0);
    FAIL();
  } catch (const ArgumentOutOfRangeException& ex) {
    EXPECT_EQ(ex.paramName(), "subscriberChannelCapacity");
  }
}

TEST_F(CollectorFixture, HistoryKeepsTheNewestOldestFirst) {
  EXPECT_TRUE(collector.GetHistory().empty());
  std::vector<NetworkMetricsSamplePtr> taken;
  // One sample more than the history holds, so taken[0] is pushed out and taken[1] becomes the
  // oldest. The checks compare pointers: the history must hand out the same sample objects.
  for (int i = 0; i < 301; ++i) taken.push_back(collector.Sample({}));
  const auto history = collector.GetHistory();
  ASSERT_EQ(history.size(), 300u);
  EXPECT_EQ(history.front(), taken[1]);
  EXPECT_EQ(history.back(), taken[300]);
}

TEST_F(CollectorFixture, SubscribersGetLiveSamplesAndEndAfterUnsubscribe) {
  auto idle = collector.Subscribe();
  auto reader = collector.Subscribe();
  std::vector<NetworkMetricsSamplePtr> taken;
  for (int i = 0; i < 70; ++i) taken.push_back(collector.Sample({}));
  // A subscriber that does not read keeps the newest 64.
  EXPECT_EQ(idle.Reader->Count(), 64u);
  // 70 samples into 64 places drop the 6 oldest, so the first one left is taken[6].
  EXPECT_EQ(idle.Reader->TryRead(), taken[6]);

  collector.Unsubscribe(reader.Id);
  collector.Unsubscribe(reader.Id);  // unknown now: nothing
  // Unsubscribing completes the channel but keeps what is queued: all 64 samples can still be
  // read, and only then does the loop end.
  std::size_t drained = 0;
  while (reader.Reader->Read({})) ++drained;
  EXPECT_EQ(drained, 64u);
  EXPECT_TRUE(reader.Reader->IsCompleted());

  // A channel closed from the reader's side refuses the next write: that subscriber is dropped.
  idle.Reader->Close();
  // The idle queue holds 63 of 64 after the one read above, so it is the close, not a lack of
  // room, that makes this write fail.
  collector.Sample({});
  EXPECT_EQ(sink->events().back().messageTemplate, "Dropping metrics subscriber {SubscriberId}: channel full");
  EXPECT_NE(sink->messages(Core::LogRenderStyle::LiteralJson).back().find(idle.Id.toString()), std::string::npos);
}

TEST(ServerComponentNameResolver, ShortNamesAndUnregisteredIds) {
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Mods.Foo.BarComponent"), "BarComponent");
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Bar"), "Bar");
  // A trailing dot leaves no last segment, so the whole name is kept rather than an empty label.
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Foo."), "Foo.");
  // The registry is fetched through a callable that may return null; the resolver then falls back
  // to a label with the id.
  ServerComponentNameResolver none([]() -> const NetworkedComponentRegistry* { return nullptr; });
  EXPECT_EQ(none.Resolve(42), "Unregistered(42)");
}

TEST(NetworkMetricsRegistration, RegistersTheSamplerOnce) {
  Core::Hosting::ServiceCollection services;
  NetworkMetricsRegistration::AddNetworkMetrics(services, true);
  NetworkMetricsRegistration::AddNetworkMetrics(services, true);
  Core::Hosting::ServiceProvider provider(std::move(services));
  // The hosted list holds the sampler once; building it needs the relay, which is not registered.
  EXPECT_THROW(provider.hostedServices(), InvalidOperationException);
  EXPECT_EQ(provider.getRequired<NetworkMetricsCollector>()->HistoryCapacity(), 300);
}

struct SamplerFixture : CollectorFixture {
  std::atomic<int> reads{0};
  // Separate from the inherited collector, because the sampler takes shared ownership; the sampler
  // tests must read the history from this one.
  std::shared_ptr<NetworkMetricsCollector> shared =
      std::make_shared<NetworkMetricsCollector>(std::make_shared<IdLabels>(), clock, logger, 300, 64);
};

TEST_F(SamplerFixture, AFailedSampleIsLoggedAndSamplingGoesOn) {
  NetworkMetricsSampler sampler(
      [&]() -> RelayWireCounters {
        // fetch_add returns the previous value, so only the first read throws and later ones
        // succeed.
        if (reads.fetch_add(1) == 0) throw std::runtime_error("transport gone");
        return {};
      },
      shared, clock, logger, std::chrono::milliseconds(20));
  sampler.start({});
  // Polls for at most 500 × 5 ms = 2.5 s and leaves as soon as two samples exist, which proves the
  // loop outlived the failure.
  for (int i = 0; i < 500 && shared->GetHistory().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop comes before the sink is searched, since the stopping line is logged only as the loop
  // ends.
  sampler.stop({});
  EXPECT_GE(shared->GetHistory().size(), 2u);
  bool failed = false, stopping = false;
  for (const auto& e : sink->events()) {
    failed |= e.level == Core::LogLevel::Error && e.messageTemplate == "Network metrics sample failed";
    stopping |= e.messageTemplate == "Network metrics sampler stopping";
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(stopping);
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).front(), "Network metrics sampler starting at 20 ms intervals");
}

TEST_F(SamplerFixture, StoppingDuringTheWaitEndsAtOnce) {
  // With an hour between samples, a stop that waited out the interval would break the two-second
  // limit. The empty history also shows that no sample is taken right at the start.
  NetworkMetricsSampler sampler([&] { return RelayWireCounters{}; }, shared, clock, logger, std::chrono::hours(1));
  sampler.start({});
  const auto begun = std::chrono::steady_clock::now();
  sampler.stop({});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_TRUE(shared->GetHistory().empty());
}

// Recording from several threads while samples are taken and read: run under TSan for races; here
// the totals must come out whole.
TEST_F(CollectorFixture, RecordingWhileSamplingLosesNothing) {
  const std::vector<std::uint8_t> rpc(300, 3);
  std::atomic<bool> done{false};
  // Not atomic: only the sampler thread adds to it until the join, and only the test thread after
  // that.
  std::int64_t messages = 0;
  // Never read, so sampling also has to publish to a full queue during the run.
  auto sub = collector.Subscribe();
  std::thread sampler([&] {
    while (!done) {
      for (const auto& e : *collector.Sample({})->ByCode) messages += e.InMessages;
      (void)collector.GetHistory();
    }
  });
  std::vector<std::thread> recorders;
  for (int t = 0; t < 3; ++t)
    recorders.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        collector.RecordIngress(rpc);
        collector.RecordEcsUpdate(50);
        collector.RecordLoopTick();
      }
    });
  for (auto& t : recorders) t.join();
  // The order matters: the recorders finish first, then the sampler stops, and one last sample
  // collects what arrived after its final window. Together the windows must hold 3 × 20'000 =
  // 60'000 messages.
  done = true;
  sampler.join();
  for (const auto& e : *collector.Sample({})->ByCode) messages += e.InMessages;
  EXPECT_EQ(messages, 60'000);
}

}  // namespace
}  // namespace Halyard::Relay
