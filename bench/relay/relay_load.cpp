// Relay load program: N simulated players on loopback join one area of an in-process relay (its
// entity world and loop included); each creates one networked entity of a small component and sends
// its deltas at a fixed rate, and every other player hears them relayed on the server's tick.
//
// Reports, over a measuring window after a warm-up:
//   - CPU of the server's two threads (transport network thread, relay loop thread) in cores, total
//     and per player, and what the simulated clients cost (the rest of the process);
//   - added latency from a delta's send to its arrival at each other player (p50/p99/max); the
//     sequence number travels in the component value and one steady clock serves both sides;
//   - deltas sent, deliveries expected and received, losses and out-of-order arrivals.
//
//   relay_load [--players N] [--seconds S] [--warmup S] [--rate HZ] [--client-threads K]
//              [--client-nice 0-19] [--unreliable] [--hostile H] [--relay-bytes B] [--relay-messages M]
//              [--attacks K,K,...] [--server-cpus LIST] [--client-cpus LIST] [--hostile-cpus LIST]
//              [--connect-flood RATE]
//
// --attacks limits the hostile clients to the listed kinds (the cases of Hostile::attack), to tell
// which of them cost the players.
// --hostile adds H admitted clients beside the players that send, as fast as their connection
// takes it, random and mutated messages behind every code and the known attacks (duplicate target
// lists, large broadcasts, oversized cell lists, new area names, large and forged creations,
// deltas adding scope components, unknown interned ids, leave-join-leave bursts, fragment floods),
// and churn (disconnect, reconnect with a new ticket, join, leave). They run through warm-up and
// measuring window; --relay-bytes and --relay-messages set each sender's relay share (the server's
// MaxRelayedBytesPerSecond and MaxRelayedMessagesPerSecond, default theirs). The program then reports the server's peak RSS and its errors (refusals are
// warnings), and fails when a well-behaved player was disconnected or stopped being served.
//
// --connect-flood sends RATE unauthenticated connection requests a second beside the players through
// warm-up and measuring window: three in four carry an unknown ticket, one an unreadable one. Each
// comes from its own forged loopback source (127.x.y.z, through a raw socket) where the program may
// open one, as a spoofing sender's would; otherwise from 64 loopback addresses (127.0.0.2 and up). The program
// reports the requests sent and the server log written while measuring (lines, and bytes as a file
// sink would write them), so that the players' latency with and without the flood can be compared.
//
// Three admitted attacks a player can make with its own share (each beside the players, through
// warm-up and measuring window):
//   --park N           N players each create --park-entities (18,000) entities in the players' area
//                      and then send deltas of them, --park-message-entities (400) entities a message,
//                      --park-rate messages a second each or, without it, as fast as their
//                      connection takes it: what their entities cost the others is bounded by each
//                      one's share, whoever sends it.
//   --leave-big N      N players each join, create 20,000 entities in the area, leave by
//                      disconnecting, and come back every 4 s (within the connection limit); the
//                      program reports the deletions each player hears a second and what of the
//                      leaving players' entities the world still holds at the end. With
//                      --move-after-create each changes cell right after sending its creation, so
//                      that the creation is still waiting for its share when the cell change comes.
//   --churn N          N players each make --churn-entities (40) fresh entities in the area and
//                      delete those of their last round, --churn-rate (20) rounds a second: a
//                      creation and that many deletions a round, within their shares.
//   --replay-ticket R  R connection requests a second carry a connected player's own ticket (the
//                      one its handshake handed it), from sources as the connect flood's.
// Two more against the whole server composition (--game: the game module's systems, the cell hand-off
// among them, and the world's persistence with its autosave, on a temporary save root), where every
// player has the two exterior cells "0,0" and "1,0" of the area active (so the observer is in both):
//   --park-idle N      N players each create --park-entities dropped items in cell 0,0, report that
//                      cell as theirs once and then send nothing; --autosave S saves the world every
//                      S seconds (60), so that a shorter interval shows several saves in a short run.
//   --handoff N        N players each create --park-entities dropped items in cell 0,0 and, every
//                      --handoff-every seconds (3), report all of them in the other cell, which the
//                      cell hand-off system moves them to once the report has settled.
// The program then reports each autosave's length and steps and the autosave's longest step, the
// RSS before the attackers came, and the length of the host's stop with its shutdown save.
// --deletions-per-step N sets how many orphans of departed players the server deletes a step (its
// ServerTransferOwnershipSystem::MaxDeletionsPerStep); --creations-per-step N how many entities of one
// player's creation it creates a step (ServerNetworkedStateSynchronizer::MaxCreationsPerStep);
// --delta-entries-per-step N how many entries of all players' deltas it applies a step past each
// one's first few (ServerNetworkedStateSynchronizer::MaxDeltaEntriesPerStepInAll).
// --slow-player-ms D delays every datagram the first player sends by D ms, which holds what its
// reliable channel carries to about 64 messages a round trip (a slow link); it only listens (its own
// deltas would reach the others late by its delay). The program reports whether another's traffic
// got it disconnected as a slow consumer, and the latency of the others apart. The server's loop ticks a
// second are reported for every run.
//
// --server-cpus, --client-cpus and --hostile-cpus (lists such as 5,6 or 0-4) pin the server's threads,
// the players' endpoints and drivers, and the hostile clients' threads and endpoints to those cores:
// in reality the clients run on other machines, and an attacker's CPU is not the server's. Without
// them every thread may run anywhere; with --server-cpus alone the clients keep the other cores.
//
// Each client is one transport endpoint and so brings its own network thread; the send schedule of
// all clients runs on K driver threads. --client-nice lowers the priority of every client-side
// thread, so that on a busy machine the clients (remote machines in reality) yield to the server. Exit code 1 when a player cannot connect, join or create its
// entity, or when no delta is relayed at all.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/relay/composed_relay.hpp"
#include "bench/relay/load_world.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/defs/corvale_ids.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/process_heap.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_networked_state_synchronizer.hpp"
#include "server/relay/server_transfer_ownership_system.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"
#include "server/transport/net_manager.hpp"
#include "server/transport/net_packet.hpp"

namespace {

using namespace Halyard::Relay;
using namespace std::chrono_literals;
namespace Core = Halyard::Core;
using Halyard::Relay::Testing::TestStateComponent;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const AreaId kArea("LoadArea", false);

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// ---- options

struct Options {
  int players = 50;
  double seconds = 10;
  double warmup = 2;
  int rate = 20;
  int clientThreads = 1;
  int clientNice = 0;
  bool unreliable = false;
  int hostile = 0;
  std::int64_t relayBytes = 0;  // 0: the server's default
  int deletionsPerStep = 0;     // 0: the server's default
  int creationsPerStep = 0;     // 0: the server's default
  int deltaEntriesPerStep = 0;  // 0: the server's default
  std::int32_t relayMessages = 0;
  std::vector<std::uint32_t> attacks;  // the hostile clients' attack kinds (0 to 15); empty: all
  int connectFlood = 0;                // unauthenticated connection requests a second
  int park = 0;                        // players parking entities in the area
  int parkEntities = 18'000;
  int parkMessageEntities = 400;       // entities a parking player's delta message touches
  double parkRate = 0;                 // its delta messages a second; 0: as fast as its connection takes
  int leaveBig = 0;                    // players leaving with 20,000 entities every 4 s
  bool moveAfterCreate = false;        // they change cell as soon as their creation is sent
  int churn = 0;                       // players making and deleting entities round after round
  int churnEntities = 40;              // entities a churning player makes (and deletes) a round
  double churnRate = 20;               // its rounds a second
  int replayTicket = 0;                // requests a second carrying a connected player's own ticket
  int slowPlayerMs = 0;                // delay on the first player's outgoing datagrams
  bool game = false;                   // the whole server composition instead of the bare relay world
  int parkIdle = 0;                    // players parking dropped items in one cell, sending nothing
  int handoff = 0;                     // players handing theirs between two exterior cells
  double handoffEvery = 3;             // seconds between two reports of the other cell
  double autosaveSeconds = 60;         // the composed server's autosave interval
  std::vector<int> serverCpus, clientCpus, hostileCpus;  // empty: not pinned
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "relay_load: %s\nusage: relay_load [--players N] [--seconds S] [--warmup S] [--rate HZ] "
               "[--client-threads K] [--client-nice 0-19] [--unreliable] [--hostile H] [--relay-bytes B] "
               "[--relay-messages M] [--attacks K,K,...] [--server-cpus LIST] [--client-cpus LIST] "
               "[--hostile-cpus LIST] [--connect-flood RATE] [--park N] [--park-entities E] [--park-message-entities M] [--park-rate R] [--leave-big N] [--move-after-create] "
               "[--churn N] [--churn-entities K] [--churn-rate R] [--replay-ticket RATE] [--slow-player-ms D] [--deletions-per-step N] [--creations-per-step N] [--delta-entries-per-step N] "
               "[--game] [--park-idle N] [--handoff N] [--handoff-every S] [--autosave S]\n",
               why);
  std::exit(2);
}

double number(std::string_view text, double low, double high) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= low && v <= high))
    usage(("bad value: " + std::string(text)).c_str());
  return v;
}

// "0-4,6" and the like.
std::vector<int> cpuList(std::string_view list) {
  std::vector<int> cpus;
  const int count = static_cast<int>(std::thread::hardware_concurrency());
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string_view item = list.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const int low = static_cast<int>(number(item.substr(0, dash), 0, count - 1));
    const int high = dash == std::string_view::npos ? low : static_cast<int>(number(item.substr(dash + 1), low, count - 1));
    for (int c = low; c <= high; ++c) cpus.push_back(c);
    at = comma + 1;
  }
  return cpus;
}

