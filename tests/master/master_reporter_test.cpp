// The reporter without a network: the queue's bounds, how each answer is classified (requeue,
// drop, ban, interval, icon), the one warning per outage, the events it builds, and its stop.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "native/errors.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/master/master_server_reporter.hpp"
#include "server/master/server_ban_handler.hpp"
#include "server/master/telemetry_api.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_info_holder.hpp"

namespace Halyard::Master {
namespace {

// The player count serves as a sequence number, so a test can tell which events were kept and in
// what order.
ServerTelemetryEventDto numbered(int n) {
  ServerTelemetryEventDto e;
  e.Event = "e";
  e.ServerId = "s";
  e.Players = n;
  return e;
}

std::vector<int> numbers(const std::vector<ServerTelemetryEventDto>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.Players);
  return out;
}

TEST(TelemetryEventQueue, Bounds) {
  TelemetryEventQueue queue;
  for (int i = 0; i < 500; ++i) queue.Enqueue(numbered(i));
  // The queue holds 500. This 501st event pushes out the oldest, number 0, which leaves 1 to 500.
  queue.Enqueue(numbered(500));
  EXPECT_EQ(queue.Count(), 500u);
  // Asking for more than is queued returns what there is and removes it, so the second half starts
  // from an empty queue.
  auto all = queue.TakeBatch(1000);
  EXPECT_EQ(all.front().Players, 1);
  EXPECT_EQ(all.back().Players, 500);

  // 450 newer events, a returned batch of 100 in front: the 50 oldest of the batch go.
  for (int i = 1000; i < 1450; ++i) queue.Enqueue(numbered(i));
  std::vector<ServerTelemetryEventDto> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(numbered(i));
  // 450 queued events leave 50 free places for the 100 returned ones. Numbers 0 to 49 are dropped
  // and 50 to 99 go in front of 1000, which keeps the queue in time order.
  queue.Requeue(batch);
  const auto taken = numbers(queue.TakeBatch(1000));
  ASSERT_EQ(taken.size(), 500u);
  EXPECT_EQ(taken[0], 50);
  EXPECT_EQ(taken[49], 99);
  EXPECT_EQ(taken[50], 1000);
  EXPECT_TRUE(queue.TakeBatch(100).empty());
}

// Stands in for the upload: it records the batch, runs the hook and then gives the scripted
// answer. It runs on the test's own thread when SendBatch or SendPending is called directly, and
// on the reporter's thread after start().
class FakeTelemetry final : public ITelemetryApi {
 public:
  UploadTelemetryEventsApiResponse UploadTelemetryEventsAsync(const UploadTelemetryEventsRequest* request,
                                                              std::stop_token cancel) override {
    std::function<void(std::stop_token)> hook;
    HttpResponse reply;
    {
      std::lock_guard lock(mutex);
      // Recorded before the hook runs, so a batch whose upload then throws still counts as sent
      // here.
      batches.push_back(request->Events->size());
      sent.insert(sent.end(), request->Events->begin(), request->Events->end());
      hook = fail;
      reply = answer;
    }
    // Runs on a copy, after the lock is released. A hook may block until it is cancelled; holding
    // the mutex meanwhile would block sentCount() and setFail() on the test's thread.
    if (hook) hook(cancel);
    return UploadTelemetryEventsApiResponse(reply, "http://m/api/telemetry/events", std::chrono::system_clock::now(), {});
  }
  // For tests that poll or swap the hook while the reporter's thread uploads.
  std::size_t sentCount() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Takes effect from the next upload; one already under way keeps the hook it copied.
  void setFail(std::function<void(std::stop_token)> hook) {
    std::lock_guard lock(mutex);
    fail = std::move(hook);
  }
  std::mutex mutex;
  HttpResponse answer{200, "OK", R"({"nextHeartbeatIn":60})", {}};
  // A hook that throws plays a failed connection. One that returns leaves the scripted answer in
  // force, so it can also merely observe or delay.
  std::function<void(std::stop_token)> fail;
  std::vector<std::size_t> batches;
  std::vector<ServerTelemetryEventDto> sent;
};


struct ReporterFixture : ::testing::Test {
  // Must stay declared before the logger, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = [&] {
    Core::LoggerConfiguration config;
    config.minimumLevel(Core::LogLevel::Verbose).writeTo(sink);
    return config.createLogger();
  }();
  std::shared_ptr<FakeTelemetry> api = std::make_shared<FakeTelemetry>();
  std::shared_ptr<TelemetryEventQueue> queue = std::make_shared<TelemetryEventQueue>();
  std::shared_ptr<Relay::ServerBanState> ban = std::make_shared<Relay::ServerBanState>();
  // A new GUID for each test keeps the identity directories of tests and parallel runs apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hly-reporter-" + Core::Guid::newGuid().toString());
  std::unique_ptr<MasterServerReporter> reporter;

