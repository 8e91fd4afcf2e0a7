// One step of the relay's loop (every subscriber of its update: the entity world's groups, the
// publisher, the pending actions) with 50 players in one area, each changing its own entity every
// step, beside a growing number of empty cell scopes that the world keeps. An idle scope should
// cost the step nothing: the figure at 100,000 empty cells is meant to stay near the one at 0.
// Two forms: players without transport peers (the step's sends find nobody), and players that are
// loopback clients of the relay, so that the step does the sends a real one does.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/load_world.hpp"
#include "bench/support/smoke.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/idle_scope_sweep.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/transport/net_manager.hpp"

namespace {

using namespace Halyard::Relay;
namespace Core = Halyard::Core;
using Halyard::Relay::Testing::TestStateComponent;

using LoadWorld::LoadNetworked;
using LoadWorld::NoOwnership;

// Moves 10 ms a step, so that every step runs the world's groups.
class StepClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t ms) override { now += ms * 1'000'000; }
  void SpinWait(int) override {}
  std::int64_t now = 1'000'000'000;
};

const AreaId kTickArea("TickArea", false);

// A player on loopback: its own transport endpoint and network thread, which takes and counts
// everything the relay sends it, as a game client does, so that no queue grows.
class TickClient {
 public:
  TickClient() : manager_(listener_) {
    listener_.NetworkReceive = [this](const Transport::NetPeerPtr&, std::span<const std::uint8_t> d, std::uint8_t,
                                      Transport::DeliveryMethod) {
      if (d.empty()) return;
      switch (static_cast<RelayMessageCode>(d[0])) {
        case RelayMessageCode::HandshakeConnected: {
          Core::ByteReader r(d);
          r.getBytes(1 + 2 + 16);
          id.store(GetPlayerId(r).value());
          connected.store(true);
          break;
        }
        case RelayMessageCode::AreaEvent: areaEvents.fetch_add(1); break;
        case RelayMessageCode::EcsCreateEntity: creations.fetch_add(1); break;
        case RelayMessageCode::EcsDelta: deltas.fetch_add(1, std::memory_order_relaxed); break;
        default: break;
      }
    };
    listener_.PeerDisconnected = [this](const Transport::NetPeerPtr&, const Transport::DisconnectInfo&) {
      gone.store(true);
    };
  }
  ~TickClient() { manager_.Stop(false); }

  bool start(int port, std::span<const std::uint8_t> request) {
    if (!manager_.Start("127.0.0.1", "::1", 0)) return false;
    peer = manager_.Connect("127.0.0.1", port, request);
    return peer != nullptr;
  }

  Transport::NetPeerPtr peer;
  std::atomic<std::uint16_t> id{0};
  std::atomic<bool> connected{false}, gone{false};
  std::atomic<int> areaEvents{0}, creations{0};
  std::atomic<std::uint64_t> deltas{0};

 private:
  Transport::EventBasedNetListener listener_;
  Transport::NetManager manager_;
};

// With peers the step's time depends on where the loop thread and the relay's network thread run
// (they hand every message over), and a fresh pair of threads lands elsewhere in each run: one run
// took twice another's time for the same code. So the loop thread is held on one core, every
// relay's network thread (made while this thread is held on its core) on another, and the clients
// on the rest, so that runs and sizes share one placement. Runs still differ (a virtual core is
// not a fixed one), so the paired form below compares two worlds inside one run. Hosts of fewer
// than four cores run unpinned.
class Placement {
 public:
  // Taken from the mask the process had before any world moved this thread.
  static Placement& Get() {
    static Placement placement;
    return placement;
  }
  bool pinned() const { return pinned_; }
  // What this thread starts next inherits the set.
  void forNetworkThread() { hold(network_); }
  void forClients() { hold(rest_); }
  void forLoop() { hold(loop_); }
  void restore() { hold(original_); }

 private:
  Placement() {
    if (sched_getaffinity(0, sizeof(original_), &original_) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &original_)) cpus.push_back(c);
    if (cpus.size() < 4) return;
    CPU_ZERO(&loop_);
    CPU_ZERO(&network_);
    CPU_SET(cpus[0], &loop_);
    CPU_SET(cpus[1], &network_);
    rest_ = original_;
    CPU_CLR(cpus[0], &rest_);
    CPU_CLR(cpus[1], &rest_);
    pinned_ = true;
  }
  void hold(const cpu_set_t& set) {
    if (pinned_) sched_setaffinity(0, sizeof(set), &set);
  }
  cpu_set_t original_{}, loop_{}, network_{}, rest_{};
  bool pinned_ = false;
};

