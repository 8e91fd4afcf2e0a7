// The whole server composition in this process on a loopback port, as the program runs it: the
// game's world, player templates, initializer and systems wired in, players connecting through our
// transport's client with tickets from the server's own ticket store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <iterator>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/app/module/corvale_component_registration.hpp"
#include "server/app/module/corvale_player_templates.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/app/server_composition.hpp"
#include "server/master/master_server_reporter.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "server/persistence/savable_jobs.hpp"
#include "server/persistence/save_archive.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/persistence/save_service.hpp"
#include "server/persistence/save_synchronizer.hpp"
#include "server/app/systems/corvale_server_systems_registrar.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/hosted_service.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/core/pumped_synchronization_context.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/rpc_relay_server.hpp"
#include "server/relay/server_game_identity.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "tests/persistence/persistence_world.hpp"
#include "tests/persistence/save_test_support.hpp"
#include "tests/relay/log_check.hpp"
#ifdef HLY_NATIVE_PLUGIN_HOST
#include "tests/mods/native_plugin_host.hpp"
#endif
#include "tests/relay/relay_server_fixture.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Relay::Common::Corvale::ECS::Components;
using Halyard::Relay::Testing::Bytes;
using Halyard::Relay::Testing::Client;
using namespace std::chrono_literals;

