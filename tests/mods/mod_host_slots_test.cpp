// The host function table, slot by slot, from the C++ side of a native stand-in host: results,
// out-records, log lines and neutral results, and which threads each slot accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "server/core/pumped_synchronization_context.hpp"
#include "server/mods/host/mod_host_functions.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/world/store.hpp"
#include "tests/mods/mod_server_fixture.hpp"
#include "tests/mods/native_plugin_host.hpp"

namespace Halyard::Relay::Server::Mods::Testing {
namespace {

using ::testing::HasSubstr;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;


std::string threadName() { return Utils::Async::currentThreadName(); }

// What the stand-in's hooks saw.
struct Seen {
  std::atomic<int> ticks{0};
  std::atomic<int> heldTicks{0};
  std::atomic<int> created{0};
  // The two names are plain strings written on the loop thread and read by the test thread, so
  // both sides take the mutex; the counters are atomic because the tests poll them without it.
  std::string tickThread;
  std::string createThread;
  std::mutex mutex;
};
Seen& seen() {
  static Seen s;
  return s;
}
// Set once the server is running and cleared before it stops, so a non-null value means the tick
// hook may use the scheduler.
std::atomic<EntityWorldScheduler*> gScheduler{nullptr};

void onTick(float, float) {
  EntityWorldScheduler* scheduler = gScheduler.load();
  // Ticks that come before SetUp publishes the scheduler or after TearDown clears it are not
  // counted.
  if (!scheduler) return;
  auto& s = seen();
  std::lock_guard lock(s.mutex);
  s.tickThread = threadName();
  ++s.ticks;
  if (scheduler->HoldCount() > 0) ++s.heldTicks;
}
// Each creation overwrites the thread name, so a test sees the thread of the latest one.
void onCreate(std::uint8_t, RawEntity, std::uint8_t) {
  auto& s = seen();
  std::lock_guard lock(s.mutex);
  s.createThread = threadName();
  ++s.created;
}

// The table in t is empty until the server calls the script's main hook, and the component ids
// stay -1 until SetUp has looked them up.
struct SlotFixture : ::testing::Test {
  ModServer server;
  Sdk::HostInitParams t{};
  std::shared_ptr<UnifiedComponentRegistry> registry;
  std::int32_t zeta = -1, alpha = -1, plain = -1, metadata = -1;

