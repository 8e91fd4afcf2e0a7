// What the loop publishes for the network thread: the owner of every network id, as owner-targeted
// events need it, and each creator's largest network-id counter, as the handshake needs it. Also
// the server's own creations inside a player's scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/relay/networked_world_publisher.hpp"
#include "server/relay/published_networked_ownership.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"
#include "server/relay/server_networked_entity_state.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/idle_scope_sweep.hpp"
#include "server/replication/var_int.hpp"
#include "tests/relay/loopback_relay_world.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using Change = PublishedNetworkedOwnership::Change;
using ::Halyard::Relay::Testing::kHarbor;

TEST(PublishedOwnership, FollowsTheAppliedChangesAndRefusesAnAmbiguousNetworkId) {
  auto sink = std::make_shared<Core::TestLogSink>();
  PublishedNetworkedOwnership owners(RelayWorldTest::testLogger(sink));
  const NetworkId a(1, PlayerId(3)), b(2, PlayerId(3));
  const struct {
    const char* what;
    std::vector<Change> changes;
    bool known;  // a's owner is known...
    std::uint16_t owner;  // ...and is this player
  } steps[] = {
      {"unknown", {}, false, 0},
      {"added", {{Change::Kind::Added, a, PlayerId(3)}, {Change::Kind::Added, b, PlayerId(4)}}, true, 3},
      {"owner changed", {{Change::Kind::OwnerChanged, a, PlayerId(5)}}, true, 5},
      {"a second entity under the same id", {{Change::Kind::Added, a, PlayerId(6)}}, false, 0},
      {"one of the two gone", {{Change::Kind::Removed, a, PlayerId(6)}}, true, 6},
      {"removed", {{Change::Kind::Removed, a, PlayerId(6)}}, false, 0},
      {"a change of an unknown id", {{Change::Kind::OwnerChanged, a, PlayerId(7)}}, false, 0},
  };
  for (const auto& step : steps) {
    owners.Apply(step.changes);
    PlayerId owner(99);
    EXPECT_EQ(owners.TryGetOwner(a, owner), step.known) << step.what;
    EXPECT_EQ(owner, PlayerId(step.owner)) << step.what;
  }
  PlayerId owner;
  EXPECT_TRUE(owners.TryGetOwner(b, owner));
  EXPECT_EQ(owner, PlayerId(4));
  EXPECT_EQ(owners.Count(), 1u);
  EXPECT_TRUE(RelayWorldTest::logged(*sink, "Multiple entities found with NetworkId"));
}

TEST(PublishedOwnership, ACrowdsIdsGiveTheirRoomBackOnceGoneAndWhoStaysIsStillKnown) {
  auto sink = std::make_shared<Core::TestLogSink>();
  PublishedNetworkedOwnership owners(RelayWorldTest::testLogger(sink));
  std::vector<Change> added, removed;
  for (std::uint32_t i = 1; i <= 20'000; ++i) {
    added.push_back({Change::Kind::Added, NetworkId(i, PlayerId(3)), PlayerId(3)});
    if (i > 5) removed.push_back({Change::Kind::Removed, NetworkId(i, PlayerId(3)), PlayerId(3)});
  }
  owners.Apply(added);
  const std::size_t crowdBuckets = owners.Buckets();
  owners.Apply(removed);
  EXPECT_LT(owners.Buckets(), crowdBuckets / 100);
  for (std::uint32_t i = 1; i <= 5; ++i) {
    PlayerId owner;
    EXPECT_TRUE(owners.TryGetOwner(NetworkId(i, PlayerId(3)), owner));
    EXPECT_EQ(owner, PlayerId(3));
  }
}

