/*
 * Exercises how a joining player is admitted: a ticket resolves to a user GUID, that GUID is given
 * a player id, a network peer is mapped to the id, and connection checks accept or refuse the
 * request. The ticket store and the peer manager are first tested alone, then shared with a
 * validator that consults them together with the ban state. Log lines are captured and compared as
 * whole strings, so rewording a message in the relay fails these tests. One test issues and
 * resolves tickets from several threads at once; the others run on a single thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "native/errors.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/connection_validators.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/self_hosted_connection_validator.hpp"
#include "server/transport/connection_request.hpp"

using namespace Halyard;
using namespace Halyard::Core;
using namespace Halyard::Relay;

namespace {

// Byte 15 keeps every result non-zero, so user(0), which the threaded test uses, still differs
// from an empty GUID.
Guid user(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = n;
  bytes[15] = 0xAB;
  return Guid(bytes);
}

// A GUID as the file and console lines render it.
std::string q(const Guid& g) { return "\"" + g.toString() + "\""; }

// The sink must stay declared before the logger: members initialize in declaration order, and the
// logger's initializer takes the sink. The LiteralJson style puts GUIDs in quotes, which is the
// form q() builds for the expected lines.
struct Logged {
  std::shared_ptr<TestLogSink> sink = std::make_shared<TestLogSink>();
  Logger logger = LoggerConfiguration().minimumLevel(LogLevel::Debug).writeTo(sink).createLogger().forContext("RelayServer");
  std::vector<std::string> messages() const { return sink->messages(LogRenderStyle::LiteralJson); }
};

TEST(ConnectionTicketStore, IssueReplacesResolveKeepsRevokeEnds) {
  Logged log;
  ConnectionTicketStore store(log.logger);
  const auto first = store.Issue(user(1));
  const auto second = store.Issue(user(1));
  Guid resolved;
  EXPECT_FALSE(store.TryResolve(first, resolved));
  EXPECT_TRUE(store.TryResolve(second, resolved));
  EXPECT_TRUE(store.TryResolve(second, resolved));  // resolving does not consume
  EXPECT_EQ(resolved, user(1));

  // User 1 still holds its second ticket here, so three users are active. They are compared as a
  // set because the order of GetActiveUsers is not part of what is tested.
  store.Issue(user(2));
  store.Issue(user(3));
  EXPECT_EQ([&] { const auto v = store.GetActiveUsers(); return std::set<Guid>(v.begin(), v.end()); }(), (std::set<Guid>{user(1), user(2), user(3)}));
  store.RevokeAllExcept({user(2)});
  EXPECT_EQ(store.GetActiveUsers(), std::vector<Guid>{user(2)});
  EXPECT_TRUE(store.RevokeByUser(user(2)));
  // The first revoke already ended the ticket, so a repeat reports that there was nothing to
  // revoke.
  EXPECT_FALSE(store.RevokeByUser(user(2)));
  EXPECT_TRUE(store.GetActiveUsers().empty());

  // Tickets are secrets: no log line carries one.
  for (const auto& line : log.messages()) {
    // Both the ticket's own text form and its raw GUID are searched for, since either would let a
    // reader of the log present the ticket.
    EXPECT_EQ(line.find(first.ToString()), std::string::npos) << line;
    EXPECT_EQ(line.find(second.ToString()), std::string::npos) << line;
    EXPECT_EQ(line.find(first.Value.toString()), std::string::npos) << line;
  }
  EXPECT_EQ(log.messages().front(), "Issued connection ticket for user " + q(user(1)));
  EXPECT_EQ(log.messages().back(), "Revoked connection ticket for user " + q(user(2)));
}

TEST(ConnectionTicketStore, WebThreadsIssueWhileTheNetworkThreadResolves) {
  ConnectionTicketStore store{Logger()};
  std::atomic<bool> stop{false};
  std::atomic<int> resolvedWrongUser{0};
  std::vector<std::thread> issuers;
  std::vector<ConnectionTicket> lastTickets(8);
  std::mutex lastMutex;
  for (int t = 0; t < 4; ++t) {
    issuers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread owns two users (thread 3 issues for 6 and 7), so the four threads cover
        // users 0 to 7 and no user has two issuers. That makes the last ticket stored for a user
        // also the last one issued for it.
        const auto u = static_cast<std::uint8_t>(t * 2 + i % 2);
        const auto ticket = store.Issue(user(u));
        // The lock covers only the test's own array. Issue runs outside it, so the store has to
        // synchronize its calls itself.
        std::lock_guard lock(lastMutex);
        lastTickets[u] = ticket;
      }
    });
  }
  std::thread resolver([&] {
    while (!stop) {
      std::vector<ConnectionTicket> snapshot;
      {
        // The tickets are copied under the lock and resolved after it is released, so resolving
        // really overlaps with issuing.
        std::lock_guard lock(lastMutex);
        snapshot = lastTickets;
      }
      for (std::size_t u = 0; u < snapshot.size(); ++u) {
        Guid owner;
        // A failed resolve is not counted: the ticket may have been replaced since the copy, or
        // not issued yet. Only a ticket that resolves to another user is an error.
        if (store.TryResolve(snapshot[u], owner) && owner != user(static_cast<std::uint8_t>(u))) ++resolvedWrongUser;
      }
    }
  });
  for (auto& t : issuers) t.join();
  // The resolver loops until told to stop, so the flag is set only after the issuers finish. Once
  // it is joined too, lastTickets can be read without the lock.
  stop = true;
  resolver.join();
  EXPECT_EQ(resolvedWrongUser, 0);
  EXPECT_EQ(store.GetActiveUsers().size(), 8u);  // one ticket per user, whatever the interleaving
  for (std::size_t u = 0; u < 8; ++u) {
    Guid owner;
    EXPECT_TRUE(store.TryResolve(lastTickets[u], owner));
  }
}

RelayConnectionOptions request(PlayerIdMode mode, std::uint16_t requested) {
  RelayConnectionOptions o;
  o.Mode = mode;
  o.RequestedPlayerId = PlayerId(requested);
  return o;
}

TEST(PeerManager, PlayerIdModesAndReturningUsers) {
  Logged log;
  PeerManager peers(log.logger);
  PlayerId id;
  // User 1 connects as 7 with ExactId; the same user returns under each mode.
  ASSERT_TRUE(peers.TryAssignPlayerId(user(1), id, request(PlayerIdMode::ExactId, 7)));
  EXPECT_EQ(id.value(), 7);
  // `error` is the start of the expected refusal line, completed by the quoted user GUID; null
  // marks an accepted request.
  struct Case {
    PlayerIdMode mode;
    std::uint16_t requested;
    bool ok;
    const char* error;
  };
  // A returning user keeps id 7 whatever is asked. ExactId accepts only 7 itself, and MinId
  // accepts any minimum up to 7, so 5 and 7 pass while 9 is refused.
  const Case returning[] = {
      {PlayerIdMode::Auto, 0, true, nullptr},
      {PlayerIdMode::ExactId, 8, false, "PlayerId 7 does not match expected PlayerId 8 for user "},
      {PlayerIdMode::ExactId, 7, true, nullptr},
      {PlayerIdMode::MinId, 5, true, nullptr},
      {PlayerIdMode::MinId, 7, true, nullptr},  // a first id equal to the current one
      {PlayerIdMode::MinId, 9, false, "PlayerId 7 is less than expected PlayerId 9 for user "},
  };
  for (const auto& c : returning) {
    // Clearing for each case makes the reconnect line the first one captured.
    log.sink->clear();
    PlayerId got;
    EXPECT_EQ(peers.TryAssignPlayerId(user(1), got, request(c.mode, c.requested)), c.ok);
    // The existing id is handed out even when the request is refused, so callers must go by the
    // return value.
    EXPECT_EQ(got.value(), 7);
    const auto lines = log.messages();
    EXPECT_EQ(lines.front(), "User with GUID " + q(user(1)) + " reconnected, using existing UserId 7");
    if (c.error) {
      EXPECT_EQ(lines.back(), c.error + q(user(1)));
    }
  }

  // New users: Auto counts from 1 and skips taken ids; MinId searches upwards; ExactId refuses taken and 0.
  ASSERT_TRUE(peers.TryAssignPlayerId(user(2), id, request(PlayerIdMode::MinId, 6)));
  EXPECT_EQ(id.value(), 6);
  ASSERT_TRUE(peers.TryAssignPlayerId(user(3), id, request(PlayerIdMode::MinId, 6)));
  // The search from 6 passes 6 (user 2) and 7 (user 1) and settles on 8.
  EXPECT_EQ(id.value(), 8);
  ASSERT_TRUE(peers.TryAssignPlayerId(user(4), id, request(PlayerIdMode::Auto, 0)));
  EXPECT_EQ(id.value(), 1);
  log.sink->clear();
  // None of these three refusals leaves user 5 with an id; otherwise the later ExactId request for
  // 65535 would be judged as a returning user's and fail.
  EXPECT_FALSE(peers.TryAssignPlayerId(user(5), id, request(PlayerIdMode::ExactId, 6)));
  EXPECT_FALSE(peers.TryAssignPlayerId(user(5), id, request(PlayerIdMode::ExactId, 0)));
  EXPECT_FALSE(peers.TryAssignPlayerId(user(5), id, request(PlayerIdMode::MinId, 0)));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"PlayerId 6 is already assigned to another user",
                                                      "Cannot assign PlayerId.Invalid",
                                                      "No available PlayerId to assign"}));
  ASSERT_TRUE(peers.TryAssignPlayerId(user(5), id, request(PlayerIdMode::ExactId, 65535)));
  log.sink->clear();
  // 65535 is taken and is the highest 16-bit id. The search ends there instead of wrapping round
  // to lower ids, although 2, for one, is free.
  EXPECT_FALSE(peers.TryAssignPlayerId(user(6), id, request(PlayerIdMode::MinId, 65535)));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"No available PlayerId to assign"});
  EXPECT_THROW(peers.TryAssignPlayerId(user(6), id, request(static_cast<PlayerIdMode>(3), 1)),
               ArgumentOutOfRangeException);
}

TEST(PeerManager, AutoStopsForGoodOnceTheCounterWraps) {
  PeerManager peers{Logger()};
  PlayerId id;
  std::array<std::uint8_t, 16> bytes{};
  for (unsigned i = 1; i <= 65535; ++i) {
    // The counter is split over two bytes, so each round is a new user: 258 gives bytes 2 and 1.
    // Byte 2 set to 1 keeps these GUIDs apart from those of user(), where it is 0.
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    bytes[2] = 1;
    ASSERT_TRUE(peers.TryAssignPlayerId(Guid(bytes), id, request(PlayerIdMode::Auto, 0)));
    ASSERT_EQ(id.value(), i);
  }
  // All 65,535 ids are now taken, so one more new user is refused, and `id`, which held 65535 from
  // the last round, is reset to the server's id.
  EXPECT_FALSE(peers.TryAssignPlayerId(user(200), id, request(PlayerIdMode::Auto, 0)));
  EXPECT_TRUE(id.isServer());
}

TEST(PeerManager, ConnectDisconnectAndPublishedUsers) {
  Logged log;
  PeerManager peers(log.logger);
  PlayerId id;
  ASSERT_TRUE(peers.TryAssignPlayerId(user(1), id, request(PlayerIdMode::Auto, 0)));
  const auto before = peers.ConnectedUserGuids();
  // Having a player id does not make a user connected; that follows once a peer is mapped to the
  // id and its handshake is complete.
  EXPECT_FALSE(peers.IsConnected(user(1)));
  peers.MapPeer(40, id);
  peers.SetHandshakeComplete(40);
  EXPECT_TRUE(peers.IsConnected(user(1)));
  EXPECT_TRUE(peers.IsHandshakeComplete(40));
  EXPECT_TRUE(before->empty());  // a published snapshot never changes under its reader
  EXPECT_EQ(*peers.ConnectedUserGuids(), std::vector<Guid>{user(1)});
  peers.MapPeer(41, id);  // a reconnect on a new peer drops the old mapping
  EXPECT_FALSE(peers.TryGetPlayerId(40).has_value());
  EXPECT_EQ(peers.TryGetPeerId(id), 41);
  EXPECT_EQ(peers.ConnectedPeerCount(), 1u);

  log.sink->clear();
  // Peer 41 was mapped but never completed its handshake, only peer 40 did, which is why the first
  // expected line says so.
  const auto result = peers.HandlePeerDisconnected(41);
  EXPECT_TRUE(result.Player.isServer() == false && result.Player == id);
  EXPECT_EQ(result.UserGuid, user(1));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Peer 41 disconnected before handshake completed",
                                                      "Peer 41 (user [" + q(user(1)) + "]) disconnected"}));
  EXPECT_FALSE(peers.IsConnected(user(1)));
  EXPECT_TRUE(peers.ConnectedUserGuids()->empty());
  EXPECT_EQ(peers.TryGetKnownPlayerId(user(1)), id);  // known users stay

  log.sink->clear();
  // A peer that was never mapped is reported with the server's id and an empty GUID, so callers
  // must check for these before treating the result as a player.
  const auto unknown = peers.HandlePeerDisconnected(99);
  EXPECT_TRUE(unknown.Player.isServer());
  EXPECT_TRUE(unknown.UserGuid.isEmpty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Peer 99 disconnected before handshake completed",
                                                      "Peer 99 disconnected, but no associated UserId found"}));
}

// The ticket store and peer manager get loggers without the sink, so `log` holds only the
// validator's lines and can be compared whole. Validators receive the same shared objects, so a
// test can change tickets or the ban after make().
struct ValidatorFixture : ::testing::Test {
  Logged log;
  ConnectionValidators validators;
  std::shared_ptr<ConnectionTicketStore> tickets = std::make_shared<ConnectionTicketStore>(Logger());
  std::shared_ptr<PeerManager> peers = std::make_shared<PeerManager>(Logger());
  std::shared_ptr<ServerBanState> ban = std::make_shared<ServerBanState>();

  SelfHostedConnectionValidator make(bool enabled, int maxPlayers) {
    ServerListOptions list;
    list.Enabled = enabled;
    list.MaxPlayers = maxPlayers;
    return SelfHostedConnectionValidator(validators, tickets, peers, list, ban, log.logger);
  }
};

TEST_F(ValidatorFixture, ChecksBanThenTicketThenCapacity) {
  RelayConnectionOptions options;
  // The same ticket serves every check below, which works because resolving does not use it up.
  options.Ticket = tickets->Issue(user(1));
  RelayConnectionOptions unknown;
  unknown.Ticket = ConnectionTicket(user(77));
  std::optional<DisconnectedReason> reason;

  // MaxPlayers is 0 here as well, but with Enabled off the limit is not applied and the player is
  // admitted.
  auto open = make(false, 0);
  EXPECT_TRUE(open.Check(options, "10.0.0.1:5000", reason));
  EXPECT_FALSE(reason.has_value());
  EXPECT_FALSE(open.Check(unknown, "10.0.0.1:5000", reason));
  EXPECT_EQ(reason, DisconnectedReason::ExpiredTicket);

  auto full = make(true, 0);  // listed with room for nobody: everyone is refused as full
  EXPECT_FALSE(full.Check(options, "10.0.0.1:5000", reason));
  EXPECT_EQ(reason, DisconnectedReason::ServerFull);

  // The ban is set after `full` was built and still takes effect, and it is reported ahead of the
  // server being full.
  ban->SetCurrent(std::make_shared<ServerBan>());
  EXPECT_FALSE(full.Check(options, "10.0.0.1:5000", reason));
  EXPECT_EQ(reason, DisconnectedReason::ServerBanned);

  // Three refusals give three lines; the admitted request adds none.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Connection request from [10.0.0.1:5000] rejected: ticket not found in store",
                                      "Connection request from [10.0.0.1:5000] rejected: server is full (0/0)",
                                      "Connection request from [10.0.0.1:5000] rejected: this server is banned by Halyard"}));
}

TEST_F(ValidatorFixture, StartAddsAndStopRemovesTheCheck) {
  auto validator = make(false, 0);
  validator.start({});
  // A second start must not register the check twice, or the single stop would leave one behind.
  validator.start({});
  EXPECT_EQ(validators.Count(), 1u);
  validator.stop({});
  EXPECT_EQ(validators.Count(), 0u);
}

TEST(ConnectionValidators, ARefusalWithoutAReasonIsStillARefusal) {
  ConnectionValidators validators;
  int calls = 0;
  // The checks here never look at the request.
  alignas(Transport::ConnectionRequest) unsigned char storage[sizeof(Transport::ConnectionRequest)] = {};
  const auto& request = *reinterpret_cast<const Transport::ConnectionRequest*>(storage);
  validators.Add([&](const auto&, const auto&, auto&) { return ++calls, true; });
  // The returned handle is kept so that this check alone can be removed later.
  const auto silent = validators.Add([&](const auto&, const auto&, auto&) { return ++calls, false; });
  validators.Add([&](const auto&, const auto&, auto& reason) {
    reason = DisconnectedReason::Banned;
    return ++calls, false;
  });
  // The silent check leaves the reason unset, and Run reports Unknown instead of letting the
  // request through. The third check never runs, so its Banned does not appear until the silent
  // one is removed.
  EXPECT_EQ(validators.Run({}, request), DisconnectedReason::Unknown);
  EXPECT_EQ(calls, 2);  // stops at the first refusal
  validators.Remove(silent);
  EXPECT_EQ(validators.Run({}, request), DisconnectedReason::Banned);
}

}  // namespace