  void SetUp() override {
    // The script and the heaps outlive a single test, so both are reset before the server can call
    // into them.
    CurrentScript() = NativeHostScript{};
    NativeHeaps::Reset();
    CurrentScript().aot = [](const Sdk::AotInitParams& p) {
      // Zeta is heap-backed with size 2: a query later reports it with a null Pointer, a Heap and
      // a Stride of 2.
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Zeta"));
      p.RegisterModComponent(NativeHeaps::Info(2, true), text("Alpha"));
      p.RegisterModComponent(NativeHeaps::Info(4, false), text("Plain"));
    };
    // Runs while the server brings the mod up. It copies the table for the tests and returns the
    // hooks the server is to call; hooks left out stay at their defaults in pointers.
    CurrentScript().main = [this](const Sdk::HostInitParams& p) {
      t = p;
      Sdk::ModPointers pointers{};
      pointers.TickSystems = &onTick;
      pointers.PostCreateEntityInit = &onCreate;
      return pointers;
    };
    ServerCompositionOptions o;
    auto proxy = std::make_shared<NativePluginHostProxy>();
    o.modRuntime = [proxy] { return proxy; };
    ASSERT_TRUE(server.compose(o)) << server.error;
    ASSERT_TRUE(server.start()) << server.error;
    // The world is only reached after a successful start; the ASSERTs above leave SetUp early
    // otherwise.
    gScheduler = &server.world->UpdateLoop().Scheduler();
    registry = server.provider->getRequired<UnifiedComponentRegistry>();
    // Ids are asked for by name, so the tests do not depend on the order in which components were
    // registered.
    zeta = registry->GetId("Zeta");
    alpha = registry->GetId("Alpha");
    plain = registry->GetId("Plain");
    metadata = registry->GetId(typeOpsOf<MetadataComponent>().fullName);
  }
  void TearDown() override {
    // Cleared before the stop, so a tick during shutdown returns early instead of using a
    // scheduler that is going away.
    gScheduler = nullptr;
    server.stop();
    // Checked after the stop, so lines logged during shutdown count too, and a test may announce a
    // line even after the call that logs it.
    server.logCheck.verify(*server.sink);
    // Drops the main hook, which holds a pointer to this fixture.
    CurrentScript() = NativeHostScript{};
  }
  // Hands back the result of f, so the caller waits for it and f may capture the test's locals by
  // reference.
  template <class F>
  auto loop(F f) {
    return server.onLoop(std::move(f));
  }
  std::uint8_t archetype(WellKnownArchetype kind) { return server.world->CoreArchetype(kind).Value; }
  // A local entity of a fresh mod archetype with the given components, made on the loop.
  std::uint8_t modArchetype(const std::string& name, std::vector<std::int32_t> ids) {
    return loop([&] {
      // With no ids this is still a created list, just empty, which registration accepts; a
      // default-constructed list is refused.
      NativeList<std::int32_t> list(4, NativeList<std::int32_t>::AllocatorKind::Cpp);
      for (auto id : ids) list.Add(id);
      const auto result = t.RegisterArchetype(text(name), list);
      // The caller owns the list and frees it once the slot has returned.
      list.Dispose();
      return result;
    });
  }
};

TEST_F(SlotFixture, LoopSlotsFromAWorkerRunOnTheLoopAndLoopOnlySlotsAreRefused) {
  // This test's thread is a worker: the relay loop owns the scheduler.
  const RawEntity made = t.CreateLocalEntity(archetype(WellKnownArchetype::World));
  ASSERT_NE(made.Id, 0);
  {
    std::lock_guard lock(seen().mutex);
    EXPECT_EQ(seen().createThread, "relay-server-loop");
  }
  // Both slots answer only on the loop. Called from here they return 0 and log an Error.
  server.logCheck.expect("Server-side mod call \"IsEntityAlive\" failed");
  server.logCheck.expect("Server-side mod call \"GetParent\" failed");
  EXPECT_EQ(t.IsEntityAlive(made, 1), 0);
  // The repeat is deliberate: the count below must still find a single line for this slot.
  EXPECT_EQ(t.IsEntityAlive(made, 1), 0);
  EXPECT_EQ(t.GetParent(made.Id), 0);
  const auto refusals = server.lines(Core::LogLevel::Error);
  EXPECT_EQ(std::count_if(refusals.begin(), refusals.end(),
                          [](const std::string& l) { return l.find("IsEntityAlive") != std::string::npos; }),
            1) << "one Error per slot and text";
  // On the loop the same calls answer.
  EXPECT_EQ(loop([&] { return t.IsEntityAlive(made, 1); }), 1);
  // Any-thread slots answer here.
  EXPECT_EQ(t.GetCurrentTime(), server.world->NetworkTime().GetCurrentTime());
  EXPECT_GE(t.GetComponentIdByName(text("Zeta")), 0);

  // The tick runs on the loop with the scheduler held.
  for (int i = 0; i < 200 && seen().ticks.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 200 sleeps of 10 ms, about two seconds, so a loop that does not tick
  // fails here instead of hanging the test.
  EXPECT_GE(seen().ticks.load(), 2);
  EXPECT_EQ(seen().heldTicks.load(), seen().ticks.load());
  std::lock_guard lock(seen().mutex);
  EXPECT_EQ(seen().tickThread, "relay-server-loop");
}

TEST_F(SlotFixture, TreeServices) {
  const auto world = modArchetype("Slots:Node", {metadata});
  loop([&] {
    const RawEntity a = t.CreateLocalEntity(world), b = t.CreateLocalEntity(world), c = t.CreateLocalEntity(world);
    // SetParent returns the child's position under its new parent: b becomes child 0 and c child
    // 1. A refusal gives -1.
    EXPECT_EQ(t.SetParent(b.Id, a.Id), 0);
    EXPECT_EQ(t.SetParent(c.Id, a.Id), 1);
    EXPECT_EQ(t.SetParent(c.Id, a.Id), -1) << "already that parent's child";
    std::int32_t buffer[4] = {7, 7, 7, 7};
    // The result is the full number of children even when the buffer is too small, so a caller can
    // learn the size it needs. A negative capacity counts as too small.
    EXPECT_EQ(t.GetChildren(a.Id, buffer, 1), 2);
    EXPECT_EQ(t.GetChildren(a.Id, buffer, -3), 2);
    EXPECT_EQ(buffer[0], 7) << "a short buffer is left untouched";
    EXPECT_EQ(t.GetChildren(a.Id, buffer, 4), 2);
    EXPECT_EQ(buffer[0], b.Id);
    EXPECT_EQ(buffer[1], c.Id);
    // 0 means no parent; a deleted entity gives the same answer below.
    EXPECT_EQ(t.GetParent(a.Id), 0);
    EXPECT_EQ(t.GetParent(b.Id), a.Id);
    // Moving c under b takes it from a.
    EXPECT_EQ(t.SetParent(c.Id, b.Id), 0);
    // Only b is left directly under a; the count does not include grandchildren.
    EXPECT_EQ(t.GetChildren(a.Id, buffer, 4), 1);
    // The deletion goes down the whole tree a, b, c, so it reports 3 although a has a single
    // direct child.
    EXPECT_EQ(t.DeleteEntityTree(a, 1), 3);
    EXPECT_EQ(t.GetParent(b.Id), 0);
    EXPECT_EQ(t.GetChildren(a.Id, buffer, 4), 0);
    return 0;
  });
  server.logCheck.expect("the child does not exist");
  server.logCheck.expect("the parent does not exist");
  EXPECT_EQ(t.SetParent(999999, 1), -1);
  const RawEntity p = t.CreateLocalEntity(world);
  EXPECT_EQ(t.SetParent(p.Id, 999999), -1);
  // A scope entity in a tree is refused by the deletion and not counted.
  server.logCheck.expect("Scope entities are owned by the server.");
  loop([&] {
    const RawEntity scope = t.CreateLocalEntity(archetype(WellKnownArchetype::World));
    const RawEntity leaf = t.CreateLocalEntity(world);
    t.SetParent(scope.Id, p.Id);
    t.SetParent(leaf.Id, scope.Id);
    // The tree is p, scope, leaf. The scope entity survives, but the walk goes on below it, so p
    // and leaf make 2.
    EXPECT_EQ(t.DeleteEntityTree(p, 1), 2);
    EXPECT_EQ(t.IsEntityAlive(scope, 1), 1);
    return 0;
  });
  EXPECT_TRUE(server.logged("Cannot make entity 999999 a child of 1, the child does not exist"));
}

TEST_F(SlotFixture, DeletionMatchesRevisionsOnlyWhenAsked) {
  const auto world = modArchetype("Slots:Deleted", {metadata});
  const RawEntity e = t.CreateNetworkedEntity(world, 0, 0);
  ASSERT_NE(e.Id, 0);
  // Same id with a revision one higher, as a handle that does not match the living entity.
  const RawEntity stale{e.Id, static_cast<std::int16_t>(e.Revision + 1), 0};
  EXPECT_EQ(t.DeleteNetworkedEntity(stale, 1), 0);
  EXPECT_EQ(loop([&] { return t.IsEntityAlive(e, 1); }), 1);
  // With 0 as the second argument the revision is ignored and the id alone decides, so the stale
  // handle deletes the entity.
  EXPECT_EQ(t.DeleteNetworkedEntity(stale, 0), 1);
  EXPECT_EQ(loop([&] { return t.IsEntityAlive(e, 0); }), 0);
  // The entity is gone, so even a call that ignores revisions finds nothing to delete.
  EXPECT_EQ(t.DeleteNetworkedEntity(e, 0), 0);
}

TEST_F(SlotFixture, ScopeServices) {
  const AreaId area("Vale", false);
  const RawEntity areaScope = t.CreateAreaScopeEntity(area);
  ASSERT_NE(areaScope.Id, 0);
  server.logCheck.expect("Server-side mod scope entity call failed");
  // The refused creation failed inside the loop's queued call, which reports it too.
  server.logCheck.expect("Error executing pending action");
  server.expectCrossLayerSave();
  // An area has one scope entity; a second creation gives the zero entity and leaves the first in
  // place, as the lookup below shows.
  EXPECT_EQ(t.CreateAreaScopeEntity(area).Id, 0);
  EXPECT_TRUE(server.logged("Server-side mod scope entity call failed, the mod gets an exception instead"));
  RawEntity found{};
  EXPECT_EQ(t.TryGetAreaScopeEntity(area, &found), 1);
  EXPECT_EQ(found, areaScope);
  EXPECT_EQ(t.TryGetAreaScopeEntity(AreaId("Moor", false), &found), 0);
  // A miss also clears the out-record; found still held areaScope from the call before.
  EXPECT_EQ(found.Id, 0);

  const FullCellId cell(area, Api::Idents::CellId("Cell 1", false));
  const RawEntity cellScope = t.CreateCellScopeEntity(cell);
  ASSERT_NE(cellScope.Id, 0);
  RawEntity scope{};
  EXPECT_EQ(t.TryGetEntityScope(cellScope, &scope), 1) << "a cell scope lies in its area";
  EXPECT_EQ(scope, areaScope);
  // The last argument is the owner override; the metadata read further down must show this 3.
  const RawEntity inCell = t.CreateNetworkedCellEntity(archetype(WellKnownArchetype::World), cell, 1, 3);
  FullCellId out;
  EXPECT_EQ(t.TryGetEntityCell(inCell.Id, &out), 1);
  EXPECT_EQ(out, cell);
  const RawEntity inArea = t.CreateNetworkedAreaEntity(archetype(WellKnownArchetype::World), area, 0, 0);
  // Filled with garbage so that the comparison below fails unless the miss overwrites every byte
  // of the record.
  std::memset(static_cast<void*>(&out), 0x5a, sizeof out);
  EXPECT_EQ(t.TryGetEntityCell(inArea.Id, &out), 0);
  const FullCellId zero{};
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);
  const RawEntity free = t.CreateLocalEntity(archetype(WellKnownArchetype::World));
  // Preset to a real entity, so the zero id afterwards can only come from the call.
  scope = areaScope;
  EXPECT_EQ(t.TryGetEntityScope(free, &scope), 0);
  EXPECT_EQ(scope.Id, 0);
  // Owner override: the entity's owner is the override, else the server.
  EXPECT_EQ(loop([&] {
              MetadataComponent meta;
              server.world->Store().GetEntityStore().GetEntityById(inCell.Id).TryGetComponent(meta);
              return meta.Owner.value();
            }),
            3);
  server.logCheck.expect("but the area does not exist");
  // No scope entity was made for this area, so there is nothing to place the entity in and the
  // slot answers with id 0.
  EXPECT_EQ(t.CreateNetworkedAreaEntity(archetype(WellKnownArchetype::World), AreaId("Moor", false), 0, 0).Id, 0);
}

// ---- queries

struct Chunk {
  std::vector<RawEntity> entities;
  std::vector<Mp::ChunkComponent> comps;
  std::int32_t n = 0;
  std::int32_t count = 0;
  // Kept apart from comps, which is empty both for a null pointer and for zero columns.
  bool nullComps = false;
};
std::vector<Chunk>& chunks() {
  static std::vector<Chunk> c;
  return c;
}
// Copies the chunk so the tests can check it after the query has returned: entities holds count
// rows, comps holds n columns, one per requested component.
void collect(RawEntity* entities, Mp::ChunkComponent* comps, std::int32_t n, std::int32_t count) {
  Chunk c;
  c.entities.assign(entities, entities + count);
  // A query without components passes null here.
  if (comps) c.comps.assign(comps, comps + n);
  c.nullComps = comps == nullptr;
  c.n = n;
  c.count = count;
  chunks().push_back(std::move(c));
}
// One entry per callback: whether the entity pointer was set, and the count passed with it.
std::vector<std::pair<bool, std::int32_t>>& lists() {
  static std::vector<std::pair<bool, std::int32_t>> l;
  return l;
}
void collectList(RawEntity* entities, std::int32_t count) { lists().emplace_back(entities != nullptr, count); }
// Lets createInside reach the running test's table; set before the query and cleared at the end of
// that test.
SlotFixture* gSlots = nullptr;
RawEntity gMade{};
// Makes an entity while the query is still running and keeps the answer, so the test can see that
// it was refused.
void createInside(RawEntity*, Mp::ChunkComponent*, std::int32_t, std::int32_t) {
  gMade = gSlots->t.CreateLocalEntity(gSlots->server.world->CoreArchetype(WellKnownArchetype::World).Value);
}

TEST_F(SlotFixture, QueriesHandOutColumnsAndHeaps) {
  const auto both = modArchetype("Slots:Both", {metadata, zeta});
  const auto only = modArchetype("Slots:Only", {zeta});
  loop([&] {
    t.CreateLocalEntity(both);
    t.CreateLocalEntity(only);
    t.CreateLocalEntity(only);
    chunks().clear();
    // Columns come back in the order of the ids: comps[0] is metadata, comps[1] is zeta.
    std::int32_t ids[2] = {metadata, zeta};
    t.Query(ids, 2, &collect);
    EXPECT_EQ(chunks().size(), 1u) << "only archetypes holding both";
    if (chunks().size() == 1) {
      const auto& c = chunks()[0];
      // Ordinary components are handed out as a column pointer and heap-backed ones as a heap,
      // with the other field null.
      EXPECT_NE(c.comps[0].Pointer, nullptr);
      EXPECT_EQ(c.comps[0].Heap, nullptr);
      EXPECT_EQ(c.comps[1].Pointer, nullptr);
      EXPECT_NE(c.comps[1].Heap, nullptr);
      EXPECT_EQ(c.comps[1].Stride, 2);
    }
    chunks().clear();
    // Starting one further in asks for zeta alone, which both archetypes have: 1 row from the
    // first and 2 from the second.
    t.Query(ids + 1, 1, &collect);
    std::int32_t rows = 0;
    for (const auto& c : chunks()) {
      EXPECT_NE(c.comps[0].Heap, nullptr);
      rows += c.count;
    }
    EXPECT_EQ(rows, 3);
    chunks().clear();
    // Without required components every archetype matches, yet the callback only gets chunks that
    // hold rows.
    t.Query(nullptr, 0, &collect);
    EXPECT_FALSE(chunks().empty());
    for (const auto& c : chunks()) EXPECT_TRUE(c.nullComps && c.n == 0 && c.count > 0);
    // Bad counts call nothing.
    chunks().clear();
    t.Query(ids, -1, &collect);
    // ids has just two entries, so a count beyond the number of registered components has to be
    // refused before the array is read.
    t.Query(ids, registry->Count() + 1, &collect);
    EXPECT_TRUE(chunks().empty());
    return 0;
  });
}

TEST_F(SlotFixture, QueryInScopeListsLiveMembersWithTheComponents) {
  server.expectCrossLayerSave();
  const AreaId area("Vale", false);
  const RawEntity scope = t.CreateAreaScopeEntity(area);
  const auto withZeta = modArchetype("Slots:Member", {metadata, zeta});
  loop([&] {
    lists().clear();
    std::int32_t ids[1] = {zeta};
    t.QueryInScope(ids, 1, scope, &collectList);
    // A revision that does not match counts as no scope: the callback still runs, but with a null
    // pointer and 0.
    t.QueryInScope(ids, 1, RawEntity{scope.Id, static_cast<std::int16_t>(scope.Revision + 1), 0}, &collectList);
    t.QueryInScope(ids, -2, scope, &collectList);
    t.CreateLocalEntityInScope(withZeta, scope);
    t.CreateLocalEntityInScope(withZeta, scope);
    // This member lacks zeta, so the last query must list 2 of the 3 entities in the scope.
    t.CreateLocalEntityInScope(archetype(WellKnownArchetype::World), scope);
    t.QueryInScope(ids, 1, scope, &collectList);
    return 0;
  });
  // In order: a live scope without members gives a non-null pointer and 0, the stale scope and the
  // negative count give null and 0, and the filled scope gives 2. Unlike Query, a bad count still
  // calls back.
  EXPECT_EQ(lists(), (std::vector<std::pair<bool, std::int32_t>>{{true, 0}, {false, 0}, {false, 0}, {true, 2}}));
}

TEST_F(SlotFixture, AStructuralSlotInsideAQueryCallbackIsRefused) {
  gSlots = this;
  server.logCheck.expect("Server-side mod call \"CreateLocalEntity\" failed");
  loop([&] {
    std::int32_t ids[1] = {metadata};
    // Makes sure at least one entity carries metadata, so the query has a chunk to call back with.
    t.CreateLocalEntity(archetype(WellKnownArchetype::World));
    t.Query(ids, 1, &createInside);
    return 0;
  });
  EXPECT_EQ(gMade.Id, 0);
  gSlots = nullptr;
}

TEST_F(SlotFixture, ComponentAccessResults) {
  const auto world = archetype(WellKnownArchetype::World);
  loop([&] {
    const RawEntity e = t.CreateNetworkedEntity(world, 0, 0);
    Mp::ComponentSlot slot;
    std::memset(static_cast<void*>(&slot), 0x5a, sizeof slot);  // garbage the call must overwrite
    t.GetComponentSlot(e, 1, zeta, &slot);
    const Mp::ComponentSlot zero{};
    EXPECT_EQ(std::memcmp(&slot, &zero, sizeof slot), 0) << "no such component";
    t.GetComponentSlot(e, 1, metadata, &slot);
    EXPECT_NE(slot.Pointer, nullptr);
    // slot still holds the valid pointer from the call before, so null here shows that a stale
    // handle clears it.
    t.GetComponentSlot(RawEntity{e.Id, static_cast<std::int16_t>(e.Revision + 1), 0}, 1, metadata, &slot);
    EXPECT_EQ(slot.Pointer, nullptr) << "stale revision";

    std::uint8_t bytes[64] = {};
    const std::int32_t emptyScope = registry->GetId(typeOpsOf<EmptyScopeDeletionComponent>().fullName);
    // 2 is the answer for a component without an index key, here and in FindByIndex below. The
    // size passed is the registered one, so size is not the reason.
    EXPECT_EQ(t.SetComponent(e, 1, emptyScope, bytes, registry->Require(emptyScope).size), 2) << "no index key";
    EXPECT_EQ(t.SetComponent(e, 1, metadata, bytes, registry->Require(metadata).size + 1), 0) << "wrong size";
    // Starts out non-zero so that the check on Id proves a failed search clears it.
    RawEntity found{5, 5, 0};
    EXPECT_EQ(t.FindByIndex(zeta, bytes, 2, &found), 3);
    EXPECT_EQ(found.Id, 0);
    EXPECT_EQ(t.FindByIndex(emptyScope, bytes, 2, &found), 2);
    EXPECT_EQ(t.IsEntityAlive(e, 1), 1);
    EXPECT_EQ(t.IsEntityAlive(RawEntity{e.Id, static_cast<std::int16_t>(e.Revision + 1), 0}, 1), 0);
    // With 0 as the last argument only the id has to be alive, so the wrong revision passes.
    EXPECT_EQ(t.IsEntityAlive(RawEntity{e.Id, static_cast<std::int16_t>(e.Revision + 1), 0}, 0), 1);
    return 0;
  });
  // An unknown id: a neutral result and one Error line however often it comes.
  server.logCheck.expect("Server-side mod call \"GetComponentSlot\" failed");
  loop([&] {
    Mp::ComponentSlot slot;
    // 9999 is not a registered component. Three identical calls must leave one Error line, which
    // the count below checks.
    for (int i = 0; i < 3; ++i) t.GetComponentSlot(RawEntity{1, 0, 0}, 0, 9999, &slot);
    return 0;
  });
  const auto errors = server.lines(Core::LogLevel::Error);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& l) { return l.find("GetComponentSlot") != std::string::npos; }),
            1);
  EXPECT_EQ(t.GetComponentIdByName(text("No.Such.Component")), -1);
  server.logCheck.expect("Server-side mod call \"GetComponentIdByName\" failed");
}

