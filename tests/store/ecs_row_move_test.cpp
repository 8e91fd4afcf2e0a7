// Row moves between archetypes: every column a move copies, refills from the last row or leaves
// behind, for row sizes on each side of the copy helpers' cases (1, 4, 8, 12, 16, 24, 48, 100
// bytes) and for a type with value operations, checked against a model after every change.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// A row of N bytes, each one derived from a seed, so that a byte from the wrong row or the wrong
// offset shows.
template <int N>
struct Bytes {
  std::array<uint8_t, N> b{};
  static Bytes Of(uint32_t seed) {
    Bytes value;
    for (int i = 0; i < N; ++i) value.b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 31 + i * 7 + N);
    return value;
  }
  bool operator==(const Bytes&) const = default;
};
// Not trivially copyable: moves through the heap's value operations.
struct Named {
  std::string text;
  static Named Of(uint32_t seed) { return Named{"named-" + std::to_string(seed) + std::string(40, 'x')}; }
  bool operator==(const Named&) const = default;
};

using B1 = Bytes<1>;
using B4 = Bytes<4>;
using B8 = Bytes<8>;
using B12 = Bytes<12>;
using B16 = Bytes<16>;
using B24 = Bytes<24>;
using B48 = Bytes<48>;
using B100 = Bytes<100>;
constexpr int kTypes = 9;

const EntitySchema& useMoveSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  TypeRegistrar registrar;
  registrar.RegisterComponent<B1>();
  registrar.RegisterComponent<B4>();
  registrar.RegisterComponent<B8>();
  registrar.RegisterComponent<B12>();
  registrar.RegisterComponent<B16>();
  registrar.RegisterComponent<B24>();
  registrar.RegisterComponent<B48>();
  registrar.RegisterComponent<B100>();
  registrar.RegisterComponent<Named>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

struct MoveSchemaFirst {
  MoveSchemaFirst() { useMoveSchema(); }
};

// Calls f.template operator()<T>(k) with the k-th type.
template <class F>
void withType(int k, F&& f) {
  switch (k) {
    case 0: f.template operator()<B1>(); break;
    case 1: f.template operator()<B4>(); break;
    case 2: f.template operator()<B8>(); break;
    case 3: f.template operator()<B12>(); break;
    case 4: f.template operator()<B16>(); break;
    case 5: f.template operator()<B24>(); break;
    case 6: f.template operator()<B48>(); break;
    case 7: f.template operator()<B100>(); break;
    default: f.template operator()<Named>(); break;
  }
}

class RowMoveTest : public ::testing::Test {
 protected:
  MoveSchemaFirst schemaFirst;
  EntityStore store;
  // The seed of each entity's value of each type; none: the entity lacks it.
  std::map<int32_t, std::array<std::optional<uint32_t>, kTypes>> model;

  void add(const Entity& e, int k, uint32_t seed) {
    withType(k, [&]<class T>() { EXPECT_TRUE(e.AddComponent(T::Of(seed))); });
    model[e.Id][static_cast<size_t>(k)] = seed;
  }
  void remove(const Entity& e, int k) {
    withType(k, [&]<class T>() { EXPECT_TRUE(e.RemoveComponent<T>()); });
    model[e.Id][static_cast<size_t>(k)].reset();
  }
  // Every entity's every value, and each node's row pointing back at the entity.
  void expectModel(const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& entry : model) {
      const int32_t id = entry.first;
      const auto& seeds = entry.second;
      const Entity e = store.GetEntityById(id);
      const EntityNode& node = store.Nodes()[id];
      ASSERT_EQ(node.archetype->entityIds[node.compIndex], id);
      for (int k = 0; k < kTypes; ++k) {
        const std::optional<uint32_t>& seed = seeds[static_cast<size_t>(k)];
        withType(k, [&]<class T>() {
          ASSERT_EQ(e.HasComponent<T>(), seed.has_value()) << "entity " << id << " type " << k;
          if (seed) {
            EXPECT_TRUE(e.GetComponent<T>() == T::Of(*seed)) << "entity " << id << " type " << k;
          }
        });
      }
    }
  }
};

