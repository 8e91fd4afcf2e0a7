#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "native/errors.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/replication/var_int.hpp"
#include "tests/relay/relay_server_fixture.hpp"
#include "tests/relay/test_areas.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::Testing;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes ticketBytes(const ConnectionTicket& t) { return {t.Value.bytes().begin(), t.Value.bytes().end()}; }
// "Harbor" and "Quay" in the inline string wire form: length, form 0 (UTF-8), bytes.
const Bytes kHarborWire = {6, 0, 'H', 'a', 'r', 'b', 'o', 'r'};
const Bytes kQuayWire = {4, 0, 'Q', 'u', 'a', 'y'};
using ::Halyard::Relay::Testing::kHarbor;
const AreaId kQuayArea("Quay", false);

Bytes joinRequest(std::uint16_t player, const AreaId& area) {
  Core::ByteWriter w;
  RelayMessages::WriteRequestArea(w, PlayerId(player), area);
  return w.release();
}
Bytes leaveRequest(std::uint16_t player) {
  Core::ByteWriter w;
  RelayMessages::WriteRequestArea(w, PlayerId(player), std::nullopt);
  return w.release();
}

// Client event: code, VarUShort sender, target kind, then kind-specific bytes and a body.
Bytes clientEvent(std::uint8_t code, std::uint16_t sender, std::uint8_t kind, const Bytes& rest) {
  Core::ByteWriter w;
  w.put(code);
  PutVarUShort(w, sender);
  w.put(kind);
  w.putBytes(rest);
  return w.release();
}

}  // namespace

TEST_F(RelayServerFixture, RefusesRequestsWithOneReasonByte) {
  expectLog("rejected: ");
  expectLog("Failed to assign player Id");
  expectLog("Cannot assign PlayerId.Invalid");
  auto banState = std::make_shared<ServerBanState>();
  SelfHostedConnectionValidator validator(server->Validators(), tickets, peers, [] {
    ServerListOptions o;
    o.Enabled = true;
    o.MaxPlayers = 1;
    return o;
  }(),
                                          banState, logger);
  validator.start({});

  // A 15-byte ticket cannot be read.
  Bytes shortTicket = {15, 0};
  shortTicket.resize(2 + 15 + 2, 0x11);
  EXPECT_EQ(refusal(connectRaw(shortTicket)), 3);
  // Told without the reader's error: anyone can send such requests, as often as they like.
  EXPECT_TRUE(waitLogged("Connection request from [127.0.0.1:" +
                         std::to_string(clients.back()->endpoint->manager.LocalPort()) +
                         "] rejected: invalid connection options"));
  // A ticket the store does not know: refused by the relay's own check.
  EXPECT_EQ(refusal(connectRaw(requestData(ConnectionTicket(Core::Guid::newGuid())))), 4);
  // An out-of-range player-id mode is answered instead of left pending (its ticket was good: told in full).
  expectLog("Error handling connection request");
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(40)), static_cast<PlayerIdMode>(3)))), 3);
  // ExactId 0 cannot be assigned.
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(41)), PlayerIdMode::ExactId, 0))), 0);

  Client& first = connect(1);
  ASSERT_EQ(first.id, PlayerId(1));
  // The same user again, with a fresh ticket.
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(1))))), 5);
  // Listed with room for one.
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(2))))), 6);
  banState->SetCurrent(std::make_shared<ServerBan>());
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(3))))), 9);
  banState->SetCurrent(nullptr);
  validator.stop({});

  // A check that refuses without naming a reason still refuses, with reason Unknown.
  const auto token = server->Validators().Add(
      [](const RelayConnectionOptions&, const Transport::ConnectionRequest&, std::optional<DisconnectedReason>&) {
        return false;
      });
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(4))))), 0);
  server->Validators().Remove(token);
  EXPECT_EQ(refusal(connect(4)), -1);
}

namespace {

class StepClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now.load(); }
  void SleepMs(std::int64_t ms) override { now += ms * 1'000'000; }
  void SpinWait(int) override {}
  std::atomic<std::int64_t> now{1'000'000'000'000};
};

class RefusalRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    clock = &steps;
    start(false);
  }
  StepClock steps;
};

TEST_F(RefusalRelay, AnonymousRefusalsAreAnsweredAndSummedUpInOneLinePerInterval) {
  expectLog("rejected: ");
  expectLog("Refused ");
  Bytes unreadable = {15, 0};
  unreadable.resize(2 + 15 + 2, 0x11);
  // Each is answered with its reason, but only the first is told in full.
  for (int i = 0; i < 12; ++i) {
    const bool readable = i % 4 != 3;
    Client& c = connectRaw(readable ? requestData(ConnectionTicket(Core::Guid::newGuid())) : unreadable);
    EXPECT_EQ(refusal(c), readable ? 4 : 3) << i;
  }
  const auto lines = [&](std::string_view fragment) {
    std::vector<std::string> found;
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m.find(fragment) != std::string::npos) found.push_back(m);
    return found;
  };
  EXPECT_EQ(lines("rejected: ").size(), 1u);
  EXPECT_TRUE(lines("Refused ").empty()) << "the interval is not over";
  EXPECT_TRUE(lines("Error").empty());
  // Ten seconds on, the loop's tick tells the rest in one line, with a source.
  steps.now += 10'000'000'000;
  server->FlushRefusals();
  server->FlushRefusals();
  const auto summary = lines("Refused ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].rfind("Refused 11 more connection requests in 10 s: 3 with invalid connection options, 8 with "
                             "an invalid or expired ticket, 0 from a user already connected; one came from [127.0.0.1:",
                             0),
            0u)
      << summary[0];
  // An honest player is not held up by any of it.
  EXPECT_EQ(connect(1).id, PlayerId(1));
}

