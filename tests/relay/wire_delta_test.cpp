// Client deltas over the wire: what the owner writes reaches the other players of the area; what a
// client may not write, or writes with values the world cannot hold, reaches nobody and changes nothing.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "server/core/process_heap.hpp"
#include "server/replication/sync/idle_scope_sweep.hpp"

#include "tests/relay/wire_fixture.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;

TestAllKindsComponent floatOf(float value) {
  TestAllKindsComponent c;
  c._dirtyMask = std::uint64_t{1} << 9;  // Float's bit, set directly so that NaN is written as it is
  c._float = value;
  return c;
}
Bytes body(std::uint8_t component, const std::vector<Bytes>& entries) {
  Bytes out{component};
  for (const auto& e : entries) out += e;
  return out;
}

class WireDeltas : public WireRelay {
 protected:
  void SetUp() override {
    WireRelay::SetUp();
    a = &joined(1, kHarbor);
    b = &joined(2, kHarbor);
    c = &joined(3, kHarbor);
    const NetworkId scope = areaNetId(kHarbor);
    ofA = create(*a, *b, scope, 1, archetypes.Thing);
    ofB = create(*b, *a, scope, 1, archetypes.Thing);
    movingOfA = create(*a, *b, scope, 2, archetypes.Moving);
  }
  Client* a = nullptr;
  Client* b = nullptr;
  Client* c = nullptr;
  NetworkId ofA, ofB, movingOfA;
};

TEST_F(WireDeltas, TheOwnersDeltaIsAppliedAndRelayedToTheOtherPlayersOfTheArea) {
  const Bytes first = body(kStateId, {deltaEntry(ofA, state(7))});
  a->send(clientDelta(kStateId, {deltaEntry(ofA, state(7))}));
  ASSERT_TRUE(waitDeltas(*c, kStateId, 1));
  settle();
  EXPECT_EQ(componentOf<TestStateComponent>(ofA).Procedure(), 7);
  // Relayed with the server's tick, the entry as the owner wrote it.
  EXPECT_EQ(deltasOf(*b, kStateId), std::vector<Bytes>{first});
  EXPECT_EQ(deltasOf(*c, kStateId), std::vector<Bytes>{first});
  EXPECT_TRUE(deltasOf(*a, kStateId).empty());  // a client's own change is not echoed back

  // One message: an entry for another player's entity is skipped, the sender's own entry still applies.
  const Bytes second = body(kStateId, {deltaEntry(ofB, state(3))});
  b->send(clientDelta(kStateId, {deltaEntry(ofA, state(9)), deltaEntry(ofB, state(3))}));
  ASSERT_TRUE(waitDeltas(*a, kStateId, 1));
  settle();
  EXPECT_EQ(componentOf<TestStateComponent>(ofA).Procedure(), 7);
  EXPECT_EQ(componentOf<TestStateComponent>(ofB).Procedure(), 3);
  EXPECT_EQ(deltasOf(*a, kStateId), std::vector<Bytes>{second});
  EXPECT_EQ(deltasOf(*b, kStateId), std::vector<Bytes>{first});
  EXPECT_EQ(deltasOf(*c, kStateId), (std::vector<Bytes>{first, second}));
  // Each relayed packet carries a tick the server's clock had reached.
  const auto tick = onLoop([this] { return world->NetworkTime().GetCurrentTime(); });
  for (const auto& p : c->withCode(250)) {
    Core::ByteReader r(p);
    r.get<std::uint8_t>();
    EXPECT_LE(r.get<std::uint32_t>(), static_cast<std::uint32_t>(tick));
  }
}

TEST_F(WireDeltas, TheOwnersSaveStateIsAppliedAndRelayed) {
  // The save components are set from the client side; the server only replicates them.
  PlayerSaveStateComponent save;
  save.Value8(5);
  a->send(clientDelta(kSaveStateId, {deltaEntry(ofA, save)}));
  ASSERT_TRUE(waitDeltas(*b, kSaveStateId, 1));
  ASSERT_TRUE(waitDeltas(*c, kSaveStateId, 1));
  settle();
  EXPECT_EQ(deltasOf(*b, kSaveStateId), std::vector<Bytes>{body(kSaveStateId, {deltaEntry(ofA, save)})});
  EXPECT_EQ(componentOf<PlayerSaveStateComponent>(ofA).Value8(), 5);
}

TEST_F(WireDeltas, DeltasAClientMayNotWriteReachNobodyAndChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  TestServerOnlyComponent serverOnly;
  serverOnly.Flag(true);
  // Each refused delta writes a field of its own, so that a later write cannot hide it.
  TestStateComponent packageType;
  packageType.PackageType(9);
  TestStateComponent procedureIndex;
  procedureIndex.ProcedureIndex(100);
  const struct {
    const char* what;
    Client* from;
    Bytes packet;
  } dropped[] = {
      {"another player's entity", b, clientDelta(kStateId, {deltaEntry(ofA, packageType)})},
      {"server-authoritative component", a, clientDelta(kServerOnlyId, {deltaEntry(ofA, serverOnly)})},
      {"NaN", a, clientDelta(kKindsId, {deltaEntry(ofA, floatOf(nan))})},
      {"infinity", a, clientDelta(kKindsId, {deltaEntry(ofA, floatOf(inf))})},
      {"negative infinity", a, clientDelta(kKindsId, {deltaEntry(ofA, floatOf(-inf))})},
      {"a tick the server has not reached", a, clientDelta(kStateId, {deltaEntry(ofA, procedureIndex)}, 1'000'000)},
  };
  for (const auto& d : dropped) d.from->send(d.packet);
  // The owner's honest delta, sent last, is the only one anybody hears.
  a->send(clientDelta(kStateId, {deltaEntry(ofA, state(42))}));
  const Bytes honest = body(kStateId, {deltaEntry(ofA, state(42))});
  ASSERT_TRUE(waitDeltas(*b, kStateId, 1));
  ASSERT_TRUE(waitDeltas(*c, kStateId, 1));
  settle();
  for (Client* other : {b, c}) {
    EXPECT_EQ(deltasOf(*other, kStateId), std::vector<Bytes>{honest});
    EXPECT_TRUE(deltasOf(*other, kServerOnlyId).empty());
    EXPECT_TRUE(deltasOf(*other, kKindsId).empty());
  }
  EXPECT_TRUE(deltasOf(*a, kStateId).empty());
  const auto stored = componentOf<TestStateComponent>(ofA);
  EXPECT_EQ(stored.Procedure(), 42);
  EXPECT_EQ(stored.PackageType(), 0);
  EXPECT_EQ(stored.ProcedureIndex(), 0);
  EXPECT_EQ(componentOf<TestAllKindsComponent>(ofA)._float, 0.0f);
  EXPECT_EQ(loggedContaining("Dropping delta for server-authoritative TestServerOnlyComponent entity"), 1u);
  EXPECT_EQ(loggedContaining("a float field is not finite"), 3u);
  EXPECT_EQ(loggedContaining("is ahead of the server"), 1u);
}

