// Client creations over the wire: the others hear what the world accepted, never the client's
// bytes for other entities or values the world refused; scope and unreplicated archetypes and
// creations past a player's share are refused whole; a large creation goes in parts, in order.
#include <algorithm>
#include <limits>

#include "server/relay/server_networked_state_synchronizer.hpp"
#include "server/relay/server_transfer_ownership_system.hpp"
#include "tests/relay/wire_fixture.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;

template <class T>
Bytes snapshotEntry(NetworkId id, const T& value) {
  Core::ByteWriter w;
  id.Serialize(w);
  value.Serialize(w);
  return bytesOf(w);
}
Bytes joinedBytes(Bytes first, const Bytes& second) { return first += second; }
Bytes section(std::uint8_t component, const std::vector<Bytes>& entries) {
  Core::ByteWriter w;
  w.put(component);
  w.put<std::int32_t>(static_cast<std::int32_t>(entries.size()));
  Bytes out = bytesOf(w);
  for (const auto& e : entries) out += e;
  return out;
}
// EcsCreateEntity of the listed entities of `owner`, then the sections.
Bytes creationOf(NetworkId scope, const std::vector<std::pair<NetworkId, ArchetypeId>>& entities, PlayerId owner,
                 const Bytes& sections = {}) {
  Core::ByteWriter w;
  w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  scope.Serialize(w);
  w.put<std::int32_t>(static_cast<std::int32_t>(entities.size()));
  for (const auto& [id, archetype] : entities) {
    id.Serialize(w);
    w.put(archetype.Value);
    PutPlayerId(w, owner);
  }
  Bytes out = bytesOf(w);
  return out += sections;
}

class WireCreations : public WireRelay {
 protected:
  void SetUp() override {
    limits.MaxEntitiesPerPlayer = 4;
    WireRelay::SetUp();
    a = &joined(1, kHarbor);
    b = &joined(2, kHarbor);
    scope = areaNetId(kHarbor);
    ofB = create(*b, *a, scope, 1, archetypes.Thing);
  }
  void registerArchetypes() override {
    WireRelay::registerArchetypes();
    auto hidden = std::make_shared<ArchetypeBuilder>();
    hidden->Add<TestStateComponent>().Unreplicated();
    unreplicated = world->Store().RegisterArchetype("Hidden", hidden);
  }
  Client* a = nullptr;
  Client* b = nullptr;
  NetworkId scope, ofB;
  ArchetypeId unreplicated;
};

TEST_F(WireCreations, TheOthersHearOnlyWhatTheWorldAccepted) {
  expectLog("a float field is not finite");
  const NetworkId mine(1, a->id);
  TestAllKindsComponent nan;
  nan._dirtyMask = ~std::uint64_t{0};
  nan._float = std::numeric_limits<float>::quiet_NaN();
  TestAllKindsComponent forged;
  forged._float = 9.0f;
  TestStateComponent state;
  state.Procedure(6);
  const Bytes sent = creationOf(scope, {{mine, archetypes.Thing}}, a->id,
                                joinedBytes(section(kKindsId, {snapshotEntry(mine, nan), snapshotEntry(ofB, forged)}),
                                            section(kStateId, {snapshotEntry(mine, state)})));
  a->send(sent);
  ASSERT_TRUE(b->waitForCount(248, 1));
  settle();
  const auto storedKinds = componentOf<TestAllKindsComponent>(mine);
  EXPECT_EQ(componentOf<TestStateComponent>(mine).Procedure(), 6);
  EXPECT_EQ(storedKinds._float, 0.0f);
  EXPECT_EQ(componentOf<TestAllKindsComponent>(ofB)._float, 0.0f);
  // What b heard is the world's: not the client's bytes, no NaN, nothing for b's entity.
  const auto heard = b->withCode(248).back();
  EXPECT_NE(heard, sent);
  const Bytes nanBytes = {0x00, 0x00, 0xC0, 0x7F};
  EXPECT_EQ(std::search(heard.begin(), heard.end(), nanBytes.begin(), nanBytes.end()), heard.end());
  EXPECT_LT(heard.size(), sent.size());
}

