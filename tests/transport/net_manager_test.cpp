/*
 * Runs real endpoints against one another over loopback sockets and checks what each side's events
 * recorded. A typical test sets options and handlers, starts the endpoints on port 0, connects
 * them, acts from the test thread, and then waits until a recorded list reaches an expected size
 * before comparing its content. Events arrive while the test thread goes on, so the lists are read
 * inside `waitFor` predicates or through `locked`, and a wait with a limit stands in for a fixed
 * delay. A fixed sleep is kept for proving that something does not arrive. Order is compared
 * within one ordered stream; across delivery methods the checks go by method or sort first.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "native/errors.hpp"
#include "tests/transport/endpoint_fixture.hpp"

namespace Halyard::Relay::Transport {
namespace {

using namespace std::chrono_literals;
using Testing::Endpoint;
using V = std::vector<std::uint8_t>;

V bytes(std::string_view s) { return V(s.begin(), s.end()); }

// Makes a payload in which a misplaced piece shows. Without the shifted term the bytes would
// repeat after 256 positions, so a part put back 256 bytes off would still compare equal. With
// seed 3, byte 0 is 3, but byte 256 is 3 ^ 1 = 2. Seeds count modulo 256: 0 and 256 give the same
// bytes.
V pattern(std::size_t n, std::uint32_t seed) {
  V out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return out;
}

// Starts the connection and waits until both sides have reported one. The waits ask for a
// non-empty list, not for this particular peer, so they are met at once when the server or the
// client has connected before; tests with a second client or a reconnection therefore wait for a
// size of 2 themselves. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value, so after a failure the caller still gets the peer, which may be null.
NetPeerPtr connect(Endpoint& server, Endpoint& client, std::string_view host, const V& data) {
  auto peer = client.manager.Connect(host, server.manager.LocalPort(), data);
  EXPECT_TRUE(peer);
  EXPECT_TRUE(client.waitFor([&] { return !client.connected.empty(); }));
  EXPECT_TRUE(server.waitFor([&] { return !server.connected.empty(); }));
  return peer;
}

// The parameter is the host address the client connects to, so one test body covers both address
// families.
class Loopback : public ::testing::TestWithParam<const char*> {};

TEST_P(Loopback, ConnectsWithDataAndExchangesBothDeliveryMethods) {
  Endpoint server, client;
  // Port 0 lets the system choose a free port. The client learns it from `LocalPort()`, so the
  // server has to be started before `connect` is called.
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, GetParam(), bytes("ticket"));
  // Comparing the whole list also proves that the connection raised a single request event, not
  // one more for a repeated request.
  EXPECT_EQ(server.locked([&] { return server.requests; }), std::vector<V>{bytes("ticket")});
  EXPECT_EQ(toServer->State(), ConnectionState::Connected);
  EXPECT_EQ(toServer->Mtu(), NetConstants::InitialMtu);

  NetPeerPtr toClient = server.locked([&] { return server.connected.front(); });
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 1);
  // Each side numbers its peers on its own; the client must have learned the id under which the
  // server keeps it.
  EXPECT_EQ(toServer->RemoteId(), toClient->Id());

  // One message for each delivery method, so the method alone identifies it on arrival. No order
  // is assumed between the methods.
  toServer->Send(bytes("ordered"), DeliveryMethod::ReliableOrdered);
  toServer->Send(bytes("unordered"), DeliveryMethod::ReliableUnordered);
  toServer->Send(bytes("plain"), DeliveryMethod::Unreliable);
  toServer->Send(bytes("sequenced"), DeliveryMethod::Sequenced);
  toServer->Send(bytes("last"), DeliveryMethod::ReliableSequenced);
  toClient->Send(bytes("reply"), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 5; }));
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == 1; }));
  server.locked([&] {
    // A message reported under the wrong method leaves its own entry missing; the lookup below
    // then yields an empty vector and the comparison fails.
    std::map<DeliveryMethod, V> byMethod;
    for (auto& r : server.received) {
      EXPECT_EQ(r.channel, 0);
      byMethod[r.method] = r.data;
    }
    EXPECT_EQ(byMethod[DeliveryMethod::ReliableOrdered], bytes("ordered"));
    EXPECT_EQ(byMethod[DeliveryMethod::ReliableUnordered], bytes("unordered"));
    EXPECT_EQ(byMethod[DeliveryMethod::Unreliable], bytes("plain"));
    EXPECT_EQ(byMethod[DeliveryMethod::Sequenced], bytes("sequenced"));
    EXPECT_EQ(byMethod[DeliveryMethod::ReliableSequenced], bytes("last"));
    return 0;
  });
  EXPECT_EQ(client.locked([&] { return client.received[0].data; }), bytes("reply"));
  EXPECT_GT(server.manager.Statistics().PacketsReceived(), 0u);
  EXPECT_GT(toClient->Statistics().BytesReceived(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values("127.0.0.1", "::1"));

TEST(NetManager, SendToManyQueuesOneMessageForEveryConnectedPeer) {
  Endpoint server, a, b;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(a.manager.Start(0));
  ASSERT_TRUE(b.manager.Start(0));
  connect(server, a, "127.0.0.1", bytes("a"));
  connect(server, b, "127.0.0.1", bytes("b"));
  // The second `connect` returned as soon as the server's list was not empty, which a had already
  // brought about. Without this wait the copy below could miss b.
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  // Copied under the lock, so the sends can use the peers without holding it while events keep
  // arriving.
  const std::vector<NetPeerPtr> peers = server.locked([&] { return server.connected; });

  // From this (non-network) thread, several messages in a row: each lands once, in order, everywhere.
  for (int i = 0; i < 3; ++i)
    server.manager.SendToMany(peers, pattern(40 + i, static_cast<std::uint32_t>(i)), 0, DeliveryMethod::ReliableOrdered);
  // Too large for unreliable delivery: refused for all, and nothing half-queued disturbs what follows.
  EXPECT_THROW(server.manager.SendToMany(peers, V(5000, 1), 0, DeliveryMethod::Unreliable), InvalidOperationException);
  server.manager.SendToMany(peers, bytes("last"), 0, DeliveryMethod::ReliableOrdered);
  for (Endpoint* client : {&a, &b}) {
    // Three patterns of 40, 41 and 42 bytes plus "last" make 4. Had any part of the refused
    // 5,000-byte message been queued, the count or the order below would be off.
    ASSERT_TRUE(client->waitFor([&] { return client->received.size() == 4; }));
    client->locked([&] {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(client->received[i].data, pattern(40 + i, static_cast<std::uint32_t>(i)));
      EXPECT_EQ(client->received[3].data, bytes("last"));
      return 0;
    });
  }
}

// Builds two peers with different MTUs by connecting b only after a has grown, then sends a
// message whose size lies between what the two can take, through both forms of the peer list.
TEST(NetManager, SendToManyRefusesOnlyThePeersThatCannotTakeTheMessage) {
  Endpoint server, a, b;
  server.manager.MtuDiscovery = true;  // a grows past the first step; b, connected later, has not yet
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(a.manager.Start(0));
  ASSERT_TRUE(b.manager.Start(0));
  connect(server, a, "127.0.0.1", bytes("a"));
  const NetPeerPtr toA = server.locked([&] { return server.connected.front(); });
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The deadline turns probing that never succeeds into a failed assertion below instead of an
  // endless loop.
  while (toA->Mtu() < NetConstants::PossibleMtu[1] && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(toA->Mtu(), NetConstants::PossibleMtu[1]);
  connect(server, b, "127.0.0.1", bytes("b"));
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  const std::vector<NetPeerPtr> peers = server.locked([&] { return server.connected; });
  // The rest depends on this. If b had already grown, the message could fit it too and there would
  // be nothing to refuse, so the test stops here. Index 1 is b because a's connection was reported
  // before b's was started.
  ASSERT_EQ(peers[1]->Mtu(), NetConstants::InitialMtu);

  // Fits a's MTU, not b's: b alone loses it, and the refusal is still raised.
  const V message = pattern(static_cast<std::size_t>(NetConstants::InitialMtu) + 20, 7);
  // The exception reports b's refusal but does not take back a's copy, which is counted among the
  // arrivals below. A caller that catches it must not simply send to the whole list again, or a
  // gets the message twice.
  EXPECT_THROW(server.manager.SendToMany(peers, message, 0, DeliveryMethod::Unreliable), InvalidOperationException);
  server.manager.SendToMany(peers, bytes("last"), 0, DeliveryMethod::ReliableOrdered);
  // The same over the peers another table holds.
  const std::vector<const NetPeerPtr*> held{&peers[0], &peers[1]};
  // This form takes pointers to peer handles held elsewhere. Here they point into `peers`, which
  // must stay alive and unchanged while they are in use.
  const std::span<const NetPeerPtr* const> heldPeers(held);
  EXPECT_THROW(server.manager.SendToMany(heldPeers, message, 0, DeliveryMethod::Unreliable), InvalidOperationException);
  server.manager.SendToMany(heldPeers, bytes("held"), 0, DeliveryMethod::ReliableOrdered);
  // a hears the large message twice, "last" and "held", which makes 4. b hears the two reliable
  // ones, so a count above 2 would mean a refused message got through.
  ASSERT_TRUE(a.waitFor([&] { return a.received.size() == 4; }));
  ASSERT_TRUE(b.waitFor([&] { return b.received.size() == 2; }));
  // Unreliable and reliable messages may pass each other: what arrived, in any order.
  const auto heard = [](Endpoint& e) {
    return e.locked([&] {
      std::vector<V> all;
      for (const auto& r : e.received) all.push_back(r.data);
      std::sort(all.begin(), all.end());
      return all;
    });
  };
  std::vector<V> forA{message, bytes("last"), message, bytes("held")};
  std::sort(forA.begin(), forA.end());
  EXPECT_EQ(heard(a), forA);
  // b received nothing but one reliable ordered stream, so here the positions can be checked
  // without sorting.
  EXPECT_EQ(b.locked([&] { return b.received[0].data; }), bytes("last"));
  EXPECT_EQ(b.locked([&] { return b.received[1].data; }), bytes("held"));
}

TEST(NetManager, APeerWhoseQueuePassesTheBoundIsDisconnectedAlone) {
  Endpoint server, slow, fine;
  // Must be well below what the test sends. At payload size alone, 262,144 bytes hold 65 whole
  // messages of 4,000, so a peer that acknowledges nothing passes the bound in the fourth round of
  // 20 at the earliest, later by whatever its window takes up.
  server.manager.MaxQueuedBytesPerPeer = 256 * 1024;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(slow.manager.Start(0));
  ASSERT_TRUE(fine.manager.Start(0));
  connect(server, slow, "127.0.0.1", bytes("slow"));
  connect(server, fine, "127.0.0.1", bytes("fine"));
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  const std::vector<NetPeerPtr> peers = server.locked([&] { return server.connected; });
  slow.manager.Stop(false);  // no more acks: everything past its window waits

  // 800 KB in paced rounds: the peer that answers keeps its queue short.
  for (int round = 0; round < 10; ++round) {
    // The list goes on naming the slow peer after it has been disconnected. Nothing here catches
    // an exception, so a send to a list with a closed peer in it has to go through quietly for the
    // others.
    for (int i = 0; i < 20; ++i)
      server.manager.SendToMany(peers, pattern(4'000, static_cast<std::uint32_t>(round * 20 + i)), 0,
                                DeliveryMethod::ReliableOrdered);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(server.waitFor([&] { return server.disconnected.size() == 1; }));
  EXPECT_TRUE(peers[0]->SlowConsumer());
  EXPECT_FALSE(peers[1]->SlowConsumer());
  // The message that would have passed the bound must not stay in the queue, so the count remains
  // within the limit even for the peer that was dropped for it.
  EXPECT_LE(peers[0]->QueuedBytes(), 256 * 1024);
  // 10 rounds of 20 make 200 messages. The seeds run from 0 to 199, all below 256, so the last
  // payload differs from every earlier one.
  ASSERT_TRUE(fine.waitFor([&] { return fine.received.size() == 200; }, 5s));
  EXPECT_EQ(fine.locked([&] { return fine.received[199].data; }), pattern(4'000, 199));
}

// A peer past its receive budget: the excess is dropped unread and reported, reliable messages
// come again until they fit, and the budget is the peer's own.
TEST(NetManager, PacketsPastAPeersReceiveBudgetAreDroppedWhileItsReliableStreamArrivesWhole) {
  Endpoint server, flooder, fine;
  server.manager.MaxPacketsPerPeerPerSecond = 1'000;
  std::atomic<std::uint64_t> reportedDrops{0};
  std::atomic<int> reports{0}, persistent{0};
  // Stands in for the default answer, which disconnects a persistent offender; this handler only
  // counts, so the connection survives the flood. The counters are atomic because the test thread
  // reads them while events may still come in.
  server.listener.ReceiveBudgetExceeded = [&](const NetPeerPtr&, std::uint64_t dropped, bool kick) {
    reportedDrops += dropped;
    ++reports;
    persistent += kick ? 1 : 0;
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(flooder.manager.Start(0));
  ASSERT_TRUE(fine.manager.Start(0));
  auto toServer = connect(server, flooder, "127.0.0.1", bytes("flooder"));
  auto fineToServer = fine.manager.Connect("127.0.0.1", server.manager.LocalPort(), bytes("fine"));
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  ASSERT_TRUE(fine.waitFor([&] { return !fine.connected.empty(); }));

  // Taken before the first send and read again after the awaited messages have arrived, so the
  // time includes all the refilling the budget had during the exchange. A later start would make
  // the upper bound below too tight.
  const auto begin = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 3'000; ++i) toServer->Send(pattern(8, i), DeliveryMethod::Unreliable);
  for (std::uint32_t i = 0; i < 1'500; ++i) {
    V msg(4);
    std::memcpy(msg.data(), &i, 4);
    toServer->Send(msg, DeliveryMethod::ReliableOrdered);
    if (i < 200) fineToServer->Send(msg, DeliveryMethod::ReliableOrdered);
  }
  // Takes no lock itself: call it from a `waitFor` predicate or inside `locked`, as is done below.
  auto countOf = [&](int peerId, DeliveryMethod method) {
    std::size_t n = 0;
    for (const auto& r : server.received) n += r.peerId == peerId && r.method == method ? 1 : 0;
    return n;
  };
  // Positions follow the order of connection: the flooder was fully connected before the other
  // client began.
  const int flooderId = server.locked([&] { return server.connected[0]->Id(); });
  const int fineId = server.locked([&] { return server.connected[1]->Id(); });
  ASSERT_TRUE(server.waitFor([&] { return countOf(flooderId, DeliveryMethod::ReliableOrdered) == 1'500; }, 20s));
  ASSERT_TRUE(server.waitFor([&] { return countOf(fineId, DeliveryMethod::ReliableOrdered) == 200; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  server.locked([&] {
    // Ordered and whole, both peers.
    for (int id : {flooderId, fineId}) {
      // Both peers' messages lie mixed in one list, so the count starts again at 0 for each id and
      // skips the other peer's entries as well as unreliable ones.
      std::uint32_t next = 0;
      for (const auto& r : server.received)
        if (r.peerId == id && r.method == DeliveryMethod::ReliableOrdered) {
          std::uint32_t got;
          std::memcpy(&got, r.data.data(), 4);
          EXPECT_EQ(got, next++);
        }
    }
    // At most the burst and what refilled meanwhile, acknowledgements and pings included.
    EXPECT_LE(countOf(flooderId, DeliveryMethod::Unreliable), static_cast<std::size_t>(1'000 * (1 + seconds)));
    // The bound above adds the starting burst to the refill: a run of 0.5 s allows 1,000 * 1.5 =
    // 1,500 of the 3,000 unreliable messages.
    return 0;
  });
  EXPECT_GT(reportedDrops.load(), 1'000u) << seconds;
  EXPECT_LE(reports.load(), 2 + static_cast<int>(seconds));  // once a second at most
  EXPECT_EQ(persistent.load(), 0) << reportedDrops.load() << " dropped in " << seconds << " s";
  EXPECT_EQ(server.locked([&] { return server.disconnected.size(); }), 0u);
}

TEST(NetManager, APeerThatKeepsFarPastItsReceiveBudgetIsDisconnected) {
  Endpoint server, flooder;
  // Small enough that the flood is many times the budget: 5,000 messages against 100 a second is
  // 50 seconds' worth. `ReceiveBudgetExceeded` is left unset, so the default answer is what gets
  // tested.
  server.manager.MaxPacketsPerPeerPerSecond = 100;
  std::vector<std::string> lines;
  std::mutex linesMutex;
  // Lines can be logged while the test thread is running, so the list has its own mutex; the
  // fixture's `locked` is not used for it. Levels other than Warning are ignored to keep the check
  // below on the first warning.
  server.manager.Log = [&](NetLogLevel level, std::string_view line) {
    std::lock_guard lock(linesMutex);
    if (level == NetLogLevel::Warning) lines.emplace_back(line);
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(flooder.manager.Start(0));
  auto toServer = connect(server, flooder, "127.0.0.1", {});
  // Far more than ten seconds' worth, sent at once: the default answer disconnects the peer.
  for (std::uint32_t i = 0; i < 5'000 && toServer->State() == ConnectionState::Connected; ++i)
    toServer->Send(pattern(8, i), DeliveryMethod::Unreliable);
  ASSERT_TRUE(server.waitFor([&] { return server.disconnected.size() == 1; }));
  // Seen from the server this is a disconnect of its own making, not a time-out or an error, and
  // the flooder is told about it as well.
  EXPECT_EQ(server.locked([&] { return server.disconnected[0].reason; }), DisconnectReason::DisconnectPeerCalled);
  EXPECT_TRUE(flooder.waitFor([&] { return flooder.disconnected.size() == 1; }));
  std::lock_guard lock(linesMutex);
  ASSERT_FALSE(lines.empty());
  // Looks at the first warning and at its wording, including the configured 100. A new warning
  // logged earlier, or a change to the text, makes this fail.
  EXPECT_NE(lines[0].find("past its budget of 100 a second"), std::string::npos) << lines[0];
}

TEST(NetManager, RejectionDataReachesTheClient) {
  Endpoint server, client;
  // Replaces the answer to a request. The refused client must get a disconnect event that carries
  // the byte, without ever having had a connected event.
  server.onRequest = [](ConnectionRequest& r) {
    const std::uint8_t reason[1] = {4};
    r.Reject(reason);
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), bytes("x"));
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }));
  client.locked([&] {
    EXPECT_EQ(client.disconnected[0].reason, DisconnectReason::ConnectionRejected);
    EXPECT_EQ(client.disconnected[0].data, V{4});
    return 0;
  });
  EXPECT_TRUE(client.connected.empty());
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
}

// Uses the forced form and the IPv6 address. Only the data is compared here, not the reason.
TEST(NetManager, ForcedRejectionAlsoCarriesItsData) {
  Endpoint server, client;
  server.onRequest = [](ConnectionRequest& r) {
    const std::uint8_t reason[1] = {6};
    r.RejectForce(reason);
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  client.manager.Connect("::1", server.manager.LocalPort(), {});
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }));
  EXPECT_EQ(client.locked([&] { return client.disconnected[0].data; }), V{6});
}

TEST(NetManager, DisconnectWithDataReachesTheOtherSide) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  connect(server, client, "127.0.0.1", {});
  NetPeerPtr toClient = server.locked([&] { return server.connected.front(); });
  const std::uint8_t kicked[1] = {7};
  toClient->Disconnect(kicked);  // from the test thread: queued to the network thread
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }));
  ASSERT_TRUE(server.waitFor([&] { return !server.disconnected.empty(); }));
  // The two sides report the same close differently: the one that asked for it sees
  // DisconnectPeerCalled, the other RemoteConnectionClose together with the data. Code that reacts
  // to the reason has to know which side it is on.
  EXPECT_EQ(client.locked([&] { return client.disconnected[0].reason; }), DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(client.locked([&] { return client.disconnected[0].data; }), V{7});
  EXPECT_EQ(server.locked([&] { return server.disconnected[0].reason; }), DisconnectReason::DisconnectPeerCalled);
  EXPECT_EQ(server.manager.ConnectedPeersCount(), 0);
  EXPECT_EQ(client.manager.ConnectedPeersCount(), 0);
}

TEST(NetManager, SilentPeerTimesOutAtTheConfiguredTime) {
  Endpoint server, client;
  server.manager.DisconnectTimeout = 400;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  connect(server, client, "127.0.0.1", {});
  // Read before the stop, so the time the stop itself takes counts towards the measured silence.
  const auto silentFrom = std::chrono::steady_clock::now();
  client.manager.Stop(false);  // vanishes without a word
  ASSERT_TRUE(server.waitFor([&] { return !server.disconnected.empty(); }, 3s));
  const auto after = std::chrono::steady_clock::now() - silentFrom;
  EXPECT_EQ(server.locked([&] { return server.disconnected[0].reason; }), DisconnectReason::Timeout);
  // The server's clock starts at the last packet it received, which can precede `silentFrom` by
  // however long a loaded machine took to report the connection; the bound allows for that.
  EXPECT_GE(after, 250ms);
  // Leaves 500 ms above the configured 400 for noticing the time-out and waking the test thread,
  // yet still fails if the setting is ignored in favour of a much longer time.
  EXPECT_LT(after, 900ms);
}

TEST(NetManager, UnreachablePeerIsDroppedBeforeItsTimeout) {
  Endpoint server, client;
  server.manager.DisconnectOnUnreachable = true;
  // The server has nothing else to send, and an error comes back only in reply to a datagram. The
  // short ping interval makes sure one goes out soon after the client's port has closed.
  server.manager.PingInterval = 50;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  connect(server, client, "127.0.0.1", {});
  client.manager.Stop(false);  // its port closes: the next ping draws an ICMP error
  ASSERT_TRUE(server.waitFor([&] { return !server.disconnected.empty(); }, 2s));
  // The reason is the real proof: a server that merely waited out its time-out would report
  // Timeout.
  EXPECT_EQ(server.locked([&] { return server.disconnected[0].reason; }), DisconnectReason::HostUnreachable);
}

TEST(NetManager, ConnectingToNobodyFailsAfterTheAttempts) {
  Endpoint client;
  // A short delay and few attempts let the client give up well within the 3 s wait.
  client.manager.ReconnectDelay = 20;
  client.manager.MaxConnectAttempts = 3;
  ASSERT_TRUE(client.manager.Start(0));
  // A bound socket that never answers.
  Endpoint mute;
  // Neither accepts nor rejects, so the client hears no verdict and has to end the attempt on its
  // own count. The requests are still recorded, which the last check relies on.
  mute.onRequest = [](ConnectionRequest&) {};
  ASSERT_TRUE(mute.manager.Start(0));
  client.manager.Connect("127.0.0.1", mute.manager.LocalPort(), {});
  ASSERT_TRUE(client.waitFor([&] { return !client.disconnected.empty(); }, 3s));
  EXPECT_EQ(client.locked([&] { return client.disconnected[0].reason; }), DisconnectReason::ConnectionFailed);
  EXPECT_GE(mute.locked([&] { return mute.requests.size(); }), 2u);  // the request is repeated
}

TEST(NetManager, LargeMessagesAreFragmentedAndReassembled) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});
  const V big = pattern(100000, 3);
  const V medium = pattern(3000, 9);
  toServer->Send(big, DeliveryMethod::ReliableOrdered);
  toServer->Send(medium, DeliveryMethod::ReliableUnordered);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 2; }));
  server.locked([&] {
    // Ordered and unordered messages may finish in either order, so the expected content is chosen
    // by method. Comparing inside EXPECT_TRUE keeps up to 100,000 bytes out of the failure output;
    // the size is printed instead.
    for (auto& r : server.received)
      EXPECT_TRUE(r.data == (r.method == DeliveryMethod::ReliableOrdered ? big : medium)) << r.data.size();
    return 0;
  });
  // Only the two methods used above split a message. For the others, one that does not fit a
  // single packet is refused in the call itself, so the caller learns of it at once.
  EXPECT_THROW(toServer->Send(V(2000), DeliveryMethod::Unreliable), InvalidOperationException);
  EXPECT_THROW(toServer->Send(V(2000), DeliveryMethod::ReliableSequenced), InvalidOperationException);
}

TEST(NetManager, AFragmentedMessageRefusedByItsFirstPartIsNeitherHeldNorDelivered) {
  Endpoint server, client;
  std::atomic<int> asked{0};
  // Refused by its first byte, which the first part carries.
  server.listener.FragmentedMessageStart = [&](const NetPeerPtr&, std::span<const std::uint8_t> first, std::uint16_t total) {
    ++asked;
    // The event is meant for split messages, so a total of 1 would mean it was raised for one that
    // fits a single packet.
    EXPECT_GT(total, 1);
    return first.empty() || first[0] != 0xEE;
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});
  // The two payloads differ in seed as well as in the first byte, so a part of the refused message
  // mixed into the kept one would show in the comparison.
  V refused = pattern(60000, 5);
  refused[0] = 0xEE;
  V kept = pattern(60000, 7);
  kept[0] = 0x11;
  for (const auto method : {DeliveryMethod::ReliableOrdered, DeliveryMethod::ReliableUnordered}) {
    toServer->Send(refused, method);
    toServer->Send(kept, method);
  }
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 2; }));
  // Gives a refused message time to turn up wrongly; the count is then checked again.
  std::this_thread::sleep_for(100ms);
  server.locked([&] {
    EXPECT_EQ(server.received.size(), 2u);
    for (auto& r : server.received) EXPECT_TRUE(r.data == kept);
    return 0;
  });
  // Two methods with two messages each make 4, so the question is asked once for each message and
  // not again for its later parts, even when the answer was no.
  EXPECT_EQ(asked.load(), 4);
  // The refused messages' later parts were acknowledged: the connection goes on.
  toServer->Send(bytes("after"), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 3; }));
}

TEST(NetManager, OrderedDeliveryHoldsUnderLossDuplicationAndReordering) {
  Endpoint server, client;
  FaultInjectionSettings faults;
  faults.lossRate = 0.10;
  faults.duplicateRate = 0.05;
  faults.reorderRate = 0.05;
  faults.reorderHoldUs = 4000;
  // Fixed seeds repeat the same random choices, and a different one for each direction keeps
  // messages and acks from being lost in the same pattern.
  faults.seed = 7;
  client.manager.FaultInjection = faults;
  faults.seed = 11;
  server.manager.FaultInjection = faults;  // acks are lost, doubled and late too
  // Longer than any silence the losses should cause, so that a run of lost packets does not end
  // the connection before the stream is through.
  server.manager.DisconnectTimeout = 20000;
  client.manager.DisconnectTimeout = 20000;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});

  constexpr std::uint32_t Count = 10000;
  for (std::uint32_t i = 0; i < Count; ++i) {
    // The first 4 bytes carry the index and the length follows from it: message 85 has 4 + 5 = 9
    // bytes. Index and length are checked together on arrival, so bytes joined to the wrong
    // message are noticed.
    V msg(4 + i % 40);
    std::memcpy(msg.data(), &i, 4);
    toServer->Send(msg, DeliveryMethod::ReliableOrdered);
  }
  // Waits for at least the full count, because a wrongly delivered duplicate could jump past an
  // exact one and leave the wait to run out. The exact count is checked after the pause.
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() >= Count; }, 60s))
      << server.locked([&] { return server.received.size(); });
  std::this_thread::sleep_for(100ms);  // late duplicates would show up here
  server.locked([&] {
    EXPECT_EQ(server.received.size(), Count);
    // The smaller size keeps the loop inside the list if messages are missing, and the break stops
    // at the first gap, which would otherwise report a failure for each later message.
    for (std::uint32_t i = 0; i < std::min<std::size_t>(Count, server.received.size()); ++i) {
      std::uint32_t got;
      std::memcpy(&got, server.received[i].data.data(), 4);
      EXPECT_EQ(got, i);
      EXPECT_EQ(server.received[i].data.size(), 4 + i % 40);
      if (got != i) break;
    }
    return 0;
  });
  // Shows that the faults were really in effect; without losses the test would pass and prove
  // little.
  EXPECT_GT(toServer->Statistics().PacketLoss(), 0u);
}

TEST(NetManager, GarbageAndStrangersNeverDisturbAPeer) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});

  // A stranger on another port sends junk, a bogus disconnect and a wrong-protocol request.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  auto to = *NetAddress::parse("127.0.0.1", static_cast<std::uint16_t>(server.manager.LocalPort()));
  // A plain socket puts the bytes on the wire exactly as given, from a port the server has no peer
  // for. The result of the send is ignored because the test needs some of the junk to arrive, not
  // all of it.
  auto sendJunk = [&](const V& d) { ::sendto(fd, d.data(), d.size(), 0, to.sockaddrPtr(), to.length()); };
  std::vector<V> junk = {{},
                         {0x1F},
                         {0x01, 0},
                         {0x0C, 0xFF, 0xFF, 0x00},
                         {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 7},
                         {0x05, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},
                         {0x05, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200},
                         V(3000, 0x01),
                         {0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
  // Nine datagrams, among them an empty one and one of 3,000 bytes, go out 20 times, which makes
  // 180.
  for (int round = 0; round < 20; ++round)
    for (const auto& d : junk) sendJunk(d);
  ::close(fd);

  toServer->Send(bytes("still here"), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 1; }));
  // The one request is the real client's own. More would mean that junk had been passed to the
  // listener as a connection attempt.
  EXPECT_TRUE(server.locked([&] { return server.disconnected.empty() && server.requests.size() == 1; }));
  EXPECT_GT(server.manager.Statistics().PacketsDropped(), 0u);
  EXPECT_EQ(toServer->State(), ConnectionState::Connected);
}

TEST(NetManager, ReconnectFromTheSameEndpointReplacesTheOldPeer) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto first = connect(server, client, "127.0.0.1", bytes("one"));
  client.manager.DisconnectPeer(first);
  ASSERT_TRUE(server.waitFor([&] { return server.disconnected.size() == 1; }));
  // Calls the manager directly because the waits in `connect` would be met at once by the first
  // connection's entries.
  auto second = client.manager.Connect("127.0.0.1", server.manager.LocalPort(), bytes("two"));
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  ASSERT_TRUE(client.waitFor([&] { return client.connected.size() == 2; }));
  // Both connections run between the same two addresses and ports, so the number has to set them
  // apart.
  EXPECT_NE(second->connectionNumber(), first->connectionNumber());
  second->Send(bytes("after"), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 1; }));
}

// A loop pass holds the wakes: what it queues leaves at the release, not while it is still queueing.
TEST(NetManager, SendsQueuedWhileWakesAreHeldLeaveTogetherAtTheRelease) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  connect(server, client, "127.0.0.1", {});
  const std::vector<NetPeerPtr> peers = server.locked([&] { return server.connected; });

  server.manager.ReleaseWakes();  // without a hold: nothing to do
  server.manager.HoldWakes();
  server.manager.SendToMany(peers, bytes("one"), 0, DeliveryMethod::ReliableOrdered);
  // The two sends take different routes into the queue, through the manager and through the peer,
  // and the hold must cover both.
  peers[0]->Send(bytes("two"), DeliveryMethod::ReliableOrdered);
  // The network thread keeps running its passes meanwhile; none of them takes the held sends.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client.locked([&] { return client.received.empty(); }));
  server.manager.ReleaseWakes();
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == 2; }));
  // Released, a send wakes the network thread by itself again.
  peers[0]->Send(bytes("three"), DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(client.waitFor([&] { return client.received.size() == 3; }));
  // The held sends keep the order in which they were queued, and the later one follows them.
  client.locked([&] {
    EXPECT_EQ(client.received[0].data, bytes("one"));
    EXPECT_EQ(client.received[1].data, bytes("two"));
    EXPECT_EQ(client.received[2].data, bytes("three"));
    return 0;
  });
}

// A hold is the holding thread's pass: another thread's send is not part of it, and a task's
// caller may wait on it (Connect does). Both still wake the network thread at once.
TEST(NetManager, AnotherThreadsSendAndAnyTaskWakeTheNetworkThreadDuringAHold) {
  // `act` runs while the wakes are held, and `arrived` tells from the client's lists that its
  // effect got across.
  struct Case {
    const char* name;
    std::function<void(NetManager&, const NetPeerPtr&)> act;
    std::function<bool(const Endpoint&)> arrived;
  };
  const Case cases[] = {
      {"another thread's send",
       [](NetManager&, const NetPeerPtr& peer) {
         // Joined before returning, so the peer reference the thread uses stays valid and the send
         // has been made by the time the wait begins.
         std::thread([&] { peer->Send(bytes("from elsewhere"), DeliveryMethod::ReliableOrdered); }).join();
       },
       [](const Endpoint& c) { return c.received.size() == 1; }},
      {"a task", [](NetManager& manager, const NetPeerPtr& peer) { manager.DisconnectPeer(peer); },
       [](const Endpoint& c) { return !c.disconnected.empty(); }},
  };
  // Fresh endpoints for each case, since the second one ends its connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server, client;
    ASSERT_TRUE(server.manager.Start(0));
    ASSERT_TRUE(client.manager.Start(0));
    connect(server, client, "127.0.0.1", {});
    const NetPeerPtr toClient = server.locked([&] { return server.connected[0]; });
    server.manager.HoldWakes();
    c.act(server.manager, toClient);
    // Must come before the release. Afterwards even a wrongly held send would go out, and the
    // check would prove nothing.
    EXPECT_TRUE(client.waitFor([&] { return c.arrived(client); }));
    server.manager.ReleaseWakes();
  }
}

// Queued sends name their peer by id, and ids are reused: a peer replaced before the drain (here
// by a reconnection from the same endpoint, which takes the freed id) must not get the old one's.
TEST(NetManager, ASendQueuedForAPeerReplacedBeforeTheDrainReachesNobody) {
  Endpoint server, client;
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  const NetPeerPtr first = connect(server, client, "127.0.0.1", bytes("one"));
  const NetPeerPtr old = server.locked([&] { return server.connected[0]; });
  // Keeps the old peer's message in the queue while the connection beneath it is closed and
  // replaced. Without the hold it would most likely be sent before the disconnect.
  server.manager.HoldWakes();
  old->Send(bytes("for the old connection"), DeliveryMethod::ReliableOrdered);
  client.manager.DisconnectPeer(first);
  ASSERT_TRUE(server.waitFor([&] { return server.disconnected.size() == 1; }));
  client.manager.Connect("127.0.0.1", server.manager.LocalPort(), bytes("two"));
  ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == 2; }));
  ASSERT_TRUE(client.waitFor([&] { return client.connected.size() == 2; }));
  const NetPeerPtr replacement = server.locked([&] { return server.connected[1]; });
  // The test means something only if the id really was reused; with a new id the queued message
  // would miss the replacement anyway. The serial is then what tells the two peers apart.
  ASSERT_EQ(replacement->Id(), old->Id());
  EXPECT_NE(replacement->Serial(), old->Serial());
  replacement->Send(bytes("for the new one"), DeliveryMethod::ReliableOrdered);
  server.manager.ReleaseWakes();
  ASSERT_TRUE(client.waitFor([&] { return !client.received.empty(); }));
  // Time for the old message to show up wrongly, since the wait above ends with the first arrival.
  std::this_thread::sleep_for(100ms);
  const std::vector<Testing::Received> received = client.locked([&] { return client.received; });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, bytes("for the new one"));
}

TEST(NetManager, MtuGrowsByProbingWhenEnabled) {
  Endpoint server, client;
  client.manager.MtuDiscovery = true;  // the server only answers
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});
  // One step per second; the second step is enough to prove the probe-and-answer path.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // At one step a second the target takes about two, so the 3 s limit leaves some room. The check
  // after the loop accepts a larger size, as probing may have moved on by then.
  while (toServer->Mtu() < NetConstants::PossibleMtu[2] && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(toServer->Mtu(), NetConstants::PossibleMtu[2]);
}

TEST(NetManager, ListenerErrorsDoNotStopTheEndpoint) {
  Endpoint server, client;
  int calls = 0;
  // Throws for the first message only. That message is then missing from `received`, while the
  // second, on the same ordered stream, must still come through.
  server.onReceive = [&](const NetPeerPtr&, std::span<const std::uint8_t>) {
    if (calls++ == 0) throw InvalidDataException("bad message");
  };
  ASSERT_TRUE(server.manager.Start(0));
  ASSERT_TRUE(client.manager.Start(0));
  auto toServer = connect(server, client, "127.0.0.1", {});
  toServer->Send(bytes("a"), DeliveryMethod::ReliableOrdered);
  toServer->Send(bytes("b"), DeliveryMethod::ReliableOrdered);
  // One entry, and it is "b": the message whose handler threw is not delivered a second time, and
  // it does not block the one behind it.
  ASSERT_TRUE(server.waitFor([&] { return server.received.size() == 1; }));
  EXPECT_EQ(server.locked([&] { return server.received[0].data; }), bytes("b"));
}

}  // namespace
}  // namespace Halyard::Relay::Transport
