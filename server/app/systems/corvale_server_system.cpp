/*
 * Helpers shared by the server systems for finding an entity's cell and telling players about a
 * change. An ownership notice is written once into the caller's writer, and the same bytes then go
 * to each recipient through sendAbout, which relies on sendReliable for delivery.
 */
#include "server/app/systems/corvale_server_system.hpp"

#include <algorithm>
#include <chrono>

#include "server/replication/relay_message_code.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

// Steady time does not jump when the system clock is set, but its values mean something only as
// differences.
MonotonicMillisecondClock steadyMillisecondClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

// Empty when the entity has no scope, or when its scope is not a cell.
std::optional<CurrentCell> currentCellOf(const Ecs::Entity& entity) {
  InScopeComponent inScope;
  if (!entity.TryGetComponent(inScope) || inScope.Scope.IsNull()) return std::nullopt;
  CellScopeComponent cellScope;
  if (!inScope.Scope.TryGetComponent(cellScope)) return std::nullopt;
  return CurrentCell{cellScope.Cell(), cellScope.Master(), inScope.Scope};
}

bool containsPlayer(std::span<const PlayerId> players, PlayerId player) noexcept {
  return std::find(players.begin(), players.end(), player) != players.end();
}

void writeOwnershipNotice(Core::ByteWriter& writer, PlayerId newOwner, const NetworkId& netId) {
  writer.reset();
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsChangeOwnership));
  PutPlayerId(writer, newOwner);
  netId.Serialize(writer);
}

void sendReliable(IGameServerState& state, PlayerId player, const Core::ByteWriter& writer) {
  state.FlushInternedStrings();
  state.SendToOne(player, writer.bytes(), Transport::DeliveryMethod::ReliableOrdered);
}

// False means nothing was sent, because the player's creation of that entity still waits.
bool sendAbout(IGameServerState& state, PlayerId player, const Core::ByteWriter& writer, const NetworkId& netId) {
  if (state.CreationWaits(player, netId)) return false;
  sendReliable(state, player, writer);
  return true;
}

}  // namespace Halyard::Relay