TEST_F(WireCreations, ScopeAndUnreplicatedArchetypesAndCreationsPastTheShareAreRefused) {
  const auto archetypeNamed = [&](const char* name) {
    return onLoop([&] {
      ArchetypeId id;
      EXPECT_TRUE(world->Store().TryGetArchetypeId(name, id)) << name;
      return id;
    });
  };
  const struct {
    const char* what;
    ArchetypeId archetype;
  } refused[] = {
      {"world scope", archetypeNamed("World")}, {"area scope", archetypeNamed("Area")},
      {"cell scope", archetypeNamed("Cell")},   {"player scope", archetypeNamed("Player")},
      {"unreplicated", unreplicated},
  };
  std::uint32_t counter = 10;
  for (const auto& r : refused) a->send(creationOf(scope, {{NetworkId(counter++, a->id), r.archetype}}, a->id));
  // Four live entities at most: three now, then two more is one too many, then one fits.
  a->send(creationOf(scope, {{NetworkId(1, a->id), archetypes.Thing}, {NetworkId(2, a->id), archetypes.Thing},
                             {NetworkId(3, a->id), archetypes.Thing}},
                     a->id));
  a->send(creationOf(scope, {{NetworkId(4, a->id), archetypes.Thing}, {NetworkId(5, a->id), archetypes.Thing}},
                     a->id));
  const Bytes last = creationOf(scope, {{NetworkId(6, a->id), archetypes.Thing}}, a->id);
  a->send(last);
  ASSERT_TRUE(waitHeard(*b, last));
  settle();
  for (std::uint32_t id = 10; id < counter; ++id) EXPECT_FALSE(exists(NetworkId(id, a->id)));
  EXPECT_FALSE(exists(NetworkId(4, a->id)));
  EXPECT_TRUE(exists(NetworkId(6, a->id)));
  EXPECT_EQ(loggedContaining("the archetype is a scope archetype"), 4u);
  EXPECT_EQ(loggedContaining("the archetype is not replicated"), 1u);
  EXPECT_EQ(loggedContaining("2 more entities would pass its 4 (3 live)"), 1u);
}

// A creation larger than a step's part: checked whole, then created and relayed a part a step, in
// order, complete, and ahead of whatever its sender sent after it.
class WireLargeCreations : public WireRelay {
 protected:
  static constexpr std::uint32_t kCount = 10;
  static constexpr std::size_t kPart = 3;
  void SetUp() override {
    limits.MaxEntitiesPerPlayer = 64;
    WireRelay::SetUp();
    onLoop([this] { return world->Synchronizer().MaxCreationsPerStep = kPart; });
    a = &joined(1, kHarbor);
    b = &joined(2, kHarbor);
    scope = areaNetId(kHarbor);
  }
  // The creation of entities 1..kCount of a, each with its counter as the state's procedure.
  Bytes largeCreation() const {
    std::vector<std::pair<NetworkId, ArchetypeId>> entities;
    std::vector<Bytes> entries;
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      entities.emplace_back(NetworkId(i, a->id), archetypes.Thing);
      entries.push_back(snapshotEntry(NetworkId(i, a->id), state(static_cast<std::int32_t>(i))));
    }
    return creationOf(scope, entities, a->id, section(kStateId, entries));
  }
  // The entities each creation b heard announces, in order; and how many section entries each carries.
  struct HeardPart {
    std::vector<NetworkId> ids;
    std::int32_t stateEntries = -1;
  };
  std::vector<HeardPart> partsHeard() {
    std::vector<HeardPart> parts;
    for (const Bytes& packet : b->withCode(248)) {
      Core::ByteReader r(packet);
      r.get<std::uint8_t>();
      // The server's own announcements (the players' entities) are in other scopes.
      if (NetworkId::Deserialize(r) != scope) continue;
      HeardPart part;
      const auto count = r.get<std::int32_t>();
      for (std::int32_t i = 0; i < count; ++i) {
        part.ids.push_back(NetworkId::Deserialize(r));
        EXPECT_EQ(r.get<std::uint8_t>(), archetypes.Thing.Value);
        EXPECT_EQ(GetPlayerId(r), a->id);
      }
      if (r.remaining() > 0 && r.get<std::uint8_t>() == kStateId) part.stateEntries = r.get<std::int32_t>();
      parts.push_back(std::move(part));
    }
    return parts;
  }
  void expectCreatedWhole() {
    for (std::uint32_t i = 2; i <= kCount; ++i)
      EXPECT_EQ(componentOf<TestStateComponent>(NetworkId(i, a->id)).Procedure(), static_cast<std::int32_t>(i));
  }
  Client* a = nullptr;
  Client* b = nullptr;
  NetworkId scope;
};