TEST_F(RowMoveTest, EveryColumnSurvivesRemovesAndAddsInAnyOrder) {
  std::vector<Entity> entities;
  uint32_t seed = 1;
  for (int i = 0; i < 7; ++i) {
    entities.push_back(store.CreateEntity());
    for (int k = 0; k < kTypes; ++k) add(entities.back(), k, seed++);
  }
  expectModel("created");
  // A fixed pseudo-random walk: each step removes a type the entity has or adds one it lacks, so
  // moves run from rows in the middle and from the last row, between archetypes of small rows only
  // and of mixed ones.
  uint32_t state = 12345;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (int step = 0; step < 1500; ++step) {
    const Entity& e = entities[next(static_cast<uint32_t>(entities.size()))];
    const int k = static_cast<int>(next(kTypes));
    if (model[e.Id][static_cast<size_t>(k)]) {
      remove(e, k);
    } else {
      add(e, k, seed++);
    }
    expectModel("step " + std::to_string(step));
    if (HasFatalFailure() || HasFailure()) return;
  }
}

TEST_F(RowMoveTest, ArchetypesOfSmallRowsOnlyMoveEveryRow) {
  // {B8, B12, B16} and its neighbours hold rows of 8 to 16 bytes only; entities in the middle
  // rows leave and come back, so each move refills a row from the last.
  std::vector<Entity> entities;
  uint32_t seed = 100;
  for (int i = 0; i < 5; ++i) {
    entities.push_back(store.CreateEntity());
    for (int k : {2, 3, 4}) add(entities.back(), k, seed++);
  }
  for (int round = 0; round < 3; ++round) {
    for (int k : {3, 2, 4}) {
      remove(entities[1], k);
      expectModel("remove " + std::to_string(k) + " round " + std::to_string(round));
      add(entities[1], k, seed++);
      expectModel("add " + std::to_string(k) + " round " + std::to_string(round));
    }
    remove(entities[0], 4);
    remove(entities[2], 2);
    expectModel("two left " + std::to_string(round));
    add(entities[2], 2, seed++);
    add(entities[0], 4, seed++);
    expectModel("both back " + std::to_string(round));
  }
}

// Plans hold the column blocks of both archetypes: after the columns of either side grew (moved)
// or shrank, moves along plans made before still read and write the rows they should.
TEST_F(RowMoveTest, PlansFollowColumnsThatGrowAndShrink) {
  std::vector<Entity> entities;
  uint32_t seed = 1000;
  auto createWith = [&](std::initializer_list<int> types) {
    entities.push_back(store.CreateEntity());
    for (int k : types) add(entities.back(), k, seed++);
  };
  for (int i = 0; i < 4; ++i) createWith({2, 3});
  // Both edges of B8 between {B8, B12} and {B12} are planned while the archetypes are small.
  remove(entities[1], 2);
  add(entities[1], 2, seed++);
  expectModel("planned");
  for (int i = 0; i < 3000; ++i) createWith({2, 3});  // {B8, B12} grows past several capacities
  for (int i = 0; i < 700; ++i) createWith({3});      // so does {B12}
  for (size_t i : {0, 2, 1500, 3003}) {
    remove(entities[i], 2);
    add(entities[i], 2, seed++);
  }
  remove(entities[2000], 2);
  expectModel("grown");
  // Deleted down to a few, so that the store shrinks the archetypes' columns again.
  while (entities.size() > 12) {
    model.erase(entities.back().Id);
    entities.back().DeleteEntity();
    entities.pop_back();
  }
  const Archetype& shrinking = entities[0].GetArchetype();
  const int32_t grownCapacity = shrinking.capacity;
  add(entities[3], 4, seed++);  // a new archetype: the store weighs its capacity against its count again
  for (size_t i = 0; i < entities.size(); i += 3) {
    if (model[entities[i].Id][2]) {
      remove(entities[i], 2);
    } else {
      add(entities[i], 2, seed++);
    }
  }
  EXPECT_LT(shrinking.capacity, grownCapacity);
  expectModel("shrunk");
}

}  // namespace
}  // namespace EcsTest
