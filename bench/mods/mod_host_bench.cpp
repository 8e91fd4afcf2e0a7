// The host function table's cost: slots 0, 12 and 18 against a bare C call through a pointer,
// slot 1 (Query) over 10,000 entities in 20 archetypes, and slot 6 inline on the loop against its
// store call, with the allocations per call. Then the four send systems of networked mod components
// against four game delta send systems over the same 10,000 entities in 64 player, 32 area and 300
// cell scopes. The server is composed as the program does with the native stand-in plug-in host and
// is not started; this thread is bound as its loop, so every slot runs inline here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>

#include "server/app/server_composition.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/game/components_ii.hpp"
#include "server/mods/host/mod_component_replication.hpp"
#ifdef HLY_MOD_FIXTURES
#include "server/mods/runtime/assembly_reload.hpp"
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#endif
#include "server/mods/host/mod_host_initializer.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "bench/support/counting_relay.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/delta_send_system.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "tests/mods/native_plugin_host.hpp"
#include "tests/support/beside_program.hpp"

// Every allocation of the process is counted, so a benchmark can report its allocations per call.
// GCC cannot see that the replaced operator new allocates with malloc too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
std::atomic<std::int64_t> gAllocations{0};

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::Server::Mods;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;

struct Composed {
  Composed() {
    Testing::CurrentScript().aot = [](const Testing::Sdk::AotInitParams& p) {
      p.RegisterModComponent(Testing::NativeHeaps::Info(2, true), NativeString256("Bench.Zeta", false));
      // Networked components that only the send benchmark's entities carry.
      for (int i = 0; i < 4; ++i) {
        p.RegisterModComponent(Testing::NativeHeaps::Info(2, true), NativeString256("Bench.Net" + std::to_string(i), false));
      }
      for (int i = 0; i < 5; ++i) {
        p.RegisterModComponent(Testing::NativeHeaps::Info(2, false), NativeString256("Bench.Bit" + std::to_string(i), false));
      }
    };
    Testing::CurrentScript().main = [this](const Testing::Sdk::HostInitParams& p) {
      table = p;
      return Testing::Sdk::ModPointers{};
    };
    Core::Hosting::ConfigurationBuilder config;
    config.addInMemory({{"Server:Port", "7"}, {"Web:Enabled", "false"}, {"MasterServerUrl", "http://127.0.0.1:9/"}});
    ServerCompositionOptions options;
    options.logging.console = nullptr;
    options.logging.baseDirectory = std::filesystem::temp_directory_path() / "hly-mod-bench";
    auto proxy = std::make_shared<Testing::NativePluginHostProxy>();
    options.modRuntime = [proxy] { return proxy; };
    Core::Hosting::ServiceCollection services;
    logging = ConfigureServerServices(services, config.build(), options);
    provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
    WireServer(*provider);
    world = provider->getRequired<RelayWorld>();
    provider->getRequired<Server::Mods::Host::ModHostInitializer>()->InitializeModHost();
    // This thread stands in for the relay loop: loop slots run inline, as on the loop.
    world->UpdateLoop().Scheduler().BindOwnerThread();
    world->Store().SetOwnerThread(std::this_thread::get_id());
    registry = provider->getRequired<UnifiedComponentRegistry>();
    zeta = registry->GetId("Bench.Zeta");
    for (int i = 0; i < 5; ++i) bits[i] = registry->GetId("Bench.Bit" + std::to_string(i));
    metadata = registry->GetId(typeOpsOf<MetadataComponent>().fullName);
  }
  // 20 archetypes of 500 entities each, all with MetadataComponent and Zeta.
  void populate() {
    if (populated) return;
    populated = true;
    for (int a = 0; a < 20; ++a) {
      NativeList<std::int32_t> list(4, NativeList<std::int32_t>::AllocatorKind::Cpp);
      list.Add(metadata);
      list.Add(zeta);
      // Each archetype has its own set of marker components.
      for (int b = 0; b < 5; ++b) {
        if ((a + 1) & (1 << b)) list.Add(bits[b]);
      }
      const auto archetype = table.RegisterArchetype(NativeString256("Bench:" + std::to_string(a), false), list);
      list.Dispose();
      for (int i = 0; i < 500; ++i) entity = table.CreateNetworkedEntity(archetype, 0, 0);
    }
    if (entity.Id == 0) throw std::runtime_error("the bench world was not populated");
  }