TEST_F(WireLargeCreations, IsRelayedInPartsInOrderAndBeforeWhatTheSenderSentAfterIt) {
  Core::ByteWriter deletion;
  deletion.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
  NetworkId(1, a->id).Serialize(deletion);
  {
    // Both wait for one turn of the loop: the deletion comes while the creation is under way.
    auto gate = holdLoop();
    a->send(largeCreation());
    a->send(bytesOf(deletion));
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  ASSERT_TRUE(waitHeard(*b, bytesOf(deletion)));
  settle();
  const auto parts = partsHeard();
  ASSERT_EQ(parts.size(), (kCount + kPart - 1) / kPart);
  std::uint32_t next = 1;
  for (const HeardPart& part : parts) {
    EXPECT_LE(part.ids.size(), kPart);
    EXPECT_EQ(part.stateEntries, static_cast<std::int32_t>(part.ids.size()));
    for (const NetworkId& id : part.ids) EXPECT_EQ(id, NetworkId(next++, a->id));
  }
  EXPECT_EQ(next, kCount + 1);
  // The deletion reached b after every part, and the world holds the rest with their values.
  const auto all248 = b->withCode(248);
  EXPECT_GT(positionOf(*b, bytesOf(deletion)), positionOf(*b, all248.back()));
  EXPECT_FALSE(exists(NetworkId(1, a->id)));
  expectCreatedWhole();
}

TEST_F(WireLargeCreations, IsFinishedBeforeTheSenderLeavesItsArea) {
  {
    auto gate = holdLoop();
    a->send(largeCreation());
    requestArea(*a, std::nullopt);
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  ASSERT_TRUE(events.waitFor("left " + std::to_string(a->id.value()) + " " + kHarbor.ToString()));
  settle();
  // b heard the whole creation, and only then what a's leaving did to its entities.
  std::size_t heard = 0;
  for (const HeardPart& part : partsHeard()) heard += part.ids.size();
  EXPECT_EQ(heard, kCount);
  const auto received = all(*b);
  std::ptrdiff_t lastPart = -1, firstDeletion = -1;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i][0] == 248) lastPart = static_cast<std::ptrdiff_t>(i);
    if (received[i][0] == 247 && firstDeletion < 0) firstDeletion = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(firstDeletion, 0);
  EXPECT_LT(lastPart, firstDeletion);
}

