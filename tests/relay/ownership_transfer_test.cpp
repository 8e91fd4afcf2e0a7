#include <gtest/gtest.h>

#include "server/relay/server_master_client_manager.hpp"
#include "server/relay/server_transfer_ownership_system.hpp"
#include "server/replication/relay_message_code.hpp"
#include "tests/relay/sync_relay_world.hpp"

namespace Halyard::Relay::RelayWorldTest {
namespace {

const AreaId kArea("Varnhal", false);
const FullCellId kCell(kArea, CellId("Cell1", false));

std::vector<std::uint8_t> changeOwnership(std::uint8_t owner, std::vector<NetworkId> ids) {
  Core::ByteWriter w;
  w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsChangeOwnership));
  PutPlayerId(w, PlayerId(owner));
  for (auto& id : ids) id.Serialize(w);
  return {w.data(), w.data() + w.size()};
}

struct Ownership : ::testing::Test {
  World w;
  Ecs::SystemRoot root;
  std::shared_ptr<Ecs::SystemGroup> receive = std::make_shared<Ecs::SystemGroup>("Receive");
  std::shared_ptr<ServerTransferOwnershipSystem> system;
  ServerMasterClientManager masters{w.state, w.logger};
  Ownership() {
    root.AddStore(&w.store);
    root.Add(receive);
    system = std::make_shared<ServerTransferOwnershipSystem>(w.store, w.state, w.logger);
    receive->Add(system);
  }
  void run() { root.Update({}); }
  NetworkId idOf(const Ecs::Entity& e) { return e.GetComponent<MetadataComponent>().NetId; }
};

