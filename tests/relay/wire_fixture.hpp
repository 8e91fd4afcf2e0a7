// The relay with its entity world on a loopback port, as the players' clients see it: the test
// components are networked beside the scope components, clients connect through our transport and
// every assertion is on the bytes they receive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/native_string_wire.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/world/store.hpp"
#include "tests/relay/loopback_relay_world.hpp"
#include "tests/relay/relay_server_fixture.hpp"
#include "tests/relay/test_components.hpp"
#include "tests/replication/test_schema.hpp"

namespace Halyard::Relay::Testing {

// A state component with the given procedure.
inline TestStateComponent state(std::int32_t procedure) {
  TestStateComponent c;
  c.Procedure(procedure);
  return c;
}

// Networked ids after the four scope components: three that clients may write (one of them with
// floats and an interned string), then one only the server may write.
inline constexpr std::uint8_t kSaveStateId = 4;
inline constexpr std::uint8_t kStateId = 5;
inline constexpr std::uint8_t kKindsId = 6;
inline constexpr std::uint8_t kServerOnlyId = 7;

class WireNetworked final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<PlayerSaveStateComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<TestStateComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<TestAllKindsComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<TestServerOnlyComponent>(DeliveryMethod::ReliableOrdered);
  }
};

class WireIntoAll final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<PlayerSaveStateComponent>();
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterComponent<TestStateComponent>();
    all.RegisterComponent<TestAllKindsComponent>();
    all.RegisterComponent<TestServerOnlyComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

// The process's entity schema with the test components (other suites of this program install their own).
inline void useWireSchema() { useSchemaOf<WireIntoAll>(); }

struct WireArchetypes {
  ArchetypeId Thing;   // all three components; deleted when its owner leaves
  ArchetypeId Moving;  // passes to another player when its owner leaves
  ArchetypeId Taken;   // passes to a player alone in its scope or to a new cell master
};

// The test archetypes, registered with the world before the first tick.
inline WireArchetypes registerWireArchetypes(RelayWorld& world) {
  WireArchetypes ids;
  auto thing = std::make_shared<ArchetypeBuilder>();
  thing->Add<PlayerSaveStateComponent>().Add<TestStateComponent>().Add<TestAllKindsComponent>();
  ids.Thing = world.Store().RegisterArchetype("Thing", thing);
  auto moving = std::make_shared<ArchetypeBuilder>();
  moving->Add<TestStateComponent>().AddTag<AllowOwnershipTransferOnScopeLeaveTag>();
  ids.Moving = world.Store().RegisterArchetype("Moving", moving);
  auto taken = std::make_shared<ArchetypeBuilder>();
  taken->Add<TestStateComponent>().AddTag<AllowOwnershipTransferOnScopeEnterTag>();
  ids.Taken = world.Store().RegisterArchetype("Taken", taken);
  return ids;
}

inline Bytes bytesOf(const Core::ByteWriter& w) { return {w.data(), w.data() + w.size()}; }

inline Bytes& operator+=(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
  return to;
}

inline Bytes netIdBytes(NetworkId id) {
  Core::ByteWriter w;
  id.Serialize(w);
  return bytesOf(w);
}

// One entry of a delta body: the entity, then the component's dirty fields.
template <class T>
Bytes deltaEntry(NetworkId id, const T& value) {
  Core::ByteWriter w;
  id.Serialize(w);
  value.WriteDelta(w);
  return bytesOf(w);
}

// A client's EcsDelta: code, the last server tick it saw, the component, the entries.
inline Bytes clientDelta(std::uint8_t component, const std::vector<Bytes>& entries, std::uint32_t tick = 0) {
  Core::ByteWriter w;
  w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
  w.put<std::uint32_t>(tick);
  w.put(component);
  Bytes out = bytesOf(w);
  for (const auto& e : entries) out += e;
  return out;
}

// The body of a server EcsDelta after its tick: component id and entries (the tick is the server's clock).
inline Bytes deltaBody(const Bytes& packet) {
  EXPECT_GE(packet.size(), 6u);
  return packet.size() < 5 ? Bytes{} : Bytes(packet.begin() + 5, packet.end());
}

inline Bytes internedTable(std::uint32_t first, const std::vector<std::string>& strings) {
  Core::ByteWriter w;
  w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings));
  PutVarUInt(w, first);
  PutVarUInt(w, static_cast<std::uint32_t>(strings.size()));
  for (const auto& s : strings)
    Quenby::Native::Container::NetSerializationExtensions::Serialize(
        Quenby::Native::Container::NativeString256::fromTextPreferring(s, false), w);
  return bytesOf(w);
}

class WireRelay : public LoopbackRelayWorld {
 protected:
  void installSchema() override { useWireSchema(); }
  void configureWorld(RelayWorldOptions& options) override { options.NetworkedComponents = {&networked}; }
  void registerArchetypes() override {
    archetypes = registerWireArchetypes(*world);
    const auto& registry = world->NetworkedComponents();
    ASSERT_EQ(registry.GetNetworkedComponentId<PlayerSaveStateComponent>().Value, kSaveStateId);
    ASSERT_EQ(registry.GetNetworkedComponentId<TestStateComponent>().Value, kStateId);
    ASSERT_EQ(registry.GetNetworkedComponentId<TestAllKindsComponent>().Value, kKindsId);
  }