// A creation under way or waiting when its sender disconnects goes no further: the departure's
// first step makes none of what nobody heard yet, and every entity the others heard of is deleted
// for them (a departure of 20,000 made them all in one step before its orphans went a part a step).
TEST_F(WireLargeCreations, UnderWayOrWaitingWhenItsSenderDisconnectsIsMadeNoFurther) {
  onLoop([this] { return world->Synchronizer().Intake().MaxMessagesPerPeerPerStep = 1; });
  std::vector<std::pair<NetworkId, ArchetypeId>> waiting;
  for (std::uint32_t i = kCount + 1; i <= 2 * kCount; ++i) waiting.emplace_back(NetworkId(i, a->id), archetypes.Thing);
  {
    auto gate = holdLoop();
    a->send(largeCreation());
    a->send(creationOf(scope, waiting, a->id));
    std::this_thread::sleep_for(50ms);
    a->endpoint->manager.DisconnectPeer(a->peer);
    // The relay takes the disconnect while the loop is held: its steps come in the same turn.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!server->ConnectionEnded(a->id) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(server->ConnectionEnded(a->id));
    gate->set_value();
  }
  ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(a->id.value())));
  settle();
  std::vector<NetworkId> heard;
  for (const HeardPart& part : partsHeard()) heard.insert(heard.end(), part.ids.begin(), part.ids.end());
  EXPECT_LE(heard.size(), kPart);
  // Each entity heard of is heard deleted, and none of a's is left in the world.
  // Under the endpoint's lock, as waitFor calls it.
  const auto deletedFor = [&] {
    std::size_t n = 0;
    for (const auto& r : b->endpoint->received) {
      if (r.data.empty() || r.data[0] != 247) continue;
      Core::ByteReader reader(r.data);
      reader.get<std::uint8_t>();
      if (std::find(heard.begin(), heard.end(), NetworkId::Deserialize(reader)) != heard.end()) ++n;
    }
    return n;
  };
  EXPECT_TRUE(b->endpoint->waitFor([&] { return deletedFor() == heard.size(); }, 5s));
  settle();
  for (std::uint32_t i = 1; i <= 2 * kCount; ++i) EXPECT_FALSE(exists(NetworkId(i, a->id))) << i;
  EXPECT_GE(loggedContaining("entities of its creation were made; they are not created"), 1u);
}

// A creation still waiting for its turn (the sender's step spent) when the sender's scope
// changes is handled whole then: every entity is created and heard, none left behind.
TEST_F(WireLargeCreations, WaitingForItsTurnIsFinishedWholeBeforeTheSenderLeavesItsArea) {
  onLoop([this] { return world->Synchronizer().Intake().MaxMessagesPerPeerPerStep = 1; });
  const Bytes first = creationOf(scope, {{NetworkId(kCount + 1, a->id), archetypes.Thing}}, a->id);
  {
    auto gate = holdLoop();
    a->send(first);
    a->send(largeCreation());
    requestArea(*a, std::nullopt);
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  ASSERT_TRUE(events.waitFor("left " + std::to_string(a->id.value()) + " " + kHarbor.ToString()));
  settle();
  std::vector<NetworkId> heard;
  for (const HeardPart& part : partsHeard())
    for (const NetworkId& id : part.ids)
      if (id != NetworkId(kCount + 1, a->id)) heard.push_back(id);
  ASSERT_EQ(heard.size(), kCount);
  for (std::uint32_t i = 1; i <= kCount; ++i) EXPECT_EQ(heard[i - 1], NetworkId(i, a->id));
}

// A cell change of its sender within the area leaves a creation into the area alone: it goes on
// a part a step (a grid crossing with 20,000 waiting made them all in one step), every entity
// heard in order, and ahead of what the sender sent after the change.
TEST_F(WireLargeCreations, WaitingWhenItsSenderChangesCellGoesOnAPartAStepAheadOfWhatItSentAfter) {
  onLoop([this] { return world->Synchronizer().Intake().MaxMessagesPerPeerPerStep = 1; });
  const Bytes first = creationOf(scope, {{NetworkId(kCount + 1, a->id), archetypes.Thing}}, a->id);
  Core::ByteWriter deletion;
  deletion.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
  NetworkId(kCount + 1, a->id).Serialize(deletion);
  {
    auto gate = holdLoop();
    a->send(first);
    a->send(largeCreation());
    Core::ByteWriter cells;
    const CellId quay[] = {CellId("Quay", false)};
    RelayMessages::WriteActiveCells(cells, a->id, quay);
    a->send(cells.release());
    a->send(bytesOf(deletion));
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  ASSERT_TRUE(events.waitFor("cells " + std::to_string(a->id.value()) + " 0->1"));
  ASSERT_TRUE(waitHeard(*b, bytesOf(deletion)));
  settle();
  std::vector<NetworkId> heard;
  for (const HeardPart& part : partsHeard()) {
    EXPECT_LE(part.ids.size(), kPart) << "made in one step";
    for (const NetworkId& id : part.ids)
      if (id != NetworkId(kCount + 1, a->id)) heard.push_back(id);
  }
  ASSERT_EQ(heard.size(), kCount);
  for (std::uint32_t i = 1; i <= kCount; ++i) EXPECT_EQ(heard[i - 1], NetworkId(i, a->id));
  EXPECT_GT(positionOf(*b, bytesOf(deletion)), positionOf(*b, b->withCode(248).back()));
  expectCreatedWhole();
}

// Into the cell its sender leaves, a waiting creation is made whole before the cell goes.
TEST_F(WireLargeCreations, WaitingIntoTheCellItsSenderLeavesIsFinishedWholeFirst) {
  const FullCellId quay(kHarbor, CellId("Quay", false));
  for (Client* p : {a, b}) {
    Core::ByteWriter w;
    const CellId cells[] = {quay.Cell};
    RelayMessages::WriteActiveCells(w, p->id, cells);
    p->send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(p->id.value()) + " 0->1"));
  }
  settle();
  scope = onLoop([this, quay] { return world->State().Cells().at(quay).NetId; });
  onLoop([this] { return world->Synchronizer().Intake().MaxMessagesPerPeerPerStep = 1; });
  const Bytes first = creationOf(scope, {{NetworkId(kCount + 1, a->id), archetypes.Thing}}, a->id);
  {
    auto gate = holdLoop();
    a->send(first);
    a->send(largeCreation());
    Core::ByteWriter cells;
    RelayMessages::WriteActiveCells(cells, a->id, {});
    a->send(cells.release());
    std::this_thread::sleep_for(50ms);
    gate->set_value();
  }
  ASSERT_TRUE(events.waitFor("cells " + std::to_string(a->id.value()) + " 1->0"));
  settle();
  std::vector<NetworkId> heard;
  std::size_t largest = 0;
  for (const HeardPart& part : partsHeard()) {
    largest = std::max(largest, part.ids.size());
    for (const NetworkId& id : part.ids)
      if (id != NetworkId(kCount + 1, a->id)) heard.push_back(id);
  }
  ASSERT_EQ(heard.size(), kCount);
  for (std::uint32_t i = 1; i <= kCount; ++i) EXPECT_EQ(heard[i - 1], NetworkId(i, a->id));
  EXPECT_GT(largest, kPart) << "not finished in the step that left its cell";
}

