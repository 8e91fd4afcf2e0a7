// The game's server systems driven through their group: AI intent trimming, summon deletions and
// hand-overs, combat ownership, door traversal verdicts and cell hand-offs, with the bytes each sends.
#include "tests/app/game_systems_world.hpp"

#include "native/allocator.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/replication/var_int.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::AppTest;

namespace {

using Quenby::Native::LowLevel::AllocatorKind;

// The tests leave some of these out of the connected set to play a player who has gone; the server
// as an owner is PlayerId::Server instead.
const PlayerId P1(1), P2(2), P3(3), P4(4);

// Builds the ownership notice a test expects: code 246, the new owner, then the entity's net id.
// The tests compare whole messages byte by byte, so the order of the writes matters.
Bytes ownershipNotice(PlayerId owner, NetworkId netId) {
  Core::ByteWriter w;
  w.put(std::uint8_t{246});
  PutPlayerId(w, owner);
  netId.Serialize(w);
  return {w.bytes().begin(), w.bytes().end()};
}

// Reads the live component, so a test that expects the entity to be deleted has to take the id
// before it runs the update.
NetworkId netIdOf(const Ecs::Entity& e) { return e.GetComponent<MetadataComponent>().NetId; }

// An NPC's queued sequence numbers, head first, with the last sequence number its owner reported
// and how that one ended. The numbers are 16 bits wide and wrap from 65535 to 0.
struct Intents {
  std::vector<std::uint16_t> queue;
  std::uint16_t reportedSeq;
  AiIntentOutcome outcome;
};

// Makes an NPC owned by P1 whose intent queue is filled and whose state component already holds
// the owner's report, so that the next update has something to trim.
Ecs::Entity npcWithIntents(GameWorld& w, const Ecs::Entity& scope, const Intents& intents) {
  Ecs::Entity npc = w.entityIn(scope, P1);
  npc.AddComponent<AiIntentComponent>();
  npc.AddComponent<AiStateComponent>();
  auto& ai = npc.GetComponent<AiIntentComponent>();
  // The queue has to exist before AddQueue can fill it. It is created with a native allocator, so
  // it also needs the release registered next.
  ai._queue.TryCreate(AllocatorKind::Cpp);
  // The release captures the entity by value and checks it first, because by then a system may
  // have deleted it or taken the component away, leaving nothing to dispose of.
  w.releases.push_back([npc] {
    if (npc.IsAlive() && npc.HasComponent<AiIntentComponent>()) npc.GetComponent<AiIntentComponent>().Dispose();
  });
  for (auto seq : intents.queue) {
    AiIntentEntry entry;
    entry.Seq = seq;
    entry.PackageType = AiPackageType::Combat;
    ai.AddQueue(entry);
  }
  // Filling the queue counts as a change, so the mask is cleared here. A dirty queue after the
  // update is then the system's own doing.
  ai._dirtyMask = 0;
  auto& state = npc.GetComponent<AiStateComponent>();
  state.ReportedSeq(intents.reportedSeq);
  state.ReportedOutcome(intents.outcome);
  return npc;
}

// Copies the sequence numbers out head first, so one comparison checks both which intents are left
// and their order.
std::vector<std::uint16_t> queueOf(const Ecs::Entity& npc) {
  std::vector<std::uint16_t> out;
  const auto& ai = npc.GetComponent<AiIntentComponent>();
  for (int i = 0; i < ai.QueueCount(); ++i) out.push_back(ai.GetQueue(i).Seq);
  return out;
}

}  // namespace

TEST(CorvaleServerSystems, GroupHoldsTheFiveSystemsInOrder) {
  GameWorld w;
  // The root starts with a single child, the game's own group, which the registrar also hands out.
  ASSERT_EQ(w.root.ChildSystems().size(), 1u);
  const auto& group = *w.registrar->Group();
  EXPECT_EQ(group.Name(), "CorvaleServerSide");
  std::vector<std::string> names;
  for (const auto& s : group.ChildSystems()) names.push_back(s->Name());
  // The order is part of the contract: other tests here pick the cell hand-off system by its index
  // 1, and a changed order would also change which system sees an entity first within a run.
  const std::vector<std::string> expected = {"CorvaleNpcDoorTraversalSystem", "CorvaleCellHandoffSystem",
                                             "CorvaleNpcCombatOwnershipSystem", "CorvaleSummonLifetimeSystem",
                                             "CorvaleAiIntentSystem"};
  EXPECT_EQ(names, expected);
}

// An intent goes when the reported number is 0 to 32767 steps ahead of it in 16-bit arithmetic.
// Across the wrap, a report of 0 is one step ahead of 65535, so both entries go. A report of 9 is
// 65535 steps ahead of 10, which counts as behind, so nothing goes.
TEST(CorvaleAiIntentSystem, TrimsTheQueueByTheReportInWrapAroundOrder) {
  struct Case {
    const char* name;
    Intents intents;
    std::vector<std::uint16_t> left;
  };
  // A report of 32778 is 32768 steps ahead of 10, one too many, but 32767 ahead of 11. Both stay,
  // which shows that trimming starts at the head and stops at the first entry the report does not
  // cover. With 32777 the distances are 32767 and 32766, so both go.
  const std::vector<Case> cases = {
      {"no outcome removes nothing", {{5, 6, 7}, 7, AiIntentOutcome::None}, {5, 6, 7}},
      {"failed report of 6", {{5, 6, 7}, 6, AiIntentOutcome::Failed}, {7}},
      {"across the wrap", {{65535, 0}, 0, AiIntentOutcome::Completed}, {}},
      {"half the range ahead is behind", {{10, 11}, 32778, AiIntentOutcome::Completed}, {10, 11}},
      {"just under half the range", {{10, 11}, 32777, AiIntentOutcome::Completed}, {}},
      {"report before the head", {{10, 11}, 9, AiIntentOutcome::Completed}, {10, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps queues, logs and sent messages of one case out of the next.
    GameWorld w;
    Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P1, {P1});
    Ecs::Entity npc = npcWithIntents(w, cell, c.intents);
    w.update();
    EXPECT_EQ(queueOf(npc), c.left);
    // The queue may be marked as changed only if something left it; a report that removes nothing
    // must leave the mark off.
    EXPECT_EQ(npc.GetComponent<AiIntentComponent>().IsQueueDirty(), c.left.size() != c.intents.queue.size());
    // Trimming changes the component and sends no message of its own.
    EXPECT_TRUE(w.state.sent.empty());
  }
}

TEST(CorvaleAiIntentSystem, LogsCompletedAtDebugAndDroppedWithTheOwner) {
  GameWorld w;
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P1, {P1});
  // A failed report of 6 says that 6 could not be finished, while 5 before it counts as completed.
  // The two removed entries therefore get different log lines, and 7 stays without one.
  Ecs::Entity npc = npcWithIntents(w, cell, {{5, 6, 7}, 6, AiIntentOutcome::Failed});
  const auto id = netIdOf(npc).ToString();
  w.update();
  EXPECT_TRUE(w.logged("Npc " + id + " completed intent 5 Combat"));
  EXPECT_TRUE(w.logged("Npc " + id + " dropped intent 6 Combat, its owner PlayerId[1] could not finish it"));
}

// An outcome outside the enum must not stop the run: the entity after the bad one is still trimmed
// in the same update.
TEST(CorvaleAiIntentSystem, UndefinedOutcomeIsLoggedAndTheOtherEntitiesGoOn) {
  GameWorld w;
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P1, {P1});
  Ecs::Entity bad = npcWithIntents(w, cell, {{5, 6}, 5, static_cast<AiIntentOutcome>(9)});
  Ecs::Entity good = npcWithIntents(w, cell, {{5, 6}, 6, AiIntentOutcome::Completed});
  w.update();
  // The reported intent 5 leaves the queue even though its outcome is unknown, so the same bad
  // report does not find it there again in the next run.
  EXPECT_EQ(queueOf(bad), std::vector<std::uint16_t>{6});
  EXPECT_EQ(queueOf(good), std::vector<std::uint16_t>{});
  bool warned = false;
  // Matching the beginning alone leaves the rest of the message free, and the loop accepts the
  // warning at any place in the log.
  for (const auto& m : w.sink->messages()) warned |= m.starts_with("An intent leaves the queue only with a reported outcome.");
  EXPECT_TRUE(warned);
}

