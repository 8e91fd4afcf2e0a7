// The world of the replication-machinery tests: one schema with the replication types, the scope
// components and a few generated test components (change companions included), a store, an
// entity world with the core archetypes, and an in-memory relay that records what is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/entity_created_system.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/world/store.hpp"
#include "tests/replication/test_components.hpp"
#include "tests/replication/replication_world.hpp"
#include "tests/replication/test_schema.hpp"

namespace Halyard::Relay::SyncTest {

using Testing::TestServerOnlyComponent;
using Testing::TestAllKindsComponent;
using Testing::TestStateComponent;
using Testing::TestTransformComponent;
using Ecs::HasValueCondition;

// The game's networked components of these tests: ids 4, 5, 6 after the scope components.
class TestNetworkedRegistration final : public INetworkedComponentRegistration {
 public:
  // The transform goes out unreliably and the other two reliably, so the transform is the type
  // whose messages can meet the packet limit that FakeRelay reports for unreliable delivery.
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<TestStateComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<TestTransformComponent>(DeliveryMethod::Unreliable);
    registry.RegisterComponent<TestAllKindsComponent>(DeliveryMethod::ReliableOrdered);
  }
};

// Adds to the three networked test types one that TestNetworkedRegistration leaves out,
// TestServerOnlyComponent. The scope components that are looked up by a key go through
// RegisterIndexedComponent: the unified registry refuses an indexed type that was registered
// without its key.
class NetworkedIntoAll final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<PlayerSaveStateComponent>();
    all.RegisterComponent<PlayerSaveStatusComponent>();
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterComponent<TestStateComponent>();
    all.RegisterComponent<TestTransformComponent>();
    all.RegisterComponent<TestAllKindsComponent>();
    all.RegisterComponent<TestServerOnlyComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

// Cheap to call again: the schema is rebuilt just when another suite of the same program has
// replaced it since the last call. Take the reference anew in each test instead of keeping it
// across suites.
inline const Ecs::EntitySchema& useSyncSchema() { return Testing::useSchemaOf<NetworkedIntoAll>(); }

// One recorded send. The payload is copied out of the caller's span, so a test can still read it
// after the sender has reused or freed its buffer.
struct Sent {
  std::string kind;  // "one", "except", "global"
  std::vector<std::uint16_t> players;
  std::uint16_t target = 0;  // the player of "one", the excluded one otherwise
  std::vector<std::uint8_t> bytes;
  DeliveryMethod delivery = DeliveryMethod::ReliableOrdered;
};

// Answers from public fields that a test fills in and stores each send in order in `sent`; nothing
// is delivered. Lookups have no defaults for areas, cells and player scopes, so a test must list
// those it uses before the code under test asks for them.
class FakeRelay final : public IReplicationRelay, public INetworkTime {
 public:
  // Left empty, unreliable packets have no reported limit either.
  std::optional<std::int32_t> maxUnreliable;
  // The four bytes all differ, so a timestamp written in the wrong byte order shows up in the
  // recorded payload.
  std::uint32_t tick = 0x01020304;
  std::vector<PlayerId> players;
  std::map<std::uint16_t, Ecs::Entity> playerScopes;
  // areas, areaScopes and areaPlayers are parallel lists: entry i of each belongs to the same
  // area. Push to all three together, because the lookups take the index found in `areas` and use
  // it on the other two without a bounds check.
  std::vector<AreaId> areas;
  std::vector<Ecs::Entity> areaScopes;
  std::vector<std::vector<PlayerId>> areaPlayers;
  // The same parallel layout as for areas: cells[i], cellScopes[i] and cellPlayers[i] go together
  // and must keep equal lengths.
  std::vector<FullCellId> cells;
  std::vector<Ecs::Entity> cellScopes;
  std::vector<std::vector<PlayerId>> cellPlayers;
  std::vector<Sent> sent;
  int flushes = 0;
  std::map<std::uint16_t, double> shares;  // an owner's share left; an owner not listed has no bound
  std::vector<PlayerId> backlogged;

