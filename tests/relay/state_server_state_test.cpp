/*
 * Checks how the server state turns relay events into entity, scope and area changes.
 * RecordingRelay and FakeFactory stand in for the transport and the entity maker, and
 * ServerStateFixture wires them to a real ServerState. A test raises relay events, which only
 * queue steps, then calls runQueued to run them and compares records such as the state's own
 * events in log, the factory's calls, and what the relay was asked to send or kick. Entity ids
 * count up from 10 in creation order, so expected ids depend on the order of the raised events.
 */
#include <gtest/gtest.h>

#include <deque>

#include "native/errors.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/interned_strings.hpp"
#include "tests/relay/test_areas.hpp"

using namespace Halyard;
using namespace Halyard::Relay;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Api::Idents::CellId;

struct NoContext final : IRelayServerNetworkThreadContext {};

// Records what the server state sends instead of sending it.
class RecordingRelay final : public IRelayServer {
 public:
  // Owns copies of the recipients and the bytes, because the spans passed in are only borrowed for
  // the call.
  struct Sent {
    std::vector<PlayerId> to;
    Bytes bytes;
  };
  void SendToOne(PlayerId player, std::span<const std::uint8_t> m, DeliveryMethod) override {
    sent.push_back({{player}, {m.begin(), m.end()}});
  }
  void SendToAll(std::span<const PlayerId> players, std::span<const std::uint8_t> m, DeliveryMethod) override {
    sent.push_back({{players.begin(), players.end()}, {m.begin(), m.end()}});
  }
  void SendToAllExcept(std::span<const PlayerId> players, PlayerId except, std::span<const std::uint8_t> m,
                       DeliveryMethod) override {
    Sent s{{}, {m.begin(), m.end()}};
    for (PlayerId p : players)
      if (p != except) s.to.push_back(p);
    sent.push_back(std::move(s));
  }
  void RecordEgress(std::span<const std::uint8_t>, std::int32_t) override {}
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod) const override { return std::nullopt; }
  WireCounters ReadWireCounters() const override { return {}; }
  void KickPlayer(const Core::Guid& user, DisconnectedReason reason) override { kicked.emplace_back(user, reason); }
  void AddServerRpcMessageHandler(RelayMessageCode, ServerRpcHandlerRef) override {}
  void RemoveServerRpcMessageHandler(RelayMessageCode, const ServerRpcHandlerRef&) override {}
  std::uint64_t AddMessageHandler(RelayMessageCode, RelayMessageHandler) override { return 0; }
  bool RemoveMessageHandler(RelayMessageCode, std::uint64_t) override { return false; }

  std::vector<Sent> sent;
  std::vector<std::pair<Core::Guid, DisconnectedReason>> kicked;
};

// Entities are plain handles numbered in creation order; the factory logs what it was asked.
class FakeFactory final : public IScopeEntityFactory {
 public:
  ArchetypeId PlayerArchetype() const override { return ArchetypeId(1); }
  Ecs::Entity ServerScope() override { return Ecs::Entity(nullptr, 1, 1); }
  std::vector<CreatedPlayerEntity> CreatePlayerEntities(const PlayerConnectContext& c) override {
    // Logged before the refusal check, so a refused attempt still shows up in calls. The throw
    // comes before next(), so it uses up no entity ids.
    calls.push_back("entities " + std::to_string(c.Player.value()));
    if (refuse) throw PlayerAdmissionRefusedException("save busy");
    // Braced initialisers run left to right, so the first player gets 10 and 11. The second entity
    // has the player archetype 1, and it is the one the state reports as the player's scope.
    return {{next(), ArchetypeId(5)}, {next(), ArchetypeId(1)}};
  }
  NetworkId SetPlayerScope(const Ecs::Entity&, PlayerId player) override { return NetworkId(player.value(), {}); }
  ProvidedScope ProvideArea(const AreaId& area) override {
    calls.push_back("provide " + area.ToString());
    // Every area gets network id 1 and every cell gets 2, so the tests tell scopes apart by
    // entity, not by network id.
    return {next(), NetworkId(1, {})};
  }
  ProvidedScope ProvideCell(const Ecs::Entity&, const FullCellId& cell) override {
    calls.push_back("provide " + cell.Cell.ToString());
    return {next(), NetworkId(2, {})};
  }
  bool KeepWhenEmpty(const Ecs::Entity&) const override { return false; }
  void DeleteScope(const Ecs::Entity& scope) override { calls.push_back("delete " + std::to_string(scope.Id)); }

