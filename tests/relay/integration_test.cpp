// The relay with its entity world on a loopback port, driven by our transport's client: creations
// and deletions of client entities, relayed to the other players of the scope, with the ownership
// rules the server enforces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "native/errors.hpp"
#include "server/core/pumped_synchronization_context.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/ecs/value_index.hpp"
#include "tests/relay/loopback_relay_world.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;

class RelayIntegration : public ThingRelayWorld {
 protected:
  NetworkId areaNetId(const AreaId& area) {
    return onLoop([this, area] { return world->State().Areas().at(area).NetId; });
  }
  bool exists(NetworkId id) {
    return onLoop([this, id] {
      std::optional<Ecs::Entity> e;
      return world->Entities().TryGetEntityByNetworkId(id, e);
    });
  }
  Client& joined(std::uint8_t user) { return joinedArea(user, kHarbor); }
  // Holds the loop inside one of its steps until the returned promise is set: nothing any player
  // sends drains meanwhile. `entered` is shared: the loop may still be inside set_value when the
  // waiting side returns.
  std::promise<void> holdLoop() {
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    world->UpdateLoop().Scheduler().Schedule([entered, held](Ecs::CommandBuffer*) {
      entered->set_value();
      held.wait();
    });
    entered->get_future().wait();
    return release;
  }
  static Bytes deletion(NetworkId id) {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDeleteEntity));
    id.Serialize(w);
    return w.release();
  }
  // How often the client heard exactly these bytes (the server also announces its own entities).
  static std::size_t heard(Client& c, const Bytes& bytes) {
    const auto all = c.withCode(bytes[0]);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), bytes));
  }
  static bool waitHeard(Client& c, const Bytes& bytes) {
    return c.endpoint->waitFor(
        [&] {
          for (const auto& r : c.endpoint->received)
            if (r.data == bytes) return true;
          return false;
        },
        3s);
  }
  // Waits until the loop has run everything queued so far (two loop turns).
  void settle() {
    for (int i = 0; i < 2; ++i) onLoop([] { return 0; });
    std::this_thread::sleep_for(50ms);
  }
};

TEST_F(RelayIntegration, AreaCreationIsRelayedToTheOtherPlayersBeforeItExistsAndDeletedByItsOwner) {
  expectLog("Dropping destroy event from");
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  const NetworkId thing(1, a.id);
  const Bytes created = creation(scope, thing, a.id);
  a.send(created);
  ASSERT_TRUE(waitHeard(b, created));
  settle();
  EXPECT_TRUE(exists(thing));
  EXPECT_EQ(heard(a, created), 0u);

  // Another player may not delete it: nothing is relayed and it stays.
  b.send(deletion(thing));
  settle();
  EXPECT_TRUE(exists(thing));
  EXPECT_TRUE(a.withCode(247).empty());

  a.send(deletion(thing));
  ASSERT_TRUE(waitHeard(b, deletion(thing)));
  settle();
  EXPECT_FALSE(exists(thing));
  // A client's deletion is relayed once, not announced again by the server.
  EXPECT_EQ(b.withCode(247).size(), 1u);
  EXPECT_TRUE(a.withCode(247).empty());
}

TEST_F(RelayIntegration, CreationsNamingAnotherPlayerOrATakenIdAreDropped) {
  expectLog("Dropping create entity event from");
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  const struct {
    const char* what;
    NetworkId id;
    PlayerId owner;
  } refused[] = {
      {"owner is another player", NetworkId(5, a.id), b.id},
      {"creator is another player", NetworkId(6, b.id), a.id},
      {"network id is the area's", scope, a.id},
  };
  for (const auto& c : refused) a.send(creation(scope, c.id, c.owner));
  // An honest creation sent after them arrives, and is the only one that does.
  const NetworkId fine(7, a.id);
  a.send(creation(scope, fine, a.id));
  ASSERT_TRUE(waitHeard(b, creation(scope, fine, a.id)));
  settle();
  for (const auto& c : refused) EXPECT_EQ(heard(b, creation(scope, c.id, c.owner)), 0u) << c.what;
  for (const auto& c : refused) {
    if (c.id == scope) continue;
    EXPECT_FALSE(exists(c.id)) << c.what;
  }
  // A second creation of the same id is refused.
  a.send(creation(scope, fine, a.id));
  settle();
  EXPECT_EQ(heard(b, creation(scope, fine, a.id)), 1u);
}

