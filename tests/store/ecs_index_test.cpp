// Value indexes and the link index: maintenance through every component operation and deletion,
// lookups, query conditions, and the links that cascading deletion walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "server/store/ecs/entity_extensions.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Link components: an entity belongs to a scope; a cell belongs to an area.
struct InScope {
  // The link target. It is a handle, so it can be empty or outlive the entity it names; the index
  // lists neither case.
  Entity scope;
  Entity GetIndexedValue() const { return scope; }
};
struct InParentArea {
  Entity area;
  Entity GetIndexedValue() const { return area; }
};

// Builds the schema on first use and again whenever another test has replaced the process-wide
// one; as long as it is still current, the cached pointer is returned. Health is registered
// without an index, so tests can move entities between archetypes without touching an index.
const EntitySchema& useIndexSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterIndexedComponentStruct<NetId, int32_t>();
  registrar.RegisterLinkComponent<InScope>();
  registrar.RegisterLinkComponent<InParentArea>();
  registrar.RegisterComponent<Health>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

// A multiset ignores the order of the list but still shows an id listed twice, which a set would
// hide.
std::multiset<int32_t> idsOf(const Entities& entities) {
  std::multiset<int32_t> ids;
  for (int32_t i = 0; i < entities.Count(); ++i) ids.insert(entities[i].Id);
  return ids;
}

struct IndexSchemaFirst {
  IndexSchemaFirst() { useIndexSchema(); }
};

// The schema member comes first so that it runs before the store is constructed. The helpers read
// the index bookkeeping straight from the store's nodes, one bit per component type.
struct IndexTest : ::testing::Test {
  IndexSchemaFirst schemaFirst;
  EntityStore store;
  GenericComponentIndex<int32_t>& netIds() { return IndexExtensions::ComponentIndex<NetId>(store); }
  // The masks have 32 bits, so structIndex must be below 32.
  uint32_t bitOf(int32_t structIndex) const { return 1u << structIndex; }
  // Bits of the indexes that currently list this entity.
  uint32_t references(const Entity& e) const { return store.Nodes()[static_cast<size_t>(e.Id)].references; }
  // Bits of the link components through which other entities point at this one.
  uint32_t isLinked(const Entity& e) const { return store.Nodes()[static_cast<size_t>(e.Id)].isLinked; }
};