  Ecs::Entity next() { return Ecs::Entity(nullptr, nextId++, 1); }
  int nextId = 10;
  bool refuse = false;
  std::vector<std::string> calls;
};

class ServerStateFixture : public ::testing::Test {
 protected:
  // interned is declared before binding, so it exists when its address is taken and is destroyed
  // after the binding.
  ServerStateFixture() : binding(&interned) {}

  // Builds the state over the recording fakes and turns its events into lines of log. The executor
  // passed in only appends to queued, which is how a test controls when the steps run. Call it
  // before raising relay events, since without a state nothing here is subscribed to them.
  ServerState& make(bool keepEmpty = false) {
    state = std::make_unique<ServerState>(
        relay, [this](Core::UniqueFunction<void()> f) { queued.push_back(std::move(f)); }, factory, interned, keepEmpty,
        logger);
    auto note = [this](std::string s) { log.push_back(std::move(s)); };
    auto p = [](PlayerId id) { return std::to_string(id.value()); };
    state->OnPlayerEntityCreated.Subscribe([=](const Ecs::Entity& e, const PlayerConnectContext& c) {
      note("entity " + std::to_string(e.Id) + " of " + p(c.Player));
    });
    state->OnPlayerConnected.Subscribe([=](PlayerId id, const Ecs::Entity& e) {
      note("connected " + p(id) + " scope " + std::to_string(e.Id));
    });
    state->OnPlayerDisconnected.Subscribe([=](PlayerId id, const Ecs::Entity&, DisconnectReason) { note("disconnected " + p(id)); });
    state->OnAreaCreated.Subscribe([=](const Ecs::Entity&, const AreaId& a) { note("area created " + a.ToString()); });
    state->OnAreaDeleted.Subscribe([=](const Ecs::Entity&, const AreaId& a) { note("area deleted " + a.ToString()); });
    state->OnPlayerJoinedArea.Subscribe([=](PlayerId id, const AreaId&) { note("joined " + p(id)); });
    state->OnPlayerLeavingArea.Subscribe([=, this](PlayerId id, const AreaId& a) {
      // The count is read while the event runs, so the line shows whether the leaving player is
      // still listed.
      note("leaving " + p(id) + " listed " + std::to_string(state->AreaPlayers(a).size()));
    });
    state->OnPlayerLeftArea.Subscribe([=](PlayerId id, const AreaId&) { note("left " + p(id)); });
    state->OnCellCreated.Subscribe([=](const Ecs::Entity&, const FullCellId& c) { note("cell created " + c.Cell.ToString()); });
    state->OnCellDeleted.Subscribe([=](const Ecs::Entity&, const FullCellId& c) { note("cell deleted " + c.Cell.ToString()); });
    state->OnPlayerActivatedCell.Subscribe([=](PlayerId id, const FullCellId& c) {
      note("activated " + p(id) + " " + c.Cell.ToString());
    });
    state->OnPlayerDeactivatedCell.Subscribe([=](PlayerId id, const FullCellId& c) {
      note("deactivated " + p(id) + " " + c.Cell.ToString());
    });
    return *state;
  }

