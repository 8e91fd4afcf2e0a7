// Component commands by struct index: runtime-declared (mod) components added and removed through
// the command buffer and the store, ordinary types recorded from their bytes, and refused records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Component commands are recorded by numeric struct index and checked through the archetypes,
// values and events they lead to, first by way of a CommandBuffer's Playback and then through the
// store's own addComponent and removeComponent. The values of the mod component sit in
// FakeModHost's columns, so the tests read and set them through modValue, while ordinary values
// are handed over as raw bytes made by bytesOf. Events are collected as text from the moment
// subscribe is called, so entities set up earlier leave no entries.
constexpr int32_t kMod = 1;  // "ModHp", 4 bytes, driven by FakeModHost

template <class T>
std::span<const std::byte> bytesOf(const T& value) {
  // The span points at the argument and owns nothing. A temporary such as Health{9} lives to the
  // end of the full expression, so the span may go straight into a call but must not be kept in a
  // variable.
  return std::as_bytes(std::span<const T, 1>(&value, 1));
}

int32_t& modValue(const Entity& e) {
  // The heap's Self handle selects the fake host's column and the entity's compIndex the row in
  // it. The entity's archetype must hold kMod, and the lookup is repeated after each change
  // because moving the entity gives it another archetype and row.
  auto& heap = static_cast<ExternallyManagedHeap&>(*e.GetArchetype().Heap(kMod));
  return FakeModHost::columns[static_cast<size_t>(FakeModHost::slotOf(heap.Self()))]
      .values[static_cast<size_t>(e.Store()->Nodes()[e.Id].compIndex)];
}

struct ByIndexTest : ::testing::Test {
  // Members are constructed in declaration order, so this one has to stay above the store.
  SchemaFirst schemaFirst;
  EntityStore store;
  std::vector<std::string> events;

  void subscribe() {
    auto record = [this](const ComponentChanged& e) {
      // The suffix marks events that carry an old heap: the Health update is expected with it, the
      // mod component's events without it.
      events.push_back(e.ToString() + (e.oldHeap ? " (old kept)" : ""));
    };
    store.OnComponentAdded().Add(record);
    store.OnComponentRemoved().Add(record);
  }
};

TEST_F(ByIndexTest, PlaybackAddsAndRemovesModComponents) {
  const Entity plain = store.rentBatch().Add(Health{1}).CreateEntity();
  const Entity holder = store.rentBatch().Add(kMod, 4).Add(Health{2}).CreateEntity();
  const Entity keeper = store.rentBatch().Add(kMod, 4).CreateEntity();
  modValue(holder) = 55;
  modValue(keeper) = 66;
  subscribe();
  // Creating holder and keeper may have logged calls too; clearing them ties the setDefault found
  // below to the playback.
  FakeModHost::calls.clear();

  CommandBuffer* buffer = store.GetCommandBuffer();
  // The value is empty because the store does not write mod rows; bytes given for one are refused,
  // as RefusedRecordsLeaveTheBufferEmpty checks.
  buffer->AddComponent(plain.Id, kMod, {});
  buffer->RemoveComponent(holder.Id, kMod);
  buffer->AddComponent(keeper.Id, kMod, {});  // has it already: the mod's value stays
  EXPECT_EQ(buffer->GetComponentCommandsCount(), 3);
  buffer->Playback();

  EXPECT_TRUE(plain.GetArchetype().componentTypes.Has(kMod));
  EXPECT_EQ(plain.GetComponent<Health>().value, 1);
  EXPECT_EQ(modValue(plain), 0);
  EXPECT_FALSE(holder.GetArchetype().componentTypes.Has(kMod));
  EXPECT_EQ(holder.GetComponent<Health>().value, 2);
  EXPECT_EQ(modValue(keeper), 66);
  // Searching backwards from position 0 can match only at the start of the string, so this is a
  // prefix test.
  EXPECT_NE(std::find_if(FakeModHost::calls.begin(), FakeModHost::calls.end(),
                         [](const std::string& call) { return call.rfind("setDefault", 0) == 0; }),
            FakeModHost::calls.end())
      << "the new row was reset by the mod runtime";
  // The repeated add on keeper still raises an Update event although its value of 66 is untouched.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "entity: 1 - event > Add ModComponent[1] ModHp stride:4",
                        "entity: 2 - event > Remove ModComponent[1] ModHp stride:4",
                        "entity: 3 - event > Update ModComponent[1] ModHp stride:4",
                    }));
}

