/*
 * Turns player events into whole-scope packets. Handlers subscribed in the constructor put players
 * on pending lists under pendingLock_; OnUpdate takes one unit of work from those lists, releases
 * the lock, lets build write the packet into a per-thread writer and lets sendToTargets hand the
 * same bytes to each waiting player. Connections are served before areas and areas before cells,
 * and the choice is made afresh after each unit. Scope entities are looked up in the server state
 * when a unit is reached, not when it is queued, so they must still exist then.
 */
#include "server/relay/server_send_snapshot_system.hpp"

#include <algorithm>

#include "native/errors.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay {

namespace {
// Selects the entities that a context's snapshot lists. A context that names a scope matches
// entities whose InScopeComponent holds that scope; one that names none matches entities without
// any of the three scope components, so area and cell scope entities stay out of the global
// snapshot.
std::unique_ptr<ServerSendSnapshotSystem::Query> makeQuery(Ecs::EntityStore& store, const SendContext& context) {
  auto filter = std::make_shared<Ecs::QueryFilter>();
  Ecs::Tags locallyCreated;
  locallyCreated.Add(Ecs::TagInfo<LocallyCreatedEntityTag>::Index());
  filter->WithoutAnyTags(locallyCreated);
  if (context.NamesScope()) {
    // A context can name a scope and still carry no entity for it; throwing here keeps the
    // dereference below from reading an empty optional.
    if (!context.Scope) throw InvalidOperationException("Nullable object must have a value.");
    filter->AddValueCondition(std::make_shared<Ecs::HasValueCondition<InScopeComponent>>(*context.Scope));
  } else {
    Ecs::ComponentTypes without;
    without.Add(Ecs::StructInfo<InScopeComponent>::Index());
    without.Add(Ecs::StructInfo<AreaScopeComponent>::Index());
    without.Add(Ecs::StructInfo<CellScopeComponent>::Index());
    filter->WithoutAnyComponents(without);
  }
  return std::make_unique<ServerSendSnapshotSystem::Query>(store, filter);
}

// The scope entity and the queried entities share this layout of network id, archetype and owner,
// so a change here alters both parts of the packet.
void writeHeader(Core::ByteWriter& writer, const MetadataComponent& meta) {
  meta.NetId.Serialize(writer);
  writer.put(meta.EntityArchetype.Value);
  PutPlayerId(writer, meta.Owner);
}

// Scratch space that outlives a run. The writer's bytes hold only until the next build, and the
// targets only until the next unit is taken.
struct ThreadBuffers {
  Core::ByteWriter writer{64};
  std::vector<PlayerId> targets;
  ThreadBuffers() { targets.reserve(16); }
};
// Instances run on the same thread share that thread's buffers, so an OnUpdate nested inside
// another would overwrite the packet being sent.
ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// Erases the first match only and keeps the order of the rest. That is enough for the area and
// cell lists, whose handlers refuse duplicates.
template <class K>
bool removeFrom(std::vector<K>& list, const K& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}
}  // namespace

// The handlers and the query factory capture this, so the object must stay at its address, and the
// state view must live until Dispose has run.
ServerSendSnapshotSystem::ServerSendSnapshotSystem(Ecs::EntityStore& store, NetworkedComponentJobRegistry& jobs,
                                                   IServerStateView& state, Core::Logger logger)
    : BaseSystem("ServerSendSnapshotSystem"),
      store_(&store),
      jobs_(&jobs),
      state_(&state),
      logger_(std::move(logger)),
      queries_([this](const SendContext& c) { return makeQuery(*store_, c); }) {
  auto& e = state.Events();
  tokens_[0] = e.OnPlayerConnected.Subscribe([this](PlayerId p, const Ecs::Entity&) { onConnected(p); });
  tokens_[1] = e.OnPlayerDisconnected.Subscribe(
      [this](PlayerId p, const Ecs::Entity&, Transport::DisconnectReason r) { onDisconnected(p, r); });
  tokens_[2] = e.OnPlayerJoinedArea.Subscribe([this](PlayerId p, const AreaId& a) { onJoinedArea(p, a); });
  tokens_[3] = e.OnPlayerLeftArea.Subscribe([this](PlayerId p, const AreaId& a) { onLeftArea(p, a); });
  tokens_[4] = e.OnPlayerActivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) { onActivatedCell(p, c); });
  tokens_[5] = e.OnPlayerDeactivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) { onDeactivatedCell(p, c); });
}