// ---- summon lifetime ----

namespace {

// The defaults describe a summon that is kept: owner and master are P1, it does not expire and it
// has full health. A case then names just the fields that give it a reason to go.
struct SummonSetup {
  PlayerId owner = P1;
  PlayerId masterPlayer = P1;
  std::uint32_t masterRefId = 0;
  bool expires = false;
  std::int64_t expiresAtMs = 0;
  float hp = 50, hpBase = 50;
};

// Builds the summon from its setup. A master that is a player is named by MasterPlayer; with
// PlayerId::Server there, the master is an NPC looked up by MasterRefId.
Ecs::Entity summon(GameWorld& w, const Ecs::Entity& scope, const SummonSetup& s) {
  Ecs::Entity e = w.entityIn(scope, s.owner);
  SummonedByComponent by;
  by.MasterPlayer(s.masterPlayer);
  by.MasterRefId(s.masterRefId);
  by.Expires(s.expires);
  by.ExpiresAtMs(s.expiresAtMs);
  e.AddComponent(by);
  VitalsComponent vitals;
  vitals.HpBase(s.hpBase);
  vitals.Hp(s.hp);
  e.AddComponent(vitals);
  return e;
}

// Makes an NPC that a summon can find by its reference id. Passing 0 for hp gives a dead master,
// since its base health stays at 80.
Ecs::Entity npcMaster(GameWorld& w, const Ecs::Entity& scope, PlayerId owner, std::uint32_t refId, float hp = 80) {
  Ecs::Entity e = w.entityIn(scope, owner);
  RefIdComponent ref;
  ref.RefId(refId);
  e.AddComponent(ref);
  VitalsComponent vitals;
  vitals.HpBase(80);
  vitals.Hp(hp);
  e.AddComponent(vitals);
  return e;
}

}  // namespace

// The first row holds two reasons at once, a disconnected owner and an expiry long past, and
// expects the owner's: that check comes before the expiry check.
TEST(CorvaleSummonLifetimeSystem, DeletesWithTheFirstReasonThatHolds) {
  struct Case {
    const char* name;
    SummonSetup summon;
    bool masterNpc = false;
    float masterHp = 80;
    const char* reason;  // null: kept
  };
  // The clock is fixed so that the limit can be hit exactly: an expiry at 1,000,000 is already
  // due, one at 1,000,001 is not.
  const std::int64_t now = 1'000'000;
  // A summon is dead at 0 health only if it has a base health, so -5 with a base of 0 is kept.
  // Reference 77 matches no entity, which means a missing master, while 42 matches the NPC made
  // for the last two rows.
  const std::vector<Case> cases = {
      {"owner disconnected, whatever else holds", {.owner = P3, .expires = true, .expiresAtMs = 0}, false, 80, "its owner left"},
      {"server-owned", {.owner = PlayerId::Server}, false, 80, "its owner left"},
      {"expired at the instant", {.expires = true, .expiresAtMs = now}, false, 80, "it expired"},
      {"not yet expired", {.expires = true, .expiresAtMs = now + 1}, false, 80, nullptr},
      {"expiry off", {.expires = false, .expiresAtMs = 1}, false, 80, nullptr},
      {"dead", {.hp = 0}, false, 80, "it died"},
      {"HpBase 0 is not dead", {.hp = -5, .hpBase = 0}, false, 80, nullptr},
      {"master player disconnected", {.masterPlayer = P3}, false, 80, "its master is gone"},
      {"no NPC master with the reference", {.masterPlayer = PlayerId::Server, .masterRefId = 77}, false, 80,
       "its master is gone"},
      {"NPC master dead", {.masterPlayer = PlayerId::Server, .masterRefId = 42}, true, 0, "its master died"},
      {"NPC master alive", {.masterPlayer = PlayerId::Server, .masterRefId = 42}, true, 80, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    w.nowMs = now;
    // P3 is absent from the connected set, which is how a case makes an owner or a master player
    // count as gone.
    w.state.connected = {P1, P2};
    Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P1, {P1, P2});
    if (c.masterNpc) npcMaster(w, cell, P1, 42, c.masterHp);
    Ecs::Entity s = summon(w, cell, c.summon);
    // The text is taken before the update, because a deleted summon no longer has the component
    // the id is read from.
    const auto id = netIdOf(s).ToString();
    w.update();
    if (c.reason) {
      EXPECT_TRUE(s.IsNull());
      EXPECT_TRUE(w.logged("Summon " + id + " deleted, " + c.reason));
    } else {
      EXPECT_TRUE(s.IsAlive());
    }
  }
}

// The system works on run 1 and then on every twentieth run after it: 21, 41, 61. The updates
// below are counted so that each check falls just before or just after such a run.
TEST(CorvaleSummonLifetimeSystem, FollowsItsNpcMasterToTheMastersOwnerEveryTwentiethRun) {
  GameWorld w;
  w.state.connected = {P1, P2, P3};
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P2, {P1, P2});
  Ecs::Entity master = npcMaster(w, cell, P1, 42);
  Ecs::Entity s = summon(w, cell, {.owner = P1, .masterPlayer = PlayerId::Server, .masterRefId = 42});
  // Run 1 does its work, but master and summon have the same owner already, so no notice goes out.
  w.update();
  EXPECT_TRUE(w.state.sent.empty());

  // The owner is written straight into the component, which sends nothing by itself. The messages
  // seen later thus come from the summon following.
  master.GetComponent<MetadataComponent>().Owner = P2;
  w.update(19);  // runs 2 to 20 skip the work
  EXPECT_EQ(s.GetComponent<MetadataComponent>().Owner, P1);
  w.update();  // run 21
  EXPECT_EQ(s.GetComponent<MetadataComponent>().Owner, P2);
  // The cell's players, then the previous owner again (still connected).
  const Bytes notice = ownershipNotice(P2, netIdOf(s));
  // P1 is told twice, once as a player of the cell and once as the previous owner; the two groups
  // are not merged.
  ASSERT_EQ(w.state.sent.size(), 3u);
  EXPECT_EQ(w.state.sent[0].player, 1);
  EXPECT_EQ(w.state.sent[1].player, 2);
  EXPECT_EQ(w.state.sent[2].player, 1);
  for (const auto& m : w.state.sent) EXPECT_EQ(m.bytes, notice);
  EXPECT_EQ(w.state.flushes, 3);
  EXPECT_TRUE(w.logged("Summon " + netIdOf(s).ToString() + " follows its master to PlayerId[2], taken from PlayerId[1]"));

  // A server-owned master leaves the summon with its owner.
  master.GetComponent<MetadataComponent>().Owner = PlayerId::Server;
  w.state.sent.clear();
  // These are runs 22 to 41, and run 41 is the one that works. The next twenty end with run 61 in
  // the same way.
  w.update(20);
  EXPECT_EQ(s.GetComponent<MetadataComponent>().Owner, P2);
  EXPECT_TRUE(w.state.sent.empty());

  // A player whose creation of the summon still waits hears its new owner with that creation.
  w.state.WaitCreation(P1, s, cell);
  master.GetComponent<MetadataComponent>().Owner = P1;
  w.update(20);
  EXPECT_EQ(s.GetComponent<MetadataComponent>().Owner, P1);
  // P1 is now the new owner, but the creation that waits for it will carry that, so it gets no
  // notice. P2 gets two, as a player of the cell and as the previous owner.
  EXPECT_EQ(w.state.codes(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{2, 246}, {2, 246}}));
}

