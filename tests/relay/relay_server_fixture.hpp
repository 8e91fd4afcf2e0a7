// An in-process relay on a loopback port, driven by our transport's client. Server events arrive on
// the transport's thread and are recorded under a lock; the test thread waits for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/self_hosted_connection_validator.hpp"
#include "tests/relay/log_check.hpp"
#include "tests/transport/endpoint_fixture.hpp"

namespace Halyard::Relay::Testing {

using namespace std::chrono_literals;
using Transport::Testing::Endpoint;
using Bytes = std::vector<std::uint8_t>;

// Distinct for each n, and not all zero even for n = 0, because the last byte is fixed.
inline Core::Guid userGuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = n;
  bytes[15] = 0x5A;
  return Core::Guid(bytes);
}

// Ownership table that a test fills by hand. Hold mutex while changing owners once the server
// runs, as lookups take the same lock and may come from another thread.
class MapOwnership final : public INetworkedOwnershipLookup {
 public:
  bool TryGetOwner(const NetworkId& netId, PlayerId& owner) const override {
    std::lock_guard lock(mutex);
    const auto it = owners.find(netId);
    // An unknown id still writes owner, as the server, and the false result tells it apart from an
    // entity the server really owns.
    owner = it == owners.end() ? PlayerId::Server : it->second;
    return it != owners.end();
  }
  mutable std::mutex mutex;
  std::unordered_map<NetworkId, PlayerId> owners;
};

// One connected (or refused) client.
struct Client {
  std::unique_ptr<Endpoint> endpoint = std::make_unique<Endpoint>();
  Transport::NetPeerPtr peer;
  Core::Guid user;
  PlayerId id;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The endpoint's thread records into the endpoint's lists: stop it before they go.
  ~Client() { endpoint->manager.Stop(false); }

  // Messages received with the code, in arrival order.
  std::vector<Bytes> withCode(std::uint8_t code) {
    // Copies the messages under the endpoint's lock, so the result stays valid while more arrive.
    // The code byte is still at index 0 of each copy.
    return endpoint->locked([&] {
      std::vector<Bytes> out;
      for (const auto& r : endpoint->received)
        if (!r.data.empty() && r.data[0] == code) out.push_back(r.data);
      return out;
    });
  }
  bool waitForCount(std::uint8_t code, std::size_t count, std::chrono::milliseconds limit = 3s) {
    // Counts everything received since the client was made, not since the call: to wait for a
    // second message of a code, pass 2. False means the limit ran out first.
    return endpoint->waitFor(
        [&] {
          std::size_t n = 0;
          for (const auto& r : endpoint->received)
            if (!r.data.empty() && r.data[0] == code) ++n;
          return n >= count;
        },
        limit);
  }
  std::size_t receivedCount() {
    return endpoint->locked([&] { return endpoint->received.size(); });
  }
  void send(const Bytes& data, Transport::DeliveryMethod method = Transport::DeliveryMethod::ReliableOrdered) {
    peer->Send(data, method);
  }
};

