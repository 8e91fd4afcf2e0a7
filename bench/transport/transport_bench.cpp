// Load program for the reliable-UDP transport, each figure measured side by side with the same
// workload over ENet:
//   - 64-byte reliable-ordered messages per second received by one server thread, 1 and 8 clients;
//   - round-trip time of an echoed 64-byte reliable message (p50, p99);
//   - CPU of the server's network thread with 1,000 idle connected peers (clients in a child process).
// Runs briefly by default; pass --long for figures worth reporting. CTest's smoke run
// (HLY_BENCH_SMOKE) shortens every window and connects 4 idle peers. Unknown flags are ignored.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/smoke.hpp"
#include "server/transport/connection_request.hpp"
#include "server/transport/net_manager.hpp"

#ifdef HLY_HAVE_ENET
#include <enet/enet.h>
#endif

using namespace Halyard::Relay::Transport;
using Clock = std::chrono::steady_clock;

namespace {

using Halyard::Bench::sizeOr;

// The initializers run each time an Options is built, so the smoke sizes are chosen there. The
// struct is an aggregate that main fills by position for --long, so a field added or moved here
// must be matched there.
struct Options {
  double seconds = sizeOr(0.3, 0.02);  // throughput window
  int roundTrips = sizeOr(300, 20);
  double idleSeconds = sizeOr(0.5, 0.05);
  int idlePeers = sizeOr(50, 4);
  double settleSeconds = sizeOr(0.2, 0.02);  // after connecting; long runs wait out MTU discovery (about 5 s)
  double warmupSeconds = sizeOr(0.05, 0.005);  // of the throughput senders
};

// User plus system time of this whole process, over its threads but without child processes. Only
// the difference between two readings is of use: 1 s 250,000 us user and 0 s 500,000 us system
// read as 1.75.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value because it sorts it. The index is p times the size, cut to a whole
// number and held to the last element: 20 samples at 0.99 give 19.8, so index 19, the largest. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------- ours

struct OurServer {
  // Declared before manager, which is built with it: members are destroyed in reverse, so the
  // listener outlives the manager.
  EventBasedNetListener listener;
  NetManager manager{listener};
  std::atomic<std::uint64_t> received{0};
  bool echo = false;
  // Handlers and settings go in before Start, so they are in place when the first traffic arrives.
  // Port 0 leaves the choice to the system, and callers ask LocalPort for the result.
  explicit OurServer(bool echoBack) : echo(echoBack) {
    listener.ConnectionRequestEvent = [](ConnectionRequest& r) { r.Accept(); };
    listener.NetworkReceive = [this](const NetPeerPtr& p, std::span<const std::uint8_t> d, std::uint8_t,
                                     DeliveryMethod m) {
      // Relaxed order is enough: this is a bare count that no other data depends on.
      received.fetch_add(1, std::memory_order_relaxed);
      // Goes back with the delivery method it came with, so a reliable message gets a reliable
      // echo.
      if (echo) p->Send(d, m);
    };
    manager.ReceiveBufferSize = 4 * 1024 * 1024;
    manager.SendBufferSize = 4 * 1024 * 1024;
    manager.DisconnectTimeout = 30000;
    manager.Start(0);
  }
};

struct OurClient {
  EventBasedNetListener listener;
  NetManager manager{listener};
  NetPeerPtr peer;
  // Set from the PeerConnected callback and polled by other code, hence atomic.
  std::atomic<bool> connected{false};
  explicit OurClient(bool ipv6 = true) {
    listener.PeerConnected = [this](const NetPeerPtr&) { connected = true; };
    manager.IPv6Enabled = ipv6;
    manager.DisconnectTimeout = 30000;
    manager.SendBufferSize = 4 * 1024 * 1024;
    manager.ReceiveBufferSize = 4 * 1024 * 1024;
    manager.Start(0);
  }
  // Polls every millisecond for up to five seconds. The peer is stored before the handshake ends,
  // so only the return value tells whether the connection stands.
  bool connect(int port) {
    peer = manager.Connect("127.0.0.1", port, {});
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!connected && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return connected;
  }
};

// Counts what the server receives in the window, not what the clients hand over: 900,000 messages
// in 0.3 s give 3 M/s. Returns 0 if a client cannot connect.
double ourThroughput(int clients, const Options& o) {
  OurServer server(false);
  std::vector<std::unique_ptr<OurClient>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(std::make_unique<OurClient>());
    if (!cs.back()->connect(server.manager.LocalPort())) return 0;
  }
  std::atomic<bool> stop{false};
  std::vector<std::atomic<std::uint64_t>> sent(static_cast<std::size_t>(clients));
  std::vector<std::thread> senders;
  const std::uint64_t window = 8192;  // messages in flight per client before the sender waits
  std::atomic<std::uint64_t> totalSent{0};
  for (int i = 0; i < clients; ++i)
    senders.emplace_back([&, i] {
      std::uint8_t msg[64] = {};
      auto& peer = *cs[static_cast<std::size_t>(i)]->peer;
      while (!stop.load(std::memory_order_relaxed)) {
        // The backlog is compared as one sum, so 8 clients share 65,536 messages. A server count
        // briefly ahead of totalSent wraps the unsigned difference to a huge value, and the sender
        // just yields and looks again.
        if (totalSent.load(std::memory_order_relaxed) - server.received.load(std::memory_order_relaxed) >
            window * static_cast<std::uint64_t>(clients)) {
          std::this_thread::yield();
          continue;
        }
        for (int k = 0; k < 64; ++k) peer.Send(msg, DeliveryMethod::ReliableOrdered);
        // Raised once per batch of 64, which keeps senders from contending on the counter for each
        // message.
        totalSent.fetch_add(64, std::memory_order_relaxed);
      }
    });
  // Lets the senders build up their backlog before the starting count is read.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSeconds));
  const auto start = server.received.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto got = server.received.load() - start;
  // Divides by the time that really passed, as sleep_for may last longer than asked.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // The senders hold references to locals of this function, so they must be joined before it
  // returns.
  stop = true;
  for (auto& t : senders) t.join();
  return static_cast<double>(got) / elapsed;
}