  Testing::Sdk::HostInitParams table{};
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::shared_ptr<RelayWorld> world;
  std::shared_ptr<UnifiedComponentRegistry> registry;
  std::int32_t zeta = -1, metadata = -1;
  std::int32_t bits[5] = {};
  Ecs::RawEntity entity{};
  bool populated = false;
};

Composed& composed() {
  static Composed* c = new Composed();
  return *c;
}

__attribute__((noinline)) std::uint32_t bare() { return 42; }
std::uint32_t (*volatile gBare)() = &bare;

void BM_BareCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gBare());
}
BENCHMARK(BM_BareCall);

void BM_Slot0_GetCurrentTime(benchmark::State& state) {
  auto* slot = composed().table.GetCurrentTime;
  for (auto _ : state) benchmark::DoNotOptimize(slot());
}
BENCHMARK(BM_Slot0_GetCurrentTime);

void BM_Slot12_GetComponentSlot(benchmark::State& state) {
  auto& c = composed();
  c.populate();
  Api::Multiplayer::Interop::ComponentSlot slot{};
  for (auto _ : state) {
    c.table.GetComponentSlot(c.entity, 1, c.metadata, &slot);
    benchmark::DoNotOptimize(slot.Pointer);
  }
}
BENCHMARK(BM_Slot12_GetComponentSlot);

void BM_Slot18_IsEntityAlive(benchmark::State& state) {
  auto& c = composed();
  c.populate();
  for (auto _ : state) benchmark::DoNotOptimize(c.table.IsEntityAlive(c.entity, 1));
}
BENCHMARK(BM_Slot18_IsEntityAlive);

std::int64_t gRows = 0;
void countRows(Ecs::RawEntity*, Api::Multiplayer::Interop::ChunkComponent*, std::int32_t, std::int32_t count) {
  gRows += count;
}

// N mod systems each calling Query once per tick over the 10,000 entities.
void BM_Slot1_QueryPerTick(benchmark::State& state) {
  auto& c = composed();
  c.populate();
  std::int32_t ids[2] = {c.metadata, c.zeta};
  const auto systems = state.range(0);
  for (auto _ : state) {
    for (std::int64_t s = 0; s < systems; ++s) c.table.Query(ids, 2, &countRows);
  }
  state.counters["entities_per_query"] = benchmark::Counter(static_cast<double>(gRows) /
                                                            static_cast<double>(state.iterations() * systems));
  state.counters["ns_per_query"] = benchmark::Counter(static_cast<double>(state.iterations() * systems),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  gRows = 0;
}
BENCHMARK(BM_Slot1_QueryPerTick)->Arg(1)->Arg(10)->Arg(50);

// Slot 6 (CreateLocalEntity) inline on the loop against the store call it wraps; both delete the
// entity again through the store, so the world stays the same size. allocs_per_call: allocations of
// one create and delete once warm.
std::uint8_t localArchetype() {
  static const std::uint8_t id = [] {
    auto& c = composed();
    NativeList<std::int32_t> list(2, NativeList<std::int32_t>::AllocatorKind::Cpp);
    list.Add(c.metadata);
    list.Add(c.zeta);
    const auto made = c.table.RegisterArchetype(NativeString256("Bench:Local", false), list);
    list.Dispose();
    return made;
  }();
  return id;
}

void reportAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs_per_call"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_StoreCreateEntity(benchmark::State& state) {
  auto& c = composed();
  const ArchetypeId archetype(localArchetype());
  auto& store = c.world->Store();
  for (int i = 0; i < 1000; ++i) store.CreateEntity(archetype).DeleteEntity();
  const auto before = gAllocations.load();
  for (auto _ : state) store.CreateEntity(archetype).DeleteEntity();
  reportAllocations(state, before);
}
BENCHMARK(BM_StoreCreateEntity);

void BM_Slot6_CreateLocalEntityInline(benchmark::State& state) {
  auto& c = composed();
  const auto archetype = localArchetype();
  auto& entities = c.world->Store().GetEntityStore();
  const auto once = [&] {
    const Ecs::RawEntity made = c.table.CreateLocalEntity(archetype);
    Ecs::Entity(&entities, made.Id, made.Revision).DeleteEntity();
  };
  for (int i = 0; i < 1000; ++i) once();
  const auto before = gAllocations.load();
  for (auto _ : state) once();
  reportAllocations(state, before);
}
BENCHMARK(BM_Slot6_CreateLocalEntityInline);