// A departed crowd's rows are given back: once its orphans are all deleted, the archetype they
// filled shrinks (the store decides that on growth only, and the crowd's deletions came before).
class WireDepartedCrowd : public WireRelay {
 protected:
  static constexpr std::uint32_t kCrowd = 2'100;
  void SetUp() override {
    limits.MaxEntitiesPerPlayer = 4'096;
    WireRelay::SetUp();
  }
};

TEST_F(WireDepartedCrowd, ItsArchetypeShrinksOnceItsOrphansAreDeleted) {
  Client& a = joined(1, kHarbor);
  joined(2, kHarbor);
  onLoop([this] {
    world->Synchronizer().OwnershipSystem().MaxDeletionsPerStep = 500;
    return world->Synchronizer().OwnershipSystem().ShrinkAfterDeletions = 1'000;
  });
  std::vector<std::pair<NetworkId, ArchetypeId>> crowd;
  for (std::uint32_t i = 1; i <= kCrowd; ++i) crowd.emplace_back(NetworkId(i, a.id), archetypes.Thing);
  a.send(creationOf(areaNetId(kHarbor), crowd, a.id));
  const auto live = [&] { return onLoop([&] { return world->Entities().RemoteCreatedCount(a.id); }); };
  const auto until = [](const std::function<bool()>& done) {
    const auto ceiling = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < ceiling) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return live() == static_cast<std::int32_t>(kCrowd); }));
  Ecs::Archetype* filled = onLoop([&] { return &entity(NetworkId(1, a.id)).GetArchetype(); });
  const auto capacity = [&] { return onLoop([&] { return filled->capacity; }); };
  ASSERT_GE(capacity(), 4'096);
  a.endpoint->manager.DisconnectPeer(a.peer);
  ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(a.id.value())));
  ASSERT_TRUE(until([&] { return live() == 0; }));
  EXPECT_TRUE(until([&] { return capacity() <= 1'024; })) << "kept " << capacity() << " rows";
}

}  // namespace
}  // namespace Halyard::Relay::Testing
