// Systems: tree errors, ids, per-store queries and buffers, update order with playback after the
// group's systems, disabled systems and perf values.
#include <gtest/gtest.h>

#include "server/store/ecs/systems/query_system.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Counts its Health entities; deletes those with value 0 through the group's buffer.
class ReaperSystem : public QuerySystem<Health> {
 public:
  // Must be set before the first update, since OnUpdate writes through it without a check;
  // SystemsTest::make does this.
  std::vector<std::string>* log = nullptr;
  void OnUpdate() override {
    int count = 0;
    // Buffer() records the deletion instead of doing it, so the set of entities stays as it is
    // while the query walks it and the count includes entities queued for deletion.
    Query().ForEachEntity([&](Health& health, Entity entity) {
      ++count;
      if (health.value == 0) Buffer().DeleteEntity(entity.Id);
    });
    // OnUpdate runs once per store, so a root with two stores yields two lines for one update.
    log->push_back(Name() + " saw " + std::to_string(count));
  }
};

class CounterSystem : public QuerySystem<Health, Mana> {
 public:
  std::vector<std::string>* log = nullptr;
  void OnUpdate() override { log->push_back(Name() + " saw " + std::to_string(Query().GetEntityCount())); }
};

struct SystemsTest : ::testing::Test {
  SchemaFirst schemaFirst;
  EntityStore store;
  // Shared by the systems from make(), so the order of its lines is the order in which the systems
  // ran, across stores and groups.
  std::vector<std::string> log;

  // S needs a public `log` pointer. The system keeps a plain pointer into the fixture, so it must
  // not be updated after the fixture is gone.
  template <class S>
  std::shared_ptr<S> make() {
    auto system = std::make_shared<S>();
    system->log = &log;
    return system;
  }
};

TEST_F(SystemsTest, TreeErrorsLeaveTheTreeUnchanged) {
  SystemRoot root;
  auto a = std::make_shared<SystemGroup>("A");
  auto b = std::make_shared<SystemGroup>("B");
  auto system = make<ReaperSystem>();
  root.Add(a);
  a->Add(system);
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { b->Add(system); }, "system already added to Group 'A'"},
      {[&] { b->Add(std::make_shared<SystemRoot>()); }, "SystemRoot must not be a child system"},
      {[&] { b->Remove(system); }, "system not child of Group 'B'"},
      {[&] { SystemGroup empty(""); }, "group name must not be null or empty"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached when the call returned without throwing. It records the failure and goes on, so
      // the remaining rows still run.
      ADD_FAILURE() << c.message;
    } catch (const Halyard::ArgumentException& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  EXPECT_THROW(b->Add(nullptr), Halyard::ArgumentNullException);
  EXPECT_THROW(root.AddStore(nullptr), Halyard::ArgumentNullException);
  // The refused b->Add must not have moved the system: it still hangs under a, and b is still
  // empty.
  EXPECT_EQ(system->ParentGroup(), a.get());
  EXPECT_EQ(b->ChildSystems().size(), 0u);
  // The text counts direct children. The root reports 1 for a and leaves out the system inside a.
  EXPECT_EQ(root.ToString(), "'Systems' Root - child systems: 1");
  EXPECT_EQ(a->ToString(), "'A' Group - child systems: 1");
  EXPECT_EQ(system->ToString(), "ReaperSystem - [Health]");
  EXPECT_EQ(make<CounterSystem>()->ToString(), "CounterSystem - [Health, Mana]");
}

