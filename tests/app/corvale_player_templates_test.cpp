// The game's player templates and main-character initializer: main characters handed out to the
// connecting player alive, other entities left alone, fresh characters where the game expects them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/app/module/corvale_player_templates.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/store/world/store.hpp"
#include "server/relay/server_state_view.hpp"
#include "tests/app/game_systems_world.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::Common::Corvale::ECS::Components;

namespace {

// A bare store for calling the initializer directly. Its characters start with no pending changes,
// so a dirty flag seen later comes from the code under test.
struct InitWorld {
  static VitalsComponent vitals(float hp, float hpBase) {
    VitalsComponent v;
    v.Hp(hp);
    v.HpBase(hpBase);
    // The setters above mark their fields as changed; clearing the mask makes the component look
    // already sent.
    v._dirtyMask = 0;
    return v;
  }
  static MainCharacterComponent mainCharacter(std::uint16_t player) {
    MainCharacterComponent m;
    m.PlayerId(PlayerId(player));
    m._dirtyMask = 0;
    return m;
  }
  Ecs::Entity character(std::uint16_t player, float hp, float hpBase) {
    return store.rentBatch().Add(mainCharacter(player)).Add(vitals(hp, hpBase)).CreateEntity();
  }
  // The guid and the server scope stay empty: these tests depend only on the player id.
  PlayerConnectContext context(std::uint16_t player) { return {PlayerId(player), Core::Guid{}, Ecs::Entity{}}; }
  std::vector<int32_t> mainCharactersOf(std::uint16_t player) {
    // Asks the store's value index and does not scan the entities, so it also shows whether the
    // index was kept up to date.
    const Ecs::Entities found =
        Ecs::IndexExtensions::GetEntitiesWithComponentValue<MainCharacterComponent>(store, PlayerId(player));
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < found.Count(); ++i) ids.push_back(found[i].Id);
    return ids;
  }

  // Exists for its side effect: members are initialized in declaration order, so the game's schema
  // is set up before the store below is built. Keep it above the store.
  int schemaFirst = (AppTest::useGameSchema(), 0);
  Ecs::EntityStore store;
};

}  // namespace

TEST(CorvaleMainCharacterInitializer, RevivesOnlyMainCharactersThatComeBackDead) {
  struct Case {
    float hp, hpBase, expectedHp;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {0.0f, 120.0f, 120.0f, true},    // saved dead
      {-15.0f, 120.0f, 120.0f, true},  // overkill
      {0.0f, 0.0f, 0.0f, false},       // no base health: not dead
      {40.0f, 120.0f, 40.0f, false},   // wounded, alive
  };
  // All cases share one store, each with an entity of its own. The characters already belong to
  // player 3, the one connecting, so only their health can change.
  InitWorld w;
  for (const Case& c : cases) {
    const Ecs::Entity e = w.character(3, c.hp, c.hpBase);
    // Expected rule: health at or below zero with a base above zero is raised to the base, so -15
    // of 120 becomes 120, while 0 of 0 and 40 of 120 stay as they are.
    CorvaleMainCharacterInitializer::Init(e, w.context(3));
    const auto& v = e.GetComponent<VitalsComponent>();
    EXPECT_EQ(v.Hp(), c.expectedHp) << c.hp << "/" << c.hpBase;
    // Checked apart from the value, since a write that leaves the health the same must not mark it
    // for sending.
    EXPECT_EQ(v.IsHpDirty(), c.dirty) << c.hp << "/" << c.hpBase;
    EXPECT_EQ(v.HpBase(), c.hpBase);
  }
}

