// Seeding of new scopes: the registry's owner rule, seeders in registration order with failures
// skipped, and through the assembled entity world, one seeding per new world, area or cell scope
// and none for a scope that comes back from a save.
#include <gtest/gtest.h>

#include <thread>

#include "native/errors.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/next_entity_id_source.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/store/ecs/value_index.hpp"
#include "tests/relay/sync_relay_world.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay {
namespace {

using Api::Idents::CellId;

using ::Halyard::Relay::Testing::kHarbor;
// The second area beside kHarbor: the saved area of the area test, and in the cell test the area
// that has no scope entity.
const AreaId kMarsh("Marsh", false);

// Every seeding as "<kind> <owner> <entity id>", in the order they ran.
struct SeedLog {
  std::vector<std::string> lines;
};

// One template serves all three seeder interfaces, since a test only needs to see that a seeder
// ran, for which entity and in what order.
template <class TInterface>
class Seeder final : public TInterface {
 public:
  Seeder(SeedLog& log, std::string line, bool fails = false) : log_(&log), line_(std::move(line)), fails_(fails) {}
  void Seed(const Ecs::Entity& scope) override {
    // The line goes in before the throw, so a failing seeder still shows that it was reached. With
    // line "b" and scope id 7 it reads "b 7".
    log_->lines.push_back(line_ + " " + std::to_string(scope.Id));
    if (fails_) throw std::runtime_error("seeding failed");
    // onSeed stays empty unless a test sets it, and calling an empty std::function would throw
    // std::bad_function_call.
    if (onSeed) onSeed();
  }
  std::function<void()> onSeed;

 private:
  // Borrowed: the log must outlive each seeder. Both fixtures declare it as a member, and in
  // ScopeSeeding it stands before the world that holds the seeders, so it is destroyed after it.
  SeedLog* log_;
  std::string line_;
  bool fails_;
};

template <class TInterface>
std::shared_ptr<Seeder<TInterface>> seeder(SeedLog& log, std::string line, bool fails = false) {
  return std::make_shared<Seeder<TInterface>>(log, std::move(line), fails);
}

// Returns the message of an InvalidOperationException, or an empty text when f completes. Another
// exception type is not caught here and fails the calling test.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidOperationException& ex) {
    return ex.what();
  }
  return "";
}

class SeederRegistry : public ::testing::Test {
 protected:
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = RelayWorldTest::testLogger(sink);
  SeedLog log;
  // A handle without a store behind it. That is enough here because the seeders read nothing but
  // its Id, the 7 in the expected lines.
  const Ecs::Entity scope{nullptr, 7, 1};
};

// Each row builds its registry inside a lambda, so that a throw from the constructor is caught by
// failureOf just like one from Add. The row with the empty message expects no throw.
TEST_F(SeederRegistry, AnOwnerHasAtMostOneSeederPerKind) {
  using Registry = ScopeSeederRegistry;
  const struct {
    const char* what;
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {"two world seeders at construction",
       [&] {
         Registry r({{"Mod", seeder<IWorldSeeder>(log, "")}, {"Mod", seeder<IWorldSeeder>(log, "")}}, {}, {}, logger);
       },
       "'Mod' has two world seeders; an owner has at most one seeder per scope kind."},
      {"two cell seeders at construction",
       [&] {
         Registry r({}, {}, {{"Mod", seeder<ICellSeeder>(log, "")}, {"Mod", seeder<ICellSeeder>(log, "")}}, logger);
       },
       "'Mod' has two cell seeders; an owner has at most one seeder per scope kind."},
      {"an area seeder added later",
       [&] {
         // The constructor accepts the single area seeder; the clash arises only in Add, which
         // must therefore also compare with the seeders given at construction.
         Registry r({}, {{"Mod", seeder<IAreaSeeder>(log, "")}}, {}, logger);
         r.Add("Mod", seeder<IAreaSeeder>(log, ""));
       },
       "'Mod' has two area seeders; an owner has at most one seeder per scope kind."},
      {"one seeder of each kind", [&] {
         Registry r({{"Mod", seeder<IWorldSeeder>(log, "")}}, {{"Mod", seeder<IAreaSeeder>(log, "")}},
                    {{"Mod", seeder<ICellSeeder>(log, "")}}, logger);
         // Owners are compared by their exact text.
         r.Add("mod", seeder<IWorldSeeder>(log, ""));
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.build), c.message) << c.what;
}

// B logs and then throws, yet "c 7" follows "b 7": the failure is caught per seeder and not around
// the whole walk. C comes from Add and so runs behind the two given to the constructor.
TEST_F(SeederRegistry, SeedersRunInRegistrationOrderAndAFailureDoesNotStopTheNext) {
  ScopeSeederRegistry registry({}, {{"A", seeder<IAreaSeeder>(log, "a")}, {"B", seeder<IAreaSeeder>(log, "b", true)}},
                               {}, logger);
  registry.Add("C", seeder<IAreaSeeder>(log, "c"));
  // A world seeder must stay out of the area walk: "w 7" is absent after SeedArea and appears only
  // after SeedWorld.
  registry.Add("W", seeder<IWorldSeeder>(log, "w"));
  registry.SeedArea(scope, kHarbor);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a 7", "b 7", "c 7"}));
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "Area seeder"));
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "failed for"));
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "the next one still runs."));
  registry.SeedWorld(scope);
  EXPECT_EQ(log.lines.back(), "w 7");
}

