/*
 * Keeps the server's record of players, areas and cells in step with the relay. The relay's
 * handlers only copy their arguments and schedule a step; the steps run on the loop thread, which
 * is why the maps carry no lock. A step creates or deletes scope entities through the factory,
 * updates the maps together with the order lists, occupied_ and scopeIndex_, and raises events for
 * listeners. The sending methods pass packets to the relay, and some first consult waiting_ or
 * ownerShares_, which may be null.
 */
#include "server/relay/server_state.hpp"

#include <algorithm>
#include <unordered_set>

#include "native/errors.hpp"
#include "server/relay/relay_server_context.hpp"
#include "server/replication/interned_strings.hpp"

namespace Halyard::Relay {

namespace {

// Throws for an unknown key where operator[] would insert one. The reference dies with the entry,
// so steps that erase an entry work on a copy of it.
template <typename Map, typename Key>
auto& entryOf(Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw KeyNotFoundException("The given key '" + key.ToString() + "' was not present in the dictionary.");
  return it->second;
}

bool lists(const std::vector<PlayerId>& players, PlayerId player) {
  return std::find(players.begin(), players.end(), player) != players.end();
}

}  // namespace

// The relay, factory and string index are held by reference and must outlive this object.
// Scheduled steps capture this, so the scheduler must not run one after destruction.
ServerState::ServerState(IRelayServer& relay, LoopScheduler schedule, IScopeEntityFactory& factory,
                         ServerInternedStringIndex& internedStrings, bool keepEmptyScopes, Core::Logger logger)
    : relay_(relay),
      schedule_(std::move(schedule)),
      factory_(factory),
      interned_(internedStrings),
      keepEmptyScopes_(keepEmptyScopes),
      logger_(std::move(logger)) {
  // Checked before the first Subscribe: a throwing constructor runs no destructor, so handlers
  // already subscribed would keep pointing at a dead object.
  if (!schedule_) throw ArgumentNullException("schedule");
  // Each handler copies its arguments and hands the step to the loop thread, in raising order.
  relayTokens_.push_back(relay_.OnPlayerConnected.Subscribe(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const Core::Guid& user) {
        schedule_([this, player, user] { PlayerConnected(player, user); });
      }));
  relayTokens_.push_back(relay_.OnPlayerDisconnected.Subscribe(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const Core::Guid&, DisconnectReason reason) {
        schedule_([this, player, reason] { PlayerDisconnected(player, reason); });
      }));
  relayTokens_.push_back(relay_.OnPlayerJoinedArea.Subscribe(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const AreaId& area) {
        // The unique_ptr makes this step move-only, so LoopScheduler has to accept callables that
        // cannot be copied.
        schedule_([this, player, area = std::make_unique<AreaId>(area)] { PlayerJoinedArea(player, *area); });
      }));
  relayTokens_.push_back(relay_.OnPlayerLeftArea.Subscribe(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const AreaId& area) {
        schedule_([this, player, area = std::make_unique<AreaId>(area)] { PlayerLeftArea(player, *area); });
      }));
  relayTokens_.push_back(relay_.OnActiveCellsChanged.Subscribe(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, std::span<const CellId> previous,
             std::span<const CellId> current) {
        // The spans only view the relay's cells, so a queued step must own its copies.
        schedule_([this, player, cells = std::make_unique<std::pair<std::vector<CellId>, std::vector<CellId>>>(
                                     std::vector<CellId>(previous.begin(), previous.end()),
                                     std::vector<CellId>(current.begin(), current.end()))] {
          ActiveCellsChanged(player, cells->first, cells->second);
        });
      }));
}

ServerState::~ServerState() { Dispose(); }

// Token indexes follow the constructor's push_back order, 0 for connect up to 4 for active cells.
// Unsubscribing comes first so that no handler schedules a step on cleared maps. Only the records
// are dropped; the scope entities are not deleted here.
void ServerState::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  relay_.OnActiveCellsChanged.Unsubscribe(relayTokens_[4]);
  relay_.OnPlayerLeftArea.Unsubscribe(relayTokens_[3]);
  relay_.OnPlayerJoinedArea.Unsubscribe(relayTokens_[2]);
  relay_.OnPlayerDisconnected.Unsubscribe(relayTokens_[1]);
  relay_.OnPlayerConnected.Unsubscribe(relayTokens_[0]);
  connected_.clear();
  areaOrder_.clear();
  cellOrder_.clear();
  occupied_.clear();
  occupiedAt_.clear();
  players_.clear();
  areas_.clear();
  cells_.clear();
  scopeIndex_.clear();
}