  // What the relay raises on the transport's thread, then the loop thread's pending-action step.
  void connect(std::uint16_t id) { relay.OnPlayerConnected.Raise(ctx, PlayerId(id), Core::Guid()); }
  void join(std::uint16_t id, const AreaId& a) { relay.OnPlayerJoinedArea.Raise(ctx, PlayerId(id), a); }
  void leave(std::uint16_t id, const AreaId& a) { relay.OnPlayerLeftArea.Raise(ctx, PlayerId(id), a); }
  void cells(std::uint16_t id, std::vector<CellId> before, std::vector<CellId> after) {
    // The spans point at this function's parameters, which are gone when the queued step runs, so
    // the state must copy the cells while handling the event.
    relay.OnActiveCellsChanged.Raise(ctx, PlayerId(id), std::span<const CellId>(before), std::span<const CellId>(after));
  }
  void disconnect(std::uint16_t id) {
    relay.OnPlayerDisconnected.Raise(ctx, PlayerId(id), Core::Guid(), DisconnectReason::RemoteConnectionClose);
  }
  void runQueued() {
    // Each step is moved out and popped before it runs, so a step may queue more without
    // disturbing the deque. The loop runs those too, behind the ones already waiting.
    while (!queued.empty()) {
      auto f = std::move(queued.front());
      queued.pop_front();
      f();
    }
  }

  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = Core::LoggerConfiguration().writeTo(sink).createLogger();
  ServerInternedStringIndex interned{ServerInternedStringIndex::ServerCapacity};
  InternedStringIndexBinding binding;
  NoContext ctx;
  RecordingRelay relay;
  FakeFactory factory;
  std::deque<Core::UniqueFunction<void()>> queued;
  std::vector<std::string> log;
  // Declared last and so destroyed first, while the relay, factory and string index it was built
  // on still exist.
  std::unique_ptr<ServerState> state;
};

using ::Halyard::Relay::Testing::kHarbor;
const CellId kC1("c1", false), kC2("c2", false), kC3("c3", false);

}  // namespace

// Ids run 10 and 11 for player 1, 12 and 13 for player 2, 14 for the area, 15 for c1 and 16 for
// c2. Player 1's exit therefore deletes 15, a cell nobody else had active, and 11, its own scope;
// c2 stays because player 2 still has it active.
TEST_F(ServerStateFixture, RelayEventsBecomeLoopStepsInRaisingOrder) {
  make();
  connect(1);
  connect(2);
  join(1, kHarbor);
  join(2, kHarbor);
  cells(1, {}, {kC1, kC2});
  cells(2, {}, {kC2});
  // A disconnecting player: its cells, its leave, then the disconnect.
  cells(1, {kC1, kC2}, {});
  leave(1, kHarbor);
  disconnect(1);
  EXPECT_TRUE(log.empty()) << "handlers only schedule";
  runQueued();
  // The leaving event comes before the removal, so the area still lists two players. Player 2
  // activating c2 creates nothing, as player 1 already brought that cell into being.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "entity 10 of 1", "entity 11 of 1", "connected 1 scope 11",
                     "entity 12 of 2", "entity 13 of 2", "connected 2 scope 13",
                     "area created AreaId[Harbor]", "joined 1", "joined 2",
                     "cell created CellId[c1]", "activated 1 CellId[c1]", "cell created CellId[c2]", "activated 1 CellId[c2]",
                     "activated 2 CellId[c2]",
                     "deactivated 1 CellId[c1]", "cell deleted CellId[c1]", "deactivated 1 CellId[c2]",
                     "leaving 1 listed 2", "left 1",
                     "disconnected 1"}));
  EXPECT_EQ(factory.calls, (std::vector<std::string>{"entities 1", "entities 2", "provide AreaId[Harbor]",
                                                     "provide CellId[c1]", "provide CellId[c2]", "delete 15", "delete 11"}));
  EXPECT_EQ(std::vector<PlayerId>(state->ConnectedPlayers().begin(), state->ConnectedPlayers().end()),
            std::vector<PlayerId>{PlayerId(2)});
  EXPECT_EQ(state->AreaPlayers(kHarbor).size(), 1u);
  EXPECT_THROW(state->PlayerScope(PlayerId(1)), KeyNotFoundException);

  // The last player leaves: the area goes, announced before it is unregistered.
  log.clear();
  leave(2, kHarbor);
  runQueued();
  EXPECT_EQ(log, (std::vector<std::string>{"leaving 2 listed 1", "left 2", "area deleted AreaId[Harbor]"}));
  EXPECT_TRUE(state->AreaOrder().empty());
}