// ---- NPC combat ownership ----

namespace {

// An NPC the combat ownership system looks at. The default net id means that it has no target.
Ecs::Entity fighter(GameWorld& w, const Ecs::Entity& scope, PlayerId owner, NetworkId target = {}) {
  Ecs::Entity npc = w.entityIn(scope, owner);
  CombatTargetComponent combat;
  combat.Target(target);
  npc.AddComponent(combat);
  return npc;
}

// A player's main character: the player both owns the entity and is named in the component. That
// component is what sets it apart from other entities the player owns, such as a summon.
Ecs::Entity character(GameWorld& w, const Ecs::Entity& scope, PlayerId player) {
  Ecs::Entity e = w.entityIn(scope, player);
  MainCharacterComponent mc;
  mc.PlayerId(player);
  e.AddComponent(mc);
  return e;
}

}  // namespace

// The owner should be a player who is in the cell. A player whose own character is attacked takes
// the NPC over; a fight with that player's summon moves it only when the present owner has left.
TEST(CorvaleNpcCombatOwnershipSystem, OwnershipFollowsTheFightAndTheCell) {
  struct Case {
    const char* name;
    PlayerId owner;
    PlayerId master;
    std::vector<PlayerId> cellPlayers;
    // What the NPC fights. The summon case is a plain entity owned by P2 without a main character
    // component, which is enough for the owner to be found.
    enum Target { None, CharacterOfP2, SummonOwnedByP2 } target;
    PlayerId expectedOwner;
    bool expectKeepTag;
  };
  // Once the owner has left, the order is the target's player if present in the cell, then the
  // cell's master, then the server. The keep tag follows the fight and not the outcome: it is set
  // in the four rows with a target, even where the owner stays, and absent in the four without.
  const std::vector<Case> cases = {
      {"new fight with a present player's character", P1, P3, {P1, P2, P3}, Case::CharacterOfP2, P2, true},
      {"character's player not in the cell", P1, P3, {P1, P3}, Case::CharacterOfP2, P1, true},
      {"fighting a player's summon, owner present", P1, P3, {P1, P2, P3}, Case::SummonOwnedByP2, P1, true},
      {"owner left, target's player present", P1, P3, {P2, P3}, Case::SummonOwnedByP2, P2, true},
      {"owner left, no target: to the master", P1, P3, {P2, P3}, Case::None, P3, false},
      {"owner left, no master: to the server", P1, PlayerId::Server, {P2}, Case::None, PlayerId::Server, false},
      {"server-owned goes to the master", PlayerId::Server, P3, {P3}, Case::None, P3, false},
      {"server-owned stays without a master", PlayerId::Server, PlayerId::Server, {P3}, Case::None, PlayerId::Server,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    w.state.connected = {P1, P2, P3};
    Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), c.master, c.cellPlayers);
    NetworkId target;
    // The target is made before the NPC because its net id goes into the NPC's combat component.
    // Without a target the id keeps its default.
    if (c.target == Case::CharacterOfP2) target = netIdOf(character(w, cell, P2));
    if (c.target == Case::SummonOwnedByP2) target = netIdOf(w.entityIn(cell, P2));
    Ecs::Entity npc = fighter(w, cell, c.owner, target);
    w.update();
    EXPECT_EQ(npc.GetComponent<MetadataComponent>().Owner, c.expectedOwner);
    EXPECT_EQ(npc.HasTag<KeepOwnerOnScopeLeaveTag>(), c.expectKeepTag);
  }
}

TEST(CorvaleNpcCombatOwnershipSystem, NoticeGoesToTheCellAndToAConnectedPreviousOwner) {
  GameWorld w;
  w.state.connected = {P1, P2};
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P2, {P2});
  // P1 owns the NPC without being in the cell, and there is no target, so it passes to the cell's
  // master P2.
  Ecs::Entity npc = fighter(w, cell, P1);
  w.update();
  // The cell's players come first and the previous owner last. P1 is outside the cell and hears of
  // the change for that second reason alone.
  ASSERT_EQ(w.state.codes(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{2, 246}, {1, 246}}));
  EXPECT_EQ(w.state.sent[0].bytes, ownershipNotice(P2, netIdOf(npc)));
  EXPECT_TRUE(w.logged("Npc " + netIdOf(npc).ToString() +
                       " now owned by PlayerId[2] in cell FullCellId[AreaId[Vale], CellId[0,0]], taken from PlayerId[1]"));

  // A disconnected previous owner hears nothing.
  GameWorld gone;
  gone.state.connected = {P2};
  Ecs::Entity cell2 = gone.cellScope(cellId("Vale", "0,0"), P2, {P2});
  fighter(gone, cell2, P1);
  gone.update();
  // P1 was the owner here as well, but it is missing from the connected set, so the one notice is
  // that to P2.
  EXPECT_EQ(gone.state.codes(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{2, 246}}));
}

TEST(CorvaleNpcCombatOwnershipSystem, NoNoticeReachesAPlayerWhoseCreationOfTheNpcStillWaits) {
  GameWorld w;
  w.state.connected = {P1, P2, P3};
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P2, {P2, P3});
  Ecs::Entity npc = fighter(w, cell, P1);
  // P3 is in the cell and would normally get the notice. With the creation still waiting, a notice
  // would name an entity that P3 does not know yet.
  w.state.WaitCreation(P3, npc, cell);
  w.update();
  EXPECT_EQ(npc.GetComponent<MetadataComponent>().Owner, P2);
  // P3 is missing from the list while P2, in the cell, and P1, the previous owner, are told as
  // usual.
  EXPECT_EQ(w.state.codes(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{2, 246}, {1, 246}}));
}

// Both NPCs would change hands without their exemption: P1 is not in the cell, whose master P2 is,
// and the first one even fights P2's character.
TEST(CorvaleNpcCombatOwnershipSystem, SummonsAndTraversingNpcsAreLeftAlone) {
  GameWorld w;
  w.state.connected = {P1, P2};
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), P2, {P2});
  Ecs::Entity traversing = fighter(w, cell, P1, netIdOf(character(w, cell, P2)));
  // The tag is set by hand and the NPC gets none of the door components, so the test depends on
  // the tag alone.
  traversing.AddTag<LoadDoorTraversalTag>();
  Ecs::Entity summoned = fighter(w, cell, P1);
  SummonedByComponent by;
  by.MasterPlayer(P1);
  summoned.AddComponent(by);
  w.update();
  EXPECT_EQ(traversing.GetComponent<MetadataComponent>().Owner, P1);
  // The exemption covers the whole treatment: with a target the NPC would otherwise have been
  // given the keep tag too.
  EXPECT_FALSE(traversing.HasTag<KeepOwnerOnScopeLeaveTag>());
  EXPECT_EQ(summoned.GetComponent<MetadataComponent>().Owner, P1);
}

// ---- NPC door traversal ----

namespace {

// Makes an NPC with the two components the door tests work with: the owner's report on the load
// door, still Unknown, and an empty hand-off target.
Ecs::Entity doorNpc(GameWorld& w, const Ecs::Entity& scope, PlayerId owner) {
  Ecs::Entity npc = w.entityIn(scope, owner);
  npc.AddComponent(DoorFollowComponent{});
  npc.AddComponent(CellHandoffTargetComponent{});
  return npc;
}

// Writes the report as an owner would. PlayerId::Server as the followed player stands for nobody,
// and a settled traversal puts the field back to it.
void report(const Ecs::Entity& npc, DoorFollowResult result, PlayerId followed = PlayerId::Server) {
  auto& door = npc.GetComponent<DoorFollowComponent>();
  door.Result(result);
  door.FollowedPlayer(followed);
}

// One evaluation: the twenty runs that make up one throttle period.
void evaluate(GameWorld& w) { w.update(20); }

}  // namespace