// A fragmented message is checked from its first part before it is reassembled. The area and
// handshake codes lie above the slots that check consults; a client may still send them.
TEST_F(RelayIntegration, AFragmentedMessageWithACodeAboveTheHandlerSlotsIsReassembledAndRefusedAsUsual) {
  expectLog("Area event from peer");
  Client& a = joined(1);
  Bytes areaEvent(4000, 0x5A);  // past one datagram, so it travels in fragments
  areaEvent[0] = static_cast<std::uint8_t>(RelayMessageCode::AreaEvent);
  a.send(areaEvent);
  const auto refused = [&] {
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m.starts_with("Area event from peer")) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!refused() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(a.endpoint->disconnected.empty());
}

TEST_F(RelayIntegration, ScopeEntitiesCannotBeDeletedByClients) {
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  a.send(deletion(scope));
  settle();
  EXPECT_TRUE(exists(scope));
  EXPECT_TRUE(b.withCode(247).empty());
  EXPECT_TRUE(waitLogged("Attempted to delete scope entity " +
                         std::to_string(onLoop([this] { return world->State().Areas().at(kHarbor).Entity.Id; })) +
                         ". Scope entities are owned by the server."));
}

TEST_F(RelayIntegration, ServerDeletionOfAnAreaEntityIsAnnouncedToTheArea) {
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId thing = onLoop([this] {
    const Ecs::Entity scope = world->State().Areas().at(kHarbor).Entity;
    return world->Entities().CreateNetworkedEntity(thingArchetype, nullptr, scope).second;
  });
  settle();
  onLoop([this, thing] {
    std::optional<Ecs::Entity> e;
    world->Entities().TryGetEntityByNetworkId(thing, e);
    return world->Entities().TryDeleteEntity(e->Id);
  });
  EXPECT_TRUE(waitHeard(a, deletion(thing)));
  EXPECT_TRUE(waitHeard(b, deletion(thing)));
}

// An area's last player leaving deletes its scope, which must still be a live scope entity: an
// entity that lost its scope tag is refused by name and stays, a scope already gone raises the
// entity-null error; either is reported by the leave's step, and the area's entry goes.
TEST_F(RelayIntegration, AnEmptyAreasDeletionRefusesAnEntityThatIsNoScopeAndADeadScope) {
  expectLog("Error executing pending action");
  expectLog("from netContext (count 0)");
  const AreaId kQuayArea("Quay", false);
  const auto leave = [this](Client& c, const AreaId& area) {
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, c.id, std::nullopt);
    c.send(w.release());
    EXPECT_TRUE(events.waitFor("left " + std::to_string(c.id.value()) + " " + area.ToString()));
    settle();
  };
  const auto errorsContaining = [this](const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : sink->events())
      if (e.level == Core::LogLevel::Error && e.exception && e.exception->find(text) != std::string::npos) ++n;
    return n;
  };

  Client& a = joined(1);
  const Ecs::Entity untagged = onLoop([this] {
    const Ecs::Entity scope = world->State().Areas().at(kHarbor).Entity;
    scope.RemoveTag<ScopeEntityTag>();
    return scope;
  });
  leave(a, kHarbor);
  EXPECT_EQ(errorsContaining("Entity is not a scope entity."), 1u);
  EXPECT_TRUE(onLoop([this, untagged] { return untagged.IsAlive() && world->State().Areas().count(kHarbor) == 0; }));

  // Gone by the time its deletion comes: a listener of the area's deletion took it first.
  Client& b = joinedArea(2, kQuayArea);
  const std::int32_t dead = onLoop([this, &kQuayArea] { return world->State().Areas().at(kQuayArea).Entity.Id; });
  const auto token = onLoop([this] {
    return world->State().OnAreaDeleted.Subscribe([](const Ecs::Entity& scope, const AreaId&) { scope.DeleteEntity(); });
  });
  leave(b, kQuayArea);
  onLoop([this, token] { world->State().OnAreaDeleted.Unsubscribe(token); });
  EXPECT_EQ(errorsContaining("entity is null. id: " + std::to_string(dead)), 1u);
  EXPECT_TRUE(onLoop([this, &kQuayArea] { return world->State().Areas().count(kQuayArea) == 0; }));
}