// Keeps one message in flight: the first is sent from here, each later one from the callback that
// got the echo. Returns nothing if the connection fails, and fewer samples than asked if 20
// seconds run out.
std::vector<double> ourRoundTrips(const Options& o) {
  OurServer server(true);
  OurClient client;
  if (!client.connect(server.manager.LocalPort())) return {};
  std::vector<double> samples;
  // Room for every sample up front, so no reallocation falls between two round trips.
  samples.reserve(static_cast<std::size_t>(o.roundTrips));
  std::atomic<bool> done{false};
  Clock::time_point sentAt;
  std::uint8_t msg[64] = {};
  // Each echo is answered from the client's network thread, as a game loop on it would.
  client.listener.NetworkReceive = [&](const NetPeerPtr& p, std::span<const std::uint8_t>, std::uint8_t,
                                       DeliveryMethod) {
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
    // The last sample sends nothing more, so no further echo comes to touch samples.
    if (static_cast<int>(samples.size()) >= o.roundTrips) {
      done = true;
      return;
    }
    sentAt = Clock::now();
    p->Send(msg, DeliveryMethod::ReliableOrdered);
  };
  sentAt = Clock::now();
  client.peer->Send(msg, DeliveryMethod::ReliableOrdered);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The client was declared before samples, sentAt and msg, so they would be destroyed first while
  // its callback still refers to them. It is therefore stopped here.
  client.manager.Stop();
  return samples;
}

// Idle peers live in a child process so the parent's CPU time is the server's alone.
double ourIdleCpu(const Options& o) {
  OurServer server(false);
  const int port = server.manager.LocalPort();
  int ready[2];
  // The child writes one byte once its peers are connected, and the parent waits for it before
  // measuring.
  if (pipe(ready) != 0) return -1;
  // Only the calling thread is carried into the child, so the server's network work stays in the
  // parent.
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    {
      // Each idle peer is its own endpoint (its own port), as separate players would be.
      std::vector<std::unique_ptr<OurClient>> cs;
      // Starts every connection before waiting for the first, so the handshakes overlap.
      for (int i = 0; i < o.idlePeers; ++i) {
        cs.push_back(std::make_unique<OurClient>(false));
        cs.back()->peer = cs.back()->manager.Connect("127.0.0.1", port, {});
      }
      for (auto& c : cs)
        while (!c->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char one = 1;
      [[maybe_unused]] auto w = write(ready[1], &one, 1);
      // Outlasts the parent's settling and measuring by 2 s, 2.7 s in all by default; the parent
      // normally kills the child earlier.
      std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds + o.settleSeconds + 2));
    }
    // Leaves without running destructors or exit handlers on the state copied from the parent,
    // such as the server.
    _exit(0);
  }
  // With the parent's writing end closed, read returns at end of file if the child dies before
  // reporting, instead of blocking for good.
  close(ready[1]);
  char one;
  [[maybe_unused]] auto r = read(ready[0], &one, 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settleSeconds));
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  const double cpu = cpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Counted before the child is killed, and printed so the CPU figure can be held against the
  // number of peers asked for.
  const int peers = server.manager.ConnectedPeersCount();
  kill(child, SIGKILL);
  // Reaps the killed child, so it is gone before the next measurement.
  waitpid(child, nullptr, 0);
  std::printf("    (ours: %d peers connected)\n", peers);
  // Percent of one core: 0.01 s of CPU over 0.5 s is 2.
  return cpu / wall * 100.0;
}

