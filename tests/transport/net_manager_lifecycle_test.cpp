// Starting, stopping and waking one endpoint from several threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/transport/endpoint_fixture.hpp"

namespace Halyard::Relay::Transport::Testing {
namespace {

TEST(NetManagerLifecycle, WakingAStoppedEndpointNeverWritesIntoAnotherFile) {
  // The wake-up descriptor lives as long as the manager. When the network thread closed it, a
  // wake-up from another thread could land in whatever file took the number next.
  Endpoint endpoint;
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done.load()) endpoint.manager.TriggerUpdate();
  });
  std::size_t strayBytes = 0;
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(endpoint.manager.Start("127.0.0.1", "::1", 0));
    endpoint.manager.Stop(false);
    // Files opened now take the lowest free numbers, the ones a closed descriptor would free.
    int pipes[4][2];
    for (auto& p : pipes) ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (auto& p : pipes) {
      char buffer[64];
      const auto n = ::read(p[0], buffer, sizeof buffer);
      if (n > 0) strayBytes += static_cast<std::size_t>(n);
      ::close(p[0]);
      ::close(p[1]);
    }
  }
  done = true;
  waker.join();
  EXPECT_EQ(strayBytes, 0u);
}

TEST(NetManagerLifecycle, StartAndStopFromTwoThreadsTakeTurns) {
  // A stop that races a start either runs before it (the endpoint stays up) or after it (the
  // endpoint is down): never between, which left an endpoint up that nobody could stop.
  for (int round = 0; round < 100; ++round) {
    Endpoint endpoint;
    std::atomic<bool> go{false};
    std::thread starter([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(endpoint.manager.Start("127.0.0.1", "::1", 0));
    });
    go = true;
    endpoint.manager.Stop(false);
    starter.join();
    if (endpoint.manager.IsRunning()) {
      endpoint.manager.Stop(false);
    }
    EXPECT_FALSE(endpoint.manager.IsRunning()) << "round " << round;
  }
}

TEST(NetManagerMtu, ProbingStopsAfterThreeProbesAtTheLibrarysSize) {
  // One probe a second; an answer does not reset the attempts, so the fourth second ends the
  // probing at the fourth size (1404 bytes), where the players' library stops too.
  using namespace std::chrono_literals;
  Endpoint server, client;
  client.manager.MtuDiscovery = true;
  ASSERT_TRUE(server.manager.Start("127.0.0.1", "::1", 0));
  ASSERT_TRUE(client.manager.Start("127.0.0.1", "::1", 0));
  const auto toServer = client.manager.Connect("127.0.0.1", server.manager.LocalPort(), std::vector<std::uint8_t>{});
  ASSERT_TRUE(toServer);
  ASSERT_TRUE(client.waitFor([&] { return !client.connected.empty(); }));
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(toServer->Mtu(), NetConstants::PossibleMtu[3]);
  EXPECT_EQ(NetConstants::PossibleMtu[3], 1404);
}

TEST(NetManagerLoss, EveryDisconnectIsHeardAt30PercentLossAcrossReconnectsFromOneEndpoint) {
  // The same client endpoint connects and disconnects again and again while both directions lose
  // 30 % of their datagrams. The server may renumber a reconnecting endpoint; the client takes the
  // number from the accept, so its disconnect (resent until answered) always matches the server's
  // peer: the server hears a close every time, never a time-out.
  using namespace std::chrono_literals;
  Endpoint server, client;
  server.manager.FaultInjection.lossRate = 0.3;
  server.manager.FaultInjection.seed = 11;
  client.manager.FaultInjection.lossRate = 0.3;
  client.manager.FaultInjection.seed = 29;
  server.manager.DisconnectTimeout = 3000;
  client.manager.DisconnectTimeout = 3000;
  ASSERT_TRUE(server.manager.Start("127.0.0.1", "::1", 0));
  ASSERT_TRUE(client.manager.Start("127.0.0.1", "::1", 0));
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto peer = client.manager.Connect("127.0.0.1", server.manager.LocalPort(), std::vector<std::uint8_t>{});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(client.waitFor([&] { return client.connected.size() == static_cast<std::size_t>(round) + 1; }, 10s));
    ASSERT_TRUE(server.waitFor([&] { return server.connected.size() == static_cast<std::size_t>(round) + 1; }, 10s));
    client.manager.DisconnectPeer(peer);
    ASSERT_TRUE(server.waitFor([&] { return server.disconnected.size() == static_cast<std::size_t>(round) + 1; }, 10s));
    ASSERT_TRUE(client.waitFor([&] { return client.disconnected.size() == static_cast<std::size_t>(round) + 1; }, 10s));
    server.locked([&] { EXPECT_EQ(server.disconnected.back().reason, DisconnectReason::RemoteConnectionClose); });
  }
}

}  // namespace
}  // namespace Halyard::Relay::Transport::Testing