// The entity world over a relay that is never started; the test thread plays the loop thread.
class WorldPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayWorldTest::useRelaySchema();
    relay = std::make_unique<RelayServer>(0, counters, std::make_shared<PeerManager>(logger),
                                          std::make_shared<ConnectionTicketStore>(logger), owners,
                                          std::make_shared<NetworkMetricsCollector>(), logger, false);
    RelayWorldOptions options;
    options.Ownership = owners;
    options.EntityCounters = counters;
    configure(options);
    world = std::make_unique<RelayWorld>(*relay, std::make_shared<NetworkMetricsCollector>(), logger, options);
    world->Store().SetOwnerThread(std::this_thread::get_id());
    auto thing = std::make_shared<ArchetypeBuilder>();
    thing->Add<PlayerSaveStateComponent>();
    thingArchetype = world->Store().RegisterArchetype("Thing", thing);
  }
  void TearDown() override {
    world.reset();
    relay->Dispose();
  }
  virtual void configure(RelayWorldOptions&) {}

  Ecs::Entity remote(NetworkId id, PlayerId owner) {
    return world->Entities().CreateRemoteNetworkedEntity(MetadataComponent{id, thingArchetype, owner});
  }
  std::optional<std::uint16_t> ownerOf(NetworkId id) const {
    PlayerId owner;
    if (!owners->TryGetOwner(id, owner)) return std::nullopt;
    return owner.value();
  }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = RelayWorldTest::testLogger(sink);
  std::shared_ptr<PublishedNetworkedOwnership> owners = std::make_shared<PublishedNetworkedOwnership>(logger);
  std::shared_ptr<PublishedEntityCounters> counters = std::make_shared<PublishedEntityCounters>();
  std::unique_ptr<RelayServer> relay;
  std::unique_ptr<RelayWorld> world;
  ArchetypeId thingArchetype;
};

TEST_F(WorldPublishing, OwnersAndCountersFollowCreationsTransfersAndDeletions) {
  const PlayerId p3(3), p4(4);
  const Ecs::Entity small = remote(NetworkId(4, p3), p3);
  const Ecs::Entity large = remote(NetworkId(9, p3), p4);
  const auto [own, ownId] = world->Entities().CreateNetworkedEntity(thingArchetype);
  EXPECT_EQ(ownId.Creator, PlayerId::Server) << "the server creates as player 0";
  EXPECT_FALSE(ownerOf(NetworkId(4, p3))) << "nothing is known before the loop publishes";

  world->Publisher().Publish();
  EXPECT_EQ(ownerOf(NetworkId(4, p3)), 3);
  EXPECT_EQ(ownerOf(NetworkId(9, p3)), 4);
  EXPECT_EQ(ownerOf(ownId), 0);
  EXPECT_EQ(counters->NextEntityId(p3), 10);
  EXPECT_EQ(counters->NextEntityId(PlayerId::Server), static_cast<std::int32_t>(ownId.Id) + 1);
  EXPECT_EQ(counters->NextEntityId(p4), 1);

  // Owners change in place (transfers, masters): the next walk sees it. Disabled entities count.
  small.GetComponent<MetadataComponent>().Owner = p4;
  large.AddTag<Ecs::Disabled>();
  world->Publisher().Publish();
  EXPECT_EQ(ownerOf(NetworkId(4, p3)), 4);
  EXPECT_EQ(ownerOf(NetworkId(9, p3)), 4);

  world->Entities().DeleteWithHeld(large, true);
  world->Publisher().Publish();
  EXPECT_FALSE(ownerOf(NetworkId(9, p3)));
  EXPECT_EQ(counters->NextEntityId(p3), 5);
  world->Entities().DeleteWithHeld(small, true);
  world->Publisher().Publish();
  EXPECT_EQ(counters->NextEntityId(p3), 1);
  EXPECT_EQ(owners->Count(), world->Publisher().LiveEntities());
}

