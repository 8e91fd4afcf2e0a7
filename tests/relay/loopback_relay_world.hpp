// The relay on a loopback port with its entity world and loop thread, driven by our transport's
// client. Suites choose the schema, the world's options and the archetypes through the hooks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "tests/relay/relay_server_fixture.hpp"
#include "tests/relay/sync_relay_world.hpp"

namespace Halyard::Relay::Testing {

class LoopbackRelayWorld : public RelayServerFixture {
 protected:
  void SetUp() override {
    installSchema();
    sink = std::make_shared<Core::TestLogSink>();
    logger = Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Debug).writeTo(sink).createLogger();
    tickets = std::make_shared<ConnectionTicketStore>(logger);
    peers = std::make_shared<PeerManager>(logger);
    counters = std::make_shared<PublishedEntityCounters>();
    metrics = std::make_shared<NetworkMetricsCollector>();
    std::shared_ptr<INetworkedOwnershipLookup> lookup = ownershipLookup();
    if (!lookup) lookup = ownership = std::make_shared<MapOwnership>();
    RelayServerSettings settings;
    settings.BindIPv4 = "127.0.0.1";
    settings.BindIPv6 = "::1";
    settings.Limits = limits;
    server = std::make_unique<RelayServer>(0, counters, peers, tickets, lookup, metrics, logger, false,
                                           std::move(settings));
    subscribeEvents();
    RelayWorldOptions options;
    configureWorld(options);
    world = std::make_unique<RelayWorld>(*server, metrics, logger, std::move(options));
    registerArchetypes();
    if (HasFatalFailure()) return;
    host = std::make_unique<RelayServerLoopHost>(*server, logger);
    startLoop();
  }
  // Suites that watch the start itself start the loop host in the test.
  virtual void startLoop() {
    host->Start();
    host->Started().get();
  }
  void TearDown() override {
    // Indexed and link values change only through the store: none may have drifted.
    if (host && world && !HasFatalFailure()) {
      const std::string stale = onLoop([this] { return world->Store().GetEntityStore().FindStaleIndexEntry(); });
      EXPECT_EQ(stale, "");
    }
    if (host) host->StopAsync();
    host.reset();
    world.reset();
    server->Dispose();
    // The clients go last: gone first, a slow run lets the server see every player leave and log
    // the areas it drops, which no test asked for.
    clients.clear();
    if (sink) logCheck.verify(*sink);
  }

  virtual void installSchema() = 0;
  // The relay's view of entity owners; none gives it a map the test fills.
  virtual std::shared_ptr<INetworkedOwnershipLookup> ownershipLookup() { return nullptr; }
  virtual void configureWorld(RelayWorldOptions& options) = 0;
  // Runs before the loop thread starts, while the test thread may still touch the store.
  virtual void registerArchetypes() {}

  // Runs on the loop thread and returns its result (a copy, as the scheduler hands back). Every
  // call goes through runOnLoop's one callable type: a scheduler group per test lambda cost each
  // batch seconds of instantiation. The state is shared, since a timed-out call still runs later.
  template <class F, class R = std::remove_cvref_t<std::invoke_result_t<const F&>>>
  R onLoop(F f) {
    if constexpr (std::is_void_v<R>) {
      runOnLoop([f] { f(); });
    } else {
      auto result = std::make_shared<std::optional<R>>();
      runOnLoop([f, result] { result->emplace(f()); });
      return std::move(**result);
    }
  }
  void runOnLoop(std::function<void()> step) {
    world->UpdateLoop().Scheduler().RunSynchronously(5000, [step = std::move(step)](Ecs::CommandBuffer*) { step(); });
  }

  std::unique_ptr<RelayWorld> world;
  std::unique_ptr<RelayServerLoopHost> host;
};

// The relay world with the game's networked save state and one "Thing" archetype that holds it.
class ThingRelayWorld : public LoopbackRelayWorld {
 protected:
  void installSchema() override { RelayWorldTest::useRelaySchema(); }
  void configureWorld(RelayWorldOptions& options) override { options.NetworkedComponents = {&gameNetworked}; }
  void registerArchetypes() override {
    auto thing = std::make_shared<ArchetypeBuilder>();
    thing->Add<PlayerSaveStateComponent>();
    thingArchetype = world->Store().RegisterArchetype("Thing", thing);
  }

  // Connects and joins the area; returns once the area's snapshot arrived.
  Client& joinedArea(std::uint8_t user, const AreaId& area) {
    Client& c = connect(user);
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, c.id, area);
    c.send(w.release());
    EXPECT_TRUE(c.waitForCount(249, 1)) << "area snapshot";
    return c;
  }
  // A client's EcsCreateEntity of one Thing, without component sections.
  Bytes creation(NetworkId scope, NetworkId id, PlayerId owner) const {
    Core::ByteWriter w;
    w.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
    scope.Serialize(w);
    w.put<std::int32_t>(1);
    id.Serialize(w);
    w.put(thingArchetype.Value);
    PutPlayerId(w, owner);
    return w.release();
  }

  RelayWorldTest::GameNetworked gameNetworked;
  ArchetypeId thingArchetype;
};

}  // namespace Halyard::Relay::Testing