TEST_F(WireDeltas, EntriesAfterAnEntityWithoutTheComponentAreNotRead) {
  expectLog("a float field is not finite");
  // Finite and non-finite entries share a message: only the finite one is applied and relayed.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  a->send(clientDelta(kKindsId, {deltaEntry(ofA, floatOf(nan)), deltaEntry(ofA, floatOf(2.5f))}));
  // The moving entity has no TestAllKindsComponent: that entry ends the message.
  a->send(clientDelta(kKindsId, {deltaEntry(movingOfA, floatOf(1.0f)), deltaEntry(ofA, floatOf(8.0f))}));
  a->send(clientDelta(kStateId, {deltaEntry(ofA, state(1))}));
  ASSERT_TRUE(waitDeltas(*b, kStateId, 1));
  settle();
  EXPECT_EQ(componentOf<TestAllKindsComponent>(ofA)._float, 2.5f);
  EXPECT_EQ(deltasOf(*b, kKindsId), std::vector<Bytes>{body(kKindsId, {deltaEntry(ofA, floatOf(2.5f))})});
  EXPECT_EQ(loggedContaining("no such component on the target entity"), 1u);
}

TEST_F(WireDeltas, AServerChangeToAClientsEntityReachesItsOwnerAsWellAsTheOthers) {
  onLoop([this] {
    const Ecs::Entity e = entity(ofA);
    e.GetComponent<TestStateComponent>().Procedure_SetFromApi(11, e.Id);
    return 0;
  });
  const Bytes expected = body(kStateId, {deltaEntry(ofA, state(11))});
  for (Client* p : {a, b, c}) ASSERT_TRUE(waitDeltas(*p, kStateId, 1));
  settle();
  for (Client* p : {a, b, c}) EXPECT_EQ(deltasOf(*p, kStateId), std::vector<Bytes>{expected});

  // Once the server's change has gone out, the owner's own next change of that field is relayed to
  // the others and not echoed back to it.
  const Bytes own = body(kStateId, {deltaEntry(ofA, state(12))});
  a->send(clientDelta(kStateId, {deltaEntry(ofA, state(12))}));
  for (Client* p : {b, c}) ASSERT_TRUE(waitDeltas(*p, kStateId, 2));
  settle();
  EXPECT_EQ(componentOf<TestStateComponent>(ofA).Procedure(), 12);
  for (Client* p : {b, c}) EXPECT_EQ(deltasOf(*p, kStateId), (std::vector<Bytes>{expected, own}));
  EXPECT_EQ(deltasOf(*a, kStateId), std::vector<Bytes>{expected});
}

TEST_F(WireDeltas, DeltasOfACellEntityReachOnlyThePlayersOfTheCell) {
  const FullCellId quay(kHarbor, CellId("Quay", false));
  for (Client* p : {a, b}) {
    Core::ByteWriter w;
    const CellId cells[] = {quay.Cell};
    RelayMessages::WriteActiveCells(w, p->id, cells);
    p->send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(p->id.value()) + " 0->1"));
  }
  settle();
  const NetworkId cell = onLoop([this, quay] { return world->State().Cells().at(quay).NetId; });
  const NetworkId inCell = create(*a, *b, cell, 9, archetypes.Thing);
  a->send(clientDelta(kStateId, {deltaEntry(inCell, state(6))}));
  ASSERT_TRUE(waitDeltas(*b, kStateId, 1));
  settle();
  EXPECT_EQ(deltasOf(*b, kStateId), std::vector<Bytes>{body(kStateId, {deltaEntry(inCell, state(6))})});
  EXPECT_TRUE(deltasOf(*c, kStateId).empty());  // in the area, not in the cell
  EXPECT_EQ(positionOf(*c, creation(cell, inCell, archetypes.Thing, a->id)), -1);
}

}  // namespace
}  // namespace Halyard::Relay::Testing

namespace Halyard::Relay::Testing {
namespace {

TEST_F(WireDeltas, AClientCannotAddOrRekeyIndexedComponentsThroughDeltas) {
  AreaScopeComponent area;
  area.Area(AreaId("Fake", false));
  CellScopeComponent cell;
  cell.Cell(FullCellId{AreaId("Fake", false), CellId("Cell", false)});
  PlayerScopeComponent player;
  player.Player(b->id);
  a->send(clientDelta(0, {deltaEntry(ofA, player)}));
  a->send(clientDelta(1, {deltaEntry(ofA, area)}));
  a->send(clientDelta(2, {deltaEntry(ofA, cell)}));
  a->send(clientDelta(kStateId, {deltaEntry(ofA, state(5))}));
  ASSERT_TRUE(waitDeltas(*b, kStateId, 1));
  settle();
  const bool added = onLoop([this] {
    const Ecs::Entity e = entity(ofA);
    return e.HasComponent<PlayerScopeComponent>() || e.HasComponent<AreaScopeComponent>() ||
           e.HasComponent<CellScopeComponent>();
  });
  EXPECT_FALSE(added);
  EXPECT_EQ(loggedContaining("it may not add it"), 3u);
}

}  // namespace
}  // namespace Halyard::Relay::Testing

namespace Halyard::Relay::Testing {
namespace {

// Whether a received EcsDelta of the component carries the entry; called under the endpoint's lock.
template <class Received>
bool holdsEntry(const Received& received, std::uint8_t component, const Bytes& entry) {
  for (const auto& r : received)
    if (r.data.size() > 5 && r.data[0] == 250 && r.data[5] == component &&
        std::search(r.data.begin() + 6, r.data.end(), entry.begin(), entry.end()) != r.data.end())
      return true;
  return false;
}

// The world keeps every cell ever opened, and a large archetype of cell scopes is read a slice a
// step: a value written straight into an idle cell's component must still reach the players, and
// the cells that hold a player are tracked so that theirs are read every step.
TEST_F(WireDeltas, ChangesToIdleAndOccupiedCellsAmongThousandsReachThePlayers) {
  const std::uint8_t cellComponent = world->NetworkedComponents().GetNetworkedComponentId<CellScopeComponent>().Value;
  const FullCellId idle(kHarbor, CellId("Idle", false)), quay(kHarbor, CellId("Quay", false));
  onLoop([this, idle] {
    for (std::int32_t i = 0; i < IdleScopeSweep::MinRows; ++i)
      world->State().CreateCellScopeEntity(FullCellId(kHarbor, CellId("c" + std::to_string(i), false)));
    world->State().CreateCellScopeEntity(idle);
    return 0;
  });
  {
    Core::ByteWriter w;
    const CellId cells[] = {quay.Cell};
    RelayMessages::WriteActiveCells(w, a->id, cells);
    a->send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(a->id.value()) + " 0->1"));
  }
  settle();
  const auto scopeOf = [this](const FullCellId& cell) {
    return onLoop([this, cell] { return world->State().Cells().at(cell).Entity; });
  };
  const auto occupied = [this](const Ecs::Entity& scope) {
    return onLoop([this, scope] {
      const auto& list = *world->State().OccupiedScopes();
      return std::find(list.begin(), list.end(), scope) != list.end();
    });
  };
  const Ecs::Entity quayScope = scopeOf(quay);
  EXPECT_TRUE(occupied(quayScope));
  EXPECT_FALSE(occupied(scopeOf(idle)));
  EXPECT_TRUE(onLoop([this] {
    const auto& list = *world->State().OccupiedScopes();
    return std::find(list.begin(), list.end(), world->State().AreaScope(kHarbor)) != list.end();
  }));

