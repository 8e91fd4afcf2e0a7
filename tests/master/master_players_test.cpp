// The composed server in this process reporting to a fake master server of our own on loopback,
// players connecting through our transport's client with tickets from the server's ticket store:
// the player events with their counts and reasons, and a ban that empties and closes the server.
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/app/server_composition.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/json/json_document.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/store/ecs/schema.hpp"
#include "tests/master/fake_master_server.hpp"
#include "tests/relay/log_check.hpp"
#ifdef HLY_NATIVE_PLUGIN_HOST
#include "tests/mods/native_plugin_host.hpp"
#endif
#include "tests/relay/relay_server_fixture.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Relay;
using namespace std::chrono_literals;
using Master::Testing::FakeMasterServer;
using Master::Testing::RecordedRequest;
using Master::Testing::ScriptedAnswer;
using Relay::Testing::Client;

namespace {

// One telemetry event as the master server received it.
struct Event {
  std::string name;
  std::int64_t players = -1;
  bool userGuidNull = false;
  std::string reason;  // "null" when null
  std::size_t request = 0;
};

// Flattens the telemetry batches into one list, in order of arrival and then of position within a
// batch. Requests to other paths are skipped; the path starts with /master because the fake
// server's base URL ends in it.
std::vector<Event> eventsOf(const std::vector<RecordedRequest>& requests) {
  std::vector<Event> out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].Target != "/master/api/telemetry/events") continue;
    const auto doc = Core::JsonDocument::parse(requests[i].Body);
    for (const auto e : doc.root().getProperty("events").elements()) {
      Event ev;
      ev.name = std::string(e.getProperty("event").getString());
      ev.players = e.getProperty("players").getInt64();
      ev.request = i;
      // A missing userGuid leaves the flag false, so the tests tell an explicit null from a field
      // that was left out.
      if (const auto user = e.tryGetProperty("userGuid")) ev.userGuidNull = user->isNull();
      if (const auto reason = e.tryGetProperty("reason")) ev.reason = reason->isNull() ? "null" : std::string(reason->getString());
      out.push_back(ev);
    }
  }
  return out;
}

// Parses all bodies again on each call, which lets it serve as a WaitFor condition on a growing
// list.
std::size_t countOf(const std::vector<RecordedRequest>& requests, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : eventsOf(requests)) n += e.name == name;
  return n;
}

class ReportingServer : public ::testing::Test {
 protected:
  void compose(const FakeMasterServer& master) {
    // The schema holder is shared by the whole process and each test composes a new server, so it
    // is reset first.
    Ecs::EntitySchemaHolder::ResetForTesting();
    dir = fs::temp_directory_path() / ("hly-master-players-" + Core::Guid::newGuid().toString());
    port = TestSupport::freePort();
    Core::Hosting::ConfigurationBuilder config;
    config.addInMemory({{"Server:Port", std::to_string(port)},
                        {"Web:Enabled", "false"},
                        {"Telemetry:Mode", "Basic"},
                        {"MasterServerUrl", master.BaseUrl()},
                        {"Save:RootPath", (dir / "saves").string()}});
    ServerCompositionOptions options;
    options.logging.baseDirectory = dir;
    options.logging.console = nullptr;
    // Log events go to this sink as well as to files below `dir`: TearDown checks the sink, and
    // logFiles() reads the files.
    options.logging.extra = sink;
    options.bindIPv4 = "127.0.0.1";
    options.bindIPv6 = "::1";
#ifdef HLY_NATIVE_PLUGIN_HOST
    options.modRuntime = [] { return std::make_shared<Server::Mods::Testing::NativePluginHostProxy>(); };
#endif
    Core::Hosting::ServiceCollection services;
    logging = ConfigureServerServices(services, config.build(), options);
    provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
    host = std::make_unique<Core::Hosting::Host>(provider, logging.Root.forContext("Halyard.Hosting"));
    WireServer(*provider);
    host->start();
    world = provider->getRequired<RelayWorld>();
  }
  // Runs twice when a test calls it itself, since TearDown calls it again; the host check and the
  // resets allow that. The host stops while the clients still exist, the provider goes after the
  // host and the world, and logging closes last so that lines from the shutdown are kept.
  // References returned by connect() are dead afterwards.
  void stop() {
    if (host) host->stop();
    clients.clear();
    host.reset();
    world.reset();
    provider.reset();
    logging.FlushAndClose();
  }
  void TearDown() override {
    // The log is checked after the stop, so unexpected lines from the shutdown count too.
    stop();
    logCheck.verify(*sink);
    std::error_code ec;
    // With the error code a folder that cannot be removed does not fail the test.
    fs::remove_all(dir, ec);
  }