// The verdict depends on how often the owner has changed area since the NPC was first seen without
// it. One change fits an NPC that followed its owner through a door; a second means that the
// report is about an earlier trip.
TEST(CorvaleNpcDoorTraversalSystem, OwnerOutsideTheCellKeepsTheNpcTraversingUntilTheVerdictSettles) {
  GameWorld w;
  w.state.connected = {P1};
  // The cell has no players, so the owner P1 is outside it from the start.
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), PlayerId::Server, {});
  Ecs::Entity npc = doorNpc(w, cell, P1);
  const auto id = netIdOf(npc).ToString();

  evaluate(w);  // owner walked out without changing area, result Unknown
  EXPECT_TRUE(npc.HasTag<LoadDoorTraversalTag>());
  EXPECT_TRUE(w.logged("Npc " + id + " stays with its owner PlayerId[1], who left cell "
                       "FullCellId[AreaId[Vale], CellId[0,0]], until the load door verdict settles"));

  w.state.joinArea(P1);
  report(npc, DoorFollowResult::Followed, P1);
  evaluate(w);
  EXPECT_TRUE(npc.HasTag<LoadDoorTraversalTag>());  // followed into one area

  w.state.joinArea(P1);
  evaluate(w);  // a second area change settles it
  EXPECT_FALSE(npc.HasTag<LoadDoorTraversalTag>());
  // Settling also clears the report, so that an old result is not taken for the answer to the next
  // door.
  EXPECT_EQ(npc.GetComponent<DoorFollowComponent>().Result(), DoorFollowResult::Unknown);
  EXPECT_EQ(npc.GetComponent<DoorFollowComponent>().FollowedPlayer(), PlayerId::Server);
}

// The tag stays while the question is open and goes as soon as an answer rules out that the NPC is
// on its way with its owner.
TEST(CorvaleNpcDoorTraversalSystem, VerdictsByReportedResult) {
  struct Case {
    const char* name;
    DoorFollowResult result;
    PlayerId followed;
    bool ownerInCell;
    PlayerId owner;
    bool traversing;
  };
  // Having followed P2 settles it because P2 is not the owner. An owner in the cell settles it
  // whatever the report says, here even Followed with the owner's own id.
  const std::vector<Case> cases = {
      {"unknown, owner gone", DoorFollowResult::Unknown, PlayerId::Server, false, P1, true},
      {"followed another player settles", DoorFollowResult::Followed, P2, false, P1, false},
      {"stayed settles", DoorFollowResult::Stayed, PlayerId::Server, false, P1, false},
      {"owner in the cell settles", DoorFollowResult::Followed, P1, true, P1, false},
      {"server-owned is never watched", DoorFollowResult::Unknown, PlayerId::Server, false, PlayerId::Server, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), PlayerId::Server,
                                   c.ownerInCell ? std::vector<PlayerId>{c.owner} : std::vector<PlayerId>{});
    Ecs::Entity npc = doorNpc(w, cell, c.owner);
    // The tag is set beforehand, so a row that expects it gone proves that the system removed it,
    // not just that it did not add it.
    npc.AddTag<LoadDoorTraversalTag>();
    report(npc, c.result, c.followed);
    // One update is enough, since the first run of a new world evaluates.
    w.update();
    EXPECT_EQ(npc.HasTag<LoadDoorTraversalTag>(), c.traversing);
    if (!c.traversing) {
      EXPECT_EQ(npc.GetComponent<DoorFollowComponent>().Result(), DoorFollowResult::Unknown);
    }
  }
}

// A report of Left without a target cell may simply be ahead of the target, so the first
// evaluation waits and keeps the NPC. If the next one still has no target, nobody can say where
// the NPC went and it is deleted.
TEST(CorvaleNpcDoorTraversalSystem, LeftWithoutATargetGetsOneGraceEvaluationThenIsDeleted) {
  GameWorld w;
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), PlayerId::Server, {});
  Ecs::Entity npc = doorNpc(w, cell, P1);
  // The log line is checked after the deletion, when the id can no longer be read from the entity.
  const auto id = netIdOf(npc).ToString();
  report(npc, DoorFollowResult::Left);
  evaluate(w);
  // Asserted, because the next line reads a tag of the entity and must not run on a deleted one.
  ASSERT_TRUE(npc.IsAlive());
  EXPECT_TRUE(npc.HasTag<LoadDoorTraversalTag>());
  evaluate(w);
  EXPECT_TRUE(npc.IsNull());
  EXPECT_TRUE(w.logged("Npc " + id + " left through a load door to an unknown cell, deleted until its owner finds it again"));
}

// Evaluations are twenty runs apart, so a target can come and go between two of them. The runs in
// between have to remember that it was there, or the NPC would be deleted as in the test above.
TEST(CorvaleNpcDoorTraversalSystem, LeftWithATargetSettlesOnceTheTargetWasReachedBetweenEvaluations) {
  GameWorld w;
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), PlayerId::Server, {});
  Ecs::Entity npc = doorNpc(w, cell, P1);
  report(npc, DoorFollowResult::Left);
  w.update();  // run 1 evaluates: grace, no target yet
  // Target set and cleared again between two evaluations: the every-run note still sees it.
  npc.GetComponent<CellHandoffTargetComponent>().Cell(cellId("Vale", "9,9"));
  w.update();
  // The cell 9,9 has no scope in this world, so the hand-off system leaves the target in place and
  // the test clears it by hand, as a completed move would.
  npc.GetComponent<CellHandoffTargetComponent>().Cell(FullCellId{});
  // One run, one more with the target set, then nineteen: 1 + 1 + 19 = 21, the next run that
  // evaluates.
  w.update(19);  // run 21 evaluates
  EXPECT_TRUE(npc.IsAlive());
  EXPECT_FALSE(npc.HasTag<LoadDoorTraversalTag>());
  EXPECT_TRUE(w.logged("Npc " + netIdOf(npc).ToString() + " arrived where its load door led, its traversal is settled"));
}

// A result outside the enum gives no verdict. The NPC is passed over with its report untouched,
// and the one after it is still settled in the same run.
TEST(CorvaleNpcDoorTraversalSystem, UndefinedResultIsLoggedAndSkippedWhileOthersAreEvaluated) {
  GameWorld w;
  Ecs::Entity cell = w.cellScope(cellId("Vale", "0,0"), PlayerId::Server, {});
  Ecs::Entity bad = doorNpc(w, cell, P1);
  Ecs::Entity good = doorNpc(w, cell, P1);
  report(bad, static_cast<DoorFollowResult>(4));
  report(good, DoorFollowResult::Stayed);
  w.update();
  // The value 4 is still there, which shows that the bad report was not reset the way a settled
  // one is.
  EXPECT_EQ(static_cast<int>(bad.GetComponent<DoorFollowComponent>().Result()), 4);
  EXPECT_EQ(good.GetComponent<DoorFollowComponent>().Result(), DoorFollowResult::Unknown);
  bool warned = false;
  for (const auto& m : w.sink->messages()) warned |= m.starts_with("Unhandled door follow result.");
  EXPECT_TRUE(warned);
}

// ---- cell hand-off ----

