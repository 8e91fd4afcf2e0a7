/*
 * Delivers server state events to mod handlers by two separate routes, and passes on mod requests
 * to kick a player or rotate cell masters. On the first route the publisher listens for connects
 * and disconnects from start to stop and calls Publish, which adds the user id. On the second the
 * forwarder copies event arguments into a flat payload and raises it with a kind. Both walk a
 * snapshot of their handler chain, so adding or removing a handler doesn't disturb a delivery in
 * progress.
 */
#include "server/mods/host/mod_player_events.hpp"

#include "server/relay/connection_options.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_master_client_manager.hpp"
#include "server/relay/server_state_view.hpp"

namespace Halyard::Relay::Server::Mods::Host {

void PlayerApiBindings::Kick(PlayerId player) {
  // The relay kicks by user id, so the player id has to be translated first.
  const auto user = peers_.TryGetUserGuid(player);
  if (!user) return;
  relay_.KickPlayer(*user, DisconnectedReason::Kicked);
}

void PlayerApiBindings::RotateCellMasters(PlayerId requester) { masters_.RotateCellMasters(requester); }

void PlayerApiBindings::Publish(Sdk::PlayerEventKind kind, PlayerId player) {
  // The player must still be known to the peer manager when a disconnect is raised, or that event
  // reaches no handler.
  const auto user = peers_.TryGetUserGuid(player);
  if (!user) return;
  Sdk::PlayerEventData data;
  data.Kind = kind;
  data.Player = player;
  data.UserId = *user;
  // The snapshot is an unchanging list: a handler removed during this loop is still called this
  // time, and one added during it waits for the next event.
  const auto handlers = chain_.Snapshot();
  for (const auto handler : *handlers) handler(data);
}

// The callbacks hold this and the destructor doesn't remove them, so stop must run before the
// publisher is destroyed. Each start needs its own stop, because the tokens are overwritten.
void PlayerEventPublisher::start(std::stop_token) {
  connected_ = state_.OnPlayerConnected.Subscribe(
      [this](PlayerId player, const Ecs::Entity&) { bindings_.Publish(Sdk::PlayerEventKind::Connected, player); });
  disconnected_ = state_.OnPlayerDisconnected.Subscribe([this](PlayerId player, const Ecs::Entity&, Transport::DisconnectReason) {
    bindings_.Publish(Sdk::PlayerEventKind::Disconnected, player);
  });
  subscribed_ = true;
}

void PlayerEventPublisher::stop(std::stop_token) {
  // The flag makes stop a no-op before start and on a repeated call, so stale tokens are not
  // unsubscribed.
  if (!subscribed_) return;
  state_.OnPlayerDisconnected.Unsubscribe(disconnected_);
  state_.OnPlayerConnected.Unsubscribe(connected_);
  subscribed_ = false;
}

namespace {
Ecs::RawEntity rawOf(const Ecs::Entity& entity) { return Ecs::RawEntity{entity.Id, entity.Revision, 0}; }
Mp::ServerEventPayload cellPayload(const FullCellId& cell) {
  // Zero-initialised, so fields that an event doesn't set reach the handlers as zero.
  Mp::ServerEventPayload payload{};
  payload.Area = cell.Area.Value;
  payload.Cell = cell.Cell.Value;
  return payload;
}
}  // namespace

// Doesn't take mutex_: the snapshot is read atomically, and handlers run without this function
// holding the lock.
void ServerEventForwarder::Raise(Mp::ServerEventKind kind, const Mp::ServerEventPayload& payload) const {
  const auto handlers = chain_.Snapshot();
  for (const auto handler : *handlers) handler(kind, payload);
}

void ServerEventForwarder::Subscribe(Mp::ServerEventHandlerDelegate handler) {
  std::lock_guard lock(mutex_);
  // The emptiness test, Attach and Add form one step under the lock; otherwise two first
  // subscribers could both attach and overwrite each other's tokens. An event raised between
  // Attach and Add finds an empty chain and calls nobody.
  if (chain_.Snapshot()->empty()) Attach();
  chain_.Add(handler);
}

void ServerEventForwarder::Unsubscribe(Mp::ServerEventHandlerDelegate handler) {
  std::lock_guard lock(mutex_);
  // Takes out one occurrence only. With a handler added twice, the first removal leaves one entry
  // and the state subscriptions stay; the second empties the chain and detaches.
  chain_.Remove(handler);
  if (chain_.Snapshot()->empty()) Detach();
}

void ServerEventForwarder::Dispose() noexcept {
  std::lock_guard lock(mutex_);
  // With an empty chain there is nothing to undo, so the destructor's call after an explicit
  // Dispose does nothing.
  if (chain_.Snapshot()->empty()) return;
  Detach();
  chain_.Clear();
}

bool ServerEventForwarder::Attached() const noexcept {
  std::lock_guard lock(mutex_);
  return attached_;
}

void ServerEventForwarder::Attach() {
  using K = Mp::ServerEventKind;
  // Tokens are stored by position, so Attach and Detach must name the events in the same order. A
  // new event needs a line in both and a larger tokens_ array.
  std::size_t i = 0;
  tokens_[i++] = state_.OnPlayerConnected.Subscribe([this](PlayerId player, const Ecs::Entity& scope) {
    Mp::ServerEventPayload p{};
    p.Player = player;
    p.ScopeEntity = rawOf(scope);
    Raise(K::PlayerConnected, p);
  });
  tokens_[i++] = state_.OnPlayerDisconnected.Subscribe(
      [this](PlayerId player, const Ecs::Entity& scope, Transport::DisconnectReason reason) {
        Mp::ServerEventPayload p{};
        p.Player = player;
        p.ScopeEntity = rawOf(scope);
        // The transport's reason crosses to the mod as a plain integer; the other kinds leave this
        // field at zero.
        p.Reason = static_cast<std::int32_t>(reason);
        Raise(K::PlayerDisconnected, p);
      });
  tokens_[i++] = state_.OnAreaCreated.Subscribe([this](const Ecs::Entity& scope, const AreaId& area) {
    Mp::ServerEventPayload p{};
    p.Area = area.Value;
    p.ScopeEntity = rawOf(scope);
    Raise(K::AreaCreated, p);
  });
  tokens_[i++] = state_.OnAreaDeleted.Subscribe([this](const Ecs::Entity& scope, const AreaId& area) {
    Mp::ServerEventPayload p{};
    p.Area = area.Value;
    p.ScopeEntity = rawOf(scope);
    Raise(K::AreaDeleted, p);
  });
  // This event brings no scope entity, so ScopeEntity stays zero and the handler has to go by the
  // area id. The same holds for leaving an area.
  tokens_[i++] = state_.OnPlayerJoinedArea.Subscribe([this](PlayerId player, const AreaId& area) {
    Mp::ServerEventPayload p{};
    p.Player = player;
    p.Area = area.Value;
    Raise(K::PlayerJoinedArea, p);
  });
  tokens_[i++] = state_.OnPlayerLeftArea.Subscribe([this](PlayerId player, const AreaId& area) {
    Mp::ServerEventPayload p{};
    p.Player = player;
    p.Area = area.Value;
    Raise(K::PlayerLeftArea, p);
  });
  tokens_[i++] = state_.OnCellCreated.Subscribe([this](const Ecs::Entity& scope, const FullCellId& cell) {
    auto p = cellPayload(cell);
    p.ScopeEntity = rawOf(scope);
    Raise(K::CellCreated, p);
  });
  tokens_[i++] = state_.OnCellDeleted.Subscribe([this](const Ecs::Entity& scope, const FullCellId& cell) {
    auto p = cellPayload(cell);
    p.ScopeEntity = rawOf(scope);
    Raise(K::CellDeleted, p);
  });
  tokens_[i++] = state_.OnPlayerActivatedCell.Subscribe([this](PlayerId player, const FullCellId& cell) {
    auto p = cellPayload(cell);
    p.Player = player;
    Raise(K::PlayerActivatedCell, p);
  });
  tokens_[i++] = state_.OnPlayerDeactivatedCell.Subscribe([this](PlayerId player, const FullCellId& cell) {
    auto p = cellPayload(cell);
    p.Player = player;
    Raise(K::PlayerDeactivatedCell, p);
  });
  // Here ScopeEntity carries the world entity itself, and the player, area and cell fields stay
  // zero.
  tokens_[i++] = state_.OnWorldEntityCreated.Subscribe([this](const Ecs::Entity& world) {
    Mp::ServerEventPayload p{};
    p.ScopeEntity = rawOf(world);
    Raise(K::WorldEntityCreated, p);
  });
  attached_ = true;
}

void ServerEventForwarder::Detach() {
  // Walks the tokens in the order Attach stored them: index 0 belongs to OnPlayerConnected, index
  // 10 to OnWorldEntityCreated. A swapped pair would hand an event another event's token.
  std::size_t i = 0;
  state_.OnPlayerConnected.Unsubscribe(tokens_[i++]);
  state_.OnPlayerDisconnected.Unsubscribe(tokens_[i++]);
  state_.OnAreaCreated.Unsubscribe(tokens_[i++]);
  state_.OnAreaDeleted.Unsubscribe(tokens_[i++]);
  state_.OnPlayerJoinedArea.Unsubscribe(tokens_[i++]);
  state_.OnPlayerLeftArea.Unsubscribe(tokens_[i++]);
  state_.OnCellCreated.Unsubscribe(tokens_[i++]);
  state_.OnCellDeleted.Unsubscribe(tokens_[i++]);
  state_.OnPlayerActivatedCell.Unsubscribe(tokens_[i++]);
  state_.OnPlayerDeactivatedCell.Unsubscribe(tokens_[i++]);
  state_.OnWorldEntityCreated.Unsubscribe(tokens_[i++]);
  tokens_ = {};
  attached_ = false;
}

}  // namespace Halyard::Relay::Server::Mods::Host