TEST_F(SlotFixture, ArchetypeSlots) {
  server.logCheck.expect("is already registered as");
  server.logCheck.expect("A mod asked for the tag");
  server.logCheck.expect("NativeList is not created");
  const auto first = modArchetype("Slots:Chest", {zeta});
  const auto second = modArchetype("Slots:Chest", {zeta});
  // A taken name does not fail the registration: the second archetype gets its own id and goes
  // without the name.
  EXPECT_NE(first, second);
  EXPECT_TRUE(server.logged("Mod archetype name '\"Slots:Chest\"' is already registered as " + std::to_string(first) +
                            "; registering it unnamed"));
  const auto unnamed = modArchetype("", {});
  // An empty name and an empty component list are both accepted; 255 would mean failure.
  EXPECT_NE(unnamed, 255);
  loop([&] {
    EXPECT_EQ(t.ResolveArchetype(text("Halyard.SDK.Archetypes.Core.Player")), archetype(WellKnownArchetype::Player));
    EXPECT_EQ(t.ResolveArchetype(text("Slots:Chest")), -1) << "mods' own archetypes are not shapes";
    EXPECT_EQ(t.AddArchetypeTag(first, text("ScopeEntityTag")), 0) << "a short name is not a full name";
    // This list was never created, which is different from an empty one, so the slot refuses it.
    EXPECT_EQ(t.RegisterArchetype(text("Slots:Never"), NativeList<std::int32_t>{}), 255);
    return 0;
  });
}