// The relay and its world, driven on this thread. Without peers the relay is never started and
// its sends find nobody; with peers it listens on loopback, its 50 players are connected clients
// that joined the area, and a step is the loop's whole pass (the world's update, the relay queue,
// the transport's wake-up), not its wait.
struct TickWorld {
  TickWorld(std::int64_t emptyCells, bool withPeers) : peers(withPeers) {
    if (peers) Placement::Get().forNetworkThread();
    LoadWorld::initSchema();
    logger = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Error).createLogger();
    tickets = std::make_shared<ConnectionTicketStore>(logger);
    RelayServerSettings settings;
    settings.Clock = &clock;
    if (peers) {
      settings.BindIPv4 = "127.0.0.1";
      settings.BindIPv6 = "::1";
    }
    server = std::make_unique<RelayServer>(0, std::make_shared<PublishedEntityCounters>(),
                                           std::make_shared<PeerManager>(logger), tickets,
                                           std::make_shared<NoOwnership>(), metrics, logger, false, std::move(settings));
    RelayWorldOptions options;
    options.NetworkedComponents = {&networked};
    options.KeepEmptyScopes = true;
    options.Clock = &clock;
    world = std::make_unique<RelayWorld>(*server, metrics, logger, std::move(options));
    const ArchetypeId thing = LoadWorld::registerLoadArchetype(*world);
    const auto makeCells = [&] {
      for (std::int64_t i = 0; i < emptyCells; ++i)
        world->State().CreateCellScopeEntity(
            FullCellId(kTickArea, Halyard::Api::Idents::CellId("c" + std::to_string(i), false)));
    };
    std::vector<PlayerId> players;
    if (peers) {
      // The cells exist before anyone connects: a new scope is dirty, and the idle sweep sends it
      // within a second (to nobody yet). Made after the joins, 100,000 new cells would reach every
      // player as deltas first, which is not the idle world measured here.
      server->StartAsync({}).get();
      Placement::Get().forLoop();
      world->State().TryCreateAreaScopeEntity(kTickArea);
      makeCells();
      for (int i = 0; i < 2 * IdleScopeSweep::Steps; ++i) step();
      connectPlayers();
      for (const auto& c : clients) players.emplace_back(c->id.load());
    } else {
      world->UpdateLoop().OnServerStartingHandler();
      ServerState& state = world->State();
      for (std::uint16_t p = 1; p <= playerCount; ++p) {
        std::array<std::uint8_t, 16> guid{};
        guid[0] = static_cast<std::uint8_t>(p);
        guid[15] = 0x54;
        state.PlayerConnected(PlayerId(p), Core::Guid(guid));
        state.PlayerJoinedArea(PlayerId(p), kTickArea);
        players.emplace_back(p);
      }
    }

