/*
 * Checks which snapshots the send system emits on an update, to whom and in what order. World
 * supplies the entity store, a state that records sends and a log sink; the tests queue joins or
 * connects on that state, run OnUpdate and read the recorded sends. Work waits for the update, so
 * a join undone beforehand sends nothing, and a second update has nothing left to send.
 */
#include <gtest/gtest.h>

#include "server/relay/server_send_snapshot_system.hpp"
#include "server/replication/relay_message_code.hpp"
#include "tests/relay/sync_relay_world.hpp"

namespace Halyard::Relay::RelayWorldTest {
namespace {

const AreaId kArea("Varnhal", false);

struct Snapshots : ::testing::Test {
  // The system is built from members of w, so w must stay declared first.
  World w;
  ServerSendSnapshotSystem system{w.store, w.jobs, w.state, w.logger};
};

TEST_F(Snapshots, AreaSnapshotLeadsWithItsScopeAndIsBuiltOnceForAllJoiners) {
  auto scope = w.addArea("Varnhal");
  auto thing = w.thing(w.plainArchetype, scope, PlayerId(2));
  w.thing(w.plainArchetype, scope, PlayerId(2), /*announced*/ false);  // in no snapshot yet
  w.state.join(PlayerId(1), kArea);
  w.state.join(PlayerId(2), kArea);
  w.state.join(PlayerId(3), kArea);
  // Player 3 leaves before the update, so players 1 and 2 are the expected recipients.
  w.state.leave(PlayerId(3), kArea);
  EXPECT_THROW(w.state.join(PlayerId(1), kArea), InvalidOperationException);
  system.OnUpdate();
  ASSERT_EQ(w.state.sent.size(), 2u);
  EXPECT_EQ(w.state.sent[0].to, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(w.state.sent[1].to, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(w.state.sent[0].bytes, w.state.sent[1].bytes);
  EXPECT_EQ(w.state.flushes, 2);

  // 249, scope id, count 2 (scope + one announced entity), then the two headers.
  Core::ByteWriter head;
  head.put(static_cast<std::uint8_t>(RelayMessageCode::EcsSnapshot));
  const auto& scopeMeta = scope.GetComponent<MetadataComponent>();
  scopeMeta.NetId.Serialize(head);
  head.put(std::int32_t{2});
  const MetadataComponent thingMeta = thing.GetComponent<MetadataComponent>();
  for (const MetadataComponent* meta : {&scopeMeta, &thingMeta}) {
    // The header fields must be written in exactly this order, since the sent bytes are compared
    // from the first one on. What follows the headers is not compared.
    meta->NetId.Serialize(head);
    head.put(meta->EntityArchetype.Value);
    PutPlayerId(head, meta->Owner);
  }
  const auto& bytes = w.state.sent[0].bytes;
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_TRUE(std::equal(head.data(), head.data() + head.size(), bytes.begin()));
  w.state.sent.clear();
  system.OnUpdate();
  EXPECT_TRUE(w.state.sent.empty());
}

TEST_F(Snapshots, ConnectionSendsGlobalThenNonEmptyPlayerScopesThenAreas) {
  auto scope = w.addArea("Varnhal");
  (void)scope;
  // No parent scope is given, so both player entities belong to the global snapshot.
  auto p1 = w.thing(w.playerArchetype.Id(), std::nullopt, PlayerId(1));
  auto p2 = w.thing(w.playerArchetype.Id(), std::nullopt, PlayerId(2));
  w.state.players = {PlayerId(1), PlayerId(2)};
  w.state.playerScopes = {{1, p1}, {2, p2}};
  w.thing(w.plainArchetype, p2, PlayerId(2));  // only player 2's scope holds anything
  w.state.events.OnPlayerConnected.Raise(PlayerId(2), p2);
  w.state.join(PlayerId(2), kArea);
  system.OnUpdate();
  ASSERT_EQ(w.state.sent.size(), 3u);
  // Byte 0 is the message code and the scope's network id starts at byte 1, where 0 means global.
  const auto scopeIdOf = [](const std::vector<std::uint8_t>& b) { return b.at(1); };
  EXPECT_EQ(scopeIdOf(w.state.sent[0].bytes), 0);  // global (the player scope entities themselves)
  EXPECT_EQ(w.state.sent[1].bytes[0], static_cast<std::uint8_t>(RelayMessageCode::EcsSnapshot));
  EXPECT_TRUE(logged(*w.sink, "Sending player PlayerId[2] scope snapshot to PlayerId[2]"));
  EXPECT_FALSE(logged(*w.sink, "Sending player PlayerId[1] scope snapshot"));
  EXPECT_TRUE(logged(*w.sink, "Sending area"));
}

}  // namespace
}  // namespace Halyard::Relay::RelayWorldTest