// tokens_[0] doubles as the "subscribed" flag: zeroing the tokens makes the destructor's call
// return at once after an explicit Dispose. Each index must match the event it was given in the
// constructor, so a new subscription needs a slot in both places and room in tokens_.
void ServerSendSnapshotSystem::Dispose() {
  if (tokens_[0] == 0) return;
  auto& e = state_->Events();
  e.OnPlayerDeactivatedCell.Unsubscribe(tokens_[5]);
  e.OnPlayerActivatedCell.Unsubscribe(tokens_[4]);
  e.OnPlayerLeftArea.Unsubscribe(tokens_[3]);
  e.OnPlayerJoinedArea.Unsubscribe(tokens_[2]);
  e.OnPlayerDisconnected.Unsubscribe(tokens_[1]);
  e.OnPlayerConnected.Unsubscribe(tokens_[0]);
  for (auto& t : tokens_) t = 0;
}

void ServerSendSnapshotSystem::onConnected(PlayerId player) {
  logger_.debug("Player {PlayerId} connected", Core::LogValue::scalar(player.ToString()));
  std::lock_guard lock(pendingLock_);
  pendingConnections_.push_back(player);
}

// Withdraws a connection that has not been served yet. Once OnUpdate has taken the list, there is
// nothing left here to remove.
void ServerSendSnapshotSystem::onDisconnected(PlayerId player, Transport::DisconnectReason reason) {
  logger_.debug("Player {PlayerId} disconnected: {DisconnectReason}", Core::LogValue::scalar(player.ToString()),
                std::string(Transport::toString(reason)));
  std::lock_guard lock(pendingLock_);
  removeFrom(pendingConnections_, player);
}

// An area enters the order queue only when it has no waiting list, so later joiners share the
// first one's place and packet. If players 1 and 2 join A and 3 joins B, the order is A, B and A's
// packet goes to 1 and 2. If all leave A and one rejoins, A is queued twice; the first entry
// reached takes the list and the other is skipped.
void ServerSendSnapshotSystem::onJoinedArea(PlayerId player, const AreaId& area) {
  logger_.debug("Player {PlayerId} joined the area {AreaId}", Core::LogValue::scalar(player.ToString()), Core::LogValue::scalar(area.ToString()));
  std::lock_guard lock(pendingLock_);
  auto it = pendingAreaPlayers_.find(area);
  if (it == pendingAreaPlayers_.end()) {
    pendingAreaOrder_.push_back(area);
    it = pendingAreaPlayers_.emplace(area, std::vector<PlayerId>{}).first;
  }
  // Keeps a waiting list free of duplicates, so one unit cannot send the same area twice to a
  // player.
  if (std::find(it->second.begin(), it->second.end(), player) != it->second.end())
    throw InvalidOperationException("Player " + player.ToString() + " is already in area " + area.ToString() + ".");
  it->second.push_back(player);
}

// Erasing the emptied list is what cancels the unit: OnUpdate then finds no node for the queued
// id. An empty list left behind would cost a packet built for nobody.
void ServerSendSnapshotSystem::onLeftArea(PlayerId player, const AreaId& area) {
  logger_.debug("Player {PlayerId} left the area {AreaId}", Core::LogValue::scalar(player.ToString()), Core::LogValue::scalar(area.ToString()));
  std::lock_guard lock(pendingLock_);
  const auto it = pendingAreaPlayers_.find(area);
  if (it == pendingAreaPlayers_.end()) return;
  removeFrom(it->second, player);
  if (it->second.empty()) pendingAreaPlayers_.erase(it);
}