TEST_F(RefusalRelay, AConnectedUsersOwnTicketReplayedIsRefusedAndCountedLikeAForgedOne) {
  expectLog("rejected: ");
  expectLog("Refused ");
  Client& player = connect(1);
  ASSERT_EQ(player.id, PlayerId(1));
  // The ticket the handshake handed the player names a connected user: it may replay it at will.
  const Bytes handshake = player.withCode(255)[0];
  const ConnectionTicket own(Core::Guid::fromBytes(std::span(handshake).subspan(3, 16)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(refusal(connectRaw(requestData(own))), 5) << i;
  const auto lines = [&](std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display)) n += m.find(fragment) != std::string::npos;
    return n;
  };
  EXPECT_EQ(lines("rejected: "), 1u) << "only the first of an interval is told";
  EXPECT_EQ(lines("rejected: already connected"), 1u);
  steps.now += 10'000'000'000;
  server->FlushRefusals();
  EXPECT_EQ(lines("Refused 19 more connection requests in 10 s: 0 with invalid connection options, 0 with an invalid "
                  "or expired ticket, 19 from a user already connected; one came from [127.0.0.1:"),
            1u);
  // The player itself was never disturbed.
  EXPECT_TRUE(player.endpoint->disconnected.empty());
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"connected 1"}));
}

}  // namespace

TEST_F(RelayServerFixture, HandshakeAndConnectionNoticesCarryTheirExactBytes) {
  counters->Observe(NetworkId(41, PlayerId(1)));
  const auto used = tickets->Issue(userGuid(1));
  Client& first = connectRaw(requestData(used));
  ASSERT_TRUE(first.waitForCount(255, 1));
  Core::Guid resolved;
  EXPECT_FALSE(tickets->TryResolve(used, resolved)) << "the ticket used to connect must end";
  const auto active = tickets->GetActiveUsers();
  ASSERT_EQ(active.size(), 1u);
  // The handshake carries the user's new ticket: find it by resolving what the client received.
  const Bytes handshake = first.withCode(255)[0];
  ASSERT_EQ(handshake.size(), 1u + 2 + 16 + 1 + 4 + 4);
  const ConnectionTicket fresh(Core::Guid::fromBytes(std::span(handshake).subspan(3, 16)));
  ASSERT_TRUE(tickets->TryResolve(fresh, resolved));
  EXPECT_EQ(resolved, userGuid(1));
  EXPECT_EQ(handshake, concat({{255, 16, 0}, ticketBytes(fresh), {1}, {42, 0, 0, 0}, {0, 0, 0, 0}}));

  Client& second = connect(2);
  const Bytes second255 = second.withCode(255)[0];
  const ConnectionTicket secondTicket(Core::Guid::fromBytes(std::span(second255).subspan(3, 16)));
  EXPECT_EQ(second255, concat({{255, 16, 0}, ticketBytes(secondTicket), {2}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1}}));
  ASSERT_TRUE(first.waitForCount(252, 1));
  EXPECT_EQ(first.withCode(252)[0], (Bytes{252, 2, 1}));
  EXPECT_TRUE(second.withCode(252).empty());

  // A departure reaches the others; the returning user keeps its id and hears of the first player.
  second.endpoint->manager.DisconnectPeer(second.peer);
  ASSERT_TRUE(first.waitForCount(252, 2));
  EXPECT_EQ(first.withCode(252)[1], (Bytes{252, 2, 0}));
  EXPECT_TRUE(events.waitFor("disconnected 2"));
  Client& again = connect(2);
  EXPECT_EQ(again.id, PlayerId(2));
  const auto snapshot = events.snapshot();
  EXPECT_EQ(snapshot, (std::vector<std::string>{"connected 1", "connected 2", "disconnected 2", "connected 2"}));
}

namespace {

class ConnectionRateRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxConnectionsPerUserPerMinute = 2;
    start(false);
  }
};

}  // namespace

TEST_F(ConnectionRateRelay, AUserPastItsConnectionsAMinuteIsRefusedAndAnnouncedToNobody) {
  expectLog("connected 2 times within a minute, at most 2");
  Client& watcher = connect(1);
  for (std::size_t round = 1; round <= 2; ++round) {
    Client& again = connect(7);
    ASSERT_EQ(again.id, PlayerId(2));
    again.endpoint->manager.DisconnectPeer(again.peer);
    // Its arrival and its departure both reach the other player.
    ASSERT_TRUE(watcher.waitForCount(252, 2 * round));
  }
  // A third connection within the minute is refused before an id is given; nobody hears of it,
  // and the loop of refusals logs one line.
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(7))))), 0);
  EXPECT_EQ(refusal(connectRaw(requestData(tickets->Issue(userGuid(7))))), 0);
  std::size_t lines = 0;
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    if (m.find("rejected: user") != std::string::npos) {
      ++lines;
      EXPECT_NE(m.find("connected 2 times within a minute, at most 2"), std::string::npos) << m;
    }
  EXPECT_EQ(lines, 1u);
  // Another user is not held by it.
  Client& other = connect(8);
  EXPECT_EQ(other.id, PlayerId(3));
  ASSERT_TRUE(watcher.waitForCount(252, 5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watcher.withCode(252).size(), 5u);
  EXPECT_EQ(watcher.withCode(252).back(), (Bytes{252, 3, 1}));
}

TEST_F(RelayServerFixture, PlayerIdModesPickTheStatedIds) {
  expectLog("is already assigned to another user");
  expectLog("Failed to assign player Id");
  struct Case {
    std::uint8_t user;
    PlayerIdMode mode;
    std::uint16_t requested;
    int expected;  // player id, or -refusal byte - 1
  };
  const std::vector<Case> cases = {
      {1, PlayerIdMode::ExactId, 7, 7},  {2, PlayerIdMode::MinId, 7, 8},  {3, PlayerIdMode::Auto, 0, 1},
      {4, PlayerIdMode::ExactId, 7, -1}, {5, PlayerIdMode::MinId, 1, 2},
  };
  for (const auto& c : cases) {
    Client& client = connect(c.user, c.mode, c.requested);
    const int got = client.withCode(255).empty() ? -refusal(client) - 1 : client.id.value();
    EXPECT_EQ(got, c.expected) << "user " << int(c.user);
  }
}