  const NetworkId idleId = onLoop([this, idle] { return world->State().Cells().at(idle).NetId; });
  const NetworkId quayId = onLoop([this, quay] { return world->State().Cells().at(quay).NetId; });
  const auto written = [this](const FullCellId& cell, PlayerId master) {
    onLoop([this, cell, master] {
      world->State().Cells().at(cell).Entity.GetComponent<CellScopeComponent>().Master(master);
      return 0;
    });
  };
  const auto heard = [&](NetworkId id, const CellScopeComponent& expected) {
    const Bytes entry = deltaEntry(id, expected);
    return b->endpoint->waitFor([&] { return holdsEntry(b->endpoint->received, cellComponent, entry); }, 30s);
  };
  const auto masterOnly = [](PlayerId master) {
    CellScopeComponent c;
    c.Master(master);
    return c;
  };
  // What the cell was made with, then a value written in place while it is idle.
  CellScopeComponent made;
  made.Cell(idle);
  made.Master(PlayerId::Server);
  ASSERT_TRUE(heard(idleId, made)) << "the idle cell as made";
  written(idle, PlayerId(3));
  EXPECT_TRUE(heard(idleId, masterOnly(PlayerId(3)))) << "the idle cell's change";
  written(quay, PlayerId(2));
  EXPECT_TRUE(heard(quayId, masterOnly(PlayerId(2)))) << "the occupied cell's change";

  {
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, a->id, {});
    a->send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(a->id.value()) + " 1->0"));
  }
  settle();
  EXPECT_FALSE(occupied(quayScope)) << "left by its only player";
}

// What a player's entities cost the others is bounded by its share whoever changes them: the
// server's own changes of 600 of A's entities reach B only as fast as A's share refills, and every
// latest value still arrives.
class WireOwnerShare : public WireRelay {
 protected:
  void SetUp() override {
    limits.MaxRelayedBytesPerSecond = 1'000;
    WireRelay::SetUp();
  }
};

TEST_F(WireOwnerShare, TheServersDeltasOfAPlayersEntitiesDrawOnThatPlayersShare) {
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  constexpr int kCount = 600;
  const std::vector<NetworkId> ids = onLoop([&] {
    const Ecs::Entity scope = world->State().AreaScope(kHarbor);
    std::vector<NetworkId> made;
    for (int i = 0; i < kCount; ++i)
      made.push_back(world->Entities().CreateNetworkedEntity(archetypes.Moving, nullptr, scope, a.id).second);
    return made;
  });
  ASSERT_TRUE(b.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity), 1));
  settle();
  const auto started = std::chrono::steady_clock::now();
  onLoop([&] {
    for (const NetworkId& id : ids) entity(id).GetComponent<TestStateComponent>().Procedure(7);
  });
  // Distinct entities B heard the new value of, and the delta bytes that carried them.
  const auto heard = [&] {
    std::unordered_set<NetworkId> seen;
    std::size_t bytes = 0;
    for (const Bytes& packet : b.withCode(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta))) {
      if (packet.size() <= 5 || packet[5] != kStateId) continue;
      bytes += packet.size();
      Core::ByteReader r(std::span<const std::uint8_t>(packet).subspan(6));
      while (r.remaining() > 0) {
        const NetworkId id = NetworkId::Deserialize(r);
        TestStateComponent value;
        value.ReadDelta(r);
        if (value.Procedure() == 7) seen.insert(id);
      }
    }
    return std::pair{seen.size(), bytes};
  };
  settle();
  const auto [early, earlyBytes] = heard();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // One second's worth, what refilled meanwhile, and one packet's entry past it.
  EXPECT_LE(static_cast<double>(earlyBytes), 1'000.0 * (1.0 + seconds) + 64.0);
  EXPECT_LT(early, static_cast<std::size_t>(kCount)) << "all at once: the share bounds nothing";
  // Every latest value arrives as the share refills (about 3 s' worth here; a generous ceiling).
  std::size_t all = 0;
  for (int i = 0; i < 400 && (all = heard().first) < static_cast<std::size_t>(kCount); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(all, static_cast<std::size_t>(kCount));
}

// Deltas that wait for their sender's share when it leaves the area are dropped with one line,
// not applied all at once: a flood's worth held the loop for a second.
class WireWaitingDeltas : public WireRelay {
 protected:
  void SetUp() override {
    limits.MaxRelayedMessagesPerSecond = 4;
    WireRelay::SetUp();
  }
};

TEST_F(WireWaitingDeltas, ALeavingPlayersDeltasPastItsShareAreDroppedNotAppliedAtOnce) {
  expectLog("waiting deltas of PlayerId[1] past its share");
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  const NetworkId moving = create(a, b, areaNetId(kHarbor), 1, archetypes.Moving);
  std::shared_ptr<std::promise<void>> gate = holdLoop();
  constexpr int kDeltas = 30;
  for (int i = 1; i <= kDeltas; ++i) a.send(clientDelta(kStateId, {deltaEntry(moving, state(i))}));
  requestArea(a, std::nullopt);
  // Answered on the transport's thread once everything sent before it was taken in.
  ASSERT_TRUE(b.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent), 1));
  gate->set_value();
  ASSERT_TRUE(events.waitFor("left 1 " + kHarbor.ToString()));
  settle();
  settle();
  EXPECT_EQ(loggedContaining("waiting deltas of PlayerId[1] past its share before its area, cell or connection changed"),
            1u);
  EXPECT_LT(componentOf<TestStateComponent>(moving).Procedure(), kDeltas) << "every waiting delta was applied";
}

// The entity messages of a player waiting for the loop are bounded in bytes, and what a burst of
// them grew is given back once it is gone.
class WireIntakeBytes : public WireRelay {
 protected:
  void SetUp() override {
    limits.MaxQueuedEntityBytesPerPeer = 256 * 1024;
    limits.MaxRelayedMessagesPerSecond = 4;
    WireRelay::SetUp();
  }
  // A delta writing the entity `entries` times over, the last value `procedure`.
  static Bytes repeatedDelta(NetworkId id, std::size_t entries, std::int32_t procedure) {
    std::vector<Bytes> all(entries - 1, deltaEntry(id, state(procedure - 1)));
    all.push_back(deltaEntry(id, state(procedure)));
    return clientDelta(kStateId, all);
  }
};

TEST_F(WireIntakeBytes, MessagesPastTheBytesBoundAreDroppedAndTheBuffersGivenBackWhenTheSenderMovesOn) {
  expectLog("waiting deltas of PlayerId[1] past its share");
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  const NetworkId moving = create(a, b, areaNetId(kHarbor), 1, archetypes.Moving);
  const std::size_t entries = 1'500;
  const std::size_t size = repeatedDelta(moving, entries, 1).size();
  constexpr int kDeltas = 80;
  ASSERT_GT(size * kDeltas, static_cast<std::size_t>(limits.MaxQueuedEntityBytesPerPeer) * 5 / 4);
  std::shared_ptr<std::promise<void>> gate = holdLoop();
  for (int i = 1; i <= kDeltas; ++i) a.send(repeatedDelta(moving, entries, 10 * i));
  requestArea(a, std::nullopt);
  ASSERT_TRUE(b.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent), 1));
  gate->set_value();
  ASSERT_TRUE(events.waitFor("left 1 " + kHarbor.ToString()));
  settle();
  settle();
  EXPECT_EQ(loggedContaining("Dropping entity messages from PlayerId[1]: "), 1u);
  EXPECT_EQ(loggedContaining("bytes of its messages already wait for the loop"), 1u);
  // Those let in were taken or dropped at the area change: the intake keeps no burst's buffer.
  EXPECT_LE(onLoop([this, &a] { return world->Synchronizer().Intake().HeldBytes(a.id); }), 128u * 1024);
}

