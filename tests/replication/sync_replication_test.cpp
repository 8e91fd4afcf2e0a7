#include <set>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "tests/replication/sync_test_world.hpp"

namespace Halyard::Relay::SyncTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SyncReplication : ::testing::Test {
  World w;
  SendSystemDependencies sendDeps() { return {&w.store, &w.relay, &w.relay, w.logger}; }
  template <class T>
  std::unique_ptr<ISendSystem> sender() {
    const auto& reg = w.networked.lookup(typeOpsOf<T>().fullName);
    return typeOpsOf<T>().makeSendSystem(sendDeps(), reg.Id, reg.Delivery);
  }
  void runGroup(std::vector<std::unique_ptr<ISendSystem>> systems) {
    auto group = std::make_shared<SendSystemGroup>(w.logger);
    for (auto& s : systems) group->Add("send", std::move(s));
    w.world.RootGroup().Add(group);
    w.world.RootGroup().Update({});
    w.world.RootGroup().Remove(group);
  }
};

TEST_F(SyncReplication, NetworkIdsOwnersAndScopeMoves) {
  auto [first, id1] = w.manager.CreateNetworkedEntity(w.thingArchetype);
  EXPECT_EQ(id1, NetworkId(1, PlayerId::Server));
  EXPECT_EQ(first.GetComponent<MetadataComponent>().Owner, PlayerId::Server);
  auto [second, id2] = w.manager.CreateNetworkedEntity(w.thingArchetype, nullptr, std::nullopt, PlayerId(5));
  EXPECT_EQ(id2, NetworkId(2, PlayerId::Server));
  EXPECT_EQ(second.GetComponent<MetadataComponent>().Owner, PlayerId(5));
  std::optional<Ecs::Entity> found;
  ASSERT_TRUE(w.manager.TryGetEntityByNetworkId(id2, found));
  EXPECT_EQ(*found, second);

  std::vector<NetworkId> deleted;
  w.manager.add_OnEntityDelete([&](NetworkId id, const Ecs::Entity&) { deleted.push_back(id); });
  const Ecs::Entity area = w.areaScope("A");
  const auto tagged = [](const Ecs::Entity& e) { return e.HasTag<LocallyCreatedEntityTag>(); };
  w.manager.MoveToScope(first, area);  // not yet announced: no deletion
  EXPECT_TRUE(deleted.empty());
  first.RemoveTag<LocallyCreatedEntityTag>();
  const std::size_t lines = w.sink->count();
  w.manager.MoveToScope(first, area);  // same scope: nothing at all
  EXPECT_EQ(w.sink->count(), lines);
  const Ecs::Entity server = w.manager.CreateNetworkedEntity(w.areaArchetype.Id()).first;
  server.AddTag<ServerScopeTag>();
  w.manager.MoveToScope(first, server);
  EXPECT_EQ(deleted, std::vector<NetworkId>{id1});
  EXPECT_FALSE(tagged(first));
  w.manager.MoveToScope(first, area);
  EXPECT_TRUE(tagged(first));
  EXPECT_EQ(deleted.size(), 1u);
  try {
    w.manager.MoveToScope(area, std::nullopt);
    FAIL();
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "Scope entities cannot change scope.");
  }
  EXPECT_THROW(w.manager.MoveToScope(first, second), InvalidOperationException);
}

TEST_F(SyncReplication, DeleteHeldByRemovesMembersBeforeHoldersAndKeepsTheHolder) {
  const Ecs::Entity area = w.areaScope("A");
  const Ecs::Entity member = w.thingIn(area);
  const Ecs::Entity cell = w.manager.CreateNetworkedEntity(w.cellArchetype.Id()).first;
  cell.AddComponent(InParentAreaScopeComponent{area});
  const Ecs::Entity cellMember = w.thingIn(cell);
  std::vector<std::int32_t> order;
  w.manager.add_OnEntityDelete([&](NetworkId, const Ecs::Entity& e) { order.push_back(e.Id); });
  EXPECT_TRUE(w.manager.Holds(area));
  EXPECT_FALSE(w.manager.TryDeleteEntity(area.Id));
  w.manager.DeleteHeldBy(area);
  EXPECT_EQ(order, (std::vector<std::int32_t>{member.Id, cellMember.Id, cell.Id}));
  EXPECT_TRUE(area.IsAlive());
  EXPECT_TRUE(member.IsNull());
  const Ecs::Entity quiet = w.thingIn(area);
  w.manager.DeleteEntities({quiet}, true);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_TRUE(quiet.IsNull());
}

