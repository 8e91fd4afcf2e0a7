// Start-up of the mod host in the program's composition, with the native stand-in plug-in host:
// the early component pass inside the schema's creation, the main pass and what its ModPointers
// wire in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/core/pumped_synchronization_context.hpp"
#include "server/mods/host/mod_host_component_loader.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "tests/mods/mod_server_fixture.hpp"
#include "tests/mods/native_plugin_host.hpp"

namespace Halyard::Relay::Server::Mods::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Quenby::Native::Container::NativeString256;


struct StartFixture : ::testing::Test {
  ModServer server;
  std::shared_ptr<NativePluginHostProxy> proxy = std::make_shared<NativePluginHostProxy>();

  StartFixture() {
    CurrentScript() = NativeHostScript{};
    NativeHeaps::Reset();
  }
  // Stopping comes first so that lines written during shutdown are in the sink when verify looks
  // at them. The script is cleared last, as its callbacks may refer to locals of the finished test
  // body.
  ~StartFixture() override {
    server.stop();
    server.logCheck.verify(*server.sink);
    CurrentScript() = NativeHostScript{};
  }
  ServerCompositionOptions options() {
    ServerCompositionOptions o;
    o.modBaseDirectory = "/opt/mods/";
    auto p = proxy;
    o.modRuntime = [p] { return p; };
    return o;
  }
  // The early pass declares Zeta and Alpha (networked) and Plain, and extends the player shape.
  void declareThree() {
    // Zeta is declared before Alpha, against the alphabet, so that numbers given by declaration
    // order and numbers given by name order can be told apart.
    CurrentScript().aot = [](const Sdk::AotInitParams& p) {
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Zeta"));
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
      p.RegisterModComponent(NativeHeaps::Info(4, false), text("Plain"));
      p.AddArchetypeExtension(text("Halyard.SDK.Archetypes.Core.Player"), text("Zeta"));
    };
  }
};

TEST_F(StartFixture, ZeroPointersGiveTheDebugLinesAndEveryTableSlotIsSet) {
  Sdk::AotInitParams aot{};
  Sdk::HostInitParams table{};
  CurrentScript().aot = [&aot](const Sdk::AotInitParams& p) { aot = p; };
  CurrentScript().main = [&table](const Sdk::HostInitParams& p) {
    table = p;
    return Sdk::ModPointers{};
  };
  ASSERT_TRUE(server.compose(options())) << server.error;
  ASSERT_TRUE(server.start()) << server.error;
  // Both passes address the one plug-in host file; the base directory's "/" is not doubled.
  EXPECT_THAT(CurrentScript().loadedFiles, ElementsAre("/opt/mods/Halyard.Relay.Server.PluginHost.dll",
                                                       "/opt/mods/Halyard.Relay.Server.PluginHost.dll"));
  EXPECT_EQ(CurrentScript().aotCalls, 1);
  EXPECT_EQ(CurrentScript().mainCalls, 1);
  ASSERT_EQ(proxy->lastParameters.size(), 1u);
  EXPECT_EQ(*proxy->lastParameters[0].Type.Assembly.FullName,
            "Halyard.Relay.Server.Sdk, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(*proxy->lastParameters[0].Type.Name, "HostInitParams");

  // The table is read as a plain row of pointers, which holds only while it has nothing but
  // pointer-sized slots. Words 0 to 31 must stay null and 32 to 34 must be filled, so a field
  // inserted before them fails here.
  const auto* words = reinterpret_cast<const void* const*>(&aot);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i], nullptr) << "reserved slot " << i;
  for (int i = 32; i < 35; ++i) EXPECT_NE(words[i], nullptr) << "slot " << i;
  const auto* slots = reinterpret_cast<const void* const*>(&table);
  for (int i = 0; i < Sdk::HostInitParams::SlotCount; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;

  auto debug = server.lines(Core::LogLevel::Debug);
  std::vector<std::string> ours;
  for (const auto& line : debug) {
    if (line.find("plugin host") != std::string::npos || line.find("mod host") != std::string::npos) ours.push_back(line);
  }
  EXPECT_THAT(ours, ElementsAre("Initializing mod host AOT", "Initialized mod host AOT", "Initializing server-side mod host",
                                "No system tick pointer returned from plugin host",
                                "No native init pointer returned from plugin host",
                                "No delete pointer returned from plugin host", "No seeders returned from plugin host"));
  // This line contains "mod host" too but is not in the exact Debug list above, so it comes at
  // another level; logged searches them all.
  EXPECT_TRUE(server.logged("Initialized server-side mod host"));
}

