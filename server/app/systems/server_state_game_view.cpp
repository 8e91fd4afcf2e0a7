/*
 * Answers the game systems' calls from the relay's own tables. Lookups turn a missing entry into
 * an empty optional and return player lists as views, not copies; sends, share accounting and
 * waiting creations pass straight through. Join handlers are adapted to the relay's event, which
 * also carries an area.
 */
#include "server/app/systems/server_state_game_view.hpp"

#include "server/relay/server_state.hpp"

namespace Halyard::Relay {

std::optional<GameCellEntry> ServerStateGameView::TryGetCell(const FullCellId& cell) const {
  const auto it = state_->Cells().find(cell);
  if (it == state_->Cells().end()) return std::nullopt;
  // Static because the returned span points into it after the call ends.
  static const std::vector<PlayerId> kNone;
  // A cell without a player list is still a known cell: the caller gets its scope and no players.
  const auto& players = it->second.Players ? *it->second.Players : kNone;
  return GameCellEntry{players, it->second.Entity};
}

std::optional<std::span<const PlayerId>> ServerStateGameView::TryGetAreaMembers(const AreaId& area) const {
  const auto it = state_->Areas().find(area);
  // Unlike a cell, an area without a player list counts as having no entry.
  if (it == state_->Areas().end() || !it->second.Players) return std::nullopt;
  return std::span<const PlayerId>(*it->second.Players);
}

bool ServerStateGameView::IsConnected(PlayerId player) const { return state_->Players().contains(player); }

void ServerStateGameView::FlushInternedStrings() { state_->FlushInternedStrings(); }

void ServerStateGameView::SendToOne(PlayerId player, std::span<const std::uint8_t> message,
                                    Transport::DeliveryMethod delivery) {
  state_->SendToOne(player, message, delivery);
}

std::optional<double> ServerStateGameView::OwnerShareLeft(PlayerId owner) { return state_->OwnerShareLeft(owner); }

void ServerStateGameView::ChargeOwnerShare(PlayerId owner, double bytes) { state_->ChargeOwnerShare(owner, bytes); }

std::int64_t ServerStateGameView::SendRoom(PlayerId player) const { return state_->SendRoom(player); }

bool ServerStateGameView::CreationWaits(PlayerId player, const NetworkId& entity) const {
  return state_->CreationWaits(player, entity);
}

bool ServerStateGameView::WaitCreation(PlayerId player, const Ecs::Entity& entity, const Ecs::Entity& scope) {
  return state_->WaitCreation(player, entity, scope);
}

bool ServerStateGameView::WaitDeletion(PlayerId player, const NetworkId& entity) {
  return state_->WaitDeletion(player, entity);
}

std::uint64_t ServerStateGameView::AddPlayerJoinedAreaHandler(std::function<void(PlayerId)> handler) {
  // The wrapper drops the area, so the handler learns who joined but not where. The returned token
  // is what removal needs.
  return state_->OnPlayerJoinedArea.Subscribe(
      [h = std::move(handler)](PlayerId player, const AreaId&) { h(player); });
}

void ServerStateGameView::RemovePlayerJoinedAreaHandler(std::uint64_t token) {
  state_->OnPlayerJoinedArea.Unsubscribe(token);
}

}  // namespace Halyard::Relay