TEST_F(RelayServerFixture, NoDisconnectModeAcceptsASecondConnectionUnderTheSameId) {
  server->Dispose();
  server.reset();
  start(true);
  Client& first = connect(1);
  Client& second = connect(1);
  EXPECT_EQ(first.id, PlayerId(1));
  EXPECT_EQ(second.id, PlayerId(1));
  EXPECT_EQ(refusal(second), -1);
  EXPECT_TRUE(logged("Relay no-disconnect mode: True (DisconnectTimeout 3600000 ms)"));
}

TEST_F(RelayServerFixture, AreasAndActiveCells) {
  expectLog("from netContext (count 0)");
  Client& a = connect(1);
  Client& b = connect(2);
  a.send(joinRequest(1, kHarbor));
  ASSERT_TRUE(a.waitForCount(253, 1));
  EXPECT_EQ(a.withCode(253)[0], concat({{253, 1, 1}, kHarborWire, {0, 0}}));
  b.send(joinRequest(2, kHarbor));
  ASSERT_TRUE(b.waitForCount(253, 1));
  EXPECT_EQ(b.withCode(253)[0], concat({{253, 2, 1}, kHarborWire, {1, 0, 1}}));
  ASSERT_TRUE(a.waitForCount(251, 1));
  EXPECT_EQ(a.withCode(251)[0], (Bytes{251, 2, 1}));

  // A repeated join is ignored.
  b.send(joinRequest(2, kHarbor));
  ASSERT_TRUE(waitLogged("Player " + std::to_string(*peers->TryGetPeerId(PlayerId(2))) +
                         " already in area AreaId[Harbor], ignoring"));

  // Active cells are echoed as sent.
  Core::ByteWriter cells;
  const std::vector<CellId> two = {CellId("c1", false), CellId("c2", false)};
  RelayMessages::WriteActiveCells(cells, PlayerId(2), two);
  EXPECT_EQ(cells.release(), (Bytes{245, 2, 2, 0, 2, 0, 'c', '1', 2, 0, 'c', '2'}));
  RelayMessages::WriteActiveCells(cells, PlayerId(2), two);
  b.send(cells.release());
  ASSERT_TRUE(b.waitForCount(245, 1));
  EXPECT_EQ(b.withCode(245)[0], (Bytes{245, 2, 2, 0, 2, 0, 'c', '1', 2, 0, 'c', '2'}));

  // Joining another area leaves the first one completely before the join.
  b.send(joinRequest(2, kQuayArea));
  ASSERT_TRUE(b.waitForCount(253, 3));
  EXPECT_EQ(b.withCode(253)[1], (Bytes{253, 2, 0}));
  EXPECT_EQ(b.withCode(253)[2], concat({{253, 2, 1}, kQuayWire, {0, 0}}));
  ASSERT_TRUE(a.waitForCount(251, 2));
  EXPECT_EQ(a.withCode(251)[1], (Bytes{251, 2, 0}));
  ASSERT_TRUE(events.waitFor("joined 2 AreaId[Quay]"));

  // The last member's leave removes the area.
  a.send(leaveRequest(1));
  ASSERT_TRUE(a.waitForCount(253, 2));
  EXPECT_EQ(a.withCode(253)[1], (Bytes{253, 1, 0}));
  ASSERT_TRUE(waitLogged("Removing area AreaId[Harbor] from netContext (count 1)"));
  a.send(leaveRequest(1));
  ASSERT_TRUE(waitLogged("Player PlayerId[1] tried to leave area, but is not in any area"));

  // A disconnect leaves the area too: cells first, then the leave, then the disconnect.
  b.endpoint->manager.DisconnectPeer(b.peer);
  ASSERT_TRUE(events.waitFor("disconnected 2"));
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{
                                   "connected 1", "connected 2", "joined 1 AreaId[Harbor]", "joined 2 AreaId[Harbor]",
                                   "cells 2 0->2", "cells 2 2->0", "left 2 AreaId[Harbor]", "joined 2 AreaId[Quay]",
                                   "left 1 AreaId[Harbor]", "left 2 AreaId[Quay]", "disconnected 2"}));
}

TEST_F(RelayServerFixture, ARequestNamingAnotherPlayerDisconnectsTheSender) {
  Client& a = connect(1);
  Client& b = connect(2);
  const auto peerId = *peers->TryGetPeerId(PlayerId(1));
  a.send(joinRequest(2, kHarbor));
  ASSERT_TRUE(a.endpoint->waitFor([&] { return !a.endpoint->disconnected.empty(); }));
  EXPECT_TRUE(waitLogged("Player " + std::to_string(peerId) +
                         " sent invalid player ID, should be PlayerId[1], got PlayerId[2] disconnecting..."));
  ASSERT_TRUE(b.waitForCount(252, 1));
  (void)b;
}

