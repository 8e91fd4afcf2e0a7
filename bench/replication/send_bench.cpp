// One run of the "Send" group over a populated world: 50 players, 100 areas and 100 cells,
// 10,000 networked entities of which 10 % are dirty, and the same world with a crowd parked in one
// cell that changes nothing; plus delta encode and apply per entity.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "server/replication/scope_components.hpp"
#include "server/replication/sync/entity_created_system.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/world/store.hpp"
#include "bench/support/counting_relay.hpp"
#include "bench/support/smoke.hpp"

namespace {
using namespace Halyard::Relay;
namespace Core = Halyard::Core;
namespace Api = Halyard::Api;

// The delivery methods given here are repeated by hand where BenchWorld makes the send systems, so
// the two places have to agree.
class GameRegistration final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& r) override {
    r.RegisterComponent<PlayerSaveStateComponent>(DeliveryMethod::ReliableOrdered);
    r.RegisterComponent<PlayerSaveStatusComponent>(DeliveryMethod::Unreliable);
  }
};

using Bench::CountingRelay;

// Members are initialised in the order they are declared, whatever the constructor's list says,
// and later ones are given earlier ones: the store and logger go to the world, the world and
// playerIds to the manager, the manager to the job registration. Moving a declaration can pass on
// something not yet built.
struct BenchWorld {
  // `parked` more entities of four players in the first cell, none of them changed after the
  // announcement.
  explicit BenchWorld(int parked = 0)
      : world(store, logger),
        networked(logger, {&scopes, &game}),
        manager(world, playerIds, logger),
        jobRegistration(manager, playerIds, logger),
        jobs(networked, logger, {&jobRegistration}),
        group(std::make_shared<SendSystemGroup>(logger)) {
    world.SetOwnerThread(std::this_thread::get_id());
    world.RootGroup().Add(group);
    // Returned for unreliable sends alone, so it bears on PlayerSaveStatus and leaves the reliable
    // PlayerSaveState without a limit.
    relay.unreliableLimit = 1200;
    areaArchetype.Register(world);
    playerArchetype.Register(world);
    cellArchetype.Register(world);
    auto thing = std::make_shared<ArchetypeBuilder>();
    thing->Add<PlayerSaveStateComponent>().Add<PlayerSaveStatusComponent>();
    thingArchetype = world.RegisterArchetype("Thing", thing);
    // Ids start at 1 and go in without gaps because the relay finds a player's scope at index id
    // minus 1.
    for (std::uint16_t p = 1; p <= 50; ++p) {
      relay.players.push_back(PlayerId(p));
      relay.playerScopes.push_back(manager.CreateNetworkedEntity(playerArchetype.Id()).first);
    }
    // Every area and cell holds the same eight players.
    std::vector<PlayerId> members;
    for (std::uint16_t p = 1; p <= 8; ++p) members.push_back(PlayerId(p));
    for (int a = 0; a < 100; ++a) {
      const AreaId area("area" + std::to_string(a), false);
      relay.AddArea(area,
                    manager
                        .CreateNetworkedEntity(areaArchetype.Id(),
                                               [&](Ecs::CreateEntityBatch& b) {
                                                 AreaScopeComponent c;
                                                 c.Area(area);
                                                 b.Add(c);
                                               })
                        .first,
                    members);
      relay.AddCell(FullCellId(area, Api::Idents::CellId("cell", false)),
                    manager.CreateNetworkedEntity(cellArchetype.Id()).first, members);
    }
    // A fixed seed and the standard's exact definition of mt19937 give the same draws everywhere.
    // Each entity uses two, scope then player, so an extra draw shifts the layout of everything
    // after it.
    std::mt19937 random(7);
    for (int i = 0; i < 10000; ++i) {
      // Draws 0 to 49 pick a player scope, 50 to 149 an area and 150 to 249 a cell, so about 20,
      // 40 and 40 percent, with some 40 entities a scope. A draw of 160 gives cellScopes[10].
      const int where = static_cast<int>(random() % 250);
      std::optional<Ecs::Entity> scope;
      if (where < 50) scope = relay.playerScopes[static_cast<std::size_t>(where)];
      else if (where < 150) scope = relay.areaScopes[static_cast<std::size_t>(where - 50)];
      else if (where < 250) scope = relay.cellScopes[static_cast<std::size_t>(where - 150)];
      things.push_back(manager.CreateNetworkedEntity(thingArchetype, nullptr, scope,
                                                     PlayerId(static_cast<std::uint16_t>(random() % 51))).first);
    }
    // These are not put into things, so dirtyTenPercent cannot reach them. The player ids cycle
    // through 1, 2, 3 and 4; with 72,000 parked, each gets 18,000.
    for (int i = 0; i < parked; ++i)
      manager.CreateNetworkedEntity(thingArchetype, nullptr, relay.cellScopes[0],
                                    PlayerId(static_cast<std::uint16_t>(1 + i % 4)));
    group->Add("ServerSendEntityCreatedSystem", std::make_unique<ServerSendEntityCreatedSystem>(store, jobs, relay, logger));
    const SendSystemDependencies deps{&store, &relay, &relay, logger};
    // Id 4 is also the first byte of the body in BM_DeltaApplyPerEntity, so a change of id has to
    // reach both places.
    group->Add("PlayerSaveState", typeOpsOf<PlayerSaveStateComponent>().makeSendSystem(deps, NetworkedComponentId(4), DeliveryMethod::ReliableOrdered));
    group->Add("PlayerSaveStatus", typeOpsOf<PlayerSaveStatusComponent>().makeSendSystem(deps, NetworkedComponentId(5), DeliveryMethod::Unreliable));
    world.RootGroup().Update({});  // announces everything once
  }