// One EcsDelta body for component `id`: entries of (netId bytes, delta bytes).
Bytes deltaBody(std::uint8_t id, std::initializer_list<Bytes> entries) {
  Bytes b{id};
  for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

Bytes stateEntry(NetworkId netId, std::int32_t procedure) {
  Core::ByteWriter w;
  netId.Serialize(w);
  TestStateComponent c;
  c.Procedure(procedure);
  c.WriteDelta(w);
  return bytesOf(w);
}

TEST_F(SyncReplication, DeltasApplyOnlyFromTheOwnerAndNeverBringNonFiniteFloats) {
  const Ecs::Entity ours = w.thingIn(std::nullopt, PlayerId(3));
  const Ecs::Entity theirs = w.thingIn(std::nullopt, PlayerId(4));
  const NetworkId oursId = ours.GetComponent<MetadataComponent>().NetId;
  const NetworkId theirsId = theirs.GetComponent<MetadataComponent>().NetId;
  const Bytes body = deltaBody(4, {stateEntry(theirsId, 7), stateEntry(NetworkId(99, PlayerId(0)), 8), stateEntry(oursId, 9)});
  {
    auto sender = DeltaApplyContext::WithAuthoritativeSender(PlayerId(3));
    Core::ByteReader r(body);
    w.jobs.ApplyDelta(r);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(theirs.GetComponent<TestStateComponent>().Procedure(), 0);
  EXPECT_EQ(ours.GetComponent<TestStateComponent>().Procedure(), 9);
  EXPECT_FALSE(DeltaApplyContext::AuthoritativeSender().has_value());

  // A NaN or infinity from a client is dropped with a warning; the next entry still applies.
  Core::ByteWriter bad;
  oursId.Serialize(bad);
  TestAllKindsComponent k;
  k._dirtyMask = std::uint64_t{1} << 9;  // Float
  k._float = std::numeric_limits<float>::infinity();
  k.WriteDelta(bad);
  Core::ByteWriter good;
  oursId.Serialize(good);
  k._float = 2.5f;
  k.WriteDelta(good);
  const Bytes kinds = deltaBody(6, {bytesOf(bad), bytesOf(good)});
  w.sink->clear();
  {
    auto sender = DeltaApplyContext::WithAuthoritativeSender(PlayerId(3));
    Core::ByteReader r(kinds);
    w.jobs.ApplyDelta(r);
    EXPECT_TRUE(r.atEnd());
  }
  EXPECT_EQ(ours.GetComponent<TestAllKindsComponent>()._float, 2.5f);
  ASSERT_EQ(w.sink->count(), 1u);
  EXPECT_NE(w.sink->messages()[0].find("not finite"), std::string::npos);
}

TEST_F(SyncReplication, OnlyServerAuthoritativeDeltasFromTheOwnerAreDropped) {
  // The save components are set from the client side: their owner's deltas apply. A component
  // declared server-authoritative is dropped. Jobs are made from the TypeOps directly.
  const Ecs::Entity e = w.thingIn(std::nullopt, PlayerId(3));
  e.AddComponent(PlayerSaveStateComponent{});
  e.AddComponent(PlayerSaveStatusComponent{});
  e.AddComponent(TestServerOnlyComponent{});
  JobDependencies deps{&w.manager, &w.playerIds, w.logger};
  const auto apply = [&](const TypeOps& ops, const auto& value) {
    auto job = ops.makeDeltaJob(deps);
    Core::ByteWriter entry;
    e.GetComponent<MetadataComponent>().NetId.Serialize(entry);
    value.WriteDelta(entry);
    auto sender = DeltaApplyContext::WithAuthoritativeSender(PlayerId(3));
    Core::ByteReader r(entry.bytes());
    job->Execute(r);
    EXPECT_TRUE(r.atEnd());
  };
  PlayerSaveStateComponent state;
  state.Value8(5);
  apply(typeOpsOf<PlayerSaveStateComponent>(), state);
  PlayerSaveStatusComponent status;
  status.Status(true);
  apply(typeOpsOf<PlayerSaveStatusComponent>(), status);
  EXPECT_EQ(e.GetComponent<PlayerSaveStateComponent>().Value8(), 5);
  EXPECT_TRUE(e.GetComponent<PlayerSaveStatusComponent>().Status());
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : w.sink->events())
      if (e.level >= Core::LogLevel::Warning) out.push_back(e.renderMessage());
    return out;
  };
  EXPECT_TRUE(warnings().empty());

  TestServerOnlyComponent serverOnly;
  serverOnly.Flag(true);
  apply(typeOpsOf<TestServerOnlyComponent>(), serverOnly);
  EXPECT_FALSE(e.GetComponent<TestServerOnlyComponent>().Flag());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Dropping delta for server-authoritative TestServerOnlyComponent"), std::string::npos);
}