  // Connects with a fresh ticket; `admitted` false expects a refusal instead of the handshake.
  Client& connect(std::uint8_t user, bool admitted = true) {
    const auto ticket = provider->getRequired<ConnectionTicketStore>()->Issue(Relay::Testing::userGuid(user));
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {ticket, PlayerIdMode::Auto, PlayerId(0)});
    // The vector holds pointers, so the returned reference stays valid when later connects make
    // the vector grow.
    auto& client = *clients.emplace_back(std::make_unique<Client>());
    EXPECT_TRUE(client.endpoint->manager.Start("127.0.0.1", "::1", 0));
    client.peer = client.endpoint->manager.Connect("127.0.0.1", port, request.release());
    client.user = Relay::Testing::userGuid(user);
    // A client that expects refusal returns at once, without a handshake and with its id not
    // filled in. The caller has to wait for the disconnect.
    if (!admitted) return client;
    EXPECT_TRUE(client.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected), 1, 10s));
    const auto handshakes = client.withCode(static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected));
    if (!handshakes.empty()) {
      Core::ByteReader r(handshakes[0]);
      // Skips the 19 bytes that precede the player ID in the handshake.
      r.getBytes(1 + 2 + 16);
      client.id = GetPlayerId(r);
    }
    return client;
  }
  // Matches only if the disconnect data is exactly this one byte; a longer message that begins
  // with it does not count.
  static bool disconnectedWith(Client& c, std::uint8_t byte, std::chrono::milliseconds limit) {
    return c.endpoint->waitFor(
        [&] {
          for (const auto& d : c.endpoint->disconnected)
            if (d.data == std::vector<std::uint8_t>{byte}) return true;
          return false;
        },
        limit);
  }
  std::string logFiles() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      text += s.str();
    }
    return text;
  }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  // Fails the test on log lines it was not told to expect, so a test that provokes warnings
  // registers them with expect().
  Relay::Testing::UnexpectedLogCheck logCheck;
  fs::path dir;
  int port = 0;
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::unique_ptr<Core::Hosting::Host> host;
  std::shared_ptr<RelayWorld> world;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

TEST_F(ReportingServer, PlayerEventsCarryTheCountsAndReasonsAndNoUserInBasicMode) {
  FakeMasterServer master([](const RecordedRequest&, std::size_t) {
    return ScriptedAnswer{200, R"({"nextHeartbeatIn":60})"};
  });
  compose(master);
  Client& a = connect(1);
  Client& b = connect(2);
  // Both joins have to be reported before anyone leaves; otherwise the counts in the table below
  // would not be fixed.
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return countOf(r, "player_joined") == 2; }, 10s));

  // One leaves by closing its end, the other is sent away by the server.
  a.endpoint->manager.Stop(true);
  // Waiting for the first departure before the kick keeps the two "player_left" events in a known
  // order.
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return countOf(r, "player_left") == 1; }, 10s));
  provider->getRequired<IRelayServer>()->KickPlayer(b.user, DisconnectedReason::Kicked);
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return countOf(r, "player_left") == 2; }, 10s));

  std::vector<Event> players;
  // Batches may carry other events as well, so only names that start with "player_" are compared.
  for (const auto& e : eventsOf(master.Requests()))
    if (e.name.rfind("player_", 0) == 0) players.push_back(e);
  ASSERT_EQ(players.size(), 4u);
  struct Expected {
    std::string name;
    std::int64_t players;
    std::string reason;
  };
  // The count is the one after the event: 1 and 2 as they join, 1 and 0 as they leave. The reason
  // is the transport's view, so the kicked player shows DisconnectPeerCalled and not Kicked.
  const std::vector<Expected> expected = {{"player_joined", 1, "null"},
                                          {"player_joined", 2, "null"},
                                          {"player_left", 1, "RemoteConnectionClose"},
                                          {"player_left", 0, "DisconnectPeerCalled"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(players[i].name, expected[i].name);
    EXPECT_EQ(players[i].players, expected[i].players);
    EXPECT_EQ(players[i].reason, expected[i].reason);
    EXPECT_TRUE(players[i].userGuidNull);
  }
  // The user GUID is nowhere in what was sent.
  for (const auto& r : master.Requests()) {
    // Searches the whole body, not just the userGuid field, but only for the dashed form of the
    // GUID.
    EXPECT_EQ(r.Body.find(Relay::Testing::userGuid(1).toString('D')), std::string::npos);
    EXPECT_EQ(r.Body.find(Relay::Testing::userGuid(2).toString('D')), std::string::npos);
  }
  // The fake server is a local of this test and is gone before TearDown runs, so the stop has to
  // happen here.
  stop();  // while the master server still answers the last batch
}

