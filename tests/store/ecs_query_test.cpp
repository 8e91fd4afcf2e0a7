#include <gtest/gtest.h>

#include <thread>

#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {


class QueryTest : public ::testing::Test {
 protected:
  Entity make(const Tags& tags, int32_t health) {
    return store.rentBatch().Add(Health{health}).AddTags(tags).CreateEntity();
  }
  int32_t sumHealth(ArchetypeQuery<Health>& query) {
    int32_t sum = 0;
    query.ForEachEntity([&](Health& h, Entity) { sum += h.value; });
    return sum;
  }
  SchemaFirst schemaFirst;
  EntityStore store;
};

TEST_F(QueryTest, DefaultFilterSkipsDisabledEvenWithOtherExclusions) {
  make({}, 1);
  make(tagsOf<Disabled>(), 10);
  make(tagsOf<TagA>(), 100);
  auto query = store.Query<Health>();
  EXPECT_EQ(sumHealth(query), 101);
  query.Filter().WithoutAnyTags(tagsOf<TagA>());
  EXPECT_EQ(sumHealth(query), 1);
  EXPECT_EQ(query.GetEntityCount(), 1);
}

TEST_F(QueryTest, TagMatchingTable) {
  auto filter = std::make_shared<QueryFilter>();
  const struct {
    Tags any, all, withoutAll;
    Tags archetype;
    bool match;
  } cases[] = {
      {tagsOf<TagA, TagB>(), {}, {}, tagsOf<TagA>(), true},
      {tagsOf<TagA, TagB>(), {}, {}, {}, false},
      {tagsOf<TagA, TagB>(), tagsOf<TagC>(), {}, tagsOf<TagC>(), true},
      {{}, tagsOf<TagA, TagB>(), {}, tagsOf<TagA>(), false},
      {{}, tagsOf<TagA>(), {}, tagsOf<TagA, TagB>(), true},
      {{}, {}, tagsOf<TagA, TagB>(), tagsOf<TagA>(), true},
      {{}, {}, tagsOf<TagA, TagB>(), tagsOf<TagA, TagB, TagC>(), false},
      {{}, {}, {}, tagsOf<Disabled>(), false},
  };
  for (const auto& c : cases) {
    QueryFilter f;
    f.AnyTags(c.any).AllTags(c.all).WithoutAllTags(c.withoutAll);
    EXPECT_EQ(f.IsTagsMatch(c.archetype), c.match) << c.archetype.ToString();
  }
}

TEST_F(QueryTest, CacheRebuildsOnFilterChangeAndExtendsWithNewArchetypes) {
  make({}, 1);
  auto query = store.Query<Health>();
  EXPECT_EQ(query.GetArchetypes().length, 1);
  make(tagsOf<TagA>(), 2);  // a new matching archetype is appended
  const ArchetypesView view = query.GetArchetypes();
  EXPECT_EQ(view.length, 2);
  EXPECT_EQ(view.archetypes[1]->tags, tagsOf<TagA>());
  query.Filter().AllTags(tagsOf<TagA>());
  EXPECT_EQ(query.GetArchetypes().length, 1);
  EXPECT_EQ(query.ToString(), "Query: [Health, #TagA]  Count: 1");
}

TEST_F(QueryTest, EmptyArchetypeMatchesButYieldsNoChunk) {
  make({}, 1).DeleteEntity();
  make(tagsOf<TagB>(), 3);
  auto query = store.Query<Health>();
  EXPECT_EQ(query.GetArchetypes().length, 2);
  int chunks = 0;
  auto e = query.Chunks();
  while (e.MoveNext()) {
    ++chunks;
    EXPECT_EQ(e.Entities().length, 1);
    EXPECT_EQ(e.ChunkAt<0>()[0].value, 3);
  }
  EXPECT_EQ(chunks, 1);
}

TEST_F(QueryTest, ChunksExposeContiguousColumnsAndComponentsAreWritable) {
  for (int i = 0; i < 5; ++i) store.rentBatch().Add(Health{i}).Add(Velocity{float(i), 0, 0}).CreateEntity();
  auto query = store.Query<Velocity, Health>();
  query.ForEachEntity([](Velocity& v, Health& h, Entity) { h.value += static_cast<int32_t>(v.x); });
  auto chunks = query.Chunks();
  ASSERT_TRUE(chunks.MoveNext());
  const auto& health = chunks.ChunkAt<1>();
  ASSERT_EQ(health.length, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(health.Span()[static_cast<size_t>(i)].value, 2 * i);
  EXPECT_FALSE(chunks.MoveNext());
}

TEST_F(QueryTest, FrozenFilterRefusesChangesAndCloneIsUnfrozen) {
  QueryFilter filter;
  filter.AllTags(tagsOf<TagA>()).FreezeFilter();
  EXPECT_EQ(errorOf([&] { filter.AllTags({}); }), "QueryFilter was frozen and cannot be changed anymore.");
  EXPECT_EQ(filter.GetAllTags(), tagsOf<TagA>());
  auto clone = filter.Clone();
  EXPECT_NO_THROW(clone->AllTags({}));
  EXPECT_EQ(clone->Version(), filter.Version() + 1);
}

TEST_F(QueryTest, SignatureIndexesOutOfRangeAreMinusOne) {
  const SignatureIndexes signature = SignatureOf<Health, Velocity>();
  EXPECT_EQ(signature.length, 2);
  EXPECT_EQ(signature.GetStructIndex(0), StructInfo<Health>::Index());
  EXPECT_EQ(signature.GetStructIndex(10), -1);
  EXPECT_EQ(signature.GetStructIndex(-1), -1);
  EXPECT_EQ(signature.ToString("Q"), "Q[Health, Velocity]");
}

TEST_F(QueryTest, StructuralChangeOfAnotherThreadWaitsForTheLoop) {
  const Entity e = make({}, 1);
  auto query = store.Query<Health>();
  std::atomic<bool> added{false};
  std::thread other;
  query.ForEachEntity([&](Health&, Entity) {
    other = std::thread([&] {
      e.AddTag<TagA>();
      added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(added.load());
  });
  other.join();
  EXPECT_TRUE(added.load());
  EXPECT_TRUE(e.HasTag<TagA>());
}

// Value conditions yield one-entity chunks in the order the condition produces ids.
struct IdsCondition : ValueCondition {
  std::vector<int32_t> ids;
  void AddMatchingEntities(EntityStore&, std::vector<int32_t>& out) override {
    out.insert(out.end(), ids.begin(), ids.end());
  }
};

TEST_F(QueryTest, ValueConditionsGiveOneEntityChunks) {
  const Entity a = make({}, 1);
  make({}, 2);
  const Entity c = make(tagsOf<Disabled>(), 3);
  const Entity d = make({}, 4);
  auto condition = std::make_shared<IdsCondition>();
  condition->ids = {d.Id, c.Id, a.Id};
  auto filter = std::make_shared<QueryFilter>();
  filter->AddValueCondition(condition);
  auto query = store.Query<Health>(filter);
  std::vector<int32_t> seen;
  query.ForEachEntity([&](Health& h, Entity) { seen.push_back(h.value); });
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 1}));
  EXPECT_EQ(query.GetEntityCount(), 2);
}

}  // namespace
}  // namespace EcsTest