#ifdef HLY_HAVE_ENET
// ---------------------------------------------------------------- ENet

struct EnetServer {
  // Once the thread runs, only it uses the host, as an ENet host must not be shared between
  // threads without locking.
  ENetHost* host = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread thread;
  int port = 0;
  // The peers argument caps the connections: 64 covers the runs with 1 and 8 clients, while the
  // idle run passes its own number.
  explicit EnetServer(bool echo, std::size_t peers = 64) {
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = 0;
    host = enet_host_create(&address, peers, 1, 0, 0);
    // The same 4 MiB buffers OurServer asks for, to keep the comparison even.
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, 4 * 1024 * 1024);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, 4 * 1024 * 1024);
    ENetAddress bound{};
    enet_socket_get_address(host->socket, &bound);
    port = bound.port;
    thread = std::thread([this, echo] {
      ENetEvent ev;
      while (!stop.load(std::memory_order_relaxed)) {
        // Waits at most 1 ms, so stop is noticed soon. The inner loop then drains events already
        // queued without going back to the socket.
        int r = enet_host_service(host, &ev, 1);
        while (r > 0) {
          if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
            received.fetch_add(1, std::memory_order_relaxed);
            if (echo) {
              // The echo needs a packet of its own: ENet copies the data into it, and the received
              // one is destroyed below.
              enet_peer_send(ev.peer, 0, enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE));
              // enet_peer_send only queues; without the flush the echo would wait for the next
              // service call and lengthen the round trip.
              enet_host_flush(host);
            }
            enet_packet_destroy(ev.packet);
          }
          r = enet_host_check_events(host, &ev);
        }
      }
    });
  }
  ~EnetServer() {
    stop = true;
    // The thread must have ended before the host it services is destroyed.
    thread.join();
    enet_host_destroy(host);
  }
};

// enet_host_connect only begins the handshake, which advances inside enet_host_service. Returns
// null when no connect event comes within five seconds.
ENetPeer* enetConnect(ENetHost* client, int port) {
  ENetAddress to{};
  enet_address_set_host(&to, "127.0.0.1");
  to.port = static_cast<enet_uint16>(port);
  ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
  ENetEvent ev;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until)
    if (enet_host_service(client, &ev, 5) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) return peer;
  return nullptr;
}

// Same workload and backlog limit as ourThroughput, but each client's host is created, serviced
// and destroyed on its own sender thread.
double enetThroughput(int clients, const Options& o) {
  EnetServer server(false);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> totalSent{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  const std::uint64_t window = 8192;
  for (int i = 0; i < clients; ++i)
    senders.emplace_back([&] {
      ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
      enet_socket_set_option(client->socket, ENET_SOCKOPT_SNDBUF, 4 * 1024 * 1024);
      ENetPeer* peer = enetConnect(client, server.port);
      // Also counted after a failed connect, or the wait below would not end; such a thread skips
      // the sending loop.
      ready++;
      std::uint8_t msg[64] = {};
      ENetEvent ev;
      while (peer && !stop.load(std::memory_order_relaxed)) {
        // A full backlog skips only the sending. The host is still serviced below, since
        // acknowledgements and resends are handled there.
        if (totalSent.load(std::memory_order_relaxed) - server.received.load(std::memory_order_relaxed) <=
            window * static_cast<std::uint64_t>(clients)) {
          for (int k = 0; k < 64; ++k) enet_peer_send(peer, 0, enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_RELIABLE));
          totalSent.fetch_add(64, std::memory_order_relaxed);
        }
        while (enet_host_service(client, &ev, 0) > 0) {
        }
      }
      enet_host_destroy(client);
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSeconds));
  const auto start = server.received.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto got = server.received.load() - start;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : senders) t.join();
  return static_cast<double>(got) / elapsed;
}