TEST_F(RelayIntegration, APlayerWhoLeavesTakesItsScopeAlongAndComesBackToAFreshOne) {
  // The player index must follow the scope's value, or the deletion is refused and the scope
  // lingers in every later global snapshot.
  const auto scopesOf = [this](PlayerId player) {
    return onLoop([this, player] {
      Ecs::EntityStore& store = world->Store().GetEntityStore();
      int all = 0;
      world->Store().Query<PlayerScopeComponent>().ForEachEntity([&](PlayerScopeComponent&, const Ecs::Entity&) { ++all; });
      return std::pair(all, Ecs::IndexExtensions::GetEntitiesWithComponentValue<PlayerScopeComponent>(store, player).Count());
    });
  };
  // The server scope is made on first use and stays: count from when it exists.
  const std::size_t entities = onLoop([this] {
    world->State().ServerScope();
    return static_cast<std::size_t>(world->Store().GetEntityStore().Count());
  });
  for (int round = 0; round < 3; ++round) {
    Client& a = connect(1);
    const PlayerId id = a.id;
    ASSERT_NE(id, PlayerId::Server);
    EXPECT_TRUE(onLoop([this, id] { return world->State().Players().count(id) == 1; }));
    EXPECT_EQ(scopesOf(id), std::pair(1, 1)) << "round " << round;
    a.endpoint->manager.Stop(true);
    ASSERT_TRUE(events.waitFor("disconnected " + std::to_string(id.value())));
    settle();
    EXPECT_EQ(scopesOf(id), std::pair(0, 0)) << "round " << round;
    EXPECT_TRUE(onLoop([this] { return world->State().Players().empty(); }));
    EXPECT_EQ(onLoop([this] { return static_cast<std::size_t>(world->Store().GetEntityStore().Count()); }), entities)
        << "round " << round;
    clients.clear();
  }
  EXPECT_EQ(onLoop([this] { return static_cast<std::size_t>(world->Store().GetEntityStore().Count()); }), entities)
      << onLoop([this] {
           std::string out;
           Ecs::EntityStore& store = world->Store().GetEntityStore();
           for (int32_t i = 0; i < store.ArchetypeCount(); ++i)
             if (store.GetArchetypeAt(i).entityCount > 0) out += store.GetArchetypeAt(i).ToString() + "\n";
           return out;
         });
}

TEST_F(RelayIntegration, LinesTheLoopLogsAboutOnePlayersMessagesAreRateLimitedWithASummary) {
  expectLog("Received destroy event for locally non-existent entity");
  expectLog("is ahead of the server's");
  expectLog("Suppressed ");
  Client& a = joined(1);
  Client& b = joined(2);
  const Bytes future = {static_cast<std::uint8_t>(RelayMessageCode::EcsDelta), 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 30; ++i) {
    a.send(deletion(NetworkId(100 + i, a.id)));
    a.send(future);
  }
  b.send(deletion(NetworkId(100, b.id)));
  settle();
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m.find(text) != std::string::npos) ++n;
    return n;
  };
  // Ten lines a second per player: the burst may straddle two seconds. The other player's line
  // is its own.
  const std::size_t others = count("non-existent entity: " + NetworkId(100, b.id).ToString());
  EXPECT_EQ(others, 1u);
  EXPECT_LE(count("Dropping delta from PlayerId[1]") + count("non-existent entity") - others, 20u);
  EXPECT_GE(count("Dropping delta from PlayerId[1]"), 1u);
  std::this_thread::sleep_for(1100ms);
  a.send(future);
  settle();
  EXPECT_EQ(count("log lines about the messages of PlayerId[1]"), 1u);
}

// The loop's intake of one player's entity messages is bounded: past the bound they are dropped,
// and a player who keeps sending is disconnected; the others are served meanwhile.
class IntakeBound : public RelayIntegration {
 protected:
  void SetUp() override {
    limits.MaxQueuedMessagesPerPeer = 8;
    RelayIntegration::SetUp();
  }
};