TEST_F(WorldPublishing, ADepartedCrowdsRoomInThePublishersTablesIsGivenBack) {
  const PlayerId p3(3);
  const Ecs::Entity stays = remote(NetworkId(1, p3), p3);
  world->Publisher().Publish();
  const std::size_t alone = world->Publisher().TableBytes();
  std::vector<Ecs::Entity> crowd;
  for (std::uint32_t i = 2; i < 20'000; ++i) crowd.push_back(remote(NetworkId(i, p3), p3));
  world->Publisher().Publish();
  const std::size_t withCrowd = world->Publisher().TableBytes();
  for (const Ecs::Entity& e : crowd) world->Entities().DeleteWithHeld(e, true);
  // Past the steps a burst's room is kept for.
  for (int i = 0; i < 1100; ++i) world->Publisher().Publish();
  EXPECT_LT(world->Publisher().TableBytes(), alone + (withCrowd - alone) / 10) << alone << " " << withCrowd;
  EXPECT_EQ(world->Publisher().LiveEntities(), 1u);
  EXPECT_EQ(ownerOf(NetworkId(1, p3)), 3);
  EXPECT_FALSE(ownerOf(NetworkId(2, p3)));
  // It is still watched: an owner written in place is published.
  stays.GetComponent<MetadataComponent>().Owner = PlayerId(4);
  world->Publisher().Publish();
  EXPECT_EQ(ownerOf(NetworkId(1, p3)), 4);
}

// A large archetype of scope entities whose rows stay put is read a slice a walk: an owner written
// in place there is still published within one sweep, and rows that come or go are seen at once.
TEST_F(WorldPublishing, ALargeArchetypeOfScopesIsSweptYetOwnersCountersAndDeletionsFollow) {
  auto cellsBuilder = std::make_shared<ArchetypeBuilder>();
  cellsBuilder->Add<CellScopeComponent>();
  const ArchetypeId cells = world->Store().RegisterArchetype("Cells", cellsBuilder);
  const PlayerId p3(3), p4(4);
  const std::uint32_t rows = IdleScopeSweep::MinRows + 10;
  std::vector<Ecs::Entity> made;
  for (std::uint32_t i = 1; i <= rows; ++i)
    made.push_back(world->Entities().CreateRemoteNetworkedEntity(MetadataComponent{NetworkId(i, p3), cells, p3}));
  world->Publisher().Publish();
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(rows) + 1);
  EXPECT_EQ(ownerOf(NetworkId(rows / 2, p3)), 3);

  // In place, nothing announces it: the sweep finds it within one round of slices.
  made[rows / 2 - 1].GetComponent<MetadataComponent>().Owner = p4;
  int walks = 0;
  while (ownerOf(NetworkId(rows / 2, p3)) != 4 && walks <= IdleScopeSweep::Steps) {
    world->Publisher().Publish();
    ++walks;
  }
  EXPECT_EQ(ownerOf(NetworkId(rows / 2, p3)), 4) << "after " << walks << " walks";
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(rows) + 1) << "kept while swept";

  world->Entities().DeleteWithHeld(made.back(), true);
  world->Publisher().Publish();
  EXPECT_FALSE(ownerOf(NetworkId(rows, p3)));
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(rows));
  EXPECT_EQ(ownerOf(NetworkId(1, p3)), 3) << "the rows not deleted stay known";
  world->Publisher().Publish();
  EXPECT_EQ(owners->Count(), world->Publisher().LiveEntities());
  EXPECT_EQ(world->Publisher().LiveEntities(), rows - 1);
}

// What a sweep compares a row with must follow each change it publishes: an id rewritten in place
// is republished under its new id, and an owner changed and changed back is published both times.
TEST_F(WorldPublishing, SweptRowsRewrittenInPlaceArePublishedEachTime) {
  auto cellsBuilder = std::make_shared<ArchetypeBuilder>();
  cellsBuilder->Add<CellScopeComponent>();
  const ArchetypeId cells = world->Store().RegisterArchetype("SweptCells", cellsBuilder);
  const PlayerId p3(3), p4(4);
  const std::uint32_t rows = IdleScopeSweep::MinRows + 10;
  std::vector<Ecs::Entity> made;
  for (std::uint32_t i = 1; i <= rows; ++i)
    made.push_back(world->Entities().CreateRemoteNetworkedEntity(MetadataComponent{NetworkId(i, p3), cells, p3}));
  world->Publisher().Publish();
  const auto sweepUntil = [&](const auto& done) {
    for (int walks = 0; !done() && walks <= 2 * IdleScopeSweep::Steps; ++walks) world->Publisher().Publish();
    return done();
  };

  MetadataComponent& owned = made[rows / 3].GetComponent<MetadataComponent>();
  const NetworkId before = owned.NetId;
  const NetworkId after(rows + 100, p3);
  owned.NetId = after;
  EXPECT_TRUE(sweepUntil([&] { return ownerOf(after) == 3; })) << "the new id is published";
  EXPECT_FALSE(ownerOf(before)) << "the old id is gone";
  world->Publisher().Publish();  // the archetype is walked whole again for its counters
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(rows) + 101);

  MetadataComponent& moved = made[rows / 2].GetComponent<MetadataComponent>();
  const NetworkId id = moved.NetId;
  for (const PlayerId owner : {p4, p3, p4}) {
    moved.Owner = owner;
    EXPECT_TRUE(sweepUntil([&] { return ownerOf(id) == owner.value(); })) << "owner " << owner.value();
  }
  EXPECT_EQ(owners->Count(), world->Publisher().LiveEntities());
  EXPECT_EQ(world->Publisher().LiveEntities(), rows);
}