TEST_F(RelayServerFixture, ClientEventsReachTheirTargetsUnchanged) {
  expectLog("Dropped malformed event");
  Client& p1 = connect(1);
  Client& p2 = connect(2);
  Client& p3 = connect(3);
  p1.send(joinRequest(1, kHarbor));
  p2.send(joinRequest(2, kHarbor));
  ASSERT_TRUE(p2.waitForCount(253, 1));
  ownership->owners[NetworkId(5, PlayerId(3))] = PlayerId(3);

  struct Case {
    std::uint8_t kind;
    Bytes rest;
    std::vector<bool> reaches;  // p1, p2, p3
  };
  const std::vector<Case> cases = {
      {0, {0xAA}, {false, true, false}},
      {1, {0xAA}, {true, true, false}},
      {2, {0xAA}, {false, true, true}},
      {3, {0xAA}, {true, true, true}},
      {4, {3, 5, 0xAA}, {false, false, true}},       // NetworkId: VarUShort creator 3, VarUInt 5
      {4, {3, 6, 0xAA}, {false, false, false}},      // nobody owns it
      {5, {2, 0, 3, 1, 0xAA}, {true, false, true}},  // players 3 and 1
      {6, {0xAA}, {false, false, false}},
  };
  std::vector<Client*> all = {&p1, &p2, &p3};
  std::uint8_t code = 10;
  for (const auto& c : cases) {
    const Bytes event = clientEvent(code, 1, c.kind, c.rest);
    p1.send(event);
    // A marker to everybody, sent after: once it arrived, the event would have too.
    p1.send(clientEvent(100, 1, 3, {static_cast<std::uint8_t>(code)}));
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_TRUE(all[i]->endpoint->waitFor([&] {
        for (const auto& r : all[i]->endpoint->received)
          if (r.data.size() == 4 && r.data[0] == 100 && r.data[3] == code) return true;
        return false;
      })) << "kind " << int(c.kind) << " player " << i + 1;
      const auto got = all[i]->withCode(code);
      EXPECT_EQ(got.size(), c.reaches[i] ? 1u : 0u) << "kind " << int(c.kind) << " player " << i + 1;
      if (!got.empty()) {
        EXPECT_EQ(got[0], event);
      }
    }
    ++code;
  }
  EXPECT_TRUE(logged("Cannot relay event for entity NetId[PlayerId[3], 6], no owner found, dropping"));

  // A header that names another sender is dropped.
  p1.send(clientEvent(60, 2, 3, {}));
  p1.send(clientEvent(61, 1, 3, {}));
  ASSERT_TRUE(p2.waitForCount(61, 1));
  EXPECT_TRUE(p2.withCode(60).empty());
  EXPECT_TRUE(logged("Header sender PlayerId[2] does not match real sender PlayerId[1]"));

  // A truncated event is dropped and the next one is handled.
  p1.send(Bytes{62});
  p1.send(clientEvent(63, 1, 3, {}));
  ASSERT_TRUE(p2.waitForCount(63, 1));
}

TEST_F(RelayServerFixture, ServerRpcAndBuiltInCodesGoToTheirHandlers) {
  EXPECT_THROW(server->AddServerRpcMessageHandler(static_cast<RelayMessageCode>(149),
                                                  std::make_shared<ServerRpcHandler>()),
               ArgumentOutOfRangeException);
  EXPECT_THROW(server->AddServerRpcMessageHandler(RelayMessageCode::EcsInternedStrings,
                                                  std::make_shared<ServerRpcHandler>()),
               ArgumentOutOfRangeException);
  EXPECT_THROW(server->RemoveServerRpcMessageHandler(static_cast<RelayMessageCode>(200),
                                                     std::make_shared<ServerRpcHandler>()),
               KeyNotFoundException);

  Client& p1 = connect(1);

  std::mutex mutex;
  std::vector<std::string> calls;
  auto handler = std::make_shared<ServerRpcHandler>([&](Core::ByteReader& reader, const RelayMessageHeader& header) {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(static_cast<int>(header.Code)) + " from " + std::to_string(header.Sender.value()) +
                    " rest " + std::to_string(reader.remaining()));
  });
  server->AddServerRpcMessageHandler(static_cast<RelayMessageCode>(200), handler);
  server->AddMessageHandler(RelayMessageCode::EcsDelta, [&](auto&, Core::ByteReader& reader, const RelayMessageHeader& h) {
    std::lock_guard lock(mutex);
    calls.push_back("delta from " + std::to_string(h.Sender.value()) + " rest " + std::to_string(reader.remaining()));
  });
  p1.send(Bytes{200, 9, 9, 9});
  p1.send(Bytes{250, 1});
  p1.send(clientEvent(64, 1, 3, {}));
  ASSERT_TRUE(p1.waitForCount(64, 1));
  server->RemoveServerRpcMessageHandler(static_cast<RelayMessageCode>(200), handler);
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"200 from 1 rest 3", "delta from 1 rest 1"}));
}

TEST_F(RelayServerFixture, UnhandledAndMisdirectedCodesAreLogged) {
  expectLog("Unhandled server RPC event");
  expectLog("Unhandled event");
  expectLog("Handshake connected from peer");
  Client& p1 = connect(1);
  const std::string guid = userGuid(1).toString();
  p1.send(Bytes{200, 1});
  p1.send(Bytes{246});
  p1.send(Bytes{255});
  p1.send(clientEvent(65, 1, 3, {}));
  ASSERT_TRUE(p1.waitForCount(65, 1));
  std::vector<std::string> relevant;
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    if (m.find("event") != std::string::npos || m.find("Handshake") != std::string::npos) relevant.push_back(m);
  const auto peerId = std::to_string(*peers->TryGetPeerId(PlayerId(1)));
  EXPECT_EQ(relevant, (std::vector<std::string>{
                          "Unhandled server RPC event 200 from peer " + peerId + " with UserGuid " + guid,
                          "Unhandled event EcsChangeOwnership from peer " + peerId + " with UserGuid " + guid,
                          "Handshake connected from peer " + peerId + " with UserGuid " + guid}));
}

TEST_F(RelayServerFixture, KickSendsTheReasonByteAndTellsTheOthers) {
  Client& p1 = connect(1);
  Client& p2 = connect(2);
  const auto before = sink->count();
  server->KickPlayer(userGuid(9), DisconnectedReason::Kicked);  // never connected: nothing at all
  EXPECT_EQ(sink->count(), before);
  server->KickPlayer(userGuid(2), DisconnectedReason::Kicked);
  ASSERT_TRUE(p2.endpoint->waitFor([&] { return !p2.endpoint->disconnected.empty(); }));
  EXPECT_EQ(refusal(p2), 7);
  ASSERT_TRUE(p1.waitForCount(252, 2));
  EXPECT_EQ(p1.withCode(252)[1], (Bytes{252, 2, 0}));
  EXPECT_TRUE(events.waitFor("disconnected 2"));
}

TEST_F(RelayServerFixture, APortThatCannotBeOpenedFailsTheStart) {
  expectLog("Cannot bind the IPv4 socket");
  // Hold a port without address reuse, so the relay's bind fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  RelayServerSettings settings;
  settings.BindIPv4 = "127.0.0.1";
  settings.BindIPv6 = "::1";
  RelayServer blocked(port, counters, peers, tickets, ownership, metrics, logger, false, std::move(settings));
  auto started = blocked.StartAsync({});
  EXPECT_THROW(started.get(), InvalidOperationException);
  EXPECT_TRUE(logged("Failed to start server on port " + std::to_string(port)));
  EXPECT_FALSE(blocked.IsRunning());
  ::close(fd);
}