TEST_F(SyncReplication, SnapshotSectionsStartWithTheScopeEntityAndSkipEmptyTypes) {
  const Ecs::Entity area = w.areaScope("AB");
  const Ecs::Entity member = w.thingIn(area);
  Core::ByteWriter out;
  auto filter = std::make_shared<Ecs::QueryFilter>();
  filter->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(area));
  w.jobs.WriteSnapshot(w.store, filter, out, area);
  const Bytes bytes = bytesOf(out);
  // Area section: id 1, count 1, the scope's NetId (creator 0, id 1), "AB" as a wire string, master 0.
  Core::ByteWriter areaWire;
  area.GetComponent<AreaScopeComponent>().Serialize(areaWire);
  Bytes expected{1, 1, 0, 0, 0, 0, 1};
  expected.insert(expected.end(), areaWire.data(), areaWire.data() + areaWire.size());
  ASSERT_GE(bytes.size(), expected.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(areaWire.bytes().back(), 0);  // master 0 is the single byte 00
  // Then EmptyScopeDeletion (3, the scope), then the member's three sections (4, 5, 6), nothing else.
  Core::ByteReader r(bytes);
  std::vector<int> ids;
  auto probe = std::make_shared<Ecs::QueryFilter>();
  while (!r.atEnd()) {
    ids.push_back(r.get<std::uint8_t>());
    const std::int32_t n = r.get<std::int32_t>();
    EXPECT_EQ(n, 1);
    (void)NetworkId::Deserialize(r);
    const TypeOps* type = w.networked.TypeById(NetworkedComponentId(static_cast<std::uint8_t>(ids.back())));
    ASSERT_NE(type, nullptr);
    if (ids.back() == 1) AreaScopeComponent{}.Deserialize(r);
    if (ids.back() == 3) EmptyScopeDeletionComponent{}.Deserialize(r);
    if (ids.back() == 4) TestStateComponent{}.Deserialize(r);
    if (ids.back() == 5) TestTransformComponent{}.Deserialize(r);
    if (ids.back() == 6) member.GetComponent<TestAllKindsComponent>().Serialize(out), r.skip(r.remaining());
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5, 6}));
  Core::ByteWriter none;
  auto nothing = std::make_shared<Ecs::QueryFilter>();
  nothing->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(member));
  w.jobs.WriteSnapshot(w.store, nothing, none);
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(SyncReplication, DeltaSendingReachesOthersAndTheOwnerWhenTheServerChangedIt) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8)}};
  const Ecs::Entity owned = w.thingIn(area, PlayerId(7));
  const Ecs::Entity serverOwned = w.thingIn(area);
  owned.GetComponent<TestStateComponent>().Procedure_SetFromApi(3, owned.Id);
  serverOwned.GetComponent<TestStateComponent>().Procedure_SetFromApi(4, serverOwned.Id);
  std::vector<std::unique_ptr<ISendSystem>> systems;
  systems.push_back(sender<TestStateComponent>());
  runGroup(std::move(systems));
  ASSERT_EQ(w.relay.sent.size(), 3u);
  // Owner 0 first: to everyone of the area except 0; then owner 7: others, then the owner itself.
  EXPECT_EQ(w.relay.sent[0].kind, "except");
  EXPECT_EQ(w.relay.sent[0].target, 0);
  EXPECT_EQ(w.relay.sent[1].kind, "except");
  EXPECT_EQ(w.relay.sent[1].target, 7);
  EXPECT_EQ(w.relay.sent[2].kind, "one");
  EXPECT_EQ(w.relay.sent[2].target, 7);
  Bytes expected{250, 4, 3, 2, 1, 4};
  const Bytes entry = stateEntry(owned.GetComponent<MetadataComponent>().NetId, 3);
  expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(w.relay.sent[1].bytes, expected);
  EXPECT_EQ(w.relay.sent[2].bytes, expected);
  EXPECT_FALSE(owned.GetComponent<TestStateComponent>().IsDirty());
  // Sent, so no longer the server's pending change: a later owner delta must not go back to it.
  EXPECT_FALSE(owned.GetComponent<TestStateComponent>().ChangedFromApi());
  w.relay.sent.clear();
  std::vector<std::unique_ptr<ISendSystem>> again;
  again.push_back(sender<TestStateComponent>());
  runGroup(std::move(again));
  EXPECT_TRUE(w.relay.sent.empty());

  // Nobody to hear it: an area without players and a server without players send nothing.
  w.relay.areaPlayers = {{}};
  w.relay.players.clear();
  w.relay.playerScopes.clear();
  w.thingIn(area, PlayerId(1));
  w.manager.CreateNetworkedEntity(w.bareArchetype);
  std::vector<std::unique_ptr<ISendSystem>> unheard;
  unheard.push_back(std::make_unique<ServerSendEntityCreatedSystem>(w.store, w.jobs, w.relay, w.logger));
  runGroup(std::move(unheard));
  EXPECT_TRUE(w.relay.sent.empty());
}