    ServerState& state = world->State();
    const Ecs::Entity areaScope = state.AreaScope(kTickArea);
    for (const PlayerId p : players)
      things.push_back(world->Entities().CreateNetworkedEntity(thing, nullptr, areaScope, p).first);
    if (!peers) makeCells();
    // Announces the players' entities and settles what the set-up queued.
    for (int i = 0; i < 3; ++i) step();
    if (peers) {
      const auto everyoneHeard = [&] {
        for (const auto& c : clients)
          if (c->creations.load() == 0) return false;
        return true;
      };
      if (!settle(everyoneHeard)) failure = "a player did not hear the others' entities";
      const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      settle([&] { return std::chrono::steady_clock::now() > quiet; });
    }
  }
  ~TickWorld() {
    if (peers) {
      server->Stop();
      clients.clear();
      Placement::Get().restore();
    } else {
      world->UpdateLoop().OnServerStoppedHandler();
    }
  }

  void step() {
    clock.now += 10'000'000;
    if (!peers) {
      server->OnServerUpdate.Raise(server->Context());
      return;
    }
    server->RunPass({});
  }

  // Steps until `ready` (the network threads meanwhile doing their part), at most 20 s.
  template <class F>
  bool settle(F ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::uint64_t deltasHeard() const {
    std::uint64_t n = 0;
    for (const auto& c : clients) n += c->deltas.load(std::memory_order_relaxed);
    return n;
  }
  bool anyGone() const {
    for (const auto& c : clients)
      if (c->gone.load()) return true;
    return false;
  }

  const std::uint16_t playerCount = Halyard::Bench::sizeOr<std::uint16_t>(50, 4);
  bool peers;
  std::string failure;
  Core::Logger logger;
  StepClock clock;
  std::shared_ptr<NetworkMetricsCollector> metrics = std::make_shared<NetworkMetricsCollector>();
  std::shared_ptr<ConnectionTicketStore> tickets;
  LoadNetworked networked{DeliveryMethod::ReliableOrdered};
  std::unique_ptr<RelayServer> server;
  std::unique_ptr<RelayWorld> world;
  std::vector<Ecs::Entity> things;
  std::vector<std::unique_ptr<TickClient>> clients;

 private:
  // Connects the players and has them join the area.
  void connectPlayers() {
    Placement::Get().forClients();
    for (std::uint16_t p = 0; p < playerCount; ++p) {
      std::array<std::uint8_t, 16> guid{};
      guid[0] = static_cast<std::uint8_t>(p + 1);
      guid[15] = 0x55;
      Core::ByteWriter request;
      RelayMessages::WriteConnectionRequest(request,
                                            {tickets->Issue(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
      auto c = std::make_unique<TickClient>();
      if (!c->start(server->Port(), request.bytes())) {
        failure = "a client could not start";
        return;
      }
      clients.push_back(std::move(c));
    }
    Placement::Get().forLoop();
    if (!settle([&] {
          for (const auto& c : clients)
            if (!c->connected.load()) return false;
          return true;
        })) {
      failure = "a client was not accepted";
      return;
    }
    for (const auto& c : clients) {
      Core::ByteWriter w;
      RelayMessages::WriteRequestArea(w, PlayerId(c->id.load()), kTickArea);
      c->peer->Send(w.bytes(), DeliveryMethod::ReliableOrdered);
    }
    // The server state records the joins on this (the loop's) thread, after they were answered.
    if (!settle([&] {
          const auto& areas = world->State().Areas();
          return areas.find(kTickArea) != areas.end() && world->State().AreaPlayers(kTickArea).size() == clients.size();
        }))
      failure = "the players did not all join the area";
  }
};

std::int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Steps one world with peers: each player's entity changes, the step is timed, and the next step
// waits until the players have what this one sent (as they would between two ticks 10 ms apart).
class PeerStepper {
 public:
  explicit PeerStepper(TickWorld& w) : w_(w) {
    const std::uint64_t before = w_.deltasHeard();
    change();
    w_.step();
    // Counted once nothing more arrived for 200 ms.
    std::uint64_t heard = before;
    for (int quiet = 0, waited = 0; quiet < 20 && waited < 500; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::uint64_t now = w_.deltasHeard();
      quiet = now == heard ? quiet + 1 : 0;
      heard = now;
    }
    perStep_ = heard - before;
  }

  // The step's wall time in seconds.
  double stepOnce() {
    change();
    const std::uint64_t due = w_.deltasHeard() + perStep_;
    const std::int64_t cpuBegin = threadCpuNs();
    const auto begin = std::chrono::steady_clock::now();
    w_.step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    cpuNs_ += threadCpuNs() - cpuBegin;
    stepUs_.push_back(seconds * 1e6);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (w_.deltasHeard() < due) {
      if (std::chrono::steady_clock::now() > until) {
        ++late_;
        break;
      }
      std::this_thread::yield();
    }
    return seconds;
  }

  std::uint64_t perStep() const { return perStep_; }
  std::uint64_t late() const { return late_; }
  double cpuUsPerStep() const { return stepUs_.empty() ? 0 : static_cast<double>(cpuNs_) / 1e3 / stepUs_.size(); }
  // The typical step: a step preempted by another process on the host moves the mean, not this.
  double medianUs() {
    if (stepUs_.empty()) return 0;
    const auto mid = stepUs_.begin() + static_cast<std::ptrdiff_t>(stepUs_.size() / 2);
    std::nth_element(stepUs_.begin(), mid, stepUs_.end());
    return *mid;
  }

 private:
  void change() {
    ++seq_;
    for (auto& thing : w_.things) thing.GetComponent<TestStateComponent>().ReportedSeq(seq_);
  }

  TickWorld& w_;
  std::uint16_t seq_ = 0;
  std::uint64_t perStep_ = 0, late_ = 0;
  std::int64_t cpuNs_ = 0;
  std::vector<double> stepUs_;
};

std::int64_t cellsFor(const benchmark::State& st) {
  return Halyard::Bench::sizeOr<std::int64_t>(st.range(0), std::min<std::int64_t>(st.range(0), 10));
}

// The players without transport peers: the step finds nobody to send to.
void BM_LoopTickBesideEmptyCells(benchmark::State& st) {
  const std::int64_t cells = cellsFor(st);
  TickWorld w(cells, false);
  std::uint16_t seq = 0;
  for (auto _ : st) {
    ++seq;
    for (auto& thing : w.things) thing.GetComponent<TestStateComponent>().ReportedSeq(seq);
    w.step();
  }
  st.counters["empty_cells"] = static_cast<double>(cells);
}
// 4,000 as well: a world of a few thousand cells must not pay more than a larger one.
BENCHMARK(BM_LoopTickBesideEmptyCells)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(4'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

// The players as connected loopback clients: the step's sends are real.
void BM_LoopTickWithPeersBesideEmptyCells(benchmark::State& st) {
  const std::int64_t cells = cellsFor(st);
  TickWorld w(cells, true);
  if (!w.failure.empty()) {
    st.SkipWithError(w.failure.c_str());
    return;
  }
  PeerStepper stepper(w);
  for (auto _ : st) st.SetIterationTime(stepper.stepOnce());
  if (w.anyGone()) st.SkipWithError("a player was disconnected");
  st.counters["empty_cells"] = static_cast<double>(cells);
  st.counters["deltas_per_step"] = static_cast<double>(stepper.perStep());
  st.counters["late_steps"] = static_cast<double>(stepper.late());
  st.counters["pinned"] = Placement::Get().pinned() ? 1 : 0;
  // The step's own CPU time: on a shared host the wall time also holds the waits for a core.
  st.counters["step_cpu_us"] = stepper.cpuUsPerStep();
  st.counters["step_median_us"] = stepper.medianUs();
}
// Both forms with peers: 1,000 to 100,000 empty cells, 1,000 timed steps a run.
void peerRuns(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)
      ->Arg(10'000)
      ->Arg(100'000)
      ->UseManualTime()
      ->Iterations(Halyard::Bench::iterationsOr(1000))
      ->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_LoopTickWithPeersBesideEmptyCells)->Arg(0)->Apply(peerRuns);

// The same two worlds side by side in one run, one without empty cells and one beside them, stepped
// in turn on the same threads' cores: a host's moods (a neighbour's build, where the hypervisor put
// a core) then fall on both alike, and `ratio` (the median step beside the cells over the median
// step without) compares like with like. The time reported is the step beside the cells.
void BM_LoopTickWithPeersPairedBesideEmptyCells(benchmark::State& st) {
  const std::int64_t cells = cellsFor(st);
  TickWorld none(0, true);
  TickWorld many(cells, true);
  for (const TickWorld* w : {&none, &many})
    if (!w->failure.empty()) {
      st.SkipWithError(w->failure.c_str());
      return;
    }
  PeerStepper without(none), beside(many);
  for (auto _ : st) {
    without.stepOnce();
    st.SetIterationTime(beside.stepOnce());
  }
  if (none.anyGone() || many.anyGone()) st.SkipWithError("a player was disconnected");
  st.counters["empty_cells"] = static_cast<double>(cells);
  st.counters["late_steps"] = static_cast<double>(without.late() + beside.late());
  st.counters["pinned"] = Placement::Get().pinned() ? 1 : 0;
  const double medianWithout = without.medianUs(), medianBeside = beside.medianUs();
  st.counters["step_median_us_0"] = medianWithout;
  st.counters["step_median_us"] = medianBeside;
  st.counters["ratio"] = medianWithout > 0 ? medianBeside / medianWithout : 0;
}
BENCHMARK(BM_LoopTickWithPeersPairedBesideEmptyCells)->Apply(peerRuns);

}  // namespace

BENCHMARK_MAIN();
