// Ownership transfer as the clients hear it: EcsChangeOwnership when an owner leaves or goes, when
// the last player leaves and when a cell gets a new master; and the delta authority that follows.
#include "server/relay/server_master_client_manager.hpp"
#include "tests/relay/wire_fixture.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;
using ::Halyard::Relay::Testing::kQuay;

// EcsChangeOwnership: code, the new owner, then every id without a count.
Bytes changeOwnership(PlayerId owner, const std::vector<NetworkId>& ids) {
  Core::ByteWriter w;
  w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsChangeOwnership));
  PutPlayerId(w, owner);
  for (NetworkId id : ids) id.Serialize(w);
  return bytesOf(w);
}
Bytes serverDeletion(NetworkId id) {
  Bytes out{static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity)};
  return out += netIdBytes(id);
}

class WireOwnership : public WireRelay {
 protected:
  // A, B and C in the harbour in that order; A owns two moving entities and one that may not move.
  void threeWithEntitiesOfA() {
    a = &joined(1, kHarbor);
    b = &joined(2, kHarbor);
    c = &joined(3, kHarbor);
    const NetworkId scope = areaNetId(kHarbor);
    first = create(*a, *b, scope, 1, archetypes.Moving);
    second = create(*a, *b, scope, 2, archetypes.Moving);
    fixed = create(*a, *b, scope, 3, archetypes.Thing);
  }
  Client* a = nullptr;
  Client* b = nullptr;
  Client* c = nullptr;
  NetworkId first, second, fixed;
};

TEST_F(WireOwnership, AnOwnerLeavingHandsMovingEntitiesToTheFirstRemainingPlayerAndTheRestIsDeleted) {
  threeWithEntitiesOfA();
  requestArea(*a, std::nullopt);
  const Bytes packet = changeOwnership(b->id, {first, second});
  ASSERT_TRUE(waitHeard(*b, packet));
  ASSERT_TRUE(waitHeard(*c, packet));
  ASSERT_TRUE(waitHeard(*a, packet)) << "the previous owner hears of it while connected";
  ASSERT_TRUE(waitHeard(*b, serverDeletion(fixed)));
  ASSERT_TRUE(waitHeard(*c, serverDeletion(fixed)));
  settle();
  for (Client* client : {a, b, c}) EXPECT_EQ(client->withCode(246), std::vector<Bytes>{packet});
  EXPECT_TRUE(a->withCode(247).empty());  // no longer in the area
  EXPECT_EQ(ownerOf(first), b->id);
  EXPECT_EQ(ownerOf(second), b->id);
  EXPECT_FALSE(exists(fixed));

  // Delta authority follows: the old owner's delta is dropped, the new owner's reaches C only.
  a->send(clientDelta(kStateId, {deltaEntry(first, state(4))}));
  b->send(clientDelta(kStateId, {deltaEntry(first, state(5))}));
  ASSERT_TRUE(waitDeltas(*c, kStateId, 1));
  settle();
  EXPECT_EQ(componentOf<TestStateComponent>(first).Procedure(), 5);
  Bytes relayed{kStateId};
  EXPECT_EQ(deltasOf(*c, kStateId), std::vector<Bytes>{relayed += deltaEntry(first, state(5))});
  EXPECT_TRUE(deltasOf(*a, kStateId).empty());
  EXPECT_TRUE(deltasOf(*b, kStateId).empty());
}

TEST_F(WireOwnership, AnOwnerWhoDisconnectsIsNotToldAndTheOthersAre) {
  // No warning either: the departure's own steps address a player that is gone by design.
  threeWithEntitiesOfA();
  a->peer->Disconnect();
  const Bytes packet = changeOwnership(b->id, {first, second});
  ASSERT_TRUE(waitHeard(*b, packet));
  ASSERT_TRUE(waitHeard(*c, packet));
  settle();
  EXPECT_EQ(b->withCode(246), std::vector<Bytes>{packet});
  EXPECT_EQ(c->withCode(246), std::vector<Bytes>{packet});
  EXPECT_TRUE(a->withCode(246).empty());
  EXPECT_EQ(ownerOf(first), b->id);
}

TEST_F(WireOwnership, WhatTheLoopStillAddressesToADepartedPlayerIsDroppedWithoutAWarning) {
  threeWithEntitiesOfA();
  // The loop is held: the departure has reached the network thread's tables, not the loop's lists.
  std::shared_ptr<std::promise<void>> gate = holdLoop();
  a->peer->Disconnect();
  ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(a->id.value())));
  const std::vector<PlayerId> listed{a->id, b->id};
  const Bytes message{static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings), 0, 0};
  server->SendToAll(listed, message, DeliveryMethod::ReliableOrdered);
  server->SendToOne(a->id, message, DeliveryMethod::ReliableOrdered);
  gate->set_value();
  ASSERT_TRUE(waitHeard(*b, message));
  ASSERT_TRUE(waitHeard(*b, changeOwnership(b->id, {first, second})));
  settle();
  EXPECT_EQ(loggedContaining("peer ID not found"), 0u);
  // A player that was never connected is still a sender's mistake, and said so.
  server->SendToOne(PlayerId(77), message, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(loggedContaining("Cannot send message to player PlayerId[77], peer ID not found"), 1u);
  // Coming back ends the departure: the player is addressed again.
  Client& again = connect(1);
  ASSERT_EQ(again.id, a->id);
  server->SendToOne(again.id, message, DeliveryMethod::ReliableOrdered);
  EXPECT_TRUE(waitHeard(again, message));
}

