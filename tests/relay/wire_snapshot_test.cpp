// Scope snapshots over the wire: the bytes a joiner receives for an area, the same bytes for every
// joiner of one turn, and the order of the snapshots a player gets when it connects, joins and
// activates cells at once.
#include <limits>
#include <unordered_map>

#include "tests/relay/wire_fixture.hpp"
#include "tests/relay/test_areas.hpp"

namespace Halyard::Relay::Testing {
namespace {

using ::Halyard::Relay::Testing::kHarbor;
using ::Halyard::Relay::Testing::kQuay;
const FullCellId kDocks(kHarbor, CellId("Docks", false));

// One snapshot section written from the entities that have T, in the given order.
template <class T>
void section(Core::ByteWriter& w, std::uint8_t id, const std::vector<Ecs::Entity>& entities) {
  std::int32_t n = 0;
  for (const auto& e : entities) n += e.HasComponent<T>() ? 1 : 0;
  if (n == 0) return;
  w.put(id);
  w.put(n);
  for (const auto& e : entities) {
    if (!e.HasComponent<T>()) continue;
    e.GetComponent<MetadataComponent>().NetId.Serialize(w);
    e.GetComponent<T>().Serialize(w);
  }
}

NetworkId scopeOf(const Bytes& snapshot) {
  Core::ByteReader r(snapshot);
  r.get<std::uint8_t>();
  return NetworkId::Deserialize(r);
}

// The network ids of a snapshot's entity headers, in order.
std::vector<NetworkId> headersOf(const Bytes& snapshot) {
  Core::ByteReader r(snapshot);
  r.get<std::uint8_t>();
  (void)NetworkId::Deserialize(r);
  const auto count = r.get<std::int32_t>();
  std::vector<NetworkId> ids;
  for (std::int32_t i = 0; i < count; ++i) {
    ids.push_back(NetworkId::Deserialize(r));
    r.get<std::uint8_t>();
    (void)GetPlayerId(r);
  }
  return ids;
}

// Each entity header of a snapshot: its network id and the archetype byte a client builds it from.
std::vector<std::pair<NetworkId, std::uint8_t>> archetypesOf(const Bytes& snapshot) {
  Core::ByteReader r(snapshot);
  r.get<std::uint8_t>();
  (void)NetworkId::Deserialize(r);
  const auto count = r.get<std::int32_t>();
  std::vector<std::pair<NetworkId, std::uint8_t>> out;
  for (std::int32_t i = 0; i < count; ++i) {
    const NetworkId id = NetworkId::Deserialize(r);
    out.emplace_back(id, r.get<std::uint8_t>());
    (void)GetPlayerId(r);
  }
  return out;
}

class WireSnapshots : public WireRelay {
 protected:
  // The area snapshot as a client must receive it: code, the scope's id, the count with the scope,
  // the scope's header then the members' headers, then per networked component in id order the
  // section of the entities having it, the scope first. Written on the loop thread, where interned
  // strings have their ids.
  Bytes expectedAreaSnapshot(const AreaId& area, const std::vector<NetworkId>& members) {
    return onLoop([this, area, members] {
      const auto& entry = world->State().Areas().at(area);
      std::vector<Ecs::Entity> entities{entry.Entity};
      for (NetworkId id : members) entities.push_back(entity(id));
      Core::ByteWriter w;
      w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsSnapshot));
      entry.NetId.Serialize(w);
      w.put(static_cast<std::int32_t>(entities.size()));
      for (const auto& e : entities) {
        const auto& meta = e.GetComponent<MetadataComponent>();
        meta.NetId.Serialize(w);
        w.put(meta.EntityArchetype.Value);
        PutPlayerId(w, meta.Owner);
      }
      section<PlayerScopeComponent>(w, 0, entities);
      section<AreaScopeComponent>(w, 1, entities);
      section<CellScopeComponent>(w, 2, entities);
      section<EmptyScopeDeletionComponent>(w, 3, entities);
      section<PlayerSaveStateComponent>(w, kSaveStateId, entities);
      section<TestStateComponent>(w, kStateId, entities);
      section<TestAllKindsComponent>(w, kKindsId, entities);
      return bytesOf(w);
    });
  }