// Walks one index through a chain of operations and compares the ids under 7, 8 and 9 after each.
TEST_F(IndexTest, MaintainedThroughAddSetUpdateRemoveAndDelete) {
  const uint32_t bit = bitOf(StructInfo<NetId>::Index());
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c = store.CreateEntity();
  a.AddComponent(NetId{7});
  b.AddComponent(NetId{7});
  EXPECT_EQ(idsOf(netIds()[7]), (std::multiset<int32_t>{a.Id, b.Id}));
  // Count() is the number of distinct values, not of entities: a and b share the value 7.
  EXPECT_EQ(netIds().Count(), 1);
  EXPECT_EQ(references(a) & bit, bit);

  struct Step {
    const char* what;
    std::function<void()> apply;
    std::multiset<int32_t> at7, at8, at9;
    int32_t count;
  };
  // The steps build on each other, so their order matters: a goes from 7 to 8, c joins at 8 and
  // moves to 9, then b gives up 7 and a is deleted, leaving c at 9 alone.
  const Step steps[] = {
      {"same value leaves the index alone", [&] { a.AddComponent(NetId{7}); }, {a.Id, b.Id}, {}, {}, 1},
      {"update moves the id", [&] { a.AddComponent(NetId{8}); }, {b.Id}, {a.Id}, {}, 2},
      {"multi-component add updates too", [&] { EntityExtensions::Add(c, NetId{8}, Health{1}); }, {b.Id}, {a.Id, c.Id}, {}, 2},
      {"set updates in place", [&] { EntityExtensions::Set(c, NetId{9}); }, {b.Id}, {a.Id}, {c.Id}, 3},
      {"last id of a value drops the value", [&] { b.RemoveComponent<NetId>(); }, {}, {a.Id}, {c.Id}, 2},
      {"deletion removes the entity", [&] { a.DeleteEntity(); }, {}, {}, {c.Id}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    EXPECT_EQ(idsOf(netIds()[7]), step.at7);
    EXPECT_EQ(idsOf(netIds()[8]), step.at8);
    EXPECT_EQ(idsOf(netIds()[9]), step.at9);
    EXPECT_EQ(netIds().Count(), step.count);
  }
  // Removing the component must also clear b's mark.
  EXPECT_EQ(references(b) & bit, 0u);
  EXPECT_EQ(netIds().ToString(), "NetId - ValueStructIndex count: 1");
}

// The 40 entities alternate between values 0 and 1, 20 each. Deleting i = 0, 4, ..., 36 takes ten
// holders of value 0, so i = 2, 6, ..., 38 must remain.
TEST_F(IndexTest, BatchCreationIndexesAndManyIdsShareAValue) {
  std::vector<Entity> created;
  for (int i = 0; i < 40; ++i) created.push_back(store.rentBatch().Add(NetId{i % 2}).CreateEntity());
  EXPECT_EQ(netIds()[0].Count(), 20);
  EXPECT_EQ(netIds()[1].Count(), 20);
  for (int i = 0; i < 40; i += 4) created[static_cast<size_t>(i)].DeleteEntity();
  EXPECT_EQ(netIds()[0].Count(), 10);
  std::multiset<int32_t> expected;
  for (int i = 2; i < 40; i += 4) expected.insert(created[static_cast<size_t>(i)].Id);
  EXPECT_EQ(idsOf(netIds()[0]), expected);
}

// Deleting the crowd does not shrink the indexes by itself; ReleaseEmptiedIndexes() does and
// returns the bytes freed. The bound is 20,000 ids of 4 bytes plus 20,000 pointers, 240,000 bytes
// where a pointer takes 8. Crowd values start at 1000, so they never meet the kept values 0 to 4.
TEST_F(IndexTest, RoomACrowdLeftInTheIndexesIsGivenBackAndWhatStaysIsStillListed) {
  // A crowd of one scope (one long list) with a value each (an entry each), and a few that stay.
  Entity crowdScope = store.CreateEntity();
  Entity keptScope = store.CreateEntity();
  std::vector<Entity> crowd, kept;
  for (int i = 0; i < 20'000; ++i)
    crowd.push_back(store.rentBatch().Add(NetId{1000 + i}).Add(InScope{crowdScope}).CreateEntity());
  for (int i = 0; i < 5; ++i) kept.push_back(store.rentBatch().Add(NetId{i}).Add(InScope{keptScope}).CreateEntity());
  for (const Entity& e : crowd) e.DeleteEntity();

  // The crowd's list room and the buckets of both indexes.
  EXPECT_GT(store.ReleaseEmptiedIndexes(), crowd.size() * sizeof(int32_t) + 20'000 * sizeof(void*));
  // A second call finds nothing left to give back.
  EXPECT_EQ(store.ReleaseEmptiedIndexes(), 0u);
  auto& links = IndexExtensions::ComponentIndex<InScope>(store);
  std::multiset<int32_t> keptIds;
  for (const Entity& e : kept) keptIds.insert(e.Id);
  EXPECT_EQ(idsOf(links[keptScope]), keptIds);
  EXPECT_EQ(links[crowdScope].Count(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idsOf(netIds()[i]), std::multiset<int32_t>{kept[static_cast<size_t>(i)].Id});
  // And they grow again as before.
  std::multiset<int32_t> again;
  // This time all 3,000 share the value 7, so both indexes have to grow one long list from the
  // shrunken state.
  for (int i = 0; i < 3'000; ++i)
    again.insert(store.rentBatch().Add(NetId{7}).Add(InScope{crowdScope}).CreateEntity().Id);
  EXPECT_EQ(idsOf(links[crowdScope]), again);
  EXPECT_EQ(idsOf(netIds()[7]), again);
}

// The index still files e under 5 while the component says 6. Deletion looks the entity up by its
// current value, cannot find it there and throws before anything is removed.
TEST_F(IndexTest, ValueChangedBehindTheIndexRefusesDeletionAndKeepsTheEntity) {
  Entity e = store.CreateEntity();
  e.AddComponent(NetId{5});
  e.GetComponent<NetId>().value = 6;  // not through the component operations
  try {
    e.DeleteEntity();
    FAIL() << "deletion went through";
  } catch (const Halyard::InvalidOperationException& error) {
    // rfind with position 0 tests for a prefix, so the message may continue with further details.
    EXPECT_EQ(std::string(error.what()).rfind("Indexed value of 'NetId' not found. Reason: indexed values MUST NOT "
                                              "be changed.", 0),
              0u);
  }
  EXPECT_TRUE(e.IsAlive());
  EXPECT_EQ(store.Count(), 1);
  // Writing the old value back makes component and index agree again, and the same deletion goes
  // through.
  e.GetComponent<NetId>().value = 5;
  e.DeleteEntity();
  EXPECT_EQ(netIds().Count(), 0);
}

TEST_F(IndexTest, ARefusedDeletionLeavesEveryIndexAsItWas) {
  // The entity is listed by three indexes; only the last visited one (the highest struct index)
  // refuses. No index may have let go of it, and no deletion handler may have heard of it.
  Entity area = store.CreateEntity();
  Entity scope = store.CreateEntity();
  Entity e = store.CreateEntity();
  e.AddComponent(NetId{5});
  e.AddComponent(InScope{scope});
  e.AddComponent(InParentArea{area});
  // Which type has the highest index is worked out at run time, so the test does not depend on the
  // order of registration.
  const int32_t last = std::max({StructInfo<NetId>::Index(), StructInfo<InScope>::Index(), StructInfo<InParentArea>::Index()});
  // A live entity that does not list e, so a link redirected here disagrees with its index.
  const Entity elsewhere = store.CreateEntity();
  if (last == StructInfo<NetId>::Index()) {
    e.GetComponent<NetId>().value = 6;
  } else if (last == StructInfo<InScope>::Index()) {
    e.GetComponent<InScope>().scope = elsewhere;
  } else {
    e.GetComponent<InParentArea>().area = elsewhere;
  }
  int deletions = 0;
  store.OnEntityDelete().Add([&](const EntityDelete&) { ++deletions; });
  // Captured after the value was changed in place, so the comparison covers just the effect of the
  // refused deletion.
  const uint32_t before = references(e);
  EXPECT_THROW(e.DeleteEntity(), Halyard::InvalidOperationException);
  EXPECT_TRUE(e.IsAlive());
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(references(e), before);
  // The two indexes whose values were left alone must still list e; the drifted one is left to the
  // stale check at the end.
  if (last != StructInfo<NetId>::Index()) {
    EXPECT_EQ(idsOf(netIds()[5]), std::multiset<int32_t>{e.Id});
  }
  if (last != StructInfo<InScope>::Index()) {
    EXPECT_EQ(IndexExtensions::GetIncomingLinks<InScope>(scope).Count(), 1);
  }
  if (last != StructInfo<InParentArea>::Index()) {
    EXPECT_EQ(IndexExtensions::GetIncomingLinks<InParentArea>(area).Count(), 1);
  }
  // The store names the value written in place.
  EXPECT_NE(store.FindStaleIndexEntry().find("changed in place: entity " + std::to_string(e.Id)), std::string::npos);
}

// FindStaleIndexEntry() compares component values with the indexes and returns an empty string if
// they agree, otherwise a text naming the component and the entity.
TEST_F(IndexTest, StaleEntriesAreFoundForValuesAndLinksAlike) {
  Entity scope = store.CreateEntity();
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  a.AddComponent(NetId{1});
  b.AddComponent(InScope{});  // a link to no entity is not listed
  EXPECT_EQ(store.FindStaleIndexEntry(), "");
  // Each case writes a value in place, expects exactly that entity to be reported, then restores
  // the value so the next case starts from matching indexes.
  const struct {
    const char* what;
    std::function<void()> drift, mend;
    std::string expected;
  } cases[] = {
      {"a value", [&] { a.GetComponent<NetId>().value = 2; }, [&] { a.GetComponent<NetId>().value = 1; },
       "Indexed value of 'NetId' changed in place: entity " + std::to_string(a.Id)},
      {"an unlisted link pointed at a live entity", [&] { b.GetComponent<InScope>().scope = scope; },
       [&] { b.GetComponent<InScope>().scope = Entity(); },
       "Indexed value of 'InScope' changed in place: entity " + std::to_string(b.Id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.drift();
    EXPECT_EQ(store.FindStaleIndexEntry(), c.expected);
    c.mend();
    EXPECT_EQ(store.FindStaleIndexEntry(), "");
  }
  // Through the store, the same changes keep the indexes true.
  a.AddComponent(NetId{2});
  // Ends with the same values as the two drifts, but AddComponent updates the indexes along with
  // them.
  b.AddComponent(InScope{scope});
  EXPECT_EQ(store.FindStaleIndexEntry(), "");
}

// Strings work as keys too. Looking up a value nobody holds gives an empty list, not an error.
TEST_F(IndexTest, StringIndexOfUniqueEntity) {
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  a.AddComponent(UniqueEntity{"player"});
  b.AddComponent(UniqueEntity{"camera"});
  auto& index = IndexExtensions::ComponentIndex<UniqueEntity>(store);
  EXPECT_EQ(idsOf(index["player"]), (std::multiset<int32_t>{a.Id}));
  EXPECT_EQ(index["nobody"].Count(), 0);
  EXPECT_EQ(index.ToString(), "UniqueEntity - ValueClassIndex count: 2");
}

// An entity must pass both the value condition and the component filter: b has the value but no
// Health, and c has Health but the value 4.
TEST_F(IndexTest, ValueConditionSelectsOnlyMatchingEntities) {
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c = store.CreateEntity();
  EntityExtensions::Add(a, NetId{3}, Health{10});
  EntityExtensions::Add(b, NetId{3});
  EntityExtensions::Add(c, NetId{4}, Health{30});
  auto filter = std::make_shared<QueryFilter>();
  filter->AddValueCondition(hasValue<NetId>(3));
  auto query = store.Query<Health>(filter);
  std::vector<int32_t> seen;
  query.ForEachEntity([&](Health& health, Entity entity) {
    EXPECT_EQ(health.value, 10);
    seen.push_back(entity.Id);
  });
  EXPECT_EQ(seen, std::vector<int32_t>{a.Id});
}

// Several value conditions are alternatives: an entity matches if it holds 3 or 4. b holds 3 but
// lacks Health, so the first result is a, c and d.
TEST_F(IndexTest, ValueConditionsListEachEntityOnceAcrossConditionsAndArchetypes) {
  // Matching and non-matching archetypes interleave within one value's list.
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c = store.CreateEntity();
  Entity d = store.CreateEntity();
  EntityExtensions::Add(a, NetId{3}, Health{1});
  EntityExtensions::Add(b, NetId{3});
  EntityExtensions::Add(c, NetId{3}, Health{3});
  EntityExtensions::Add(d, NetId{4}, Health{4});
  auto filter = std::make_shared<QueryFilter>();
  filter->AddValueCondition(hasValue<NetId>(3));
  filter->AddValueCondition(hasValue<NetId>(4));
  filter->AddValueCondition(hasValue<NetId>(3));  // overlaps the first: no entity twice
  auto query = store.Query<Health>(filter);
  // Runs the same query object afresh on each call; comparing vectors also pins the order of the
  // visits.
  const auto seen = [&] {
    std::vector<int32_t> ids;
    query.ForEachEntity([&](Health&, Entity entity) { ids.push_back(entity.Id); });
    return ids;
  };
  EXPECT_EQ(seen(), (std::vector<int32_t>{a.Id, c.Id, d.Id}));
  EXPECT_EQ(query.GetEntityCount(), 3);
  // A structural change between calls is seen by the next one.
  b.AddComponent(Health{2});
  // b gained Health and c has lost it, so the two swap places in the result although neither NetId
  // changed.
  c.RemoveComponent<Health>();
  EXPECT_EQ(seen(), (std::vector<int32_t>{a.Id, b.Id, d.Id}));
}

// Follows both sides of a link: the target's list with its isLinked bit, and the holder's
// references bit.
TEST_F(IndexTest, IncomingLinksFollowEveryChange) {
  const uint32_t bit = bitOf(StructInfo<InScope>::Index());
  Entity scope = store.CreateEntity();
  Entity other = store.CreateEntity();
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  a.AddComponent(InScope{scope});
  b.AddComponent(InScope{scope});
  EXPECT_EQ(idsOf(IndexExtensions::GetIncomingLinks<InScope>(scope)), (std::multiset<int32_t>{a.Id, b.Id}));
  EXPECT_EQ(isLinked(scope), bit);
  EXPECT_EQ(references(a), bit);

  // Adding a component that is already there replaces the link, so a has to leave the old list as
  // it enters the new one.
  a.AddComponent(InScope{other});  // moved to another scope
  EXPECT_EQ(idsOf(IndexExtensions::GetIncomingLinks<InScope>(scope)), (std::multiset<int32_t>{b.Id}));
  EXPECT_EQ(idsOf(IndexExtensions::GetIncomingLinks<InScope>(other)), (std::multiset<int32_t>{a.Id}));
  b.RemoveComponent<InScope>();
  EXPECT_EQ(IndexExtensions::GetIncomingLinks<InScope>(scope).Count(), 0);
  // b was the last one pointing at scope, so the target's bit goes with it.
  EXPECT_EQ(isLinked(scope), 0u);
  EXPECT_EQ(references(b), 0u);
  // Deleting the holder of a link must also clear the mark on its target.
  a.DeleteEntity();
  EXPECT_EQ(isLinked(other), 0u);
  EXPECT_EQ(IndexExtensions::ComponentIndex<InScope>(store).ToString(), "InScope - EntityIndex count: 0");
}

// Members leaving and joining a large scope in any order, across the sizes where an entry moves
// between pools (down to two and one), and moving between scopes: the entry always lists exactly
// the members, and each can still leave.
TEST_F(IndexTest, AScopesMembersStayListedExactlyThroughChurn) {
  Entity scopes[2] = {store.CreateEntity(), store.CreateEntity()};
  std::vector<Entity> members;
  // The expected members of each scope, updated alongside the store and compared with the index in
  // check().
  std::set<int32_t> in[2];
  for (int i = 0; i < 300; ++i) {
    members.push_back(store.CreateEntity());
    members.back().AddComponent(InScope{scopes[0]});
    in[0].insert(members.back().Id);
  }
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(11);
  const auto check = [&] {
    for (int s = 0; s < 2; ++s) {
      const auto listed = idsOf(IndexExtensions::GetIncomingLinks<InScope>(scopes[s]));
      // A failing ASSERT_EQ leaves just this lambda, so the loops that call it carry on.
      ASSERT_EQ(listed, (std::multiset<int32_t>(in[s].begin(), in[s].end()))) << "scope " << s;
    }
  };
  for (int round = 0; round < 900; ++round) {
    Entity& e = members[random() % members.size()];
    // The scope that e is in now, or -1 for neither.
    const int s = in[0].count(e.Id) ? 0 : in[1].count(e.Id) ? 1 : -1;
    switch (random() % 3) {
      case 0:  // leave
        if (s >= 0) {
          e.RemoveComponent<InScope>();
          in[s].erase(e.Id);
        }
        break;
      case 1:  // join or move to the other scope
        // The component is replaced, not added twice, so the model must drop e from its old scope.
        // From scope 0 it goes to 1; from scope 1 or from none it goes to 0.
        if (s >= 0) in[s].erase(e.Id);
        e.AddComponent(InScope{scopes[s == 0 ? 1 : 0]});
        in[s == 0 ? 1 : 0].insert(e.Id);
        break;
      default:  // deleted, its id reused by a newcomer
        if (s >= 0) in[s].erase(e.Id);
        e.DeleteEntity();
        // e refers to the slot in members, so this assignment replaces the dead handle for later
        // rounds.
        e = store.CreateEntity();
        e.AddComponent(InScope{scopes[0]});
        in[0].insert(e.Id);
    }
    if (round % 50 == 0) check();
  }
  check();
  // Everyone leaves, one at a time, through the small sizes.
  for (Entity& e : members) {
    if (in[0].count(e.Id) || in[1].count(e.Id)) e.RemoveComponent<InScope>();
    in[0].erase(e.Id);
    in[1].erase(e.Id);
    // Below four ids each removal changes how the entry is stored or is close to doing so, so
    // every step is checked here.
    if (in[0].size() < 4 && in[1].size() < 4) check();
  }
  check();
  EXPECT_EQ(IndexExtensions::ComponentIndex<InScope>(store).ToString(), "InScope - EntityIndex count: 0");
}

// Deleting a target takes its whole list out of the index and clears the holders' references bits,
// but leaves their components untouched.
TEST_F(IndexTest, DeletingATargetDropsItsIncomingLinks) {
  Entity scope = store.CreateEntity();
  Entity keep = store.CreateEntity();
  Entity a = store.CreateEntity();
  Entity b = store.CreateEntity();
  Entity c = store.CreateEntity();
  a.AddComponent(InScope{scope});
  b.AddComponent(InScope{scope});
  c.AddComponent(InScope{keep});
  scope.DeleteEntity();
  // The members keep their (now dead) link but leave the index; the id's next owner starts clean.
  EXPECT_FALSE(a.GetComponent<InScope>().scope.IsAlive());
  EXPECT_EQ(references(a), 0u);
  Entity reused = store.CreateEntity();
  ASSERT_EQ(reused.Id, scope.Id);
  EXPECT_EQ(IndexExtensions::GetIncomingLinks<InScope>(reused).Count(), 0);
  EXPECT_EQ(isLinked(reused), 0u);
  a.DeleteEntity();  // no stale entry to trip over
  // b still holds the dead link, which the index no longer lists, so replacing it must not look
  // for an old entry.
  b.AddComponent(InScope{keep});
  EXPECT_EQ(idsOf(IndexExtensions::GetIncomingLinks<InScope>(keep)), (std::multiset<int32_t>{b.Id, c.Id}));
}

TEST_F(IndexTest, LinksToNoEntityOrADeadOneAreNotListed) {
  Entity dead = store.CreateEntity();
  // The copy keeps the id of the deleted entity. The next one created, a, takes that id, so the
  // index must tell a stale handle from the live entity with the same id.
  const Entity deadHandle = dead;
  dead.DeleteEntity();
  Entity a = store.CreateEntity();
  a.AddComponent(InScope{});
  Entity b = store.CreateEntity();
  b.AddComponent(InScope{deadHandle});
  EXPECT_EQ(references(a) | references(b), 0u);
  EXPECT_EQ(IndexExtensions::ComponentIndex<InScope>(store).Count(), 0);
  // Neither link was ever listed, so these deletions must succeed without finding an index entry.
  a.DeleteEntity();
  b.DeleteEntity();
  EXPECT_EQ(store.Count(), 0);
}

// What the scope life cycle does: delete everything a scope holds through either link, members
// before what holds them (post-order), then the scope itself.
TEST_F(IndexTest, CascadingDeletionThroughBothLinkKinds) {
  // area holds cell through InParentArea and inArea through InScope; cell holds inCell1 and
  // inCell2. outside is linked to nothing and has to survive.
  Entity area = store.CreateEntity();
  Entity cell = store.CreateEntity();
  cell.AddComponent(InParentArea{area});
  Entity inArea = store.CreateEntity();
  inArea.AddComponent(InScope{area});
  Entity inCell1 = store.CreateEntity();
  Entity inCell2 = store.CreateEntity();
  inCell1.AddComponent(InScope{cell});
  inCell2.AddComponent(InScope{cell});
  Entity outside = store.CreateEntity();

  std::vector<int32_t> order;
  // Starting with area keeps it out of order, so it is deleted separately at the end. The set also
  // stops the walk on a cycle and lists an entity reached through both links once.
  std::set<int32_t> visited{area.Id};
  std::function<void(const Entity&)> collect = [&](const Entity& holder) {
    for (const Entities links : {IndexExtensions::GetIncomingLinks<InScope>(holder),
                                 IndexExtensions::GetIncomingLinks<InParentArea>(holder)}) {
      // Copies the handles before recursing, so the loop does not depend on the view while nested
      // calls look up further links.
      std::vector<Entity> held;
      for (int32_t i = 0; i < links.Count(); ++i) held.push_back(links[i]);
      for (const Entity& e : held) {
        if (!visited.insert(e.Id).second) continue;
        collect(e);
        // Appended after the recursive call, which puts whatever e holds ahead of e itself.
        order.push_back(e.Id);
      }
    }
  };
  collect(area);
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), cell.Id);  // the cell after its members
  // Deletion waits until the walk is complete, so no list changes while collect reads it.
  CommandBuffer* buffer = store.GetCommandBuffer();
  for (const int32_t id : order) buffer->DeleteEntity(id);
  buffer->DeleteEntity(area.Id);
  buffer->Playback();
  // Six entities were created and five deleted, so outside alone remains.
  EXPECT_EQ(store.Count(), 1);
  EXPECT_TRUE(outside.IsAlive());
  EXPECT_EQ(IndexExtensions::ComponentIndex<InScope>(store).Count(), 0);
  EXPECT_EQ(IndexExtensions::ComponentIndex<InParentArea>(store).Count(), 0);
}

}  // namespace
}  // namespace EcsTest