// Works as onJoinedArea does, keyed by area and cell together, so the same cell id in two areas
// makes two units.
void ServerSendSnapshotSystem::onActivatedCell(PlayerId player, const FullCellId& cell) {
  logger_.debug("Player {PlayerId} activated the cell {CellId} (area {AreaId})", Core::LogValue::scalar(player.ToString()),
                Core::LogValue::scalar(cell.Cell.ToString()), Core::LogValue::scalar(cell.Area.ToString()));
  std::lock_guard lock(pendingLock_);
  auto it = pendingCellPlayers_.find(cell);
  if (it == pendingCellPlayers_.end()) {
    pendingCellOrder_.push_back(cell);
    it = pendingCellPlayers_.emplace(cell, std::vector<PlayerId>{}).first;
  }
  if (std::find(it->second.begin(), it->second.end(), player) != it->second.end())
    throw InvalidOperationException("Player " + player.ToString() + " already has cell " + cell.ToString() +
                                    " set as active.");
  it->second.push_back(player);
}

void ServerSendSnapshotSystem::onDeactivatedCell(PlayerId player, const FullCellId& cell) {
  logger_.debug("Player {PlayerId} deactivated the cell {CellId} (area {AreaId})", Core::LogValue::scalar(player.ToString()),
                Core::LogValue::scalar(cell.Cell.ToString()), Core::LogValue::scalar(cell.Area.ToString()));
  std::lock_guard lock(pendingLock_);
  const auto it = pendingCellPlayers_.find(cell);
  // The usual case for a cell whose snapshot has already gone out.
  if (it == pendingCellPlayers_.end()) return;
  removeFrom(it->second, player);
  if (it->second.empty()) pendingCellPlayers_.erase(it);
}

// Packet layout: message code, scope network id, count, that many headers, then the component
// data. Area and cell scopes travel as the first entity of their own snapshot, so an area with 3
// matching entities writes a count of 4 and four headers. Count and headers come from separate
// passes over the query, so the store must not change in between.
std::int32_t ServerSendSnapshotSystem::build(Core::ByteWriter& writer, const SendContext& context, Kind kind) {
  Query& query = queries_.Get(context);
  const bool withScope = kind == Kind::Area || kind == Kind::Cell;
  std::int32_t count = query.GetEntityCount();
  if (withScope) ++count;
  writer.reset();
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsSnapshot));
  MetadataComponent scopeMeta{};
  // Player contexts get their scope's id written too, although the scope entity itself is not
  // listed for them. Without a scope, the default metadata fills the same field.
  if (context.Scope) scopeMeta = context.Scope->GetComponent<MetadataComponent>();
  scopeMeta.NetId.Serialize(writer);
  writer.put(count);
  if (withScope) writeHeader(writer, scopeMeta);
  {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      const auto& metas = chunks.ChunkAt<0>();
      for (std::int32_t r = 0; r < metas.length; ++r) writeHeader(writer, metas[r]);
    }
  }
  std::optional<Ecs::Entity> first;
  if (withScope) first = context.Scope;
  // The aliasing constructor with an empty owner makes a pointer that does not own the filter, so
  // releasing it frees nothing. It must not be kept longer than the cached query lives.
  jobs_->WriteSnapshot(*store_, std::shared_ptr<Ecs::QueryFilter>(std::shared_ptr<void>(), &query.Filter()), writer,
                       first);
  return count;
}

// kind must agree with how context was made, because the log branches dereference the matching
// optional unchecked.
void ServerSendSnapshotSystem::sendToTargets(const Core::ByteWriter& writer, const std::vector<PlayerId>& targets,
                                             Kind kind, const SendContext& context, std::int32_t count) {
  for (PlayerId target : targets) {
    switch (kind) {
      case Kind::Global:
        logger_.information("Sending global snapshot to {PlayerId} entity count {Count}", Core::LogValue::scalar(target.ToString()), count);
        break;
      case Kind::Player:
        logger_.information("Sending player {PlayerId} scope snapshot to {NewPlayerId} entity count {Count}",
                            Core::LogValue::scalar(context.Player->ToString()), Core::LogValue::scalar(target.ToString()), count);
        break;
      case Kind::Area:
        logger_.information("Sending area {AreaId} snapshot to {PlayerId} entity count {Count}",
                            Core::LogValue::scalar(context.Area->ToString()), Core::LogValue::scalar(target.ToString()), count);
        break;
      case Kind::Cell:
        logger_.information("Sending cell {CellId} (area {AreaId}) snapshot to {PlayerId} entity count {Count}",
                            Core::LogValue::scalar(context.Cell->Cell.ToString()), Core::LogValue::scalar(context.Cell->Area.ToString()), Core::LogValue::scalar(target.ToString()), count);
        break;
    }
    // Strings interned up to now must reach the player before a packet that may refer to them,
    // hence the flush ahead of the send. ServerState returns early when nothing is new, so
    // repeating it per target is cheap.
    state_->FlushInternedStrings();
    state_->SendToOne(target, writer.bytes(), DeliveryMethod::ReliableOrdered);
    if ((kind == Kind::Area || kind == Kind::Cell) && state_->EntitiesWaiting(target))
      state_->SnapshotSent(target, *context.Scope);
  }
}