namespace {

// Makes the id of an exterior cell in the area Vale through the game's own naming of grid
// positions, so the tests agree with the ids the hand-off system builds from a report.
FullCellId exterior(int x, int y) { return {AreaId("Vale", false), Common::Corvale::CorvaleCellIds::Exterior(x, y)}; }

// An entity that can be handed off in two ways: by the parent cell its owner reports, or by a
// target cell. Both start out empty.
Ecs::Entity walker(GameWorld& w, const Ecs::Entity& scope, PlayerId owner) {
  Ecs::Entity e = w.entityIn(scope, owner);
  e.AddComponent(ParentCellComponent{});
  e.AddComponent(CellHandoffTargetComponent{});
  return e;
}

// The report holds just a kind and a grid position, no area. The system takes the area from the
// cell the entity is in, so the same report can mean another cell once the entity's scope changes.
void reportExterior(const Ecs::Entity& e, int x, int y) {
  auto& parent = e.GetComponent<ParentCellComponent>();
  parent.Kind(ParentCellKind::Exterior);
  parent.X(x);
  parent.Y(y);
}

// Builds an expected message of a code and an entity id. A scope change, 244, adds the new cell's
// id at the end; a deletion, 247, goes without one.
Bytes entityMessage(std::uint8_t code, NetworkId netId, std::optional<NetworkId> scope = std::nullopt) {
  Core::ByteWriter w;
  w.put(code);
  netId.Serialize(w);
  if (scope) scope->Serialize(w);
  return {w.bytes().begin(), w.bytes().end()};
}

using Codes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

}  // namespace

// The entity is already in its target cell, so the move is over before it starts: the target is
// cleared and no player is told.
TEST(CorvaleCellHandoffSystem, TargetReachedIsClearedAndNothingIsSent) {
  GameWorld w;
  Ecs::Entity a = w.cellScope(exterior(0, 0), P1, {P1});
  Ecs::Entity e = walker(w, a, P1);
  e.GetComponent<CellHandoffTargetComponent>().Cell(exterior(0, 0));
  // Setting the target has marked it as changed. With the mask cleared, the dirty check below can
  // be met only by the system clearing the target.
  e.GetComponent<CellHandoffTargetComponent>()._dirtyMask = 0;
  w.update();
  EXPECT_TRUE(isEmptyCell(e.GetComponent<CellHandoffTargetComponent>().Cell()));
  EXPECT_TRUE(e.GetComponent<CellHandoffTargetComponent>().IsCellDirty());
  EXPECT_TRUE(w.state.sent.empty());
}

// P2 is in the new cell alone and gains the entity, P3 is in the old one alone and loses it, and
// P1 is in both and keeps it. Each of the three needs different messages.
TEST(CorvaleCellHandoffSystem, MoveTellsEachPlayerWhatChangedForThemInOrder) {
  GameWorld w;
  w.state.connected = {P1, P2, P3, P4};
  Ecs::Entity a = w.cellScope(exterior(0, 0), P1, {P1, P3}, 50);
  Ecs::Entity b = w.cellScope(cellId("Vale", "Inn"), P2, {P2, P1}, 51);
  // P4 is connected but in neither cell, which shows that a move is not told to everyone.
  w.cellScope(exterior(5, 5), P4, {P4});
  Ecs::Entity e = walker(w, a, P1);
  // Without this tag the entity would keep its owner P1. With it, ownership passes to P2, the
  // master of the cell it enters.
  e.AddTag<AllowOwnershipTransferOnScopeEnterTag>();
  e.GetComponent<CellHandoffTargetComponent>().Cell(cellId("Vale", "Inn"));
  const NetworkId id = netIdOf(e);

  w.update();
  // Creation to the gained player, the ownership notice to the new cell, then deletion and scope change.
  EXPECT_EQ(w.state.codes(), (Codes{{2, 248}, {2, 246}, {1, 246}, {3, 247}, {1, 244}}));
  EXPECT_EQ(w.state.sent[1].bytes, ownershipNotice(P2, id));
  EXPECT_EQ(w.state.sent[3].bytes, entityMessage(247, id));
  EXPECT_EQ(w.state.sent[4].bytes, entityMessage(244, id, netIdOf(b)));
  // The count of flushes goes up by one from message to message: 1 before the first, 5 before the
  // fifth.
  for (std::size_t i = 0; i < w.state.sent.size(); ++i) EXPECT_EQ(w.state.sent[i].flushesBefore, int(i) + 1);

  // 248, scope id, count 1, entity id, archetype, the owner before the move, then the snapshot.
  Core::ByteWriter head;
  head.put(std::uint8_t{248});
  netIdOf(b).Serialize(head);
  head.put(std::int32_t{1});
  id.Serialize(head);
  head.put(std::uint8_t{9});
  // The creation still names P1 as the owner; the 246 that follows it corrects this to P2.
  PutPlayerId(head, P1);
  const Bytes& create = w.state.sent[0].bytes;
  // The message has to be longer than the header, which shows that a snapshot follows it and keeps
  // the copy of the first bytes below within range.
  ASSERT_GT(create.size(), head.size());
  EXPECT_EQ(Bytes(create.begin(), create.begin() + static_cast<std::ptrdiff_t>(head.size())),
            Bytes(head.bytes().begin(), head.bytes().end()));

  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, b);
  EXPECT_EQ(e.GetComponent<MetadataComponent>().Owner, P2);
  // The hand-off tag must not outlast the move, and neither must the target, or the next run would
  // take the entity up again.
  EXPECT_FALSE(e.HasTag<CorvaleCellHandoffTag>());
  EXPECT_TRUE(isEmptyCell(e.GetComponent<CellHandoffTargetComponent>().Cell()));
  EXPECT_TRUE(w.logged("Entity " + id.ToString() + " handed off from cell " + exterior(0, 0).ToString() +
                       " to FullCellId[AreaId[Vale], CellId[Inn]]: 1 gained it, 1 lost it, 1 kept it"));
}

// A player far behind is told of a move through its table, in order with what else waits there: a
// creation when it gains the entity, a deletion when it loses it; an ownership or scope change
// never reaches it while the entity's creation waits for it (that creation carries both).
TEST(CorvaleCellHandoffSystem, APlayerFarBehindHearsOfAMoveInOrderWithWhatWaitsForIt) {
  struct Case {
    const char* name;
    std::set<std::uint16_t> behind;
    bool keptCreationWaits;  // P1's creation of the entity waits already
    Codes sent;
    std::map<std::uint16_t, std::string> waiting;  // "e": the entity, "a" and "b": the cells
  };
  // With P2 behind, its creation goes to the table and no 246 is sent to it. A kept player that is
  // behind but holds the entity is told directly. If its creation still waits, it gets neither 246
  // nor 244, and the entry stays as it was put in, naming cell a.
  const std::vector<Case> cases = {
      {"nobody behind", {}, false, {{2, 248}, {2, 246}, {1, 246}, {3, 247}, {1, 244}}, {}},
      {"the gained player", {2}, false, {{1, 246}, {3, 247}, {1, 244}}, {{2, "create e in b"}}},
      {"the lost player", {3}, false, {{2, 248}, {2, 246}, {1, 246}, {1, 244}}, {{3, "delete e"}}},
      {"a kept player holding it", {1}, false, {{2, 248}, {2, 246}, {1, 246}, {3, 247}, {1, 244}}, {}},
      {"a kept player whose creation of it waits", {1}, true, {{2, 248}, {2, 246}, {3, 247}}, {{1, "create e in a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    w.state.connected = {P1, P2, P3};
    w.state.behind = c.behind;
    Ecs::Entity a = w.cellScope(exterior(0, 0), P1, {P1, P3}, 50);
    Ecs::Entity b = w.cellScope(cellId("Vale", "Inn"), P2, {P2, P1}, 51);
    Ecs::Entity e = walker(w, a, P1);
    e.AddTag<AllowOwnershipTransferOnScopeEnterTag>();
    e.GetComponent<CellHandoffTargetComponent>().Cell(cellId("Vale", "Inn"));
    // This has to come before the update, so that the system finds the creation already in the
    // table when it decides what to tell P1.
    if (c.keptCreationWaits) w.state.WaitCreation(P1, e, a);
    w.update();
    EXPECT_EQ(w.state.codes(), c.sent);
    // The table's entries with the ids in place of "e", "a" and "b".
    std::map<std::uint16_t, std::vector<std::string>> expected;
    for (const auto& [player, entry] : c.waiting) {
      if (entry == "delete e") expected[player].push_back("delete " + netIdOf(e).ToString());
      if (entry.starts_with("create e in "))
        expected[player].push_back("create " + netIdOf(e).ToString() + " in " +
                                   netIdOf(entry.ends_with("a") ? a : b).ToString());
    }
    // Comparing the whole table also catches an entry left for a player who should have none.
    EXPECT_EQ(w.state.waiting, expected);
    // The move does not depend on who is behind: scope and owner change in each row alike.
    EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, b);
    EXPECT_EQ(e.GetComponent<MetadataComponent>().Owner, P2);
  }
}

// A reported exterior cell has to hold for 1500 ms before the entity moves, which keeps an entity
// walking along a border from being handed back and forth. A hand-off target is a definite order
// and is not held back.
TEST(CorvaleCellHandoffSystem, ExteriorReportsMoveOnlyAfterSettlingAndNotRightAfterAMove) {
  GameWorld w;
  w.state.connected = {P1};
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1});
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1});
  Ecs::Entity c = w.cellScope(exterior(2, 0), PlayerId::Server, {P1});
  Ecs::Entity e = walker(w, a, P1);

  reportExterior(e, 1, 0);
  w.update();  // first seen
  // At 1499 ms the entity must still be in a; one more millisecond below makes it 1500 and the
  // move is due.
  w.nowMs += 1499;
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, a);
  w.nowMs += 1;
  w.update();
  ASSERT_EQ(e.GetComponent<InScopeComponent>().Scope, b);

  // Within 1500 ms of the move the next exterior report is ignored, a target is not.
  reportExterior(e, 2, 0);
  w.nowMs += 100;
  w.update();
  w.nowMs += 1399;  // 1499 ms after the move: a candidate seen then would be due now
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, b);
  e.GetComponent<CellHandoffTargetComponent>().Cell(exterior(2, 0));
  // The target moves the entity at once, still only 1499 ms after the last move and without a
  // settling time of its own.
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, c);

  // A report that switches cells restarts the wait.
  w.nowMs += 5000;
  reportExterior(e, 1, 0);
  w.update();
  w.nowMs += 1000;
  // The new cell starts its own wait at 1000 ms. At 2000 ms it has waited 1000 and nothing
  // happens, although the first report would have been due; at 2500 ms it has waited 1500 and the
  // entity goes to a.
  reportExterior(e, 0, 0);
  w.update();
  w.nowMs += 1000;
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, c);
  w.nowMs += 500;
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, a);
}