TEST(CorvaleMainCharacterInitializer, GivesTheConnectingPlayerItsMainCharacter) {
  InitWorld w;
  // A character that still carries the id of an earlier connection, 7, while player 3 connects.
  const Ecs::Entity stale = w.character(7, 50, 100);
  // The counterpart: the id already matches, so nothing should be written or marked.
  const Ecs::Entity same = w.character(4, 50, 100);

  CorvaleMainCharacterInitializer::Init(stale, w.context(3));
  CorvaleMainCharacterInitializer::Init(same, w.context(4));

  EXPECT_EQ(stale.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(3));
  // The new id must be marked as changed, or the change would not be picked up for sending.
  EXPECT_TRUE(stale.GetComponent<MainCharacterComponent>().IsPlayerIdDirty());
  EXPECT_EQ(same.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(4));
  EXPECT_FALSE(same.GetComponent<MainCharacterComponent>().IsPlayerIdDirty());
  // The store's index follows the write-back: the earlier connection's id finds nothing.
  EXPECT_EQ(w.mainCharactersOf(3), std::vector<int32_t>{stale.Id});
  EXPECT_TRUE(w.mainCharactersOf(7).empty());
  EXPECT_EQ(w.mainCharactersOf(4), std::vector<int32_t>{same.Id});
}

TEST(CorvaleMainCharacterInitializer, LeavesEveryOtherEntityUnchanged) {
  InitWorld w;
  // A dead NPC-like entity and a player scope: neither is a main character.
  const Ecs::Entity npc = w.store.rentBatch().Add(InitWorld::vitals(0, 120)).CreateEntity();
  PlayerScopeComponent scopeValue;
  const Ecs::Entity scope = w.store.rentBatch().Add(scopeValue).CreateEntity();
  // Taken after both entities exist, so the last check shows that the initializer neither creates
  // nor deletes an entity.
  const int32_t before = w.store.Count();

  CorvaleMainCharacterInitializer::Init(npc, w.context(3));
  CorvaleMainCharacterInitializer::Init(scope, w.context(3));

  EXPECT_EQ(npc.GetComponent<VitalsComponent>().Hp(), 0.0f);
  EXPECT_FALSE(npc.GetComponent<VitalsComponent>().IsHpDirty());
  EXPECT_FALSE(npc.HasComponent<MainCharacterComponent>());
  EXPECT_FALSE(scope.HasComponent<MainCharacterComponent>());
  EXPECT_EQ(scope.GetComponent<PlayerScopeComponent>()._dirtyMask, 0);
  EXPECT_EQ(w.store.Count(), before);
}

TEST(CorvaleMainCharacterInitializer, ReviveRefusesAnEntityThatIsGone) {
  InitWorld w;
  const Ecs::Entity e = w.character(1, 0, 100);
  e.DeleteEntity();
  // The handle outlives its entity; reviving through it must throw and not write to whatever the
  // store holds there now.
  EXPECT_THROW(CorvaleMainCharacterInitializer::Revive(e), Ecs::NullReferenceException);
}

TEST(CorvaleMainCharacterInitializer, HandlesCreatedEntitiesOnlyWhileStarted) {
  InitWorld w;
  // Declared before the initializer that is built on it, so it is destroyed after it.
  ServerStateEvents events;
  CorvaleMainCharacterInitializer initializer(events);
  const Ecs::Entity before = w.character(9, 0, 80);
  // Not started yet, so the event passes by and the character keeps player 9.
  events.OnPlayerEntityCreated.Raise(before, w.context(2));
  EXPECT_EQ(before.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(9));

  initializer.start({});
  initializer.start({});  // a second start does not subscribe twice
  const Ecs::Entity during = w.character(9, 0, 80);
  events.OnPlayerEntityCreated.Raise(during, w.context(2));
  EXPECT_EQ(during.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(2));
  // The event path does both jobs at once: the id went from 9 to 2 and the dead character got its
  // base health of 80.
  EXPECT_EQ(during.GetComponent<VitalsComponent>().Hp(), 80.0f);

  initializer.stop({});
  // Two starts and a single stop leave no subscriber, which also proves that the second start
  // added none.
  EXPECT_FALSE(events.OnPlayerEntityCreated.HasSubscribers());
  const Ecs::Entity after = w.character(9, 0, 80);
  events.OnPlayerEntityCreated.Raise(after, w.context(2));
  EXPECT_EQ(after.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId(9));
}

