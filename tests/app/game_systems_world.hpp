// The game systems' test world: the game's schema, a store with cell scopes built by hand, a fake
// server state that captures every message sent, an injectable clock, and the system group driven
// through its root like the relay loop does.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/app/module/corvale_component_registration.hpp"
#include "server/app/systems/corvale_cell_handoff_system.hpp"
#include "server/app/systems/corvale_server_system.hpp"
#include "server/app/systems/corvale_server_systems_registrar.hpp"
#include "server/game/components/corvale_indexes.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/game/defs/corvale_ids.hpp"
#include "server/game/defs/tags.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "tests/replication/test_schema.hpp"

namespace Halyard::Relay::AppTest {

using namespace Common::Corvale::ECS::Components;
using namespace Common::Corvale::ECS::Values;
using Common::Corvale::ECS::Tags::CorvaleCellHandoffTag;
using Common::Corvale::ECS::Tags::LoadDoorTraversalTag;
using Bytes = std::vector<std::uint8_t>;
using Api::Idents::CellId;

// The area, cell and player scopes are registered as indexed components, the deletion component as
// a plain one. useGameSchema lists this registration ahead of the game's own.
class ScopeComponentsIntoAll final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

// Must run before a store is built; GameWorld does this through its first member, schemaFirst.
inline void useGameSchema() { Testing::useSchemaOf<ScopeComponentsIntoAll, CorvaleComponentRegistration>(); }

// flushesBefore is the number of FlushInternedStrings calls seen when the message was sent, so a
// test can check that a flush came first: after flush, send, send, flush, send the three messages
// hold 1, 1 and 2.
struct SentMessage {
  std::uint16_t player;
  Bytes bytes;
  int flushesBefore;
};

// Tests fill the public containers directly and the systems read them through the interface. The
// containers are independent: listing a player in a cell does not make them connected or a member
// of an area.
class FakeServerState final : public IGameServerState {
 public:
  struct Cell {
    std::vector<PlayerId> players;
    Ecs::Entity scope;
  };
  std::map<std::string, Cell> cells;  // by FullCellId text form
  std::map<std::string, std::vector<PlayerId>> areas;
  std::vector<PlayerId> connected;
  std::vector<SentMessage> sent;
  std::vector<std::pair<std::uint64_t, std::function<void(PlayerId)>>> joinHandlers;
  int flushes = 0;