  std::uint32_t GetCurrentTime() const override { return tick; }
  // Reliable delivery reports no limit whatever maxUnreliable holds.
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod d) const override {
    return d == DeliveryMethod::Unreliable ? maxUnreliable : std::nullopt;
  }
  std::span<const PlayerId> ConnectedPlayers() const override { return players; }
  // Throws for a player without a listed scope, so a forgotten setup line fails at the lookup
  // instead of handing out a null entity.
  Ecs::Entity PlayerScope(PlayerId p) const override {
    auto it = playerScopes.find(p.value());
    if (it == playerScopes.end()) throw KeyNotFoundException("The given key was not present in the dictionary.");
    return it->second;
  }
  std::span<const AreaId> AreaOrder() const override { return areas; }
  Ecs::Entity AreaScope(const AreaId& a) const override { return areaScopes[indexOf(areas, a)]; }
  std::span<const PlayerId> AreaPlayers(const AreaId& a) const override { return areaPlayers[indexOf(areas, a)]; }
  std::span<const FullCellId> CellOrder() const override { return cells; }
  Ecs::Entity CellScope(const FullCellId& c) const override { return cellScopes[indexOf(cells, c)]; }
  std::span<const PlayerId> CellPlayers(const FullCellId& c) const override { return cellPlayers[indexOf(cells, c)]; }
  void FlushInternedStrings() override { ++flushes; }
  void SendToOne(PlayerId p, std::span<const std::uint8_t> b, DeliveryMethod d) override {
    sent.push_back(Sent{"one", {}, p.value(), {b.begin(), b.end()}, d});
  }
  // Records the player list as it was passed, without taking `except` out of it. A test that wants
  // the real receivers has to leave out `target` itself.
  void SendToAllExcept(std::span<const PlayerId> ps, PlayerId except, std::span<const std::uint8_t> b,
                       DeliveryMethod d) override {
    Sent s{"except", {}, except.value(), {b.begin(), b.end()}, d};
    for (PlayerId p : ps) s.players.push_back(p.value());
    sent.push_back(std::move(s));
  }
  // `players` stays empty here, since the call names no receivers, just the one player left out.
  void SendToGlobalOthers(PlayerId except, std::span<const std::uint8_t> b, DeliveryMethod d) override {
    sent.push_back(Sent{"global", {}, except.value(), {b.begin(), b.end()}, d});
  }
  std::optional<double> OwnerShareLeft(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    return it == shares.end() ? std::nullopt : std::optional<double>(it->second);
  }
  // Nothing clamps the share at zero: with 100 left, a charge of 150 leaves -50, and
  // OwnerShareLeft returns that negative number.
  void ChargeOwnerShare(PlayerId owner, double bytes) override { shares[owner.value()] -= bytes; }
  double shareSize = 1'000;
  // Strictly less than half must be left. With the default shareSize of 1000, a share of 499
  // counts as mostly used and one of 500 does not. An owner without a listed share never does.
  bool OwnerShareMostlyUsed(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    return it != shares.end() && it->second < shareSize / 2;
  }
  // One backlogged player is enough to make the whole group count as backlogged; an empty group is
  // not.
  bool Backlogged(std::span<const PlayerId> ps) const override {
    for (PlayerId p : ps)
      if (std::find(backlogged.begin(), backlogged.end(), p) != backlogged.end()) return true;
    return false;
  }
  // A backlogged player has no room; the others as much as `room` says, unbounded when unlisted.
  std::map<std::uint16_t, std::int64_t> room;
  // The order of the checks sets the precedence: backlogged gives -1, then waiting creations give
  // 0, and only then does `room` count. A player's key in creationsWaiting is enough for the 0,
  // even with an empty list under it.
  std::int64_t SendRoom(PlayerId p) const override {
    if (std::find(backlogged.begin(), backlogged.end(), p) != backlogged.end()) return -1;
    if (creationsWaiting.contains(p.value())) return 0;
    const auto it = room.find(p.value());
    return it == room.end() ? INT64_MAX : it->second;
  }
  // A reader with creations waiting (`creationsWaiting`, of the entities in it) is far behind
  // whatever its link's room.
  std::map<std::uint16_t, std::vector<NetworkId>> creationsWaiting;
  // Like SendRoom but blind to waiting creations. A reader with room 500 and a creation waiting
  // has a LinkRoom of 500 and a SendRoom of 0, which lets a test tell a slow link from a reader
  // that is behind.
  std::int64_t LinkRoom(PlayerId p) const override {
    if (std::find(backlogged.begin(), backlogged.end(), p) != backlogged.end()) return -1;
    const auto it = room.find(p.value());
    return it == room.end() ? INT64_MAX : it->second;
  }
  // Asks about one entity, so other creations waiting for the same reader do not make it true.
  bool CreationWaits(PlayerId reader, NetworkId entity) const override {
    const auto it = creationsWaiting.find(reader.value());
    return it != creationsWaiting.end() && std::find(it->second.begin(), it->second.end(), entity) != it->second.end();
  }

 private:
  // Linear search that returns the first match, so of a duplicated id the later entries are never
  // reached. An unknown id throws, which keeps the callers from indexing their parallel lists with
  // a bad position.
  template <class V>
  static std::size_t indexOf(const std::vector<V>& list, const V& v) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == v) return i;
    throw KeyNotFoundException("The given key was not present in the dictionary.");
  }
};