// Server events as text lines, added on the transport's thread and awaited on the test's.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void add(std::string line) {
    {
      // The inner block frees the mutex before the notify, so a woken waiter can take it at once.
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    // Searches the whole history, so an event recorded before the call is found too. For the same
    // reason a repeated line is satisfied by its first occurrence; use snapshot() to check counts
    // or order.
    return changed.wait_for(lock, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class RelayServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }
  void TearDown() override {
    // Disposing the server comes first, so that it is down before its clients go. The log is
    // checked last, to include lines written during shutdown.
    if (server) server->Dispose();
    // The clients go last: gone first, a slow run lets the server see players leave and log what
    // no test asked for.
    clients.clear();
    if (sink) logCheck.verify(*sink);
  }

  // Builds and starts the whole relay. The members marked as read by start() take effect only if
  // set before this call.
  void start(bool noDisconnect) {
    sink = std::make_shared<Core::TestLogSink>();
    logger = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Debug).writeTo(sink).createLogger().forContext(
        "RelayServer");
    tickets = std::make_shared<ConnectionTicketStore>(logger);
    peers = std::make_shared<PeerManager>(logger);
    counters = std::make_shared<PublishedEntityCounters>();
    ownership = std::make_shared<MapOwnership>();
    metrics = std::make_shared<NetworkMetricsCollector>();
    RelayServerSettings settings;
    settings.BindIPv4 = "127.0.0.1";
    settings.BindIPv6 = "::1";
    settings.Limits = limits;
    settings.Clock = clock;
    // Port 0 lets the system pick a free port, which connectRaw() then reads from the server.
    server = std::make_unique<RelayServer>(0, counters, peers, tickets, ownership, metrics, logger, noDisconnect,
                                           std::move(settings));
    server->Manager().MtuDiscovery = mtuDiscovery;
    // Subscribed before the start, so no event can slip past the log. The get() below blocks until
    // the server is up and rethrows a failed start.
    subscribeEvents();
    server->StartAsync({}).get();
  }

  void subscribeEvents() {
    server->OnPlayerConnected.Subscribe([this](auto&, PlayerId p, const Core::Guid&) {
      events.add("connected " + std::to_string(p.value()));
    });
    server->OnPlayerDisconnected.Subscribe([this](auto&, PlayerId p, const Core::Guid&, Transport::DisconnectReason) {
      events.add("disconnected " + std::to_string(p.value()));
    });
    server->OnPlayerJoinedArea.Subscribe([this](auto&, PlayerId p, const AreaId& a) {
      events.add("joined " + std::to_string(p.value()) + " " + a.ToString());
    });
    server->OnPlayerLeftArea.Subscribe([this](auto&, PlayerId p, const AreaId& a) {
      events.add("left " + std::to_string(p.value()) + " " + a.ToString());
    });
    // Records only the sizes: player 2 going from one active cell to three gives "cells 2 1->3".
    server->OnActiveCellsChanged.Subscribe(
        [this](auto&, PlayerId p, std::span<const CellId> previous, std::span<const CellId> current) {
          events.add("cells " + std::to_string(p.value()) + " " + std::to_string(previous.size()) + "->" +
                     std::to_string(current.size()));
        });
  }

  static Bytes requestData(const ConnectionTicket& ticket, PlayerIdMode mode = PlayerIdMode::Auto,
                           std::uint16_t requested = 0) {
    Core::ByteWriter w;
    RelayMessages::WriteConnectionRequest(w, {ticket, mode, PlayerId(requested)});
    return w.release();
  }

  // Connects with raw request data and waits for the handshake or the refusal.
  Client& connectRaw(const Bytes& data) {
    // Clients are held by pointer, so the returned reference stays valid when later connects grow
    // the vector.
    auto& client = clients.emplace_back(std::make_unique<Client>());
    // The exchange resets the member, so the setting reaches this one client and the following
    // ones get the defaults again.
    client->endpoint->manager.FaultInjection = std::exchange(nextClientFaults, {});
    client->endpoint->manager.MtuDiscovery = std::exchange(nextClientMtuDiscovery, false);
    EXPECT_TRUE(client->endpoint->manager.Start("127.0.0.1", "::1", 0));
    client->peer = client->endpoint->manager.Connect("127.0.0.1", server->Port(), data);
    // Ends on a disconnect or on a message with code 255, the handshake. The result is not
    // checked: after a time-out the client is returned with neither, and the caller has to look.
    client->endpoint->waitFor([&] {
      const auto& e = *client->endpoint;
      if (!e.disconnected.empty()) return true;
      for (const auto& r : e.received)
        if (!r.data.empty() && r.data[0] == 255) return true;
      return false;
    });
    return *client;
  }

  // Issues a fresh ticket for the user on each call. A refused client is returned as well, with id
  // left at its default; refusal() tells why.
  Client& connect(std::uint8_t user, PlayerIdMode mode = PlayerIdMode::Auto, std::uint16_t requested = 0) {
    const auto ticket = tickets->Issue(userGuid(user));
    Client& client = connectRaw(requestData(ticket, mode, requested));
    client.user = userGuid(user);
    const auto handshakes = client.withCode(255);
    if (!handshakes.empty()) {
      Core::ByteReader r(handshakes[0]);
      // Skips 19 bytes, the code byte among them, to reach the player id.
      r.getBytes(1 + 2 + 16);
      client.id = GetPlayerId(r);
      // The handshake can reach the client before the event is recorded; waiting here lets tests
      // rely on the connected line being first for this player.
      events.waitFor("connected " + std::to_string(client.id.value()));
    }
    return client;
  }

  // The refusal byte a client heard, or -1.
  static int refusal(Client& client) {
    return client.endpoint->locked([&] {
      // Exactly one disconnect carrying exactly one byte counts as a refusal. -1 cannot clash with
      // a real one, which lies in 0 to 255.
      if (client.endpoint->disconnected.size() != 1 || client.endpoint->disconnected[0].data.size() != 1) return -1;
      return static_cast<int>(client.endpoint->disconnected[0].data[0]);
    });
  }

  // A test that checks a line expects it: the fixture fails on any Warning or Error not named.
  void expectLog(std::string fragment) const { logCheck.expect(std::move(fragment)); }
  bool logged(const std::string& text) const {
    // Registers the text as expected even when it is not found, so asking about a line also
    // excuses it in TearDown. The match below is against the whole rendered line, not a part of
    // it.
    expectLog(text);
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m == text) return true;
    return false;
  }
  bool waitLogged(const std::string& text, std::chrono::milliseconds limit = 3s) const {
    // Polls, since the sink is only read here and nothing signals a new line. A limit of zero
    // returns false without looking.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (logged(text)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<Core::TestLogSink> sink;
  // Mutable so that the const log helpers can add expectations.
  mutable UnexpectedLogCheck logCheck;
  Core::Logger logger;
  std::shared_ptr<ConnectionTicketStore> tickets;
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<PublishedEntityCounters> counters;
  std::shared_ptr<MapOwnership> ownership;
  std::shared_ptr<NetworkMetricsCollector> metrics;
  ClientLimits limits;  // read by start()
  // Not owned: a test's clock must outlive the server.
  IMonotonicClock* clock = nullptr;  // read by start(); none: the steady clock
  Transport::FaultInjectionSettings nextClientFaults;  // the next client's outgoing datagrams
  bool mtuDiscovery = false;            // read by start(): the server probes its peers' MTUs
  bool nextClientMtuDiscovery = false;  // the next client probes the server's
  // Declared before server, so it is destroyed after it: the server's handlers write here.
  EventLog events;
  std::unique_ptr<RelayServer> server;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace Halyard::Relay::Testing