TEST_F(WireIntakeBytes, ABurstsBuffersGivenBackAreNotedForTheProcessHeapToReturn) {
  expectLog("waiting deltas of PlayerId[1] past its share");
  // What earlier tests noted is given back first: only this burst counts below.
  Core::ProcessHeapReturner({.Quiet = 0ms, .MinBytes = 1}, [] {}, false).Poll(Core::ProcessHeapReturner::Clock::now() + 1h);
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  const NetworkId moving = create(a, b, areaNetId(kHarbor), 1, archetypes.Moving);
  const std::size_t entries = 1'500;
  // Within the bytes bound, past what an idle player keeps.
  const std::size_t size = repeatedDelta(moving, entries, 10'000).size();
  const int deltas = static_cast<int>(limits.MaxQueuedEntityBytesPerPeer * 2 / 3 / static_cast<std::int64_t>(size));
  ASSERT_GT(size * static_cast<std::size_t>(deltas), 128u * 1024);
  std::shared_ptr<std::promise<void>> gate = holdLoop();
  for (int i = 1; i <= deltas; ++i) a.send(repeatedDelta(moving, entries, 10 * i));
  requestArea(a, std::nullopt);
  ASSERT_TRUE(b.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent), 1));
  gate->set_value();
  ASSERT_TRUE(events.waitFor("left 1 " + kHarbor.ToString()));
  settle();
  ASSERT_LE(onLoop([this, &a] { return world->Synchronizer().Intake().HeldBytes(a.id); }), 128u * 1024);
  int trims = 0;
  // Only what was noted counts here, not what the allocator holds free.
  Core::ProcessHeapReturner returner({.Quiet = 0ms, .MinBytes = 128 * 1024, .HeldFree = [] { return std::size_t{0}; }},
                                     [&] { ++trims; }, false);
  EXPECT_TRUE(returner.Poll(Core::ProcessHeapReturner::Clock::now() + 1h)) << "the given-back buffers were not noted";
  EXPECT_EQ(trims, 1);
}

// A delta touching more entities than a step's part: applied a part a step, each part relayed as it
// is applied, complete and ahead of what its sender sent after it.
class WireLargeDeltas : public WireRelay {
 protected:
  static constexpr std::uint32_t kCount = 10;
  static constexpr std::size_t kPart = 3;
  void SetUp() override {
    WireRelay::SetUp();
    onLoop([this] { return world->Synchronizer().MaxDeltaEntriesPerStep = kPart; });
    a = &joined(1, kHarbor);
    b = &joined(2, kHarbor);
    const NetworkId scope = areaNetId(kHarbor);
    for (std::uint32_t i = 1; i <= kCount; ++i) create(*a, *b, scope, i, archetypes.Thing);
  }
  Client* a = nullptr;
  Client* b = nullptr;
};

TEST_F(WireLargeDeltas, IsAppliedAndRelayedInPartsBeforeWhatTheSenderSentAfterIt) {
  std::vector<Bytes> entries;
  for (std::uint32_t i = 1; i <= kCount; ++i)
    entries.push_back(deltaEntry(NetworkId(i, a->id), state(static_cast<std::int32_t>(100 + i))));
  const std::size_t heardBefore = deltasOf(*b, kStateId).size();
  {
    auto gate = holdLoop();
    a->send(clientDelta(kStateId, entries));
    a->send(clientDelta(kStateId, {deltaEntry(NetworkId(1, a->id), state(7))}));
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  const std::size_t parts = (kCount + kPart - 1) / kPart;
  // A part in the turn the message came in and one at the end of that step, then one a step.
  ASSERT_TRUE(waitDeltas(*b, kStateId, heardBefore + parts - 1));
  settle();
  // The later delta came after the whole of the first; every entry of the first was applied.
  EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(1, a->id)).Procedure(), 7);
  for (std::uint32_t i = 2; i <= kCount; ++i)
    EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(i, a->id)).Procedure(), static_cast<std::int32_t>(100 + i));
  // Heard as applied: no message of b carries more entities than two parts.
  const auto heard = deltasOf(*b, kStateId);
  for (std::size_t i = heardBefore; i < heard.size(); ++i)
    EXPECT_LE(heard[i].size(), 1 + 2 * kPart * deltaEntry(NetworkId(kCount, a->id), state(110)).size()) << i;
}

// Many small deltas of one sender count against the same step bound as one large delta: a burst of
// them is applied over steps, in order, so no step applies and relays the whole burst.
TEST_F(WireLargeDeltas, ManySmallDeltasOfASenderShareItsStepBound) {
  const std::size_t heardBefore = deltasOf(*b, kStateId).size();
  {
    auto gate = holdLoop();
    for (std::uint32_t i = 1; i <= kCount; ++i)
      a->send(clientDelta(kStateId, {deltaEntry(NetworkId(i, a->id), state(static_cast<std::int32_t>(200 + i)))}));
    // Sent last: it must not be applied before any entry above.
    a->send(clientDelta(kStateId, {deltaEntry(NetworkId(1, a->id), state(9))}));
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  // What b heard of each entity last, and the most entries one message carried.
  const auto heardSince = [&](std::size_t* most = nullptr) {
    std::map<std::uint32_t, std::int32_t> last;
    const auto heard = deltasOf(*b, kStateId);
    for (std::size_t i = heardBefore; i < heard.size(); ++i) {
      Core::ByteReader r(heard[i]);
      r.get<std::uint8_t>();
      std::size_t n = 0;
      while (!r.atEnd()) {
        const NetworkId id = NetworkId::Deserialize(r);
        TestStateComponent value;
        value.ReadDelta(r);
        last[id.Id] = value.Procedure();
        ++n;
      }
      if (most) *most = std::max(*most, n);
    }
    return last;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (heardSince()[1] != 9 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::size_t most = 0;
  const auto last = heardSince(&most);
  ASSERT_EQ(last.size(), kCount);
  for (std::uint32_t i = 2; i <= kCount; ++i) {
    EXPECT_EQ(last.at(i), static_cast<std::int32_t>(200 + i)) << i;
    EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(i, a->id)).Procedure(), static_cast<std::int32_t>(200 + i));
  }
  // The delta sent last came after every entry above.
  EXPECT_EQ(last.at(1), 9);
  EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(1, a->id)).Procedure(), 9);
  // A relayed message carries what a step applied: at most two parts' worth (the turn the burst
  // came in and the end of that step), never the whole burst.
  EXPECT_LE(most, 2 * kPart);
}