TEST_F(RelayServerFixture, APlayerListGetsOneCopyPerConnectedPeer) {
  Client& p1 = connect(1);
  Client& p2 = connect(2);
  // Player 2 listed 5,000 times, player 9 (not connected) 3 times: p2 hears it once.
  Core::ByteWriter w;
  w.put<std::uint16_t>(5'003);
  for (int i = 0; i < 5'000; ++i) PutVarUShort(w, 2);
  for (int i = 0; i < 3; ++i) PutVarUShort(w, 9);
  Bytes rest = w.release();
  rest.push_back(0xAA);
  p1.send(clientEvent(20, 1, 5, rest));
  p1.send(clientEvent(21, 1, 5, {1, 0, 2}));
  ASSERT_TRUE(p2.waitForCount(21, 1));
  EXPECT_EQ(p2.withCode(20).size(), 1u);
  EXPECT_TRUE(logged("Cannot relay event to 3 listed players - not connected"));
}

namespace {

// The server probes its peers' MTUs, so that one recipient can take a larger unreliable message
// than another; each client probes the server's when asked.
class MtuRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    mtuDiscovery = true;
    start(false);
  }
  static bool grows(const std::function<int()>& mtu) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (mtu() < Transport::NetConstants::PossibleMtu[1] && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return mtu() >= Transport::NetConstants::PossibleMtu[1];
  }
  Transport::NetPeerPtr serverPeerOf(const Client& c) { return server->Manager().GetPeerById(*peers->TryGetPeerId(c.id)); }
};

}  // namespace

// An unreliable event larger than one recipient's MTU: that recipient alone goes without it, the
// ones listed after it still get theirs, and the refusal is logged as that recipient's, not as a
// malformed event of the sender.
TEST_F(MtuRelay, AnUnreliableEventARecipientsMtuRefusesMissesThatRecipientAlone) {
  expectLog("Refused event ");
  nextClientMtuDiscovery = true;
  Client& sender = connect(1);
  Client& wide = connect(2);
  ASSERT_TRUE(grows([&] { return sender.peer->Mtu(); })) << "the sender's MTU";
  ASSERT_TRUE(grows([&] { return serverPeerOf(wide)->Mtu(); })) << "the server's MTU towards the wide recipient";
  // Connected last, its MTU is still the first one (the server probes a second after connecting).
  Client& narrow = connect(3);
  const Transport::NetPeerPtr toNarrow = serverPeerOf(narrow);

  // Players 3 (narrow) then 2 (wide); the body takes the event past the first MTU.
  const Bytes body(static_cast<std::size_t>(Transport::NetConstants::InitialMtu) + 20, 0xAB);
  const Bytes big = clientEvent(30, 1, 5, concat({{2, 0, 3, 2}, body}));
  sender.send(big, Transport::DeliveryMethod::Unreliable);
  sender.send(clientEvent(31, 1, 5, {2, 0, 3, 2}));
  ASSERT_TRUE(wide.waitForCount(31, 1));
  ASSERT_TRUE(narrow.waitForCount(31, 1));
  ASSERT_EQ(toNarrow->Mtu(), Transport::NetConstants::InitialMtu) << "the narrow recipient's MTU grew meanwhile";
  ASSERT_TRUE(wide.waitForCount(30, 1));
  EXPECT_EQ(wide.withCode(30), std::vector<Bytes>{big});
  EXPECT_TRUE(narrow.withCode(30).empty());
  const auto lines = sink->messages(Core::LogRenderStyle::Display);
  const std::string refusal = "Refused event 30 of player PlayerId[1] for player PlayerId[3]: " +
                              std::to_string(big.size()) + " bytes do not fit that player's MTU of " +
                              std::to_string(Transport::NetConstants::InitialMtu);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 1) << "the narrow recipient's refusal, once";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.find("Refused event") != m.npos; }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.find("malformed") != m.npos; }),
            0);

  // A burst of such refusals is told through the sender's line limit, ten lines a second.
  expectLog("Suppressed ");
  constexpr int kBurst = 40;
  const Bytes again = clientEvent(32, 1, 5, concat({{2, 0, 3, 2}, body}));
  for (int i = 0; i < kBurst; ++i) sender.send(again, Transport::DeliveryMethod::Unreliable);
  sender.send(clientEvent(33, 1, 5, {2, 0, 3, 2}));
  ASSERT_TRUE(narrow.waitForCount(33, 1));
  ASSERT_TRUE(wide.waitForCount(33, 1));
  const auto after = sink->messages(Core::LogRenderStyle::Display);
  const auto burstLines = std::count_if(after.begin(), after.end(), [](const std::string& m) {
    return m.find("Refused event 32 of player PlayerId[1] for player PlayerId[3]") != m.npos;
  });
  EXPECT_GE(burstLines, 1);
  EXPECT_LE(burstLines, 20) << "ten a second: the burst may straddle two seconds";
}

// From a thread other than the network thread, as the loop sends: the excluded player hears
// nothing, the unknown one and the server are named in the log, and a refusal is raised after them.
TEST_F(RelayServerFixture, AFanOutSkipsTheExcludedNamesTheUnknownAndRaisesARefusalLast) {
  expectLog("peer ID not found");
  expectLog("Cannot send a message to the server itself");
  Client& p1 = connect(1);
  Client& p2 = connect(2);
  const std::vector<PlayerId> players{p1.id, p2.id, PlayerId(90), PlayerId::Server};
  EXPECT_THROW(server->SendToAllExcept(players, p2.id, Bytes(5'000, 42), DeliveryMethod::Unreliable),
               InvalidOperationException);
  const auto lines = sink->messages(Core::LogRenderStyle::Display);
  const auto has = [&](const std::string& fragment) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(fragment) != m.npos; });
  };
  EXPECT_TRUE(has("Cannot send message to player PlayerId[90], peer ID not found"));
  EXPECT_TRUE(has("Cannot send a message to the server itself"));
  server->SendToAllExcept(players, p2.id, Bytes{42, 1}, DeliveryMethod::ReliableOrdered);
  server->SendToOne(p2.id, Bytes{42, 2}, DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(p1.waitForCount(42, 1));
  ASSERT_TRUE(p2.waitForCount(42, 1));
  EXPECT_EQ(p1.withCode(42), std::vector<Bytes>{Bytes({42, 1})});
  EXPECT_EQ(p2.withCode(42), std::vector<Bytes>{Bytes({42, 2})});
}