TEST_F(IntakeBound, APlayerPastItsQueuedMessagesIsDroppedThenDisconnectedWhileOthersGoOn) {
  expectLog("Received destroy event for locally non-existent entity");
  expectLog("Dropping entity messages from PlayerId[1]: 8 already wait for the loop");
  expectLog("Disconnecting PlayerId[1]: it kept sending while 8 of its messages were dropped");
  // The held tick may still address the player it disconnected meanwhile.
  expectLog("peer ID not found");
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  std::promise<void> release = holdLoop();
  for (int i = 0; i < 40; ++i) a.send(deletion(NetworkId(100 + i, a.id)));
  const NetworkId thing(1, b.id);
  b.send(creation(scope, thing, b.id));
  const bool kicked = a.endpoint->waitFor([&] { return !a.endpoint->disconnected.empty(); }, 5s);
  release.set_value();
  ASSERT_TRUE(kicked);
  settle();
  settle();
  EXPECT_TRUE(exists(thing));
  std::size_t handled = 0;
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    handled += m.find("Received destroy event for locally non-existent entity") != std::string::npos;
  EXPECT_EQ(handled, 8u);
  EXPECT_TRUE(logged("Dropping entity messages from PlayerId[1]: 8 already wait for the loop"));
  EXPECT_TRUE(logged("Disconnecting PlayerId[1]: it kept sending while 8 of its messages were dropped"));
}

// The loop takes one message of the player a step while it sends three: each step frees a slot, so
// the queue never drains and the drops go on between the admissions.
class IntakeBoundKeptFull : public RelayIntegration {
 protected:
  void SetUp() override {
    limits.MaxQueuedMessagesPerPeer = 8;
    limits.MaxMessagesPerPeerPerStep = 1;
    RelayIntegration::SetUp();
  }
};

TEST_F(IntakeBoundKeptFull, APlayerThatKeepsItsQueueAtTheBoundIsDisconnected) {
  expectLog("Received destroy event for locally non-existent entity");
  expectLog("Dropping entity messages from PlayerId[1]: 8 already wait for the loop");
  expectLog("Disconnecting PlayerId[1]: it kept sending while 8 of its messages were dropped");
  expectLog("peer ID not found");
  expectLog("Removing area AreaId[Harbor]");
  Client& a = joined(1);
  std::uint32_t next = 100;
  for (int i = 0; i < 8; ++i) a.send(deletion(NetworkId(next++, a.id)));
  bool kicked = false;
  for (int round = 0; round < 500 && !kicked; ++round) {
    for (int i = 0; i < 3; ++i) a.send(deletion(NetworkId(next++, a.id)));
    kicked = a.endpoint->waitFor([&] { return !a.endpoint->disconnected.empty(); }, 10ms);
  }
  ASSERT_TRUE(kicked);
  EXPECT_TRUE(waitLogged("Disconnecting PlayerId[1]: it kept sending while 8 of its messages were dropped"));
}

TEST_F(IntakeBound, ACreationDeclaringMoreEntitiesThanAPlayerMayHaveIsRefusedBeforeItIsQueued) {
  expectLog("it declares 1000000 entities, at most 20000");
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  std::promise<void> release = holdLoop();
  // Twice the intake's bound of them: queued, they would fill it and get the player disconnected.
  Bytes oversized = creation(scope, NetworkId(50, a.id), a.id);
  const std::int32_t declared = 1'000'000;
  Core::ByteWriter scopeBytes;
  scope.Serialize(scopeBytes);
  std::memcpy(oversized.data() + 1 + scopeBytes.bytes().size(), &declared, sizeof declared);
  for (int i = 0; i < 16; ++i) a.send(oversized);
  const NetworkId thing(1, a.id);
  a.send(creation(scope, thing, a.id));
  ASSERT_TRUE(waitLogged("Dropping create entity event from PlayerId[1]: it declares 1000000 entities, at most 20000"));
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(waitHeard(b, creation(scope, thing, a.id)));
  settle();
  EXPECT_TRUE(exists(thing));
  EXPECT_FALSE(exists(NetworkId(50, a.id)));
  EXPECT_TRUE(a.endpoint->disconnected.empty());
}