std::vector<double> enetRoundTrips(const Options& o) {
  EnetServer server(true);
  ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
  ENetPeer* peer = enetConnect(client, server.port);
  std::vector<double> samples;
  if (!peer) return samples;
  std::uint8_t msg[64] = {};
  ENetEvent ev;
  for (int i = 0; i < o.roundTrips; ++i) {
    const auto sentAt = Clock::now();
    enet_peer_send(peer, 0, enet_packet_create(msg, sizeof msg, ENET_PACKET_FLAG_RELIABLE));
    // Sends the queued message at once, so the timing starts with it on its way.
    enet_host_flush(client);
    bool got = false;
    while (!got) {
      if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
        enet_packet_destroy(ev.packet);
        got = true;
      }
    }
  }
  enet_host_destroy(client);
  return samples;
}

// Follows the steps of ourIdleCpu. The server gets 8 slots more than needed, 1,008 for 1,000
// peers.
double enetIdleCpu(const Options& o) {
  EnetServer server(false, static_cast<std::size_t>(o.idlePeers) + 8);
  const int port = server.port;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    std::vector<ENetHost*> hosts;
    for (int i = 0; i < o.idlePeers; ++i) {
      ENetHost* h = enet_host_create(nullptr, 1, 1, 0, 0);
      ENetAddress to{};
      enet_address_set_host(&to, "127.0.0.1");
      to.port = static_cast<enet_uint16>(port);
      // Only begins the connection; the loop below services the hosts in turn and counts the
      // connect events.
      enet_host_connect(h, &to, 1, 0);
      hosts.push_back(h);
    }
    char one = 1;
    bool told = false;
    const auto until = Clock::now() + std::chrono::duration<double>(o.idleSeconds + o.settleSeconds + 4);
    ENetEvent ev;
    int connected = 0;
    // Keeps servicing after the report, because idle peers must still answer ENet's pings to stay
    // connected.
    while (Clock::now() < until) {
      for (auto* h : hosts)
        while (enet_host_service(h, &ev, 0) > 0)
          if (ev.type == ENET_EVENT_TYPE_CONNECT) connected++;
      if (!told && connected == o.idlePeers) {
        [[maybe_unused]] auto w = write(ready[1], &one, 1);
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(0);
  }
  close(ready[1]);
  char one;
  [[maybe_unused]] auto r = read(ready[0], &one, 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settleSeconds));
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  const double cpu = cpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return cpu / wall * 100.0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    // In field order: 3 s window, 5,000 round trips, 5 s idle, 1,000 peers, 7 s settling, 0.05 s
    // warm-up. These replace the smoke sizes too.
    if (std::strcmp(argv[i], "--long") == 0) o = Options{3.0, 5000, 5.0, 1000, 7.0, 0.05};
    // Skips the 7 characters of the prefix; an empty value selects every part, and the last such
    // flag wins.
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;  // throughput, rtt or idle
  }
  const auto wanted = [&](const char* part) { return only.empty() || only == part; };
#ifdef HLY_HAVE_ENET
  enet_initialize();
#endif
  if (wanted("throughput")) std::printf("reliable-ordered 64-byte messages/s received by one server thread\n");
  for (int clients : {1, 8}) {
    if (!wanted("throughput")) break;
    const double ours = ourThroughput(clients, o);
#ifdef HLY_HAVE_ENET
    const double enet = enetThroughput(clients, o);
    std::printf("  %d client(s): ours %.3f M/s  enet %.3f M/s  ratio %.2f\n", clients, ours / 1e6, enet / 1e6,
                enet > 0 ? ours / enet : 0.0);
#else
    std::printf("  %d client(s): ours %.3f M/s\n", clients, ours / 1e6);
#endif
  }
  if (wanted("rtt")) {
    std::printf("round trip of an echoed 64-byte reliable message (us)\n");
    auto ours = ourRoundTrips(o);
    std::printf("  ours: p50 %.1f  p99 %.1f  (%zu samples)\n", percentile(ours, 0.5), percentile(ours, 0.99), ours.size());
#ifdef HLY_HAVE_ENET
    auto enet = enetRoundTrips(o);
    std::printf("  enet: p50 %.1f  p99 %.1f  (%zu samples)\n", percentile(enet, 0.5), percentile(enet, 0.99), enet.size());
#endif
  }
  if (wanted("idle")) {
    std::printf("server CPU with %d idle connected peers (%% of one core)\n", o.idlePeers);
    const double ours = ourIdleCpu(o);
    std::printf("  ours: %.2f %%\n", ours);
#ifdef HLY_HAVE_ENET
    const double enet = enetIdleCpu(o);
    std::printf("  enet: %.2f %%\n", enet);
#endif
  }
#ifdef HLY_HAVE_ENET
  enet_deinitialize();
#endif
  return 0;
}