TEST_F(SyncReplication, ACrowdsDirtyRowsRoomGoesBackOnceItStayedQuiet) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8)}};
  std::vector<Ecs::Entity> crowd;
  for (int i = 0; i < 20'000; ++i) crowd.push_back(w.thingIn(area));
  const Ecs::Entity kept = w.thingIn(area);
  for (const Ecs::Entity& e : crowd) e.GetComponent<TestStateComponent>().Procedure_SetFromApi(3, e.Id);
  auto system = sender<TestStateComponent>();
  const auto* delta = dynamic_cast<const ServerSendComponentDeltaSystem*>(system.get());
  ASSERT_NE(delta, nullptr);
  auto group = std::make_shared<SendSystemGroup>(w.logger);
  group->Add("send", std::move(system));
  w.world.RootGroup().Add(group);
  w.world.RootGroup().Update({});
  const std::size_t burst = delta->ScratchBytes();
  EXPECT_GE(burst, crowd.size() * 16);
  // A few rows a step: the room stays for the next burst a while, then goes.
  for (int step = 0; step < 1100; ++step) {
    kept.GetComponent<TestStateComponent>().Procedure_SetFromApi(step, kept.Id);
    w.world.RootGroup().Update({});
    if (step == 100) EXPECT_EQ(delta->ScratchBytes(), burst);
  }
  EXPECT_LT(delta->ScratchBytes(), burst / 10);
  w.world.RootGroup().Remove(group);
}

// What a player's entities cost the others is bounded by its share, whoever changed them: the
// server's own changes of a player's entities go out while the owner's share lasts, the rest stay
// dirty for a later step; the server's own entities are not bounded.
TEST_F(SyncReplication, DeltasOfAPlayersEntitiesGoOutWithinItsShareAndTheRestWait) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8), PlayerId(9)}};
  std::vector<Ecs::Entity> owned;
  for (int i = 0; i < 20; ++i) owned.push_back(w.thingIn(area, PlayerId(7)));
  const Ecs::Entity serverOwned = w.thingIn(area);
  const auto change = [&](std::int32_t value) {
    for (const Ecs::Entity& e : owned) e.GetComponent<TestStateComponent>().Procedure(value);
    serverOwned.GetComponent<TestStateComponent>().Procedure(value);
  };
  const auto dirty = [&] {
    return std::count_if(owned.begin(), owned.end(),
                         [](const Ecs::Entity& e) { return e.GetComponent<TestStateComponent>().IsDirty(); });
  };
  const auto sendRun = [&] {
    w.relay.sent.clear();
    std::vector<std::unique_ptr<ISendSystem>> systems;
    systems.push_back(sender<TestStateComponent>());
    runGroup(std::move(systems));
  };
  const auto sentBy = [&](std::uint16_t owner) {
    std::size_t bytes = 0;
    for (const auto& s : w.relay.sent)
      if (s.target == owner) bytes += s.bytes.size();
    return bytes;
  };
  change(1);
  w.relay.shares[7] = 60;  // bytes summed over its two recipients
  sendRun();
  EXPECT_GT(sentBy(7), 0u);
  EXPECT_LE(sentBy(7) * 2, 60u + 2 * 8);  // at most one entry past the share
  EXPECT_DOUBLE_EQ(w.relay.shares[7], 60.0 - static_cast<double>(sentBy(7) * 2));
  EXPECT_GT(dirty(), 0);
  EXPECT_LT(dirty(), 20);
  EXPECT_GT(sentBy(0), 0u);
  EXPECT_FALSE(serverOwned.GetComponent<TestStateComponent>().IsDirty());

  // Spent: nothing of the player goes, nothing is lost.
  const auto waiting = dirty();
  sendRun();
  EXPECT_EQ(sentBy(7), 0u);
  EXPECT_EQ(dirty(), waiting);

  // Once the share is back, the latest values go out, all of them.
  w.relay.shares[7] = 1e9;
  change(2);
  sendRun();
  EXPECT_GT(sentBy(7), 0u);
  EXPECT_EQ(dirty(), 0);
  for (const Ecs::Entity& e : owned) EXPECT_EQ(e.GetComponent<TestStateComponent>().Procedure(), 2);
}