  // A server-owned Thing in the area with values in every test component.
  NetworkId serverThing(const AreaId& area) {
    return onLoop([this, area] {
      const Ecs::Entity scope = world->State().Areas().at(area).Entity;
      return world->Entities()
          .CreateNetworkedEntity(
              archetypes.Thing,
              [](Ecs::CreateEntityBatch& b) {
                PlayerSaveStateComponent save;
                save.Value8(3);
                TestStateComponent state;
                state.Procedure(5);
                TestAllKindsComponent kinds;
                kinds.Float(1.5f);
                kinds.Tag(Quenby::Native::Container::NativeString256::fromTextPreferring("Idle", false));
                kinds.Name(Quenby::Native::Container::NativeString256::fromTextPreferring("Stall", false));
                b.Add(save).Add(state).Add(kinds);
              },
              scope)
          .second;
    });
  }
};

TEST_F(WireSnapshots, JoinersOfOneTurnGetTheSameAreaBytesWithTheScopeLeadingHeadersAndSections) {
  Client& a = joined(1, kHarbor);
  // Alone in the area: the scope entity and nothing else.
  EXPECT_EQ(scopeOf(a.withCode(249).back()), areaNetId(kHarbor));
  EXPECT_EQ(a.withCode(249).back(), expectedAreaSnapshot(kHarbor, {}));

  Client& witness = joined(2, kHarbor);
  const NetworkId scope = areaNetId(kHarbor);
  // A creation carrying values: the finite ones are what later joiners see, a NaN never gets in.
  const NetworkId thing(1, a.id);
  Bytes created = creation(scope, thing, archetypes.Thing, a.id);
  {
    Core::ByteWriter w;
    TestStateComponent state;
    state.Procedure(21);
    w.put(kStateId);
    w.put(std::int32_t{1});
    thing.Serialize(w);
    state.Serialize(w);
    TestAllKindsComponent kinds;
    kinds.Float(std::numeric_limits<float>::quiet_NaN());
    w.put(kKindsId);
    w.put(std::int32_t{1});
    thing.Serialize(w);
    kinds.Serialize(w);
    created += bytesOf(w);
  }
  a.send(created);
  ASSERT_TRUE(witness.waitForCount(248, 1));
  settle();
  EXPECT_EQ(componentOf<TestStateComponent>(thing).Procedure(), 21);
  EXPECT_EQ(componentOf<TestAllKindsComponent>(thing)._float, 0.0f);
  EXPECT_EQ(loggedContaining("Dropping snapshot of TestAllKindsComponent entity"), 1u);
  // Relayed as the world holds it: the NaN it refused reaches nobody either.
  EXPECT_NE(witness.withCode(248).back(), created);
  const NetworkId moving = create(a, witness, scope, 2, archetypes.Moving);
  const NetworkId served = serverThing(kHarbor);
  ASSERT_TRUE(a.waitForCount(248, 1)) << "the server's entity is announced";
  settle();

  Client& b = connect(3);
  Client& c = connect(4);
  settle();
  const std::size_t beforeB = b.withCode(249).size(), beforeC = c.withCode(249).size();
  {
    auto gate = holdLoop();
    requestArea(b, kHarbor);
    requestArea(c, kHarbor);
    ASSERT_TRUE(events.waitFor("joined " + std::to_string(b.id.value()) + " " + kHarbor.ToString()));
    ASSERT_TRUE(events.waitFor("joined " + std::to_string(c.id.value()) + " " + kHarbor.ToString()));
    gate->set_value();
  }
  ASSERT_TRUE(b.waitForCount(249, beforeB + 1));
  ASSERT_TRUE(c.waitForCount(249, beforeC + 1));
  const Bytes ofB = b.withCode(249).back();
  const Bytes ofC = c.withCode(249).back();
  EXPECT_EQ(ofB, ofC);

  // Headers: the scope, then the three members in the query's order.
  const auto headers = headersOf(ofB);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], scope);
  std::vector<NetworkId> members(headers.begin() + 1, headers.end());
  for (NetworkId id : {thing, moving, served})
    EXPECT_EQ(std::count(members.begin(), members.end(), id), 1) << id.ToString();
  EXPECT_EQ(ofB, expectedAreaSnapshot(kHarbor, members));
  EXPECT_EQ(loggedContaining("Sending area " + kHarbor.ToString() + " snapshot to"), 4u);
}

