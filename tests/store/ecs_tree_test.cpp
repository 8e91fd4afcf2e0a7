// The entity tree (parents, ordered children, cycle refusal, events) and entity scripts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/store/ecs/entity_scripts.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Two separate classes, because an entity holds one script per class: a second DoorScript replaces
// the first, while a LampScript is added beside it.
struct DoorScript : Script {};
struct LampScript : Script {};

// The installed schema is shared by the whole process, so the cached one is reused just while it
// is still the installed one. After another schema has taken its place the pointer may be stale;
// it is compared here, not dereferenced, and the schema is built again.
const EntitySchema& useTreeSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterComponent<Health>();
  registrar.RegisterScript<DoorScript>();
  registrar.RegisterScript<LampScript>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

// The tree tests need their own schema because the shared one registers no script classes.
struct TreeSchemaFirst {
  TreeSchemaFirst() { useTreeSchema(); }
};

struct TreeTest : ::testing::Test {
  TreeSchemaFirst schemaFirst;
  EntityStore store;
  std::vector<std::string> events;

  // Listens from the start, so the setup calls of a test are recorded too. Tests that compare
  // exact events clear the list after their setup.
  TreeTest() {
    store.OnChildEntitiesChanged().Add([this](const ChildEntitiesChanged& e) { events.push_back(e.ToString()); });
  }
  // Copies the ids out, so the result does not depend on the store's own child list, which later
  // tree calls may change.
  std::vector<int32_t> children(const Entity& e) {
    const auto ids = store.GetChildIds(e.Id);
    return {ids.begin(), ids.end()};
  }
};

TEST_F(TreeTest, AddMoveAndRemoveChildrenWithEvents) {
  // A new store hands out ids from 1 in creation order, so a is 1, b is 2 and c1 to c3 are 3 to 5.
  // The event texts below rely on this.
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c1 = store.CreateEntity();
  Entity c2 = store.CreateEntity();
  Entity c3 = store.CreateEntity();
  // AddChild returns the index the child got in its parent's list.
  EXPECT_EQ(a.AddChild(c1), 0);
  EXPECT_EQ(a.AddChild(c2), 1);
  EXPECT_EQ(a.AddChild(c3), 2);
  EXPECT_TRUE(a.HasComponent<TreeNode>());
  EXPECT_EQ(a.AddChild(c2), -1);  // already its child: nothing, no event
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(a.RemoveChild(c2));  // order of the others kept
  EXPECT_EQ(children(a), (std::vector<int32_t>{c1.Id, c3.Id}));
  // c1 belongs to a, so b has nothing to remove, and c1 stays where it is.
  EXPECT_FALSE(b.RemoveChild(c1));
  events.clear();
  // Removing c2 moved c3 (id 5) down from index 2 to 1 in a's list, hence Child[1] in the first
  // event. In b it is the first child, hence Child[0].
  EXPECT_EQ(b.AddChild(c3), 0);  // moved: Remove from a, then Add to b
  EXPECT_EQ(events, (std::vector<std::string>{
                        "entity: 1 - event > Remove Child[1] = 5",
                        "entity: 2 - event > Add Child[0] = 5",
                    }));
  EXPECT_EQ(c3.Parent(), b);
  EXPECT_EQ(children(a), (std::vector<int32_t>{c1.Id}));
  a.RemoveChild(c1);
  TreeNode node;
  EXPECT_TRUE(a.TryGetTreeNode(node));  // an empty TreeNode stays
  EXPECT_EQ(node.ChildCount(), 0);
}