namespace {

class LimitedRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxActiveCellsPerRequest = 4;
    limits.MaxNewCellsPerMinute = 6;
    limits.MaxNewAreasPerMinute = 2;
    limits.MaxAreaJoinsPerMinute = 4;
    start(false);
  }
  static Bytes cellsRequest(std::uint16_t player, std::initializer_list<const char*> names) {
    std::vector<CellId> cells;
    for (const char* n : names) cells.emplace_back(n, false);
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, PlayerId(player), cells);
    return w.release();
  }
};

TEST_F(LimitedRelay, RequestsPastThePlayersScopeLimitsAreRefusedAlone) {
  expectLog("from netContext (count 0)");
  Client& a = connect(1);
  Client& b = connect(2);
  // Areas: two new ones a minute; joining an area somebody is in opens nothing.
  a.send(joinRequest(1, kHarbor));
  a.send(joinRequest(1, kQuayArea));
  a.send(joinRequest(1, AreaId("Third", false)));
  ASSERT_TRUE(waitLogged("Refused area request of player PlayerId[1]: 1 new, 2 of 2 a minute used"));
  b.send(joinRequest(2, kQuayArea));
  ASSERT_TRUE(events.waitFor("joined 2 AreaId[Quay]"));

  // Cells: at most four a request, six new a minute (cells kept active do not count again).
  const struct {
    Bytes request;
    bool echoed;
  } steps[] = {
      {cellsRequest(1, {"c1", "c2", "c3", "c4", "c5"}), false},
      {cellsRequest(1, {"c1", "c2", "c3", "c4"}), true},
      {cellsRequest(1, {"c3", "c4", "c5", "c6"}), true},
      {cellsRequest(1, {"c6", "c7"}), false},
      {cellsRequest(1, {"c6"}), true},
  };
  std::size_t echoes = 0;
  for (const auto& step : steps) {
    a.send(step.request);
    if (step.echoed) ++echoes;
    ASSERT_TRUE(a.waitForCount(245, echoes));
  }
  ASSERT_TRUE(waitLogged("Refused active cells request of player PlayerId[1]: 5 cells, at most 4"));
  ASSERT_TRUE(waitLogged("Refused active cells request of player PlayerId[1]: 1 new, 6 of 6 a minute used"));
  // A request is refused by the count it declares, before its cells are read: this one has none.
  {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::RequestSetActiveCellsEvent));
    PutPlayerId(w, PlayerId(1));
    w.put<std::uint16_t>(60'000);
    a.send(w.release());
  }
  ASSERT_TRUE(waitLogged("Refused active cells request of player PlayerId[1]: 60000 cells, at most 4"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.withCode(245).size(), 3u);
  const auto log = events.snapshot();
  EXPECT_EQ(std::count(log.begin(), log.end(), "cells 1 0->4") + std::count(log.begin(), log.end(), "cells 1 4->4") +
                std::count(log.begin(), log.end(), "cells 1 4->1"),
            3);
}

TEST_F(LimitedRelay, AJoinAndLeaveFloodOfAnAreaInUseIsBounded) {
  expectLog("already in area AreaId[Quay], ignoring");
  expectLog("tried to leave area, but is not in any area");
  Client& a = connect(1);
  Client& b = connect(2);
  b.send(joinRequest(2, kQuayArea));
  ASSERT_TRUE(events.waitFor("joined 2 AreaId[Quay]"));
  // Each join of an area somebody is in costs the area a snapshot and a notice to its players: four
  // joins a minute pass, a repeated join of the area the player is in is not counted.
  for (int i = 0; i < 10; ++i) {
    a.send(joinRequest(1, kQuayArea));
    a.send(joinRequest(1, kQuayArea));
    a.send(leaveRequest(1));
  }
  a.send(clientEvent(63, 1, 3, {}));
  ASSERT_TRUE(b.waitForCount(63, 1));
  EXPECT_TRUE(waitLogged("Refused area request of player PlayerId[1]: 4 of 4 joins a minute used"));
  const auto log = events.snapshot();
  EXPECT_EQ(std::count(log.begin(), log.end(), "joined 1 AreaId[Quay]"), 4);
  EXPECT_EQ(std::count(log.begin(), log.end(), "left 1 AreaId[Quay]"), 4);
  // The other player heard four arrivals (and the four departures) of player 1, no more.
  EXPECT_EQ(b.withCode(251).size(), 8u);
}

// Two new areas and ten new cells a minute, counted per player across its connections.
class ScopeWindowRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxNewAreasPerMinute = 2;
    limits.MaxNewCellsPerMinute = 10;
    start(false);
  }
};

TEST_F(ScopeWindowRelay, AReconnectingPlayerStaysWithinOneMinutesScopeLimits) {
  const auto count = [&](std::string_view text) {
    const auto lines = events.snapshot();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  };
  expectLog("Refused area request of player PlayerId[1]");
  expectLog("Refused active cells request of player PlayerId[1]");
  expectLog("from netContext");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Client& c = connect(1);
    ASSERT_EQ(c.id, PlayerId(1));
    const std::string tag = std::to_string(round);
    for (const char* name : {"North", "South"}) c.send(joinRequest(1, AreaId(name + tag, false)));
    std::vector<CellId> cells;
    for (int batch = 0; batch < 2; ++batch) {
      cells.clear();
      for (int i = 0; i < 5; ++i) cells.emplace_back("c" + tag + "-" + std::to_string(batch * 5 + i), false);
      Core::ByteWriter w;
      RelayMessages::WriteActiveCells(w, PlayerId(1), cells);
      c.send(w.release());
    }
    // No new cell: always admitted and echoed, so its echo marks the end of this round's requests.
    const std::size_t echoes = c.withCode(245).size();
    Core::ByteWriter none;
    RelayMessages::WriteActiveCells(none, PlayerId(1), {});
    c.send(none.release());
    ASSERT_TRUE(c.waitForCount(245, echoes + 1));
    c.endpoint->manager.DisconnectPeer(c.peer);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (count("disconnected 1") <= round && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(count("disconnected 1"), round + 1);
  }
  // Four connections, but one minute: two areas opened and two five-cell requests admitted in all.
  EXPECT_EQ(count("joined 1 "), 2);
  EXPECT_EQ(count("->5"), 2);
}

