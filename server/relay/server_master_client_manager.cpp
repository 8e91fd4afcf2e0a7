/*
 * Four player events drive the master of area and cell scopes: an arrival claims it only from the
 * server, and a departure hands it on only if the leaver held it. Each handler looks the scope up
 * through the state view, so no master is cached here. Rotation walks the cells on request and,
 * unlike the handlers, also raises OnCellMasterChanged itself. The subscriptions capture this
 * object and Dispose needs the state's events to end them, so the state must outlive the manager.
 */
#include "server/relay/server_master_client_manager.hpp"

#include "server/replication/scope_components.hpp"

namespace Halyard::Relay {

namespace {
// The first listed player other than `leaving`, or the server.
PlayerId successor(std::span<const PlayerId> players, PlayerId leaving) {
  // Works whether or not the list still holds `leaving`: for {A, B} with A leaving it gives B, for
  // {A} or an empty list the server.
  for (PlayerId p : players)
    if (p != leaving) return p;
  return PlayerId::Server;
}
}  // namespace

ServerMasterClientManager::ServerMasterClientManager(IServerStateView& state, Core::Logger logger)
    : state_(&state), logger_(std::move(logger)) {
  auto& events = state.Events();
  tokens_[0] = events.OnPlayerJoinedArea.Subscribe([this](PlayerId p, const AreaId& a) { onJoinedArea(p, a); });
  tokens_[1] = events.OnPlayerLeftArea.Subscribe([this](PlayerId p, const AreaId& a) { onLeftArea(p, a); });
  tokens_[2] = events.OnPlayerActivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) { onActivatedCell(p, c); });
  tokens_[3] =
      events.OnPlayerDeactivatedCell.Subscribe([this](PlayerId p, const FullCellId& c) { onDeactivatedCell(p, c); });
}

void ServerMasterClientManager::Dispose() {
  // Dispose zeroes the tokens, so the destructor's call after an explicit one stops here.
  if (tokens_[0] == 0) return;
  auto& events = state_->Events();
  events.OnPlayerDeactivatedCell.Unsubscribe(tokens_[3]);
  events.OnPlayerActivatedCell.Unsubscribe(tokens_[2]);
  events.OnPlayerLeftArea.Unsubscribe(tokens_[1]);
  events.OnPlayerJoinedArea.Unsubscribe(tokens_[0]);
  for (auto& t : tokens_) t = 0;
}

void ServerMasterClientManager::onJoinedArea(PlayerId player, const AreaId& area) {
  if (!state_->HasArea(area)) {
    logger_.error("Player {PlayerId} tried to join area {AreaId} but the area does not exist.", Core::LogValue::scalar(player.ToString()),
                  Core::LogValue::scalar(area.ToString()));
    return;
  }
  auto& scope = state_->AreaScope(area).GetComponent<AreaScopeComponent>();
  if (scope.Master() == PlayerId::Server && player != PlayerId::Server) scope.Master(player);
}

void ServerMasterClientManager::onLeftArea(PlayerId player, const AreaId& area) {
  if (!state_->HasArea(area)) {
    logger_.error("Player {PlayerId} tried to leave area {AreaId} but the area does not exist.", Core::LogValue::scalar(player.ToString()),
                  Core::LogValue::scalar(area.ToString()));
    return;
  }
  auto& scope = state_->AreaScope(area).GetComponent<AreaScopeComponent>();
  // When the last player goes, the master falls back to the server, the value onJoinedArea tests
  // for, so the next arrival can claim it.
  if (scope.Master() == player) scope.Master(successor(state_->AreaPlayers(area), player));
}

void ServerMasterClientManager::onActivatedCell(PlayerId player, const FullCellId& cell) {
  if (!state_->HasCell(cell)) {
    logger_.error("Player {PlayerId} activated cell {CellId} but the cell entry does not exist.", Core::LogValue::scalar(player.ToString()),
                  Core::LogValue::scalar(cell.ToString()));
    return;
  }
  auto& scope = state_->CellScope(cell).GetComponent<CellScopeComponent>();
  if (scope.Master() == PlayerId::Server && player != PlayerId::Server) scope.Master(player);
}

void ServerMasterClientManager::onDeactivatedCell(PlayerId player, const FullCellId& cell) {
  if (!state_->HasCell(cell)) {
    logger_.error("Player {PlayerId} deactivated cell {CellId} but the cell entry does not exist.", Core::LogValue::scalar(player.ToString()),
                  Core::LogValue::scalar(cell.ToString()));
    return;
  }
  auto& scope = state_->CellScope(cell).GetComponent<CellScopeComponent>();
  if (scope.Master() == player) scope.Master(successor(state_->CellPlayers(cell), player));
}

void ServerMasterClientManager::RotateCellMasters(PlayerId requester) {
  // The order is copied: a master-change subscriber may touch the cell table.
  const std::vector<FullCellId> cells(state_->CellOrder().begin(), state_->CellOrder().end());
  for (const FullCellId& cell : cells) {
    // A subscriber to an earlier cell's change may have removed this one since the copy.
    if (!state_->HasCell(cell)) continue;
    const auto players = state_->CellPlayers(cell);
    // A lone player has nobody to hand over to, and a requester not listed in the cell may not
    // move its master.
    if (players.size() < 2 || !IServerStateView::Lists(players, requester)) continue;
    auto& scope = state_->CellScope(cell).GetComponent<CellScopeComponent>();
    const PlayerId current = scope.Master();
    // Stays -1 when the master is not listed, as with the server; position + 1 is then 0, the
    // first player.
    std::ptrdiff_t position = -1;
    for (std::size_t i = 0; i < players.size(); ++i)
      if (players[i] == current) position = static_cast<std::ptrdiff_t>(i);
    // For {A, B, C}, master A at 0 gives B, and master C at 2 gives 3 % 3 = 0, so A. The size
    // check above rules out a modulo by zero.
    const PlayerId candidate = players[static_cast<std::size_t>(position + 1) % players.size()];
    if (candidate == current) continue;
    logger_.information("Rotating master of cell {CellId}: {OldMaster} -> {NewMaster} (requested by {Requester})",
                        Core::LogValue::scalar(cell.ToString()), Core::LogValue::scalar(current.ToString()), Core::LogValue::scalar(candidate.ToString()), Core::LogValue::scalar(requester.ToString()));
    // Set before the event, so a subscriber reading the scope finds the new master.
    scope.Master(candidate);
    state_->Events().OnCellMasterChanged.Raise(cell, candidate);
  }
}

}  // namespace Halyard::Relay