// All senders' deltas share a step's bound past each one's first few entries: a burst of one is spread
// however far its own bound would let it go, and another's small delta is not held behind it.
TEST_F(WireLargeDeltas, AllSendersShareAStepBoundThatHoldsNoSmallDeltaBehindABurst) {
  onLoop([this] {
    auto& sync = world->Synchronizer();
    sync.MaxDeltaEntriesPerStep = 1'000;
    sync.MaxDeltaEntriesPerStepInAll = kPart;
    sync.DeltaEntriesPerStepAlways = 1;
    return 0;
  });
  Client& c = joined(3, kHarbor);
  const NetworkId small(1, c.id);
  create(c, *b, areaNetId(kHarbor), 1, archetypes.Thing);
  const std::size_t heardBefore = deltasOf(*b, kStateId).size();
  std::vector<Bytes> entries;
  for (std::uint32_t i = 1; i <= kCount; ++i)
    entries.push_back(deltaEntry(NetworkId(i, a->id), state(static_cast<std::int32_t>(300 + i))));
  {
    auto gate = holdLoop();
    a->send(clientDelta(kStateId, entries));
    c.send(clientDelta(kStateId, {deltaEntry(small, state(42))}));
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  // Per message b heard: the owner's entries and their values.
  struct Heard {
    std::map<std::string, std::int32_t> values;  // by network id
  };
  const auto heardSince = [&] {
    std::vector<Heard> out;
    const auto heard = deltasOf(*b, kStateId);
    for (std::size_t i = heardBefore; i < heard.size(); ++i) {
      Core::ByteReader r(heard[i]);
      r.get<std::uint8_t>();
      Heard h;
      while (!r.atEnd()) {
        const NetworkId id = NetworkId::Deserialize(r);
        TestStateComponent value;
        value.ReadDelta(r);
        h.values[id.ToString()] = value.Procedure();
      }
      out.push_back(std::move(h));
    }
    return out;
  };
  // The first message holding each of the burst's entities.
  const auto firstWith = [](const std::vector<Heard>& heard, NetworkId id) {
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (heard[i].values.contains(id.ToString())) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (firstWith(heardSince(), NetworkId(kCount, a->id)) < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  settle();
  const auto heard = heardSince();
  ASSERT_GE(firstWith(heard, NetworkId(kCount, a->id)), 0);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // What a step let through of all senders: two steps' worth at most in one message.
    EXPECT_LE(heard[i].values.size(), 2 * kPart) << i;
  }
  // The small delta went in the step it came, beside the burst's first part: ahead of its third.
  const std::ptrdiff_t smallAt = firstWith(heard, small);
  ASSERT_GE(smallAt, 0);
  EXPECT_EQ(heard[static_cast<std::size_t>(smallAt)].values.at(small.ToString()), 42);
  const std::ptrdiff_t thirdPartAt = firstWith(heard, NetworkId(2 * kPart + 1, a->id));
  ASSERT_GE(thirdPartAt, 0);
  EXPECT_LT(smallAt, thirdPartAt) << "the small delta waited behind the burst";
  for (std::uint32_t i = 1; i <= kCount; ++i)
    EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(i, a->id)).Procedure(), static_cast<std::int32_t>(300 + i));
  EXPECT_EQ(componentOf<TestStateComponent>(small).Procedure(), 42);
}

// A reader on a slow link beside senders that each stay well within their shares: their deltas
// together outrun its link. It is left out while far behind and then sent the newest state of what
// it missed, so it hears fewer deltas than a fast reader, is never disconnected, and ends with the
// newest value of every entity.
class WireSlowReader : public WireRelay {
 protected:
  static constexpr std::uint32_t kPerSender = 60;
  void SetUp() override {
    limits.MaxQueuedBytesPerPeer = 64 * 1024;
    WireRelay::SetUp();
  }
  // One creation of `count` entities of the sender, numbered from 1.
  Bytes creations(NetworkId scope, PlayerId owner, std::uint32_t count) const {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope.Serialize(w);
    w.put<std::int32_t>(static_cast<std::int32_t>(count));
    for (std::uint32_t i = 1; i <= count; ++i) {
      NetworkId(i, owner).Serialize(w);
      w.put(archetypes.Moving.Value);
      PutPlayerId(w, owner);
    }
    return w.release();
  }
  // Senders within their shares churn creations and deletions beside their deltas; the slow
  // reader (player 5) ends with exactly the world's entities and values, heard fewer creations
  // than a fast one and is not disconnected.
  void churnEndsWithExactlyTheWorldsEntities(bool withDeltas);
  // The entities a client holds after what it heard, in order, each with its owner; not consistent
  // when a deletion, an ownership or scope change names an entity it does not hold, or a creation
  // one it holds already. Snapshots list a scope's entities afresh (after the scope entity).
  struct Held {
    std::map<std::string, PlayerId> owners;
    std::map<std::string, NetworkId> scopes;
    bool consistent = true;
    std::string fault;
  };
  static Held held(Client& c) {
    Held out;
    const auto fault = [&](const char* what, NetworkId id) {
      if (out.consistent) out.fault = std::string(what) + " " + id.ToString();
      out.consistent = false;
    };
    for (const Bytes& packet : all(c)) {
      Core::ByteReader r(packet);
      const auto code = static_cast<RelayMessageCode>(r.get<std::uint8_t>());
      if (code == RelayMessageCode::EcsCreateEntity || code == RelayMessageCode::EcsSnapshot) {
        const NetworkId scope = NetworkId::Deserialize(r);
        const auto count = r.get<std::int32_t>();
        for (std::int32_t i = 0; i < count; ++i) {
          const NetworkId id = NetworkId::Deserialize(r);
          r.get<std::uint8_t>();
          const PlayerId owner = GetPlayerId(r);
          if (code == RelayMessageCode::EcsSnapshot && (i == 0 || id == scope)) continue;
          if (code == RelayMessageCode::EcsCreateEntity && out.owners.contains(id.ToString()))
            fault("created again", id);
          out.owners[id.ToString()] = owner;
          out.scopes.insert_or_assign(id.ToString(), scope);
        }
      } else if (code == RelayMessageCode::EcsDeleteEntity) {
        const NetworkId id = NetworkId::Deserialize(r);
        if (out.owners.erase(id.ToString()) != 1) fault("deleted unheld", id);
        out.scopes.erase(id.ToString());
      } else if (code == RelayMessageCode::EcsChangeOwnership) {
        const PlayerId owner = GetPlayerId(r);
        while (!r.atEnd()) {
          const NetworkId id = NetworkId::Deserialize(r);
          const auto it = out.owners.find(id.ToString());
          if (it == out.owners.end()) {
            fault("owner of unheld", id);
          } else {
            it->second = owner;
          }
        }
      } else if (code == RelayMessageCode::EcsChangeScope) {
        const NetworkId id = NetworkId::Deserialize(r);
        const NetworkId scope = NetworkId::Deserialize(r);
        if (!out.owners.contains(id.ToString())) {
          fault("scope of unheld", id);
        } else {
          out.scopes.insert_or_assign(id.ToString(), scope);
        }
      }
    }
    return out;
  }
  // The part of what a client holds that is about the entities.
  static std::map<std::string, PlayerId> only(const std::map<std::string, PlayerId>& owners,
                                              const std::vector<NetworkId>& ids) {
    std::map<std::string, PlayerId> out;
    for (const NetworkId id : ids)
      if (const auto it = owners.find(id.ToString()); it != owners.end()) out.insert(*it);
    return out;
  }
  // The owners the world gives the entities (those it still holds).
  std::map<std::string, PlayerId> worldOwners(const std::vector<NetworkId>& ids) {
    return onLoop([this, &ids] {
      std::map<std::string, PlayerId> out;
      for (const NetworkId id : ids) {
        std::optional<Ecs::Entity> e;
        if (world->Entities().TryGetEntityByNetworkId(id, e))
          out[id.ToString()] = e->GetComponent<MetadataComponent>().Owner;
      }
      return out;
    });
  }
  // The procedure of each entity as the client's deltas left it, applied in arrival order.
  static std::map<std::string, std::int32_t> procedures(Client& c, std::size_t* entries = nullptr) {
    std::map<std::string, TestStateComponent> values;
    std::size_t n = 0;
    for (const Bytes& body : deltasOf(c, kStateId)) {
      Core::ByteReader r(body);
      r.get<std::uint8_t>();
      while (!r.atEnd()) {
        const NetworkId id = NetworkId::Deserialize(r);
        values[id.ToString()].ReadDelta(r);
        ++n;
      }
    }
    if (entries) *entries = n;
    std::map<std::string, std::int32_t> out;
    for (const auto& [id, value] : values) out[id] = value.Procedure();
    return out;
  }
};