// The loop serves the players' entity messages in turn: past its share of a step, a player's
// messages wait in its own order, and another player's message is not held up behind them.
class FairIntake : public RelayIntegration {
 protected:
  static constexpr int kShare = 4;
  void SetUp() override {
    limits.MaxMessagesPerPeerPerStep = kShare;
    RelayIntegration::SetUp();
  }
  // A client event to everybody else, relayed at once on the transport's thread: once another
  // player hears it, the server has taken in everything its sender sent before it.
  static Bytes marker(const Client& c, std::uint8_t n) {
    Core::ByteWriter w;
    w.put<std::uint8_t>(20);
    PutVarUShort(w, c.id.value());
    w.put<std::uint8_t>(2);
    w.put<std::uint8_t>(n);
    return w.release();
  }
  // Where each of `wanted` is among the creations `c` heard (-1: not heard).
  static std::vector<int> positions(Client& c, const std::vector<Bytes>& wanted) {
    const auto heardAll = c.withCode(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    std::vector<int> at;
    for (const Bytes& w : wanted) {
      const auto it = std::find(heardAll.begin(), heardAll.end(), w);
      at.push_back(it == heardAll.end() ? -1 : static_cast<int>(it - heardAll.begin()));
    }
    return at;
  }
};

TEST_F(FairIntake, AFloodingPlayersMessagesWaitTheirTurnsInOrderWhileAnotherPlayersMessageGoesFirst) {
  Client& a = joined(1);
  Client& b = joined(2);
  Client& c = joined(3);
  const NetworkId scope = areaNetId(kHarbor);
  std::promise<void> release = holdLoop();
  constexpr int kFlood = 40;
  std::vector<Bytes> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(creation(scope, NetworkId(100 + i, a.id), a.id));
  for (const Bytes& m : flood) a.send(m);
  a.send(marker(a, 1));
  ASSERT_TRUE(waitHeard(c, marker(a, 1)));
  const Bytes other = creation(scope, NetworkId(7, b.id), b.id);
  b.send(other);
  b.send(marker(b, 2));
  ASSERT_TRUE(waitHeard(c, marker(b, 2)));
  release.set_value();
  ASSERT_TRUE(waitHeard(c, flood.back()));
  ASSERT_TRUE(waitHeard(c, other));

  const std::vector<int> floodAt = positions(c, flood);
  const int otherAt = positions(c, {other})[0];
  ASSERT_GE(otherAt, 0);
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_GE(floodAt[i], 0) << i;
    if (i > 0) {
      EXPECT_GT(floodAt[i], floodAt[i - 1]) << "the flood's own order, at " << i;
    }
  }
  // The other player's creation came last but is handled in the first step, after the flood's share.
  const auto before = std::count_if(floodAt.begin(), floodAt.end(), [&](int at) { return at < otherAt; });
  EXPECT_LE(before, kShare);
}

TEST_F(FairIntake, AFloodingPlayersWaitingMessagesAreHandledBeforeItLeavesTheArea) {
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = areaNetId(kHarbor);
  std::promise<void> release = holdLoop();
  constexpr int kFlood = 20;
  for (int i = 0; i < kFlood; ++i) a.send(creation(scope, NetworkId(100 + i, a.id), a.id));
  Core::ByteWriter leave;
  RelayMessages::WriteRequestArea(leave, a.id, std::nullopt);
  a.send(leave.release());
  // The leave is answered on the transport's thread, after everything sent before it was taken in.
  ASSERT_TRUE(b.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerAreaEvent), 1));
  release.set_value();
  settle();
  settle();
  // Created before the leave, all of them went with it; handled after it, they would stay behind
  // owned by a player who is not there.
  for (int i = 0; i < kFlood; ++i) EXPECT_FALSE(exists(NetworkId(100 + i, a.id))) << i;
}

// What a player's creations and deletions make the loop send counts against its share: past it
// its messages wait, and another player's are not held up behind them.
class FanOutShare : public FairIntake {
 protected:
  void SetUp() override {
    // Two creations' worth to the two other players of the area, refilled over a second.
    limits.MaxRelayedMessagesPerSecond = 4;
    FairIntake::SetUp();
  }
};

