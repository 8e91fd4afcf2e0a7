// The host function table's cost: slots 0, 12 and 18 against a bare C call through a pointer, and
// slot 1 (Query) over 10,000 entities in 20 archetypes. The server is composed as the program does
// with the native stand-in plug-in host and is not started, so every slot runs inline here.
#include <benchmark/benchmark.h>

#include "server/app/server_composition.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/mods/host/mod_host_initializer.hpp"
#include "server/relay/relay_services.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/schema.hpp"
#include "tests/mods/native_plugin_host.hpp"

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
    auto registry = provider->getRequired<UnifiedComponentRegistry>();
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
  }

  Testing::Sdk::HostInitParams table{};
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::shared_ptr<RelayWorld> world;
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

}  // namespace

BENCHMARK_MAIN();