// ---- loop-thread steps ----

void ServerState::PlayerConnected(PlayerId player, const Core::Guid& user) {
  // A connect for a live session makes no entities. The player gets the full string table again,
  // and listeners hear the event with the scope it already has.
  if (const auto existing = players_.find(player); existing != players_.end()) {
    logger_.warning("{Player} reconnected while its session is live; keeping its entities.", logValue(player));
    // This player is still in connected_ and receives the flush as well, so the full table goes
    // out ahead of it.
    SendWholeInternedStrings(player);
    FlushInternedStrings();
    OnPlayerConnected.Raise(player, existing->second.Entity);
    return;
  }
  // The newcomer is not in connected_ yet, so this flush reaches only the others; the full table
  // below gives the newcomer its own copy.
  FlushInternedStrings();
  SendWholeInternedStrings(player);
  const PlayerConnectContext context{player, user, ServerScope()};
  Ecs::Entity scope;
  try {
    scope = createPlayerEntities(context);
  } catch (const PlayerAdmissionRefusedException& ex) {
    logger_.error(ex, "{Player} ({User}) is refused: its entities cannot be made now.", logValue(player), user);
    // Nothing has been recorded for the player at this point. Join, leave and cell steps that
    // still arrive for it return early on this mark, until its disconnect removes the mark.
    refused_.insert(player);
    relay_.KickPlayer(user, DisconnectedReason::Unknown);
    return;
  }
  const NetworkId netId = factory_.SetPlayerScope(scope, player);
  // Recorded before the event is raised, so a listener can already look the player up through
  // PlayerScope.
  connected_.push_back(player);
  players_.emplace(player, PlayerEntry{player, scope, netId, std::nullopt, user});
  indexScope(ScopeKind::Player, {scope, 0, player});
  OnPlayerConnected.Raise(player, scope);
}

// The first created entity with the factory's player archetype becomes the scope. The creation
// events go out for the whole set before the search, so listeners have already run if no entity
// matches and this throws.
Ecs::Entity ServerState::createPlayerEntities(const PlayerConnectContext& context) {
  const auto created = factory_.CreatePlayerEntities(context);
  for (const auto& e : created) OnPlayerEntityCreated.Raise(e.Entity, context);
  const ArchetypeId playerArchetype = factory_.PlayerArchetype();
  for (const auto& e : created)
    if (e.Archetype == playerArchetype) return e.Entity;
  throw InvalidOperationException("Sequence contains no matching element");
}

void ServerState::PlayerDisconnected(PlayerId player, DisconnectReason reason) {
  // erase returns how many were removed, so for a refused player the disconnect clears the mark
  // and ends there.
  if (refused_.erase(player) > 0) return;
  // A copy, because the entity is still needed for DeleteScope after players_.erase. The event is
  // raised while the records stand, so listeners can still resolve the player.
  const PlayerEntry entry = entryOf(players_, player);
  OnPlayerDisconnected.Raise(player, entry.Entity, reason);
  scopeIndex_.erase(entry.Entity.Id);
  players_.erase(player);
  std::erase(connected_, player);
  factory_.DeleteScope(entry.Entity);
}

void ServerState::PlayerJoinedArea(PlayerId player, const AreaId& area) {
  if (refused_.contains(player)) return;
  // Throws for an unknown player before an area is created, so a stray join leaves no empty scope
  // behind.
  entryOf(players_, player).Area = area;
  auto [created, entry] = TryCreateAreaScopeEntity(area);
  // entry is a copy, but Players is a shared pointer, so the push also shows in the entry stored
  // in areas_.
  entry.Players->push_back(player);
  occupy(entry.Entity);
  OnPlayerJoinedArea.Raise(player, area);
}

// Both events go out while the player is still listed and the area exists. With players 1 and 2
// inside, the leave of 1 only shortens the list; the leave of 2 vacates the scope and deletes it
// unless it is retained.
void ServerState::PlayerLeftArea(PlayerId player, const AreaId& area) {
  if (refused_.contains(player)) return;
  auto& entry = entryOf(players_, player);
  const AreaEntry areaEntry = entryOf(areas_, area);
  OnPlayerLeavingArea.Raise(player, area);
  OnPlayerLeftArea.Raise(player, area);
  entry.Area.reset();
  std::erase(*areaEntry.Players, player);
  if (areaEntry.Players->empty()) vacate(areaEntry.Entity);
  if (!areaEntry.Players->empty() || retained(areaEntry.Entity)) return;
  OnAreaDeleted.Raise(areaEntry.Entity, area);
  scopeIndex_.erase(areaEntry.Entity.Id);  // before the entry its listing names
  areas_.erase(area);
  std::erase(areaOrder_, area);
  factory_.DeleteScope(areaEntry.Entity);
}