// 64 KB of one sender's events may wait for one player, 256 KB of what the server sends itself.
class QueueShareRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxQueuedBytesPerPeer = 256 * 1024;
    limits.MaxQueuedRelayBytesPerSender = 64 * 1024;
    start(false);
  }
  // An event of `code` to players 2 and 3 carrying `seq` in its last two bytes.
  static Bytes toBoth(std::uint8_t code, std::uint16_t seq, std::size_t body) {
    Core::ByteWriter w;
    w.put<std::uint16_t>(2);
    PutVarUShort(w, 2);
    PutVarUShort(w, 3);
    Bytes rest = w.release();
    rest.resize(rest.size() + body, 0x5A);
    rest.push_back(static_cast<std::uint8_t>(seq >> 8));
    rest.push_back(static_cast<std::uint8_t>(seq));
    return clientEvent(code, 1, 5, rest);
  }
  static std::uint16_t seqOf(const Bytes& event) {
    return static_cast<std::uint16_t>((event[event.size() - 2] << 8) | event.back());
  }
};

TEST_F(QueueShareRelay, ASlowReaderHearsWhatFitsOfOneSendersEventsAndKeepsItsConnection) {
  expectLog("Refused event 30 of player PlayerId[1] for player PlayerId[2]: ");
  expectLog("Refused event 31 of player PlayerId[1] for player PlayerId[2]: ");
  expectLog("Suppressed ");
  Client& sender = connect(1);
  nextClientFaults.delayUs = 300'000;  // its acknowledgements come late: it reads about 200 KB a second
  Client& slow = connect(2);
  Client& normal = connect(3);
  ASSERT_EQ(slow.id, PlayerId(2));
  ASSERT_EQ(normal.id, PlayerId(3));
  // 800 KB to each, inside the sender's relay share, paced by the normal reader: the slow one falls
  // far behind, past what the server would queue of its own for it.
  constexpr std::uint16_t kEvents = 100;
  for (std::uint16_t i = 0; i < kEvents; ++i) {
    sender.send(toBoth(30, i, 8'000));
    ASSERT_TRUE(normal.waitForCount(30, i + 1u, 10s)) << i;
  }
  const auto heard = normal.withCode(30);
  for (std::uint16_t i = 0; i < kEvents; ++i) EXPECT_EQ(seqOf(heard[i]), i);
  // The slow reader stays and, once it caught up, hears this sender again.
  bool served = false;
  for (int attempt = 0; attempt < 60 && !served; ++attempt) {
    sender.send(toBoth(31, 0, 0));
    served = slow.waitForCount(31, 1, 500ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(slow.endpoint->locked([&] { return slow.endpoint->disconnected.empty(); }));
  EXPECT_FALSE(events.waitFor("disconnected 2", 10ms));
  // What it heard of the burst is a part of it, in order: at least what one share holds.
  const auto part = slow.withCode(30);
  EXPECT_GE(part.size(), 64u * 1024 / 8'000);
  EXPECT_LT(part.size(), kEvents);
  for (std::size_t i = 1; i < part.size(); ++i) EXPECT_LT(seqOf(part[i - 1]), seqOf(part[i]));
}

// Each sender's share of the fan-out: 1,000 bytes and 100 copies a second.
class SharedRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxRelayedBytesPerSecond = 1'000;
    limits.MaxRelayedMessagesPerSecond = 100;
    start(false);
  }
};

TEST_F(SharedRelay, AFlooderIsRefusedPastItsShareWhileAnotherSendersEventsKeepArrivingInOrder) {
  expectLog("Dropped event 30 of player");
  expectLog("as a flooder: it kept relaying far past its share of 1000 bytes and 100 messages a second");
  expectLog("Suppressed ");
  expectLog("from unknown peer");  // what a flooder had under way when it was cut off
  Client& honest = connect(2);
  Client& listener = connect(3);
  // Two flooders in turn, each to everybody else (two recipients): one past the bytes (600 a
  // message), one past the copies (2 a message). Each gets what its share held at the start and
  // what refilled meanwhile, and is disconnected once its refused traffic passes ten seconds' worth.
  const struct {
    std::uint8_t user;
    std::size_t body;
    int count;
    double cost;  // seconds of share one message takes
  } floods[] = {{1, 297, 30, 0.6}, {4, 0, 800, 0.02}};
  std::uint8_t seq = 0;
  std::size_t heard = 0;
  std::vector<PlayerId> flooders;
  for (const auto& flood : floods) {
    SCOPED_TRACE(static_cast<int>(flood.user));
    Client& flooder = connect(flood.user);
    flooders.push_back(flooder.id);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < flood.count; ++i) {
      flooder.send(clientEvent(30, flooder.id.value(), 2, Bytes(flood.body, 0x11)));
      if (i % (flood.count / 10) == 0) honest.send(clientEvent(40, honest.id.value(), 2, {seq++}));
    }
    ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(flooder.id.value()), 10s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    flooder.endpoint->waitFor([&] { return !flooder.endpoint->disconnected.empty(); });
    EXPECT_EQ(refusal(flooder), static_cast<int>(DisconnectedReason::Kicked));
    // What passed was sent to the listener before the honest event that follows: one channel.
    honest.send(clientEvent(40, honest.id.value(), 2, {seq++}));
    ASSERT_TRUE(listener.waitForCount(40, seq));
    const std::size_t passed = listener.withCode(30).size() - heard;
    heard += passed;
    EXPECT_GE(passed, static_cast<std::size_t>(1.0 / flood.cost));
    EXPECT_LE(passed, static_cast<std::size_t>((1.0 + seconds) / flood.cost) + 1);
  }
  // The honest sender's events all arrived, in its order, and it is still served.
  honest.send(clientEvent(40, honest.id.value(), 2, {seq++}));
  ASSERT_TRUE(listener.waitForCount(40, seq));
  const auto events40 = listener.withCode(40);
  ASSERT_EQ(events40.size(), seq);
  for (std::uint8_t i = 0; i < seq; ++i) EXPECT_EQ(events40[i].back(), i);
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    EXPECT_EQ(m.find("of player " + honest.id.ToString()), std::string::npos) << m;
  EXPECT_TRUE(waitLogged("Dropped event 30 of player " + flooders[0].ToString() +
                         ": 600 bytes to its recipients, past its share of 1000 bytes a second"));
  EXPECT_TRUE(
      waitLogged("Dropped event 30 of player " + flooders[1].ToString() + ": 2 copies, past its share of 100 messages a second"));
}

// Each peer's receive budget: 200 packets a second.
class PacedRelay : public RelayServerFixture {
 protected:
  void SetUp() override {
    limits.MaxPacketsPerPeerPerSecond = 200;
    start(false);
  }
};

TEST_F(PacedRelay, APeerFloodingPastItsPacketBudgetIsDroppedThenKickedWhileOthersAreServed) {
  expectLog("packets of peer");
  expectLog("as a flooder: it kept sending far past 200 packets a second");
  expectLog("from unknown peer");
  Client& honest = connect(2);
  Client& listener = connect(3);
  Client& flooder = connect(1);
  // Unreliable events past ten seconds' worth: none is acknowledged or resent, the excess is
  // dropped before it is read, and the peer is kicked.
  std::uint8_t seq = 0;
  for (int i = 0; i < 5'000 && flooder.peer->State() == Transport::ConnectionState::Connected; ++i) {
    flooder.send(clientEvent(30, flooder.id.value(), 2, {0x11}), Transport::DeliveryMethod::Unreliable);
    if (i % 500 == 0) honest.send(clientEvent(40, honest.id.value(), 2, {seq++}));
  }
  ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(flooder.id.value()), 10s));
  flooder.endpoint->waitFor([&] { return !flooder.endpoint->disconnected.empty(); });
  EXPECT_EQ(refusal(flooder), static_cast<int>(DisconnectedReason::Kicked));
  EXPECT_TRUE(waitLogged("Disconnecting player " + flooder.id.ToString() +
                         " as a flooder: it kept sending far past 200 packets a second"));
  EXPECT_LE(listener.withCode(30).size(), 400u);
  // The honest sender's events all arrived, in order.
  honest.send(clientEvent(40, honest.id.value(), 2, {seq++}));
  ASSERT_TRUE(listener.waitForCount(40, seq));
  const auto heard = listener.withCode(40);
  ASSERT_EQ(heard.size(), seq);
  for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].back(), i);
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    EXPECT_EQ(m.find("peer " + std::to_string(honest.peer->RemoteId()) + ":"), std::string::npos) << m;
}

