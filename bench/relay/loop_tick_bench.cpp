// One step of the relay's loop (every subscriber of its update: the entity world's groups, the
// publisher, the pending actions) with 50 players in one area, each changing its own entity every
// step, beside a growing number of empty cell scopes that the world keeps. An idle scope should
// cost the step nothing: the figure at 100,000 empty cells is meant to stay near the one at 0.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/load_world.hpp"
#include "bench/support/smoke.hpp"
#include "server/core/logging/logger.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"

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

// The relay (never started: sends find no peer) and its world, driven on this thread.
struct TickWorld {
  explicit TickWorld(std::int64_t emptyCells) {
    LoadWorld::initSchema();
    logger = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Error).createLogger();
    RelayServerSettings settings;
    settings.Clock = &clock;
    server = std::make_unique<RelayServer>(0, std::make_shared<PublishedEntityCounters>(),
                                           std::make_shared<PeerManager>(logger),
                                           std::make_shared<ConnectionTicketStore>(logger),
                                           std::make_shared<NoOwnership>(), metrics, logger, false, std::move(settings));
    RelayWorldOptions options;
    options.NetworkedComponents = {&networked};
    options.KeepEmptyScopes = true;
    options.Clock = &clock;
    world = std::make_unique<RelayWorld>(*server, metrics, logger, std::move(options));
    const ArchetypeId thing = LoadWorld::registerLoadArchetype(*world);
    world->UpdateLoop().OnServerStartingHandler();

    ServerState& state = world->State();
    const AreaId area("TickArea", false);
    for (std::uint16_t p = 1; p <= 50; ++p) {
      std::array<std::uint8_t, 16> guid{};
      guid[0] = static_cast<std::uint8_t>(p);
      guid[15] = 0x54;
      state.PlayerConnected(PlayerId(p), Core::Guid(guid));
      state.PlayerJoinedArea(PlayerId(p), area);
    }
    const Ecs::Entity areaScope = state.AreaScope(area);
    for (std::uint16_t p = 1; p <= 50; ++p)
      things.push_back(world->Entities().CreateNetworkedEntity(thing, nullptr, areaScope, PlayerId(p)).first);
    for (std::int64_t i = 0; i < emptyCells; ++i)
      state.CreateCellScopeEntity(FullCellId(area, Halyard::Api::Idents::CellId("c" + std::to_string(i), false)));
    // Announces the players' entities and settles what the set-up queued.
    for (int i = 0; i < 3; ++i) step();
  }
  ~TickWorld() { world->UpdateLoop().OnServerStoppedHandler(); }

  void step() {
    clock.now += 10'000'000;
    server->OnServerUpdate.Raise(server->Context());
  }

  Core::Logger logger;
  StepClock clock;
  std::shared_ptr<NetworkMetricsCollector> metrics = std::make_shared<NetworkMetricsCollector>();
  LoadNetworked networked{DeliveryMethod::ReliableOrdered};
  std::unique_ptr<RelayServer> server;
  std::unique_ptr<RelayWorld> world;
  std::vector<Ecs::Entity> things;
};

void BM_LoopTickBesideEmptyCells(benchmark::State& st) {
  const std::int64_t cells = Halyard::Bench::sizeOr<std::int64_t>(st.range(0), std::min<std::int64_t>(st.range(0), 10));
  TickWorld w(cells);
  std::uint16_t seq = 0;
  for (auto _ : st) {
    ++seq;
    for (auto& thing : w.things) thing.GetComponent<TestStateComponent>().ReportedSeq(seq);
    w.step();
  }
  st.counters["empty_cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_LoopTickBesideEmptyCells)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