// Applies the difference between the lists, activations first. Going from {A, B} to {B, C}, B is
// already listed and skipped, C is added and raised, and A is raised as deactivated and deleted if
// nobody else holds it and it is not retained.
void ServerState::ActiveCellsChanged(PlayerId player, const std::vector<CellId>& previous,
                                     const std::vector<CellId>& current) {
  if (refused_.contains(player)) return;
  const auto entry = players_.find(player);
  // Cell ids are completed by the area, so without one there is no key to work with; the change is
  // logged and dropped, not thrown.
  if (entry == players_.end() || !entry->second.Area) {
    logger_.error("Player {PlayerId} changed active cells but is not in any area, ignoring", logValue(player));
    return;
  }
  const AreaId area = *entry->second.Area;
  for (const CellId& cell : current) {
    const FullCellId full(area, cell);
    auto [created, cellEntry] = TryCreateCellScopeEntity(full);
    if (!cellEntry) {
      logger_.error("Player " + player.ToString() + " tried to activate cell " + cell.ToString() + " in area " +
                    area.ToString() + ", but entry for that area was not found.");
      continue;
    }
    // Covers a cell kept from before as well as one repeated within current; neither raises a
    // second activation.
    if (lists(*cellEntry->Players, player)) continue;
    cellEntry->Players->push_back(player);
    occupy(cellEntry->Entity);
    OnPlayerActivatedCell.Raise(player, full);
  }
  // Sets, so that long lists cost linear time.
  const std::unordered_set<CellId> kept(current.begin(), current.end());
  std::unordered_set<FullCellId> dropped;
  for (const CellId& cell : previous) {
    if (kept.count(cell) != 0) continue;
    const FullCellId full(area, cell);
    // Raised before the lookup, so listeners hear of the drop even when cells_ has no entry, and
    // while the player is still on the cell's list.
    OnPlayerDeactivatedCell.Raise(player, full);
    const auto found = cells_.find(full);
    if (found == cells_.end()) continue;
    const CellEntry cellEntry = found->second;
    std::erase(*cellEntry.Players, player);
    if (cellEntry.Players->empty()) vacate(cellEntry.Entity);
    if (!cellEntry.Players->empty() || retained(cellEntry.Entity)) continue;
    OnCellDeleted.Raise(cellEntry.Entity, full);
    scopeIndex_.erase(cellEntry.Entity.Id);  // before the entry its listing names
    cells_.erase(full);
    dropped.insert(full);
    factory_.DeleteScope(cellEntry.Entity);
  }
  // One sweep removes all deleted cells; erasing them inside the loop would scan cellOrder_ once
  // per cell.
  if (!dropped.empty()) std::erase_if(cellOrder_, [&](const FullCellId& cell) { return dropped.count(cell) != 0; });
}

// occupied_ is a dense list of scopes that have players, and occupiedAt_ maps an entity id to its
// position there. try_emplace inserts for the first player only, so later ones change neither.
void ServerState::occupy(const Ecs::Entity& scope) {
  if (occupiedAt_.try_emplace(scope.Id, occupied_.size()).second) occupied_.push_back(scope);
}

// Fills the gap with the last scope instead of shifting, so occupied_ keeps no order. When X
// leaves [X, Y, Z], Z moves to index 0, its entry in occupiedAt_ becomes 0, and the last slot is
// popped.
void ServerState::vacate(const Ecs::Entity& scope) {
  const auto found = occupiedAt_.find(scope.Id);
  if (found == occupiedAt_.end()) return;
  const std::size_t at = found->second;
  occupiedAt_.erase(found);
  // For the last scope the move must be skipped, since it would write the id just erased back into
  // occupiedAt_.
  if (at + 1 != occupied_.size()) {
    occupied_[at] = occupied_.back();
    occupiedAt_[occupied_[at].Id] = at;
  }
  occupied_.pop_back();
}

// A retained scope keeps its entity and records, but callers have vacated it beforehand, so it no
// longer counts as occupied.
bool ServerState::retained(const Ecs::Entity& scope) const { return keepEmptyScopes_ || factory_.KeepWhenEmpty(scope); }