TEST_F(ByIndexTest, PlaybackWritesOrdinaryValuesFromTheirBytes) {
  const Entity e = store.CreateEntity();
  const Entity h = store.rentBatch().Add(Health{1}).CreateEntity();
  subscribe();
  CommandBuffer* buffer = store.GetCommandBuffer();
  const Velocity velocity{1.5f, -2, 3};
  buffer->AddComponent(e.Id, StructInfo<Velocity>::Index(), bytesOf(velocity));
  buffer->AddComponent(h.Id, StructInfo<Health>::Index(), bytesOf(Health{9}));
  buffer->RemoveComponent(e.Id, StructInfo<Mana>::Index());  // absent: nothing happens
  buffer->Playback();
  EXPECT_EQ(e.GetComponent<Velocity>().y, -2);
  EXPECT_EQ(e.GetComponent<Velocity>().z, 3);
  EXPECT_EQ(h.GetComponent<Health>().value, 9);
  // Events go type by type in struct index order.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "entity: 1 - event > Add Component: [Velocity]",
                        "entity: 2 - event > Update Component: [Health] (old kept)",
                    }));
}

TEST_F(ByIndexTest, RefusedRecordsLeaveTheBufferEmpty) {
  const Entity e = store.CreateEntity();
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  // maxStructIndex is itself refused, so it acts as an exclusive upper bound.
  const int32_t beyond = EntitySchemaHolder::Schema().maxStructIndex;
  const int32_t four = 4;
  struct Case {
    const char* name;
    std::function<void()> record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"struct index 0", [&] { buffer->AddComponent(e.Id, 0, {}); },
       "no component type has struct index 0 (Parameter 'structIndex')"},
      {"struct index past the schema", [&] { buffer->RemoveComponent(e.Id, beyond); },
       "no component type has struct index " + std::to_string(beyond) + " (Parameter 'structIndex')"},
      {"value of the wrong size", [&] { buffer->AddComponent(e.Id, StructInfo<Velocity>::Index(), bytesOf(four)); },
       "component type Velocity has 12 bytes, the value 4 (Parameter 'value')"},
      {"bytes for a mod component", [&] { buffer->AddComponent(e.Id, kMod, bytesOf(four)); },
       "the store does not write the rows of mod component ModHp; pass its value to the mod runtime "
       "(Parameter 'value')"},
      {"a type that is not plain bytes",
       [&] { buffer->AddComponent(e.Id, StructInfo<EntityName>::Index(), std::span<const std::byte>{}); },
       "component type EntityName is not plain bytes; record it with its typed form (Parameter 'structIndex')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.record();
      ADD_FAILURE() << "recorded";
    } catch (const Halyard::ArgumentException& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // The cases share one buffer, so a command left behind by any refused record would show up here.
  EXPECT_FALSE(buffer->HasCommands());
  EXPECT_EQ(buffer->GetComponentCommandsCount(), 0);
  // Nothing played this buffer back, so the test hands it back itself.
  store.ReturnCommandBuffer(buffer);
}

// The store's own by-index operations: a mod component is added by moving the entity (before, the
// store wrote the value into the mod column as if it were its own) and removed without a stash
// (before, removal failed with the stash error).
TEST_F(ByIndexTest, StoreAddsAndRemovesModComponentsByIndex) {
  const Entity e = store.rentBatch().Add(Health{4}).CreateEntity();
  subscribe();
  // The result tells whether the component is new: true here, false for the repeat below, which
  // keeps the value 12 but still raises an Update event.
  EXPECT_TRUE(store.addComponent(e.Id, e.Revision, kMod, nullptr));
  modValue(e) = 12;
  EXPECT_FALSE(store.addComponent(e.Id, e.Revision, kMod, nullptr));
  EXPECT_EQ(modValue(e), 12);
  EXPECT_EQ(e.GetComponent<Health>().value, 4);
  EXPECT_TRUE(store.removeComponent(e.Id, e.Revision, kMod));
  // Removing an absent component returns false and raises nothing, which is why four calls give
  // three events.
  EXPECT_FALSE(store.removeComponent(e.Id, e.Revision, kMod));
  EXPECT_FALSE(e.GetArchetype().componentTypes.Has(kMod));
  EXPECT_EQ(e.GetComponent<Health>().value, 4);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "entity: 1 - event > Add ModComponent[1] ModHp stride:4",
                        "entity: 1 - event > Update ModComponent[1] ModHp stride:4",
                        "entity: 1 - event > Remove ModComponent[1] ModHp stride:4",
                    }));
}

}  // namespace
}  // namespace EcsTest
