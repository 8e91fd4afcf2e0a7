// Client creations over the wire: the others hear what the world accepted, never the client's
// bytes for other entities or values the world refused; scope and unreplicated archetypes and
// creations past a player's share are refused whole.
#include <algorithm>
#include <limits>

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

}  // namespace
}  // namespace Halyard::Relay::Testing