// Unlike a seeder's own failure, which is logged and skipped, a list changed during the walk
// throws out of SeedCell to the caller.
TEST_F(SeederRegistry, ASeederThatRegistersAnotherEndsTheWalk) {
  // Wherever the registering seeder stands, even last, the walk ends with the modified-list error.
  for (const bool last : {false, true}) {
    ScopeSeederRegistry registry({}, {}, {}, logger);
    auto adding = seeder<ICellSeeder>(log, "adds");
    // The new seeder has its own owner, "Late", so the one-per-kind rule does not refuse it and
    // the changed list is the only error. The lambda holds the registry by reference, not by
    // ownership, so registry and seeder do not keep each other alive.
    adding->onSeed = [&] { registry.Add("Late", seeder<ICellSeeder>(log, "late")); };
    registry.Add("First", adding);
    // With a second seeder the test shows that it is not reached. Without one there is nothing
    // left to run, and the walk must still throw.
    if (!last) registry.Add("Second", seeder<ICellSeeder>(log, "second"));
    // The log belongs to the fixture and would otherwise carry the first round's line into the
    // second.
    log.lines.clear();
    EXPECT_THROW(registry.SeedCell(scope, FullCellId(kHarbor, CellId("A1", false))), InvalidOperationException)
        << (last ? "last" : "first of two");
    EXPECT_EQ(log.lines, std::vector<std::string>{"adds 7"});
  }
}

// Area scopes come back from this "save" for the areas it holds.
class SavedScopes final : public IScopeEntityProvider {
 public:
  // An answer makes the scope count as loaded, so it is not seeded; nullopt makes it new.
  std::optional<Ecs::Entity> GetWorld() override { return world; }
  std::optional<Ecs::Entity> GetArea(const AreaId& area) override {
    const auto it = areas.find(area.ToString());
    return it == areas.end() ? std::nullopt : std::optional<Ecs::Entity>(it->second);
  }
  std::optional<Ecs::Entity> GetCell(const FullCellId& cell) override {
    const auto it = cells.find(cell.ToString());
    return it == cells.end() ? std::nullopt : std::optional<Ecs::Entity>(it->second);
  }
  std::optional<Ecs::Entity> world;
  // Keyed by the ToString() text of the id, so a test has to store its entity under that same text
  // for the lookup to find it.
  std::map<std::string, Ecs::Entity> areas, cells;
};