// A reader far behind is left out of every sender's deltas, heavy or light, while the others hear
// them at once; once it has room it is sent, a part a step as its room allows, the whole newest
// value of each entity it missed, once, and nothing of entities gone, its own or out of its hearing.
TEST_F(SyncReplication, AReaderFarBehindIsLeftOutAndLaterSentTheNewestStateOfWhatItMissed) {
  const Ecs::Entity area = w.areaScope("A");
  const Ecs::Entity elsewhere = w.areaScope("B");
  w.relay.areas = {AreaId("A", false), AreaId("B", false)};
  w.relay.areaScopes = {area, elsewhere};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8), PlayerId(9)}, {PlayerId(7)}};
  w.relay.players = {PlayerId(7), PlayerId(8), PlayerId(9)};
  for (const std::uint16_t p : {7, 8, 9}) w.relay.playerScopes[p] = w.store.CreateEntity();
  std::vector<Ecs::Entity> heard;
  for (int i = 0; i < 30; ++i) heard.push_back(w.thingIn(area, PlayerId(7)));
  for (int i = 0; i < 5; ++i) heard.push_back(w.thingIn(area, PlayerId(8)));
  heard.push_back(w.thingIn(area));
  const Ecs::Entity ownOfTheReader = w.thingIn(area, PlayerId(9));
  const Ecs::Entity deleted = w.thingIn(area, PlayerId(8));
  const Ecs::Entity movedAway = w.thingIn(area, PlayerId(7));
  std::vector<Ecs::Entity> all = heard;
  for (const Ecs::Entity& e : {ownOfTheReader, deleted, movedAway}) all.push_back(e);
  w.relay.shareSize = 1e6;
  w.relay.shares[7] = 4e5;  // a heavy sender, past half its share
  w.relay.shares[8] = 1e9;
  // One send system throughout: what a reader missed is kept by it.
  auto group = std::make_shared<SendSystemGroup>(w.logger);
  group->Add("send", sender<TestStateComponent>());
  w.world.RootGroup().Add(group);
  const auto sendRun = [&] {
    w.relay.sent.clear();
    w.world.RootGroup().Update({});
  };
  const auto toReader = [&] {
    Bytes bytes;
    for (const auto& s : w.relay.sent) {
      if (s.kind == "one" && s.target == 9) bytes.insert(bytes.end(), s.bytes.begin() + 6, s.bytes.end());
      if (s.kind != "one") {
        EXPECT_EQ(std::count(s.players.begin(), s.players.end(), 9), 0);
      }
    }
    return bytes;
  };
  // Each whole value as the reader must end with it.
  const auto wholeEntry = [](const Ecs::Entity& e) {
    Core::ByteWriter out;
    e.GetComponent<MetadataComponent>().NetId.Serialize(out);
    TestStateComponent whole = e.GetComponent<TestStateComponent>();
    // Exactly the component's fields marked, no bit past them.
    std::uint8_t fields = 0;
    TestStateComponent::Fields::forEach([&](const auto& field) { fields |= std::uint8_t(1u << field.BitIndex); });
    whole._dirtyMask = fields;
    whole.WriteDelta(out);
    return bytesOf(out);
  };
  const auto holds = [](const Bytes& bytes, const Bytes& entry) {
    return std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end()) != bytes.end();
  };

  w.relay.backlogged = {PlayerId(9)};
  for (std::int32_t round = 1; round <= 3; ++round) {
    for (const Ecs::Entity& e : all) {
      // Different fields in different rounds: the reader must get every one of them.
      if (round == 2) {
        e.GetComponent<TestStateComponent>().PackageType(round);
      } else {
        e.GetComponent<TestStateComponent>().Procedure(round);
      }
    }
    sendRun();
    EXPECT_TRUE(toReader().empty());
    // The others heard everything at once; nothing waits for the reader behind.
    for (const Ecs::Entity& e : all) EXPECT_FALSE(e.GetComponent<TestStateComponent>().IsDirty());
    std::size_t toEight = 0;
    for (const auto& s : w.relay.sent)
      if (s.kind == "except" && s.target == 7) toEight += s.bytes.size();
    EXPECT_GT(toEight, 0u);
  }

  deleted.DeleteEntity();
  movedAway.GetComponent<InScopeComponent>().Scope = elsewhere;

  // Room for a few entries a step: it catches up over steps, each entity once.
  w.relay.backlogged.clear();
  w.relay.room[9] = 4 * 60;
  Bytes caughtUp;
  int steps = 0;
  for (; steps < 100; ++steps) {
    sendRun();
    const Bytes part = toReader();
    if (part.empty()) break;
    EXPECT_LE(part.size(), 60u + 40u);
    caughtUp.insert(caughtUp.end(), part.begin(), part.end());
  }
  EXPECT_GT(steps, 3);
  EXPECT_LT(steps, 100);
  std::size_t entrySizes = 0;
  for (const Ecs::Entity& e : heard) {
    const Bytes entry = wholeEntry(e);
    EXPECT_TRUE(holds(caughtUp, entry));
    entrySizes += entry.size();
  }
  EXPECT_EQ(caughtUp.size(), entrySizes);  // each once, and none of the others
  EXPECT_FALSE(holds(caughtUp, wholeEntry(ownOfTheReader)));
  EXPECT_FALSE(holds(caughtUp, wholeEntry(movedAway)));
  sendRun();
  EXPECT_TRUE(toReader().empty());

  // A reader that leaves while behind is forgotten.
  w.relay.backlogged = {PlayerId(9)};
  heard.front().GetComponent<TestStateComponent>().Procedure(9);
  sendRun();
  w.relay.backlogged.clear();
  w.relay.players = {PlayerId(7), PlayerId(8)};
  sendRun();
  // Back, with room: what it missed before it left is not sent (its client starts afresh).
  w.relay.players = {PlayerId(7), PlayerId(8), PlayerId(9)};
  sendRun();
  EXPECT_TRUE(toReader().empty());
  w.world.RootGroup().Remove(group);
}