TEST_F(WireSnapshots, AConnectingPlayerGetsGlobalThenPlayerScopesThenItsAreaThenItsCellsInOrder) {
  Client& a = joined(1, kHarbor);
  Client& empty = connect(2);  // its player scope holds nothing: no snapshot of it
  // An entity in A's player scope makes that scope worth a snapshot.
  const NetworkId held = onLoop([this, &a] {
    const Ecs::Entity scope = world->State().Players().at(a.id).Entity;
    return world->Entities().CreateNetworkedEntity(archetypes.Moving, nullptr, scope).second;
  });
  ASSERT_TRUE(empty.waitForCount(248, 1)) << "player scope creations reach every player";
  settle();

  Client* late = nullptr;
  {
    auto gate = holdLoop();
    late = &connect(3);
    requestArea(*late, kHarbor);
    Core::ByteWriter w;
    const CellId cells[] = {kQuay.Cell, kDocks.Cell};
    RelayMessages::WriteActiveCells(w, late->id, cells);
    late->send(w.release());
    ASSERT_TRUE(events.waitFor("cells " + std::to_string(late->id.value()) + " 0->2"));
    gate->set_value();
  }
  ASSERT_TRUE(late->waitForCount(249, 5));
  settle();
  const auto snapshots = late->withCode(249);
  ASSERT_EQ(snapshots.size(), 5u);
  const auto ids = onLoop([this, &a] {
    const auto& s = world->State();
    return std::vector<NetworkId>{NetworkId(), s.Players().at(a.id).NetId, s.Areas().at(kHarbor).NetId,
                                  s.Cells().at(kQuay).NetId, s.Cells().at(kDocks).NetId};
  });
  std::vector<NetworkId> got;
  for (const auto& s : snapshots) got.push_back(scopeOf(s));
  EXPECT_EQ(got, ids);
  // A's player scope snapshot lists its one entity; the cells list only their scope entities.
  EXPECT_EQ(headersOf(snapshots[1]), std::vector<NetworkId>{held});
  EXPECT_EQ(headersOf(snapshots[3]), std::vector<NetworkId>{ids[3]});
  EXPECT_EQ(headersOf(snapshots[4]), std::vector<NetworkId>{ids[4]});
  // The global snapshot carries the player scope entities of the players connected before.
  const auto global = headersOf(snapshots[0]);
  const auto players = onLoop([this, &a, &empty] {
    const auto& s = world->State();
    return std::vector<NetworkId>{s.Players().at(a.id).NetId, s.Players().at(empty.id).NetId};
  });
  for (NetworkId id : players) EXPECT_EQ(std::count(global.begin(), global.end(), id), 1) << id.ToString();
}

// A client numbers the core archetypes Area 0, Player 1, Cell 2, World 3 and builds each entity of a
// snapshot from the byte its header carries: a scope of the wrong number would be built as
// another kind of scope.
TEST_F(WireSnapshots, EachScopeKindCarriesTheArchetypeNumberClientsGiveIt) {
  Client& first = joined(1, kHarbor);
  Client& late = connect(2);
  requestArea(late, kHarbor);
  Core::ByteWriter w;
  const CellId cells[] = {kQuay.Cell};
  RelayMessages::WriteActiveCells(w, late.id, cells);
  late.send(w.release());
  ASSERT_TRUE(events.waitFor("cells " + std::to_string(late.id.value()) + " 0->1"));
  ASSERT_TRUE(late.waitForCount(249, 3)) << "global, area and cell snapshots";
  settle();
  const auto ids = onLoop([this, &first] {
    auto& s = world->State();
    // The world entity: the scope entity that is none of the other three kinds.
    std::vector<NetworkId> worlds;
    world->Store().Query<MetadataComponent>().ForEachEntity([&](MetadataComponent& meta, const Ecs::Entity& e) {
      if (e.HasTag<ScopeEntityTag>() && !e.HasComponent<AreaScopeComponent>() && !e.HasComponent<CellScopeComponent>() &&
          !e.HasComponent<PlayerScopeComponent>())
        worlds.push_back(meta.NetId);
    });
    EXPECT_EQ(worlds.size(), 1u);
    return std::vector<NetworkId>{s.Areas().at(kHarbor).NetId, s.Players().at(first.id).NetId,
                                  s.Cells().at(kQuay).NetId, worlds.empty() ? NetworkId() : worlds[0]};
  });
  std::unordered_map<NetworkId, std::uint8_t> sent;
  for (const auto& snapshot : late.withCode(249))
    for (const auto& [id, archetype] : archetypesOf(snapshot)) sent.emplace(id, archetype);
  const char* kinds[] = {"area", "player", "cell", "world"};
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    ASSERT_EQ(sent.count(ids[kind]), 1u) << kinds[kind] << " scope " << ids[kind].ToString();
    EXPECT_EQ(sent.at(ids[kind]), kind) << kinds[kind];
  }
}

}  // namespace
}  // namespace Halyard::Relay::Testing