class ScopeSeeding : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayWorldTest::useRelaySchema();
    auto peers = std::make_shared<PeerManager>(logger);
    auto tickets = std::make_shared<ConnectionTicketStore>(logger);
    relay = std::make_unique<RelayServer>(0, std::make_shared<PublishedEntityCounters>(), peers, tickets,
                                          std::make_shared<NoNetworkedOwnership>(),
                                          std::make_shared<NetworkMetricsCollector>(), logger, false);
    RelayWorldOptions options;
    // The provider is shared and still empty here. Entities that a test puts into it later are
    // found by the next lookup, without building the world again.
    options.ScopeProvider = saved;
    world = std::make_unique<RelayWorld>(*relay, std::make_shared<NetworkMetricsCollector>(), logger, options);
    // No loop runs here: the test thread stands in for the loop thread the store belongs to.
    world->Store().SetOwnerThread(std::this_thread::get_id());
    // The seeders are added before a test creates its first scope, so no seeding is missed. One
    // owner may hold all three because they differ in kind.
    world->Seeders().Add("Mod", seeder<IWorldSeeder>(log, "world"));
    world->Seeders().Add("Mod", seeder<IAreaSeeder>(log, "area"));
    world->Seeders().Add("Mod", seeder<ICellSeeder>(log, "cell"));
  }
  // The world was built on the relay, so it goes first and the relay is disposed only after it.
  void TearDown() override {
    world.reset();
    relay->Dispose();
  }

  // Creates the entity directly and not through ServerState, so nothing is seeded and no scope is
  // registered: it stands for an entity that a save brought back. The archetype's enum value
  // serves as its ArchetypeId.
  Ecs::Entity savedScope(WellKnownArchetype archetype) {
    return world->Entities().CreateNetworkedEntity(ArchetypeId(static_cast<std::uint8_t>(archetype))).first;
  }
  // Builds the line a Seeder would write: kind "area" and entity id 12 give "area 12".
  std::string seeded(const char* kind, const Ecs::Entity& scope) { return std::string(kind) + " " + std::to_string(scope.Id); }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = RelayWorldTest::testLogger(sink);
  SeedLog log;
  std::shared_ptr<SavedScopes> saved = std::make_shared<SavedScopes>();
  std::unique_ptr<RelayServer> relay;
  std::unique_ptr<RelayWorld> world;
};

// Raising the start event is what makes the world look up or create its scope. The second raise
// reaches the same RelayWorld, but by then the provider has an answer.
TEST_F(ScopeSeeding, ANewWorldIsSeededAtStartAndASavedOneIsNot) {
  relay->OnServerStarted.Raise(relay->Context());
  ASSERT_EQ(log.lines.size(), 1u);
  // A prefix test: rfind from position 0 can match only at the start. The id is left open because
  // the test does not hold the new entity.
  EXPECT_EQ(log.lines[0].rfind("world ", 0), 0u);
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "is new: created and seeded in"));

  log.lines.clear();
  saved->world = savedScope(WellKnownArchetype::World);
  relay->OnServerStarted.Raise(relay->Context());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "loaded from its save in"));
}

TEST_F(ScopeSeeding, ANewAreaIsSeededOnceAndASavedAreaIsOnlyStamped) {
  ServerState& state = world->State();
  const auto [created, harbor] = state.TryCreateAreaScopeEntity(kHarbor);
  ASSERT_TRUE(created);
  // A repeated call reports false and seeds nothing, so the log checked next still holds a single
  // line.
  EXPECT_FALSE(state.TryCreateAreaScopeEntity(kHarbor).first);
  EXPECT_EQ(log.lines, std::vector<std::string>{seeded("area", harbor.Entity)});

  // A saved area keeps its entity; its scope component is rewritten with the area and no master.
  const Ecs::Entity marsh = savedScope(WellKnownArchetype::Area);
  // Both values are wrong on purpose. If the scope were adopted unchanged, the marsh entity would
  // keep player 9 as master and stay indexed under the harbor area.
  AreaScopeComponent stale;
  stale.Area(kHarbor);
  stale.Master(PlayerId(9));
  marsh.AddComponent(stale);
  saved->areas[kMarsh.ToString()] = marsh;
  log.lines.clear();
  // The flag is true for a loaded scope as well: it says that this call set the scope up, not that
  // the entity is new. Only the empty log tells the two apart.
  const auto [loaded, entry] = state.TryCreateAreaScopeEntity(kMarsh);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(entry.Entity, marsh);
  EXPECT_TRUE(log.lines.empty());
  const AreaScopeComponent& component = marsh.GetComponent<AreaScopeComponent>();
  EXPECT_EQ(component.Area(), kMarsh);
  EXPECT_EQ(component.Master(), PlayerId::Server);
  // The area index follows the rewrite: each area names its own entity, and deleting the saved
  // one is not refused.
  Ecs::EntityStore& store = world->Store().GetEntityStore();
  // Returns an empty entity unless exactly one is found. Were marsh still listed under the harbor
  // too, the count would be 2 and the comparison with harbor would fail, just as for a missing
  // entry.
  const auto byArea = [&](const AreaId& area) {
    const Ecs::Entities found = Ecs::IndexExtensions::GetEntitiesWithComponentValue<AreaScopeComponent>(store, area);
    return found.Count() == 1 ? found[0] : Ecs::Entity();
  };
  EXPECT_EQ(byArea(kMarsh), marsh);
  EXPECT_EQ(byArea(kHarbor), harbor.Entity);
  EXPECT_EQ(store.FindStaleIndexEntry(), "");
  marsh.DeleteEntity();
  EXPECT_FALSE(marsh.IsAlive());
  EXPECT_EQ(byArea(kMarsh), Ecs::Entity());
}

