// The game systems' view of the relay's ServerState: its cell, area and player books, its
// interned-string flush and sends, and its player-joined-area event.
#pragma once

#include "server/app/systems/game_server_state.hpp"

namespace Halyard::Relay {

// Declared only, as this header needs no more than a pointer; the source file includes the full
// type.
class ServerState;

class ServerStateGameView final : public IGameServerState {
 public:
  // Keeps the address and owns nothing, so the server state must outlive this view.
  explicit ServerStateGameView(ServerState& state) : state_(&state) {}

  // The player list in the result is a view of the relay's own list; use it before that list can
  // change.
  std::optional<GameCellEntry> TryGetCell(const FullCellId& cell) const override;
  std::optional<std::span<const PlayerId>> TryGetAreaMembers(const AreaId& area) const override;
  bool IsConnected(PlayerId player) const override;
  void FlushInternedStrings() override;
  void SendToOne(PlayerId player, std::span<const std::uint8_t> message, Transport::DeliveryMethod delivery) override;
  std::optional<double> OwnerShareLeft(PlayerId owner) override;
  void ChargeOwnerShare(PlayerId owner, double bytes) override;
  std::int64_t SendRoom(PlayerId player) const override;
  bool CreationWaits(PlayerId player, const NetworkId& entity) const override;
  bool WaitCreation(PlayerId player, const Ecs::Entity& entity, const Ecs::Entity& scope) override;
  bool WaitDeletion(PlayerId player, const NetworkId& entity) override;
  // Destroying the view does not unsubscribe the handler; the caller must keep the token and
  // remove it.
  std::uint64_t AddPlayerJoinedAreaHandler(std::function<void(PlayerId)> handler) override;
  void RemovePlayerJoinedAreaHandler(std::uint64_t token) override;

 private:
  ServerState* state_;
};

}  // namespace Halyard::Relay
