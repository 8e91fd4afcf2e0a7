/*
 * Records entity changes in a buffer taken from the store, plays them back, and checks the
 * entities, the events and the state of the buffer. Nothing reaches an entity until Playback(),
 * which also returns the buffer to the store's pool unless ReuseBuffer is set; a playback that
 * throws returns it too. Each test gets a fresh store whose ids start at 1, and the expected texts
 * rely on that.
 */
#include <gtest/gtest.h>

#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {


class CommandBufferTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so schemaFirst has to stay above store to run
  // before the store is built.
  SchemaFirst schemaFirst;
  EntityStore store;
};

TEST_F(CommandBufferTest, EmptyPlaybackReturnsTheBufferAndLaterRecordingFails) {
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->Playback();
  EXPECT_TRUE(buffer->Returned());
  EXPECT_EQ(errorOf([&] { buffer->DeleteEntity(1); }), "Reused CommandBuffer after Playback(). ReuseBuffer: false");
  EXPECT_EQ(store.GetCommandBuffer(), buffer);  // popped from the store's pool and re-armed
  EXPECT_FALSE(buffer->Returned());
}

TEST_F(CommandBufferTest, ReusableBufferPlaysBackAnyNumberOfTimes) {
  CommandBuffer* buffer = store.GetCommandBuffer();
  // With the flag set, Playback() leaves the buffer with the caller, who must hand it back through
  // ReturnCommandBuffer(), after which recording fails.
  buffer->ReuseBuffer = true;
  const Entity e = store.CreateEntity();
  for (int round = 0; round < 3; ++round) {
    buffer->AddTag<TagA>(e.Id);
    buffer->Playback();
    EXPECT_TRUE(e.HasTag<TagA>());
    buffer->RemoveTag<TagA>(e.Id);
    buffer->Playback();
    EXPECT_FALSE(e.HasTag<TagA>());
  }
  EXPECT_FALSE(buffer->Returned());
  store.ReturnCommandBuffer(buffer);
  EXPECT_EQ(errorOf([&] { buffer->AddTag<TagA>(e.Id); }), "CommandBuffer - buffers returned to store");
}

TEST_F(CommandBufferTest, TagCommandsOfOneEntityCollapseIntoOneMoveAndOneEvent) {
  const Entity a = store.CreateEntity();
  const Entity b = store.CreateEntity();
  std::vector<std::string> events;
  store.OnTagsChanged().Add([&](const TagsChanged& t) { events.push_back(t.ToString()); });
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->AddTag<TagA>(a.Id);
  buffer->RemoveTag<TagA>(a.Id);  // a ends as it was: no move, no event
  buffer->AddTag<TagA>(b.Id);
  buffer->AddTag<TagB>(b.Id);
  EXPECT_EQ(buffer->ToString(), "component commands: 0  tag commands: 4");
  // Comparing addresses shows that a is still in the very same archetype object, not merely in one
  // with equal tags.
  Archetype* before = &a.GetArchetype();
  buffer->Playback();
  EXPECT_EQ(&a.GetArchetype(), before);
  EXPECT_EQ(b.GetTags(), (tagsOf<TagA, TagB>()));
  EXPECT_EQ(events, (std::vector<std::string>{"entity: 2 - event > Add Tags: [#TagA, #TagB]"}));
}

TEST_F(CommandBufferTest, DeleteOfAMissingEntityFailsAndAReusedIdIsDeleted) {
  const Entity e = store.CreateEntity();
  CommandBuffer* buffer = store.GetCommandBuffer();
  // Recording succeeds because e is alive here; whether the entity exists is checked again at
  // playback.
  buffer->DeleteEntity(e.Id);
  e.DeleteEntity();
  EXPECT_EQ(errorOf([&] { buffer->Playback(); }), "Playback - entity not found. Delete entity: 1");
  EXPECT_TRUE(buffer->Returned());

  CommandBuffer* next = store.GetCommandBuffer();
  // Id 1 has no owner at this point. The command holds just the id, so playback deletes whichever
  // entity owns it by then.
  next->DeleteEntity(e.Id);
  const Entity reused = store.CreateEntity();  // takes id 1 again
  int deleted = 0;
  store.OnEntityDelete().Add([&](const EntityDelete& d) { deleted = d.entity.Id; });
  next->Playback();
  EXPECT_FALSE(reused.IsAlive());
  EXPECT_EQ(deleted, 1);
}

TEST_F(CommandBufferTest, TagCommandAfterDeleteFailsButTheDeletionStays) {
  const Entity e = store.CreateEntity();
  const Entity keep = store.CreateEntity();
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  buffer->DeleteEntity(e.Id);
  // Playback applies the deletion first, so this command no longer finds entity 1 and throws,
  // which also stops the later command for keep.
  buffer->AddTag<TagA>(e.Id);
  buffer->AddTag<TagB>(keep.Id);
  EXPECT_EQ(errorOf([&] { buffer->Playback(); }), "Playback - entity not found. command: entity: 1 - Add [#TagA]");
  EXPECT_FALSE(e.IsAlive());
  EXPECT_FALSE(keep.HasTag<TagB>());
  EXPECT_FALSE(buffer->HasCommands());  // remaining commands are dropped
  EXPECT_TRUE(keep.AddTag<TagA>());     // the lock was released
}

TEST_F(CommandBufferTest, PlaybackInsideAQueryLoopKeepsTheCommands) {
  const Entity e = store.rentBatch().Add(Health{1}).CreateEntity();
  CommandBuffer* buffer = store.GetCommandBuffer();
  buffer->ReuseBuffer = true;
  auto query = store.Query<Health>();
  // The running query holds the store's lock, so playback is refused up front and, unlike a
  // playback that fails midway, loses none of the recorded commands.
  query.ForEachEntity([&](Health&, Entity entity) {
    buffer->AddTag<TagA>(entity.Id);
    EXPECT_THROW(buffer->Playback(), LockRecursionException);
  });
  EXPECT_TRUE(buffer->HasCommands());
  buffer->Playback();
  EXPECT_TRUE(e.HasTag<TagA>());
}

TEST_F(CommandBufferTest, TextForms) {
  EXPECT_EQ((EntityCommand{EntityCommandAction::Delete, 5}).ToString(), "Delete entity - id: 5");
  EXPECT_EQ((TagCommand{static_cast<uint8_t>(TagInfo<TagB>::Index()), TagChange::Remove, 3}).ToString(),
            "entity: 3 - Remove [#TagB]");
}

}  // namespace
}  // namespace EcsTest