TEST_F(ReportingServer, ABanDisconnectsEveryoneRefusesNewcomersAndEndsReporting) {
  // Index of the first request answered with the ban; 0 means none yet. That is unambiguous
  // because the third player connects only after the first two joins were reported, so the ban
  // cannot fall on request 0. It is declared before the fake server, whose responder refers to it.
  std::atomic<std::size_t> banAnswer{0};
  // The ban answers the batch that reports the third player, whatever else the reporter sends
  // before it (a heartbeat after the second join must not be the one banned).
  FakeMasterServer master([&](const RecordedRequest& request, std::size_t index) {
    // Both texts must occur in the same body, written without spaces as here. A heartbeat that
    // gives three players but reports no join is therefore not taken for the batch in question.
    const bool third = request.Body.find(R"("event":"player_joined")") != std::string::npos &&
                       request.Body.find(R"("players":3)") != std::string::npos;
    // Once the ban has been given, each later request gets the same answer.
    if (!third && banAnswer == 0) return ScriptedAnswer{200, R"({"nextHeartbeatIn":60})"};
    if (banAnswer == 0) banAnswer = index;
    return ScriptedAnswer{403, R"({"banned":true,"appealUrl":"https://appeal.example/ban","reason":"Unfair play"})"};
  });
  // The ban is meant to log these lines, and without the registration the log check in TearDown
  // would fail the test.
  logCheck.expect("This server has been banned by Halyard and is refusing all players.");
  logCheck.expect("rejected: this server is banned by Halyard");
  // A tick may still address a kicked player whose disconnect step has not run yet.
  logCheck.expect("peer ID not found");
  compose(master);
  Client& a = connect(1);
  Client& b = connect(2);
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return countOf(r, "player_joined") == 2; }, 10s));

  // The third player's arrival is reported, and answered with the ban.
  Client& c = connect(3);
  // The text after << is built only on failure and shows what was sent and logged up to then.
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return countOf(r, "player_joined") == 3; }, 10s)) << [&] {
    std::string all;
    for (const auto& r : master.Requests()) all += r.Target + " " + r.Body + "\n";
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display)) all += m + "\n";
    return all;
  }();
  // Byte 9 is what both the kicked players and the later newcomer receive. EXPECT is used so that
  // all three are checked even if one fails.
  for (Client* each : {&a, &b, &c}) EXPECT_TRUE(disconnectedWith(*each, 9, 10s)) << "user " << each->user.toString();

  Client& late = connect(4, false);
  ASSERT_TRUE(disconnectedWith(late, 9, 10s));
  // No connection was ever made: the newcomer is turned away at the request itself instead of
  // being admitted and then kicked. The lists are read under the endpoint's lock because its own
  // thread fills them.
  EXPECT_TRUE(late.endpoint->locked([&] {
    return late.endpoint->connected.empty() &&
           late.endpoint->disconnected.front().reason == Transport::DisconnectReason::ConnectionRejected;
  }));

  // Two more passes of the reporter: nothing else goes out, and the stop sends no "server_stopped".
  std::this_thread::sleep_for(4500ms);
  // Stopping before the requests are counted means that anything sent during the shutdown would be
  // seen.
  stop();
  const auto requests = master.Requests();
  // Indexes start at 0, so a ban given to request 4 means five requests in all. A larger total
  // would show that reporting went on after the ban.
  EXPECT_EQ(requests.size(), banAnswer + 1);
  EXPECT_EQ(countOf(requests, "server_stopped"), 0u);
  // The ban sends three players away, yet none of these departures is reported.
  EXPECT_EQ(countOf(requests, "player_left"), 0u);

  // Read after stop(), which has flushed and closed the log, and before TearDown removes the
  // folder.
  const std::string log = logFiles();
  EXPECT_NE(log.find("This server has been banned by Halyard and is refusing all players."), std::string::npos) << log;
  EXPECT_NE(log.find("Reason: Unfair play"), std::string::npos) << log;
  EXPECT_NE(log.find("Appeal the ban at https://appeal.example/ban"), std::string::npos) << log;
}