// Logger into a test sink at Verbose.
inline Core::Logger testLogger(std::shared_ptr<Core::TestLogSink> sink) {
  return Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger();
}

// Schema, store, world with the four core archetypes plus "Thing" (state + transform + all kinds),
// registries, manager, jobs and a relay fake.
struct World : Testing::ReplicationWorld<TestNetworkedRegistration> {
  World() : ReplicationWorld(useSyncSchema) {
    auto thing = std::make_shared<ArchetypeBuilder>();
    thing->Add<TestStateComponent>().Add<TestTransformComponent>().Add<TestAllKindsComponent>();
    thingArchetype = world.RegisterArchetype("Thing", thing);
    // The empty builder adds no components, which gives tests an archetype to set against "Thing".
    bareArchetype = world.RegisterArchetype("Bare", std::make_shared<ArchetypeBuilder>());
  }

  // Creates an area scope entity whose component is filled in before the entity exists. ClearDirty
  // has to follow the setter, so that the new scope does not start with its own setup marked as a
  // change.
  Ecs::Entity areaScope(const char* name) {
    return manager
        .CreateNetworkedEntity(areaArchetype.Id(),
                               [&](Ecs::CreateEntityBatch& b) {
                                 AreaScopeComponent c;
                                 c.Area(AreaId(name, false));
                                 c.ClearDirty();
                                 b.Add(c);
                               })
        .first;
  }
  // Passes no fill callback, so the test sets the component values it needs afterwards. Without a
  // scope argument the entity is created outside a scope, and without an owner it belongs to the
  // server.
  Ecs::Entity thingIn(std::optional<Ecs::Entity> scope, PlayerId owner = PlayerId::Server) {
    return manager.CreateNetworkedEntity(thingArchetype, nullptr, scope, owner).first;
  }

  ArchetypeId thingArchetype;
  ArchetypeId bareArchetype;
  FakeRelay relay;
};

// What an entity created from a registered archetype holds: its component types and tags.
struct ArchetypeShape {
  // Both members are copies, so a shape stays usable after the entity it was read from is gone.
  Ecs::ComponentTypes types;
  Ecs::Tags tags;
  bool Has(std::int32_t structIndex) const { return types.Has(structIndex); }
  const Ecs::Tags& GetTags() const { return tags; }
};

// Finds the shape by creating a probe entity and reading its archetype. The copy is taken before
// the probe is deleted, and the deletion leaves the store without an extra entity for later counts
// and walks.
inline ArchetypeShape shapeOf(Api::ECS::Worlds::Store& world, ArchetypeId id) {
  const Ecs::Entity probe = world.CreateEntity(id, nullptr, false);
  const Ecs::Archetype& archetype = probe.GetArchetype();
  ArchetypeShape shape{archetype.componentTypes, archetype.tags};
  probe.DeleteEntity();
  return shape;
}

// The lookup's success flag is dropped; the name starts out empty and is returned as the lookup
// left it.
inline std::string nameOf(const Api::ECS::Worlds::Store& world, ArchetypeId id) {
  std::string name;
  world.TryGetArchetypeName(id, name);
  return name;
}

inline std::vector<std::uint8_t> bytesOf(const Core::ByteWriter& w) { return {w.data(), w.data() + w.size()}; }

}  // namespace Halyard::Relay::SyncTest