  // An unlisted cell gives nullopt, while a listed cell without players still gives an entry, so
  // the two cases can be tested apart.
  std::optional<GameCellEntry> TryGetCell(const FullCellId& cell) const override {
    const auto it = cells.find(cell.ToString());
    if (it == cells.end()) return std::nullopt;
    return GameCellEntry{it->second.players, it->second.scope};
  }
  // The span views the vector held in areas, so it is valid only until that vector is changed or
  // removed.
  std::optional<std::span<const PlayerId>> TryGetAreaMembers(const AreaId& area) const override {
    const auto it = areas.find(area.ToString());
    if (it == areas.end()) return std::nullopt;
    return std::span<const PlayerId>(it->second);
  }
  bool IsConnected(PlayerId player) const override {
    return std::find(connected.begin(), connected.end(), player) != connected.end();
  }
  // Relay shares by player (none listed: unbounded) and what was charged to each.
  std::map<std::uint16_t, double> shares;
  // Charges add up here and do not lower shares: with a share of 100, a charge of 30 leaves
  // OwnerShareLeft at 100 and puts 30 here. A test that wants a shrinking share must set it
  // itself.
  std::map<std::uint16_t, double> charged;
  std::optional<double> OwnerShareLeft(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    if (it == shares.end()) return std::nullopt;
    return it->second;
  }
  void ChargeOwnerShare(PlayerId owner, double bytes) override { charged[owner.value()] += bytes; }
  // Players far behind, and what their tables took instead of a send, in order ("create <id> in
  // <scope id>", "delete <id>"); a deletion cancels a waiting creation as the relay's table does.
  std::set<std::uint16_t> behind;
  std::map<std::uint16_t, std::vector<std::string>> waiting;
  // A player has no room while marked behind or while anything waits for them, so taking them out
  // of behind is not enough if a waiting list remains. Otherwise the room is a fixed 1048576
  // bytes, which sends do not use up.
  std::int64_t SendRoom(PlayerId player) const override {
    return behind.contains(player.value()) || waiting.contains(player.value()) ? 0 : 1 << 20;
  }
  // The space after the id keeps it from matching a longer id that starts with the same text, as
  // "create 1" would match "create 12".
  bool CreationWaits(PlayerId player, const NetworkId& entity) const override {
    const auto it = waiting.find(player.value());
    return it != waiting.end() && std::any_of(it->second.begin(), it->second.end(), [&](const std::string& w) {
             return w.starts_with("create " + entity.ToString() + " ");
           });
  }
  // Both entities must carry a MetadataComponent, since the entry is built from their network ids.
  // Entries are appended without a check for duplicates.
  bool WaitCreation(PlayerId player, const Ecs::Entity& entity, const Ecs::Entity& scope) override {
    waiting[player.value()].push_back("create " + entity.GetComponent<MetadataComponent>().NetId.ToString() + " in " +
                                      scope.GetComponent<MetadataComponent>().NetId.ToString());
    return true;
  }
  // If the creation is still waiting, both cancel out and nothing is recorded; otherwise the
  // deletion joins the list. With only "create 7 in 3" waiting, deleting 7 leaves the player with
  // no list at all.
  bool WaitDeletion(PlayerId player, const NetworkId& entity) override {
    auto& list = waiting[player.value()];
    const std::string creation = "create " + entity.ToString() + " ";
    if (std::erase_if(list, [&](const std::string& w) { return w.starts_with(creation); }) == 0)
      list.push_back("delete " + entity.ToString());
    // SendRoom tests whether the key exists, not whether the list has entries, so an empty list
    // left behind would keep the player at zero room.
    if (list.empty()) waiting.erase(player.value());
    return true;
  }
  void FlushInternedStrings() override { ++flushes; }
  // The bytes are copied because the span need not outlive the call. A wrong delivery method fails
  // the test but the message is still recorded.
  void SendToOne(PlayerId player, std::span<const std::uint8_t> message, Transport::DeliveryMethod delivery) override {
    EXPECT_EQ(delivery, Transport::DeliveryMethod::ReliableOrdered);
    sent.push_back({player.value(), {message.begin(), message.end()}, flushes});
  }
  // The counter is raised before use, so tokens start at 1 and are not reused after a removal.
  std::uint64_t AddPlayerJoinedAreaHandler(std::function<void(PlayerId)> handler) override {
    joinHandlers.emplace_back(++nextToken_, std::move(handler));
    return nextToken_;
  }
  void RemovePlayerJoinedAreaHandler(std::uint64_t token) override {
    std::erase_if(joinHandlers, [&](const auto& h) { return h.first == token; });
  }
  // Runs the handlers in the order they subscribed. A handler must not subscribe or unsubscribe
  // here, as that would change the vector being walked.
  void joinArea(PlayerId player) {
    for (auto& [token, handler] : joinHandlers) handler(player);
  }
  // Messages sent so far, as (player, first byte) pairs.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> codes() const {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
    // An empty message shows as code 0, the same as one whose first byte is 0.
    for (const auto& m : sent) out.emplace_back(m.player, m.bytes.empty() ? 0 : m.bytes[0]);
    return out;
  }

 private:
  std::uint64_t nextToken_ = 0;
};

inline FullCellId cellId(const char* area, const char* cell) { return {AreaId(area, false), CellId(cell, false)}; }

class GameNetworked final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<ParentCellComponent>(DeliveryMethod::ReliableOrdered);
    registry.RegisterComponent<CellHandoffTargetComponent>(DeliveryMethod::ReliableOrdered);
  }
};