  void SetUp() override { build(Relay::TelemetryMode::Full); }
  void TearDown() override {
    // The reporter goes first, as it was given the identity that lives in this directory.
    reporter.reset();
    std::filesystem::remove_all(dir);
  }
  // Replaces the reporter and with it the state it keeps, such as the current outage and the
  // heartbeat interval. The queue, the fake, the ban state and the sink are shared and keep their
  // contents, so tests clear those themselves.
  void build(Relay::TelemetryMode mode) {
    MasterServerReporterParts parts;
    parts.Queue = queue;
    parts.Telemetry = api;
    parts.Identity = std::make_shared<ServerIdentity>(logger, dir);
    parts.ServerInfo = std::make_shared<Relay::ServerInfoHolder>();
    parts.Allocation = std::make_shared<RelayAllocation>();
    parts.ListOptions.Gamemode = "coop";
    parts.Mode = mode;
    parts.BanState = ban;
    parts.Logger = logger;
    // A short pass lets the tests that start the thread see several passes quickly.
    parts.PassPeriod = std::chrono::milliseconds(20);
    reporter = std::make_unique<MasterServerReporter>(std::move(parts));
  }
  std::vector<std::string> messagesAt(Core::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : sink->events())
      if (e.level == level) out.push_back(e.renderMessage(Core::LogRenderStyle::LiteralJson));
    return out;
  }
  std::vector<ServerTelemetryEventDto> batchOf(int n) {
    std::vector<ServerTelemetryEventDto> b;
    for (int i = 0; i < n; ++i) b.push_back(numbered(i));
    return b;
  }
};