TEST_F(Ownership, LeavingOwnerHandsOverKeepsOrLosesEntitiesByTag) {
  auto scope = w.addArea("Varnhal");
  w.state.players = {PlayerId(1), PlayerId(2), PlayerId(3)};
  for (int p = 1; p <= 3; ++p) w.state.join(PlayerId(p), kArea);
  auto moving = w.thing(w.movingArchetype, scope, PlayerId(1));
  auto kept = w.thing(w.keptArchetype, scope, PlayerId(1));
  auto plain = w.thing(w.plainArchetype, scope, PlayerId(1));
  auto fresh = w.thing(w.plainArchetype, scope, PlayerId(1), /*announced*/ false);
  auto others = w.thing(w.movingArchetype, scope, PlayerId(3));

  w.state.leave(PlayerId(1), kArea);
  EXPECT_EQ(w.ownerOf(moving), PlayerId(2));  // the first remaining player in join order
  EXPECT_EQ(w.ownerOf(kept), PlayerId(1));
  EXPECT_EQ(w.ownerOf(others), PlayerId(3));
  EXPECT_TRUE(plain.IsAlive());  // deleted in the next run, not during the event

  run();
  EXPECT_FALSE(plain.IsAlive());
  EXPECT_TRUE(fresh.IsAlive());  // not yet announced: left out of leave handling
  ASSERT_TRUE(kept.IsAlive()) << "a kept entity outlives its owner's leaving";
  EXPECT_EQ(w.ownerOf(kept), PlayerId(1));
  ASSERT_EQ(w.state.sent.size(), 2u);
  const auto packet = changeOwnership(2, {idOf(moving)});
  EXPECT_EQ(w.state.sent[0].bytes, packet);
  EXPECT_EQ(w.state.sent[0].to, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(w.state.sent[1].bytes, packet);  // the previous owner hears of it too
  EXPECT_EQ(w.state.sent[1].to, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(logged(*w.sink, "queued for deletion due to disallowed ownership transfer"));
  EXPECT_TRUE(logged(*w.sink, "is being deleted due to being orphaned"));
}

TEST_F(Ownership, APlayerLeavingManyOrphansBehindHasThemDeletedOverStepsAndLoggedOnce) {
  system->MaxDeletionsPerStep = 4;
  auto scope = w.addArea("Varnhal");
  w.state.players = {PlayerId(1), PlayerId(2)};
  w.state.join(PlayerId(1), kArea);
  w.state.join(PlayerId(2), kArea);
  std::vector<Ecs::Entity> orphans;
  for (int i = 0; i < 10; ++i) orphans.push_back(w.thing(w.plainArchetype, scope, PlayerId(1)));
  const auto alive = [&] {
    return std::count_if(orphans.begin(), orphans.end(), [](const Ecs::Entity& e) { return e.IsAlive(); });
  };
  w.state.leave(PlayerId(1), kArea);
  for (const auto expected : {6, 2, 0, 0}) {
    run();
    EXPECT_EQ(alive(), expected);
  }
  std::size_t lines = 0;
  for (const auto& m : w.sink->messages(Core::LogRenderStyle::Display))
    lines += m.find("left 10 entities that may not change hands in its scope; deleting them over the next steps, at most "
                         "4 a step") !=
             std::string::npos;
  EXPECT_EQ(lines, 1u);
}

// A cached scope query keeps no room for a crowd once its handler is done; the next use lists
// the scope's entities again.
TEST_F(Ownership, ACachedScopeQueryGivesACrowdsMatchRoomBack) {
  auto scope = w.addArea("Varnhal");
  w.state.players = {PlayerId(1), PlayerId(2)};
  w.state.join(PlayerId(1), kArea);
  w.state.join(PlayerId(2), kArea);
  std::vector<Ecs::Entity> crowd;
  for (int i = 0; i < 20'000; ++i) crowd.push_back(w.thing(w.movingArchetype, scope, PlayerId(1)));
  w.state.leave(PlayerId(1), kArea);
  EXPECT_EQ(w.ownerOf(crowd.front()), PlayerId(2));
  EXPECT_EQ(w.ownerOf(crowd.back()), PlayerId(2));
  EXPECT_LT(system->QueryBytes(), crowd.size() * sizeof(std::int32_t));
  w.state.join(PlayerId(1), kArea);
  w.state.leave(PlayerId(2), kArea);
  EXPECT_EQ(w.ownerOf(crowd.back()), PlayerId(1));
}

// The scope queries are cached only up to a bound: a player walking through more scopes than that
// keeps the cache bounded, and a scope whose query was let go of still hands its entities over.
TEST_F(Ownership, ScopeQueryCacheStaysBoundedAndHandsOverAfterItWasLetGo) {
  w.state.players = {PlayerId(1), PlayerId(2)};
  const std::size_t scopes = ServerTransferOwnershipSystem::kMaxCachedQueries + 40;
  std::vector<Ecs::Entity> moving;
  for (std::size_t i = 0; i < scopes; ++i) {
    const std::string name = "Walk" + std::to_string(i);
    auto scope = w.addArea(name.c_str());
    const AreaId area(name, false);
    w.state.join(PlayerId(1), area);
    w.state.join(PlayerId(2), area);
    moving.push_back(w.thing(w.movingArchetype, scope, PlayerId(1)));
    w.state.leave(PlayerId(1), area);
    EXPECT_LE(system->CachedQueries(), ServerTransferOwnershipSystem::kMaxCachedQueries);
    EXPECT_EQ(w.ownerOf(moving.back()), PlayerId(2)) << name;
  }
  // The first scope's query went with the cache: coming back, and leaving again, still works.
  const AreaId first("Walk0", false);
  w.state.join(PlayerId(1), first);
  w.state.leave(PlayerId(2), first);
  EXPECT_EQ(w.ownerOf(moving.front()), PlayerId(1));
}

// A departure's orphans wait while their owner's share is spent, and a heavy owner's (most of its
// share used) while a player of their scope is far behind; a light owner's go on. Nothing is lost.
TEST_F(Ownership, OrphansWaitForTheirOwnersShareAndForAReaderFarBehind) {
  system->MaxDeletionsPerStep = 4;
  struct Case {
    double share;
    std::vector<PlayerId> backlogged;
    long alive;  // of six, after the first step
  };
  const Case cases[] = {
      {1'000, {}, 2},            // light, no one behind: the step's count
      {1'000, {PlayerId(3)}, 2},  // light: a reader behind does not hold it
      {400, {PlayerId(3)}, 6},    // heavy, a reader behind: waits
      {400, {}, 2},              // heavy, no one behind
      {0, {}, 6},                // spent
  };
  w.state.players = {PlayerId(1), PlayerId(2), PlayerId(3)};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Orphans" + std::to_string(n++);
    const AreaId area(name, false);
    auto scope = w.addArea(name.c_str());
    for (int p = 1; p <= 3; ++p) w.state.join(PlayerId(p), area);
    std::vector<Ecs::Entity> orphans;
    for (int i = 0; i < 6; ++i) orphans.push_back(w.thing(w.plainArchetype, scope, PlayerId(1)));
    const auto alive = [&] {
      return std::count_if(orphans.begin(), orphans.end(), [](const Ecs::Entity& e) { return e.IsAlive(); });
    };
    w.state.shares[1] = c.share;
    w.state.backlogged = c.backlogged;
    w.state.leave(PlayerId(1), area);
    run();
    EXPECT_EQ(alive(), c.alive) << name;
    w.state.shares.clear();
    w.state.backlogged.clear();
    run();
    run();
    EXPECT_EQ(alive(), 0) << name;
  }
}

TEST_F(Ownership, LastPlayerLeavingPassesToServerAndAloneEnteringTakesOver) {
  auto scope = w.addArea("Varnhal");
  w.state.players = {PlayerId(1)};
  w.state.join(PlayerId(1), kArea);
  auto a = w.thing(w.movingArchetype, scope, PlayerId(1));
  auto b = w.thing(w.movingArchetype, scope, PlayerId(1));
  w.state.leave(PlayerId(1), kArea);
  EXPECT_EQ(w.ownerOf(a), PlayerId::Server);
  run();
  ASSERT_EQ(w.state.sent.size(), 2u);
  EXPECT_TRUE(w.state.sent[0].to.empty());
  EXPECT_EQ(w.state.sent[1].bytes, changeOwnership(0, {idOf(a), idOf(b)}));  // all ids, no count

  // A kept entity whose owner is gone passes to a player alone in the scope; a connected owner keeps it.
  auto keptGone = w.thing(w.keptArchetype, scope, PlayerId(7));
  auto keptHere = w.thing(w.keptArchetype, scope, PlayerId(1));
  auto taken = w.thing(w.takenArchetype, scope, PlayerId::Server);
  w.state.players = {PlayerId(1), PlayerId(4)};
  w.state.join(PlayerId(4), kArea);
  EXPECT_EQ(w.ownerOf(keptGone), PlayerId(4));
  EXPECT_EQ(w.ownerOf(keptHere), PlayerId(1));
  EXPECT_EQ(w.ownerOf(taken), PlayerId(4));
  // A second player changes no owner.
  w.state.join(PlayerId(1), kArea);
  EXPECT_EQ(w.ownerOf(taken), PlayerId(4));
}

// Every way an entity changes hands marks its fields still waiting to be sent as the server's, so
// that their delta reaches the new owner too; fields already sent gain no such mark.
TEST_F(Ownership, AMovedEntitysPendingFieldsAreMarkedForItsNewOwner) {
  system->SetNetworkedTypes({&typeOpsOf<PlayerSaveStateComponent>(), nullptr});
  auto area = w.addArea("Varnhal");
  auto cell = w.addCell("Varnhal", "Cell1");
  const auto pending = [](const Ecs::Entity& e) {
    auto& c = e.GetComponent<PlayerSaveStateComponent>();
    c.ClearDirty();
    c.Value8(5);
    return e;
  };
  const auto apiMask = [](const Ecs::Entity& e) { return e.GetComponent<PlayerSaveStateComponent>()._apiMask; };
  const auto dirtyMask = [](const Ecs::Entity& e) { return e.GetComponent<PlayerSaveStateComponent>()._dirtyMask; };

  w.state.players = {PlayerId(1), PlayerId(2)};
  w.state.join(PlayerId(1), kArea);
  w.state.join(PlayerId(2), kArea);
  auto left = pending(w.thing(w.movingArchetype, area, PlayerId(1)));
  auto clean = w.thing(w.movingArchetype, area, PlayerId(1));
  clean.GetComponent<PlayerSaveStateComponent>().ClearDirty();
  w.state.leave(PlayerId(1), kArea);
  ASSERT_EQ(w.ownerOf(left), PlayerId(2));
  EXPECT_NE(dirtyMask(left), 0);
  EXPECT_EQ(apiMask(left), dirtyMask(left));
  EXPECT_EQ(apiMask(clean), 0);

  auto entered = pending(w.thing(w.takenArchetype, area, PlayerId::Server));
  w.state.leave(PlayerId(2), kArea);
  w.state.players = {PlayerId(3)};
  w.state.join(PlayerId(3), kArea);
  ASSERT_EQ(w.ownerOf(entered), PlayerId(3));
  EXPECT_EQ(apiMask(entered), dirtyMask(entered));

  w.state.players = {PlayerId(3), PlayerId(4)};
  for (int p = 3; p <= 4; ++p) w.state.activate(PlayerId(p), kCell);
  auto mastered = pending(w.thing(w.takenArchetype, cell, PlayerId(3)));
  cell.GetComponent<CellScopeComponent>().Master(PlayerId(3));
  masters.RotateCellMasters(PlayerId(3));
  ASSERT_EQ(w.ownerOf(mastered), PlayerId(4));
  EXPECT_EQ(apiMask(mastered), dirtyMask(mastered));
}

TEST_F(Ownership, MastersFollowJoinOrderAndRotate) {
  auto area = w.addArea("Varnhal");
  auto cell = w.addCell("Varnhal", "Cell1");
  w.state.players = {PlayerId(1), PlayerId(2), PlayerId(3)};
  const auto areaMaster = [&] { return area.GetComponent<AreaScopeComponent>().Master(); };
  const auto cellMaster = [&] { return cell.GetComponent<CellScopeComponent>().Master(); };
  w.state.join(PlayerId(1), kArea);
  w.state.join(PlayerId(2), kArea);
  EXPECT_EQ(areaMaster(), PlayerId(1));
  area.GetComponent<AreaScopeComponent>().ClearDirty();
  w.state.join(PlayerId(3), kArea);
  EXPECT_FALSE(area.GetComponent<AreaScopeComponent>().IsDirty());  // an existing master stays
  w.state.leave(PlayerId(2), kArea);
  EXPECT_EQ(areaMaster(), PlayerId(1));
  w.state.leave(PlayerId(1), kArea);
  EXPECT_EQ(areaMaster(), PlayerId(3));
  w.state.leave(PlayerId(3), kArea);
  EXPECT_EQ(areaMaster(), PlayerId::Server);

  for (int p = 1; p <= 3; ++p) w.state.activate(PlayerId(p), kCell);
  auto taken = w.thing(w.takenArchetype, cell, PlayerId(1));
  std::vector<std::uint16_t> changes;
  w.state.events.OnCellMasterChanged.Subscribe([&](const FullCellId&, PlayerId m) { changes.push_back(m.value()); });
  struct Case {
    std::uint16_t master, expected;
  };
  for (const Case c : {Case{2, 3}, Case{3, 1}, Case{9, 1}}) {
    cell.GetComponent<CellScopeComponent>().Master(PlayerId(c.master));
    masters.RotateCellMasters(PlayerId(2));
    EXPECT_EQ(cellMaster(), PlayerId(c.expected)) << c.master;
  }
  EXPECT_EQ(changes, (std::vector<std::uint16_t>{3, 1, 1}));
  masters.RotateCellMasters(PlayerId(8));  // not active in the cell: skipped
  EXPECT_EQ(changes.size(), 3u);
  // The new master takes the enter-transferable entities; the announcement never goes to a previous owner.
  EXPECT_EQ(w.ownerOf(taken), PlayerId(1));
  run();
  w.state.sent.clear();
  cell.GetComponent<CellScopeComponent>().Master(PlayerId(1));
  masters.RotateCellMasters(PlayerId(1));
  EXPECT_EQ(w.ownerOf(taken), PlayerId(2));
  run();
  ASSERT_EQ(w.state.sent.size(), 1u);
  EXPECT_EQ(w.state.sent[0].bytes, changeOwnership(2, {idOf(taken)}));
  EXPECT_EQ(w.state.sent[0].to, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST_F(Ownership, MissingScopesAreLoggedAndIgnored) {
  w.state.events.OnPlayerJoinedArea.Raise(PlayerId(1), kArea);
  w.state.events.OnPlayerDeactivatedCell.Raise(PlayerId(1), kCell);
  EXPECT_TRUE(logged(*w.sink, "tried to join area"));
  EXPECT_TRUE(logged(*w.sink, "but the cell entry does not exist."));
  run();
  EXPECT_TRUE(w.state.sent.empty());
}

}  // namespace
}  // namespace Halyard::Relay::RelayWorldTest