// A crowd whose rows stay put costs a walk no look-ups of the per-entity table, while an owner or
// id written in place among them is still published by the very next walk.
TEST_F(WorldPublishing, ACrowdThatStaysPutCostsNoLookUpsYetWhatIsWrittenInPlaceIsPublishedAtOnce) {
  const PlayerId p3(3), p4(4);
  const std::uint32_t rows = 300;
  std::vector<Ecs::Entity> made;
  for (std::uint32_t i = 1; i <= rows; ++i) made.push_back(remote(NetworkId(i, p3), p3));
  world->Publisher().Publish();
  EXPECT_GE(world->Publisher().EntityLookups(), rows) << "met for the first time";
  const std::size_t live = world->Publisher().LiveEntities();
  world->Publisher().Publish();
  EXPECT_EQ(world->Publisher().EntityLookups(), 0u) << "nothing changed";
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(rows) + 1);

  const NetworkId renamed(rows + 50, p3);
  const struct {
    const char* what;
    std::size_t row;
    std::function<void(MetadataComponent&)> write;
    NetworkId id;
    std::uint16_t owner;
  } cases[] = {
      {"owner", 10, [&](MetadataComponent& m) { m.Owner = p4; }, NetworkId(11, p3), 4},
      {"owner back", 10, [&](MetadataComponent& m) { m.Owner = p3; }, NetworkId(11, p3), 3},
      {"last row's owner", rows - 1, [&](MetadataComponent& m) { m.Owner = p4; }, NetworkId(rows, p3), 4},
      {"id", 20, [&](MetadataComponent& m) { m.NetId = renamed; }, renamed, 3},
  };
  for (const auto& c : cases) {
    c.write(made[c.row].GetComponent<MetadataComponent>());
    world->Publisher().Publish();
    EXPECT_EQ(world->Publisher().EntityLookups(), 1u) << c.what;
    EXPECT_EQ(ownerOf(c.id), c.owner) << c.what;
  }
  EXPECT_FALSE(ownerOf(NetworkId(21, p3))) << "the old id is gone";
  EXPECT_EQ(counters->NextEntityId(p3), static_cast<std::int32_t>(renamed.Id) + 1) << "raised by the new id";
  world->Publisher().Publish();  // walked whole again for its counters
  EXPECT_EQ(owners->Count(), world->Publisher().LiveEntities());
  EXPECT_EQ(world->Publisher().LiveEntities(), live);
}

// What the walks keep of a crowd's rows is given back once most of the crowd has left, and all of
// it once the whole crowd has.
TEST_F(WorldPublishing, TheRowCopiesOfACrowdThatLeftAreGivenBack) {
  const PlayerId p3(3);
  const std::uint32_t crowd = 5000, stays = 10;
  std::vector<Ecs::Entity> made;
  for (std::uint32_t i = 1; i <= crowd; ++i) made.push_back(remote(NetworkId(i, p3), p3));
  world->Publisher().Publish();
  const std::size_t before = world->Publisher().RowCopiesHeld();
  EXPECT_GE(before, crowd);
  for (std::uint32_t i = stays; i < crowd; ++i) world->Entities().DeleteWithHeld(made[i], true);
  world->Publisher().Publish();
  EXPECT_LT(world->Publisher().RowCopiesHeld(), before - crowd / 2) << "most of the crowd left";
  EXPECT_EQ(ownerOf(NetworkId(stays, p3)), 3);
  EXPECT_FALSE(ownerOf(NetworkId(stays + 1, p3)));
  for (std::uint32_t i = 0; i < stays; ++i) world->Entities().DeleteWithHeld(made[i], true);
  const std::size_t others = before - crowd;  // the other archetypes' rows
  world->Publisher().Publish();
  EXPECT_LE(world->Publisher().RowCopiesHeld(), others) << "all of it left";
}