// The kind fills the top 8 bits and a running number the lower 56, so sorting by Order groups by
// kind first. Kind value 2 with sequence 5 gives 0x0200000000000005.
void ServerState::indexScope(ScopeKind kind, ScopeListing listing) {
  // Creation order within a kind is the order of the kind's list.
  listing.Order = (static_cast<std::uint64_t>(kind) << 56) | ++scopeSequence_;
  scopeIndex_.insert_or_assign(listing.Scope.Id, listing);
}

std::optional<OrderedSendContext> ServerState::ContextOfScope(const Ecs::Entity& scope) const {
  const auto it = scopeIndex_.find(scope.Id);
  // Matching the id is not enough: the whole entity must equal the listed one, or the handle is
  // treated as no scope.
  if (it == scopeIndex_.end() || !(it->second.Scope == scope)) return std::nullopt;
  const ScopeListing& listing = it->second;
  // The pointer that is set tells the kind; a player listing has neither. Both point at keys
  // inside cells_ and areas_, so they are valid only while those entries exist.
  if (listing.Cell) return OrderedSendContext{SendContext::FromCell(*listing.Cell, listing.Scope), listing.Order};
  if (listing.Area) return OrderedSendContext{SendContext::FromArea(*listing.Area, listing.Scope), listing.Order};
  return OrderedSendContext{SendContext::FromPlayer(listing.Player, listing.Scope), listing.Order};
}

// ---- scopes ----

std::pair<bool, AreaEntry> ServerState::TryCreateAreaScopeEntity(const AreaId& area) {
  // The bool says whether this call made the scope. An existing area comes back with false and
  // raises no event.
  if (const auto it = areas_.find(area); it != areas_.end()) return {false, it->second};
  const ProvidedScope scope = factory_.ProvideArea(area);
  areaOrder_.push_back(area);
  AreaEntry entry{area, scope.Entity, scope.NetId, std::make_shared<std::vector<PlayerId>>()};
  const auto listed = areas_.emplace(area, entry).first;
  // The listing keeps the address of the key inside areas_, so that map must not move its elements
  // as it grows.
  indexScope(ScopeKind::Area, {scope.Entity, 0, PlayerId::Server, &listed->first});
  OnAreaCreated.Raise(scope.Entity, area);
  return {true, entry};
}

std::pair<bool, std::optional<CellEntry>> ServerState::TryCreateCellScopeEntity(const FullCellId& cell) {
  if (const auto it = cells_.find(cell); it != cells_.end()) return {false, it->second};
  const auto area = areas_.find(cell.Area);
  // A cell needs its area's entity as parent. False without an entry means the area is missing;
  // false with an entry means the cell already existed.
  if (area == areas_.end()) return {false, std::nullopt};
  const ProvidedScope scope = factory_.ProvideCell(area->second.Entity, cell);
  cellOrder_.push_back(cell);
  CellEntry entry{cell, scope.Entity, scope.NetId, std::make_shared<std::vector<PlayerId>>()};
  const auto listed = cells_.emplace(cell, entry).first;
  indexScope(ScopeKind::Cell, {scope.Entity, 0, PlayerId::Server, nullptr, &listed->first});
  OnCellCreated.Raise(scope.Entity, cell);
  return {true, entry};
}

// Turns both false results, an existing cell and a missing area, into one exception, so entry
// holds a value at the return.
Ecs::Entity ServerState::CreateCellScopeEntity(const FullCellId& cell) {
  auto [created, entry] = TryCreateCellScopeEntity(cell);
  if (!created)
    throw InvalidOperationException("Cell entity for " + cell.ToString() +
                                    " already exists or parent area does not exist. Cannot create a duplicate.");
  return entry->Entity;
}

Ecs::Entity ServerState::ServerScope() { return factory_.ServerScope(); }

Ecs::Entity ServerState::PlayerScope(PlayerId player) const { return entryOf(players_, player).Entity; }
Ecs::Entity ServerState::AreaScope(const AreaId& area) const { return entryOf(areas_, area).Entity; }
// The span views the live list, so it must not be kept across a join or leave.
std::span<const PlayerId> ServerState::AreaPlayers(const AreaId& area) const { return *entryOf(areas_, area).Players; }
Ecs::Entity ServerState::CellScope(const FullCellId& cell) const { return entryOf(cells_, cell).Entity; }
std::span<const PlayerId> ServerState::CellPlayers(const FullCellId& cell) const {
  return *entryOf(cells_, cell).Players;
}