// Id 255 is the slot's failure answer: the world's ids up to 254 go to mods, the registration that
// would take 255 is refused and leaves the store as it was.
TEST_F(SlotFixture, TheArchetypeThatWouldTakeId255IsRefused) {
  server.logCheck.expect("A mod archetype would take id 255");
  loop([&] {
    auto& store = server.world->Store();
    NativeList<std::int32_t> none(4, NativeList<std::int32_t>::AllocatorKind::Cpp);
    std::uint8_t last = 0;
    while (store.RegisteredArchetypeCount() < 255) last = t.RegisterArchetype(text(""), none);
    // Ids start at 0, so the archetype that brings the count from 254 to 255 has id 254, the last
    // one that can be told from the failure answer.
    EXPECT_EQ(last, 254);
    EXPECT_EQ(t.RegisterArchetype(text("Slots:Full"), none), 255);
    // Tried with and without a name, as the limit applies to both.
    EXPECT_EQ(t.RegisterArchetype(text(""), none), 255);
    none.Dispose();
    EXPECT_EQ(store.RegisteredArchetypeCount(), 255);
    ArchetypeId id;
    // The refused registration must not leave its name behind pointing at an archetype that does
    // not exist.
    EXPECT_FALSE(store.TryGetArchetypeId("Slots:Full", id));
    return 0;
  });
  EXPECT_TRUE(server.logged("Server-side mod call \"RegisterArchetype\" failed"));
}

