// The game's server systems over a crowd: one step of the cell hand-off system when every entity of
// a cell is parked (owned by players who have the cell active, reporting the cell they are in, no
// target), the shape a player who parks tens of thousands of entities gives the loop every step.
#include <benchmark/benchmark.h>

#include <chrono>

#include <unordered_map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/smoke.hpp"
#include "server/app/module/corvale_component_registration.hpp"
#include "server/app/systems/corvale_cell_handoff_system.hpp"
#include "server/core/logging/logger.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/defs/corvale_ids.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "tests/replication/test_schema.hpp"

namespace Halyard::Relay {
namespace {

using namespace Common::Corvale::ECS::Components;
using Common::Corvale::ECS::Values::ParentCellKind;

class ScopeComponentsIntoAll final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

class ParentCellNetworked final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<ParentCellComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<CellHandoffTargetComponent>(DeliveryMethod::ReliableOrdered);
  }
};

// The server's cell book as the system sees it; nothing is sent in a parked step.
class BenchServerState final : public IGameServerState {
 public:
  std::unordered_map<FullCellId, std::pair<std::vector<PlayerId>, Ecs::Entity>> cells;
  std::size_t sent = 0;

  std::optional<GameCellEntry> TryGetCell(const FullCellId& cell) const override {
    const auto it = cells.find(cell);
    if (it == cells.end()) return std::nullopt;
    return GameCellEntry{it->second.first, it->second.second};
  }
  std::optional<std::span<const PlayerId>> TryGetAreaMembers(const AreaId&) const override { return std::nullopt; }
  bool IsConnected(PlayerId) const override { return true; }
  void FlushInternedStrings() override {}
  void SendToOne(PlayerId, std::span<const std::uint8_t>, Transport::DeliveryMethod) override { ++sent; }
  std::uint64_t AddPlayerJoinedAreaHandler(std::function<void(PlayerId)>) override { return 1; }
  void RemovePlayerJoinedAreaHandler(std::uint64_t) override {}
};

FullCellId exterior(int x, int y) {
  return {AreaId("Vale", false), Common::Corvale::CorvaleCellIds::Exterior(x, y)};
}

struct HandoffWorld {
  HandoffWorld()
      : schemaFirst((Testing::useSchemaOf<ScopeComponentsIntoAll, CorvaleComponentRegistration>(), 0)),
        logger(Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Warning).createLogger()),
        world(store, logger),
        networked(logger, {&defaultNetworked, &gameNetworked}),
        manager(world, playerIds, logger),
        jobRegistration(manager, playerIds, logger),
        jobs(networked, logger, {&jobRegistration}),
        group(std::make_shared<Ecs::SystemGroup>("Bench")) {
    world.SetOwnerThread(std::this_thread::get_id());
    group->Add(std::make_shared<CorvaleCellHandoffSystem>(state, jobs, logger, [this] { return nowMs; }));
    world.RootGroup().Add(group);
  }
  ~HandoffWorld() { world.RootGroup().Remove(group); }

  Ecs::Entity cellScope(const FullCellId& cell, std::vector<PlayerId> players) {
    CellScopeComponent scope;
    scope.Cell(cell);
    scope.Master(PlayerId(1));
    MetadataComponent meta{NetworkId(++nextId, PlayerId::Server), ArchetypeId(2), PlayerId::Server};
    Ecs::Tags tags;
    tags.Add(Ecs::TagInfo<ScopeEntityTag>::Index());
    Ecs::Entity e = store.rentBatch().Add(meta).Add(scope).AddTags(tags).CreateEntity();
    state.cells[cell] = {std::move(players), e};
    return e;
  }

  // A parked entity: in the cell it reports, owned by a player who has the cell active.
  void parked(const Ecs::Entity& scope, PlayerId owner, int x, int y) {
    MetadataComponent meta{NetworkId(++nextId, owner), ArchetypeId(9), owner};
    ParentCellComponent parent;
    parent.Kind(ParentCellKind::Exterior);
    parent.X(x);
    parent.Y(y);
    parent._dirtyMask = 0;
    store.rentBatch()
        .Add(meta)
        .Add(InScopeComponent{scope})
        .Add(parent)
        .Add(CellHandoffTargetComponent{})
        .CreateEntity();
  }

  void step() { world.RootGroup().Update({}); }

  int schemaFirst;
  Core::Logger logger;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  DefaultNetworkedComponentRegistration defaultNetworked;
  ParentCellNetworked gameNetworked;
  NetworkedComponentRegistry networked;
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager;
  DefaultNetworkedComponentJobRegistration jobRegistration;
  NetworkedComponentJobRegistry jobs;
  BenchServerState state;
  std::shared_ptr<Ecs::SystemGroup> group;
  std::int64_t nowMs = 1'000'000;
  std::uint32_t nextId = 100;
};