TEST_F(StartFixture, DeclaredComponentsGetIdsAndTheNetworkedOnesNetworkedIdsInNameOrder) {
  declareThree();
  std::int32_t early = 0;
  std::int32_t later = 0;
  // The init-capture copies the callback set by declareThree before the assignment replaces it, so
  // the wrapper can declare first and then ask for an id in the same pass.
  CurrentScript().aot = [&early, inner = CurrentScript().aot](const Sdk::AotInitParams& p) {
    inner(p);
    early = p.GetComponentIdByName(text("Alpha"));
  };
  CurrentScript().main = [&later](const Sdk::HostInitParams& p) {
    later = p.GetComponentIdByName(text("Alpha"));
    return Sdk::ModPointers{};
  };
  ASSERT_TRUE(server.compose(options())) << server.error;
  ASSERT_TRUE(server.start()) << server.error;
  auto registry = server.provider->getRequired<UnifiedComponentRegistry>();
  // During the early pass a name has no id yet, not even one declared a moment before, and the
  // lookup answers -1. In the main pass the same lookup gives the registry's id.
  EXPECT_EQ(early, -1);
  EXPECT_EQ(later, registry->GetId("Alpha"));
  EXPECT_EQ(registry->GetId("Zeta") + 1, registry->GetId("Alpha"));
  EXPECT_EQ(registry->Require(registry->GetId("Plain")).size, 4);
  // Mods take the first struct indexes, in declaration order.
  EXPECT_EQ(registry->Require(registry->GetId("Zeta")).structIndex, 1);
  EXPECT_EQ(registry->Require(registry->GetId("Plain")).structIndex, 3);
  auto& networked = server.world->NetworkedComponents();
  // Component ids and struct indexes follow declaration, but networked ids run by name: Alpha gets
  // 56 and Zeta 57 although Zeta was declared first. Plain has no entry, so its lookup throws.
  EXPECT_EQ(networked.lookup("Alpha").Id.Value, 56);
  EXPECT_EQ(networked.lookup("Zeta").Id.Value, 57);
  EXPECT_THROW(networked.lookup("Plain"), KeyNotFoundException);

  // The player shape carries Zeta: a new player-archetype entity has a row in a Zeta heap.
  auto* functions = server.initializer->Functions();
  const auto player = server.world->CoreArchetype(WellKnownArchetype::Player);
  // A player-shape entity of no player: the shutdown save has no player file for it.
  server.logCheck.expect("entities are saved nowhere: \"MissingPlayerOwner x1\"");
  const RawEntity made = functions->CreateLocalEntity(player.Value);
  ASSERT_NE(made.Id, 0);
  Mp::ComponentSlot slot{};
  // Loop-only functions are refused on other threads once the loop owns the store, so the slot is
  // read there. onLoop waits for the callback, which fills slot before the checks.
  server.onLoop([&] {
    functions->GetComponentSlot(made, 1, registry->GetId("Zeta"), &slot);
    return 0;
  });
  EXPECT_NE(slot.Heap, nullptr);
  EXPECT_EQ(slot.Pointer, nullptr);
}

TEST_F(StartFixture, DuplicateAndLateDeclarationsStopTheStart) {
  // The second declaration fails in the early pass, which runs while the schema is created during
  // wiring, so the error comes out of compose and not out of start.
  CurrentScript().aot = [](const Sdk::AotInitParams& p) {
    p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
    p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
  };
  EXPECT_FALSE(server.compose(options()));
  EXPECT_THAT(server.error, HasSubstr("Mod component 'Alpha' is already registered on AllComponentRegistry"));
  // Stopping drops the first provider and host, so the same ModServer can be composed again. The
  // error text stays until the next failure overwrites it.
  server.stop();

  Sdk::AotInitParams kept{};
  // The early table is copied out so that the main pass can still call its declaration function
  // after the schema was built. The main pass runs during start, so compose succeeds here and
  // start fails.
  CurrentScript().aot = [&kept](const Sdk::AotInitParams& p) { kept = p; };
  CurrentScript().main = [&kept](const Sdk::HostInitParams&) {
    kept.RegisterModComponent(NativeHeaps::Info(2, true), text("Late"));
    return Sdk::ModPointers{};
  };
  ASSERT_TRUE(server.compose(options())) << server.error;
  server.expectStartFailure();
  EXPECT_FALSE(server.start());
  EXPECT_THAT(server.error, HasSubstr("Mod component 'Late' was declared after mod loading finished."));
  // Expectations are compared in the fixture's destructor, so one added after the failure still
  // counts.
  server.logCheck.expect("Late");
}