TEST_F(FanOutShare, AfterItsShareAPlayersCreationsWaitWhileAnotherPlayersGoOn) {
  Client& a = joined(1);
  Client& b = joined(2);
  Client& c = joined(3);
  const NetworkId scope = areaNetId(kHarbor);
  constexpr int kFlood = 20;
  std::vector<Bytes> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(creation(scope, NetworkId(100 + i, a.id), a.id));
  for (const Bytes& m : flood) a.send(m);
  ASSERT_TRUE(waitHeard(c, flood[1]));
  const Bytes other = creation(scope, NetworkId(7, b.id), b.id);
  b.send(other);
  ASSERT_TRUE(waitHeard(c, other));
  // At two copies a creation and four a second, the flood takes ten seconds; the other player's
  // creation went out in its first moments, the flood's order kept.
  const std::vector<int> floodAt = positions(c, flood);
  const int otherAt = positions(c, {other})[0];
  const auto before = std::count_if(floodAt.begin(), floodAt.end(), [&](int at) { return at >= 0 && at < otherAt; });
  EXPECT_LT(before, kFlood / 2);
  for (int i = 1; i < kFlood; ++i) {
    if (floodAt[i] >= 0) {
      EXPECT_GT(floodAt[i], floodAt[i - 1]) << i;
    }
  }
}

// A departure's orphans cost their previous owner's share in bytes; their count a step bounds how
// many messages go. Counted per copy against its message share (four a second here), 300 orphans
// with two players around would take two and a half minutes to go.
TEST_F(FanOutShare, APlayersOrphansAreDeletedWithinStepsOfItsDepartureWhateverItsMessageShare) {
  Client& a = joined(1);
  Client& b = joined(2);
  Client& c = joined(3);
  const NetworkId scope = areaNetId(kHarbor);
  constexpr std::uint32_t kLeft = 300;
  Core::ByteWriter create;
  create.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  scope.Serialize(create);
  create.put<std::int32_t>(static_cast<std::int32_t>(kLeft));
  for (std::uint32_t i = 0; i < kLeft; ++i) {
    NetworkId(100 + i, a.id).Serialize(create);
    create.put(thingArchetype.Value);
    PutPlayerId(create, a.id);
  }
  a.send(create.release());
  const NetworkId last(100 + kLeft - 1, a.id);
  bool created = false;
  for (int i = 0; i < 3000 && !created; ++i) {
    created = exists(last);
    if (!created) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(created);

  Core::ByteWriter leave;
  RelayMessages::WriteRequestArea(leave, a.id, std::nullopt);
  a.send(leave.release());
  for (Client* other : {&b, &c}) {
    ASSERT_TRUE(other->endpoint->waitFor(
        [&] {
          for (const auto& r : other->endpoint->received)
            if (r.data == deletion(last)) return true;
          return false;
        },
        60s));
  }
  const std::uint32_t alive = onLoop([&] {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < kLeft; ++i) {
      std::optional<Ecs::Entity> e;
      n += world->Entities().TryGetEntityByNetworkId(NetworkId(100 + i, a.id), e) ? 1 : 0;
    }
    return n;
  });
  EXPECT_EQ(alive, 0u);
  for (std::uint32_t i = 0; i < kLeft; ++i) EXPECT_EQ(heard(b, deletion(NetworkId(100 + i, a.id))), 1u) << i;
}

// A client that connects after the relay opened its socket but before its loop took the world's
// scheduler (here: while another starting handler still runs) gets its player scope once the loop
// runs; its connect step must not run on the network thread.
class EarlyConnect : public RelayIntegration {
 protected:
  void configureWorld(RelayWorldOptions& options) override {
    RelayIntegration::configureWorld(options);
    // Subscribed before the world's update loop, so it runs first.
    server->OnServerStarting.Subscribe([this](IRelayServerNetworkThreadContext&, std::stop_token) {
      early = &connect(1);
      std::promise<void> done;
      done.set_value();
      return done.get_future();
    });
  }
  Client* early = nullptr;
};

TEST_F(EarlyConnect, APlayerWhoConnectsBeforeTheLoopRunsGetsItsScope) {
  ASSERT_NE(early, nullptr);
  ASSERT_NE(early->id, PlayerId::Server);
  const PlayerId id = early->id;
  settle();
  EXPECT_TRUE(onLoop([this, id] {
    const auto it = world->State().Players().find(id);
    return it != world->State().Players().end() && it->second.Entity.IsAlive();
  }));
}