// ---- sending ----

std::optional<std::int32_t> ServerState::GetMaxPacketSize(DeliveryMethod delivery) const {
  return relay_.GetMaxPacketSize(delivery);
}

// Sends only what was added since the last flush: with 12 strings and 10 flushed it goes on to
// writeFlush, with 12 and 12 it returns. Reliable ordered delivery keeps the strings ahead of
// later packets sent the same way.
void ServerState::FlushInternedStrings() {
  if (interned_.count() <= interned_.flushed()) return;
  internedWriter_.reset();
  if (!interned_.writeFlush(internedWriter_)) return;
  relay_.SendToAll(connected_, internedWriter_.bytes(), DeliveryMethod::ReliableOrdered);
}

// Shares internedWriter_ with FlushInternedStrings, which resets it, so the relay must be done
// with the bytes when its call returns.
void ServerState::SendWholeInternedStrings(PlayerId player) {
  internedWriter_.reset();
  interned_.writeFullTable(internedWriter_);
  relay_.SendToOne(player, internedWriter_.bytes(), DeliveryMethod::ReliableOrdered);
}

// Forwards without flushing; a caller whose packet uses new strings has to call
// FlushInternedStrings first.
void ServerState::SendToOne(PlayerId player, std::span<const std::uint8_t> packet, DeliveryMethod delivery) {
  relay_.SendToOne(player, packet, delivery);
}

void ServerState::SendToAllExcept(std::span<const PlayerId> players, PlayerId except,
                                  std::span<const std::uint8_t> packet, DeliveryMethod delivery) {
  relay_.SendToAllExcept(players, except, packet, delivery);
}

void ServerState::SendToGlobalOthers(PlayerId sender, std::span<const std::uint8_t> packet, DeliveryMethod delivery) {
  FlushInternedStrings();
  // Excluding an unlisted sender excludes nobody, so the packet reaches all connected players. For
  // the server as sender that is expected and not worth a warning.
  if (!sender.isServer() && !lists(connected_, sender))
    logger_.warning("Peer ID not found for {PlayerId}, sending to all", logValue(sender));
  relay_.SendToAllExcept(connected_, sender, packet, delivery);
}

// Without a tracker, or for the server as owner, no share applies: this returns nullopt,
// OwnerShareMostlyUsed returns false and ChargeOwnerShare charges nothing.
std::optional<double> ServerState::OwnerShareLeft(PlayerId owner) {
  if (ownerShares_ == nullptr || owner.isServer()) return std::nullopt;
  return ownerShares_->ShareLeft(owner);
}

bool ServerState::OwnerShareMostlyUsed(PlayerId owner) {
  return ownerShares_ != nullptr && !owner.isServer() && ownerShares_->MostlyUsed(owner);
}

void ServerState::ChargeOwnerShare(PlayerId owner, double bytes) {
  if (ownerShares_ != nullptr && !owner.isServer()) ownerShares_->Charge(owner, bytes);
}

// A player that waiting_ reports as waiting gets no room, whatever the relay could still take.
std::int64_t ServerState::SendRoom(PlayerId player) const {
  if (waiting_ != nullptr && waiting_->Waiting(player)) return 0;
  return relay_.SendRoom(player);
}

bool ServerState::AnyFarBehind(std::span<const PlayerId> players) const {
  if (waiting_ != nullptr &&
      std::any_of(players.begin(), players.end(), [this](PlayerId p) { return waiting_->Waiting(p); }))
    return true;
  return relay_.AnyFarBehind(players);
}

// False means nothing was recorded and the creation is left to the caller. The network id is read
// from the entity's metadata, so the entity must still be alive.
bool ServerState::WaitCreation(PlayerId reader, const Ecs::Entity& entity, const std::optional<Ecs::Entity>& scope) {
  if (waiting_ == nullptr) return false;
  waiting_->Created(reader, entity.GetComponent<MetadataComponent>().NetId, entity.Id, entity.Revision, scope);
  return true;
}

// Takes the network id, not the entity, so it can be called once the entity is gone.
bool ServerState::WaitDeletion(PlayerId reader, NetworkId entity) {
  if (waiting_ == nullptr) return false;
  waiting_->Deleted(reader, entity);
  return true;
}

// Asks the relay alone; unlike AnyFarBehind, it takes no account of waiting_.
bool ServerState::Backlogged(std::span<const PlayerId> players) const {
  return relay_.AnyBacklogged(players);
}

}  // namespace Halyard::Relay