// The wait counts from the last unbroken stretch of sightings. An entity that returns with the
// same report must not profit from the time before it was away.
TEST(CorvaleCellHandoffSystem, AnEntityOutOfSightForARunWaitsTheSettlingTimeFromItsReturn) {
  GameWorld w;
  w.state.connected = {P1};
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1});
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1});
  Ecs::Entity e = walker(w, a, P1);
  walker(w, a, P1);  // keeps the cell of a met while e is away
  reportExterior(e, 1, 0);
  w.update();  // first seen
  w.nowMs += 1000;
  // Without this component the system does not meet the entity in the next run, which is how the
  // test hides it without deleting it.
  e.RemoveComponent<ParentCellComponent>();
  w.update();  // not met: its wait is forgotten
  e.AddComponent(ParentCellComponent{});
  reportExterior(e, 1, 0);
  w.update();  // first seen again
  w.nowMs += 1499;
  w.update();
  // By now 2499 ms have passed since the first sighting but 1499 since the return. A wait that had
  // been kept would have ended already.
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, a);
  w.nowMs += 1;
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, b);
}

// The wait belongs to the full cell the report leads to, area included, and not to the scope the
// entity is in at the moment.
TEST(CorvaleCellHandoffSystem, TheWaitRestartsForAnyOtherReportedCellAndNotForAScopeChangeAlone) {
  const FullCellId fen00 = {AreaId("Fen", false), Common::Corvale::CorvaleCellIds::Exterior(0, 0)};
  const FullCellId fen10 = {AreaId("Fen", false), Common::Corvale::CorvaleCellIds::Exterior(1, 0)};
  struct Case {
    const char* name;
    std::pair<int, int> second;      // the report after 1000 ms
    std::optional<FullCellId> into;  // the cell someone else puts the entity into then
    FullCellId expected;             // where it goes
    bool movedAt1500;
  };
  // In the third row the scope changes from (0,0) to (2,0), but the report still leads to (1,0) in
  // Vale, so the wait goes on. In the fourth the same report leads to (1,0) in Fen, which is
  // another cell, so it starts over.
  const std::vector<Case> cases = {
      {"another row, the same column", {1, 1}, std::nullopt, exterior(1, 1), false},
      {"another column, the same row", {3, 0}, std::nullopt, exterior(3, 0), false},
      {"the same cell from another scope of the area", {1, 0}, exterior(2, 0), exterior(1, 0), true},
      {"the same grid position in another area", {1, 0}, fen00, fen10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    std::map<std::string, Ecs::Entity> scopes;
    for (const FullCellId& cell : {exterior(0, 0), exterior(1, 0), exterior(1, 1), exterior(2, 0), exterior(3, 0), fen00, fen10})
      scopes[cell.ToString()] = w.cellScope(cell, PlayerId::Server, {P1});
    Ecs::Entity e = walker(w, scopes[exterior(0, 0).ToString()], P1);
    reportExterior(e, 1, 0);
    w.update();  // first seen
    w.nowMs += 1000;
    // Puts the entity into another cell directly, as something other than this system would,
    // between the two sightings.
    if (c.into) e.AddComponent(InScopeComponent{scopes[c.into->ToString()]});
    reportExterior(e, c.second.first, c.second.second);
    w.update();
    w.nowMs += 500;
    w.update();
    const Ecs::Entity expected = scopes[c.expected.ToString()];
    // 1500 ms after the first report and 500 after the second, just the row whose wait was not
    // restarted has moved. Another 1000 ms later the second report has waited its 1500 too, so
    // every row is where it should be.
    EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope == expected, c.movedAt1500);
    w.nowMs += 1000;
    w.update();
    EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, expected);
  }
}

// A report counts only while its owner has the cell active. Otherwise it is set back to Unknown,
// so it cannot become due later, even after 2000 ms.
TEST(CorvaleCellHandoffSystem, OwnerWithoutTheCellActiveHasItsReportReset) {
  GameWorld w;
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P2});
  w.cellScope(exterior(1, 0), PlayerId::Server, {P2});
  // P1 is a player missing from the cell, and the server is an owner that is not a player of it;
  // both are treated alike.
  for (PlayerId owner : {P1, PlayerId::Server}) {
    Ecs::Entity e = walker(w, a, owner);
    reportExterior(e, 1, 0);
    w.update();
    w.nowMs += 2000;
    w.update();
    EXPECT_EQ(e.GetComponent<ParentCellComponent>().Kind(), ParentCellKind::Unknown);
    EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, a);
  }
}