// Descriptors that would crash or corrupt the heap once an archetype holds them refuse the start at
// once, naming the mod and the component; the sound declaration beside them is not blamed.
TEST_F(StartFixture, BadComponentDescriptorsRefuseTheStartNamingModAndComponent) {
  // Replaces the low 32 bits of the first word, which hold the stride, and keeps the high half.
  // The cast matters for negative values: -4 becomes 0xfffffffc and widens with zeros, whereas
  // widening the signed value directly would set the high bits as well.
  const auto withStride = [](std::int32_t stride) {
    auto info = NativeHeaps::Info(4, false);
    info.words[0] = (info.words[0] & ~std::uint64_t{0xffffffffu}) | static_cast<std::uint32_t>(stride);
    return info;
  };
  auto noAllocation = NativeHeaps::Info(4, false);
  // The second word is the heap allocation function. The stride of 4 stays valid, so the null
  // function is the one problem to report.
  noAllocation.words[1] = 0;
  const struct {
    const char* name;
    Ecs::ModComponentInfo info;
    const char* problem;
  } cases[] = {
      {"null heap allocation", noAllocation, "with no heap allocation function"},
      {"negative stride", withStride(-4), "with stride -4 (1 to 65536 bytes allowed)"},
      {"zero stride", withStride(0), "with stride 0"},
      {"stride past the bound", withStride(Host::kMaxModComponentStride + 1), "with stride 65537"},
  };
  // The rows share one server, so each one sets a fresh script and stops the server at its end;
  // the next compose then starts without the previous provider and log folder.
  for (const auto& c : cases) {
    CurrentScript() = NativeHostScript{};
    const auto bad = c.info;
    CurrentScript().aot = [bad](const Sdk::AotInitParams& p) {
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Acme.Garden.Fine"));
      p.RegisterModComponent(bad, text("Acme.Garden.Seed"));
    };
    server.logCheck.expect("declares component");
    EXPECT_FALSE(server.compose(options())) << c.name;
    // The expected mod name is the component name without its last part: "Acme.Garden.Seed" gives
    // "Acme.Garden".
    EXPECT_THAT(server.error, HasSubstr("mod 'Acme.Garden' declares component 'Acme.Garden.Seed' " +
                                        std::string(c.problem)))
        << c.name;
    EXPECT_THAT(server.error, ::testing::Not(HasSubstr("Fine"))) << c.name;
    EXPECT_TRUE(server.logged("Mod \"Acme.Garden\" declares component \"Acme.Garden.Seed\" with")) << c.name;
    server.stop();
  }
}

// Mods create entities and scopes while they initialise, on the start-up thread; the loop finds them
// live.
TEST_F(StartFixture, EntitiesAndScopesMadeWhileModsInitialiseAreLiveOnTheLoop) {
  // Statics need no capture, so the callback below can write them although it captures by copy.
  // They outlive a run of the test, hence the reset that follows.
  static RawEntity local, area, cell, inCell;
  local = area = cell = inCell = RawEntity{};
  const Sdk::AreaId areaId("Vale", false);
  const Sdk::FullCellId cellId(areaId, Api::Idents::CellId("Cell 1", false));
  // The provider does not exist before compose, so the callback captures the member's address and
  // follows it when the main pass runs; a copy taken here would be null.
  std::shared_ptr<Core::Hosting::ServiceProvider>* provider = &server.provider;
  CurrentScript().main = [=](const Sdk::HostInitParams& p) {
    const auto world = (*provider)->getRequired<RelayWorld>()->CoreArchetype(WellKnownArchetype::World).Value;
    local = p.CreateLocalEntity(world);
    area = p.CreateAreaScopeEntity(areaId);
    cell = p.CreateCellScopeEntity(cellId);
    inCell = p.CreateNetworkedCellEntity(world, cellId, 0, 0);
    return Sdk::ModPointers{};
  };
  server.expectCrossLayerSave();
  ASSERT_TRUE(server.compose(options())) << server.error;
  ASSERT_TRUE(server.start()) << server.error;
  for (const RawEntity& e : {local, area, cell, inCell}) ASSERT_NE(e.Id, 0);
  auto* functions = server.initializer->Functions();
  Sdk::FullCellId where;
  RawEntity found{};
  server.onLoop([&] {
    for (const RawEntity& e : {local, area, cell, inCell}) EXPECT_EQ(functions->IsEntityAlive(e, 1), 1) << e.Id;
    EXPECT_EQ(functions->TryGetEntityCell(inCell.Id, &where), 1);
    EXPECT_EQ(functions->TryGetAreaScopeEntity(areaId, &found), 1);
    return 0;
  });
  EXPECT_EQ(where, cellId);
  EXPECT_EQ(found, area);
  EXPECT_FALSE(server.logged("can only be accessed from the thread"));
}