namespace {

// A store with the core player archetype and the game's archetypes, as the relay world builds it.
struct TemplateWorld {
  // The archetypes are registered before a test builds its templates, because those take the ids
  // from playerArchetype and archetypes. The server scope is an entity with two tags and no
  // components.
  TemplateWorld() {
    world.SetOwnerThread(std::this_thread::get_id());
    world.RegisterFilter(std::make_shared<ChangeComponentArchetypeFilter>());
    playerArchetype.Register(world);
    archetypes.Register(world);
    Ecs::Tags tags;
    tags.Add(Ecs::TagInfo<ScopeEntityTag>::Index());
    tags.Add(Ecs::TagInfo<ServerScopeTag>::Index());
    serverScope = store.CreateEntity(tags);
  }
  // Unlike InitWorld's context this one names a real server scope, in which the main character is
  // expected to lie.
  PlayerConnectContext context(std::uint16_t player) const { return {PlayerId(player), Core::Guid{}, serverScope}; }

  // Same ordering rule as in InitWorld: the schema has to be in place before the store and
  // everything built on it.
  int schemaFirst = (AppTest::useGameSchema(), 0);
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = Core::LoggerConfiguration().writeTo(sink).createLogger();
  Ecs::EntityStore store;
  // Built on the store and logger declared above it, as manager is on world and playerIds;
  // reordering these members would hand out objects not yet constructed.
  Api::ECS::Worlds::Store world{store, logger};
  PlayerComponentRegistry playerComponents;
  DefaultPlayerArchetypeRegistration playerArchetype{playerComponents, WellKnownArchetype::Player};
  ServerCorvaleArchetypeRegistration archetypes;
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager{world, playerIds, logger};
  Ecs::Entity serverScope;
};

}  // namespace

TEST(CorvalePlayerTemplates, ScopeCarriesThePlayersSaveStateAndTheMainCharacterLiesInTheServerScope) {
  TemplateWorld w;
  CorvalePlayerScopeTemplate scopeTemplate(w.manager, w.playerArchetype.Id());
  CorvaleMainCharacterTemplate mainTemplate(w.archetypes);

  const Ecs::Entity scope = scopeTemplate.Create(w.context(3));
  const auto& meta = scope.GetComponent<MetadataComponent>();
  EXPECT_EQ(meta.EntityArchetype, w.playerArchetype.Id());
  EXPECT_EQ(meta.Owner, PlayerId(3));
  // The player's scope lies in no scope itself, unlike the main character further down.
  EXPECT_FALSE(scope.HasComponent<InScopeComponent>());
  // The save state carries the player id as a plain 16-bit number, and it must be marked as
  // changed to be sent.
  EXPECT_EQ(scope.GetComponent<PlayerSaveStateComponent>().Value16(), 3);
  EXPECT_TRUE(scope.GetComponent<PlayerSaveStateComponent>().IsValue16Dirty());
  // The server as player: the setter sees no change, the component stays all default.
  const Ecs::Entity serverPlayer = scopeTemplate.Create(w.context(0));
  // Player 0 equals the field's default, so storing it leaves the mask at 0, where player 3 above
  // set a bit.
  EXPECT_EQ(serverPlayer.GetComponent<PlayerSaveStateComponent>()._dirtyMask, 0);

  PlayerTemplateBuilder builder(w.manager, w.context(3), scope);
  mainTemplate.Create(builder);
  // The builder lists the scope it was given first, so the main character is the second entity, at
  // index 1.
  ASSERT_EQ(builder.Entities().size(), 2u);
  const Ecs::Entity main = builder.Entities()[1];
  EXPECT_EQ(main.GetComponent<MetadataComponent>().EntityArchetype, w.archetypes.MainCharacter);
  EXPECT_EQ(main.GetComponent<MetadataComponent>().Owner, PlayerId(3));
  EXPECT_EQ(main.GetComponent<InScopeComponent>().Scope, w.serverScope);
  const auto& base = main.GetComponent<BaseIdComponent>();
  EXPECT_EQ(base.BaseId().FormId.Value, kMainCharacterBaseFormId);
  EXPECT_EQ(base.BaseId().FormEntityNetId, NetworkId());
  // The base id is filled in without leaving a mark in either mask, so it does not count as a
  // later change.
  EXPECT_EQ(base._dirtyMask, 0);
  EXPECT_EQ(base._apiMask, 0);
  // The player id is the initializer's to give.
  EXPECT_EQ(main.GetComponent<MainCharacterComponent>().PlayerId(), PlayerId::Server);
}