TEST_F(WireOwnership, TheLastPlayerLeavingHearsAloneThatTheServerTookOver) {
  expectLog("from netContext (count 0)");
  Client& a = joined(1, kHarbor);
  Client& away = connect(2);  // connected, never in the area
  const NetworkId scope = areaNetId(kHarbor);
  const NetworkId id(1, a.id);
  a.send(creation(scope, id, archetypes.Moving, a.id));
  settle();
  ASSERT_TRUE(exists(id));
  requestArea(a, std::nullopt);
  const Bytes packet = changeOwnership(PlayerId::Server, {id});
  ASSERT_TRUE(waitHeard(a, packet));
  settle();
  EXPECT_EQ(a.withCode(246), std::vector<Bytes>{packet});
  EXPECT_TRUE(away.withCode(246).empty());
  EXPECT_TRUE(away.withCode(247).empty());  // the emptied area goes with its entities, unannounced
  EXPECT_EQ(loggedContaining("was deleted this tick, only its leaving player hears of the transfer"), 1u);
}

TEST_F(WireOwnership, ANewCellMasterTakesTheCellsEntitiesAndEveryPlayerOfTheCellHearsOnce) {
  std::vector<Client*> players;
  for (std::uint8_t user = 1; user <= 3; ++user) {
    Client& p = joined(user, kHarbor);
    Core::ByteWriter w;
    const CellId cells[] = {kQuay.Cell};
    RelayMessages::WriteActiveCells(w, p.id, cells);
    p.send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(p.id.value()) + " 0->1"));
    settle();
    players.push_back(&p);
  }
  Client& a = *players[0];
  Client& b = *players[1];
  const NetworkId cell = onLoop([this] { return world->State().Cells().at(kQuay).NetId; });
  const NetworkId taken = create(a, b, cell, 1, archetypes.Taken);
  ASSERT_EQ(onLoop([this] { return world->State().Cells().at(kQuay).Entity.GetComponent<CellScopeComponent>().Master(); }),
            a.id);

  onLoop([this, &a] {
    world->Masters().RotateCellMasters(a.id);
    return 0;
  });
  const Bytes packet = changeOwnership(b.id, {taken});
  for (Client* p : players) ASSERT_TRUE(waitHeard(*p, packet));
  settle();
  for (Client* p : players) EXPECT_EQ(p->withCode(246), std::vector<Bytes>{packet});  // A too, but once
  EXPECT_EQ(ownerOf(taken), b.id);
}

// A change the old owner sent in the same turn as its leave is still dirty when the entity has
// passed to B, and deltas skip their owner: B (now simulating the entity) must hear it all the same.
TEST_F(WireOwnership, TheNewOwnerHearsTheLastChangeOfTheOwnerWhoLeftInTheSameTurn) {
  threeWithEntitiesOfA();
  {
    auto gate = holdLoop();
    a->send(clientDelta(kStateId, {deltaEntry(first, state(77))}));
    requestArea(*a, std::nullopt);
    ASSERT_TRUE(events.waitFor("left " + std::to_string(a->id.value()) + " " + kHarbor.ToString()));
    std::this_thread::sleep_for(50ms);  // the delta, sent first, is queued before the leave
    gate->set_value();
  }
  ASSERT_TRUE(waitDeltas(*c, kStateId, 1));
  settle();
  ASSERT_EQ(ownerOf(first), b->id);
  ASSERT_EQ(componentOf<TestStateComponent>(first).Procedure(), 77);
  Bytes relayed{kStateId};
  EXPECT_EQ(deltasOf(*b, kStateId), std::vector<Bytes>{relayed += deltaEntry(first, state(77))});
}

}  // namespace
}  // namespace Halyard::Relay::Testing

namespace Halyard::Relay::Testing {
namespace {

TEST_F(WireOwnership, LeavingTwiceInOneTurnDeletesTheOrphanOnceAndTheTickGoesOn) {
  threeWithEntitiesOfA();
  {
    const auto gate = holdLoop();
    requestArea(*a, std::nullopt);
    requestArea(*a, kHarbor);
    requestArea(*a, std::nullopt);
    ASSERT_TRUE(events.waitFor("left " + std::to_string(a->id.value()) + " AreaId[Harbor]"));
    std::this_thread::sleep_for(100ms);  // the burst is in before the loop goes on
    gate->set_value();
  }
  ASSERT_TRUE(waitHeard(*b, serverDeletion(fixed)));
  // The turn went on: a delta after it is applied and relayed.
  b->send(clientDelta(kStateId, {deltaEntry(first, state(8))}));
  ASSERT_TRUE(waitDeltas(*c, kStateId, 1));
  settle();
  EXPECT_FALSE(exists(fixed));
  EXPECT_EQ(loggedContaining("entity not found"), 0u);
  const auto deletions = b->withCode(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
  EXPECT_EQ(std::count(deletions.begin(), deletions.end(), serverDeletion(fixed)), 1);
}

}  // namespace
}  // namespace Halyard::Relay::Testing