TEST_F(SystemsTest, AttachingASubtreeGivesIdsQueriesAndBuffersPerStore) {
  SystemRoot root;
  root.AddStore(&store);
  std::vector<std::string> changes;
  root.OnSystemChanged().Add([&](const SystemChanged& e) {
    changes.push_back((e.action == SystemChangedAction::Add ? "+" : "-") + e.system->Name());
  });
  auto group = std::make_shared<SystemGroup>("Game");
  auto inner = std::make_shared<SystemGroup>("Inner");
  auto reaper = make<ReaperSystem>();
  auto counter = make<CounterSystem>();
  group->Add(reaper);
  group->Add(inner);
  inner->Add(counter);
  EXPECT_EQ(reaper->Id(), 0);  // not under a root yet
  root.Add(group);
  // Attaching the subtree numbers it depth first in child order: Game 1, its first child reaper 2,
  // then Inner 3, and Inner's child counter 4.
  EXPECT_EQ(group->Id(), 1);
  EXPECT_EQ(reaper->Id(), 2);
  EXPECT_EQ(inner->Id(), 3);
  EXPECT_EQ(counter->Id(), 4);
  EXPECT_EQ(root.GetSystemById(4), counter.get());
  EXPECT_EQ(reaper->Queries().size(), 1u);
  EXPECT_EQ(inner->CommandBuffers().size(), 1u);

  EntityStore second;
  // A store added after the systems reaches the ones already attached, so queries and buffers grow
  // from one to two.
  root.AddStore(&second);
  EXPECT_EQ(counter->Queries().size(), 2u);
  EXPECT_EQ(group->CommandBuffers().size(), 2u);

  // Removing Inner detaches what lies below it too: counter loses its root, its id lookup and its
  // queries, though it stays a child of Inner.
  group->Remove(inner);
  EXPECT_EQ(counter->SystemRoot(), nullptr);
  EXPECT_EQ(root.GetSystemById(4), nullptr);
  EXPECT_TRUE(counter->Queries().empty());
  EXPECT_TRUE(inner->CommandBuffers().empty());
  // An event is raised for the top of the moved subtree. "+Game" stands for four systems, and the
  // Add calls made before Game had a root are not reported here.
  EXPECT_EQ(changes, (std::vector<std::string>{"+Game", "-Inner"}));
  group->Add(inner);  // ids kept when free
  EXPECT_EQ(counter->Id(), 4);
}

TEST_F(SystemsTest, GroupPlaysItsBuffersBackAfterAllItsSystemsRanOncePerStore) {
  EntityStore second;
  SystemRoot root;
  root.AddStore(&store);
  root.AddStore(&second);
  auto reaper = make<ReaperSystem>();
  auto counter = make<CounterSystem>();
  root.Add(reaper);
  root.Add(counter);
  for (EntityStore* s : {&store, &second}) {
    s->rentBatch().Add(Health{0}).Add(Mana{1}).CreateEntity();
    s->rentBatch().Add(Health{5}).Add(Mana{1}).CreateEntity();
  }
  // Has no Mana, so in the second store the reaper sees 3 entities while the counter, which needs
  // both components, sees 2.
  second.rentBatch().Add(Health{0}).CreateEntity();
  // Each system goes through both stores before the next system starts, and playback follows the
  // last one.
  root.Update({0.1f, 0.1f});
  // The counter still sees the entities the reaper queued for deletion.
  EXPECT_EQ(log, (std::vector<std::string>{"ReaperSystem saw 2", "ReaperSystem saw 3", "CounterSystem saw 2",
                                           "CounterSystem saw 2"}));
  // The first store had 2 entities and lost 1, the second had 3 and lost 2; the one with Health 5
  // remains in each.
  EXPECT_EQ(store.Count(), 1);
  EXPECT_EQ(second.Count(), 1);
  EXPECT_FLOAT_EQ(reaper->Tick().deltaTime, 0.1f);
}

TEST_F(SystemsTest, CommandsRecordedOutsideTheUpdateAreDropped) {
  SystemRoot root;
  root.AddStore(&store);
  Entity e = store.CreateEntity();
  // Recorded between updates, so Update discards it instead of playing it back, and the entity
  // survives.
  root.CommandBuffers()[0]->DeleteEntity(e.Id);
  root.Update({});
  EXPECT_TRUE(e.IsAlive());
}

TEST_F(SystemsTest, DisabledSystemsAreSkippedAndMarkedWhenPerfIsMonitored) {
  SystemRoot root;
  root.AddStore(&store);
  root.MonitorPerf = true;
  auto group = std::make_shared<SystemGroup>("G");
  group->MonitorPerf = true;
  auto reaper = make<ReaperSystem>();
  auto counter = make<CounterSystem>();
  group->Add(reaper);
  root.Add(group);
  root.Add(counter);
  root.Update({});
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(counter->UpdateCount(), 1);
  // A run may be too short to measure, so 0 is a valid result; -1 is the mark for a skipped
  // system.
  EXPECT_GE(counter->LastTicks(), 0);
  // The reaper itself stays enabled. It is skipped because its group is, and the -1 mark is passed
  // down to it as well.
  group->SetEnabled(false);
  counter->SetEnabled(false);
  log.clear();
  root.Update({});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(counter->LastTicks(), -1);
  EXPECT_EQ(group->LastTicks(), -1);
  EXPECT_EQ(reaper->LastTicks(), -1);
  // The root still counts the second update, although both of its children were skipped.
  EXPECT_EQ(root.UpdateCount(), 2);
}

}  // namespace
}  // namespace EcsTest