// A reader far behind while a heavy sender's creations wait for it: the whole newest value of a
// light sender's entity it holds reaches it a part a step from its link's room, while those of
// entities whose creation still waits stay until their creation has gone.
TEST_F(SyncReplication, AReaderWithCreationsWaitingStillCatchesUpOnTheEntitiesItHolds) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8), PlayerId(9)}};
  w.relay.players = {PlayerId(7), PlayerId(8), PlayerId(9)};
  for (const std::uint16_t p : {7, 8, 9}) w.relay.playerScopes[p] = w.store.CreateEntity();
  std::vector<Ecs::Entity> heavy;
  for (int i = 0; i < 200; ++i) heavy.push_back(w.thingIn(area, PlayerId(7)));
  const Ecs::Entity light = w.thingIn(area, PlayerId(8));
  w.relay.shareSize = 1e9;
  w.relay.shares[7] = 1e9;
  w.relay.shares[8] = 1e9;
  auto group = std::make_shared<SendSystemGroup>(w.logger);
  group->Add("send", sender<TestStateComponent>());
  w.world.RootGroup().Add(group);
  const auto sendRun = [&] {
    w.relay.sent.clear();
    w.world.RootGroup().Update({});
  };
  const auto netIdOf = [](const Ecs::Entity& e) { return e.GetComponent<MetadataComponent>().NetId; };
  const auto toReader = [&] {
    std::vector<std::string> ids;
    for (const auto& s : w.relay.sent) {
      if (s.kind != "one" || s.target != 9) continue;
      Core::ByteReader r(s.bytes);
      r.get<std::uint8_t>();
      r.get<std::uint32_t>();
      r.get<std::uint8_t>();
      TestStateComponent scratch;
      while (r.remaining() > 0) {
        ids.push_back(NetworkId::Deserialize(r).ToString());
        scratch.ReadDelta(r);
      }
    }
    return ids;
  };
  sendRun();  // whatever the creations left dirty
  for (const Ecs::Entity& e : heavy) w.relay.creationsWaiting[9].push_back(netIdOf(e));
  w.relay.room[9] = 0;  // nor room on its link
  for (std::int32_t round = 1; round <= 3; ++round) {
    for (const Ecs::Entity& e : heavy) e.GetComponent<TestStateComponent>().Procedure(round);
    light.GetComponent<TestStateComponent>().Procedure(round);
    sendRun();
    EXPECT_TRUE(toReader().empty());
  }
  // The link has room, the heavy sender's creations still wait.
  w.relay.room[9] = 4 * 60;
  bool lightHeard = false;
  for (int step = 0; step < 20 && !lightHeard; ++step) {
    sendRun();
    for (const std::string& id : toReader()) {
      EXPECT_EQ(id, netIdOf(light).ToString()) << "a delta before its entity's creation";
      lightHeard = true;
    }
  }
  EXPECT_TRUE(lightHeard);
  EXPECT_EQ(light.GetComponent<TestStateComponent>().Procedure(), 3);
  // Once the creations have gone, the heavy sender's newest values follow.
  w.relay.creationsWaiting.clear();
  std::set<std::string> caughtUp;
  for (int step = 0; step < 200; ++step) {
    sendRun();
    const auto ids = toReader();
    if (ids.empty()) break;
    caughtUp.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(caughtUp.size(), heavy.size());
  w.world.RootGroup().Remove(group);
}