TEST_F(WireSlowReader, IsLeftOutWhileBehindAndEndsWithTheNewestStateOfEveryEntity) {
  std::vector<Client*> senders{&joined(1, kHarbor), &joined(2, kHarbor), &joined(3, kHarbor)};
  Client& fast = joined(4, kHarbor);
  const NetworkId scope = areaNetId(kHarbor);
  for (Client* sender : senders) {
    const Bytes packet = creations(scope, sender->id, kPerSender);
    sender->send(packet);
    ASSERT_TRUE(waitHeard(fast, packet));
  }
  settle();
  nextClientFaults.delayUs = 300'000;  // its acknowledgements come late: about 200 messages a second
  Client& slow = joined(5, kHarbor);
  ASSERT_EQ(slow.id, PlayerId(5));
  // Each sender rewrites all of its entities every few milliseconds: about 60 KB a second each,
  // far within its share, but a message a step from each is more than the slow link carries.
  constexpr std::int32_t kRounds = 1'500;
  for (std::int32_t round = 1; round <= kRounds; ++round) {
    for (Client* sender : senders) {
      std::vector<Bytes> entries;
      for (std::uint32_t i = 1; i <= kPerSender; ++i) entries.push_back(deltaEntry(NetworkId(i, sender->id), state(round)));
      sender->send(clientDelta(kStateId, entries));
    }
    std::this_thread::sleep_for(3ms);
  }
  const auto newest = [&](Client& c) {
    const auto values = procedures(c);
    if (values.size() != senders.size() * kPerSender) return false;
    return std::all_of(values.begin(), values.end(), [](const auto& v) { return v.second == kRounds; });
  };
  const auto waitNewest = [&](Client& c, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!newest(c)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(waitNewest(fast, 30s));
  EXPECT_TRUE(waitNewest(slow, 60s));
  EXPECT_TRUE(slow.endpoint->locked([&] { return slow.endpoint->disconnected.empty(); }));
  EXPECT_FALSE(events.waitFor("disconnected 5", 10ms));
  std::size_t heardFast = 0;
  std::size_t heardSlow = 0;
  procedures(fast, &heardFast);
  procedures(slow, &heardSlow);
  EXPECT_LT(heardSlow, heardFast);
}

// Beside the deltas, the senders churn: each round every sender creates a few entities and
// deletes those of its last round, within its share, but far more messages than the slow link
// carries. The slow reader is sent those creations and deletions as it can take them (an entity
// made and gone meanwhile costs it nothing, one still there comes as it is then), never a delta of
// an entity before its creation, and ends with exactly the world's entities and values.
void WireSlowReader::churnEndsWithExactlyTheWorldsEntities(bool withDeltas) {
  std::vector<Client*> senders{&joined(1, kHarbor), &joined(2, kHarbor), &joined(3, kHarbor)};
  Client& fast = joined(4, kHarbor);
  const NetworkId scope = areaNetId(kHarbor);
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(5, kHarbor);
  ASSERT_EQ(slow.id, PlayerId(5));
  // The lasting entities are made while the slow reader keeps up.
  constexpr std::uint32_t kLasting = 20;
  for (Client* sender : senders) {
    const Bytes packet = creations(scope, sender->id, kLasting);
    sender->send(packet);
    ASSERT_TRUE(waitHeard(slow, packet, 30s));
  }
  settle();
  const auto deletion = [](NetworkId id) {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
    id.Serialize(w);
    return w.release();
  };
  constexpr std::uint32_t kChurn = 5;
  constexpr std::int32_t kRounds = 600;
  const auto churnId = [](const Client* sender, std::int32_t round, std::uint32_t i) {
    return NetworkId(1'000 + static_cast<std::uint32_t>(round) * kChurn + i, sender->id);
  };
  for (std::int32_t round = 1; round <= kRounds; ++round) {
    for (Client* sender : senders) {
      Core::ByteWriter w;
      w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
      scope.Serialize(w);
      w.put<std::int32_t>(kChurn);
      for (std::uint32_t i = 0; i < kChurn; ++i) {
        churnId(sender, round, i).Serialize(w);
        w.put(archetypes.Moving.Value);
        PutPlayerId(w, sender->id);
      }
      sender->send(w.release());
      if (round > 1)
        for (std::uint32_t i = 0; i < kChurn; ++i) sender->send(deletion(churnId(sender, round - 1, i)));
      if (!withDeltas) continue;
      std::vector<Bytes> entries;
      for (std::uint32_t i = 1; i <= kLasting; ++i) entries.push_back(deltaEntry(NetworkId(i, sender->id), state(round)));
      sender->send(clientDelta(kStateId, entries));
    }
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, std::int32_t> expected;
  for (const Client* sender : senders) {
    for (std::uint32_t i = 1; i <= kLasting; ++i) expected[NetworkId(i, sender->id).ToString()] = withDeltas ? kRounds : 0;
    for (std::uint32_t i = 0; i < kChurn; ++i) expected[churnId(sender, kRounds, i).ToString()] = 0;
  }
  // The entities a client holds after what it heard, in order, with their procedures; not
  // consistent when a delta or deletion names an entity it does not hold, or a creation one it
  // holds already.
  struct Seen {
    std::map<std::string, std::int32_t> entities;
    std::size_t created = 0;
    bool consistent = true;
  };
  const auto seen = [&](Client& c) {
    Seen out;
    std::map<std::string, TestStateComponent> values;
    for (const Bytes& packet : all(c)) {
      Core::ByteReader r(packet);
      const auto code = static_cast<RelayMessageCode>(r.get<std::uint8_t>());
      if (code == RelayMessageCode::EcsCreateEntity) {
        if (!(NetworkId::Deserialize(r) == scope)) continue;
        const auto count = r.get<std::int32_t>();
        for (std::int32_t i = 0; i < count; ++i) {
          const std::string id = NetworkId::Deserialize(r).ToString();
          r.get<std::uint8_t>();
          GetPlayerId(r);
          out.consistent &= values.emplace(id, TestStateComponent{}).second;
          ++out.created;
        }
      } else if (code == RelayMessageCode::EcsDeleteEntity) {
        out.consistent &= values.erase(NetworkId::Deserialize(r).ToString()) == 1;
      } else if (code == RelayMessageCode::EcsDelta) {
        r.get<std::uint32_t>();
        if (r.get<std::uint8_t>() != kStateId) continue;
        while (!r.atEnd()) {
          const auto it = values.find(NetworkId::Deserialize(r).ToString());
          if (it == values.end()) {
            out.consistent = false;
            break;
          }
          it->second.ReadDelta(r);
        }
      }
    }
    for (const auto& [id, value] : values) out.entities[id] = value.Procedure();
    return out;
  };
  const auto waitFor = [&](Client& c, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen(c).entities != expected) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(waitFor(fast, 30s));
  EXPECT_TRUE(waitFor(slow, 90s));
  // The world holds what both were told.
  for (const Client* sender : senders) {
    EXPECT_TRUE(exists(churnId(sender, kRounds, 0)));
    EXPECT_FALSE(exists(churnId(sender, kRounds - 1, 0)));
    EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(1, sender->id)).Procedure(), withDeltas ? kRounds : 0);
  }
  const Seen ofSlow = seen(slow);
  const Seen ofFast = seen(fast);
  EXPECT_TRUE(ofSlow.consistent);
  EXPECT_TRUE(ofFast.consistent);
  EXPECT_TRUE(slow.endpoint->locked([&] { return slow.endpoint->disconnected.empty(); }));
  EXPECT_FALSE(events.waitFor("disconnected 5", 10ms));
  // The fast reader heard every creation; the slow one fewer, and nothing waits for it any more.
  EXPECT_EQ(ofFast.created, senders.size() * (kLasting + kChurn * kRounds));
  EXPECT_LT(ofSlow.created, ofFast.created);
  EXPECT_FALSE(onLoop([this] { return world->Synchronizer().Waiting().Waiting(PlayerId(5)); }));
}

TEST_F(WireSlowReader, UnderCreationAndDeletionChurnEndsWithExactlyTheWorldsEntities) {
  churnEndsWithExactlyTheWorldsEntities(true);
}

// With the default bound and no deltas, the churn's small messages are far fewer bytes than a
// reader may have waiting: it is far behind by the packets waiting, which its link carries no
// faster for being small.
class WireSlowReaderOfManyPackets : public WireSlowReader {
 protected:
  void SetUp() override {
    limits.MaxQueuedBytesPerPeer = ClientLimits{}.MaxQueuedBytesPerPeer;
    WireRelay::SetUp();
  }
};

TEST_F(WireSlowReaderOfManyPackets, UnderCreationAndDeletionChurnEndsWithExactlyTheWorldsEntities) {
  churnEndsWithExactlyTheWorldsEntities(false);
}

// A creation waits for a reader far behind; before it goes, its entity moves to a cell the reader
// also hears (as a hand-off moves one): it arrives in the cell it is in by then.
TEST_F(WireSlowReader, AWaitingCreationGoesInTheScopeItsEntityIsInByThen) {
  Client& a = joined(1, kHarbor);
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(2, kHarbor);
  {
    Core::ByteWriter w;
    const CellId cells[] = {kQuay.Cell};
    RelayMessages::WriteActiveCells(w, slow.id, cells);
    slow.send(w.release());
    ASSERT_TRUE(events.waitFor("cells 2 0->1"));
  }
  settle();
  const NetworkId area = areaNetId(kHarbor);
  const Ecs::Entity quay = onLoop([this] { return world->State().Cells().at(kQuay).Entity; });
  const NetworkId quayId = onLoop([this] { return world->State().Cells().at(kQuay).NetId; });
  // Enough small creations that the reader is far behind by their packets before the last one.
  constexpr std::uint32_t kBurst = 400;
  for (std::uint32_t i = 1; i <= kBurst; ++i) a.send(creation(area, NetworkId(i, a.id), archetypes.Moving, a.id));
  const NetworkId last(kBurst, a.id);
  bool moved = false;
  for (int i = 0; i < 3000 && !moved; ++i) {
    moved = onLoop([this, last, quay] {
      if (!world->Synchronizer().Waiting().CreationWaits(PlayerId(2), last)) return false;
      entity(last).AddComponent<InScopeComponent>(InScopeComponent{quay});
      return true;
    });
    if (!moved) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(moved) << "the last creation never waited for the reader";
  // Under the endpoint's lock (waitFor holds it).
  const auto holds = [&] {
    for (const auto& received : slow.endpoint->received) {
      Core::ByteReader r(received.data);
      if (r.get<std::uint8_t>() != static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity)) continue;
      const NetworkId scope = NetworkId::Deserialize(r);
      const auto count = r.get<std::int32_t>();
      for (std::int32_t e = 0; e < count; ++e) {
        const NetworkId id = NetworkId::Deserialize(r);
        r.get<std::uint8_t>();
        GetPlayerId(r);
        if (id == last) return scope == quayId;
      }
    }
    return false;
  };
  EXPECT_TRUE(slow.endpoint->waitFor(holds, 60s));
  EXPECT_FALSE(onLoop([this] { return world->Synchronizer().Waiting().Waiting(PlayerId(2)); }));
}

// An owner leaves while its creations still wait for a reader far behind: the others' ownership
// change reaches that reader only for the entities it holds, the rest with their creations, which
// carry the new owner. It never hears of an entity it does not hold, and ends with the world's
// entities and owners.
TEST_F(WireSlowReader, AnOwnershipChangeNeverReachesItBeforeTheEntitysCreation) {
  Client& a = joined(1, kHarbor);
  Client& b = joined(2, kHarbor);
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(3, kHarbor);
  const NetworkId area = areaNetId(kHarbor);
  constexpr std::uint32_t kBurst = 400;
  std::vector<NetworkId> ids;
  for (std::uint32_t i = 1; i <= kBurst; ++i) {
    ids.emplace_back(i, a.id);
    a.send(creation(area, ids.back(), archetypes.Moving, a.id));
  }
  bool waits = false;
  for (int i = 0; i < 3000 && !waits; ++i) {
    waits = onLoop(
        [this, last = ids.back()] { return world->Synchronizer().Waiting().CreationWaits(PlayerId(3), last); });
    if (!waits) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waits) << "the last creation never waited for the reader";
  requestArea(a, std::nullopt);
  ASSERT_TRUE(events.waitFor("left 1 " + kHarbor.ToString()));
  const auto expected = [&] {
    std::map<std::string, PlayerId> out;
    for (const NetworkId id : ids) out[id.ToString()] = b.id;
    return out;
  }();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (worldOwners(ids) != expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(worldOwners(ids), expected);
  Held ofSlow;
  while (only((ofSlow = held(slow)).owners, ids) != expected && ofSlow.consistent &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ofSlow.consistent) << ofSlow.fault;
  EXPECT_EQ(only(ofSlow.owners, ids), expected);
  const Held ofB = held(b);
  EXPECT_TRUE(ofB.consistent) << ofB.fault;
  EXPECT_EQ(only(ofB.owners, ids), expected);
  EXPECT_TRUE(slow.endpoint->locked([&] { return slow.endpoint->disconnected.empty(); }));
  EXPECT_FALSE(onLoop([this] { return world->Synchronizer().Waiting().Waiting(PlayerId(3)); }));
}

// The server's own churn in an area, far more messages than the slow link carries: the slow
// reader is sent its creations as it can take them (one made and deleted meanwhile costs it
// nothing), is not disconnected, and ends with exactly the world's entities.
TEST_F(WireSlowReader, UnderTheServersOwnChurnEndsWithExactlyTheWorldsEntities) {
  Client& fast = joined(1, kHarbor);
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(2, kHarbor);
  constexpr int kChurn = 5;
  constexpr int kRounds = 400;
  std::vector<std::vector<NetworkId>> rounds;
  std::vector<NetworkId> made;
  for (int round = 0; round < kRounds; ++round) {
    // A round's entities are deleted two rounds later, once they were surely announced.
    const std::vector<NetworkId> gone = round >= 2 ? rounds[round - 2] : std::vector<NetworkId>{};
    rounds.push_back(onLoop([&] {
      for (const NetworkId id : gone) world->Entities().TryDeleteEntity(entity(id).Id);
      const Ecs::Entity scope = world->State().AreaScope(kHarbor);
      std::vector<NetworkId> out;
      for (int i = 0; i < kChurn; ++i)
        out.push_back(world->Entities().CreateNetworkedEntity(archetypes.Moving, nullptr, scope).second);
      return out;
    }));
    made.insert(made.end(), rounds.back().begin(), rounds.back().end());
    std::this_thread::sleep_for(5ms);
  }
  const auto expected = worldOwners(made);
  ASSERT_EQ(expected.size(), 2u * kChurn);
  const auto waitFor = [&](Client& c, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Held h;
    while (only((h = held(c)).owners, made) != expected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    return h;
  };
  const Held ofFast = waitFor(fast, 30s);
  const Held ofSlow = waitFor(slow, 90s);
  EXPECT_EQ(only(ofFast.owners, made), expected);
  EXPECT_EQ(only(ofSlow.owners, made), expected);
  EXPECT_TRUE(ofFast.consistent) << ofFast.fault;
  EXPECT_TRUE(ofSlow.consistent) << ofSlow.fault;
  EXPECT_TRUE(slow.endpoint->locked([&] { return slow.endpoint->disconnected.empty(); }));
  // The fast reader heard of every entity made; the slow one of fewer.
  const std::unordered_set<std::string> ours = [&] {
    std::unordered_set<std::string> out;
    for (const NetworkId id : made) out.insert(id.ToString());
    return out;
  }();
  const auto creations = [&](Client& c) {
    std::size_t n = 0;
    for (const Bytes& packet : c.withCode(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity))) {
      Core::ByteReader r(packet);
      r.get<std::uint8_t>();
      NetworkId::Deserialize(r);
      const auto count = r.get<std::int32_t>();
      for (std::int32_t i = 0; i < count; ++i) {
        n += ours.contains(NetworkId::Deserialize(r).ToString()) ? 1 : 0;
        r.get<std::uint8_t>();
        GetPlayerId(r);
      }
    }
    return n;
  };
  EXPECT_EQ(creations(fast), made.size());
  EXPECT_LT(creations(slow), made.size());
  EXPECT_FALSE(onLoop([this] { return world->Synchronizer().Waiting().Waiting(PlayerId(2)); }));
}

// A reader far behind activates a cell while a creation there waits for it (made in the same
// step, before the cell's snapshot went): the snapshot carries the entity as it is, so the waiting
// creation is not sent again after it.
TEST_F(WireSlowReader, AScopeSnapshotCarriesWhatWaitedThereAndItIsNotCreatedAgain) {
  Client& a = joined(1, kHarbor);
  {
    Core::ByteWriter w;
    const CellId cells[] = {kQuay.Cell};
    RelayMessages::WriteActiveCells(w, a.id, cells);
    a.send(w.release());
    ASSERT_TRUE(events.waitFor("cells 1 0->1"));
  }
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(2, kHarbor);
  const NetworkId area = areaNetId(kHarbor);
  constexpr std::uint32_t kBurst = 400;
  for (std::uint32_t i = 1; i <= kBurst; ++i) a.send(creation(area, NetworkId(i, a.id), archetypes.Moving, a.id));
  const NetworkId last(kBurst, a.id);
  const NetworkId inQuay(kBurst + 1, a.id);
  bool made = false;
  for (int i = 0; i < 3000 && !made; ++i) {
    made = onLoop([this, last, inQuay] {
      if (!world->Synchronizer().Waiting().CreationWaits(PlayerId(2), last)) return false;
      // As the relay's own steps take them in one turn: the activation, then a creation in the
      // cell that the reader, far behind, is left out of.
      world->State().ActiveCellsChanged(PlayerId(2), {}, {kQuay.Cell});
      const Ecs::Entity quay = world->State().Cells().at(kQuay).Entity;
      MetadataComponent meta;
      meta.NetId = inQuay;
      meta.EntityArchetype = archetypes.Moving;
      meta.Owner = PlayerId(1);
      const Ecs::Entity e = world->Entities().CreateRemoteNetworkedEntity(meta, quay);
      world->State().WaitCreation(PlayerId(2), e, quay);
      return true;
    });
    if (!made) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(made) << "the last creation never waited for the reader";
  std::vector<NetworkId> ids;
  for (std::uint32_t i = 1; i <= kBurst + 1; ++i) ids.emplace_back(i, a.id);
  const auto expected = worldOwners(ids);
  ASSERT_EQ(expected.size(), kBurst + 1);
  const auto until = std::chrono::steady_clock::now() + 60s;
  Held ofSlow;
  while (only((ofSlow = held(slow)).owners, ids) != expected && ofSlow.consistent &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  // A later creation arrives after whatever still waited.
  const NetworkId marker(kBurst + 2, a.id);
  a.send(creation(area, marker, archetypes.Moving, a.id));
  while (!(ofSlow = held(slow)).owners.contains(marker.ToString()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ofSlow.owners.contains(marker.ToString()));
  EXPECT_TRUE(ofSlow.consistent) << ofSlow.fault;
  EXPECT_EQ(only(ofSlow.owners, ids), expected);
}

// A creation waits for a reader far behind in one of its cells; the entity is handed to another
// cell the reader also has active (its scope change left for the creation), and the reader drops
// the first cell: the creation still reaches it, in the cell the entity is in.
TEST_F(WireSlowReader, AWaitingCreationOfAnEntityMovedOnIsKeptWhenTheReaderLeavesTheCellItWasMadeIn) {
  const FullCellId pier(kHarbor, CellId("Pier", false));
  const auto activate = [&](Client& c, std::vector<CellId> cells, const std::string& change) {
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, c.id, cells);
    c.send(w.release());
    return events.waitFor("cells " + std::to_string(c.id.value()) + " " + change);
  };
  Client& a = joined(1, kHarbor);
  ASSERT_TRUE(activate(a, {kQuay.Cell}, "0->1"));
  nextClientFaults.delayUs = 300'000;
  Client& slow = joined(2, kHarbor);
  ASSERT_TRUE(activate(slow, {kQuay.Cell, pier.Cell}, "0->2"));
  settle();
  const NetworkId area = areaNetId(kHarbor);
  const NetworkId quayId = onLoop([this] { return world->State().Cells().at(kQuay).NetId; });
  constexpr std::uint32_t kBurst = 400;
  for (std::uint32_t i = 1; i <= kBurst; ++i) a.send(creation(area, NetworkId(i, a.id), archetypes.Moving, a.id));
  const NetworkId moved(kBurst + 1, a.id);
  a.send(creation(quayId, moved, archetypes.Moving, a.id));
  bool handed = false;
  for (int i = 0; i < 3000 && !handed; ++i) {
    handed = onLoop([this, moved, pier] {
      if (!world->Synchronizer().Waiting().CreationWaits(PlayerId(2), moved)) return false;
      entity(moved).AddComponent<InScopeComponent>(InScopeComponent{world->State().Cells().at(pier).Entity});
      // As the relay's own step takes the reader's next active cells, in the same turn.
      world->State().ActiveCellsChanged(PlayerId(2), {kQuay.Cell, pier.Cell}, {pier.Cell});
      return true;
    });
    if (!handed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(handed) << "the creation in the cell never waited for the reader";
  const NetworkId pierId = onLoop([this, pier] { return world->State().Cells().at(pier).NetId; });
  // A later creation arrives after whatever waited.
  const NetworkId marker(kBurst + 2, a.id);
  a.send(creation(area, marker, archetypes.Moving, a.id));
  const auto until = std::chrono::steady_clock::now() + 60s;
  Held ofSlow;
  while (!(ofSlow = held(slow)).owners.contains(marker.ToString()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ofSlow.owners.contains(marker.ToString()));
  EXPECT_TRUE(ofSlow.consistent) << ofSlow.fault;
  ASSERT_TRUE(ofSlow.scopes.contains(moved.ToString())) << "the moved entity never reached the reader";
  EXPECT_EQ(ofSlow.scopes.at(moved.ToString()), pierId);
}

}  // namespace
}  // namespace Halyard::Relay::Testing