#ifdef HLY_MOD_FIXTURES
// ---- the same slots called from managed code, against a native no-op of the same signature

struct CallLoop {
  void* Fn;
  std::int64_t Entity;
  std::int32_t Component;
  std::int32_t Count;
  std::int32_t Kind;
};

std::uint32_t noop0() noexcept { return 0; }
void noop12(Ecs::RawEntity, std::uint8_t, std::int32_t, Api::Multiplayer::Interop::ComponentSlot*) noexcept {}
std::uint8_t noop18(Ecs::RawEntity, std::uint8_t) noexcept { return 0; }

// The process's one hosted runtime with the C# test plug-in host's call loop.
struct Clr {
  Clr() {
    const std::string dir = (hly::test::besideProgram(HLY_MOD_FIXTURES) / "PluginHost/release").string();
    const auto assembly = proxy->GetAssemblyFromFile(dir + "/Halyard.Relay.Server.PluginHost.dll",
                                                     dir + "/Halyard.Relay.Server.PluginHost.pdb", false);
    proxy->LoadAssembly(assembly, false);
    const std::string name = *proxy->Assembly(assembly).Name.Given.FullName;
    const std::string ns = "Halyard.Relay.Server.PluginHost";
    const auto type = proxy->LoadType(assembly, ns, "ModHost", false, {});
    const Server::Mods::Runtime::ParamDesc loop{Server::Mods::Runtime::ParamModDesc::None,
                                                Server::Mods::Runtime::TypeDesc::Named(name, ns, "CallLoop", true)};
    run = proxy->GetMethod(type, "RunCallLoopManaged", true, {}, {loop}, Server::Mods::Runtime::ParamDesc{});
    proxy->LoadMethod(run);
  }
  Core::Logger logger;
  Server::Mods::Runtime::CoreClrHost host{logger};
  Server::Mods::Runtime::CoreClrRuntimeProxyFactory factory{host, logger};
  std::shared_ptr<Server::Mods::Runtime::CoreClrRuntimeProxy> proxy = factory.CreateCoreClrProxy();
  Server::Mods::Runtime::MethodProxyHandle run;
};
Clr& clr() {
  static Clr* c = new Clr();  // the runtime is never torn down
  return *c;
}

// range(0): the slot's signature (0, 12, 18); range(1): 0 the native no-op, 1 the slot.
void BM_ManagedToNative(benchmark::State& state) {
  auto& c = composed();
  c.populate();
  constexpr std::int32_t kCalls = 1000;
  const auto kind = static_cast<std::int32_t>(state.range(0));
  const bool slot = state.range(1) != 0;
  void* fn = nullptr;
  switch (kind) {
    case 0: fn = slot ? reinterpret_cast<void*>(c.table.GetCurrentTime) : reinterpret_cast<void*>(&noop0); break;
    case 12: fn = slot ? reinterpret_cast<void*>(c.table.GetComponentSlot) : reinterpret_cast<void*>(&noop12); break;
    default: fn = slot ? reinterpret_cast<void*>(c.table.IsEntityAlive) : reinterpret_cast<void*>(&noop18); break;
  }
  std::int64_t entity = 0;
  std::memcpy(&entity, &c.entity, sizeof entity);
  const CallLoop loop{fn, entity, c.metadata, kCalls, kind};
  auto& runtime = clr();
  for (auto _ : state) runtime.proxy->InvokeStaticMethod(runtime.run, loop);
  state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(slot ? "slot" : "native no-op");
}
BENCHMARK(BM_ManagedToNative)->ArgsProduct({{0, 12, 18}, {0, 1}})->ArgNames({"slot", "server"});
#endif

// ---- send systems: 4 networked mod components against 4 game components, same entities

using Halyard::Relay::Common::Corvale::ECS::Components::LevelComponent;
using Halyard::Relay::Common::Corvale::ECS::Components::StackCountComponent;

using Relay::Bench::CountingRelay;