  // The schema is held outside any one world, so a second BenchWorld in the process finds it in
  // place and returns early.
  static void schema() {
    if (Ecs::EntitySchemaHolder::TryGetSchema()) return;
    Ecs::TypeRegistrar registrar;
    ReplicationSchema::RegisterCoreTypes(registrar);
    registrar.RegisterComponent<EmptyScopeDeletionComponent>();
    registrar.RegisterComponent<PlayerSaveStateComponent>();
    registrar.RegisterComponent<PlayerSaveStatusComponent>();
    Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  }

  // Round 1 touches rows 1, 11, 21 up to 9991, which is 1000 of the 10,000; ten rounds in a row
  // pass over every row once.
  void dirtyTenPercent(std::uint16_t round) {
    for (std::size_t i = round % 10; i < things.size(); i += 10) {
      things[i].GetComponent<PlayerSaveStateComponent>().Value16(round);
      things[i].GetComponent<PlayerSaveStatusComponent>().Status((round & 1) != 0);
    }
  }

  // Declared first so that its initialiser runs before the store below is built; the comma drops
  // the result of the void call and leaves 0.
  int schemaFirst = (schema(), 0);
  Core::Logger logger;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  DefaultNetworkedComponentRegistration scopes;
  GameRegistration game;
  NetworkedComponentRegistry networked;
  AreaComponentRegistry areas;
  PlayerComponentRegistry players;
  CellComponentRegistry cells;
  DefaultAreaArchetypeRegistration areaArchetype{areas, WellKnownArchetype::Area};
  DefaultPlayerArchetypeRegistration playerArchetype{players, WellKnownArchetype::Player};
  DefaultCellArchetypeRegistration cellArchetype{cells, WellKnownArchetype::Cell};
  ArchetypeId thingArchetype;
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager;
  DefaultNetworkedComponentJobRegistration jobRegistration;
  NetworkedComponentJobRegistry jobs;
  CountingRelay relay;
  std::shared_ptr<SendSystemGroup> group;
  std::vector<Ecs::Entity> things;
};

// Built on first use and kept: the library may call a benchmark function several times while it
// settles the iteration count, and BM_DeltaApplyPerEntity works on these same entities.
BenchWorld& benchWorld() {
  static BenchWorld world;
  return world;
}

// Steps the send group, a tenth of the world's rows made dirty before each.
void runSendGroup(benchmark::State& state, BenchWorld& w) {
  std::uint16_t round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    w.dirtyTenPercent(round++);
    // Cleared each pass, so the counter set after the loop shows the packets of the last step and
    // not a total.
    w.relay.packets = 0;
    state.ResumeTiming();
    w.world.RootGroup().Update({});
  }
  state.counters["packets"] = static_cast<double>(w.relay.packets);
}

void BM_SendGroupRun(benchmark::State& state) { runSendGroup(state, benchWorld()); }
BENCHMARK(BM_SendGroupRun)->Unit(benchmark::kMicrosecond);

// The same run beside range(0) parked entities: what a crowd that changes nothing adds to a step.
void BM_SendGroupRunParked(benchmark::State& state) {
  // Takes its size from the first call only; a second Arg on the registration would get this same
  // world.
  static BenchWorld w(Halyard::Bench::sizeOr(static_cast<int>(state.range(0)), 1'000));
  runSendGroup(state, w);
}
BENCHMARK(BM_SendGroupRunParked)->Arg(72'000)->Unit(benchmark::kMicrosecond);

void BM_DeltaEncodePerEntity(benchmark::State& state) {
  PlayerSaveStateComponent c;
  c.Value16(300);
  c.Value8(7);
  Core::ByteWriter writer(256);
  const NetworkId id(12345, PlayerId(3));
  for (auto _ : state) {
    writer.reset();
    id.Serialize(writer);
    c.WriteDelta(writer);
    benchmark::DoNotOptimize(writer.data());
  }
}
BENCHMARK(BM_DeltaEncodePerEntity);

void BM_DeltaApplyPerEntity(benchmark::State& state) {
  BenchWorld& w = benchWorld();
  // The body is one component id, then 100 pairs of network id and delta, so a single ApplyDelta
  // call is handed rows for 100 entities. The 100 in the item count below has to follow the loop's
  // bound.
  Core::ByteWriter body;
  body.put<std::uint8_t>(4);
  for (std::size_t i = 0; i < 100; ++i) {
    w.things[i].GetComponent<MetadataComponent>().NetId.Serialize(body);
    PlayerSaveStateComponent c;
    c.Value16(static_cast<std::uint16_t>(i));
    c.WriteDelta(body);
  }
  for (auto _ : state) {
    Core::ByteReader reader(body.bytes());
    w.jobs.ApplyDelta(reader);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DeltaApplyPerEntity);

}  // namespace

BENCHMARK_MAIN();