TEST_F(WorldPublishing, ServerCreatesPlayerEntitiesOnlyForConnectedPlayers) {
  const PlayerId player(5);
  world->State().PlayerConnected(player, Core::Guid());
  const Ecs::Entity scope = world->State().Players().at(player).Entity;

  const struct {
    const char* what;
    std::optional<PlayerId> owner;
    PlayerId expected;
  } cases[] = {{"default owner", std::nullopt, PlayerId::Server}, {"given owner", player, player}};
  for (const auto& c : cases) {
    bool configured = false;
    const auto entity = world->EntityState().CreateNetworkedPlayerEntity(
        thingArchetype, player, [&](Ecs::CreateEntityBatch&) { configured = true; }, c.owner);
    ASSERT_TRUE(entity) << c.what;
    EXPECT_TRUE(configured) << c.what;
    const MetadataComponent meta = entity->GetComponent<MetadataComponent>();
    EXPECT_EQ(meta.Owner, c.expected) << c.what;
    EXPECT_EQ(meta.NetId.Creator, PlayerId::Server) << c.what;
    EXPECT_EQ(entity->GetComponent<InScopeComponent>().Scope, scope) << c.what;
  }

  EXPECT_FALSE(world->EntityState().CreateNetworkedPlayerEntity(thingArchetype, PlayerId(6)));
  EXPECT_EQ(sink->messages().back(),
            "Attempted to create a networked entity for player PlayerId[6] but the player does not exist.");
}

// The player scope template of this world makes an entity of the archetype the test names (none:
// the player archetype).
class ScopeTemplateArchetype : public WorldPublishing {
 protected:
  class Template final : public IPlayerScopeTemplate {
   public:
    Template(NetworkedEntityManager& entities, ArchetypeId player, std::optional<ArchetypeId>& made)
        : entities_(&entities), player_(player), made_(&made) {}
    Ecs::Entity Create(const PlayerConnectContext& context) override {
      return entities_->CreateNetworkedEntity(made_->value_or(player_), nullptr, std::nullopt, context.Player).first;
    }

   private:
    NetworkedEntityManager* entities_;
    ArchetypeId player_;
    std::optional<ArchetypeId>* made_;
  };
  void configure(RelayWorldOptions& options) override {
    options.PlayerScopeTemplate = [this](NetworkedEntityManager& entities, ArchetypeId player) {
      return std::make_shared<Template>(entities, player, made);
    };
  }
  std::optional<ArchetypeId> made;
};

TEST_F(ScopeTemplateArchetype, AScopeOfAnotherArchetypeFailsTheConnect) {
  made = thingArchetype;
  try {
    world->State().PlayerConnected(PlayerId(5), Core::Guid());
    ADD_FAILURE() << "the connect went through";
  } catch (const InvalidOperationException& ex) {
    EXPECT_STREQ(ex.what(), "The player scope template must create the player archetype.");
  }
  EXPECT_FALSE(world->State().Players().contains(PlayerId(5)));

  made.reset();
  world->State().PlayerConnected(PlayerId(6), Core::Guid());
  ASSERT_TRUE(world->State().Players().contains(PlayerId(6)));
  EXPECT_EQ(world->State().Players().at(PlayerId(6)).Entity.GetComponent<MetadataComponent>().EntityArchetype,
            world->State().PlayerArchetype());
}

// The relay on a loopback port with its entity world: owner-targeted client events follow the
// owner the loop published.
class OwnerEvents : public ThingRelayWorld {
 protected:
  std::shared_ptr<INetworkedOwnershipLookup> ownershipLookup() override { return published; }
  void configureWorld(RelayWorldOptions& options) override {
    ThingRelayWorld::configureWorld(options);
    options.Ownership = published;
    options.EntityCounters = counters;
  }

  Client& joined(std::uint8_t user) { return joinedArea(user, kHarbor); }
  // A client event (code 10) addressed to the owner of `entity`, carrying one marker byte.
  static Bytes toOwnerOf(PlayerId sender, NetworkId entity, std::uint8_t marker) {
    Core::ByteWriter w;
    w.put<std::uint8_t>(10);
    PutVarUShort(w, sender.value());
    w.put<std::uint8_t>(static_cast<std::uint8_t>(RelayEventTarget::EntityOwner));
    entity.Serialize(w);
    w.put(marker);
    return w.release();
  }
  static bool heardMarker(Client& c, std::uint8_t marker, std::chrono::milliseconds limit = 3s) {
    return c.endpoint->waitFor(
        [&] {
          for (const auto& r : c.endpoint->received)
            if (!r.data.empty() && r.data[0] == 10 && r.data.back() == marker) return true;
          return false;
        },
        limit);
  }
  bool waitOwner(NetworkId id, PlayerId expected) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      PlayerId owner;
      if (published->TryGetOwner(id, owner) && owner == expected) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<PublishedNetworkedOwnership> published = std::make_shared<PublishedNetworkedOwnership>();
};