// A move changes the owner only if the entity allows it, and then the keep tag holds the owner
// back only while that owner is still in the area.
TEST(CorvaleCellHandoffSystem, OwnershipOnEnteringACell) {
  struct Case {
    const char* name;
    bool allow;
    bool keep;
    bool ownerInArea;
    PlayerId expectedOwner;
  };
  const std::vector<Case> cases = {
      {"no transfer tag keeps the owner", false, false, false, P1},
      {"passes to the master", true, false, false, P2},
      {"kept while the owner is in the area", true, true, true, P1},
      {"keep tag without the owner in the area", true, true, false, P2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    w.state.connected = {P1, P2};
    // P1 is put into the area but not into the target cell, whose one player is P2. The third row
    // therefore depends on the area and not on the cell.
    if (c.ownerInArea) w.state.areas[AreaId("Vale", false).ToString()] = {P1};
    Ecs::Entity a = w.cellScope(exterior(0, 0), P1, {P1});
    w.cellScope(exterior(1, 0), P2, {P2});
    Ecs::Entity e = walker(w, a, P1);
    if (c.allow) e.AddTag<AllowOwnershipTransferOnScopeEnterTag>();
    if (c.keep) e.AddTag<KeepOwnerOnScopeLeaveTag>();
    e.GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
    w.update();
    EXPECT_EQ(e.GetComponent<MetadataComponent>().Owner, c.expectedOwner);
  }
}

// Two reasons to wait: an entity tagged as locally created stays where it is even with a valid
// target, and a target cell that does not exist yet is kept until it does.
TEST(CorvaleCellHandoffSystem, UnannouncedEntitiesAndMissingTargetCellsWait) {
  GameWorld w;
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1});
  Ecs::Entity fresh = walker(w, a, P1);
  fresh.AddTag<LocallyCreatedEntityTag>();
  fresh.GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
  Ecs::Entity e = walker(w, a, P1);
  e.GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
  w.update();
  EXPECT_TRUE(w.state.sent.empty());
  EXPECT_FALSE(isEmptyCell(e.GetComponent<CellHandoffTargetComponent>().Cell()));  // tried again next run

  // The missing cell appears and the old target is carried out without being set again. The other
  // entity still has its tag and stays.
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1});
  w.update();
  EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, b);
  EXPECT_EQ(fresh.GetComponent<InScopeComponent>().Scope, a);
}

// An entity whose report matches its cell has nothing to do for run after run. However cheaply the
// system passes over it then, it must still notice each of these changes.
TEST(CorvaleCellHandoffSystem, AnEntityParkedForManyRunsIsHandedOffOnceItsReportScopeOrCellChanges) {
  struct Case {
    const char* name;
    std::function<void(GameWorld&, const Ecs::Entity& e, const Ecs::Entity& b)> change;
    bool toB;  // else it stays in (or comes back to) a
    ParentCellKind kind;
  };
  const std::vector<Case> cases = {
      {"a report of the next cell", [](GameWorld&, const Ecs::Entity& e, const Ecs::Entity&) { reportExterior(e, 1, 0); },
       true, ParentCellKind::Exterior},
      {"a report written in place, without the setter",
       [](GameWorld&, const Ecs::Entity& e, const Ecs::Entity&) { e.GetComponent<ParentCellComponent>()._x = 1; }, true,
       ParentCellKind::Exterior},
      {"a hand-off target",
       [](GameWorld&, const Ecs::Entity& e, const Ecs::Entity&) {
         e.GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
       },
       true, ParentCellKind::Exterior},
      {"the owner leaving the cell",
       [](GameWorld& w, const Ecs::Entity&, const Ecs::Entity&) { w.state.cells[exterior(0, 0).ToString()].players = {P2}; },
       false, ParentCellKind::Unknown},
      {"a scope set by someone else: back to the reported cell",
       [](GameWorld&, const Ecs::Entity& e, const Ecs::Entity& b) { e.AddComponent(InScopeComponent{b}); }, false,
       ParentCellKind::Exterior},
      {"the reported kind turning interior and back",
       [](GameWorld& w, const Ecs::Entity& e, const Ecs::Entity&) {
         auto& parent = e.GetComponent<ParentCellComponent>();
         parent.Kind(ParentCellKind::Interior);
         // This run sees the interior report, so the way back to an exterior one is a change of
         // its own and not lost between two runs.
         w.update();
         parent.X(1);
         parent.Kind(ParentCellKind::Exterior);
       },
       true, ParentCellKind::Exterior},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    w.state.connected = {P1, P2};
    Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1, P2});
    Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1, P2});
    Ecs::Entity e = walker(w, a, P1);
    Ecs::Entity neighbour = walker(w, a, P1);  // parked beside it throughout
    reportExterior(e, 0, 0);
    reportExterior(neighbour, 0, 0);
    // 300 runs of 10 ms make 3000 ms, twice the settling time. Nothing is sent, because the
    // reported cell is the one the entities are in.
    for (int i = 0; i < 300; ++i) {
      w.update();
      w.nowMs += 10;
    }
    ASSERT_TRUE(w.state.sent.empty());
    c.change(w, e, b);
    // The first run sees the change and starts the wait, the second, 1500 ms later, finds it due.
    // A target moves the entity in the first one already.
    w.update();
    w.nowMs += 1500;
    w.update();
    EXPECT_EQ(e.GetComponent<InScopeComponent>().Scope, c.toB ? b : a);
    EXPECT_EQ(e.GetComponent<ParentCellComponent>().Kind(), c.kind);
    // The neighbour has the same cell, owner and report as the entity had, so it shows that the
    // change reached one entity and not the group it was parked with.
    EXPECT_EQ(neighbour.GetComponent<InScopeComponent>().Scope, a);
  }
}

// Moves are limited in number per run and by a share of bytes per owner, so one owner's crowd
// cannot hold up the moves of another.
TEST(CorvaleCellHandoffSystem, ACrowdHandedOffGoesOverStepsInOrderOwnersTakeTurnsAndASpentShareWaits) {
  GameWorld w;
  w.state.connected = {P1, P2, P3};
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1, P2, P3});
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1, P2, P3});
  std::vector<Ecs::Entity> crowd;
  for (int i = 0; i < 120; ++i) {
    crowd.push_back(walker(w, a, P1));
    crowd.back().GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
  }
  Ecs::Entity honest = walker(w, a, P2);
  const auto inB = [&] {
    return std::count_if(crowd.begin(), crowd.end(),
                         [&](const Ecs::Entity& e) { return e.GetComponent<InScopeComponent>().Scope == b; });
  };

  // Under a spent share the crowd waits, each entity once however many runs decide it again;
  // another owner's move is made at once.
  w.state.shares[P1.value()] = 0;
  w.update(3);
  honest.GetComponent<CellHandoffTargetComponent>().Cell(exterior(1, 0));
  w.update();
  EXPECT_EQ(inB(), 0);
  // Index 1 is the hand-off system's place in the group; the cast gives null if that order
  // changes, which the assertion catches.
  const auto* handoff = dynamic_cast<const CorvaleCellHandoffSystem*>(w.registrar->Group()->ChildSystems()[1].get());
  ASSERT_NE(handoff, nullptr);
  // Four runs have decided the same 120 moves, and the queue still holds each entity once.
  EXPECT_EQ(handoff->WaitingHandoffs(), crowd.size());
  EXPECT_EQ(honest.GetComponent<InScopeComponent>().Scope, b);
  // A scope change to each of the three players of both cells.
  const auto scopeChangeBytes = [&](const Ecs::Entity& e) {
    return 3.0 * static_cast<double>(entityMessage(244, netIdOf(e), netIdOf(b)).size());
  };
  // The cost goes to the owner of the moved entity, not to those who receive the messages. All
  // three players are in both cells, so a move costs three scope changes and no creation or
  // deletion.
  EXPECT_EQ(w.state.charged[P2.value()], scopeChangeBytes(honest));

  // With its share back the crowd goes a part a step, in the order decided, each move charged.
  w.state.shares.erase(P1.value());
  w.state.sent.clear();
  // An owner gets at most 50 moves in a run, so 120 entities take three: 50, 50 and the last 20.
  const std::vector<long> expected = {50, 100, 120};
  for (long count : expected) {
    w.update();
    EXPECT_EQ(inB(), count);
  }
  // The messages to one player give one scope change per move, which makes the order of the moves
  // visible.
  std::vector<Bytes> scopeChanges;
  for (const auto& m : w.state.sent)
    if (m.player == P3.value()) scopeChanges.push_back(m.bytes);
  ASSERT_EQ(scopeChanges.size(), crowd.size());
  for (std::size_t i = 0; i < crowd.size(); ++i)
    EXPECT_EQ(scopeChanges[i], entityMessage(244, netIdOf(crowd[i]), netIdOf(b))) << i;
  double crowdBytes = 0;
  for (const auto& e : crowd) crowdBytes += scopeChangeBytes(e);
  // The sum fits exactly, so the runs with a spent share charged nothing for moves that were only
  // waiting.
  EXPECT_EQ(w.state.charged[P1.value()], crowdBytes);
  for (const auto& e : crowd) EXPECT_TRUE(isEmptyCell(e.GetComponent<CellHandoffTargetComponent>().Cell()));
}