// A crowd that changes nothing costs a run one mask load per row: no clean row is looked at
// further, in a scope or without one, and a row changed in place among them still goes out in the
// run that follows.
TEST_F(SyncReplication, CleanRowsOfACrowdAreNotVisitedAndARowChangedInPlaceStillGoesOut) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(7), PlayerId(8)}};
  std::vector<Ecs::Entity> inArea, global;
  for (int i = 0; i < 300; ++i) inArea.push_back(w.thingIn(area, PlayerId(7)));
  for (int i = 0; i < 100; ++i) global.push_back(w.thingIn(std::nullopt));
  std::unique_ptr<ISendSystem> made = sender<TestStateComponent>();
  auto* system = dynamic_cast<ServerSendComponentDeltaSystem*>(made.get());
  ASSERT_NE(system, nullptr);
  auto group = std::make_shared<SendSystemGroup>(w.logger);
  group->Add("send", std::move(made));
  w.world.RootGroup().Add(group);
  w.world.RootGroup().Update({});  // whatever the creations left dirty

  w.relay.sent.clear();
  w.world.RootGroup().Update({});
  EXPECT_EQ(system->RowsVisited(), 0u) << "nothing changed";
  EXPECT_TRUE(w.relay.sent.empty());

  const struct {
    const char* where;
    Ecs::Entity changed;
    std::uint16_t sender;
  } cases[] = {
      {"in an area, a player's", inArea[150], 7},
      {"the last row of an area's", inArea.back(), 7},
      {"without a scope, the server's", global[40], 0},
  };
  std::int32_t seq = 10;
  for (const auto& c : cases) {
    w.relay.sent.clear();
    c.changed.GetComponent<TestStateComponent>().Procedure(++seq);
    w.world.RootGroup().Update({});
    EXPECT_EQ(system->RowsVisited(), 1u) << c.where;
    ASSERT_EQ(w.relay.sent.size(), 1u) << c.where;
    EXPECT_EQ(w.relay.sent[0].target, c.sender) << c.where;
    Bytes expected{250, 4, 3, 2, 1, 4};
    const Bytes entry = stateEntry(c.changed.GetComponent<MetadataComponent>().NetId, seq);
    expected.insert(expected.end(), entry.begin(), entry.end());
    EXPECT_EQ(w.relay.sent[0].bytes, expected) << c.where;
    EXPECT_FALSE(c.changed.GetComponent<TestStateComponent>().IsDirty()) << c.where;
  }
  w.world.RootGroup().Remove(group);
}

TEST_F(SyncReplication, UnreliableDeltasSplitAtTheLimitAndAnOversizedEntryStopsNothing) {
  std::vector<Ecs::Entity> things;
  for (int i = 0; i < 5; ++i) {
    things.push_back(w.thingIn(std::nullopt));
    things.back().GetComponent<TestTransformComponent>().Rotation(10.0f * static_cast<float>(i + 1));
  }
  // Each entry: NetId (2 bytes) + mask (1) + angle (2) = 5 bytes; 6-byte header; limit 16 -> 2 per packet.
  w.relay.maxUnreliable = 16;
  std::vector<std::unique_ptr<ISendSystem>> systems;
  systems.push_back(sender<TestTransformComponent>());
  runGroup(std::move(systems));
  ASSERT_EQ(w.relay.sent.size(), 3u);
  EXPECT_EQ(w.relay.sent[0].bytes.size(), 16u);
  EXPECT_EQ(w.relay.sent[2].bytes.size(), 11u);
  EXPECT_EQ(w.relay.sent[0].bytes[6 + 1], things[0].GetComponent<MetadataComponent>().NetId.Id);
  EXPECT_EQ(w.relay.sent[2].delivery, DeliveryMethod::Unreliable);

  // A limit below one entry: logged and skipped; the other system of the group still sends, and
  // the group's playback (the created-entity tags) still runs.
  w.relay.sent.clear();
  w.relay.maxUnreliable = 8;
  for (auto& t : things) t.GetComponent<TestTransformComponent>().Rotation(200.0f);
  things[0].GetComponent<TestStateComponent>().Procedure(1);
  std::vector<std::unique_ptr<ISendSystem>> group;
  group.push_back(sender<TestTransformComponent>());
  group.push_back(sender<TestStateComponent>());
  group.push_back(std::make_unique<ServerSendEntityCreatedSystem>(w.store, w.jobs, w.relay, w.logger));
  // The creation packet goes out only to connected players.
  w.relay.players = {PlayerId(1)};
  w.relay.playerScopes[1] = w.store.CreateEntity();
  runGroup(std::move(group));
  ASSERT_EQ(w.relay.sent.size(), 2u);
  EXPECT_EQ(w.relay.sent[0].bytes[5], 4);  // the state delta
  EXPECT_EQ(w.relay.sent[1].bytes[0], 248);
  EXPECT_FALSE(things[0].HasTag<LocallyCreatedEntityTag>());
  const auto messages = w.sink->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("is too large to fit in a packet") != std::string::npos; }),
            5);
}