TEST_F(OwnerEvents, AnOwnerTargetedEventReachesTheEntitysCurrentOwner) {
  Client& a = joined(1);
  Client& b = joined(2);
  const NetworkId scope = onLoop([this] { return world->State().Areas().at(kHarbor).NetId; });
  const NetworkId thing(1, a.id);
  a.send(creation(scope, thing, a.id));
  ASSERT_TRUE(waitOwner(thing, a.id));
  EXPECT_EQ(counters->NextEntityId(a.id), 2) << "a reconnecting creator continues after its live entities";

  b.send(toOwnerOf(b.id, thing, 0xA1));
  EXPECT_TRUE(heardMarker(a, 0xA1));

  // The server hands the entity to b in place, as the ownership transfers do.
  onLoop([this, thing, &b] {
    std::optional<Ecs::Entity> e;
    world->Entities().TryGetEntityByNetworkId(thing, e);
    e->GetComponent<MetadataComponent>().Owner = b.id;
    return 0;
  });
  ASSERT_TRUE(waitOwner(thing, b.id));
  a.send(toOwnerOf(a.id, thing, 0xA2));
  EXPECT_TRUE(heardMarker(b, 0xA2));
  EXPECT_FALSE(heardMarker(a, 0xA2, 100ms));
}


// Moves 10 ms a step, so that every step runs the world's groups.
class IdleSendClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t ms) override { now += ms * 1'000'000; }
  void SpinWait(int) override {}
  std::int64_t now = 1'000'000'000;
};

// The world keeps every cell ever opened, most of them idle. Past one slice of rows, the idle
// cells cost a step a slice of them, not all of them, and a value written in place into any of
// them still goes out within a second of steps (the world over a relay that is never started,
// stepped by the test thread).
TEST(IdleScopeSending, AThousandIdleCellsCostAStepASliceAndEveryChangeGoesOutWithinASecond) {
  RelayWorldTest::useRelaySchema();
  auto sink = std::make_shared<Core::TestLogSink>();
  const Core::Logger logger = RelayWorldTest::testLogger(sink);
  IdleSendClock clock;
  RelayServerSettings settings;
  settings.Clock = &clock;
  auto metrics = std::make_shared<NetworkMetricsCollector>();
  RelayServer relay(0, std::make_shared<PublishedEntityCounters>(), std::make_shared<PeerManager>(logger),
                    std::make_shared<ConnectionTicketStore>(logger), std::make_shared<PublishedNetworkedOwnership>(logger),
                    metrics, logger, false, std::move(settings));
  RelayWorldOptions options;
  options.KeepEmptyScopes = true;
  options.Clock = &clock;
  RelayWorld world(relay, metrics, logger, std::move(options));
  world.UpdateLoop().OnServerStartingHandler();
  const auto step = [&] {
    clock.now += 10'000'000;
    relay.OnServerUpdate.Raise(relay.Context());
  };

  constexpr int kCells = 1000;
  world.State().TryCreateAreaScopeEntity(kHarbor);
  std::vector<Ecs::Entity> cells;
  for (int i = 0; i < kCells; ++i)
    cells.push_back(world.State().CreateCellScopeEntity(FullCellId(kHarbor, CellId("c" + std::to_string(i), false))));
  const auto dirty = [&] {
    return std::count_if(cells.begin(), cells.end(),
                         [](const Ecs::Entity& c) { return c.GetComponent<CellScopeComponent>().IsDirty(); });
  };
  for (int i = 0; i < IdleScopeSweep::Steps && dirty() > 0; ++i) step();
  ASSERT_EQ(dirty(), 0) << "the new cells went out within a second";

  for (const Ecs::Entity& c : cells) c.GetComponent<CellScopeComponent>().Master(PlayerId(7));
  step();
  const auto sent = kCells - dirty();
  EXPECT_GT(sent, 0);
  EXPECT_LE(sent, IdleScopeSweep::MinSlice) << "one step read only a slice of the idle cells";
  int steps = 1;
  for (; steps < IdleScopeSweep::Steps && dirty() > 0; ++steps) step();
  EXPECT_EQ(dirty(), 0) << "every change went out within a second, after " << steps << " steps";
  world.UpdateLoop().OnServerStoppedHandler();
}

}  // namespace
}  // namespace Halyard::Relay::Testing