TEST_F(TreeTest, CyclesAreRefusedWithTheChainAndChangeNothing) {
  Entity e1 = store.CreateEntity();
  Entity e2 = store.CreateEntity();
  Entity e3 = store.CreateEntity();
  e1.AddChild(e2);
  e2.AddChild(e3);
  events.clear();
  // The tree is 1 above 2 above 3. The message starts at the intended parent, climbs to the
  // intended child and then names the parent again: putting 1 under 3 gives 3 -> 2 -> 1 -> 3. An
  // entity put under itself gives the shortest chain, 2 -> 2.
  const struct {
    Entity parent, child;
    const char* message;
  } cases[] = {
      {e3, e1, "operation would cause a cycle: 3 -> 2 -> 1 -> 3"},
      {e2, e1, "operation would cause a cycle: 2 -> 1 -> 2"},
      {e2, e2, "operation would cause a cycle: 2 -> 2"},
  };
  for (const auto& c : cases) {
    try {
      c.parent.AddChild(c.child);
      ADD_FAILURE() << c.message;
    } catch (const Halyard::InvalidOperationException& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The check comes before any change, so there is no event, e2 keeps its child and e1 is still
  // without a parent.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(children(e2), std::vector<int32_t>{e3.Id});
  EXPECT_EQ(e1.Parent(), Entity());
}

TEST_F(TreeTest, DeletionDetachesChildrenAndLeavesTheParent) {
  Entity root = store.CreateEntity();
  Entity mid = store.CreateEntity();
  Entity leaf1 = store.CreateEntity();
  Entity leaf2 = store.CreateEntity();
  root.AddChild(mid);
  mid.AddChild(leaf1);
  mid.AddChild(leaf2);
  events.clear();
  // Deleting an entity does not delete its subtree: the leaves live on without a parent.
  mid.DeleteEntity();
  EXPECT_TRUE(leaf1.IsAlive() && leaf2.IsAlive());
  EXPECT_EQ(leaf1.Parent(), Entity());
  EXPECT_EQ(leaf2.Parent(), Entity());
  EXPECT_TRUE(children(root).empty());
  // Just the removal from root is reported. The two leaves lose their parent without an event of
  // their own.
  EXPECT_EQ(events, std::vector<std::string>{"entity: 1 - event > Remove Child[0] = 2"});
  root.AddChild(leaf1);  // the former children are ordinary roots now
  EXPECT_EQ(children(root), std::vector<int32_t>{leaf1.Id});
}

TEST_F(TreeTest, EntityLevelArgumentErrors) {
  Entity parent = store.CreateEntity();
  Entity dead = store.CreateEntity();
  dead.DeleteEntity();
  EntityStore other;
  Entity foreign = other.CreateEntity();
  try {
    // A dead entity passed as the child is an argument error that names the parameter. A dead
    // handle the call is made on is a NullReferenceException instead, as checked below.
    parent.AddChild(dead);
    ADD_FAILURE();
  } catch (const Halyard::ArgumentException& error) {
    EXPECT_EQ(error.paramName(), "entity");
  }
  EXPECT_THROW(dead.AddChild(parent), NullReferenceException);
  EXPECT_THROW(parent.AddChild(foreign), Halyard::ArgumentException);
}

// The store's own tree calls take bare ids or handles; a dead end must change nothing (before,
// a dead parent id got a TreeNode added to a null archetype).
TEST_F(TreeTest, StoreLevelCallsRefuseDeadEntitiesAndChangeNothing) {
  Entity parent = store.CreateEntity();
  Entity child = store.CreateEntity();
  Entity dead = store.CreateEntity();
  dead.DeleteEntity();
  EntityStore other;
  // First entity of its store, so it has id 1, the same as `parent`. The id alone would find a
  // live entity here; the handle's store has to be compared as well.
  Entity foreign = other.CreateEntity();
  // Returns what(), which includes the parameter suffix. That suffix tells a bad child from a bad
  // parent in the expected texts. Catching std::exception lets one table cover several exception
  // types.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // The dead entity was created third, so its id is 3. The other ids cover a number not handed
  // out, one beyond the node table, zero and a negative one.
  const std::vector<Case> cases = {
      {"dead parent id", [&] { store.AddChild(dead.Id, child.Id); }, "entity is null. id: 3"},
      {"parent id never used", [&] { store.AddChild(90, child.Id); }, "entity is null. id: 90"},
      {"parent id beyond the nodes", [&] { store.AddChild(5000, child.Id); }, "entity is null. id: 5000"},
      {"parent id 0", [&] { store.AddChild(0, child.Id); }, "entity is null. id: 0"},
      {"dead child id", [&] { store.AddChild(parent.Id, dead.Id); }, "entity is null. id: 3 (Parameter 'entity')"},
      {"child id beyond the nodes", [&] { store.AddChild(parent.Id, -4); },
       "entity is null. id: -4 (Parameter 'entity')"},
      {"tree node of a dead entity", [&] { store.GetTreeNodeRef(dead); }, "entity is null. id: 3"},
      {"tree node of a null handle", [&] { store.GetTreeNodeRef(Entity()); }, "entity is null. id: 0"},
      {"tree node of another store's entity", [&] { store.GetTreeNodeRef(foreign); },
       "entity is owned by a different store (Parameter 'entity')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(c.call), c.error);
  }
  // Checked after the whole table: no event, the same two live entities and a child still without
  // a parent.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(child.Parent(), Entity());
  EXPECT_FALSE(dead.IsAlive());
  EXPECT_EQ(store.AddChild(parent.Id, child.Id), 0);  // live ends still work
  EXPECT_EQ(store.GetTreeNodeRef(parent).childIds.count, 1);
}

TEST_F(TreeTest, ScriptsAddReplaceRemoveAndEntryCompaction) {
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c = store.CreateEntity();
  StoreExtension& extension = store.Extension();
  std::vector<std::string> changes;
  extension.OnScriptAdded().Add([&](const ScriptChanged& e) {
    changes.push_back(std::string(ToString(e.action)) + (e.oldScript ? " old" : ""));
  });
  auto door = std::make_shared<DoorScript>();
  EXPECT_EQ(EntityScriptUtils::AddScript(a, door), nullptr);
  EXPECT_EQ(door->GetEntity(), a);
  EXPECT_EQ(EntityScriptUtils::AddScript(a, std::make_shared<LampScript>()), nullptr);
  auto door2 = std::make_shared<DoorScript>();
  // The caller gets the replaced script back, with its link to the entity already cleared.
  EXPECT_EQ(EntityScriptUtils::AddScript(a, door2), door);  // same class: replaced and detached
  EXPECT_EQ(door->GetEntity(), Entity());
  // The action tells whether the entity had scripts before, not whether the class was new. The
  // first script gives Add, the lamp gives Replace without an old script, and door2 gives Replace
  // with the old door.
  EXPECT_EQ(changes, (std::vector<std::string>{"Add", "Replace", "Replace old"}));
  EXPECT_EQ(EntityScriptUtils::GetScripts(a).ToString(), "id: 1  [*DoorScript, *LampScript]");

  EntityScriptUtils::AddScript(b, std::make_shared<LampScript>());
  EntityScriptUtils::AddScript(c, std::make_shared<DoorScript>());
  // The count is one more than the number of entities with scripts, since entries start at index
  // 1: a, b and c give 4, and it drops to 2 when c alone is left. It does not count scripts; a has
  // two of them in one entry.
  EXPECT_EQ(extension.EntityScriptCount(), 4);
  // Removing b's last script moves the last entry (c) into its slot.
  EXPECT_NE(EntityScriptUtils::RemoveScript<LampScript>(b), nullptr);
  EXPECT_EQ(extension.EntityScriptCount(), 3);
  EXPECT_EQ(extension.EntryIndexOf(c.Id), 2);
  EXPECT_EQ(extension.Entry(2).ToString(), "id: 3  [*DoorScript]");
  EXPECT_EQ(extension.Entry(3).ToString(), "unused");
  // c has a door but no lamp, so nothing is removed and null comes back.
  EXPECT_EQ(EntityScriptUtils::RemoveScript<LampScript>(c), nullptr);

  // Deleting an entity drops its entry and moves later entries down, without events.
  a.DeleteEntity();
  // The test still holds door2, but the script no longer points to the deleted entity.
  EXPECT_EQ(door2->GetEntity(), Entity());
  EXPECT_EQ(extension.EntityScriptCount(), 2);
  EXPECT_EQ(extension.EntryIndexOf(c.Id), 1);
  // Looking up by entity must follow the entry to its new index: c went from 3 to 2 and now to 1.
  EXPECT_NE(EntityScriptUtils::GetScript<DoorScript>(c), nullptr);
}

}  // namespace
}  // namespace EcsTest