namespace {

const AreaId kVale("Vale", false);

class ComposedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir = fs::temp_directory_path() / ("hly-composed-" + Core::Guid::newGuid().toString());
    logCheck.expect("Lost connection to the master server");
    startServer();
  }
  // Builds and starts the whole composition; the save root stays the same across restarts.
  void startServer(std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Other suites of this program install their own schemas; the program builds its own.
    Ecs::EntitySchemaHolder::ResetForTesting();
    port = Halyard::TestSupport::freePort();
    Core::Hosting::ConfigurationBuilder config;
    // The web host has tests of its own; here it would only claim the test program's folder.
    // Master-server reporting goes to a closed loopback port, never out of the machine.
    std::vector<std::pair<std::string, std::string>> settings{{"Server:Port", std::to_string(port)},
                                                              {"Web:Enabled", "false"},
                                                              {"MasterServerUrl", "http://127.0.0.1:9/"},
                                                              {"Save:RootPath", (logDir / "saves").string()}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    config.addInMemory(settings);
    ServerCompositionOptions options;
    options.logging.baseDirectory = logDir;
    options.logging.console = nullptr;
    options.logging.extra = sink;
    options.bindIPv4 = "127.0.0.1";
    options.bindIPv6 = "::1";
    options.adjustWorld = adjustWorld;
#ifdef HLY_NATIVE_PLUGIN_HOST
    options.modRuntime = [] { return std::make_shared<Server::Mods::Testing::NativePluginHostProxy>(); };
#endif
    Core::Hosting::ServiceCollection services;
    logging = ConfigureServerServices(services, config.build(), options);
    provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
    host = std::make_unique<Core::Hosting::Host>(provider, logging.Root.forContext("Halyard.Hosting"));
    WireServer(*provider);
    host->start();
    world = provider->getRequired<RelayWorld>();
    // Once the host's start returned, calls for the world wait for the loop, however long its
    // start takes, and run there: never on this thread beside the loop building the world.
    EXPECT_EQ(world->UpdateLoop().Scheduler().RunSynchronously(
                  60'000, [](Ecs::CommandBuffer*) { return Utils::Async::currentThreadName(); }),
              RelayServerLoopHost::kThreadName);
    // The world exists once the relay loop has provided it.
    for (int i = 0; i < 500 && !worldReady(); ++i) std::this_thread::sleep_for(10ms);
  }
  bool worldReady() {
    return world->UpdateLoop().Scheduler().RunSynchronously(5000, [this](Ecs::CommandBuffer*) {
      bool any = false;
      world->Store().Query<WorldStateComponent>().ForEachEntity([&](WorldStateComponent&, const Ecs::Entity&) { any = true; });
      return any;
    });
  }
  void stopServer() {
    // Clients that go with the fixture leave while the relay still runs: their last steps may
    // address peers that are gone, and an area's last player leaving is announced.
    logCheck.expect("peer ID not found");
    logCheck.expect("from netContext (count 0)");
    clients.clear();
    if (world && !HasFatalFailure()) {
      const std::string stale = world->UpdateLoop().Scheduler().RunSynchronously(
          5000, [this](Ecs::CommandBuffer*) { return world->Store().GetEntityStore().FindStaleIndexEntry(); });
      EXPECT_EQ(stale, "");
    }
    if (host) host->stop();
    world.reset();
    host.reset();
    provider.reset();
    logging.FlushAndClose();
  }
  void TearDown() override {
    stopServer();
    logCheck.verify(*sink);
    // What the server said, to tell a fault from a stalled runner.
    if (HasFailure())
      for (const auto& m : sink->messages()) std::cerr << "  log: " << m << "\n";
    std::error_code ec;
    fs::remove_all(logDir, ec);
  }

  template <class F>
  auto onLoop(F f) {
    return world->UpdateLoop().Scheduler().RunSynchronously(5000, [f](Ecs::CommandBuffer*) { return f(); });
  }
  void settle() {
    for (int i = 0; i < 2; ++i) onLoop([] { return 0; });
    std::this_thread::sleep_for(50ms);
  }

  Client& connect(std::uint8_t user) {
    const auto ticket = provider->getRequired<ConnectionTicketStore>()->Issue(Testing::userGuid(user));
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {ticket, PlayerIdMode::Auto, PlayerId(0)});
    auto& client = *clients.emplace_back(std::make_unique<Client>());
    EXPECT_TRUE(client.endpoint->manager.Start("127.0.0.1", "::1", 0));
    client.peer = client.endpoint->manager.Connect("127.0.0.1", port, request.release());
    // Generous limits: CI runs this beside every other suite, and a stalled runner is not a fault.
    EXPECT_TRUE(client.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected), 1, 10s));
    const auto handshakes = client.withCode(static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected));
    if (!handshakes.empty()) {
      Core::ByteReader r(handshakes[0]);
      r.getBytes(1 + 2 + 16);
      client.id = GetPlayerId(r);
    }
    client.user = Testing::userGuid(user);
    return client;
  }
  Client& joined(std::uint8_t user) {
    Client& c = connect(user);
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, c.id, kVale);
    c.send(w.release());
    EXPECT_TRUE(c.waitForCount(static_cast<std::uint8_t>(RelayMessageCode::EcsSnapshot), 1, 10s)) << "a snapshot";
    // The global snapshot may come before the area's: wait until the loop lists the player there.
    const PlayerId id = c.id;
    bool listed = false;
    for (int wait = 0; wait < 500 && !listed; ++wait) {
      listed = onLoop([this, id] {
        return world->State().Areas().count(kVale) == 1 &&
               IServerStateView::Lists(world->State().AreaPlayers(kVale), id);
      });
      if (!listed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(listed) << "area join";
    return c;
  }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Testing::UnexpectedLogCheck logCheck;
  std::function<void(RelayWorldOptions&)> adjustWorld;  // read by startServer()
  fs::path logDir;
  int port = 0;
  ServerLogging logging;
  std::shared_ptr<Core::Hosting::ServiceProvider> provider;
  std::unique_ptr<Core::Hosting::Host> host;
  std::shared_ptr<RelayWorld> world;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

TEST_F(ComposedServer, StartsTheHostedServicesInOrderWithTheGameGroupAfterTheServerGroups) {
  std::vector<std::string> names;
  for (const auto& service : provider->hostedServices()) names.push_back(service->name());
  // Master-server reporting starts first and stops last; the sampler comes with the relay core.
  // Persistence starts before the relay loop and stops after it.
  EXPECT_EQ(names, (std::vector<std::string>{"MasterServerReporter", "NetworkMetricsSampler",
                                             "SelfHostedConnectionValidator", "PlayerEventPublisher",
                                             "AsyncSaveManager", "PersistedComponentsInitializer",
                                             "SaveSynchronizer", "CorvaleMainCharacterInitializer",
                                             "ModHostInitializer", "ModComponentSendSystemsRegistrar",
                                             "RelayServerBackgroundService"}));
  const auto groups = onLoop([this] {
    std::vector<std::string> out;
    for (const auto& group : world->Store().RootGroup().ChildSystems()) out.push_back(group->Name());
    return out;
  });
  EXPECT_EQ(groups,
            (std::vector<std::string>{"Receive", "ServerSide", "Send", kCorvaleServerSideGroup, "AutosaveSystem"}));
  // The game's networked components follow the core ones in their registration order.
  EXPECT_EQ(world->NetworkedComponents().GetNetworkedComponentId<MainCharacterComponent>().Value, 4);
  // The game module's registrations: which game this is, and what of it is saved.
  EXPECT_EQ(*provider->getRequired<ServerGameIdentity>(), ServerGameIdentity{SupportedGame::Corvale});
  EXPECT_EQ(provider->getRequired<ServerGameIdentity>()->ToString(), "ServerGameIdentity { Game = Corvale }");
  const auto savable = provider->getAll<ISavableComponentRegistration>();
  ASSERT_EQ(savable.size(), 2u);  // the game's, then the save layer's
  EXPECT_NE(std::dynamic_pointer_cast<CorvaleSavableComponentRegistration>(savable[0]), nullptr);
  EXPECT_NE(provider->getRequired<RpcRelayServer>(), nullptr);
}

TEST_F(ComposedServer, ScopeEntitiesHoldTheGamesScopeComponents) {
  Client& a = joined(1);
  const PlayerId aId = a.id;
  // Each scope kind: the game's components present, and the save layer that files it.
  const auto found = onLoop([this, aId] {
    ServerState& state = world->State();
    const Ecs::Entity area = state.Areas().at(kVale).Entity;
    const Ecs::Entity player = state.Players().at(aId).Entity;
    auto layer = [](const Ecs::Entity& e) {
      Api::ECS::Components::SaveLayerComponent l{};
      return e.TryGetComponent(l) ? static_cast<int>(l.Layer) : -1;
    };
    int worlds = 0;
    bool globalLayer = false;
    world->Store().Query<WorldStateComponent>().ForEachEntity([&](WorldStateComponent&, const Ecs::Entity& e) {
      ++worlds;
      globalLayer = layer(e) == static_cast<int>(Api::ECS::Components::SaveLayer::Global);
    });
    return std::vector<int>{
        worlds, globalLayer,
        area.HasComponent<TimeComponent>(), area.HasComponent<WeatherComponent>(),
        layer(area) == static_cast<int>(Api::ECS::Components::SaveLayer::Area),
        player.HasComponent<JournalComponent>(), layer(player) == static_cast<int>(Api::ECS::Components::SaveLayer::Player)};
  });
  EXPECT_EQ(found, std::vector<int>(7, 1));
}

TEST_F(ComposedServer, PlayersGetTheirEntitiesAndAMovingCharacterIsRelayedToTheArea) {
  Client& a = joined(1);
  Client& b = joined(2);
  ASSERT_NE(a.id, PlayerId::Server);
  ASSERT_NE(b.id, PlayerId::Server);

  // The player's scope and a fresh main character, handed to the player alive.
  struct Built {
    bool scopeSaveState = false;
    int mainCharacters = 0;
    PlayerId owner, mainPlayer;
    bool inAreaScope = false;
    std::uint32_t baseForm = 0;
  };
  const PlayerId aId = a.id;
  const Built built = onLoop([this, aId] {
    Built out;
    ServerState& state = world->State();
    const PlayerEntry& entry = state.Players().at(aId);
    PlayerSaveStateComponent save;
    out.scopeSaveState = entry.Entity.TryGetComponent(save) && save.Value16() == aId.value();
    world->Store().Query<MainCharacterComponent, MetadataComponent>().ForEachEntity(
        [&](MainCharacterComponent& main, MetadataComponent& meta, const Ecs::Entity& e) {
          if (main.PlayerId() != aId) return;
          ++out.mainCharacters;
          out.owner = meta.Owner;
          out.mainPlayer = main.PlayerId();
          InScopeComponent scope{};
          out.inAreaScope = e.TryGetComponent(scope) && scope.Scope == state.Areas().at(kVale).Entity;
          out.baseForm = e.GetComponent<BaseIdComponent>().BaseId().FormId.Value;
        });
    return out;
  });
  EXPECT_TRUE(built.scopeSaveState);
  EXPECT_EQ(built.mainCharacters, 1);
  EXPECT_EQ(built.owner, aId);
  // It followed its player from the server scope into the area.
  EXPECT_TRUE(built.inAreaScope);
  EXPECT_EQ(built.baseForm, kMainCharacterBaseFormId);

  // Player 1 puts a character of its own into the area and moves it; player 2 hears both. That
  // character names no owner in its save state, so the shutdown save leaves it out.
  logCheck.expect("entities are saved nowhere: \"MissingPlayerOwner x1\"");
  const auto [areaNetId, archetype, transformId] = onLoop([this] {
    return std::tuple(world->State().Areas().at(kVale).NetId,
                      provider->getRequired<ServerCorvaleArchetypeRegistration>()->MainCharacter,
                      world->NetworkedComponents().GetNetworkedComponentId<TransformComponent>().Value);
  });
  const NetworkId character(1, a.id);
  Core::ByteWriter create;
  create.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  areaNetId.Serialize(create);
  create.put<std::int32_t>(1);
  character.Serialize(create);
  create.put(archetype.Value);
  PutPlayerId(create, a.id);
  const Bytes created = create.release();
  a.send(created);
  ASSERT_TRUE(b.endpoint->waitFor(
      [&] {
        for (const auto& r : b.endpoint->received)
          if (r.data == created) return true;
        return false;
      },
      3s));
  settle();

  TransformComponent moved;
  moved.Position(Vector3{1024.5f, -2048.25f, 96.0f});
  moved.Rotation(90.0f);
  Core::ByteWriter delta;
  delta.put(static_cast<std::uint8_t>(RelayMessageCode::EcsDelta));
  delta.put<std::uint32_t>(0);
  delta.put(transformId);
  character.Serialize(delta);
  moved.WriteDelta(delta);
  const Bytes sent = delta.release();
  a.send(sent);

  // The server's delta carries its own tick; what follows it is the component and the entry.
  const Bytes body(sent.begin() + 5, sent.end());
  std::optional<TransformComponent> heard;
  ASSERT_TRUE(b.endpoint->waitFor(
      [&] {
        for (const auto& r : b.endpoint->received) {
          if (r.data.size() <= 5 || r.data[0] != static_cast<std::uint8_t>(RelayMessageCode::EcsDelta)) continue;
          if (Bytes(r.data.begin() + 5, r.data.end()) != body) continue;
          Core::ByteReader reader(std::span<const std::uint8_t>(r.data).subspan(6));
          NetworkId id;
          id.Deserialize(reader);
          TransformComponent value;
          value.ReadDelta(reader);
          heard = value;
          return true;
        }
        return false;
      },
      3s));
  ASSERT_TRUE(heard.has_value());
  // Positions travel quantized (1/8 unit steps here): player 2 reads what player 1 sent.
  TransformComponent wire;
  Core::ByteReader sentReader(std::span<const std::uint8_t>(sent).subspan(6));
  NetworkId sentId;
  sentId.Deserialize(sentReader);
  wire.ReadDelta(sentReader);
  EXPECT_EQ(heard->Position().x, wire.Position().x);
  EXPECT_EQ(heard->Position().y, wire.Position().y);
  EXPECT_EQ(heard->Position().z, wire.Position().z);
  EXPECT_EQ(heard->Rotation(), wire.Rotation());
  EXPECT_NEAR(heard->Position().x, 1024.5f, 0.125f);
  EXPECT_NEAR(heard->Position().y, -2048.25f, 0.125f);
  EXPECT_NEAR(heard->Position().z, 96.0f, 0.125f);
  EXPECT_NEAR(heard->Rotation(), 90.0f, 0.01f);
  // The mover is not sent its own change back.
  EXPECT_TRUE(std::none_of(a.endpoint->received.begin(), a.endpoint->received.end(), [&](const auto& r) {
    return r.data.size() > 5 && r.data[0] == static_cast<std::uint8_t>(RelayMessageCode::EcsDelta) &&
           Bytes(r.data.begin() + 5, r.data.end()) == body;
  }));
}

TEST_F(ComposedServer, PlayersWhoComeAndGoLeaveNoScopeCharacterOrEntryBehind) {
  struct Census {
    std::size_t players = 0, connected = 0, playerScopes = 0, characters = 0, entities = 0;
    bool operator==(const Census&) const = default;
  };
  const auto census = [this] {
    return onLoop([this] {
      Census c;
      c.players = world->State().Players().size();
      c.connected = world->State().ConnectedPlayers().size();
      world->Store().Query<PlayerScopeComponent>().ForEachEntity(
          [&](PlayerScopeComponent&, const Ecs::Entity&) { ++c.playerScopes; });
      world->Store().Query<MainCharacterComponent>().ForEachEntity(
          [&](MainCharacterComponent&, const Ecs::Entity&) { ++c.characters; });
      c.entities = static_cast<std::size_t>(world->Store().GetEntityStore().Count());
      return c;
    });
  };
  // The relay warns when an area's last player leaves it.
  logCheck.expect("Removing area " + kVale.ToString() + " from netContext (count 0)");
  // A hundred connections of one user in a few seconds are past what a user may open a minute, and
  // so are a hundred joins of an area it opens afresh each time (counted across its connections).
  stopServer();
  startServer({{"Server:MaxConnectionsPerUserPerMinute", "1000"},
               {"Server:MaxAreaJoinsPerMinute", "1000"},
               {"Server:MaxNewAreasPerMinute", "1000"}});
  const Census empty = census();
  EXPECT_EQ(empty.players + empty.playerScopes + empty.characters, 0u);
  Census afterFirst;
  // The same user comes back every time: connect, join the area, leave, reconnect.
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; ++i) {
    Client& c = joined(1);
    ASSERT_NE(c.id, PlayerId::Server) << "cycle " << i;
    if (i == 0) {
      const Census one = census();
      EXPECT_EQ(one.players, 1u);
      EXPECT_EQ(one.playerScopes, 1u);
      EXPECT_EQ(one.characters, 1u);
    }
    c.endpoint->manager.Stop(true);
    const PlayerId id = c.id;
    bool gone = false;
    for (int wait = 0; wait < 500 && !gone; ++wait) {
      gone = onLoop([this, id] { return world->State().Players().count(id) == 0; });
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(gone) << "cycle " << i << ": the server still lists the player";
    clients.clear();
    if (i == 0) {
      settle();
      afterFirst = census();
    }
  }
  settle();
  const Census after = census();
  EXPECT_EQ(after.players, empty.players);
  EXPECT_EQ(after.connected, empty.connected);
  EXPECT_EQ(after.playerScopes, empty.playerScopes);
  // The main character of each visit went with its player, after the disconnect save.
  EXPECT_EQ(after.characters, empty.characters);
  EXPECT_EQ(afterFirst.characters, empty.characters);
  EXPECT_EQ(after.entities, afterFirst.entities);
  // Every arrival saw the same global snapshot: no scope of an earlier visit haunts it.
  std::set<std::string> globalCounts;
  std::size_t globalSnapshots = 0;
  for (const auto& m : sink->messages()) {
    if (m.rfind("Sending global snapshot to ", 0) != 0) continue;
    ++globalSnapshots;
    globalCounts.insert(m.substr(m.rfind(' ') + 1));
  }
  EXPECT_EQ(globalSnapshots, static_cast<std::size_t>(kCycles));
  EXPECT_EQ(globalCounts.size(), 1u);
}

TEST_F(ComposedServer, AreasCellsAndPlayersComeBackFromTheirSavesAfterARestart) {
  logCheck.expect("Removing area " + kVale.ToString() + " from netContext (count 0)");
  const CellId cellName("3,-2", false);
  const FullCellId cell(kVale, cellName);
  const auto activate = [&](Client& c) {
    Core::ByteWriter w;
    const std::vector<CellId> cells{cellName};
    RelayMessages::WriteActiveCells(w, c.id, cells);
    c.send(w.release());
    for (int i = 0; i < 500; ++i) {
      if (onLoop([this, cell] { return world->State().Cells().count(cell) == 1; })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const auto waitGone = [&](PlayerId id) {
    for (int wait = 0; wait < 500; ++wait) {
      if (onLoop([this, id] { return world->State().Players().count(id) == 0; })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // A player drops an item into a cell; the server gives it a persistent id and holds a value.
  Client& a = joined(1);
  ASSERT_TRUE(activate(a));
  const auto [cellNetId, dropped] = onLoop([this, cell] {
    return std::pair(world->State().Cells().at(cell).NetId,
                     provider->getRequired<ServerCorvaleArchetypeRegistration>()->DroppedItem);
  });
  const NetworkId item(1, a.id);
  Core::ByteWriter create;
  create.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  cellNetId.Serialize(create);
  create.put<std::int32_t>(1);
  item.Serialize(create);
  create.put(dropped.Value);
  PutPlayerId(create, a.id);
  a.send(create.release());
  std::optional<Api::ECS::Values::PersistentId> itemId;
  for (int i = 0; i < 500 && !itemId; ++i) {
    itemId = onLoop([this, item]() -> std::optional<Api::ECS::Values::PersistentId> {
      std::optional<Api::ECS::Values::PersistentId> found;
      world->Store().Query<MetadataComponent, Api::ECS::Components::PersistentIdComponent, StackCountComponent>()
          .ForEachEntity([&](MetadataComponent& meta, Api::ECS::Components::PersistentIdComponent& id,
                             StackCountComponent& count, const Ecs::Entity&) {
            if (meta.NetId != item) return;
            count.Count(4);
            found = id.Value;
          });
      return found;
    });
    if (!itemId) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(itemId.has_value());

  // Clients report players 1 and 3 complete; player 2 never does and is not saved. Player 1 stays:
  // the shutdown save writes it and the item (which would leave with its owner's client).
  const auto complete = [this](PlayerId id) {
    onLoop([this, id] {
      world->Store().Query<PlayerSaveStateComponent, PlayerSaveStatusComponent>().ForEachEntity(
          [&](PlayerSaveStateComponent& state, PlayerSaveStatusComponent& status, const Ecs::Entity&) {
            if (state.Value16() == id.value()) status.Status(true);
          });
      return 0;
    });
  };
  const PlayerId aId = a.id;
  complete(aId);
  Client& b = joined(2);
  const PlayerId bId = b.id;
  b.endpoint->manager.Stop(true);
  ASSERT_TRUE(waitGone(bId));
  Client& c = joined(3);
  const PlayerId cId = c.id;
  complete(cId);
  c.endpoint->manager.Stop(true);
  ASSERT_TRUE(waitGone(cId));
  const auto skipped = [&] {
    int n = 0;
    for (const auto& e : sink->events()) n += e.messageTemplate == "Save of {Player} skipped: its state is not complete yet.";
    return n;
  };
  EXPECT_EQ(skipped(), 1);
  const fs::path players = logDir / "saves" / "players";
  const fs::path third = players / (Testing::userGuid(3).toString('N') + ".sav");
  for (int i = 0; i < 500 && !fs::exists(third); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(third));
  {
    std::ifstream in(third, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto entries = Persistence::SaveArchive::Read(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    const auto metadata = Persistence::SaveMetadata::FromJson(entries.Metadata);
    EXPECT_EQ(metadata.DisplayName, "player " + Testing::userGuid(3).toString('N'));
    // One version everywhere: the save records what the master server is told.
    EXPECT_EQ(metadata.AppVersion, Master::MasterServerReporter::ProductVersion());
    EXPECT_NE(metadata.AppVersion, "0.0.0");
  }
  EXPECT_FALSE(fs::exists(players / (Testing::userGuid(2).toString('N') + ".sav")));

  stopServer();
  EXPECT_TRUE(fs::exists(players / (Testing::userGuid(1).toString('N') + ".sav")));
  EXPECT_TRUE(fs::exists(logDir / "saves" / "world" / "areas" / "Vale.sav"));
  EXPECT_TRUE(fs::exists(logDir / "saves" / "world" / "cells" / "Vale" / "3%2C-2.sav"));
  startServer();

  // The user comes back to its restored player; the cell comes back with the item.
  Client& again = joined(1);
  const PlayerId againId = again.id;
  const auto restored = onLoop([this, againId] {
    std::vector<int> out{0, 0, 0};
    world->Store().Query<PlayerSaveStateComponent>().ForEachEntity(
        [&](PlayerSaveStateComponent& state, const Ecs::Entity&) {
          if (state.Value16() != againId.value()) return;
          ++out[0];
          out[1] += state.Value8() == 1;
          out[2] += !state.MaskA().isEmpty();
        });
    return out;
  });
  EXPECT_GE(restored[0], 2) << "player scope and main character";
  EXPECT_EQ(restored[1], restored[0]);
  EXPECT_GE(restored[2], 1);
  ASSERT_TRUE(activate(again));
  const auto back = onLoop([this, cell, id = *itemId] {
    std::vector<int> out{0, 0, 0};
    const Ecs::Entity scope = world->State().Cells().at(cell).Entity;
    world->Store().Query<Api::ECS::Components::PersistentIdComponent, StackCountComponent>().ForEachEntity(
        [&](Api::ECS::Components::PersistentIdComponent& pid, StackCountComponent& count, const Ecs::Entity& e) {
          if (pid.Value != id) return;
          ++out[0];
          out[1] = count.Count();
          InScopeComponent in{};
          out[2] = e.TryGetComponent(in) && in.Scope == scope;
        });
    return out;
  });
  EXPECT_EQ(back, (std::vector<int>{1, 4, 1}));
  if (back[0] == 0) {
    for (const auto& m : sink->messages())
      if (m.find("oad") != std::string::npos || m.find("ave") != std::string::npos || m.find("Cell") != std::string::npos) ADD_FAILURE() << m;
  }
}


namespace {

// The composition with a game module that lets an area or cell go when its last player leaves
// (this game keeps them), so that the relay deletes empty scopes and their saves are written then.
class ComposedServerLettingEmptyScopesGo : public ComposedServer {
 protected:
  void SetUp() override {
    adjustWorld = [](RelayWorldOptions& world) { world.KeepEmptyScopes = false; };
    ComposedServer::SetUp();
  }
  template <class F>
  bool waitUntil(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void sendCells(Client& c, std::vector<CellId> cells) {
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, c.id, cells);
    c.send(w.release());
  }
  // A save archive's metadata; none while the file is missing.
  static std::optional<Persistence::SaveMetadata> savedAt(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto entries = Persistence::SaveArchive::Read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return Persistence::SaveMetadata::FromJson(entries.Metadata);
  }
};

}  // namespace

// The cell's save is written when its last player deactivates it, with the item dropped there,
// and the area's when its last player leaves it: each before its scope and what it holds go.
TEST_F(ComposedServerLettingEmptyScopesGo, AnEmptiedCellAndAnEmptiedAreaAreSavedAsTheyGo) {
  logCheck.expect("Removing area " + kVale.ToString() + " from netContext (count 0)");
  const CellId cellName("3,-2", false);
  const FullCellId cell(kVale, cellName);
  const fs::path cellSave = logDir / "saves" / "world" / "cells" / "Vale" / "3%2C-2.sav";
  const fs::path areaSave = logDir / "saves" / "world" / "areas" / "Vale.sav";

  Client& a = joined(1);
  sendCells(a, {cellName});
  ASSERT_TRUE(waitUntil([&] { return onLoop([this, cell] { return world->State().Cells().count(cell) == 1; }); }));
  const auto [cellNetId, dropped] = onLoop([this, cell] {
    return std::pair(world->State().Cells().at(cell).NetId,
                     provider->getRequired<ServerCorvaleArchetypeRegistration>()->DroppedItem);
  });
  const NetworkId item(1, a.id);
  Core::ByteWriter create;
  create.put(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  cellNetId.Serialize(create);
  create.put<std::int32_t>(1);
  item.Serialize(create);
  create.put(dropped.Value);
  PutPlayerId(create, a.id);
  a.send(create.release());
  ASSERT_TRUE(waitUntil([&] {
    return onLoop([this, item] {
      bool persisted = false;
      world->Store().Query<MetadataComponent, Api::ECS::Components::PersistentIdComponent>().ForEachEntity(
          [&](MetadataComponent& meta, Api::ECS::Components::PersistentIdComponent&, const Ecs::Entity&) {
            persisted = persisted || meta.NetId == item;
          });
      return persisted;
    });
  }));
  EXPECT_FALSE(fs::exists(cellSave));

  sendCells(a, {});
  ASSERT_TRUE(waitUntil([&] { return onLoop([this, cell] { return world->State().Cells().count(cell) == 0; }); }));
  ASSERT_TRUE(waitUntil([&] { return savedAt(cellSave).has_value(); })) << "cell deleted save";
  EXPECT_EQ(savedAt(cellSave)->Layer, Api::ECS::Components::SaveLayer::Cell);
  EXPECT_GE(savedAt(cellSave)->EntityCount, 1) << "the dropped item";
  EXPECT_FALSE(fs::exists(areaSave));

  Core::ByteWriter leave;
  RelayMessages::WriteRequestArea(leave, a.id, std::nullopt);
  a.send(leave.release());
  ASSERT_TRUE(waitUntil([&] { return onLoop([this] { return world->State().Areas().count(kVale) == 0; }); }));
  ASSERT_TRUE(waitUntil([&] { return savedAt(areaSave).has_value(); })) << "area deleted save";
  EXPECT_EQ(savedAt(areaSave)->Layer, Api::ECS::Components::SaveLayer::Area);
  EXPECT_GE(savedAt(areaSave)->EntityCount, 1) << "the area's scope";
}


namespace {

namespace P = Halyard::Relay::Persistence;

// A save archive of `entities` for `partition`, written as the engine writes one.
void writeSave(P::Testing::PersistenceWorld& w, const std::vector<P::EntityToSave>& entities,
               const P::SavePartition& partition, Api::ECS::Components::SaveLayer layer, const fs::path& file) {
  const std::string content = w.write(entities, partition);
  P::SaveMetadata metadata;
  metadata.Format = SaveFormatId::Json;
  metadata.Layer = layer;
  metadata.DisplayName = "crafted";
  metadata.EntityCount = static_cast<std::int32_t>(entities.size());
  const P::Bytes archive =
      P::SaveArchive::Pack(P::SaveMetadata::ToJson(metadata), P::Testing::bytesOf(content), CompressionLevel::Fastest);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()),
                                              static_cast<std::streamsize>(archive.size()));
}

}  // namespace

// Saves the relay cannot use as they are: a cell save with two cell scopes, and a player save
// without its player scope. Everything either load made goes, with one error line each; the cell is
// seeded afresh and the player gets a new character from the templates.
TEST_F(ComposedServer, ACellSaveWithTwoScopesAndAPlayerSaveWithoutItsScopeAreDroppedAndStartFresh) {
  const CellId cellName("3,-2", false);
  const FullCellId cell(kVale, cellName);
  const P::PersistentId firstScope = P::Testing::pid(201), secondScope = P::Testing::pid(202),
                        cellItem = P::Testing::pid(203), character = P::Testing::pid(204);
  stopServer();
  {
    Ecs::EntitySchemaHolder::ResetForTesting();
    P::Testing::PersistenceWorld w;
    const Ecs::Entity area = w.areaScope("Vale");
    const Ecs::Entity a = w.cellScope(area, "3,-2", firstScope);
    const Ecs::Entity b = w.cellScope(area, "3,-2", secondScope);
    const Ecs::Entity item = w.entity(w.game.DroppedItem, a, cellItem);
    writeSave(w, w.toSave({a, b, item}), P::SavePartition::ForCell(cell), Api::ECS::Components::SaveLayer::Cell,
              logDir / "saves" / "world" / "cells" / "Vale" / "3%2C-2.sav");
    // The main character alone, owned by player 1 of an earlier run.
    const Ecs::Entity main = w.entity(w.game.MainCharacter, std::nullopt, character);
    main.GetComponent<PlayerSaveStateComponent>().Value16(1);
    writeSave(w, w.toSave({main}), P::SavePartition::ForPlayer(PlayerId(1)), Api::ECS::Components::SaveLayer::Player,
              logDir / "saves" / "players" / (Testing::userGuid(1).toString('N') + ".sav"));
  }
  logCheck.expect("does not hold exactly one scope entity; seeding it again.");
  logCheck.expect("does not hold exactly one player scope; creating a new player.");
  logCheck.expect("Removing area " + kVale.ToString() + " from netContext (count 0)");
  startServer();

  Client& a = joined(1);
  const PlayerId aId = a.id;
  Core::ByteWriter w;
  RelayMessages::WriteActiveCells(w, a.id, std::vector<CellId>{cellName});
  a.send(w.release());
  bool active = false;
  for (int i = 0; i < 500 && !active; ++i) {
    active = onLoop([this, cell] { return world->State().Cells().count(cell) == 1; });
    if (!active) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(active);
  struct Found {
    int crafted = 0, cellScopes = 0, mainCharacters = 0;
    bool cellIsLive = false;
  };
  const Found found = onLoop([&] {
    Found f;
    world->Store().Query<Api::ECS::Components::PersistentIdComponent>().ForEachEntity(
        [&](Api::ECS::Components::PersistentIdComponent& id, const Ecs::Entity&) {
          f.crafted += id.Value == firstScope || id.Value == secondScope || id.Value == cellItem || id.Value == character;
        });
    world->Store().Query<CellScopeComponent>().ForEachEntity([&](CellScopeComponent& scope, const Ecs::Entity&) {
      f.cellScopes += scope.Cell() == cell;
    });
    world->Store().Query<MainCharacterComponent>().ForEachEntity([&](MainCharacterComponent& main, const Ecs::Entity&) {
      f.mainCharacters += main.PlayerId() == aId;
    });
    f.cellIsLive = world->State().Cells().at(cell).Entity.IsAlive();
    return f;
  });
  EXPECT_EQ(found.crafted, 0);
  EXPECT_EQ(found.cellScopes, 1);
  EXPECT_TRUE(found.cellIsLive);
  EXPECT_EQ(found.mainCharacters, 1);
  const auto count = [&](const std::string& messageTemplate) {
    int n = 0;
    for (const auto& e : sink->events()) n += e.messageTemplate == messageTemplate;
    return n;
  };
  EXPECT_EQ(count("{Slot} does not hold exactly one scope entity; seeding it again."), 1);
  EXPECT_EQ(count("Save of {Player} does not hold exactly one player scope; creating a new player."), 1);
}

// The shutdown save goes through the loop while the loop lives; a loop that does not serve its
// queue within the limit (60,000 ms in the program, shortened here) fails the save with one line.
// The autosave in slices: begun when due and carried on by the root group's updates until the world
// is saved; one falling due meanwhile is skipped, and a save of everything (the shutdown's)
// replaces one under way.
TEST_F(ComposedServer, AnAutosaveGoesOnAcrossLoopStepsAndASaveOfEverythingReplacesIt) {
  Client& player = joined(1);
  const auto synchronizer = provider->getRequired<P::SaveSynchronizer>();
  const auto count = [this](const std::string& text) {
    int n = 0;
    for (const auto& e : sink->events()) n += e.messageTemplate == text;
    return n;
  };
  const int savesBefore = count("Saved {Entities} entities to {Slots} slots.");
  const auto [began, replaced] = onLoop([synchronizer] {
    synchronizer->BeginAutosave();
    const bool inProgress = synchronizer->AutosaveInProgress();
    synchronizer->BeginAutosave();
    synchronizer->SaveAll("shutdown");
    return std::pair(inProgress, !synchronizer->AutosaveInProgress());
  });
  EXPECT_TRUE(began);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(count("Autosave skipped: the previous one is still being saved."), 1);
  EXPECT_EQ(count("Saved {Entities} entities to {Slots} slots."), savesBefore + 1);
  // Begun on the loop and left to it: its own updates finish the save.
  onLoop([synchronizer] {
    synchronizer->BeginAutosave();
    return 0;
  });
  bool finished = false;
  for (int i = 0; i < 1000 && !finished; ++i) {
    finished = !onLoop([synchronizer] { return synchronizer->AutosaveInProgress(); });
    if (!finished) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(count("Saved {Entities} entities to {Slots} slots."), savesBefore + 2);
  const fs::path global = logDir / "saves" / "world" / "global.sav";
  std::string shownAs;
  for (int i = 0; i < 1000 && shownAs != "autosave"; ++i) {
    std::ifstream in(global, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const auto entries = Persistence::SaveArchive::Read(
          std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
      shownAs = Persistence::SaveMetadata::FromJson(entries.Metadata).DisplayName.value_or("");
    } catch (const std::exception&) {
    }
    if (shownAs != "autosave") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(shownAs, "autosave");
  // The player leaves while the relay runs: its entities go with it, not with the store.
  const PlayerId id = player.id;
  player.endpoint->manager.Stop(true);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = onLoop([this, id] { return world->State().Players().count(id) == 0; });
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ComposedServer, AShutdownSaveTheLiveLoopDoesNotServeInTimeFailsWithOneLine) {
  EXPECT_EQ(P::SaveSynchronizer::ShutdownTimeoutMs, 60'000);
  auto captured = std::make_shared<Core::TestLogSink>();
  const Core::Logger logger =
      Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(captured).createLogger();
  auto synchronizer = std::make_shared<P::SaveSynchronizer>(
      *world, provider->getRequired<P::ISaveService>(), *provider->getRequired<SaveOptions>(),
      provider->getRequired<P::PlayerEntityManager>(), provider->getRequired<P::ISaveTimeProvider>(),
      P::RelayLoopProbe{[] { return true; }, nullptr}, logger, logger, 200ms);
  // The loop is busy with an action of ours until it is released.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::thread busy([this, entered, released] {
    world->UpdateLoop().Scheduler().RunSynchronously(30'000, [entered, released](Ecs::CommandBuffer*) {
      entered->set_value();
      released.wait();
      return 0;
    });
  });
  entered->get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  synchronizer->SaveOnShutdown();
  const auto waited = std::chrono::steady_clock::now() - started;
  // Gone before the loop may run the queued save: that save then finds nothing to do.
  synchronizer.reset();
  release->set_value();
  busy.join();
  EXPECT_GE(waited, 200ms);
  std::vector<std::string> lines;
  for (const auto& e : captured->events())
    if (e.level >= Core::LogLevel::Warning) lines.push_back(e.messageTemplate + (e.exception ? " | " + *e.exception : ""));
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Shutdown save failed. | ")) << lines[0];
  EXPECT_NE(lines[0].find("Timed out after 200 ms"), std::string::npos) << lines[0];
  // The program's own shutdown save still runs at the fixture's stop, on a loop that serves again.
  settle();
}

// The shutdown save is the synchroniser's last work under the host's deadline: with the host's
// time-out far below the save's own limit (60,000 ms) and a loop that does not serve it, the stop
// ends at the host's time-out and names the synchroniser, and the save fails with one line.
TEST_F(ComposedServer, TheShutdownSaveEndsWithinTheHostsTimeOutAndIsNamedWhenLate) {
  auto captured = std::make_shared<Core::TestLogSink>();
  const Core::Logger logger =
      Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(captured).createLogger();
  SaveOptions options = *provider->getRequired<SaveOptions>();
  options.AutosaveInterval = {};
  auto synchronizer = std::make_shared<P::SaveSynchronizer>(
      *world, provider->getRequired<P::ISaveService>(), options, provider->getRequired<P::PlayerEntityManager>(),
      provider->getRequired<P::ISaveTimeProvider>(), P::RelayLoopProbe{[] { return true; }, nullptr}, logger, logger);
  Core::Hosting::ServiceCollection services;
  services.addHostedService<P::SaveSynchronizer>([synchronizer](Core::Hosting::ServiceProvider&) { return synchronizer; });
  Core::Hosting::Host saving(std::make_shared<Core::Hosting::ServiceProvider>(std::move(services)), logger,
                             Core::Hosting::HostOptions{300ms});
  saving.start();
  // The loop is busy with an action of ours until it is released (a ceiling far past the time-out).
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::thread busy([this, entered, released] {
    world->UpdateLoop().Scheduler().RunSynchronously(30'000, [entered, released](Ecs::CommandBuffer*) {
      entered->set_value();
      released.wait_for(20s);
      return 0;
    });
  });
  entered->get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  saving.stop();
  const auto waited = std::chrono::steady_clock::now() - started;
  release->set_value();
  busy.join();
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(saving.stopOverruns(), std::vector<std::string>{"SaveSynchronizer"});
  std::vector<std::string> failures;
  for (const auto& e : captured->events())
    if (e.messageTemplate == "Shutdown save failed.") failures.push_back(e.exception.value_or(""));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Timed out after"), std::string::npos) << failures[0];
  settle();
}

// The save manager's queue as each save is handed to it.
class QueueDepthRecorder final : public P::ISaveManager {
 public:
  explicit QueueDepthRecorder(std::shared_ptr<P::ISaveManager> inner) : inner_(std::move(inner)) {}
  void EnqueueWrite(P::SnapshotPtr snapshot) override {
    inner_->EnqueueWrite(std::move(snapshot));
    const std::size_t depth = inner_->QueuedJobs();
    std::size_t seen = deepest.load();
    while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
    }
  }
  void EnqueuePromoteBackup(const P::SaveSlot& slot) override { inner_->EnqueuePromoteBackup(slot); }
  P::SnapshotPtr Read(P::SaveSource source, const P::SaveSlot& slot) override { return inner_->Read(source, slot); }
  std::vector<P::SaveSlot> List() override { return inner_->List(); }
  std::size_t QueuedJobs() const override { return inner_->QueuedJobs(); }
  bool WaitQueuedBelow(std::size_t count, std::chrono::milliseconds limit) override {
    return inner_->WaitQueuedBelow(count, limit);
  }
  std::atomic<std::size_t> deepest{0};

 private:
  std::shared_ptr<P::ISaveManager> inner_;
};

// The shutdown save of a world of many cells goes in steps that wait for the writer: the saves it
// has queued and not yet written stay at what a step waits for, not the world, and every cell
// still reaches its file as the shutdown's.
TEST_F(ComposedServer, AShutdownSaveOfManyCellsQueuesNoMoreThanTheWriterHasYetToTake) {
  joined(1);
  constexpr int kCells = 400;
  onLoop([this] {
    for (int i = 0; i < kCells; ++i) world->State().CreateCellScopeEntity({kVale, CellId("c" + std::to_string(i), false)});
    return 0;
  });
  auto recorder = std::make_shared<QueueDepthRecorder>(provider->getRequired<P::ISaveManager>());
  const auto jobs = provider->getRequired<P::SavableComponentJobRegistry>();
  const auto resolver = provider->getRequired<P::ISavePartitionResolver>();
  const auto options = provider->getRequired<SaveOptions>();
  auto service = std::make_shared<P::SaveService>(
      P::SaveService::Services{world->Store(), world->Entities(), *jobs, *resolver}, recorder,
      provider->getRequired<P::SaveFormatRegistry>(), *options, provider->getRequired<P::ISaveTimeProvider>(),
      logging.Root.forContext("SaveService"));
  auto synchronizer = std::make_shared<P::SaveSynchronizer>(
      *world, service, *options, provider->getRequired<P::PlayerEntityManager>(),
      provider->getRequired<P::ISaveTimeProvider>(), P::RelayLoopProbe{[] { return true; }, nullptr},
      logging.Root.forContext("SaveSynchronizer"), logging.Root.forContext("AutosaveSystem"));
  onLoop([synchronizer] {
    synchronizer->OnWorldEntityCreated();  // this one's world is ready
    return 0;
  });
  const auto count = [this](const std::string& text) {
    int n = 0;
    for (const auto& e : sink->events()) n += e.messageTemplate == text;
    return n;
  };
  const int before = count("Saved world and players on shutdown.");
  synchronizer->SaveOnShutdown();
  EXPECT_EQ(count("Saved world and players on shutdown."), before + 1);
  EXPECT_LE(recorder->deepest.load(), P::SaveService::kMaxQueuedWrites);
  // Written as the shutdown's, the last cell too.
  const fs::path last = logDir / "saves/world/cells/Vale" / ("c" + std::to_string(kCells - 1) + ".sav");
  std::string shownAs;
  for (int i = 0; i < 3000 && shownAs != "shutdown"; ++i) {
    std::ifstream in(last, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const auto entries = Persistence::SaveArchive::Read(
          std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
      shownAs = Persistence::SaveMetadata::FromJson(entries.Metadata).DisplayName.value_or("");
    } catch (const std::exception&) {
    }
    if (shownAs != "shutdown") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(shownAs, "shutdown");
}

// The relay core's ticket store and peer table take the plain logger service: their lines carry
// the relay's category, "RelayServer", like every service that asks for a plain logger.
TEST(RelayCoreLogging, TheTicketStoreAndThePeerTableLogUnderTheRelaysCategory) {
  const fs::path base = fs::temp_directory_path() / ("hly-core-logging-" + Core::Guid::newGuid().toString());
  auto sink = std::make_shared<Core::TestLogSink>();
  ServerCompositionOptions options;
  options.logging.baseDirectory = base;
  options.logging.console = nullptr;
  options.logging.extra = sink;
  options.logging.minimumLevel = Core::LogLevel::Debug;
  Core::Hosting::ServiceCollection services;
  ServerLogging logging = ConfigurationExtensions::ConfigureOpenTelemetry(services, Core::Hosting::Configuration(),
                                                                          options.logging);
  ConfigureRelayCore(services, options);
  {
    Core::Hosting::ServiceProvider provider(std::move(services));
    provider.getRequired<IConnectionTicketStore>()->Issue(Testing::userGuid(1));
    provider.getRequired<PeerManager>()->HandlePeerDisconnected(41);
  }
  logging.FlushAndClose();
  std::vector<std::string> seen;
  for (const auto& e : sink->events())
    if (e.messageTemplate.find("connection ticket") != std::string::npos || e.messageTemplate.starts_with("Peer "))
      seen.push_back(e.sourceContext().value_or("(none)") + ": " + e.messageTemplate);
  EXPECT_EQ(seen, (std::vector<std::string>{"RelayServer: Issued connection ticket for user {UserGuid}",
                                             "RelayServer: Peer {Id} disconnected before handshake completed",
                                             "RelayServer: Peer {PlayerId} disconnected, but no associated UserId found"}));
  std::error_code ec;
  fs::remove_all(base, ec);
}