// The server logs every dependency problem of the installed mods at start, not only the first.
TEST_F(StartFixture, EveryModDependencyProblemIsLoggedAtStart) {
  const auto base = std::filesystem::temp_directory_path() / ("hly-mod-deps-" + Core::Guid::newGuid().toString());
  // Package a has two problems at once, Z missing and B at 1.0 where 2.0 is needed, while c and d
  // depend on each other. Only b can be loaded, so one start produces the four messages listed
  // below.
  const std::pair<const char*, const char*> packages[] = {
      {"a", R"({"UniqueId":"A","Version":"1.0","Dependencies":[{"UniqueId":"Z"},{"UniqueId":"B","MinimumVersion":"2.0"}]})"},
      {"b", R"({"UniqueId":"B","Version":"1.0"})"},
      {"c", R"({"UniqueId":"C","Version":"1.0","Dependencies":[{"UniqueId":"D"}]})"},
      {"d", R"({"UniqueId":"D","Version":"1.0","Dependencies":[{"UniqueId":"C"}]})"},
  };
  for (const auto& [folder, manifest] : packages) {
    std::filesystem::create_directories(base / "mods" / folder);
    std::ofstream(base / "mods" / folder / "manifest.json") << manifest;
  }
  auto o = options();
  o.modBaseDirectory = base.string() + "/";
  const char* problems[] = {"which is not installed", "or newer, found", "Circular mod dependency involving",
                            "could not be loaded"};
  for (const char* problem : problems) server.logCheck.expect(problem);
  ASSERT_TRUE(server.compose(o)) << server.error;
  // Mods with dependency problems are left out, but they do not stop the server.
  ASSERT_TRUE(server.start()) << server.error;
  for (const char* problem : problems) EXPECT_TRUE(server.logged(problem)) << problem;
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// A pass whose end never reaches the registration: the schema is not built from what came so far.
TEST(ModComponentsRegistrationAlone, APassThatNeverReportsItsEndStopsTheSchema) {
  // There is no fixture here, so the shared script is blanked by hand at both ends.
  CurrentScript() = NativeHostScript{};
  CurrentScript().aot = [](const Sdk::AotInitParams& p) {
    p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
  };
  NativePluginHostProxy proxy;
  Host::ModArchetypeExtensions extensions{Core::Logger{}};
  Host::ModHostComponentLoader loader(proxy, extensions, Core::Logger{}, "/opt/mods/");
  Host::ModComponentsRegistration registration(loader);
  registration.Dispose();  // unsubscribed: neither the declaration nor the end arrives
  AllComponentRegistry registry;
  try {
    registration.Register(registry);
    ADD_FAILURE() << "the registration went ahead";
  } catch (const InvalidOperationException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Mod loading did not report that it had finished declaring components."));
  }
  CurrentScript() = NativeHostScript{};
}

struct SeederCase {
  const char* name;
  std::vector<std::pair<int, std::string>> seeders;  // kind, owner
  int count;                                          // SeederCount (may differ from the list)
  const char* error;                                  // nullptr: the start succeeds
  const char* debug;
};

class Seeders : public StartFixture, public ::testing::WithParamInterface<SeederCase> {};

// Returning 0 reports a failure. The accepted cases below log no world seeder failure for it,
// since neither of them registers a world seeder.
std::uint8_t seedFails(std::int32_t, RawEntity) { return 0; }

TEST_P(Seeders, RegisterOrStopTheStart) {
  const SeederCase& c = GetParam();
  // ModPointers carries a bare pointer to the descriptors, so they must outlive the callback.
  // Static storage does that, but has to be cleared for the next parameter set.
  static std::vector<Sdk::SeederDescriptor> descriptors;
  descriptors.clear();
  for (const auto& [kind, owner] : c.seeders) {
    Sdk::SeederDescriptor d{};
    d.Kind = static_cast<Sdk::SeederKind>(kind);
    d.Name = text(owner);
    descriptors.push_back(d);
  }
  CurrentScript().main = [&c](const Sdk::HostInitParams&) {
    Sdk::ModPointers p{};
    p.Seeders = descriptors.data();
    // The count comes from the case and not from the vector's size: with -1 the host must ignore a
    // valid pointer.
    p.SeederCount = c.count;
    p.SeedScope = &seedFails;
    return p;
  };
  ASSERT_TRUE(server.compose(options())) << server.error;
  if (c.error) server.expectStartFailure();
  const bool started = server.start();
  if (c.error) {
    EXPECT_FALSE(started);
    EXPECT_THAT(server.error, HasSubstr(c.error));
  } else {
    EXPECT_TRUE(started) << server.error;
  }
  EXPECT_TRUE(server.logged(c.debug)) << c.debug;
}

// A name may be used once per kind: two "Sow" of kind 1 are refused, while "Sow" as kind 2 and
// again as kind 3 is accepted. A count of -1 is treated as no seeders. Positions are zero-based,
// so a bad second descriptor is "Seeder 1", and the registering line counts the refused ones too.
INSTANTIATE_TEST_SUITE_P(
    ModHost, Seeders,
    ::testing::Values(
        SeederCase{"Negative", {{1, "Sow"}}, -1, nullptr, "No seeders returned from plugin host"},
        SeederCase{"SameKindTwice", {{1, "Sow"}, {1, "Sow"}}, 2, "'Sow' has two world seeders", "Registering 2 plugin host seeder(s)"},
        SeederCase{"KindsApart", {{2, "Sow"}, {3, "Sow"}}, 2, nullptr, "Registering 2 plugin host seeder(s)"},
        SeederCase{"KindZero", {{0, "Zero"}}, 1, "Seeder 0 of Zero has unknown kind 0.", "Registering 1 plugin host seeder(s)"},
        SeederCase{"KindFourAfterOne", {{2, "Sow"}, {4, "Bad"}}, 2, "Seeder 1 of Bad has unknown kind 4.",
                   "Registering 2 plugin host seeder(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the world seeder saw: its thread, and whether the scheduler was held.
std::atomic<EntityWorldScheduler*> gSeedScheduler{nullptr};
// Guards the two values below, which the seeder writes on the loop thread and the test reads on
// its own.
std::mutex gSeedMutex;
std::string gSeedThread;
// Minus one means nothing was recorded, so the later check for more than zero also fails if the
// seeder never ran.
int gSeedHolds = -1;
std::uint8_t seedRecording(std::int32_t, RawEntity) {
  std::lock_guard lock(gSeedMutex);
  gSeedThread = Utils::Async::currentThreadName();
  if (auto* scheduler = gSeedScheduler.load()) gSeedHolds = scheduler->HoldCount();
  return 0;
}

TEST_F(StartFixture, AFailingWorldSeederIsLoggedAndTheWorldStillExists) {
  static Sdk::SeederDescriptor world{};
  world.Kind = Sdk::SeederKind::World;
  world.Name = text("Sow");
  CurrentScript().main = [](const Sdk::HostInitParams&) {
    Sdk::ModPointers p{};
    p.Seeders = &world;
    p.SeederCount = 1;
    p.SeedScope = &seedRecording;
    return p;
  };
  server.logCheck.expect("World seeder \"Sow\" failed; the next one still runs.");
  ASSERT_TRUE(server.compose(options())) << server.error;
  // The scheduler can be fetched only after compose has made the provider, and must be set before
  // start, because the loop may run the seeder from then on.
  gSeedScheduler = &server.provider->getRequired<RelayWorld>()->UpdateLoop().Scheduler();
  // start returns true only once a WorldStateComponent is found in the store, so this also shows
  // that the world exists despite the failing seeder.
  ASSERT_TRUE(server.start()) << server.error;
  // The seeder runs on the loop thread and may still be busy when start returns, so its line is
  // polled for: 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !server.logged("World seeder \"Sow\" failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(server.logged("World seeder \"Sow\" failed; the next one still runs."));
  {
    std::lock_guard lock(gSeedMutex);
    EXPECT_EQ(gSeedThread, "relay-server-loop");
    EXPECT_GT(gSeedHolds, 0) << "seeders run with the scheduler held";
  }
  // The scheduler goes away with this server, so the global must not keep pointing at it.
  gSeedScheduler = nullptr;
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Testing