TEST_F(ServerStateFixture, CellChangesActivateBeforeTheyDeactivate) {
  make();
  connect(1);
  cells(1, {}, {kC1});  // not in an area yet
  join(1, kHarbor);
  cells(1, {}, {kC1, kC2});
  // c1 is deactivated and, with no player left on it, deleted. c2 gives no event. c3 is announced
  // as deactivated but has no scope to delete.
  cells(1, {kC1, kC2, kC3}, {kC2});  // c3 never had an entry; c2 is in both
  runQueued();
  EXPECT_TRUE(sink->count() == 1 &&
              sink->messages()[0] == "Player PlayerId[1] changed active cells but is not in any area, ignoring");
  // The connect and the join account for the first five lines of log; the ignored cell change adds
  // none.
  const std::vector<std::string> tail(log.end() - 7, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"cell created CellId[c1]", "activated 1 CellId[c1]", "cell created CellId[c2]",
                                            "activated 1 CellId[c2]", "deactivated 1 CellId[c1]",
                                            "cell deleted CellId[c1]", "deactivated 1 CellId[c3]"}))
      << ::testing::PrintToString(log);
  // c2 is still active and has its scope, so asking for a second one must throw.
  EXPECT_THROW(state->CreateCellScopeEntity(FullCellId(kHarbor, kC2)), InvalidOperationException);
}

TEST_F(ServerStateFixture, KeptScopesAndLiveReconnectsCreateNothing) {
  // With keepEmpty on, the empty area outlives the leave, and the second join reuses it.
  make(true);
  connect(1);
  join(1, kHarbor);
  leave(1, kHarbor);
  join(1, kHarbor);
  connect(1);  // its entry is still there
  runQueued();
  EXPECT_EQ(std::count(log.begin(), log.end(), "area created AreaId[Harbor]"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "area deleted AreaId[Harbor]"), 0);
  // A live reconnect raises the connected event again with the old scope 11, though the factory
  // was asked for entities just once.
  EXPECT_EQ(log.back(), "connected 1 scope 11");
  EXPECT_EQ(std::count(factory.calls.begin(), factory.calls.end(), "entities 1"), 1);
  EXPECT_EQ(sink->messages().back(), "PlayerId[1] reconnected while its session is live; keeping its entities.");
}

TEST_F(ServerStateFixture, NewInternedStringsReachEveryoneBeforeThePacketsThatUseThem) {
  make();
  std::uint32_t id = 0;
  // Iron is interned while nobody is connected, so it can reach player 1 only through the table
  // sent on connecting.
  ASSERT_TRUE(interned.TryGetIdForWrite(NativeString256("Iron", false), id));
  connect(1);
  runQueued();
  // The newcomer gets the whole table; nobody else was connected for the flush.
  ASSERT_FALSE(relay.sent.empty());
  EXPECT_EQ(relay.sent.back().to, std::vector<PlayerId>{PlayerId(1)});
  EXPECT_EQ(relay.sent.back().bytes[0], 243);

  relay.sent.clear();
  ASSERT_TRUE(interned.TryGetIdForWrite(NativeString256("Steel", false), id));
  const Bytes packet = {250, 1, 2};
  // Player 7 is unknown, so there is nobody to exclude and the packet goes to all. Steel is still
  // pending, so the string message must go out first; in the other order a packet could carry an
  // id its receiver cannot resolve yet.
  state->SendToGlobalOthers(PlayerId(7), packet, DeliveryMethod::ReliableOrdered);
  ASSERT_EQ(relay.sent.size(), 2u);
  EXPECT_EQ(relay.sent[0].bytes[0], 243);
  EXPECT_EQ(relay.sent[0].to, std::vector<PlayerId>{PlayerId(1)});
  EXPECT_EQ(relay.sent[1].bytes, packet);
  EXPECT_EQ(sink->messages().back(), "Peer ID not found for PlayerId[7], sending to all");
  // Nothing new: no second flush.
  state->FlushInternedStrings();
  EXPECT_EQ(relay.sent.size(), 2u);
}

