// An entity world for the relay's entity-world systems: the replication schema with the scope
// components, the core scope archetypes plus tagged "Thing" archetypes, and a server-state fake
// that records what is sent.
#pragma once

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "server/core/logging/test_log_sink.hpp"
#include "server/relay/server_state_view.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/change_tracking_store.hpp"
#include "server/replication/sync/job_registry.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/world/store.hpp"
#include "tests/replication/replication_world.hpp"
#include "tests/replication/test_schema.hpp"

namespace Halyard::Relay::RelayWorldTest {

using Api::Idents::CellId;

// Registers one component with the networked registry, sent reliably and in order. World hands
// this type to its base as a template argument.
class GameNetworked final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<PlayerSaveStateComponent>(DeliveryMethod::ReliableOrdered);
  }
};

// The scope components for areas, cells and players are registered as indexed; the save state and
// the empty-scope deletion marker are plain.
class IntoAll final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<PlayerSaveStateComponent>();
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

inline void useRelaySchema() { Testing::useSchemaOf<IntoAll>(); }

// One record per send call, not per recipient. The bytes are copied out of the caller's span, so a
// record stays valid after the sender reuses its buffer.
struct Sent {
  std::vector<std::uint16_t> to;
  std::vector<std::uint8_t> bytes;
};

// The tests fill these public fields directly, or through World's helpers, and the overrides
// answer from them. The Has methods return false for an unknown key, whereas the scope and
// player-list getters use at() and throw std::out_of_range, so a test must add an area, cell or
// player scope before code asks for it.
class FakeState final : public IServerStateView {
 public:
  ServerStateEvents events;
  std::vector<PlayerId> players;
  // HasPlayer answers from this map while ConnectedPlayers answers from the players list. A test
  // that needs both to agree has to fill both.
  std::map<std::uint16_t, Ecs::Entity> playerScopes;
  std::vector<AreaId> areas;
  // Keyed by the id's ToString(), holding the scope entity and the players listed in it. The areas
  // vector carries the order separately, so both must gain an area together, as addArea does.
  std::map<std::string, std::pair<Ecs::Entity, std::vector<PlayerId>>> areaEntries;
  std::vector<FullCellId> cells;
  std::map<std::string, std::pair<Ecs::Entity, std::vector<PlayerId>>> cellEntries;
  std::vector<Sent> sent;
  int flushes = 0;
  std::map<std::uint16_t, double> shares;  // an owner's share left; an owner not listed has no bound
  // Only OwnerShareMostlyUsed reads this. With 1,000, a remaining share of 499 counts as mostly
  // used and exactly 500 does not.
  double shareSize = 1'000;
  std::vector<PlayerId> backlogged;

  ServerStateEvents& Events() override { return events; }
  // A listed share of 0 comes back as 0, which is distinct from the nullopt of an unlisted owner.
  std::optional<double> OwnerShareLeft(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    return it == shares.end() ? std::nullopt : std::optional<double>(it->second);
  }
  bool OwnerShareMostlyUsed(PlayerId owner) override {
    const auto it = shares.find(owner.value());
    return it != shares.end() && it->second < shareSize / 2;
  }
  // One backlogged player among those asked about is enough; an empty span gives false.
  bool Backlogged(std::span<const PlayerId> ps) const override {
    for (PlayerId p : ps)
      if (std::find(backlogged.begin(), backlogged.end(), p) != backlogged.end()) return true;
    return false;
  }
  bool HasPlayer(PlayerId p) const override { return playerScopes.count(p.value()) != 0; }
  bool HasArea(const AreaId& a) const override { return areaEntries.count(a.ToString()) != 0; }
  bool HasCell(const FullCellId& c) const override { return cellEntries.count(c.ToString()) != 0; }
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod) const override { return std::nullopt; }
  std::span<const PlayerId> ConnectedPlayers() const override { return players; }
  Ecs::Entity PlayerScope(PlayerId p) const override { return playerScopes.at(p.value()); }
  std::span<const AreaId> AreaOrder() const override { return areas; }
  Ecs::Entity AreaScope(const AreaId& a) const override { return areaEntries.at(a.ToString()).first; }
  // The span views the stored vector itself. A later join may reallocate that vector and a leave
  // shifts it, so a span taken earlier must not be used across either.
  std::span<const PlayerId> AreaPlayers(const AreaId& a) const override { return areaEntries.at(a.ToString()).second; }
  std::span<const FullCellId> CellOrder() const override { return cells; }
  Ecs::Entity CellScope(const FullCellId& c) const override { return cellEntries.at(c.ToString()).first; }
  std::span<const PlayerId> CellPlayers(const FullCellId& c) const override { return cellEntries.at(c.ToString()).second; }
  void FlushInternedStrings() override { ++flushes; }
  void SendToOne(PlayerId p, std::span<const std::uint8_t> b, DeliveryMethod) override {
    sent.push_back({{p.value()}, {b.begin(), b.end()}});
  }
  // With players 1, 2 and 3 and except 2, the record lists 1 and 3. When nobody remains, a record
  // with an empty recipient list is still added, so the size of sent counts calls rather than
  // deliveries.
  void SendToAllExcept(std::span<const PlayerId> ps, PlayerId except, std::span<const std::uint8_t> b,
                       DeliveryMethod) override {
    Sent s{{}, {b.begin(), b.end()}};
    for (PlayerId p : ps)
      if (p != except) s.to.push_back(p.value());
    sent.push_back(std::move(s));
  }
  void SendToGlobalOthers(PlayerId except, std::span<const std::uint8_t> b, DeliveryMethod d) override {
    SendToAllExcept(players, except, b, d);
  }

  // The server state's order of a join: listed first, then announced.
  void join(PlayerId p, const AreaId& a) {
    // Nothing checks for duplicates: joining twice lists the player twice and raises the event
    // twice.
    areaEntries.at(a.ToString()).second.push_back(p);
    events.OnPlayerJoinedArea.Raise(p, a);
  }
  // ...and of a leave: announced while still listed, then unlisted.
  void leave(PlayerId p, const AreaId& a) {
    events.OnPlayerLeavingArea.Raise(p, a);
    events.OnPlayerLeftArea.Raise(p, a);
    auto& list = areaEntries.at(a.ToString()).second;
    // Removes every copy of the player, so one leave undoes repeated joins.
    std::erase(list, p);
  }
  // Follows the order of join, so handlers already find the player in CellPlayers. The area's list
  // is neither checked nor changed.
  void activate(PlayerId p, const FullCellId& c) {
    cellEntries.at(c.ToString()).second.push_back(p);
    events.OnPlayerActivatedCell.Raise(p, c);
  }
  void deactivate(PlayerId p, const FullCellId& c) {
    // Raised before the erase, so handlers still see the player listed in the cell.
    events.OnPlayerDeactivatedCell.Raise(p, c);
    std::erase(cellEntries.at(c.ToString()).second, p);
  }
};