// Pins the calling thread; the threads it starts afterwards inherit the set.
bool pinThread(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::string cpuText(const std::vector<int>& cpus) {
  if (cpus.empty()) return "any";
  std::string text;
  for (int c : cpus) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(("missing value of " + std::string(a)).c_str());
      return argv[++i];
    };
    if (a == "--players") o.players = static_cast<int>(number(value(), 2, 1000));
    else if (a == "--seconds") o.seconds = number(value(), 0.1, 3600);
    else if (a == "--warmup") o.warmup = number(value(), 0, 600);
    else if (a == "--rate") o.rate = static_cast<int>(number(value(), 1, 1000));
    else if (a == "--client-threads") o.clientThreads = static_cast<int>(number(value(), 1, 64));
    else if (a == "--client-nice") o.clientNice = static_cast<int>(number(value(), 0, 19));
    else if (a == "--unreliable") o.unreliable = true;
    else if (a == "--hostile") o.hostile = static_cast<int>(number(value(), 0, 64));
    else if (a == "--connect-flood") o.connectFlood = static_cast<int>(number(value(), 0, 1'000'000));
    else if (a == "--park") o.park = static_cast<int>(number(value(), 0, 64));
    else if (a == "--park-entities") o.parkEntities = static_cast<int>(number(value(), 1, 100'000));
    else if (a == "--park-message-entities") o.parkMessageEntities = static_cast<int>(number(value(), 1, 100'000));
    else if (a == "--park-rate") o.parkRate = number(value(), 0, 10'000);
    else if (a == "--leave-big") o.leaveBig = static_cast<int>(number(value(), 0, 64));
    else if (a == "--move-after-create") o.moveAfterCreate = true;
    else if (a == "--churn") o.churn = static_cast<int>(number(value(), 0, 64));
    else if (a == "--churn-entities") o.churnEntities = static_cast<int>(number(value(), 1, 10'000));
    else if (a == "--churn-rate") o.churnRate = number(value(), 0.1, 1'000);
    else if (a == "--replay-ticket") o.replayTicket = static_cast<int>(number(value(), 0, 1'000'000));
    else if (a == "--slow-player-ms") o.slowPlayerMs = static_cast<int>(number(value(), 0, 10'000));
    else if (a == "--game") o.game = true;
    else if (a == "--park-idle") o.parkIdle = static_cast<int>(number(value(), 0, 64));
    else if (a == "--handoff") o.handoff = static_cast<int>(number(value(), 0, 64));
    else if (a == "--handoff-every") o.handoffEvery = number(value(), 0.1, 3600);
    else if (a == "--autosave") o.autosaveSeconds = number(value(), 0, 86'400);
    else if (a == "--relay-bytes") o.relayBytes = static_cast<std::int64_t>(number(value(), 1, 2e9));
    else if (a == "--deletions-per-step") o.deletionsPerStep = static_cast<int>(number(value(), 1, 100'000));
    else if (a == "--creations-per-step") o.creationsPerStep = static_cast<int>(number(value(), 1, 100'000));
    else if (a == "--delta-entries-per-step") o.deltaEntriesPerStep = static_cast<int>(number(value(), 1, 1'000'000));
    else if (a == "--relay-messages") o.relayMessages = static_cast<std::int32_t>(number(value(), 1, 2e9));
    else if (a == "--attacks") {
      const std::string_view list = value();
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        o.attacks.push_back(static_cast<std::uint32_t>(number(list.substr(at, comma - at), 0, 15)));
        at = comma + 1;
      }
    }
    else if (a == "--server-cpus") o.serverCpus = cpuList(value());
    else if (a == "--client-cpus") o.clientCpus = cpuList(value());
    else if (a == "--hostile-cpus") o.hostileCpus = cpuList(value());
    else usage(("unknown argument: " + std::string(a)).c_str());
  }
  if (o.parkIdle > 0 || o.handoff > 0) o.game = true;
  return o;
}

// ---- the server's world

using LoadWorld::LoadNetworked;
using LoadWorld::NoOwnership;
using LoadWorld::initSchema;
using LoadWorld::registerLoadArchetype;

// Counts warnings and errors; the first few are kept to print.
class CountingSink final : public Core::ILogSink {
 public:
  void emit(const Core::LogEvent& event) override {
    // The composed server's log holds every level; the bare relay's logger passes warnings and up.
    if (event.level < Core::LogLevel::Warning) return;
    // What a file sink would write: a timestamp and level prefix, the message, the error text.
    const std::size_t bytes = 40 + event.renderMessage().size() + (event.exception ? event.exception->size() + 1 : 0);
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += bytes;
    if (event.level >= Core::LogLevel::Error && rejectedInput(event)) {
      ++rejected_;
    } else if (event.level >= Core::LogLevel::Error) {
      ++errors_;
      if (firstErrors_.size() < 5)
        firstErrors_.push_back(event.renderMessage() + (event.exception ? " | " + *event.exception : std::string()));
    }
    if (first_.size() < 5) first_.push_back(event.renderMessage());
    ++byTemplate_[event.messageTemplate];
  }
  // The most frequent lines by template, most frequent first.
  std::vector<std::pair<std::size_t, std::string>> frequent(std::size_t n) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const auto& [text, count] : byTemplate_) out.emplace_back(count, text);
    std::sort(out.rbegin(), out.rend());
    if (out.size() > n) out.resize(n);
    return out;
  }
  std::size_t errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::size_t rejected() {
    std::lock_guard lock(mutex_);
    return rejected_;
  }
  std::vector<std::string> firstErrors() {
    std::lock_guard lock(mutex_);
    return firstErrors_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<std::string> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  // Starts counting afresh (the measuring window's own warnings).
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void mark() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    bytes_ = 0;
    first_.clear();
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t errors_ = 0;
  std::vector<std::string> first_;
  std::vector<std::string> firstErrors_;
  std::size_t rejected_ = 0;
  std::map<std::string, std::size_t> byTemplate_;

  // A message the server could not read, refused at error level with the reader's exception: the
  // message is dropped and nothing else changes, so it counts as a refusal, not a fault.
  static bool rejectedInput(const Core::LogEvent& event) {
    const std::string message = event.renderMessage();
    // The relay's own error lines for misdirected codes and unknown component ids.
    static constexpr std::string_view kRefusals[] = {
        "No reader job registered for component ID", "No snapshot reader job registered for component ID",
        "Unhandled event ", "Other player ", "Area event from peer",
        "Handshake connected from peer"};
    for (const auto refusal : kRefusals)
      if (message.starts_with(refusal)) return true;
    if (message.find("Error executing pending action") == std::string::npos || !event.exception) return false;
    return event.exception->starts_with("Halyard::InvalidDataException") ||
           event.exception->find("NativeString256") != std::string::npos;
  }
};

// ---- connect flood

// Sends unauthenticated connection requests at a fixed rate from many loopback addresses.
class ConnectFlood {
 public:
  // `ticket`: every request carries it (a connected player's own).
  ConnectFlood(int rate, int serverPort, std::optional<ConnectionTicket> ticket = std::nullopt)
      : rate_(rate), ticket_(ticket) {
    const auto server = Transport::NetAddress::parse("127.0.0.1", static_cast<std::uint16_t>(serverPort));
    target_ = *server;
    std::uint8_t addr[28];
    const std::size_t addrLen = target_.serialize(addr);
    targetAddress_.assign(addr, addr + addrLen);
    raw_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_RAW);  // IP_HDRINCL implied
    if (raw_ >= 0) return;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(i));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        continue;
      }
      sockets_.push_back(fd);
    }
  }
  ~ConnectFlood() {
    for (int fd : sockets_) ::close(fd);
    if (raw_ >= 0) ::close(raw_);
  }
  bool ready() const { return raw_ >= 0 || !sockets_.empty(); }
  bool forged() const { return raw_ >= 0; }

  void run(const std::atomic<bool>& stop, const std::vector<int>& cpus) {
    pinThread(cpus);
    std::mt19937 random(11);
    const auto start = SteadyClock::now();
    std::uint64_t due = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
      const auto target = static_cast<std::uint64_t>(elapsed * rate_);
      for (; due < target && !stop.load(std::memory_order_relaxed); ++due) send(random, due);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::atomic<std::uint64_t> sent{0};

 private:
  void send(std::mt19937& random, std::uint64_t n) {
    Core::ByteWriter data;
    if (ticket_) {
      RelayMessages::WriteConnectionRequest(data, {*ticket_, PlayerIdMode::Auto, PlayerId(0)});
    } else if (n % 4 == 3) {
      data.put<std::uint8_t>(15);  // a 15-byte ticket: unreadable
      for (int i = 0; i < 18; ++i) data.put(static_cast<std::uint8_t>(random()));
    } else {
      std::array<std::uint8_t, 16> guid{};
      for (auto& b : guid) b = static_cast<std::uint8_t>(random());
      RelayMessages::WriteConnectionRequest(data, {ConnectionTicket(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
    }
    Transport::ConnectRequestPacket request;
    request.connectionTime = static_cast<std::int64_t>(random()) << 20 | static_cast<std::int64_t>(n & 0xFFFFF);
    request.peerId = static_cast<std::int32_t>(n);
    request.targetAddress = {targetAddress_.data(), targetAddress_.size()};
    request.data = data.bytes();
    const std::vector<std::uint8_t> datagram = request.write();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(static_cast<std::uint16_t>(target_.port()));
    if (raw_ >= 0) {
      // IPv4 and UDP headers around the datagram; the kernel fills the IP checksum, and a UDP
      // checksum of 0 means none. The source is any loopback address but the server's own.
      std::vector<std::uint8_t> packet(28 + datagram.size());
      const std::uint32_t source = 0x7F000000u | ((static_cast<std::uint32_t>(random()) % 0xFFFFFEu) + 2);
      const auto total = static_cast<std::uint16_t>(packet.size());
      packet[0] = 0x45;
      packet[2] = static_cast<std::uint8_t>(total >> 8);
      packet[3] = static_cast<std::uint8_t>(total);
      packet[8] = 64;
      packet[9] = IPPROTO_UDP;
      const std::uint32_t src = htonl(source), dst = to.sin_addr.s_addr;
      std::memcpy(&packet[12], &src, 4);
      std::memcpy(&packet[16], &dst, 4);
      const auto sourcePort = static_cast<std::uint16_t>(1024 + random() % 60'000);
      const auto udpLength = static_cast<std::uint16_t>(8 + datagram.size());
      packet[20] = static_cast<std::uint8_t>(sourcePort >> 8);
      packet[21] = static_cast<std::uint8_t>(sourcePort);
      std::memcpy(&packet[22], &to.sin_port, 2);
      packet[24] = static_cast<std::uint8_t>(udpLength >> 8);
      packet[25] = static_cast<std::uint8_t>(udpLength);
      std::memcpy(&packet[28], datagram.data(), datagram.size());
      if (::sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
        sent.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const int fd = sockets_[n % sockets_.size()];
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      sent.fetch_add(1, std::memory_order_relaxed);
  }

  int rate_;
  std::optional<ConnectionTicket> ticket_;
  Transport::NetAddress target_;
  std::vector<std::uint8_t> targetAddress_;
  std::vector<int> sockets_;
  int raw_ = -1;
};

// ---- hostile clients

// An admitted client that attacks: each turn picks one attack and sends it at once; whatever it
// hears is dropped. Runs on its own thread until `stop`; reconnects when it is disconnected.
class Hostile {
 public:
  Hostile(int index, int serverPort, ConnectionTicketStore& tickets, NetworkId scope, ArchetypeId archetype,
          std::vector<std::uint32_t> kinds)
      : index_(index), port_(serverPort), tickets_(&tickets), scope_(scope), archetype_(archetype), kinds_(std::move(kinds)),
        random_(0x5eed + static_cast<std::uint32_t>(index)), manager_(listener_) {
    listener_.NetworkReceive = [this](const Transport::NetPeerPtr&, std::span<const std::uint8_t> d, std::uint8_t,
                                      Transport::DeliveryMethod) {
      if (!d.empty() && d[0] == static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected)) {
        Core::ByteReader r(d);
        r.getBytes(1 + 2 + 16);
        id_ = GetPlayerId(r).value();
        connected_.store(true);
      }
    };
    listener_.PeerDisconnected = [this](const Transport::NetPeerPtr&, const Transport::DisconnectInfo&) {
      connected_.store(false);
      gone_.store(true);
    };
  }
  ~Hostile() { manager_.Stop(false); }

  void run(const std::atomic<bool>& stop, const std::vector<int>& cpus) {
    if (!pinThread(cpus) || !manager_.Start("127.0.0.1", "::1", 0)) return;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!peer_ || gone_.load()) {
        reconnect();
        continue;
      }
      if (!connected_.load()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      attack();
      ++attacks;
      // At full rate, but never more than the transport has taken: a client's own queue is its own.
      while (peer_->QueuedBytes() > (1 << 20) && !gone_.load() && !stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(1ms);
    }
    manager_.Stop(false);
  }

  std::uint64_t attacks = 0;
  std::uint64_t reconnects = 0;

 private:
  void reconnect() {
    if (peer_) manager_.DisconnectPeer(peer_);
    gone_.store(false);
    connected_.store(false);
    std::array<std::uint8_t, 16> guid{};
    guid[0] = static_cast<std::uint8_t>(index_);
    guid[14] = 0xBA;
    guid[15] = 0xD1;
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request,
                                          {tickets_->Issue(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
    peer_ = manager_.Connect("127.0.0.1", port_, request.bytes());
    ++reconnects;
    for (int i = 0; i < 3000 && !connected_.load() && !gone_.load(); ++i) std::this_thread::sleep_for(1ms);
    if (connected_.load()) join(true);
  }
  std::uint32_t next() { return random_(); }
  std::uint16_t self() const { return id_; }
  void send(const Bytes& b, DeliveryMethod m = DeliveryMethod::ReliableOrdered) { peer_->Send(b, m); }
  void join(bool in) {
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, PlayerId(self()), in ? std::optional<AreaId>(kArea) : std::nullopt);
    send(w.release());
  }
  Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(next());
    return b;
  }
  Bytes clientEvent(std::uint8_t code, std::uint8_t kind, const Bytes& rest) {
    Core::ByteWriter w;
    w.put(code);
    PutVarUShort(w, self());
    w.put(kind);
    w.putBytes(rest);
    return w.release();
  }

  void attack() {
    const std::uint32_t pick = kinds_.empty() ? next() % 16 : kinds_[next() % kinds_.size()];
    switch (pick) {
      case 0: {  // random bytes behind a random code
        Bytes b = randomBytes(1 + next() % 64);
        send(b, static_cast<DeliveryMethod>(next() % 5 == 1 ? 0 : next() % 5));
        break;
      }
      case 1: {  // a well-formed message with a few bytes flipped
        Bytes b = clientEvent(static_cast<std::uint8_t>(next() % 150), static_cast<std::uint8_t>(next() % 7),
                              randomBytes(8 + next() % 32));
        for (int i = 0; i < 3; ++i) b[next() % b.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
        send(b);
        break;
      }
      case 2: {  // one victim listed 65,535 times
        Core::ByteWriter w;
        w.put<std::uint16_t>(65'535);
        for (int i = 0; i < 65'535; ++i) PutVarUShort(w, static_cast<std::uint16_t>(1 + i % 3));
        Bytes rest = w.release();
        rest.push_back(0xAA);
        send(clientEvent(20, 5, rest));
        break;
      }
      case 3:  // a large broadcast to everybody
        send(clientEvent(21, static_cast<std::uint8_t>(2 + next() % 2), randomBytes(64 * 1024)));
        break;
      case 4: {  // 65,535 cells in one request
        std::vector<CellId> cells;
        cells.reserve(65'535);
        for (int i = 0; i < 65'535; ++i) cells.emplace_back("c" + std::to_string(i), false);
        Core::ByteWriter w;
        RelayMessages::WriteActiveCells(w, PlayerId(self()), cells);
        send(w.release());
        break;
      }
      case 5: {  // a new area name each time, then back
        Core::ByteWriter w;
        RelayMessages::WriteRequestArea(w, PlayerId(self()), AreaId("H" + std::to_string(next()), false));
        send(w.release());
        join(true);
        break;
      }
      case 6: {  // a creation of 100,000 entities, one listed twice at the end
        Core::ByteWriter w;
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
        scope_.Serialize(w);
        w.put<std::int32_t>(100'000);
        const std::uint32_t base = next() % 1'000'000;
        for (std::uint32_t i = 0; i < 100'000; ++i) {
          NetworkId(base + (i == 99'999 ? 0 : i), PlayerId(self())).Serialize(w);
          w.put(archetype_.Value);
          PutPlayerId(w, PlayerId(self()));
        }
        send(w.release());
        break;
      }
      case 7: {  // creations of scope archetypes and forged owners
        Core::ByteWriter w;
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
        scope_.Serialize(w);
        w.put<std::int32_t>(1);
        NetworkId(next() % 100'000 + 2, PlayerId(self())).Serialize(w);
        w.put(static_cast<std::uint8_t>(next() % 6));
        PutPlayerId(w, PlayerId(static_cast<std::uint16_t>(next() % 2 ? self() : 1)));
        w.putBytes(randomBytes(next() % 48));
        send(w.release());
        break;
      }
      case 8: {  // a modest honest creation (its share is bounded), then its deletion
        const NetworkId id(next() % 1'000'000 + 10, PlayerId(self()));
        Core::ByteWriter w;
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
        scope_.Serialize(w);
        w.put<std::int32_t>(1);
        id.Serialize(w);
        w.put(archetype_.Value);
        PutPlayerId(w, PlayerId(self()));
        send(w.release());
        if (next() % 2) {
          Core::ByteWriter d;
          d.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
          id.Serialize(d);
          send(d.release());
        }
        break;
      }
      case 9: {  // deltas for scope components (ids 0 to 3) and random components
        Core::ByteWriter w;
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
        w.put<std::uint32_t>(0);
        w.put(static_cast<std::uint8_t>(next() % 8));
        NetworkId(next() % 16, PlayerId(self())).Serialize(w);
        w.putBytes(randomBytes(next() % 64));
        send(w.release());
        break;
      }
      case 10: {  // unknown interned ids in many fields
        Core::ByteWriter w;
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
        w.put<std::uint32_t>(0);
        w.put(static_cast<std::uint8_t>(next() % 8));
        for (int i = 0; i < 64; ++i) {
          NetworkId(1, PlayerId(self())).Serialize(w);
          w.put<std::uint8_t>(0xFF);
          PutVarUInt(w, next());
        }
        send(w.release());
        break;
      }
      case 11:  // leave, join, leave, join in one burst
        join(false);
        join(true);
        join(false);
        join(true);
        break;
      case 12:  // a fragmented message to the area
        send(clientEvent(22, 0, randomBytes(256 * 1024)));
        break;
      case 13: {  // server RPC and built-in codes with garbage
        Bytes b = randomBytes(1 + next() % 32);
        b[0] = static_cast<std::uint8_t>(150 + next() % 106);
        send(b);
        break;
      }
      case 14:  // churn
        if (next() % 8 == 0) {
          manager_.DisconnectPeer(peer_);
          gone_.store(true);
        }
        break;
      default: {  // a truncated event
        send(Bytes{static_cast<std::uint8_t>(next() % 256)});
        break;
      }
    }
  }

  int index_;
  int port_;
  ConnectionTicketStore* tickets_;
  NetworkId scope_;
  ArchetypeId archetype_;
  std::vector<std::uint32_t> kinds_;
  std::mt19937 random_;
  Transport::EventBasedNetListener listener_;
  Transport::NetManager manager_;
  Transport::NetPeerPtr peer_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> gone_{false};
  std::uint16_t id_ = 0;
};

// ---- admitted players who attack with their own entities

// What the players who park or hand off dropped items in the composed server know of it.
struct GameCells {
  std::vector<CellId> active;                      // every player's active cells
  std::function<std::optional<NetworkId>()> home;  // the scope of cell 0,0, once it exists
  ArchetypeId item;
  NetworkedComponentId parentCell;
  double handoffEvery = 3;
};

// Parks entities in the area and sends their deltas, or leaves with many entities and comes back,
// or only stays connected (its ticket is what the replay sends), or parks dropped items in a cell
// and sends nothing, or hands them between two cells. Runs on its own thread.
class Squatter {
 public:
  enum class Mode { Park, LeaveBig, Replay, ParkIdle, Handoff, Churn };
  Squatter(Mode mode, int index, int serverPort, ConnectionTicketStore& tickets, ArchetypeId archetype,
           NetworkedComponentId component, int entities, int messageEntities = 400, double rate = 0,
           bool moveAfterCreate = false, const GameCells* game = nullptr)
      : mode_(mode), index_(index), port_(serverPort), tickets_(&tickets), archetype_(archetype), component_(component),
        entities_(entities), messageEntities_(messageEntities), rate_(rate), moveAfterCreate_(moveAfterCreate),
        game_(game), manager_(listener_) {
    listener_.NetworkReceive = [this](const Transport::NetPeerPtr&, std::span<const std::uint8_t> d, std::uint8_t,
                                      Transport::DeliveryMethod) {
      if (d.empty()) return;
      if (d[0] == static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected) && d.size() >= 1 + 2 + 16 + 1) {
        Core::ByteReader r(d);
        r.getBytes(1 + 2);
        std::array<std::uint8_t, 16> guid{};
        const auto bytes = r.getBytes(16);
        std::copy(bytes.begin(), bytes.end(), guid.begin());
        {
          std::lock_guard lock(mutex_);
          ticket_ = ConnectionTicket(Core::Guid(guid));
        }
        id_ = GetPlayerId(r).value();
        connected_.store(true);
      } else if (d[0] == static_cast<std::uint8_t>(RelayMessageCode::AreaEvent)) {
        joined_.store(true);
      }
    };
    listener_.PeerDisconnected = [this](const Transport::NetPeerPtr&, const Transport::DisconnectInfo&) {
      connected_.store(false);
      gone_.store(true);
    };
  }
  ~Squatter() { manager_.Stop(false); }

  // The ticket its last handshake handed it.
  std::optional<ConnectionTicket> ticket() {
    std::lock_guard lock(mutex_);
    return ticket_;
  }
  bool connected() const { return connected_.load(); }
  // The player id of its last connection (0 before the first).

  void run(const std::atomic<bool>& stop, const std::vector<int>& cpus, NetworkId scope) {
    if (!pinThread(cpus) || !manager_.Start("127.0.0.1", "::1", 0)) return;
    scope_ = scope;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto cycle = SteadyClock::now();
      if (!connect(stop)) continue;
      if (mode_ == Mode::Replay) {
        while (!stop.load(std::memory_order_relaxed) && !gone_.load()) std::this_thread::sleep_for(5ms);
        continue;
      }
      if (mode_ == Mode::ParkIdle || mode_ == Mode::Handoff) {
        if (!settleInCell(stop)) continue;
        create();
        reportCell(0, stop);
        if (mode_ == Mode::ParkIdle)
          while (!stop.load(std::memory_order_relaxed) && !gone_.load()) std::this_thread::sleep_for(5ms);
        else
          handBackAndForth(stop);
        continue;
      }
      if (mode_ == Mode::Churn) {
        churn(stop);
        continue;
      }
      create();
      if (moveAfterCreate_) {
        // A grid crossing: another cell of the area, alternately, right behind the creation.
        const CellId cells[] = {CellId(++moves_ % 2 ? "LoadCellA" : "LoadCellB", false)};
        Core::ByteWriter w;
        RelayMessages::WriteActiveCells(w, PlayerId(id_), cells);
        peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
      }
      if (mode_ == Mode::Park) {
        park(stop);
        continue;
      }
      // Leave once the creation is in, and come back when the cycle's 4 s are over.
      sleepUntil(stop, cycle + 1500ms);
      departedId.store(id_);
      manager_.DisconnectPeer(peer_);
      ++departures;
      sleepUntil(stop, cycle + 4s);
    }
    manager_.Stop(false);
  }

  std::atomic<std::uint64_t> departures{0};
  std::atomic<std::uint64_t> deltaMessages{0};
  std::atomic<std::uint64_t> handoffRounds{0};  // reports of the other cell for all its items
  std::atomic<std::uint64_t> churnRounds{0};
  // The player id it last left under.
  std::atomic<std::uint16_t> departedId{0};

 private:
  static void sleepUntil(const std::atomic<bool>& stop, SteadyClock::time_point until) {
    while (!stop.load(std::memory_order_relaxed) && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  }
  bool connect(const std::atomic<bool>& stop) {
    gone_.store(false);
    connected_.store(false);
    joined_.store(false);
    std::array<std::uint8_t, 16> guid{};
    guid[0] = static_cast<std::uint8_t>(index_);
    guid[13] = static_cast<std::uint8_t>(mode_);
    guid[14] = 0x5A;
    guid[15] = 0x7A;
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {tickets_->Issue(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
    peer_ = manager_.Connect("127.0.0.1", port_, request.bytes());
    for (int i = 0; i < 3000 && !connected_.load() && !gone_.load() && !stop.load(); ++i) std::this_thread::sleep_for(1ms);
    if (!connected_.load()) {
      std::this_thread::sleep_for(500ms);
      return false;
    }
    if (mode_ == Mode::Replay) return true;
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, PlayerId(id_), kArea);
    peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
    for (int i = 0; i < 3000 && !joined_.load() && !gone_.load() && !stop.load(); ++i) std::this_thread::sleep_for(1ms);
    return joined_.load();
  }
  void create() {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope_.Serialize(w);
    w.put<std::int32_t>(entities_);
    base_ += static_cast<std::uint32_t>(entities_);
    for (int i = 0; i < entities_; ++i) {
      NetworkId(base_ + static_cast<std::uint32_t>(i), PlayerId(id_)).Serialize(w);
      w.put(archetype_.Value);
      PutPlayerId(w, PlayerId(id_));
    }
    peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
  }
  // Reports the two cells active and waits for the scope of cell 0,0, where its items go.
  bool settleInCell(const std::atomic<bool>& stop) {
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, PlayerId(id_), game_->active);
    peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
    archetype_ = game_->item;
    for (int i = 0; i < 2000 && !gone_.load() && !stop.load(); ++i) {
      if (const auto home = game_->home()) {
        scope_ = *home;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Every item reports exterior cell x,0 as the one it is in.
  void reportCell(std::int32_t x, const std::atomic<bool>& stop) {
    using Halyard::Relay::Common::Corvale::ECS::Components::ParentCellComponent;
    ParentCellComponent parent;
    parent.Kind(Halyard::Relay::Common::Corvale::ECS::Values::ParentCellKind::Exterior);
    parent.X(x);
    parent.Y(0);
    parent.SetKindDirty();
    parent.SetXDirty();
    parent.SetYDirty();
    Core::ByteWriter w(16 * 1024);
    for (int first = 0; first < entities_ && !gone_.load() && !stop.load(std::memory_order_relaxed);
         first += messageEntities_) {
      w.reset();
      w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
      w.put<std::uint32_t>(0);
      w.put(game_->parentCell.Value);
      for (int i = first; i < std::min(entities_, first + messageEntities_); ++i) {
        NetworkId(base_ + static_cast<std::uint32_t>(i), PlayerId(id_)).Serialize(w);
        parent.WriteDelta(w);
      }
      peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
      deltaMessages.fetch_add(1, std::memory_order_relaxed);
      while (peer_->QueuedBytes() > (1 << 20) && !gone_.load() && !stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(1ms);
    }
  }
  void handBackAndForth(const std::atomic<bool>& stop) {
    const auto every = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(game_->handoffEvery));
    std::int32_t x = 0;
    for (auto due = SteadyClock::now() + every; !stop.load(std::memory_order_relaxed) && !gone_.load(); due += every) {
      sleepUntil(stop, due);
      if (stop.load(std::memory_order_relaxed) || gone_.load()) break;
      x = 1 - x;
      reportCell(x, stop);
      handoffRounds.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A creation of fresh entities and the deletion of the last round's, a round each 1/rate s.
  void churn(const std::atomic<bool>& stop) {
    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate_));
    auto due = SteadyClock::now();
    bool made = false;
    Core::ByteWriter w(64);
    while (!stop.load(std::memory_order_relaxed) && !gone_.load()) {
      sleepUntil(stop, due);
      due += interval;
      if (stop.load(std::memory_order_relaxed) || gone_.load()) break;
      const std::uint32_t previous = base_;
      create();
      if (made)
        for (int i = 0; i < entities_; ++i) {
          w.reset();
          w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
          NetworkId(previous + static_cast<std::uint32_t>(i), PlayerId(id_)).Serialize(w);
          peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
        }
      made = true;
      churnRounds.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void park(const std::atomic<bool>& stop) {
    TestStateComponent value;
    std::uint32_t next = 0;
    Core::ByteWriter w(8 * 1024);
    auto due = SteadyClock::now();
    const auto interval = rate_ > 0 ? std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate_))
                                    : SteadyClock::duration::zero();
    while (!stop.load(std::memory_order_relaxed) && !gone_.load()) {
      if (rate_ > 0) {
        sleepUntil(stop, due);
        due += interval;
        if (stop.load(std::memory_order_relaxed) || gone_.load()) break;
      }
      w.reset();
      w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
      w.put<std::uint32_t>(0);
      w.put(component_.Value);
      for (int i = 0; i < messageEntities_; ++i, ++next) {
        NetworkId(base_ + next % static_cast<std::uint32_t>(entities_), PlayerId(id_)).Serialize(w);
        // Never a sequence number a player would send: the receivers count it apart.
        value.PackageFormId(0x7FFF'0000u + next % 0xFFFFu);
        value.WriteDelta(w);
      }
      peer_->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
      deltaMessages.fetch_add(1, std::memory_order_relaxed);
      while (peer_->QueuedBytes() > (1 << 20) && !gone_.load() && !stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(1ms);
    }
  }

  Mode mode_;
  int index_;
  int port_;
  ConnectionTicketStore* tickets_;
  ArchetypeId archetype_;
  NetworkedComponentId component_;
  int entities_;
  int messageEntities_;
  double rate_;
  bool moveAfterCreate_;
  int moves_ = 0;
  const GameCells* game_;
  NetworkId scope_;
  std::uint32_t base_ = 1'000;
  Transport::EventBasedNetListener listener_;
  Transport::NetManager manager_;
  Transport::NetPeerPtr peer_;
  std::mutex mutex_;
  std::optional<ConnectionTicket> ticket_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> joined_{false};
  std::atomic<bool> gone_{false};
  std::uint16_t id_ = 0;
};

// ---- shared measuring state

// Send times of every player's deltas by sequence number, and the measuring window. Written by the
// driver threads, read on the clients' network threads.
struct Timeline {
  Timeline(int players, std::size_t perPlayer) : capacity(perPlayer), sent(players) {
    for (auto& s : sent) s = std::make_unique<std::atomic<std::int64_t>[]>(perPlayer);
  }
  std::size_t capacity;
  std::vector<std::unique_ptr<std::atomic<std::int64_t>[]>> sent;
  std::atomic<std::int64_t> windowStart{INT64_MAX};
  std::atomic<std::int64_t> windowEnd{INT64_MAX};
  // Player index by player id, filled before any delta is sent (read on the clients' threads).
  std::unique_ptr<std::atomic<int>[]> indexOf = [] {
    auto table = std::make_unique<std::atomic<int>[]>(65536);
    for (std::size_t i = 0; i < 65536; ++i) table[i].store(-1, std::memory_order_relaxed);
    return table;
  }();
  NetworkedComponentId component;

  bool inWindow(std::int64_t t) const {
    return t >= windowStart.load(std::memory_order_relaxed) && t < windowEnd.load(std::memory_order_relaxed);
  }
};

// One simulated player: its endpoint and what its network thread records.
class Player {
 public:
  Player(int index, int players, Timeline& timeline)
      : index_(index), timeline_(&timeline), manager_(listener_), received_(players, 0), lastSeq_(players, 0) {
    listener_.NetworkReceive = [this](const Transport::NetPeerPtr&, std::span<const std::uint8_t> d, std::uint8_t,
                                      Transport::DeliveryMethod) { onReceive(d); };
    listener_.PeerDisconnected = [this](const Transport::NetPeerPtr&, const Transport::DisconnectInfo&) {
      disconnected.store(true);
    };
    latenciesUs.reserve(1 << 14);
  }
  ~Player() { manager_.Stop(false); }

  bool start(int serverPort, std::span<const std::uint8_t> request, std::int64_t delayUs = 0) {
    manager_.FaultInjection.delayUs = delayUs;
    if (!manager_.Start("127.0.0.1", "::1", 0)) return false;
    peer = manager_.Connect("127.0.0.1", serverPort, request);
    return peer != nullptr;
  }
  void stop() { manager_.Stop(true); }
  const Transport::NetStatistics& statistics() const { return manager_.Statistics(); }

  // Send side (one driver thread).
  PlayerId id;
  NetworkId entity;
  TestStateComponent value;
  std::uint32_t nextSeq = 1;
  std::int64_t nextSendNs = 0;
  Transport::NetPeerPtr peer;

  // Progress of the set-up, written by the network thread.
  std::atomic<bool> connected{false};
  std::atomic<bool> disconnected{false};
  std::atomic<int> areaEvents{0};
  std::atomic<int> creations{0};
  std::atomic<std::uint64_t> deletions{0};
  std::atomic<std::uint64_t> deltaPackets{0};

  // Measured on the network thread; read once it has stopped.
  std::vector<std::uint32_t> latenciesUs;
  std::uint64_t outOfOrder = 0;
  std::uint64_t unknown = 0;
  std::uint64_t receivedFrom(int sender) const { return received_[static_cast<std::size_t>(sender)]; }

 private:
  void onReceive(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    switch (static_cast<RelayMessageCode>(data[0])) {
      case RelayMessageCode::HandshakeConnected: {
        Core::ByteReader r(data);
        r.getBytes(1 + 2 + 16);
        id = GetPlayerId(r);
        connected.store(true);
        break;
      }
      case RelayMessageCode::AreaEvent: areaEvents.fetch_add(1); break;
      case RelayMessageCode::EcsCreateEntity: creations.fetch_add(1); break;
      case RelayMessageCode::EcsDeleteEntity: deletions.fetch_add(1, std::memory_order_relaxed); break;
      case RelayMessageCode::EcsDelta: onDelta(data); break;
      default: break;
    }
  }

  void onDelta(std::span<const std::uint8_t> data) {
    const std::int64_t arrived = nowNs();
    deltaPackets.fetch_add(1, std::memory_order_relaxed);
    Core::ByteReader r(data);
    r.get<std::uint8_t>();
    r.get<std::uint32_t>();
    if (NetworkedComponentId(r.get<std::uint8_t>()) != timeline_->component) return;
    while (r.remaining() >= 2) {
      const NetworkId netId = NetworkId::Deserialize(r);
      scratch_._packageFormId = 0;
      scratch_.ReadDelta(r);
      const int sender = timeline_->indexOf[netId.Creator.value()].load(std::memory_order_acquire);
      const std::uint32_t seq = scratch_.PackageFormId();
      if (sender < 0 || seq == 0 || seq >= timeline_->capacity) {
        ++unknown;
        continue;
      }
      const std::int64_t sent = timeline_->sent[static_cast<std::size_t>(sender)][seq].load(std::memory_order_acquire);
      auto& last = lastSeq_[static_cast<std::size_t>(sender)];
      if (seq <= last) ++outOfOrder;
      last = std::max(last, seq);
      if (sent == 0 || !timeline_->inWindow(sent)) continue;
      ++received_[static_cast<std::size_t>(sender)];
      latenciesUs.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, arrived - sent) / 1000));
    }
  }

  int index_;
  Timeline* timeline_;
  Transport::EventBasedNetListener listener_;
  Transport::NetManager manager_;
  TestStateComponent scratch_;
  std::vector<std::uint64_t> received_;
  std::vector<std::uint32_t> lastSeq_;
};

// Sends the deltas of every K-th player on its schedule until `stop`.
void drive(std::vector<std::unique_ptr<Player>>& players, int first, int step, const Options& o, Timeline& timeline,
           const std::atomic<bool>& stop, DeliveryMethod delivery) {
  Core::ByteWriter w(64);
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t now = nowNs();
    std::int64_t next = INT64_MAX;
    for (std::size_t i = static_cast<std::size_t>(first); i < players.size(); i += static_cast<std::size_t>(step)) {
      // A slow first player only listens: its own deltas would reach the others late by its delay.
      if (i == 0 && o.slowPlayerMs > 0) continue;
      Player& p = *players[i];
      if (p.nextSendNs <= now && p.nextSeq < timeline.capacity) {
        const std::uint32_t seq = p.nextSeq++;
        w.reset();
        w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
        w.put<std::uint32_t>(seq);
        w.put(timeline.component.Value);
        p.entity.Serialize(w);
        p.value.PackageFormId(seq);
        p.value.WriteDelta(w);
        p.value.ClearDirty();
        now = nowNs();
        timeline.sent[i][seq].store(now, std::memory_order_release);
        p.peer->Send(w.bytes(), delivery);
        p.nextSendNs += 1'000'000'000 / o.rate;
        // A driver that fell far behind skips ahead rather than sending a burst.
        if (p.nextSendNs < now - 1'000'000'000 / o.rate) p.nextSendNs = now;
      }
      next = std::min(next, p.nextSendNs);
    }
    if (next != INT64_MAX) {
      const std::int64_t wait = next - nowNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(wait, 5'000'000)));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
}

std::int64_t cpuNsOf(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Voluntary and involuntary context switches of one thread of this process.
std::pair<std::uint64_t, std::uint64_t> switchesOf(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (!f) return {0, 0};
  char line[256];
  std::uint64_t voluntary = 0, involuntary = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) voluntary = v;
    if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1) involuntary = v;
  }
  std::fclose(f);
  return {voluntary, involuntary};
}

// The process's resident memory now, in MB; with `anonymous`, less its file and shared pages (the
// program's code, its libraries and the mod runtime's, the same with and without a crowd).
double residentMb(bool anonymous = false) {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0, shared = 0;
  const int read = std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared);
  std::fclose(f);
  const long counted = anonymous ? resident - shared : resident;
  return read == 3 ? static_cast<double>(counted) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

// The allocator's view: what the process's blocks hold, and what was freed but not given back.
struct HeapFigures {
  double inUseMb = 0, freeHeldMb = 0;
};
HeapFigures heapFigures() {
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0),
          static_cast<double>(info.fordblks) / (1024.0 * 1024.0)};
}

// User and system CPU seconds of one thread of this process (clock ticks of /proc).
std::pair<double, double> userSystemOf(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (!f) return {0, 0};
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const char* rest = std::strrchr(buffer, ')');
  unsigned long long utime = 0, stime = 0;
  if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return {0, 0};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// Datagrams and bytes the clients sent and received, summed.
struct Traffic {
  std::uint64_t sentPackets = 0, sentBytes = 0, receivedPackets = 0, receivedBytes = 0;
};

// Waits until `ready()` holds or the time runs out.
template <class F>
bool waitUntil(F ready, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!ready()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::uint32_t percentile(std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(at, sorted.size() - 1)];
}

int run(Options o) {
  // The server's threads are all started from this one, and inherit its set.
  std::vector<int> everyCpu;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) everyCpu.push_back(c);
  }
  if (o.clientCpus.empty() && !o.serverCpus.empty())
    for (int c : everyCpu)
      if (std::find(o.serverCpus.begin(), o.serverCpus.end(), c) == o.serverCpus.end()) o.clientCpus.push_back(c);
  if (!pinThread(o.serverCpus)) {
    std::fprintf(stderr, "relay_load: cannot pin the server's threads to %s\n", cpuText(o.serverCpus).c_str());
    return 1;
  }
  const DeliveryMethod delivery = o.unreliable ? DeliveryMethod::Unreliable : DeliveryMethod::ReliableOrdered;

  auto sink = std::make_shared<CountingSink>();
  Core::Logger logger =
      Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Warning).writeTo(sink).createLogger();
  ClientLimits limits;
  if (o.relayBytes > 0) limits.MaxRelayedBytesPerSecond = o.relayBytes;
  if (o.relayMessages > 0) limits.MaxRelayedMessagesPerSecond = o.relayMessages;
  LoadNetworked networked(delivery);
  LoadWorld::LoadComponentOnly loadComponent;
  // The bare relay world built here, or the whole composition.
  std::unique_ptr<ComposedRelay> composed;
  std::shared_ptr<ConnectionTicketStore> ownTickets;
  std::unique_ptr<RelayServer> ownServer;
  std::unique_ptr<RelayWorld> ownWorld;
  RelayServer* server = nullptr;
  RelayWorld* world = nullptr;
  ConnectionTicketStore* tickets = nullptr;
  if (o.game) {
    ComposedRelay::Settings composition;
    composition.autosaveSeconds = o.autosaveSeconds;
    composition.relayBytes = o.relayBytes;
    composition.relayMessages = o.relayMessages;
    composition.sink = sink;
    composition.components = &loadComponent;
    composition.networked = &networked;
    composed = std::make_unique<ComposedRelay>(composition);
    server = &composed->Server();
    world = &composed->World();
    tickets = &composed->Tickets();
  } else {
    initSchema();
    ownTickets = std::make_shared<ConnectionTicketStore>(logger);
    auto peers = std::make_shared<PeerManager>(logger);
    auto counters = std::make_shared<PublishedEntityCounters>();
    auto metrics = std::make_shared<NetworkMetricsCollector>();
    RelayServerSettings settings;
    settings.BindIPv4 = "127.0.0.1";
    settings.BindIPv6 = "::1";
    settings.Limits = limits;
    ownServer = std::make_unique<RelayServer>(0, counters, peers, ownTickets, std::make_shared<NoOwnership>(), metrics,
                                              logger, false, std::move(settings));
    RelayWorldOptions worldOptions;
    worldOptions.NetworkedComponents = {&networked};
    ownWorld = std::make_unique<RelayWorld>(*ownServer, metrics, logger, std::move(worldOptions));
    server = ownServer.get();
    world = ownWorld.get();
    tickets = ownTickets.get();
  }
  std::atomic<bool> haveNetworkThread{false};
  pthread_t networkThread{};
  pid_t networkTid = 0;
  server->OnPlayerConnected.Subscribe([&](auto&, PlayerId, const Core::Guid&) {
    if (!haveNetworkThread.load()) {
      networkThread = pthread_self();
      networkTid = gettid();
      haveNetworkThread.store(true);
    }
  });
  // The composed server's loop runs already: what changes its world is done on the loop thread.
  const auto beforeLoop = [&](auto f) {
    return composed ? world->UpdateLoop().Scheduler().RunSynchronously(60'000, [f](Ecs::CommandBuffer*) { return f(); })
                    : f();
  };
  const ArchetypeId archetype = beforeLoop([&] { return registerLoadArchetype(*world); });
  beforeLoop([&] {
    if (o.deletionsPerStep > 0)
      world->Synchronizer().OwnershipSystem().MaxDeletionsPerStep = static_cast<std::size_t>(o.deletionsPerStep);
    if (o.creationsPerStep > 0) world->Synchronizer().MaxCreationsPerStep = static_cast<std::size_t>(o.creationsPerStep);
    if (o.deltaEntriesPerStep > 0)
      world->Synchronizer().MaxDeltaEntriesPerStepInAll = static_cast<std::size_t>(o.deltaEntriesPerStep);
    return 0;
  });
  std::atomic<std::uint64_t> loopTicks{0};
  std::atomic<std::int64_t> lastTickNs{0}, longestGapNs{0}, gapsFromNs{INT64_MAX};
  server->OnServerUpdate.Subscribe([&](auto&) {
    loopTicks.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = nowNs();
    const std::int64_t last = lastTickNs.exchange(now, std::memory_order_relaxed);
    if (last != 0 && last >= gapsFromNs.load(std::memory_order_relaxed) && now - last > longestGapNs.load())
      longestGapNs.store(now - last);
  });
  std::unique_ptr<RelayServerLoopHost> host;
  if (!composed) {
    host = std::make_unique<RelayServerLoopHost>(*server, logger);
    host->Start();
    host->Started().get();
  }
  auto onLoop = [&](auto f) {
    return world->UpdateLoop().Scheduler().RunSynchronously(5000, [f](Ecs::CommandBuffer*) { return f(); });
  };
  const pthread_t loopThread = onLoop([] { return pthread_self(); });
  const pid_t loopTid = onLoop([] { return gettid(); });

  const auto perPlayer =
      static_cast<std::size_t>((o.warmup + o.seconds + 2) * o.rate) + 16;
  Timeline timeline(o.players, perPlayer);
  timeline.component = world->NetworkedComponents().GetNetworkedComponentId<TestStateComponent>();

  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "relay_load: %s\n", why.c_str());
    for (const auto& line : sink->first()) std::fprintf(stderr, "  server: %s\n", line.c_str());
    return 1;
  };

  // Threads inherit the nice value and the cores of their creator: the server's threads exist
  // already, the clients' endpoints and drivers are created from here on.
  if (!pinThread(o.clientCpus)) return fail("cannot pin the client threads to " + cpuText(o.clientCpus));
  if (o.clientNice > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), o.clientNice) != 0)
    return fail("cannot lower the client threads' priority");

  // Connect everyone, then join the area, then create one entity each.
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < o.players; ++i) {
    auto p = std::make_unique<Player>(i, o.players, timeline);
    std::array<std::uint8_t, 16> guid{};
    guid[0] = static_cast<std::uint8_t>(i & 0xFF);
    guid[1] = static_cast<std::uint8_t>(i >> 8);
    guid[15] = 0x4C;
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {tickets->Issue(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
    if (!p->start(server->Port(), request.bytes(), i == 0 ? o.slowPlayerMs * 1000LL : 0))
      return fail("client " + std::to_string(i) + " could not start");
    players.push_back(std::move(p));
  }
  for (auto& p : players)
    if (!waitUntil([&] { return p->connected.load() || p->disconnected.load(); }, 10s) || !p->connected.load())
      return fail("a client was not accepted");
  for (auto& p : players) {
    timeline.indexOf[p->id.value()].store(static_cast<int>(&p - players.data()), std::memory_order_release);
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, p->id, kArea);
    p->peer->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
  }
  for (auto& p : players)
    if (!waitUntil([&] { return p->areaEvents.load() > 0; }, 10s)) return fail("a client did not join the area");
  // In the composed server every player has both exterior cells active: the observer is in both.
  GameCells gameCells;
  if (composed) {
    using Halyard::Relay::Common::Corvale::CorvaleCellIds;
    gameCells.active = {CorvaleCellIds::Exterior(0, 0), CorvaleCellIds::Exterior(1, 0)};
    const FullCellId home{kArea, gameCells.active[0]};
    gameCells.home = [&onLoop, world, home] {
      return onLoop([world, home] {
        const auto& cells = world->State().Cells();
        const auto it = cells.find(home);
        return it == cells.end() ? std::optional<NetworkId>() : std::optional<NetworkId>(it->second.NetId);
      });
    };
    gameCells.item = composed->DroppedItem();
    gameCells.parentCell = onLoop([world] {
      return world->NetworkedComponents()
          .GetNetworkedComponentId<Halyard::Relay::Common::Corvale::ECS::Components::ParentCellComponent>();
    });
    gameCells.handoffEvery = o.handoffEvery;
    for (auto& p : players) {
      Core::ByteWriter w;
      RelayMessages::WriteActiveCells(w, p->id, gameCells.active);
      p->peer->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
    }
  }
  // The server state records the joins on the loop thread, after they were answered; a creation
  // reaches only the players it lists.
  std::optional<NetworkId> scope;
  waitUntil(
      [&] {
        scope = onLoop([&] {
          const auto& areas = world->State().Areas();
          const auto it = areas.find(kArea);
          if (it == areas.end() || world->State().AreaPlayers(kArea).size() != players.size())
            return std::optional<NetworkId>();
          return std::optional<NetworkId>(it->second.NetId);
        });
        return scope.has_value();
      },
      10s);
  if (!scope) return fail("the server state does not list every player in the area");
  for (auto& p : players) {
    p->entity = NetworkId(1, p->id);
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope->Serialize(w);
    w.put<std::int32_t>(1);
    p->entity.Serialize(w);
    w.put(archetype.Value);
    PutPlayerId(w, p->id);
    p->peer->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
  }
  for (auto& p : players)
    if (!waitUntil([&] { return p->creations.load() >= o.players - 1; }, 20s))
      return fail("a client did not hear every creation");
  // The creations are applied on the loop after they are relayed.
  for (int i = 0; i < 3; ++i) onLoop([] { return 0; });
  if (!haveNetworkThread.load()) return fail("no connection event was seen");

  // Spread the players' send times evenly over one period.
  const std::int64_t period = 1'000'000'000 / o.rate;
  const std::int64_t begin = nowNs() + 10'000'000;
  for (std::size_t i = 0; i < players.size(); ++i)
    players[i]->nextSendNs = begin + period * static_cast<std::int64_t>(i) / o.players;

  std::atomic<bool> stopDrivers{false};
  std::vector<std::thread> drivers;
  for (int t = 0; t < o.clientThreads; ++t)
    drivers.emplace_back(drive, std::ref(players), t, o.clientThreads, std::cref(o), std::ref(timeline),
                         std::cref(stopDrivers), delivery);
  std::vector<clockid_t> driverClocks(drivers.size());
  for (std::size_t t = 0; t < drivers.size(); ++t) pthread_getcpuclockid(drivers[t].native_handle(), &driverClocks[t]);
  auto driversCpu = [&] {
    std::int64_t sum = 0;
    for (clockid_t c : driverClocks) sum += cpuNsOf(c);
    return sum;
  };

  clockid_t loopClock{}, networkClock{};
  pthread_getcpuclockid(loopThread, &loopClock);
  pthread_getcpuclockid(networkThread, &networkClock);

  // What the process holds with the players alone, before any attacker came.
  const double rssBeforeMb = residentMb(), anonymousBeforeMb = residentMb(true);
  const auto entityCount = [&] {
    return onLoop([world] { return static_cast<std::size_t>(world->Store().GetEntityStore().Count()); });
  };
  const std::size_t entitiesBefore = entityCount();
  std::atomic<bool> stopHostile{false};
  std::vector<std::unique_ptr<Hostile>> hostile;
  std::vector<std::thread> hostileThreads;
  for (int h = 0; h < o.hostile; ++h)
    hostile.push_back(std::make_unique<Hostile>(h, server->Port(), *tickets, *scope, archetype, o.attacks));
  for (auto& h : hostile) hostileThreads.emplace_back([&h, &stopHostile, &o] { h->run(stopHostile, o.hostileCpus); });
  std::unique_ptr<ConnectFlood> flood;
  if (o.connectFlood > 0) {
    flood = std::make_unique<ConnectFlood>(o.connectFlood, server->Port());
    if (!flood->ready()) return fail("no socket for the connect flood");
    hostileThreads.emplace_back([&] { flood->run(stopHostile, o.hostileCpus.empty() ? o.clientCpus : o.hostileCpus); });
  }

  std::vector<std::unique_ptr<Squatter>> squatters;
  const auto addSquatters = [&](Squatter::Mode mode, int count, int entities, double rate) {
    for (int i = 0; i < count; ++i)
      squatters.push_back(std::make_unique<Squatter>(mode, static_cast<int>(squatters.size()), server->Port(), *tickets,
                                                     archetype, timeline.component, entities, o.parkMessageEntities,
                                                     rate, o.moveAfterCreate, composed ? &gameCells : nullptr));
  };
  addSquatters(Squatter::Mode::Park, o.park, o.parkEntities, o.parkRate);
  addSquatters(Squatter::Mode::LeaveBig, o.leaveBig, 20'000, 0);
  addSquatters(Squatter::Mode::ParkIdle, o.parkIdle, o.parkEntities, 0);
  addSquatters(Squatter::Mode::Handoff, o.handoff, o.parkEntities, 0);
  addSquatters(Squatter::Mode::Churn, o.churn, o.churnEntities, o.churnRate);
  if (o.replayTicket > 0) addSquatters(Squatter::Mode::Replay, 1, 0, 0);
  for (auto& q : squatters)
    hostileThreads.emplace_back([&q, &stopHostile, &o, scope] { q->run(stopHostile, o.hostileCpus, *scope); });
  std::unique_ptr<ConnectFlood> replay;
  if (o.replayTicket > 0) {
    Squatter& owner = *squatters.back();
    if (!waitUntil([&] { return owner.connected() && owner.ticket().has_value(); }, 10s))
      return fail("the replaying player did not connect");
    replay = std::make_unique<ConnectFlood>(o.replayTicket, server->Port(), owner.ticket());
    if (!replay->ready()) return fail("no socket for the ticket replay");
    hostileThreads.emplace_back([&] { replay->run(stopHostile, o.hostileCpus.empty() ? o.clientCpus : o.hostileCpus); });
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const std::uint64_t ticks0 = loopTicks.load();
  gapsFromNs.store(nowNs());
  const std::int64_t loop0 = cpuNsOf(loopClock), net0 = cpuNsOf(networkClock), proc0 = cpuNsOf(CLOCK_PROCESS_CPUTIME_ID);
  const std::int64_t drivers0 = driversCpu();
  auto traffic = [&] {
    Traffic t;
    for (const auto& p : players) {
      t.sentPackets += p->statistics().PacketsSent();
      t.sentBytes += p->statistics().BytesSent();
      t.receivedPackets += p->statistics().PacketsReceived();
      t.receivedBytes += p->statistics().BytesReceived();
    }
    return t;
  };
  const Traffic traffic0 = traffic();
  auto deletionsHeard = [&] {
    std::uint64_t n = 0;
    for (const auto& p : players) n += p->deletions.load(std::memory_order_relaxed);
    return n;
  };
  const std::uint64_t deletions0 = deletionsHeard();
  const auto netSwitches0 = switchesOf(networkTid), loopSwitches0 = switchesOf(loopTid);
  const auto netTimes0 = userSystemOf(networkTid), loopTimes0 = userSystemOf(loopTid);
  const std::int64_t wall0 = nowNs();
  timeline.windowStart.store(wall0);
  sink->mark();
  if (composed) composed->TakeAutosaveFigures();  // the warm-up's apart
  // Each whole second of the window: the loop's ticks in it and the process's resident memory.
  double worstSecondTicks = -1, largestRssMb = 0;
  {
    const auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(o.seconds));
    for (auto next = SteadyClock::now() + 1s; next <= end; next += 1s) {
      const std::uint64_t before = loopTicks.load();
      std::this_thread::sleep_until(next);
      const auto ticks = static_cast<double>(loopTicks.load() - before);
      worstSecondTicks = worstSecondTicks < 0 ? ticks : std::min(worstSecondTicks, ticks);
      largestRssMb = std::max(largestRssMb, residentMb());
    }
    std::this_thread::sleep_until(end);
  }
  const std::int64_t wall1 = nowNs();
  const std::uint64_t ticks1 = loopTicks.load();
  gapsFromNs.store(INT64_MAX);
  timeline.windowEnd.store(wall1);
  const std::int64_t loop1 = cpuNsOf(loopClock), net1 = cpuNsOf(networkClock), proc1 = cpuNsOf(CLOCK_PROCESS_CPUTIME_ID);
  const std::int64_t drivers1 = driversCpu();
  const Traffic traffic1 = traffic();
  const std::uint64_t deletions1 = deletionsHeard();
  const ComposedRelay::AutosaveFigures autosaves = composed ? composed->TakeAutosaveFigures() : ComposedRelay::AutosaveFigures{};
  // What the leaving players created that the world still holds (their departures' backlog).
  std::int64_t leftBehind = 0;
  for (const auto& q : squatters)
    if (const std::uint16_t id = q->departedId.load(); id != 0)
      leftBehind += onLoop([&] { return world->Entities().RemoteCreatedCount(PlayerId(id)); });
  const auto netSwitches1 = switchesOf(networkTid), loopSwitches1 = switchesOf(loopTid);
  const auto netTimes1 = userSystemOf(networkTid), loopTimes1 = userSystemOf(loopTid);
  const std::size_t warnings = sink->count();
  const std::size_t logBytes = sink->bytes();
  const std::uint64_t floodSent1 = flood ? flood->sent.load() : 0;
  const std::vector<std::string> warningLines = sink->first();
  int rttMax = 0;
  double rttSum = 0;
  for (const auto& p : players) {
    rttMax = std::max(rttMax, p->peer->RoundTripTime());
    rttSum += p->peer->RoundTripTime();
  }
  double load[3] = {};
  getloadavg(load, 3);

  stopHostile.store(true);
  for (auto& t : hostileThreads) t.join();
  std::uint64_t departures = 0, parkedDeltas = 0, handoffRounds = 0, churnRounds = 0;
  for (const auto& q : squatters) {
    departures += q->departures.load();
    parkedDeltas += q->deltaMessages.load();
    handoffRounds += q->handoffRounds.load();
    churnRounds += q->churnRounds.load();
  }
  squatters.clear();
  // What the process still holds once the attackers are gone and the world let their entities go.
  const bool crowds = o.park > 0 || o.leaveBig > 0 || o.parkIdle > 0 || o.handoff > 0;
  std::this_thread::sleep_for(crowds ? 10s : 0s);
  const double rssAfterMb = residentMb(), anonymousAfterMb = residentMb(true);
  const ComposedRelay::AutosaveFigures autosavesAfter =
      composed ? composed->TakeAutosaveFigures() : ComposedRelay::AutosaveFigures{};
  const HeapFigures heapAfter = heapFigures();
  const std::size_t entitiesAfter = entityCount();
  // Then until the world holds no more entities than before the attackers came (at most a minute).
  double lettingGoSeconds = 0, rssLetGoMb = rssAfterMb, anonymousLetGoMb = anonymousAfterMb;
  if (crowds) {
    const auto began = SteadyClock::now();
    waitUntil([&] { return entityCount() <= entitiesBefore; }, 60s);
    lettingGoSeconds = std::chrono::duration<double>(SteadyClock::now() - began).count() + 10;
    // The server's own return of the heap comes once the releases stopped for its quiet time (2 s,
    // looked at every second): the figure is taken after it.
    std::this_thread::sleep_for(4s);
    rssLetGoMb = residentMb();
    anonymousLetGoMb = residentMb(true);
  }
  // What of it is free heap the allocator keeps rather than memory the server holds: the return the
  // server makes once its releases stop (the allocator's trim and the store's kept column blocks).
  Halyard::Core::ReturnHeapPages();
  const double rssTrimmedMb = residentMb(), anonymousTrimmedMb = residentMb(true);
  rusage selfUsage{};
  getrusage(RUSAGE_SELF, &selfUsage);
  const double peakRssMb = static_cast<double>(selfUsage.ru_maxrss) / 1024.0;
  const std::size_t entitiesLetGo = entityCount();
  std::uint64_t attacks = 0, reconnects = 0;
  for (const auto& h : hostile) {
    attacks += h->attacks;
    reconnects += h->reconnects;
  }
  hostile.clear();
  const std::size_t errors = sink->errors();
  const std::size_t rejectedInputs = sink->rejected();
  const std::vector<std::string> errorLines = sink->firstErrors();
  int playersGone = 0;
  for (const auto& p : players) playersGone += p->disconnected.load() ? 1 : 0;
  stopDrivers.store(true);
  for (auto& d : drivers) d.join();
  // Deltas of the window still under way: wait until arrivals stop for a while.
  auto heard = [&] {
    std::uint64_t n = 0;
    for (const auto& p : players) n += p->deltaPackets.load();
    return n;
  };
  for (std::uint64_t before = heard(), waited = 0; waited < 30; ++waited) {
    std::this_thread::sleep_for(300ms);
    const std::uint64_t now = heard();
    if (now == before) break;
    before = now;
  }
  for (auto& p : players) p->stop();

  // ---- figures
  const double wall = static_cast<double>(wall1 - wall0);
  const double loopCores = static_cast<double>(loop1 - loop0) / wall;
  const double netCores = static_cast<double>(net1 - net0) / wall;
  const double serverCores = loopCores + netCores;
  const double clientCores = static_cast<double>((proc1 - proc0) - (loop1 - loop0) - (net1 - net0)) / wall;

  std::uint64_t sent = 0, expected = 0, received = 0, outOfOrder = 0, unknown = 0, packets = 0;
  std::vector<std::uint32_t> all;
  // Counted from the send times once the window is closed, by the same test the receivers apply.
  std::vector<std::uint64_t> sentInWindow(players.size(), 0);
  for (std::size_t i = 0; i < players.size(); ++i)
    for (std::size_t seq = 1; seq < timeline.capacity; ++seq) {
      const std::int64_t t = timeline.sent[i][seq].load(std::memory_order_relaxed);
      if (t != 0 && timeline.inWindow(t)) ++sentInWindow[i];
    }
  for (const auto& p : players) {
    sent += sentInWindow[static_cast<std::size_t>(&p - players.data())];
    outOfOrder += p->outOfOrder;
    unknown += p->unknown;
    packets += p->deltaPackets.load();
    all.insert(all.end(), p->latenciesUs.begin(), p->latenciesUs.end());
  }
  for (std::size_t r = 0; r < players.size(); ++r)
    for (std::size_t s = 0; s < players.size(); ++s) {
      if (r == s) continue;
      expected += sentInWindow[s];
      received += players[r]->receivedFrom(static_cast<int>(s));
    }
  // With a slow first player, the others' arrivals apart: its own wait is its link's.
  std::vector<std::uint32_t> others;
  if (o.slowPlayerMs > 0)
    for (std::size_t i = 1; i < players.size(); ++i)
      others.insert(others.end(), players[i]->latenciesUs.begin(), players[i]->latenciesUs.end());
  std::sort(others.begin(), others.end());
  std::sort(all.begin(), all.end());
  const std::uint64_t lost = expected > received ? expected - received : 0;

  std::printf("relay_load: %d players, %d deltas/s each, %s, %.1f s measured after %.1f s warm-up, %d driver "
              "thread(s), client nice %d\n",
              o.players, o.rate, o.unreliable ? "unreliable" : "reliable ordered", wall / 1e9, o.warmup,
              o.clientThreads, o.clientNice);
  std::printf("cores: server %s, players %s, hostile clients %s\n", cpuText(o.serverCpus).c_str(),
              cpuText(o.clientCpus).c_str(), cpuText(o.hostileCpus.empty() ? o.clientCpus : o.hostileCpus).c_str());
  std::printf("machine load average (1/5/15 min) at measuring: %.2f %.2f %.2f on %u cores\n", load[0], load[1],
              load[2], std::thread::hardware_concurrency());
  std::printf("server CPU: %.3f cores (network thread %.3f, loop thread %.3f); %.2f millicores per player, "
              "%.2f us per relayed delivery\n",
              serverCores, netCores, loopCores, 1000.0 * serverCores / o.players,
              expected ? serverCores * (wall / 1e3) / static_cast<double>(expected) : 0.0);
  std::printf("server threads: network tid %d (user %.3f, system %.3f cores), loop tid %d (user %.3f, system %.3f cores)\n",
              static_cast<int>(networkTid), (netTimes1.first - netTimes0.first) / (wall / 1e9),
              (netTimes1.second - netTimes0.second) / (wall / 1e9), static_cast<int>(loopTid),
              (loopTimes1.first - loopTimes0.first) / (wall / 1e9), (loopTimes1.second - loopTimes0.second) / (wall / 1e9));
  const double seconds = wall / 1e9;
  std::printf("server context switches/s: network thread %.0f voluntary %.0f involuntary, loop thread %.0f voluntary "
              "%.0f involuntary\n",
              static_cast<double>(netSwitches1.first - netSwitches0.first) / seconds,
              static_cast<double>(netSwitches1.second - netSwitches0.second) / seconds,
              static_cast<double>(loopSwitches1.first - loopSwitches0.first) / seconds,
              static_cast<double>(loopSwitches1.second - loopSwitches0.second) / seconds);
  std::printf("datagrams/s: server to clients %.0f (%.1f MB/s), clients to server %.0f (%.1f MB/s)\n",
              static_cast<double>(traffic1.receivedPackets - traffic0.receivedPackets) / seconds,
              static_cast<double>(traffic1.receivedBytes - traffic0.receivedBytes) / seconds / 1e6,
              static_cast<double>(traffic1.sentPackets - traffic0.sentPackets) / seconds,
              static_cast<double>(traffic1.sentBytes - traffic0.sentBytes) / seconds / 1e6);
  // Each relayed delta is one reliable message, and a reliable channel keeps at most 64 in flight.
  const double perClient = static_cast<double>(o.players - 1) * o.rate;
  std::printf("round trip seen by the clients at the end: mean %.1f ms, max %d ms", rttSum / o.players, rttMax);
  if (!o.unreliable)
    std::printf("; each client receives %.0f reliable messages/s on one channel, which 64 in flight carry only "
                "while the round trip stays under %.1f ms",
                perClient, 64e3 / perClient);
  std::printf("\n");
  std::printf("client side CPU (%d client endpoints, each with its network thread, and the drivers): %.3f cores, "
              "of which drivers %.3f\n",
              o.players, clientCores, static_cast<double>(drivers1 - drivers0) / wall);
  std::printf("relay latency (send to arrival, includes the wait for the 10 ms tick): p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms over %zu arrivals\n",
              percentile(all, 0.50) / 1000.0, percentile(all, 0.99) / 1000.0,
              (all.empty() ? 0 : all.back()) / 1000.0, all.size());
  if (o.slowPlayerMs > 0) {
    std::printf("relay latency of the players but the slow first one: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu "
                "arrivals\n",
                percentile(others, 0.50) / 1000.0, percentile(others, 0.99) / 1000.0,
                (others.empty() ? 0 : others.back()) / 1000.0, others.size());
    std::vector<std::uint32_t> slow(players[0]->latenciesUs.begin(), players[0]->latenciesUs.end());
    std::sort(slow.begin(), slow.end());
    std::printf("slow first player: %s; its relay latency p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu arrivals, "
                "%llu creations and %llu deletions heard\n",
                players[0]->disconnected.load() ? "disconnected" : "still connected", percentile(slow, 0.50) / 1000.0,
                percentile(slow, 0.99) / 1000.0, (slow.empty() ? 0 : slow.back()) / 1000.0, slow.size(),
                static_cast<unsigned long long>(players[0]->creations.load()),
                static_cast<unsigned long long>(players[0]->deletions.load()));
  }
  // Reliable deltas are never lost; one that is not heard was superseded on the server, which keeps
  // one value per entity and sends it on the tick (two deltas applied before one send).
  std::printf("deltas: sent %llu, deliveries expected %llu, received %llu, not heard %llu (%.3f %%, %s), "
              "out of order %llu, unattributed %llu, delta packets heard %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
              expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0.0,
              o.unreliable ? "lost or superseded" : "superseded by a newer value", static_cast<unsigned long long>(outOfOrder), static_cast<unsigned long long>(unknown),
              static_cast<unsigned long long>(packets));
  std::printf("server loop: %.1f ticks a second while measuring (worst whole second %.0f), longest time between two "
              "ticks %.1f ms\n",
              static_cast<double>(ticks1 - ticks0) / seconds, worstSecondTicks, static_cast<double>(longestGapNs.load()) / 1e6);
  std::printf("resident memory of the process: %.1f MB before the attackers came, largest %.1f MB while measuring, "
              "%.1f MB 10 s after the attackers had left (heap %.1f MB in use, %.1f MB free but held)\n",
              rssBeforeMb, largestRssMb, rssAfterMb, heapAfter.inUseMb, heapAfter.freeHeldMb);
  // The clients' own share of it is small (their threads' heap and buffers, a few MB once the
  // attackers' threads are gone); what differs from before is the server's.
  std::printf("of it anonymous (resident less file and shared pages): %.1f MB before, %.1f MB 10 s after, %.1f MB once let go, "
              "%.1f MB once given back\n",
              anonymousBeforeMb, anonymousAfterMb, anonymousLetGoMb, anonymousTrimmedMb);
  if (crowds)
    std::printf("entities in the world: %zu before the attackers came, %zu 10 s after they left, %zu after %.1f s; "
                "resident memory 4 s later %.1f MB (%.1f MB once the free heap and kept column blocks were given back); peak RSS of the "
                "process %.1f MB\n",
                entitiesBefore, entitiesAfter, entitiesLetGo, lettingGoSeconds, rssLetGoMb, rssTrimmedMb, peakRssMb);
  if (composed) {
    const auto saves = [](const ComposedRelay::AutosaveFigures& f) {
      std::string text;
      for (std::size_t i = 0; i < f.saveMs.size(); ++i)
        text += (i ? ", " : "") + std::to_string(static_cast<long long>(f.saveMs[i])) + " ms in " +
                std::to_string(f.saveSteps[i]) + " steps";
      return text.empty() ? std::string("none finished") : text;
    };
    std::printf("autosave every %.1f s while measuring: %s; longest autosave step %.2f ms (loop thread CPU %.2f ms), "
                "%lld steps over 5 ms\n",
                o.autosaveSeconds, saves(autosaves).c_str(), autosaves.longestStepMs, autosaves.longestStepCpuMs,
                static_cast<long long>(autosaves.stepsOver5Ms));
    std::printf("in the 10 s after the attackers left: autosaves %s; longest autosave step %.2f ms\n",
                saves(autosavesAfter).c_str(), autosavesAfter.longestStepMs);
  }
  std::printf("server warnings and errors while measuring: %zu, %zu bytes as a file sink writes them (%.2f MB a "
              "minute)\n",
              warnings, logBytes, static_cast<double>(logBytes) / 1e6 * 60.0 / seconds);
  if (o.connectFlood > 0)
    std::printf("connect flood: %d requests a second asked, %llu sent in the whole run, from %s\n", o.connectFlood,
                static_cast<unsigned long long>(floodSent1),
                flood->forged() ? "a forged loopback source each" : "64 loopback addresses");
  for (const auto& line : warningLines) std::printf("  %s\n", line.c_str());
  const bool attacked = crowds || o.replayTicket > 0 || o.churn > 0;
  if (attacked) {
    std::printf("attacks: %d parking %d entities each (%llu delta messages sent), %d leaving with 20,000 entities "
                "(%llu departures), ticket replay at %d a second (%llu sent); slow first player: %d ms; "
                "well-behaved players disconnected: %d\n",
                o.park, o.parkEntities, static_cast<unsigned long long>(parkedDeltas), o.leaveBig,
                static_cast<unsigned long long>(departures), o.replayTicket,
                static_cast<unsigned long long>(replay ? replay->sent.load() : 0), o.slowPlayerMs, playersGone);
    if (o.parkIdle > 0 || o.handoff > 0)
      std::printf("crowds: %d parking %d dropped items each in cell 0,0 and sending nothing, %d handing %d each "
                  "between cells 0,0 and 1,0 every %.1f s (%llu rounds of reports)\n",
                  o.parkIdle, o.parkEntities, o.handoff, o.parkEntities, o.handoffEvery,
                  static_cast<unsigned long long>(handoffRounds));
    if (o.churn > 0)
      std::printf("churn: %d players, %d entities made and deleted a round, %llu rounds in all\n", o.churn,
                  o.churnEntities, static_cast<unsigned long long>(churnRounds));
    if (o.leaveBig > 0)
      std::printf("departures: each player heard %.0f entity deletions a second; the leaving players' entities in the "
                  "world at the window's end: %lld\n",
                  static_cast<double>(deletions1 - deletions0) / static_cast<double>(players.size()) / seconds,
                  static_cast<long long>(leftBehind));
    if (o.hostile == 0) {
      std::printf("most frequent server lines of the whole run:\n");
      for (const auto& [count, text] : sink->frequent(8)) std::printf("  %zu x %s\n", count, text.c_str());
      for (const auto& line : errorLines) std::printf("  error: %s\n", line.c_str());
    }
  }
  if (o.hostile > 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("hostile clients: %d, %llu attacks, %llu connections; unreadable messages refused: %zu; other server errors: %zu; "
                "well-behaved players disconnected: %d; peak RSS of the process (server and all clients): %.1f MB\n",
                o.hostile, static_cast<unsigned long long>(attacks), static_cast<unsigned long long>(reconnects), rejectedInputs, errors,
                playersGone, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("relay share of each sender: %lld bytes and %d messages a second, counted per recipient\n",
                static_cast<long long>(limits.MaxRelayedBytesPerSecond), limits.MaxRelayedMessagesPerSecond);
    std::printf("most frequent server lines of the whole run:\n");
    for (const auto& [count, text] : sink->frequent(8)) std::printf("  %zu x %s\n", count, text.c_str());
    for (const auto& line : errorLines) std::printf("  error: %s\n", line.c_str());
  }

  players.clear();
  if (composed) {
    std::printf("host stop with its shutdown save: %.0f ms\n", composed->Stop());
    composed.reset();
  } else {
    host->StopAsync();
    host.reset();
    ownWorld.reset();
    server->Dispose();
  }
  if (received == 0) {
    std::fprintf(stderr, "relay_load: no delta was relayed\n");
    return 1;
  }
  if (playersGone > 0 || errors > 0) {
    std::fprintf(stderr, "relay_load: %d well-behaved players were disconnected, %zu server errors\n", playersGone,
                 errors);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server program's heap, and what it gives back after a burst.
  Halyard::Core::ConfigureProcessHeap();
  Halyard::Core::ProcessHeapReturner heapReturner({});
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load: %s\n", e.what());
    return 1;
  }
}