TEST_F(ServerStateFixture, ScopesAreFoundByTheirEntityInSendOrderAndForgottenWhenDropped) {
  make();
  connect(1);
  connect(2);
  join(1, kHarbor);
  cells(1, {}, {kC1, kC2, kC3});
  // Of the eight entities 10 to 17, three remain scopes: 11 for player 1, 14 for the area and 17
  // for c3. Ids 10 and 12 are not scopes, 15 and 16 go with their cells and 13 goes with player 2.
  cells(1, {kC1, kC2, kC3}, {kC3});  // c1 and c2 are dropped
  disconnect(2);
  runQueued();
  const auto describe = [](const std::optional<OrderedSendContext>& found) -> std::string {
    if (!found) return "none";
    const SendContext& c = found->Context;
    return (c.Player ? c.Player->ToString() : c.Area ? c.Area->ToString() : c.Cell ? c.Cell->ToString() : "global") +
           " #" + std::to_string(c.Scope->Id);
  };
  // Every entity the factory handed out: the index answers as a walk of the lists does, and orders
  // as the walk does.
  std::vector<std::pair<std::uint64_t, std::string>> indexed, walked;
  for (int id = 10; id < factory.nextId; ++id) {
    const Ecs::Entity e(nullptr, id, 1);
    const auto fromIndex = state->ContextOfScope(e);
    // The qualified name bypasses virtual dispatch and runs the base version, which walks the
    // lists and serves as the reference.
    const auto fromLists = state->IReplicationRelay::ContextOfScope(e);
    EXPECT_EQ(describe(fromIndex), describe(fromLists)) << id;
    if (fromIndex) indexed.emplace_back(fromIndex->Order, describe(fromIndex));
    if (fromLists) walked.emplace_back(fromLists->Order, describe(fromLists));
    // A later entity under the same id is another scope.
    EXPECT_FALSE(state->ContextOfScope(Ecs::Entity(nullptr, id, 2)));
  }
  // Sorting is by Order, but only the descriptions are compared: the two lookups may number scopes
  // differently as long as the sequence agrees.
  std::sort(indexed.begin(), indexed.end());
  std::sort(walked.begin(), walked.end());
  ASSERT_EQ(indexed.size(), 3u);  // player 1, the area, cell c3
  for (std::size_t i = 0; i < indexed.size(); ++i) EXPECT_EQ(indexed[i].second, walked[i].second);
}

// A player whose entities cannot be made now (its save exists but cannot be read) is refused: kicked
// with no entities, no scope and no connect event, and what the relay still reports of it is ignored.
TEST_F(ServerStateFixture, AnAdmissionRefusedWhileMakingEntitiesKicksThePlayerAndLeavesNoTrace) {
  make();
  factory.refuse = true;
  connect(3);
  runQueued();
  ASSERT_EQ(relay.kicked.size(), 1u);
  EXPECT_EQ(relay.kicked[0].second, DisconnectedReason::Unknown);
  EXPECT_FALSE(state->HasPlayer(PlayerId(3)));
  EXPECT_TRUE(state->ConnectedPlayers().empty());
  // The relay still reports a join and a disconnect for the refused player. Neither may provide an
  // area or raise an event, so log stays empty and calls holds just the one attempt.
  join(3, AreaId("a", false));
  disconnect(3);
  runQueued();
  // log.front() is evaluated only if the expectation fails, which is when log has an entry.
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(factory.calls, std::vector<std::string>{"entities 3"});
  // The next connection of that player is made as usual.
  factory.refuse = false;
  connect(3);
  runQueued();
  EXPECT_TRUE(state->HasPlayer(PlayerId(3)));
}