inline bool logged(const Core::TestLogSink& sink, std::string_view text) {
  for (const auto& m : sink.messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// The minimum level is Verbose so that low-level messages reach the sink too. The caller keeps its
// own shared pointer to read them back through logged.
inline Core::Logger testLogger(std::shared_ptr<Core::TestLogSink> sink) {
  return Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger();
}

// Offers four archetypes with the same component that differ only in their ownership tags, so a
// test picks the transfer behaviour by picking the archetype.
struct World : Testing::ReplicationWorld<GameNetworked> {
  World() : ReplicationWorld(useRelaySchema) {
    auto moving = std::make_shared<ArchetypeBuilder>();
    moving->Add<PlayerSaveStateComponent>().AddTag<AllowOwnershipTransferOnScopeLeaveTag>();
    movingArchetype = world.RegisterArchetype("Moving", moving);
    auto kept = std::make_shared<ArchetypeBuilder>();
    // Combines keeping the owner on leave with allowing a transfer on enter; Taken below has only
    // the second tag, which lets tests tell the two apart.
    kept->Add<PlayerSaveStateComponent>().AddTag<KeepOwnerOnScopeLeaveTag>().AddTag<AllowOwnershipTransferOnScopeEnterTag>();
    keptArchetype = world.RegisterArchetype("Kept", kept);
    auto plain = std::make_shared<ArchetypeBuilder>();
    plain->Add<PlayerSaveStateComponent>();
    plainArchetype = world.RegisterArchetype("Plain", plain);
    auto taken = std::make_shared<ArchetypeBuilder>();
    taken->Add<PlayerSaveStateComponent>().AddTag<AllowOwnershipTransferOnScopeEnterTag>();
    takenArchetype = world.RegisterArchetype("Taken", taken);
  }

  // Creates the scope entity and lists it in the fake state, so manager and state agree on it.
  // Adding the same name again would list the id twice and replace the map entry, dropping its
  // players.
  Ecs::Entity addArea(const char* name) {
    AreaId id(name, false);
    auto scope = manager.CreateNetworkedEntity(areaArchetype.Id(), [&](Ecs::CreateEntityBatch& b) {
      AreaScopeComponent c;
      // The id is set inside the creation batch, so the entity never exists without it, and the
      // dirty marks are cleared before the component is copied in.
      c.Area(id);
      c.ClearDirty();
      b.Add(c);
    }).first;
    scope.RemoveTag<LocallyCreatedEntityTag>();
    state.areas.push_back(id);
    state.areaEntries[id.ToString()] = {scope, {}};
    return scope;
  }
  // The area is only part of the id here: it is neither looked up nor created, so a test that
  // needs the area itself calls addArea as well.
  Ecs::Entity addCell(const char* area, const char* cell) {
    FullCellId id(AreaId(area, false), CellId(cell, false));
    auto scope = manager.CreateNetworkedEntity(cellArchetype.Id(), [&](Ecs::CreateEntityBatch& b) {
      CellScopeComponent c;
      c.Cell(id);
      c.ClearDirty();
      b.Add(c);
    }).first;
    scope.RemoveTag<LocallyCreatedEntityTag>();
    state.cells.push_back(id);
    state.cellEntries[id.ToString()] = {scope, {}};
    return scope;
  }
  // With announced false the entity keeps LocallyCreatedEntityTag and so still looks newly made
  // here; by default the tag is removed, as for the scopes above.
  Ecs::Entity thing(ArchetypeId archetype, std::optional<Ecs::Entity> scope, PlayerId owner, bool announced = true) {
    auto e = manager.CreateNetworkedEntity(archetype, nullptr, scope, owner).first;
    if (announced) e.RemoveTag<LocallyCreatedEntityTag>();
    return e;
  }
  PlayerId ownerOf(const Ecs::Entity& e) const { return e.GetComponent<MetadataComponent>().Owner; }

  ArchetypeId movingArchetype, keptArchetype, plainArchetype, takenArchetype;
  FakeState state;
};

}  // namespace Halyard::Relay::RelayWorldTest