// The loop host's caller may hand the world work as soon as Start() returned, while the loop
// thread is still on its way to the relay or building the world: that work waits for the loop and
// runs there, never on the caller's thread beside the start. A start held at a gate stands for a
// slow world build; the parameter places it before or after the world's own starting handler
// (which binds the world's scheduler to the loop thread).
class StartingLoop : public RelayIntegration, public ::testing::WithParamInterface<bool> {
 protected:
  void startLoop() override {}
  void configureWorld(RelayWorldOptions& options) override {
    RelayIntegration::configureWorld(options);
    if (!GetParam()) holdStart();  // subscribed before the world's update loop, so it runs first
  }
  void SetUp() override {
    RelayIntegration::SetUp();
    if (GetParam()) holdStart();
  }
  // The start waits at the gate, then fails when `failWith` is set.
  void holdStart() {
    server->OnServerStarting.Subscribe([this](IRelayServerNetworkThreadContext&, std::stop_token) {
      gate.wait();
      if (!failWith.empty()) throw InvalidOperationException(failWith);
      built = true;
      std::promise<void> done;
      done.set_value();
      return done.get_future();
    });
  }
  void open() { opened.set_value(); }

  // Where a call ran and whether the world's start was through by then.
  struct Ran {
    std::string thread;
    bool afterStart = false;
  };
  auto queueProbe() {
    return world->UpdateLoop().Scheduler().ScheduleTask([this](Ecs::CommandBuffer*) {
      ran = true;
      return Ran{Utils::Async::currentThreadName(), built.load()};
    });
  }

  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();
  std::string failWith;
  std::atomic<bool> built{false};
  std::atomic<bool> ran{false};
};

TEST_P(StartingLoop, ACallMadeRightAfterStartRunsOnTheLoopThreadOnceTheWorldIsBuilt) {
  host->Start();
  auto task = queueProbe();
  // A synchronous call from another thread, made while the start is still held.
  auto other = std::async(std::launch::async, [this] {
    return world->UpdateLoop().Scheduler().RunSynchronously(
        30'000, [this](Ecs::CommandBuffer*) { return Ran{Utils::Async::currentThreadName(), built.load()}; });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran.load()) << "nothing runs while the loop is still starting";
  open();
  for (const Ran& r : {world->UpdateLoop().Scheduler().WaitForCompletion(task, 30'000), other.get()}) {
    EXPECT_EQ(r.thread, RelayServerLoopHost::kThreadName);
    EXPECT_TRUE(r.afterStart);
  }
  host->Started().get();
}

TEST_P(StartingLoop, AFailedStartReleasesTheCallsQueuedForTheLoopWithItsError) {
  failWith = "the world could not be built";
  expectLog("Relay server loop faulted");
  host->Start();
  auto task = queueProbe();
  bool dropped = false;
  world->UpdateLoop().Scheduler().Schedule([&dropped](Ecs::CommandBuffer*) { dropped = true; });
  open();
  const auto began = std::chrono::steady_clock::now();
  try {
    world->UpdateLoop().Scheduler().WaitForCompletion(task, 30'000);
    ADD_FAILURE() << "the queued call completed";
  } catch (const TimeoutException&) {
    ADD_FAILURE() << "the caller was left waiting";
  } catch (const InvalidOperationException& e) {
    EXPECT_NE(std::string(e.what()).find("failed to start"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(failWith), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_THROW(host->Started().get(), InvalidOperationException);
  host->StopAsync();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(dropped);
  std::size_t released = 0;
  for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
    released += m.find("2 call(s) queued for the relay loop did not run") != std::string::npos;
  EXPECT_EQ(released, 1u);
  EXPECT_FALSE(server->IsStarting());
  // The loop thread may hold the store: the fixture's closing check on the loop has no loop to run on.
  host.reset();
}

INSTANTIATE_TEST_SUITE_P(HeldBeforeOrAfterTheWorldsHandler, StartingLoop, ::testing::Bool());

}  // namespace
}  // namespace Halyard::Relay::Testing