struct SendWorld {
  SendWorld() : c(composed()) {
    auto& manager = c.world->Entities();
    auto& entities = c.world->Store().GetEntityStore();
    const auto idOf = [&](std::string_view name) { return c.registry->GetId(std::string(name)); };
    const std::int32_t game[4] = {idOf(typeOpsOf<LevelComponent>().fullName), idOf(typeOpsOf<StackCountComponent>().fullName),
                                  idOf(typeOpsOf<PlayerSaveStateComponent>().fullName),
                                  idOf(typeOpsOf<PlayerSaveStatusComponent>().fullName)};
    for (int i = 0; i < 4; ++i) mods[i] = idOf("Bench.Net" + std::to_string(i));

    NativeList<std::int32_t> scopeList(1, NativeList<std::int32_t>::AllocatorKind::Cpp);
    scopeList.Add(c.metadata);
    const ArchetypeId scopeArchetype(c.table.RegisterArchetype(NativeString256("Bench:Scope", false), scopeList));
    scopeList.Dispose();
    NativeList<std::int32_t> thingList(9, NativeList<std::int32_t>::AllocatorKind::Cpp);
    thingList.Add(c.metadata);
    for (auto id : game) thingList.Add(id);
    for (auto id : mods) thingList.Add(id);
    const ArchetypeId thingArchetype(c.table.RegisterArchetype(NativeString256("Bench:Thing", false), thingList));
    thingList.Dispose();

    std::mt19937 random(7);
    for (std::uint16_t p = 1; p <= 64; ++p) {
      relay.players.push_back(PlayerId(p));
      relay.playerScopes.push_back(manager.CreateNetworkedEntity(scopeArchetype).first);
    }
    for (int a = 0; a < 32; ++a) {
      relay.AddArea(AreaId("area" + std::to_string(a), false), manager.CreateNetworkedEntity(scopeArchetype).first,
                    {PlayerId(static_cast<std::uint16_t>(1 + a)), PlayerId(static_cast<std::uint16_t>(33 + a))});
    }
    for (int cell = 0; cell < 300; ++cell) {
      relay.AddCell(FullCellId(relay.areas[static_cast<std::size_t>(cell % 32)],
                               Api::Idents::CellId("cell" + std::to_string(cell), false)),
                    manager.CreateNetworkedEntity(scopeArchetype).first, {PlayerId(static_cast<std::uint16_t>(1 + cell % 64))});
    }
    const std::size_t scopes = 1 + 64 + 32 + 300;
    for (int i = 0; i < 10000; ++i) {
      const std::size_t where = random() % scopes;
      std::optional<Ecs::Entity> scope;
      if (where == 0) scope = std::nullopt;
      else if (where <= 64) scope = relay.playerScopes[where - 1];
      else if (where <= 96) scope = relay.areaScopes[where - 65];
      else scope = relay.cellScopes[where - 97];
      things.push_back(manager.CreateNetworkedEntity(thingArchetype, nullptr, scope,
                                                     PlayerId(static_cast<std::uint16_t>(random() % 65))).first);
    }
    // Rows are fixed from here on: the send systems change no structure.
    for (const auto& thing : things) {
      std::array<Api::Multiplayer::Interop::ComponentSlot, 4> slots{};
      for (int m = 0; m < 4; ++m)
        c.table.GetComponentSlot(Ecs::RawEntity{thing.Id, thing.Revision, 0}, 1, mods[m], &slots[static_cast<std::size_t>(m)]);
      modSlots.push_back(slots);
    }

    gameRoot.AddStore(&entities);
    modRoot.AddStore(&entities);
    auto gameGroup = std::make_shared<SendSystemGroup>(logger);
    auto modGroup = std::make_shared<SendSystemGroup>(logger);
    const SendSystemDependencies deps{&entities, &relay, &relay, logger};
    const auto reliable = DeliveryMethod::ReliableOrdered;
    gameGroup->Add("Level", typeOpsOf<LevelComponent>().makeSendSystem(deps, NetworkedComponentId(70), reliable));
    gameGroup->Add("StackCount", typeOpsOf<StackCountComponent>().makeSendSystem(deps, NetworkedComponentId(71), reliable));
    gameGroup->Add("PlayerSaveState", typeOpsOf<PlayerSaveStateComponent>().makeSendSystem(deps, NetworkedComponentId(72), reliable));
    gameGroup->Add("PlayerSaveStatus", typeOpsOf<PlayerSaveStatusComponent>().makeSendSystem(deps, NetworkedComponentId(73), reliable));
    for (int m = 0; m < 4; ++m) {
      modGroup->Add("Mod" + std::to_string(m),
                    std::make_unique<Server::Mods::Host::SendModComponentDeltaSystem>(
                        NetworkedComponentId(static_cast<std::uint8_t>(60 + m)), reliable, relay, relay, entities,
                        Server::Mods::Host::ModReplicationEntry::From(c.registry->Require(mods[m])), logger));
    }
    gameRoot.Add(gameGroup);
    modRoot.Add(modGroup);
    // Both sides start clean.
    gameRoot.Update({});
    modRoot.Update({});
  }

