// Command-buffer playback of entity creation, component, script and child commands: resulting
// store state and the events raised, in order; commands on entities deleted before playback;
// playback after a system group's systems.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/entity_scripts.hpp"
#include "server/store/ecs/systems/query_system.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Commands are recorded into a buffer and played back, then the text form of each entity and the
// ordered event list are compared with literal expectations. World supplies a store with three
// entities and turns its events into strings; the table tests build a new World for each case so
// that ids and events start out the same. Events come out as entity commands, scripts, children,
// tags and then components, yet tag and component changes are already in the store when a later
// script or child command fails. The final test drives the group's buffer through a SystemRoot,
// where playback follows the systems.
struct DoorScript : Script {};
struct LampScript : Script {};
struct StrayScript : Script {};  // never registered

const EntitySchema& usePlaybackSchema() {
  static const EntitySchema* ours = nullptr;
  // The schema holder is shared by the whole process. If another test has installed its own schema
  // since, the pointers differ and this one is built again; otherwise the existing schema is
  // reused.
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterIndexedComponentStruct<NetId, int32_t>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterComponent<Mana>();
  registrar.RegisterTag<TagA>();
  registrar.RegisterTag<TagB>();
  registrar.RegisterScript<DoorScript>();
  registrar.RegisterScript<LampScript>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

// Turns the schema setup into a constructor, so that it can run as the first member of World,
// before the store is constructed.
struct PlaybackSchemaFirst {
  PlaybackSchemaFirst() { usePlaybackSchema(); }
};


// Entities 1 [Health 1], 2 [], 3 [Health 3, #TagA]; every store event goes to `events`.
struct World {
  PlaybackSchemaFirst schemaFirst;
  EntityStore store;
  std::vector<std::string> events;

  World() {
    store.CreateEntity().AddComponent(Health{1});
    store.CreateEntity();
    const Entity third = store.CreateEntity();
    third.AddComponent(Health{3});
    third.AddTag<TagA>();
    // Subscribing last keeps the setup out of the list, so `events` starts empty in each test.
    subscribe();
  }

  // The handlers capture `this`, so a World must stay at its address for as long as its store can
  // raise events. They all append to one list, which lets the tests compare the order between
  // different kinds of event.
  void subscribe() {
    store.OnEntityCreate().Add([this](const EntityCreate& e) { events.push_back(e.ToString()); });
    store.OnEntityDelete().Add([this](const EntityDelete& e) { events.push_back(e.ToString()); });
    store.OnTagsChanged().Add([this](const TagsChanged& e) { events.push_back(e.ToString()); });
    auto component = [this](const ComponentChanged& e) {
      std::string text = e.ToString();
      // The index is tested first so that the old value is read as Health only for Health events.
      // Replacing Health{1} ends the text with " old=1"; an event without an old value gets no
      // suffix.
      if (e.structIndex == StructInfo<Health>::Index() && e.OldComponent<Health>()) {
        text += " old=" + std::to_string(e.OldComponent<Health>()->value);
      }
      events.push_back(text);
    };
    store.OnComponentAdded().Add(component);
    store.OnComponentRemoved().Add(component);
    auto script = [this](const ScriptChanged& e) {
      events.push_back("entity: " + std::to_string(e.entity.Id) + " - event > " + ToString(e.action) + " " +
                       e.scriptType->ToString());
    };
    store.Extension().OnScriptAdded().Add(script);
    store.Extension().OnScriptRemoved().Add(script);
    store.OnChildEntitiesChanged().Add([this](const ChildEntitiesChanged& e) { events.push_back(e.ToString()); });
  }

  // Adds the values and children that the entity's own text leaves out, as in "id: 2  [TreeNode]
  // children=3". An id with no live entity gives "dead" instead of an error, so the expectations
  // can also cover ids that were deleted or never created.
  std::string describe(int32_t id) {
    Entity e;
    if (!store.TryGetEntityById(id, e)) return "id: " + std::to_string(id) + "  dead";
    std::string text = e.ToString();
    Health health;
    if (e.TryGetComponent(health)) text += " hp=" + std::to_string(health.value);
    Mana mana;
    if (e.TryGetComponent(mana)) text += " mana=" + std::to_string(mana.value);
    const auto children = store.GetChildIds(id);
    if (!children.empty()) {
      text += " children=";
      for (const int32_t child : children) text += std::to_string(child) + ",";
      // Drops the trailing comma, so children 2 and 3 read "2,3". The list is known to be
      // non-empty here, so there is a comma to drop.
      text.pop_back();
    }
    return text;  // the text form lists the entity's scripts after its tags
  }
  std::vector<std::string> describeAll(int32_t maxId) {
    std::vector<std::string> all;
    // Ids start at 1 and maxId is included, so all[0] describes entity 1.
    for (int32_t id = 1; id <= maxId; ++id) all.push_back(describe(id));
    return all;
  }
};

// Tests with a single scenario use the inherited store and events directly; the table tests leave
// these alone and build their own World for each case.
struct PlaybackTest : ::testing::Test, World {};

TEST_F(PlaybackTest, RecordedSequencesGiveTheirStateAndEventsInPlaybackOrder) {
  auto door = std::make_shared<DoorScript>();
  // A second instance of the same class, so that adding it replaces the first one on the entity.
  auto door2 = std::make_shared<DoorScript>();
  auto lamp = std::make_shared<LampScript>();
  struct Case {
    const char* what;
    std::function<void(CommandBuffer&)> record;
    std::vector<std::string> state;  // entities 1 to 4
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a created entity is configured by later commands of the same buffer",
       [](CommandBuffer& b) {
         // The id is handed out while recording, before playback creates the entity, so later
         // commands can already refer to it. It is 4, the next id after World's three.
         const int32_t id = b.CreateEntity();
         b.AddComponent(id, Health{7});
         b.AddTag<TagA>(id);
         // Recorded last, but its events come before those of the tag and the component.
         b.AddChild(1, id);
       },
       {"id: 1  [TreeNode, Health] hp=1 children=4", "id: 2  []", "id: 3  [Health, #TagA] hp=3",
        "id: 4  [Health, #TagA] hp=7"},
       {"entity: 4 - event > EntityCreate", "entity: 1 - event > Add Component: [TreeNode]",
        "entity: 1 - event > Add Child[0] = 4", "entity: 4 - event > Add Tags: [#TagA]",
        "entity: 4 - event > Add Component: [Health]"}},
      {"component commands fold per entity: the last one decides, no-ops raise nothing",
       [](CommandBuffer& b) {
         b.AddComponent(1, Health{9});  // update
         b.RemoveComponent<Health>(3);
         b.AddComponent(2, Mana{5});
         b.RemoveComponent<Mana>(2);  // added and removed again: nothing
         b.AddComponent(1, Mana{1});
         b.AddComponent(1, Mana{2});     // the later value wins, one event
         b.RemoveComponent<Health>(2);  // never had it
       },
       {"id: 1  [Health, Mana] hp=9 mana=2", "id: 2  []", "id: 3  [#TagA]", "id: 4  dead"},
       {"entity: 1 - event > Update Component: [Health] old=1", "entity: 3 - event > Remove Component: [Health] old=3",
        "entity: 1 - event > Add Component: [Mana]"}},
      {"removing and re-adding a present component is an update",
       [](CommandBuffer& b) {
         // The pair folds into one write over the value that was there before playback, so a
         // single Update with old=1 is raised and no Remove.
         b.RemoveComponent<Health>(1);
         b.AddComponent(1, Health{4});
       },
       {"id: 1  [Health] hp=4", "id: 2  []", "id: 3  [Health, #TagA] hp=3", "id: 4  dead"},
       {"entity: 1 - event > Update Component: [Health] old=1"}},
      {"script commands add, replace and remove in recording order",
       [&](CommandBuffer& b) {
         b.AddScript(1, door);
         // This class is new to entity 1, but its event still reads Replace because the entity
         // already has a script. Only the first script on an entity is reported as Add.
         b.AddScript(1, lamp);
         b.AddScript(1, door2);
         b.RemoveScript<LampScript>(1);
         b.RemoveScript<LampScript>(2);  // no scripts: nothing
       },
       {"id: 1  [Health, *DoorScript] hp=1", "id: 2  []", "id: 3  [Health, #TagA] hp=3", "id: 4  dead"},
       {"entity: 1 - event > Add Script: [*DoorScript]", "entity: 1 - event > Replace Script: [*LampScript]",
        "entity: 1 - event > Replace Script: [*DoorScript]", "entity: 1 - event > Remove Script: [*LampScript]"}},
      {"child commands add, move and remove; removing from a non-parent does nothing",
       [](CommandBuffer& b) {
         b.AddChild(1, 2);
         b.AddChild(1, 3);
         // Moving 3 raises Remove Child[1] on its old parent before the new parent gains its
         // TreeNode and Add Child[0].
         b.AddChild(2, 3);
         // Entity 1 has no children left after this, but it keeps its TreeNode component.
         b.RemoveChild(1, 2);
         b.RemoveChild(1, 3);
       },
       {"id: 1  [TreeNode, Health] hp=1", "id: 2  [TreeNode] children=3", "id: 3  [Health, #TagA] hp=3",
        "id: 4  dead"},
       {"entity: 1 - event > Add Component: [TreeNode]", "entity: 1 - event > Add Child[0] = 2",
        "entity: 1 - event > Add Child[1] = 3", "entity: 1 - event > Remove Child[1] = 3",
        "entity: 2 - event > Add Component: [TreeNode]", "entity: 2 - event > Add Child[0] = 3",
        "entity: 1 - event > Remove Child[0] = 2"}},
      {"kinds play in fixed steps whatever the recording order",
       [&](CommandBuffer& b) {
         // The recording runs almost opposite to the expected events: the deletion, recorded last,
         // comes first, and the child link, recorded first, comes after the script.
         b.AddChild(2, 1);
         b.AddScript(2, lamp);
         b.AddComponent(2, Mana{6});
         b.AddTag<TagB>(2);
         b.DeleteEntity(3);
       },
       {"id: 1  [Health] hp=1", "id: 2  [TreeNode, Mana, #TagB, *LampScript] mana=6 children=1",
        "id: 3  dead", "id: 4  dead"},
       {"entity: 3 - event > EntityDelete", "entity: 2 - event > Add Script: [*LampScript]",
        "entity: 2 - event > Add Component: [TreeNode]", "entity: 2 - event > Add Child[0] = 1",
        "entity: 2 - event > Add Tags: [#TagB]", "entity: 2 - event > Add Component: [Mana]"}},
      {"a tag added and removed again moves nothing with the component",
       [](CommandBuffer& b) {
         // The two tag commands cancel out, leaving a move that adds only Mana and raises a single
         // event.
         b.AddTag<TagB>(1);
         b.RemoveTag<TagB>(1);
         b.AddComponent(1, Mana{1});
       },
       {"id: 1  [Health, Mana] hp=1 mana=1", "id: 2  []", "id: 3  [Health, #TagA] hp=3", "id: 4  dead"},
       {"entity: 1 - event > Add Component: [Mana]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World fresh;  // every case starts from the same three entities
    CommandBuffer* buffer = fresh.store.GetCommandBuffer();
    c.record(*buffer);
    buffer->Playback();
    // Id 4 is included because the first case creates it; the other cases expect it to be dead.
    EXPECT_EQ(fresh.describeAll(4), c.state);
    EXPECT_EQ(fresh.events, c.events);
    // ReuseBuffer is not set here, so playback gives the buffer back to the store.
    EXPECT_TRUE(buffer->Returned());
  }
}

// Both scripts are recorded in one buffer, so the first is attached and displaced within the same
// playback. The test's own shared pointers keep both alive, which lets the displaced one be asked
// for its entity afterwards.
TEST_F(PlaybackTest, ScriptReplacedByPlaybackIsDetached) {
  auto first = std::make_shared<DoorScript>();
  auto second = std::make_shared<DoorScript>();
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->AddScript(2, first);
  buffer->AddScript(2, second);
  buffer->Playback();
  EXPECT_TRUE(first->GetEntity().IsNull());
  EXPECT_EQ(second->GetEntity().Id, 2);
  EXPECT_EQ(EntityScriptUtils::GetScript<DoorScript>(store.GetEntityById(2)), second);
}

TEST_F(PlaybackTest, CommandsOnEntitiesDeletedBeforePlayback) {
  // Entity 2 is a child of 1 and gets deleted after the commands were recorded.
  struct Case {
    const char* what;
    std::function<void(CommandBuffer&)> record;
    std::string error;
    std::string first;  // entity 1 afterwards
  };
  // The message shows which step failed: component commands report the command itself, while
  // script and child commands report a null entity.
  const Case cases[] = {
      {"component add", [](CommandBuffer& b) { b.AddComponent(2, Health{1}); },
       "Playback - entity not found. command: entity: 2 - Add [Health]", "id: 1  [TreeNode, Health] hp=1"},
      {"component removal", [](CommandBuffer& b) { b.RemoveComponent<Health>(2); },
       "Playback - entity not found. command: entity: 2 - Remove [Health]", "id: 1  [TreeNode, Health] hp=1"},
      {"script add; the tag move before it stays",
       [](CommandBuffer& b) {
         // Tags are applied before scripts, and a failed playback does not undo earlier steps, so
         // entity 1 ends up with TagB.
         b.AddTag<TagB>(1);
         b.AddScript(2, std::make_shared<DoorScript>());
       },
       "entity is null. id: 2 (Parameter 'entity')", "id: 1  [TreeNode, Health, #TagB] hp=1"},
      {"script removal", [](CommandBuffer& b) { b.RemoveScript<DoorScript>(2); },
       "entity is null. id: 2 (Parameter 'entity')", "id: 1  [TreeNode, Health] hp=1"},
      {"deleted parent", [](CommandBuffer& b) { b.AddChild(2, 3); }, "entity is null. id: 2",
       "id: 1  [TreeNode, Health] hp=1"},
      {"deleted child; the component write before it stays",
       [](CommandBuffer& b) {
         // The write is in place before the child step fails, so entity 1 keeps hp=5 instead of
         // going back to 1.
         b.AddComponent(1, Health{5});
         b.AddChild(1, 2);
       },
       "entity is null. id: 2 (Parameter 'entity')", "id: 1  [TreeNode, Health] hp=5"},
      {"child removal of a deleted child does nothing", [](CommandBuffer& b) { b.RemoveChild(1, 2); }, "<no error>",
       "id: 1  [TreeNode, Health] hp=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World fresh;
    // Linking the two first gives entity 1 its TreeNode, which is why every expected text contains
    // it even after the child is gone.
    fresh.store.GetEntityById(1).AddChild(fresh.store.GetEntityById(2));
    CommandBuffer* buffer = fresh.store.GetCommandBuffer();
    // Keeps the buffer with the test after playback, so it can be checked for leftover commands.
    buffer->ReuseBuffer = true;
    c.record(*buffer);
    buffer->AddChild(3, 1);  // the last step to play: dropped when an earlier command fails
    fresh.store.GetEntityById(2).DeleteEntity();
    fresh.events.clear();
    EXPECT_EQ(errorOf([&] { buffer->Playback(); }), c.error);
    EXPECT_FALSE(buffer->HasCommands());
    EXPECT_EQ(buffer->GetComponentCommandsCount(), 0);
    // In the case without an error AddChild(3, 1) does play and makes 3 the parent of 1, so these
    // checks hold only for the failing cases.
    if (c.error != "<no error>") {
      EXPECT_EQ(fresh.describe(1), c.first);
      EXPECT_EQ(fresh.store.GetParentId(1), 0);
      EXPECT_TRUE(fresh.store.GetEntityById(3).AddTag<TagB>());  // the lock was released
    }
    // Deleting 2 has already unlinked it from 1, and no case may bring the link back.
    EXPECT_TRUE(fresh.store.GetChildIds(1).empty());
  }
}

TEST_F(PlaybackTest, ScriptOfAnUnregisteredClassIsAKeyNotFoundError) {
  auto stray = std::make_shared<StrayScript>();
  CommandBuffer* buffer = store.GetCommandBuffer();
  // Recording accepts a class that was never registered and returns 0 for the first command; the
  // error appears only in Playback.
  const int32_t position = buffer->AddScript(1, stray);
  EXPECT_EQ(position, 0);
  try {
    buffer->Playback();
    ADD_FAILURE() << "no error";
  } catch (const Halyard::KeyNotFoundException& e) {
    EXPECT_NE(std::string(e.what()).find("StrayScript"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(stray->GetEntity().IsNull());
  EXPECT_TRUE(events.empty());
  // Failing does not keep the buffer open. The check for a returned buffer comes before the one
  // for a null script, so the same argument gives a different exception on the active buffer
  // below.
  EXPECT_THROW(buffer->AddScript(1, std::shared_ptr<DoorScript>()), Halyard::InvalidOperationException);  // returned
  CommandBuffer* next = store.GetCommandBuffer();
  EXPECT_THROW(next->AddScript(1, std::shared_ptr<DoorScript>()), Halyard::ArgumentNullException);
}

TEST_F(PlaybackTest, ValueIndexFollowsPlayedBackComponents) {
  // The reference is taken once and read after each playback, so the index has to follow the
  // changes in place.
  auto& netIds = IndexExtensions::ComponentIndex<NetId>(store);
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  buffer->AddComponent(1, NetId{7});
  buffer->AddComponent(2, NetId{7});
  buffer->AddComponent(3, NetId{9});
  buffer->Playback();
  EXPECT_EQ(netIds[7].Count(), 2);
  EXPECT_EQ(netIds[9].Count(), 1);

  buffer->AddComponent(1, NetId{8});  // update
  buffer->RemoveComponent<NetId>(2);
  buffer->RemoveComponent<NetId>(3);
  // The value does not change, so the entry under 9 must be neither lost nor doubled: its count
  // stays 1.
  buffer->AddComponent(3, NetId{9});  // removed and re-added with the same value
  buffer->Playback();
  EXPECT_EQ(netIds[7].Count(), 0);
  EXPECT_EQ(netIds[8].Count(), 1);
  EXPECT_EQ(netIds[8][0].Id, 1);
  EXPECT_EQ(netIds[9].Count(), 1);
  // Deletion finds each entity under its current value.
  for (int32_t id = 1; id <= 3; ++id) store.GetEntityById(id).DeleteEntity();
  // The entities held 8, nothing and 9 when they were deleted. An entry left behind under an old
  // value such as 7 would keep this above zero.
  EXPECT_EQ(netIds.Count(), 0);
}

TEST_F(PlaybackTest, OwnedValuesRoundTripAndUpdatesShowTheOldValue) {
  std::vector<std::string> old;
  store.OnComponentAdded().Add([&](const ComponentChanged& e) {
    // The handler receives additions of every component type, and the old value may be read as an
    // EntityName only when the event is for that type.
    if (e.structIndex != StructInfo<EntityName>::Index()) return;
    const EntityName* value = e.OldComponent<EntityName>();
    old.push_back(value ? value->value : "<none>");
  });
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  const std::string longName(64, 'x');  // beyond any small-string buffer
  for (int round = 0; round < 6; ++round) {  // grows the value arrays past their first capacity
    // The 18 adds fold to one write for each entity, so only the value of round 5 is stored and
    // each entity raises one event.
    for (int32_t id = 1; id <= 3; ++id) buffer->AddComponent(id, EntityName{longName + std::to_string(round)});
  }
  buffer->Playback();
  buffer->AddComponent(1, EntityName{"Door"});
  buffer->AddComponent(2, EntityName{"Lamp"});
  buffer->Playback();
  EXPECT_EQ(store.GetEntityById(1).Name().value, "Door");
  EXPECT_EQ(store.GetEntityById(2).Name().value, "Lamp");
  EXPECT_EQ(store.GetEntityById(3).Name().value, longName + "5");
  // The first playback adds three names with no old value; the second updates entities 1 and 2,
  // whose old names end in 5. Entity 3 is not touched again.
  EXPECT_EQ(old, (std::vector<std::string>{"<none>", "<none>", "<none>", longName + "5", longName + "5"}));
}

TEST_F(PlaybackTest, TextFormsAndCounts) {
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->AddComponent(1, Health{2});
  buffer->RemoveComponent<Health>(3);
  buffer->AddComponent(1, Mana{1});
  buffer->AddTag<TagA>(2);
  buffer->AddChild(1, 2);
  // Commands are counted as recorded, so both adds on entity 1 and the removal on 3 make three.
  // The text leaves out child commands, which is why their count is checked separately here and
  // after Clear.
  EXPECT_EQ(buffer->ToString(), "component commands: 3  tag commands: 1");
  EXPECT_EQ(buffer->ChildCommandsCount(), 1);
  buffer->Clear();
  EXPECT_EQ(buffer->ToString(), "component commands: 0  tag commands: 0");
  EXPECT_EQ(buffer->ChildCommandsCount(), 0);

  ScriptCommand script;
  script.entityId = 4;
  // The command keeps only an index, while its text shows the class name, so LampScript has to be
  // registered.
  script.scriptIndex = static_cast<uint8_t>(Halyard::Relay::Ecs::detail::scriptTypeOf(typeIdOf<LampScript>(), "").scriptIndex);
  script.action = ScriptChangedAction::Remove;
  EXPECT_EQ(script.ToString(), "entity: 4 - Remove [#LampScript]");
  EXPECT_EQ((ChildCommand{3, 7, ChildEntitiesChangedAction::Add}).ToString(), "entity: 3 - Add child: 7");
  EXPECT_EQ((EntityCommand{EntityCommandAction::Create, 9}).ToString(), "Create entity - id: 9");
}

// Gives every Health entity Mana and makes it a child of `parent`, through the group's buffer.
class PlanterSystem : public QuerySystem<Health> {
 public:
  // Not owned, and OnUpdate uses it without a null check, so it must be set before the first
  // update.
  std::vector<std::string>* log = nullptr;
  int32_t parent = 0;
  // Changes go into the buffer while the query is being iterated, so no entity moves to another
  // archetype during the loop. They reach the store only when the group plays the buffer back.
  void OnUpdate() override {
    int count = 0;
    Query().ForEachEntity([&](Health& health, Entity entity) {
      ++count;
      Buffer().AddComponent(entity.Id, Mana{health.value});
      Buffer().AddChild(parent, entity.Id);
    });
    log->push_back("planter saw " + std::to_string(count));
  }
};

// Shows whether playback has happened yet: running after the planter in the same update it still
// counts 0, and in the next update it counts 2.
class ManaCounterSystem : public QuerySystem<Health, Mana> {
 public:
  std::vector<std::string>* log = nullptr;
  void OnUpdate() override { log->push_back("counter saw " + std::to_string(Query().GetEntityCount())); }
};

TEST_F(PlaybackTest, GroupPlaysCommandsBackAfterItsSystems) {
  const int32_t parent = store.CreateEntity().Id;  // 4
  // World subscribed before this entity was created, so its creation event has to be dropped.
  // Having no Health, the parent is not matched by the planter, which sees 2 entities.
  events.clear();
  SystemRoot root;
  root.AddStore(&store);
  auto planter = std::make_shared<PlanterSystem>();
  // Both systems log into the event list, so their lines and the playback events share one order.
  planter->log = &events;
  planter->parent = parent;
  auto counter = std::make_shared<ManaCounterSystem>();
  counter->log = &events;
  // The planter is added before the counter, so its commands are already recorded when the counter
  // runs.
  root.Add(planter);
  root.Add(counter);
  root.Update({0.1f, 0.1f});
  EXPECT_EQ(events, (std::vector<std::string>{
                        "planter saw 2", "counter saw 0", "entity: 4 - event > Add Component: [TreeNode]",
                        "entity: 4 - event > Add Child[0] = 1", "entity: 4 - event > Add Child[1] = 3",
                        "entity: 1 - event > Add Component: [Mana]", "entity: 3 - event > Add Component: [Mana]"}));
  EXPECT_EQ(describe(1), "id: 1  [Health, Mana] hp=1 mana=1");
  // The planter copies each entity's health into its mana, so entity 3 gets 3 where entity 1 got
  // 1.
  EXPECT_EQ(describe(3), "id: 3  [Health, Mana, #TagA] hp=3 mana=3");
  // The group's buffer is reusable: the next update records and plays again.
  events.clear();
  root.Update({0.1f, 0.2f});
  // Entities 1 and 3 are already children of 4, so recording the links again raises nothing, and
  // the Mana adds become updates.
  EXPECT_EQ(events, (std::vector<std::string>{"planter saw 2", "counter saw 2",
                                              "entity: 1 - event > Update Component: [Mana]",
                                              "entity: 3 - event > Update Component: [Mana]"}));
}

}  // namespace
}  // namespace EcsTest