// The system keeps an entry for each waiting entity. A crowd that has gone must not leave that
// memory behind, and clearing up must not forget an entity that is still there.
TEST(CorvaleCellHandoffSystem, ACrowdsTablesGiveTheirRoomBackOnceItIsGoneAndWhoStaysIsStillHandedOff) {
  GameWorld w;
  w.state.connected = {P1, P2};
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1, P2});
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1, P2});
  Ecs::Entity stays = walker(w, a, P2);
  reportExterior(stays, 0, 0);
  std::vector<Ecs::Entity> crowd;
  for (int i = 0; i < 20'000; ++i) {
    crowd.push_back(walker(w, a, P1));
    reportExterior(crowd.back(), 1, 0);  // each waits out the settling time: an entry each
  }
  const auto* handoff = dynamic_cast<const CorvaleCellHandoffSystem*>(w.registrar->Group()->ChildSystems()[1].get());
  ASSERT_NE(handoff, nullptr);
  w.update(2);
  const std::size_t crowdBytes = handoff->TableBytes();
  // At least 32 bytes for each of the 20,000 entities, so more than 640,000. This makes sure that
  // the tables did grow, or the comparison after the deletion would prove nothing.
  EXPECT_GT(crowdBytes, crowd.size() * 32);

  for (const auto& e : crowd) e.DeleteEntity();
  w.update(200);  // past a sweep
  // The entries go with the sweep; the marks and buckets sized for the crowd (a tenth of its bytes)
  // must go too, down to a small fixed part.
  EXPECT_LT(handoff->TableBytes(), crowdBytes / 20) << crowdBytes;

  // The entity that stayed reports a new cell for the first time after the tables shrank, and
  // still gets its wait and its move.
  reportExterior(stays, 1, 0);
  w.update();
  w.nowMs += 1500;
  w.update(2);
  EXPECT_EQ(stays.GetComponent<InScopeComponent>().Scope, b);
}

// Two limits meet here: 50 moves an owner and 200 in all. With five owners of 60 entities each,
// the total runs out after the fourth.
TEST(CorvaleCellHandoffSystem, AStepMakesAtMostItsMovesInAllWithOwnersTakingTurns) {
  GameWorld w;
  const PlayerId P5(5);
  Ecs::Entity a = w.cellScope(exterior(0, 0), PlayerId::Server, {P1, P2, P3, P4, P5});
  Ecs::Entity b = w.cellScope(exterior(1, 0), PlayerId::Server, {P1, P2, P3, P4, P5});
  std::map<std::uint16_t, std::vector<Ecs::Entity>> crowds;
  for (PlayerId owner : {P1, P2, P3, P4, P5}) {
    for (int i = 0; i < 60; ++i) {
      Ecs::Entity e = walker(w, a, owner);
      reportExterior(e, 1, 0);
      crowds[owner.value()].push_back(e);
    }
  }
  // This run starts the wait of all 300 entities at the same moment, so they become due together.
  w.update();
  w.nowMs += 1500;
  w.update();  // all 300 due: 200 move, 50 of each of the first four owners
  const auto movedOf = [&](std::uint16_t owner) {
    const auto& c = crowds[owner];
    return std::count_if(c.begin(), c.end(), [&](const Ecs::Entity& e) { return e.GetComponent<InScopeComponent>().Scope == b; });
  };
  EXPECT_EQ((std::vector<long>{movedOf(1), movedOf(2), movedOf(3), movedOf(4), movedOf(5)}),
            (std::vector<long>{50, 50, 50, 50, 0}));
  w.nowMs += 10;
  // P5 gets its 50 and the other four their remaining 10 each, 90 moves in all and well under 200.
  // P5 is then left with 10, which the next run moves.
  w.update();  // the fifth owner first, then the others' rest
  EXPECT_EQ((std::vector<long>{movedOf(1), movedOf(2), movedOf(3), movedOf(4), movedOf(5)}),
            (std::vector<long>{60, 60, 60, 60, 50}));
  w.nowMs += 10;
  w.update();
  EXPECT_EQ(movedOf(5), 60);
}

namespace {

// A game system whose run fails while `fails` is set.
class FailingGameSystem final : public CorvaleServerSystem<MetadataComponent> {
 public:
  explicit FailingGameSystem(Core::Logger logger) : CorvaleServerSystem(std::move(logger)) {}
  void Run() override {
    // Counted before the throw, so a failed run counts as a run too.
    ++runs;
    if (fails) throw InvalidOperationException("the run broke");
  }
  int runs = 0;
  bool fails = false;
};

// A plain member of a group: counts its runs, throws while `fails` is set.
class CountingSystem final : public Ecs::BaseSystem {
 public:
  explicit CountingSystem(std::string name) : BaseSystem(std::move(name)) {}
  void OnUpdateGroup() override {
    ++runs;
    if (fails) throw std::runtime_error("the member broke");
  }
  int runs = 0;
  bool fails = false;
};

}  // namespace

// A fault ends no more than it must: a game system's error ends its own run and the systems after it
// run; a member of the game's group that throws ends that group's run once, and the groups after
// it still run. Either runs again at the next update.
TEST(GameSystemFaults, AFailingSystemEndsItsRunAndAFailingMemberItsGroupsRunAndTheLoopGoesOn) {
  GameWorld w;
  // The system logs through the world's own logger, so its error line ends up in the sink that the
  // test reads.
  auto failing = std::make_shared<FailingGameSystem>(w.logger);
  auto thrower = std::make_shared<CountingSystem>("Thrower");
  auto afterThrower = std::make_shared<CountingSystem>("AfterThrower");
  auto laterGroup = std::make_shared<Ecs::SystemGroup>("Later");
  auto inLaterGroup = std::make_shared<CountingSystem>("InLaterGroup");
  const auto& game = w.registrar->Group();
  // The order matters: the thrower comes after the failing system and before the member that shows
  // whether the group's run went on.
  game->Add(failing);
  game->Add(thrower);
  game->Add(afterThrower);
  laterGroup->Add(inLaterGroup);
  w.root.Add(laterGroup);
  // Counts the log lines that contain a text, since the test has to show that a fault is logged
  // once and not just at all.
  const auto count = [&](const std::string& text) {
    const auto lines = w.sink->messages(Core::LogRenderStyle::Display);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(text) != m.npos; });
  };

  failing->fails = true;
  w.update();
  EXPECT_EQ(count("FailingGameSystem failed in this run; it runs again in the next update"), 1);
  EXPECT_EQ(thrower->runs, 1);
  // The first update has the failing system broken, and both members behind it have run: the error
  // did not reach the group.
  EXPECT_EQ(afterThrower->runs, 1);

  failing->fails = false;
  thrower->fails = true;
  w.update();
  // The failing system runs again although its last run broke. It comes before the thrower, so the
  // group's end does not touch it.
  EXPECT_EQ(failing->runs, 2);
  EXPECT_EQ(count("System group \"CorvaleServerSide\" failed; the loop goes on"), 1);
  EXPECT_EQ(afterThrower->runs, 1) << "the group's run ends at the fault";
  EXPECT_EQ(inLaterGroup->runs, 2) << "the groups after it still run";

  thrower->fails = false;
  w.update();
  EXPECT_EQ(afterThrower->runs, 2);
  // One line for the system and one for the group. The third update, with both faults gone, has
  // added none.
  EXPECT_EQ(count("failed"), 2);
  // The root gets back the single group it started with before the world is torn down.
  w.root.Remove(laterGroup);
}