TEST_F(SlotFixture, InternedStringSlots) {
  loop([&] {
    NativeString256 value = text("Lantern");
    std::uint32_t id = 0;
    EXPECT_EQ(t.TryGetInternedId(&value, &id), 1);
    NativeString256 back;
    EXPECT_EQ(t.TryResolveInternedId(id, &back), 1);
    EXPECT_EQ(back, value);
    // An id well past the one just handed out. back still holds the text from the call before, so
    // the next check shows that a miss empties it.
    EXPECT_EQ(t.TryResolveInternedId(id + 1000, &back), 0);
    EXPECT_EQ(back, NativeString256{});
    return 0;
  });
}

// Does nothing; only its address matters, as part of the key a registration is stored under.
void rpcHandler(Mp::NativeServerEventHeader, std::uint8_t*, std::int32_t) {}

TEST_F(SlotFixture, RpcHandlersAreKeyedByCodeAndHandler) {
  t.AddServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(150), &rpcHandler);
  // The same function under a second code is a separate registration, so removing it from 150 must
  // leave 151 in place.
  t.AddServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(151), &rpcHandler);
  t.RemoveServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(150), &rpcHandler);
  t.RemoveServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(151), &rpcHandler);
  // Has to come before the repeated removal below, which logs exactly this text.
  EXPECT_FALSE(server.logged("not registered")) << "each code keeps its own registration";
  server.logCheck.expect("Attempted to remove a server RPC handler that was not registered");
  t.RemoveServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(151), &rpcHandler);
  EXPECT_TRUE(server.logged("Attempted to remove a server RPC handler that was not registered"));
  server.logCheck.expect("Event code must be between");
  // 150 was accepted above, so 149 is the first code below the allowed range.
  t.AddServerRpcMessageHandler(static_cast<Mp::RelayMessageCode>(149), &rpcHandler);
  EXPECT_TRUE(server.logged("Event code must be between MinServerRpcEvent and MaxServerRpcEvent"));
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Testing