// Runs until no list holds work. The lock covers only the taking of a unit; since pendingLock_ is
// not recursive, an event raised on this thread while it was held would deadlock. Work queued
// during a build or send is picked up in the same run.
void ServerSendSnapshotSystem::OnUpdate() {
  ThreadBuffers& buffers = threadBuffers();
  for (;;) {
    enum class Unit { None, Connection, Area, Cell } unit = Unit::None;
    std::optional<AreaId> area;
    std::optional<FullCellId> cell;
    {
      std::lock_guard lock(pendingLock_);
      buffers.targets.clear();
      // All waiting connections form one unit. A player that connected, joined an area and
      // activated a cell before the run is thus served in that order over three passes, and a
      // fourth finds nothing and returns.
      if (!pendingConnections_.empty()) {
        unit = Unit::Connection;
        buffers.targets.assign(pendingConnections_.begin(), pendingConnections_.end());
        pendingConnections_.clear();
      } else {
        while (unit == Unit::None && !pendingAreaOrder_.empty()) {
          // extract takes key and list out of the map together, so a join arriving after the lock
          // is released starts a new list with a new place in the queue.
          auto node = pendingAreaPlayers_.extract(pendingAreaOrder_.front());
          pendingAreaOrder_.pop_front();
          if (!node) continue;  // every player left again before it was sent
          unit = Unit::Area;
          area = node.key();
          buffers.targets = std::move(node.mapped());
        }
        while (unit == Unit::None && !pendingCellOrder_.empty()) {
          auto node = pendingCellPlayers_.extract(pendingCellOrder_.front());
          pendingCellOrder_.pop_front();
          if (!node) continue;
          unit = Unit::Cell;
          cell = node.key();
          buffers.targets = std::move(node.mapped());
        }
      }
    }
    switch (unit) {
      case Unit::None:
        return;
      case Unit::Cell: {
        const SendContext context = SendContext::FromCell(*cell, state_->CellScope(*cell));
        const std::int32_t count = build(buffers.writer, context, Kind::Cell);
        sendToTargets(buffers.writer, buffers.targets, Kind::Cell, context, count);
        break;
      }
      case Unit::Area: {
        const SendContext context = SendContext::FromArea(*area, state_->AreaScope(*area));
        const std::int32_t count = build(buffers.writer, context, Kind::Area);
        sendToTargets(buffers.writer, buffers.targets, Kind::Area, context, count);
        break;
      }
      case Unit::Connection: {
        const SendContext global = SendContext::Global();
        const std::int32_t globalCount = build(buffers.writer, global, Kind::Global);
        // No scope entity is added to the global count, so 0 means there is nothing to tell and
        // the packet is dropped.
        if (globalCount >= 1) sendToTargets(buffers.writer, buffers.targets, Kind::Global, global, globalCount);
        // New players need the scopes of everyone connected, not just their own. The copy keeps
        // the loop valid if the state's list changes while packets go out.
        const std::vector<PlayerId> connected(state_->ConnectedPlayers().begin(), state_->ConnectedPlayers().end());
        for (PlayerId player : connected) {
          const Ecs::Entity scope = state_->PlayerScope(player);
          if (!scope.IsAlive()) throw InvalidOperationException("The player scope entity is null.");
          if (scope.HasTag<LocallyCreatedEntityTag>()) continue;
          const SendContext context = SendContext::FromPlayer(player, scope);
          // Checked before build so that an empty player scope costs no packet.
          if (queries_.Get(context).GetEntityCount() == 0) continue;
          const std::int32_t count = build(buffers.writer, context, Kind::Player);
          sendToTargets(buffers.writer, buffers.targets, Kind::Player, context, count);
        }
        break;
      }
    }
  }
}

}  // namespace Halyard::Relay