TEST_F(ReporterFixture, AnswersAreClassified) {
  struct Case {
    int status;
    std::string body;
    bool goesOn;
    std::size_t requeued;
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
  };
  // One character over the limit of 500, the shortest body that is cut: the log shows 500
  // characters and "...".
  const std::string longBody(501, 'x');
  // 503 and 429 put both events back and return false. 400 and 403 drop them and return true, as
  // the same batch would only be rejected again. The 403 says "banned":false, so it counts as an
  // ordinary rejection, not a ban.
  const std::vector<Case> cases = {
      {200, R"({"nextHeartbeatIn":60})", true, 0, {}, {}},
      {201, R"({"nextHeartbeatIn":30})", true, 0, {}, {}},
      {204, "", true, 0, {}, {}},
      {503, "", false, 2, {"Lost connection to the master server (HTTP 503). Retrying."}, {}},
      {429, "", false, 2, {"Lost connection to the master server (HTTP 429). Retrying."}, {}},
      {403, R"({"banned":false,"appealUrl":"u"})", true, 0, {},
       {"The master server rejected 2 telemetry events with 403: {\"banned\":false,\"appealUrl\":\"u\"}"}},
      {400, longBody, true, 0, {}, {"The master server rejected 2 telemetry events with 400: " + longBody.substr(0, 500) + "..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sink->clear();
    // The 503 row leaves its two events behind; without this the 429 row would count four.
    queue->TakeBatch(1000);
    // A fresh reporter has no outage in progress. With the old one, the 429 row would get no
    // warning, since the 503 had already given it.
    build(Relay::TelemetryMode::Full);
    api->answer = {c.status, "", c.body, {}};
    EXPECT_EQ(reporter->SendBatch(batchOf(2), {}), c.goesOn);
    EXPECT_EQ(queue->Count(), c.requeued);
    EXPECT_EQ(messagesAt(Core::LogLevel::Warning), c.warnings);
    EXPECT_EQ(messagesAt(Core::LogLevel::Debug), c.debug);
    EXPECT_EQ(reporter->HeartbeatIntervalSeconds(), 60);  // a 201 is not read
  }
}

TEST_F(ReporterFixture, OneWarningPerOutageAndTheIntervalRule) {
  api->answer = {0, "", "", {}};
  api->fail = [](std::stop_token) { throw Halyard::IOException("Couldn't connect to server"); };
  EXPECT_FALSE(reporter->SendBatch(batchOf(1), {}));
  EXPECT_FALSE(reporter->SendBatch(batchOf(1), {}));
  EXPECT_EQ(messagesAt(Core::LogLevel::Warning),
            std::vector<std::string>{"Lost connection to the master server (Couldn't connect to server). Retrying."});
  // Two failed sends share one warning and one debug line, while both events go back to the queue.
  EXPECT_EQ(messagesAt(Core::LogLevel::Debug), std::vector<std::string>{"Telemetry send failed: Couldn't connect to server"});
  EXPECT_EQ(queue->Count(), 2u);

  api->fail = nullptr;
  api->answer = {200, "", R"({"nextHeartbeatIn":30})", {}};
  EXPECT_TRUE(reporter->SendBatch(batchOf(1), {}));
  EXPECT_EQ(reporter->HeartbeatIntervalSeconds(), 30);
  // Zero and negative values are ignored, and 30 is already in force, so the interval stays as it
  // was.
  for (int same : {0, -5, 30}) reporter->ApplyHeartbeatInterval(same);
  EXPECT_EQ(reporter->HeartbeatIntervalSeconds(), 30);

  // Re-armed by the success: the next outage warns again.
  api->answer = {500, "", "", {}};
  reporter->SendBatch(batchOf(1), {});
  // The sink was not cleared: one warning from the first outage and one from this.
  EXPECT_EQ(messagesAt(Core::LogLevel::Warning).size(), 2u);

  // A cancellation while the token is cancelled requeues quietly.
  std::stop_source stop;
  // The token is cancelled before the send, which is what marks the exception as a stop and not as
  // an outage.
  stop.request_stop();
  api->fail = [](std::stop_token) { throw Halyard::OperationCanceledException(); };
  sink->clear();
  EXPECT_FALSE(reporter->SendBatch(batchOf(1), stop.get_token()));
  // Counts lines of every level, so a debug line would fail this too.
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(ReporterFixture, SendPendingDrainsInBatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) queue->Enqueue(numbered(i));
  reporter->SendPending({});
  // 250 events go out in one call as two full batches and the remainder.
  EXPECT_EQ(api->batches, (std::vector<std::size_t>{100, 100, 50}));
}

TEST_F(ReporterFixture, PlayerEventsAndCommonFields) {
  // The reporter is not started: these calls only put events in the queue, where the test can read
  // them.
  reporter->OnPlayerConnected(2, Core::Guid::parse("00112233-4455-6677-8899-aabbccddeeff"));
  reporter->OnPlayerDisconnected(1, Core::Guid::parse("00112233-4455-6677-8899-aabbccddeeff"),
                                 Relay::Transport::DisconnectReason::Timeout);
  auto events = queue->TakeBatch(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Event, "player_joined");
  EXPECT_EQ(events[0].Players, 2);
  EXPECT_EQ(events[0].UserGuid.Value, "00112233-4455-6677-8899-aabbccddeeff");
  // Set but without a value, so a join is written with a null reason. The listing, by contrast, is
  // not set and gets no key.
  EXPECT_TRUE(events[0].Reason.IsSet);
  EXPECT_EQ(events[0].Reason.Value, std::nullopt);
  EXPECT_EQ(events[0].Gamemode.Value, "coop");
  EXPECT_TRUE(events[0].Region.IsSet);
  EXPECT_FALSE(events[0].Listing.IsSet);
  EXPECT_EQ(events[1].Reason.Value, "Timeout");
  // A value without a name is given as its number, so the event still carries a reason.
  EXPECT_EQ(MasterServerReporter::DisconnectReasonName(static_cast<Relay::Transport::DisconnectReason>(40)), "40");

  build(Relay::TelemetryMode::Basic);
  reporter->OnPlayerConnected(1, Core::Guid::newGuid());
  events = queue->TakeBatch(10);
  // Basic mode withholds the player's id but keeps the key, with null as its value.
  ASSERT_TRUE(events[0].UserGuid.IsSet);
  EXPECT_EQ(events[0].UserGuid.Value, std::nullopt);

  // The reporter was built before this ban and still obeys it, as it shares the ban state and
  // consults it when an event arises. The event is not queued at all.
  ban->SetCurrent(std::make_shared<Relay::ServerBan>());
  reporter->OnPlayerConnected(1, Core::Guid::newGuid());
  EXPECT_EQ(queue->Count(), 0u);
}

// The part from "+" on is cut off. A blank text, spaces included, falls back to the three numbers,
// and without those the result is empty.
TEST(MasterServerReporter, FormatVersion) {
  EXPECT_EQ(MasterServerReporter::FormatVersion("1.4.2+5d1c9a", std::nullopt), "1.4.2");
  EXPECT_EQ(MasterServerReporter::FormatVersion("1.4.2", std::nullopt), "1.4.2");
  EXPECT_EQ(MasterServerReporter::FormatVersion("  ", std::array<int, 3>{1, 4, 2}), "1.4.2");
  EXPECT_EQ(MasterServerReporter::FormatVersion("", std::nullopt), "");
}

TEST_F(ReporterFixture, RunsStopsAndSendsServerStoppedLast) {
  reporter->stop({});  // before any start: nothing
  EXPECT_TRUE(api->sent.empty());
  reporter->start({});
  // Waits at most 500 times 5 ms, 2.5 s, for the first two events. sentCount() takes the lock
  // because the reporter's thread is uploading meanwhile.
  for (int i = 0; i < 500 && api->sentCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reporter->stop({});
  // Read without the lock, which relies on stop() having ended the uploads.
  ASSERT_GE(api->sent.size(), 3u);
  EXPECT_EQ(api->sent[0].Event, "server_started");
  EXPECT_EQ(api->sent[1].Event, "heartbeat");
  EXPECT_EQ(api->batches[0], 2u);
  EXPECT_EQ(api->sent.back().Event, "server_stopped");
}

TEST_F(ReporterFixture, StopIsBoundedWhenTheMasterNeverAnswers) {
  reporter->start({});
  for (int i = 0; i < 500 && api->sentCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Installed only after the first batch is through, so that the stop is what meets the silence.
  // The hook ends only when its token is cancelled, so the reporter has to cancel the upload
  // itself to return in time.
  api->setFail([](std::stop_token cancel) {
    while (!cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw Halyard::OperationCanceledException();
  });
  const auto begun = std::chrono::steady_clock::now();
  reporter->stop({});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(5500));
  // The final batch stayed in the queue.
  EXPECT_GE(queue->Count(), 1u);
}

}  // namespace
}  // namespace Halyard::Master

namespace Halyard::Master {
namespace {

TEST_F(ReporterFixture, NextHeartbeatInSetsTheSpacingAfterTheNextHeartbeat) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  {
    // Built by hand because build() has no way to set the initial interval. The reporter from
    // SetUp was not started and is simply replaced.
    MasterServerReporterParts parts;
    parts.Queue = queue;
    parts.Telemetry = api;
    parts.Identity = std::make_shared<ServerIdentity>(logger, dir);
    parts.Allocation = std::make_shared<RelayAllocation>();
    parts.BanState = ban;
    parts.Logger = logger;
    parts.PassPeriod = std::chrono::milliseconds(20);
    parts.InitialHeartbeatSeconds = 1;
    reporter = std::make_unique<MasterServerReporter>(std::move(parts));
  }
  // Assigned without the lock, which works only because no upload is running before start().
  api->answer = {200, "", R"({"nextHeartbeatIn":2})", {}};
  // Refers to locals of this test, so stop() has to come before the test returns, with no fatal
  // assertion between start() and stop().
  api->fail = [&](std::stop_token) {
    std::lock_guard lock(mutex);
    // The first batch ends with the heartbeat behind server_started, so looking at the last event
    // catches it as well; the server_stopped batch is passed over.
    if (api->sent.back().Event == "heartbeat") heartbeats.push_back(std::chrono::steady_clock::now());
  };
  reporter->start({});
  // Up to about 10 s, where the three heartbeats need about 3.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (heartbeats.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reporter->stop({});
  ASSERT_GE(heartbeats.size(), 3u);
  const auto gap = [&](int i) { return std::chrono::duration<double>(heartbeats[i + 1] - heartbeats[i]).count(); };
  // The first heartbeat, at 0 s, fixes the second for 1 s before its answer brings the new
  // interval. The second, at 1 s, then fixes the third for 3 s, which gives gaps of 1 and 2.
  EXPECT_NEAR(gap(0), 1.0, 0.4);  // fixed with the old interval when the first was queued
  EXPECT_NEAR(gap(1), 2.0, 0.4);
  // The answers after the first repeat the same interval, and an unchanged value is not logged
  // again.
  EXPECT_EQ(messagesAt(Core::LogLevel::Debug), std::vector<std::string>{"The master server asked for a heartbeat every 2 s."});
}

}  // namespace
}  // namespace Halyard::Master