// One step over range(0) parked entities of four owners in one exterior cell that six players have
// active; the next cell east holds nothing of theirs.
void BM_CellHandoffStepParked(benchmark::State& state) {
  const int count = Bench::sizeOr(static_cast<int>(state.range(0)), 1'000);
  HandoffWorld w;
  const std::vector<PlayerId> players = {PlayerId(1), PlayerId(2), PlayerId(3), PlayerId(4), PlayerId(5), PlayerId(6)};
  const Ecs::Entity cell = w.cellScope(exterior(0, 0), players);
  w.cellScope(exterior(1, 0), players);
  for (int i = 0; i < count; ++i) w.parked(cell, players[static_cast<std::size_t>(i % 4)], 0, 0);
  w.step();  // the first step meets every entity for the first time
  for (auto _ : state) {
    w.nowMs += 10;
    w.step();
  }
  if (w.state.sent != 0) state.SkipWithError("a parked step sent messages");
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CellHandoffStepParked)->Arg(72'000)->Unit(benchmark::kMicrosecond);

// The step in which range(0) entities of four owners are all due to move between two exterior cells
// that the same six players have active (each move is a scope change to each of them), and the number
// of steps until every one has moved with the mean time of those later steps. The crowd goes back and
// forth; the targets (and the reports of the cell each goes to) are set untimed.
void BM_CellHandoffStepCrowdDue(benchmark::State& state) {
  const int count = Bench::sizeOr(static_cast<int>(state.range(0)), 1'000);
  HandoffWorld w;
  const std::vector<PlayerId> players = {PlayerId(1), PlayerId(2), PlayerId(3), PlayerId(4), PlayerId(5), PlayerId(6)};
  const Ecs::Entity cells[2] = {w.cellScope(exterior(0, 0), players), w.cellScope(exterior(1, 0), players)};
  for (int i = 0; i < count; ++i) w.parked(cells[0], players[static_cast<std::size_t>(i % 4)], 0, 0);
  w.step();
  int side = 0;
  double steps = 0, laterNs = 0, laterSteps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    side = 1 - side;
    const FullCellId to = exterior(side, 0);
    w.store.Query<CellHandoffTargetComponent, ParentCellComponent>().ForEachEntity(
        [&](CellHandoffTargetComponent& target, ParentCellComponent& parent, Ecs::Entity) {
          target.Cell(to);
          parent.X(side);  // the owner reports the cell it goes to
        });
    w.nowMs += 10;
    state.ResumeTiming();
    w.step();
    state.PauseTiming();
    // The rest of the crowd, a part a step where the moves are spread.
    int drained = 1;
    for (; drained < 100'000; ++drained) {
      bool left = false;
      w.store.Query<CellHandoffTargetComponent>().ForEachEntity(
          [&](CellHandoffTargetComponent& target, Ecs::Entity) { left |= !isEmptyCell(target._cell); });
      if (!left) break;
      w.nowMs += 10;
      const auto start = std::chrono::steady_clock::now();
      w.step();
      laterNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      ++laterSteps;
    }
    steps += drained;
    state.ResumeTiming();
  }
  state.counters["steps_to_move_all"] = steps / static_cast<double>(state.iterations());
  state.counters["later_step_ms"] = laterSteps > 0 ? laterNs / laterSteps / 1e6 : 0;
}
BENCHMARK(BM_CellHandoffStepCrowdDue)->Arg(61'000)->Unit(benchmark::kMillisecond)->Iterations(Bench::iterationsOr(6));

// A step while range(0) entities of four owners report the next exterior cell and wait the settling
// time out before they move (no target): the reports are written untimed, then each step is timed.
void BM_CellHandoffStepCrowdSettling(benchmark::State& state) {
  const int count = Bench::sizeOr(static_cast<int>(state.range(0)), 1'000);
  HandoffWorld w;
  const std::vector<PlayerId> players = {PlayerId(1), PlayerId(2), PlayerId(3), PlayerId(4), PlayerId(5), PlayerId(6)};
  const Ecs::Entity cell = w.cellScope(exterior(0, 0), players);
  w.cellScope(exterior(1, 0), players);
  for (int i = 0; i < count; ++i) w.parked(cell, players[static_cast<std::size_t>(i % 4)], 0, 0);
  w.step();
  w.store.Query<ParentCellComponent>().ForEachEntity([](ParentCellComponent& parent, Ecs::Entity) { parent.X(1); });
  w.step();  // first seen
  for (auto _ : state) {
    w.nowMs += 1;  // 1,500 steps of this stay inside the settling time
    w.step();
  }
  if (w.state.sent != 0) state.SkipWithError("a move within the settling time");
}
BENCHMARK(BM_CellHandoffStepCrowdSettling)->Arg(61'000)->Unit(benchmark::kMicrosecond)->Iterations(Bench::iterationsOr(1'000));

}  // namespace
}  // namespace Halyard::Relay

BENCHMARK_MAIN();