// Members are built in the order they are declared at the bottom, whatever the initialiser list
// says, and each depends on earlier ones. Keep that order when adding a member.
struct GameWorld {
  GameWorld()
      : schemaFirst((useGameSchema(), 0)),
        sink(std::make_shared<Core::TestLogSink>()),
        logger(Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger()),
        world(store, logger),
        networked(logger, {&defaultNetworked, &gameNetworked}),
        manager(world, playerIds, logger),
        jobRegistration(manager, playerIds, logger),
        jobs(networked, logger, {&jobRegistration}) {
    world.SetOwnerThread(std::this_thread::get_id());
    // The clock lambda reads nowMs through this on each call, so a test moves time by assigning
    // nowMs, and the world must stay at one address.
    registrar = std::make_unique<CorvaleServerSystemsRegistrar>(root, state, jobs, manager, logger,
                                                                [this] { return nowMs; });
  }

  // Native blocks that tests create on components are theirs to free before the store goes.
  ~GameWorld() {
    for (auto& release : releases) release();
    // The systems unsubscribe from the fake state when they go: take them out while it exists.
    root.Remove(registrar->Group());
    registrar.reset();
  }
  std::vector<std::function<void()>> releases;

  // One update of the root, as the relay loop runs it.
  void update(int times = 1) {
    // The clock does not advance between rounds: update(3) runs three updates at the same nowMs.
    for (int i = 0; i < times; ++i) root.Update({});
  }

  // A netId of 0 takes the next free number, the first being 101. An explicit id does not move the
  // counter, so it should stay clear of the numbers handed out. The scope is also listed in
  // state.cells; a second call for the same cell replaces that entry but leaves the first entity
  // in the store.
  Ecs::Entity cellScope(const FullCellId& cell, PlayerId master, std::vector<PlayerId> players,
                        std::uint32_t netId = 0) {
    CellScopeComponent scope;
    scope.Cell(cell);
    scope.Master(master);
    // The cell scope archetype is the core archetype 2.
    MetadataComponent meta{NetworkId(netId ? netId : ++nextId, PlayerId::Server), ArchetypeId(2), PlayerId::Server};
    Ecs::Tags tags;
    tags.Add(Ecs::TagInfo<ScopeEntityTag>::Index());
    Ecs::Entity e = store.rentBatch().Add(meta).Add(scope).AddTags(tags).CreateEntity();
    state.cells[cell.ToString()] = {std::move(players), e};
    return e;
  }

  // A networked entity with metadata in the scope; further components are added by the caller.
  Ecs::Entity entityIn(const Ecs::Entity& scope, PlayerId owner, std::uint32_t netId = 0) {
    // The owner goes into the metadata only; the network id is issued under the server's player
    // id. Numbers come from the same counter as cellScope's.
    MetadataComponent meta{NetworkId(netId ? netId : ++nextId, PlayerId::Server), ArchetypeId(9), owner};
    return store.rentBatch().Add(meta).Add(InScopeComponent{scope}).CreateEntity();
  }

  // Matches a whole rendered message, not a part of it.
  bool logged(const std::string& text) const {
    for (const auto& m : sink->messages(Core::LogRenderStyle::Display))
      if (m == text) return true;
    return false;
  }
  std::size_t loggedCount() const { return sink->messages(Core::LogRenderStyle::Display).size(); }

  // Its value is always 0; it exists so that its initialiser sets up the schema before any other
  // member is built, and so must stay first.
  int schemaFirst;
  std::shared_ptr<Core::TestLogSink> sink;
  Core::Logger logger;
  Ecs::EntityStore store;
  Api::ECS::Worlds::Store world;
  // The networked registry is given the addresses of these two registrations, so they are declared
  // before it and outlive it.
  DefaultNetworkedComponentRegistration defaultNetworked;
  GameNetworked gameNetworked;
  NetworkedComponentRegistry networked;
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager manager;
  DefaultNetworkedComponentJobRegistration jobRegistration;
  NetworkedComponentJobRegistry jobs;
  FakeServerState state;
  // Refers to the root group inside world, so it must be declared after world.
  Ecs::SystemRoot& root = world.RootGroup();
  std::unique_ptr<CorvaleServerSystemsRegistrar> registrar;
  std::int64_t nowMs = 1'000'000;
  std::uint32_t nextId = 100;
};

}  // namespace Halyard::Relay::AppTest