TEST_F(ScopeSeeding, ANewCellIsSeededOnceAndASavedCellIsLinkedToItsAreaUnseeded) {
  ServerState& state = world->State();
  // The area scope has to exist first, because a cell is linked to its area's entity. Its seeding
  // line is cleared so that only cell lines remain.
  const Ecs::Entity harbor = state.TryCreateAreaScopeEntity(kHarbor).second.Entity;
  log.lines.clear();
  const FullCellId fresh(kHarbor, CellId("A1", false));
  const FullCellId kept(kHarbor, CellId("B2", false));
  const Ecs::Entity cell = state.CreateCellScopeEntity(fresh);
  EXPECT_FALSE(state.TryCreateCellScopeEntity(fresh).first);
  EXPECT_EQ(log.lines, std::vector<std::string>{seeded("cell", cell)});

  const Ecs::Entity savedCell = savedScope(WellKnownArchetype::Cell);
  saved->cells[kept.ToString()] = savedCell;
  log.lines.clear();
  // The saved entity itself comes back, not a copy. The test set neither its cell id nor its area
  // link, so the values checked below were written by this call.
  EXPECT_EQ(state.CreateCellScopeEntity(kept), savedCell);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(savedCell.GetComponent<CellScopeComponent>().Cell(), kept);
  EXPECT_EQ(savedCell.GetComponent<InParentAreaScopeComponent>().Scope, harbor);
  // The area holds both cells through the link index, so deleting what it holds takes them along.
  Ecs::EntityStore& store = world->Store().GetEntityStore();
  EXPECT_EQ(store.FindStaleIndexEntry(), "");
  // Two links: the new cell and the saved one, which must be indexed alike although only one of
  // them was created here.
  EXPECT_EQ(Ecs::IndexExtensions::GetIncomingLinks<InParentAreaScopeComponent>(harbor).Count(), 2);
  // Deletes the linked cells but not the area entity itself, as the three checks below show.
  world->Entities().DeleteHeldBy(harbor);
  EXPECT_FALSE(cell.IsAlive());
  EXPECT_FALSE(savedCell.IsAlive());
  EXPECT_TRUE(harbor.IsAlive());

  // A cell of an area without a scope is neither created nor seeded.
  EXPECT_FALSE(state.TryCreateCellScopeEntity(FullCellId(kMarsh, CellId("A1", false))).second.has_value());
  // Still empty since the clear before the saved cell, so this covers both the saved cell and the
  // refused one.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ScopeSeeding, NewEntitiesGetAFreshPersistentIdThatTheIndexFinds) {
  // The world's assignment service writes the id through the store: a lookup by it finds the
  // entity, and its deletion is not refused.
  using Api::ECS::Components::PersistentIdComponent;
  // An archetype of its own with just the id component: the test writes no id, so a non-empty
  // value can only come from the world.
  auto kept = std::make_shared<ArchetypeBuilder>();
  kept->Add<PersistentIdComponent>();
  const ArchetypeId archetype = world->Store().RegisterArchetype("Kept", kept);
  const Ecs::Entity a = world->Store().CreateEntity(archetype);
  const Ecs::Entity b = world->Store().CreateEntity(archetype);
  const auto idA = a.GetComponent<PersistentIdComponent>().Value;
  const auto idB = b.GetComponent<PersistentIdComponent>().Value;
  EXPECT_FALSE(idA.isEmpty());
  EXPECT_FALSE(idB.isEmpty());
  EXPECT_NE(idA, idB);
  Ecs::EntityStore& store = world->Store().GetEntityStore();
  // The two ids differ, so the lookup must give a alone; a shared or unindexed id would change the
  // count.
  const Ecs::Entities found = Ecs::IndexExtensions::GetEntitiesWithComponentValue<PersistentIdComponent>(store, idA);
  ASSERT_EQ(found.Count(), 1);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(store.FindStaleIndexEntry(), "");
  a.DeleteEntity();
  EXPECT_FALSE(a.IsAlive());
}

}  // namespace
}  // namespace Halyard::Relay