  // Holds the loop thread until the promise is set (or 5 s pass), so that whatever clients send
  // meanwhile is taken in during one turn and sent in the next run of the system groups.
  std::shared_ptr<std::promise<void>> holdLoop() {
    auto gate = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    world->UpdateLoop().Scheduler().Schedule(
        [released = gate->get_future().share(), entered](Ecs::CommandBuffer*) {
          entered->set_value();
          released.wait_for(5s);
        });
    entered->get_future().wait();
    return gate;
  }
  // Waits until the loop has run everything queued so far and the system groups ran after it.
  void settle() {
    for (int i = 0; i < 3; ++i) onLoop([] { return 0; });
    std::this_thread::sleep_for(40ms);
  }

  Ecs::Entity entity(NetworkId id) {
    std::optional<Ecs::Entity> e;
    world->Entities().TryGetEntityByNetworkId(id, e);
    if (!e) throw KeyNotFoundException("no entity " + id.ToString());
    return *e;
  }
  bool exists(NetworkId id) {
    return onLoop([this, id] {
      std::optional<Ecs::Entity> e;
      return world->Entities().TryGetEntityByNetworkId(id, e);
    });
  }
  template <class T>
  T componentOf(NetworkId id) {
    return onLoop([this, id] { return entity(id).GetComponent<T>(); });
  }
  PlayerId ownerOf(NetworkId id) {
    return onLoop([this, id] { return entity(id).GetComponent<MetadataComponent>().Owner; });
  }
  NetworkId areaNetId(const AreaId& area) {
    return onLoop([this, area] { return world->State().Areas().at(area).NetId; });
  }

  void requestArea(Client& c, const std::optional<AreaId>& area) {
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, c.id, area);
    c.send(w.release());
  }
  // Connects and joins the area; returns once the area's snapshot arrived.
  Client& joined(std::uint8_t user, const AreaId& area) {
    Client& c = connect(user);
    requestArea(c, area);
    EXPECT_TRUE(events.waitFor("joined " + std::to_string(c.id.value()) + " " + area.ToString()));
    settle();
    const Bytes scope = netIdBytes(areaNetId(area));
    EXPECT_TRUE(c.endpoint->waitFor([&] {
      for (const auto& r : c.endpoint->received)
        if (r.data.size() > scope.size() && r.data[0] == 249 && std::equal(scope.begin(), scope.end(), r.data.begin() + 1))
          return true;
      return false;
    })) << "area snapshot";
    return c;
  }

  // A client's EcsCreateEntity of one entity it owns, without component sections.
  static Bytes creation(NetworkId scope, NetworkId id, ArchetypeId archetype, PlayerId owner) {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope.Serialize(w);
    w.put<std::int32_t>(1);
    id.Serialize(w);
    w.put(archetype.Value);
    PutPlayerId(w, owner);
    return w.release();
  }
  // Creates a client entity in the scope and waits until the other client heard of it and it exists.
  NetworkId create(Client& owner, Client& witness, NetworkId scope, std::uint32_t counter, ArchetypeId archetype) {
    const NetworkId id(counter, owner.id);
    const Bytes packet = creation(scope, id, archetype, owner.id);
    owner.send(packet);
    EXPECT_TRUE(waitHeard(witness, packet)) << "creation of " << id.ToString();
    settle();
    return id;
  }

  static bool waitHeard(Client& c, const Bytes& bytes, std::chrono::milliseconds limit = 3s) {
    return c.endpoint->waitFor(
        [&] {
          for (const auto& r : c.endpoint->received)
            if (r.data == bytes) return true;
          return false;
        },
        limit);
  }
  // Every message the client received, in arrival order.
  static std::vector<Bytes> all(Client& c) {
    return c.endpoint->locked([&] {
      std::vector<Bytes> out;
      for (const auto& r : c.endpoint->received) out.push_back(r.data);
      return out;
    });
  }
  // Where the first message equal to `bytes` arrived; -1 when it did not.
  static std::ptrdiff_t positionOf(Client& c, const Bytes& bytes) {
    const auto got = all(c);
    const auto it = std::find(got.begin(), got.end(), bytes);
    return it == got.end() ? -1 : it - got.begin();
  }
  // The component bodies (id and entries) of the EcsDelta messages the client received for the component.
  static std::vector<Bytes> deltasOf(Client& c, std::uint8_t component) {
    std::vector<Bytes> out;
    for (const auto& packet : c.withCode(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta)))
      if (packet.size() > 5 && packet[5] == component) out.push_back(deltaBody(packet));
    return out;
  }

  // How many log events carry the text in their message or their attached error.
  std::size_t loggedContaining(std::string_view text) const {
    expectLog(std::string(text));
    std::size_t n = 0;
    for (const auto& e : sink->events()) {
      std::string line;
      e.renderMessage(line, Core::LogRenderStyle::Display);
      if (e.exception) line += "\n" + *e.exception;
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Waits until the client received `count` EcsDelta messages for the component.
  static bool waitDeltas(Client& c, std::uint8_t component, std::size_t count, std::chrono::milliseconds limit = 3s) {
    return c.endpoint->waitFor(
        [&] {
          std::size_t n = 0;
          for (const auto& r : c.endpoint->received)
            if (r.data.size() > 5 && r.data[0] == 250 && r.data[5] == component) ++n;
          return n >= count;
        },
        limit);
  }

  WireNetworked networked;
  WireArchetypes archetypes;
};

}  // namespace Halyard::Relay::Testing