TEST_F(SharedRelay, AMessageLargerThanOneSecondsShareNeverPassesAndAReconnectionRefillsNothing) {
  expectLog("Dropped event ");
  Client& a = connect(1);
  Client& b = connect(2);
  a.send(clientEvent(30, 1, 2, Bytes(1'200, 0x22)));  // 1,203 bytes to one peer: past any share
  const auto spent = std::chrono::steady_clock::now();
  a.send(clientEvent(31, 1, 2, Bytes(896, 0x22)));  // 899 bytes: fits, leaves 101
  ASSERT_TRUE(b.waitForCount(31, 1));
  EXPECT_TRUE(b.withCode(30).empty());
  // Reconnecting does not refill the share: the same 900 bytes at once are refused.
  a.endpoint->manager.DisconnectPeer(a.peer);
  ASSERT_TRUE(events.waitFor("disconnected 1"));
  Client& again = connect(1);
  again.send(clientEvent(32, 1, 2, Bytes(896, 0x22)));
  again.send(clientEvent(33, 1, 2, {}));
  ASSERT_TRUE(b.waitForCount(33, 1));
  // Unless the 798 bytes it lacked refilled meanwhile.
  if (std::chrono::steady_clock::now() - spent < 700ms) {
    EXPECT_TRUE(b.withCode(32).empty());
  }
}

}  // namespace

TEST_F(RelayServerFixture, LinesAboutOnePeerAreRateLimitedWithASummary) {
  expectLog("Dropped malformed event");
  expectLog("Suppressed ");
  Client& a = connect(1);
  Client& b = connect(2);
  for (int i = 0; i < 200; ++i) a.send(Bytes{62});  // truncated client events
  b.send(Bytes{62});
  // Each peer's messages are handled in order, but not in order with the other's: once each has
  // heard the other's event, both truncated bursts are logged.
  b.send(clientEvent(64, 2, 3, {}));
  a.send(clientEvent(63, 1, 3, {}));
  ASSERT_TRUE(b.waitForCount(63, 1));
  ASSERT_TRUE(a.waitForCount(64, 1));
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m.find(text) != std::string::npos) ++n;
    return n;
  };
  const std::string aPeer = "from peer " + std::to_string(*peers->TryGetPeerId(PlayerId(1)));
  const std::string bPeer = "from peer " + std::to_string(*peers->TryGetPeerId(PlayerId(2)));
  EXPECT_LE(count(aPeer), 20u);  // ten a second: the burst may straddle two seconds
  EXPECT_EQ(count(bPeer), 1u);   // the other peer's line is its own
  std::this_thread::sleep_for(1100ms);
  a.send(Bytes{62});
  const auto summaryAt = [&] {
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m.rfind("Suppressed ", 0) == 0 && m.find(" log lines about peer ") != std::string::npos) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!summaryAt() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(summaryAt());
}
