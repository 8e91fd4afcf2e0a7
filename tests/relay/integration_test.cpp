// The relay with its entity world on a loopback port, driven by our transport's client: creations
// and deletions of client entities, relayed to the other players of the scope, with the ownership
// rules the server enforces.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/replication/var_int.hpp"
#include "tests/relay/loopback_relay_world.hpp"

namespace Halyard::Relay::Testing {
namespace {

const AreaId kHarbor("Harbor", false);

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

}  // namespace
}  // namespace Halyard::Relay::Testing