  // Changes every tenth entity, a different tenth each round, on both sides.
  void changeTenPercent(std::uint16_t round) {
    const std::uint8_t low = static_cast<std::uint8_t>(round), high = static_cast<std::uint8_t>(round >> 8);
    for (std::size_t i = round % 10; i < things.size(); i += 10) {
      things[i].GetComponent<LevelComponent>().Level(round);
      things[i].GetComponent<StackCountComponent>().Count(round);
      things[i].GetComponent<PlayerSaveStateComponent>().Value16(round);
      auto& status = things[i].GetComponent<PlayerSaveStatusComponent>();
      status.Status(!status.Status());  // always a change, as on the mod side
      for (const auto& slot : modSlots[i]) Testing::NativeHeaps::Set(slot.Heap, slot.Index, {low, high});
    }
  }

  Composed& c;
  Core::Logger logger;  // silent: the runs log nothing worth keeping
  std::int32_t mods[4] = {};
  CountingRelay relay;
  std::vector<Ecs::Entity> things;
  std::vector<std::array<Api::Multiplayer::Interop::ComponentSlot, 4>> modSlots;
  Ecs::SystemRoot gameRoot{"GameSend"};
  Ecs::SystemRoot modRoot{"ModSend"};
};

SendWorld& sendWorld() {
  static SendWorld* w = new SendWorld();
  return *w;
}

// range(0): percent of the entities changed before each run; range(1): 0 game systems, 1 mod systems.
void BM_SendSystems(benchmark::State& state) {
  SendWorld& w = sendWorld();
  const bool mods = state.range(1) != 0;
  auto& root = mods ? w.modRoot : w.gameRoot;
  std::uint16_t round = 1;
  w.relay.packets = 0;
  w.relay.bytes = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      w.changeTenPercent(round++);
      state.ResumeTiming();
    }
    root.Update({});
  }
  state.SetLabel(mods ? "4 mod send systems" : "4 game delta send systems");
  state.counters["packets_per_run"] = static_cast<double>(w.relay.packets) / static_cast<double>(state.iterations());
  state.counters["bytes_per_run"] = static_cast<double>(w.relay.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendSystems)->ArgsProduct({{0, 10}, {0, 1}})->ArgNames({"changed_pct", "mod"})->Unit(benchmark::kMicrosecond);

double threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Both sides in one loop, a game run and a mod run after the same changes, each timed on this
// thread's CPU clock: on a shared machine the load drifts between separate benchmarks (their ratio
// varied 0.6-2.7x from run to run), while the two halves of one pair see the same conditions.
// range(0): percent changed before each pair. Counters: mean CPU microseconds per run of each side
// and their ratio.
void BM_SendSystemsPaired(benchmark::State& state) {
  SendWorld& w = sendWorld();
  std::uint16_t round = 1;
  double game = 0, mod = 0;
  std::uint64_t pairs = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      w.changeTenPercent(round++);
      state.ResumeTiming();
    }
    // Sides take turns going first, so neither always runs on caches the other left.
    const bool modFirst = (++pairs & 1) == 0;
    const double t0 = threadCpuMicros();
    (modFirst ? w.modRoot : w.gameRoot).Update({});
    const double t1 = threadCpuMicros();
    (modFirst ? w.gameRoot : w.modRoot).Update({});
    const double t2 = threadCpuMicros();
    (modFirst ? mod : game) += t1 - t0;
    (modFirst ? game : mod) += t2 - t1;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["game_us"] = game / runs;
  state.counters["mod_us"] = mod / runs;
  state.counters["mod_over_game"] = game > 0 ? mod / game : 0;
}
BENCHMARK(BM_SendSystemsPaired)->Arg(0)->Arg(10)->ArgName("changed_pct")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