TEST_F(SyncReplication, EntityCreatedPacketsPerScope) {
  const Ecs::Entity area = w.areaScope("A");
  w.relay.areas = {AreaId("A", false)};
  w.relay.areaScopes = {area};
  w.relay.areaPlayers = {{PlayerId(1)}};
  // One connected player whose scope holds nothing new: the global packet has a receiver.
  w.relay.players = {PlayerId(1)};
  w.relay.playerScopes[1] = w.store.CreateEntity();
  area.RemoveTag<LocallyCreatedEntityTag>();
  const Ecs::Entity a = w.thingIn(area, PlayerId(1));
  const Ecs::Entity b = w.manager.CreateNetworkedEntity(w.bareArchetype, nullptr, area).first;
  const Ecs::Entity global = w.manager.CreateNetworkedEntity(w.bareArchetype).first;
  std::vector<std::unique_ptr<ISendSystem>> systems;
  systems.push_back(std::make_unique<ServerSendEntityCreatedSystem>(w.store, w.jobs, w.relay, w.logger));
  runGroup(std::move(systems));
  ASSERT_EQ(w.relay.sent.size(), 2u);
  // Global context: the bare entity only, scope 0,0.
  const NetworkId gid = global.GetComponent<MetadataComponent>().NetId;
  EXPECT_EQ(w.relay.sent[0].bytes, (Bytes{248, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(gid.Id), w.bareArchetype.Value, 0}));
  // Area context: scope = the area's NetId (0, 1), count 2, then the sections of `a` only.
  const Bytes& p = w.relay.sent[1].bytes;
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 7), (Bytes{248, 0, 1, 2, 0, 0, 0}));
  EXPECT_EQ(p[7 + 1], static_cast<std::uint8_t>(a.GetComponent<MetadataComponent>().NetId.Id));
  EXPECT_EQ(p[7 + 2], w.thingArchetype.Value);
  EXPECT_EQ(p[7 + 3], 1);  // owner
  EXPECT_EQ(p[7 + 5], static_cast<std::uint8_t>(b.GetComponent<MetadataComponent>().NetId.Id));
  EXPECT_EQ(p[7 + 8 + 0], 4);  // first section: TestStateComponent
  for (const Ecs::Entity& e : {a, b, global}) EXPECT_FALSE(e.HasTag<LocallyCreatedEntityTag>());
  // One information line per packet sent, naming its scope.
  std::vector<std::string> lines;
  for (const auto& m : w.sink->messages())
    if (m.rfind("Sending ", 0) == 0) lines.push_back(m);
  EXPECT_EQ(lines, (std::vector<std::string>{"Sending global entity creation", "Sending area entity creation AreaId[A]"}));
  w.relay.sent.clear();
  std::vector<std::unique_ptr<ISendSystem>> again;
  again.push_back(std::make_unique<ServerSendEntityCreatedSystem>(w.store, w.jobs, w.relay, w.logger));
  runGroup(std::move(again));
  EXPECT_TRUE(w.relay.sent.empty());
}

TEST_F(SyncReplication, SavableJobsWriteAndReadThroughTheEntity) {
  const Ecs::Entity e = w.thingIn(std::nullopt);
  auto job = typeOpsOf<TestStateComponent>().makeSavableJob();
  NoEntityRefsContext context;
  EXPECT_EQ(job->SaveName(), "TestStateComponent");
  EXPECT_EQ(job->Version(), 1);
  e.GetComponent<TestStateComponent>().Procedure(12);
  Core::JsonWriter writer;
  ASSERT_TRUE(job->TryWrite(e, writer, context));
  const std::string text(writer.written());
  EXPECT_NE(text.find("\"Procedure\""), std::string::npos);
  e.GetComponent<TestStateComponent>().Procedure(1);
  const auto doc = Core::JsonDocument::parse(text);
  ASSERT_TRUE(job->Read(e, doc.root(), context));
  EXPECT_EQ(e.GetComponent<TestStateComponent>().Procedure(), 12);
  const Ecs::Entity bare = w.manager.CreateNetworkedEntity(w.bareArchetype).first;
  Core::JsonWriter unused;
  EXPECT_FALSE(job->TryWrite(bare, unused, context));
  EXPECT_FALSE(job->Read(bare, doc.root(), context));
  EXPECT_FALSE(bare.HasComponent<TestStateComponent>());
}

}  // namespace
}  // namespace Halyard::Relay::SyncTest
