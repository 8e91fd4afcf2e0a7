// What the game's server systems share: a run guarded so that one failing run is logged and the
// loop and the other systems go on, the every-twentieth-run throttle, the current cell of an
// entity, and the ownership notice.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "server/app/systems/game_server_state.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/logging/log_value.hpp"
#include "server/core/logging/logger.hpp"
#include "server/replication/network_id.hpp"
#include "server/store/ecs/systems/query_system.hpp"

namespace Halyard::Relay {

using Api::Idents::AreaId;
using Api::Idents::CellId;
using Api::Idents::FullCellId;

// Periodic work runs on the first run and then on every twentieth (about every 200 ms).
class RunThrottle {
 public:
  static constexpr std::uint64_t kPeriod = 20;
  bool ShouldWork() noexcept { return counter_++ % kPeriod == 0; }

 private:
  std::uint64_t counter_ = 0;
};

struct CurrentCell {
  FullCellId Cell;
  PlayerId Master;
  Ecs::Entity Scope;
};

// The cell of the entity's scope, when that scope is a cell scope.
std::optional<CurrentCell> currentCellOf(const Ecs::Entity& entity);

// Ids and cells log in their own text forms, unquoted.
template <class T>
Core::LogValue logText(const T& value) {
  return Core::LogValue::scalar(value.ToString());
}
inline Core::LogValue logText(const char* text) { return Core::LogValue::scalar(text); }

// Both strings empty (in either form): no cell.
inline bool isEmptyCell(const FullCellId& cell) noexcept {
  return cell.Area.Value.byteCount() == 0 && cell.Cell.Value.byteCount() == 0;
}

bool containsPlayer(std::span<const PlayerId> players, PlayerId player) noexcept;

// code 246, new owner, entity network id.
void writeOwnershipNotice(Core::ByteWriter& writer, PlayerId newOwner, const NetworkId& netId);

// Flushes interned strings before every send, as any message may name one; ReliableOrdered.
void sendReliable(IGameServerState& state, PlayerId player, const Core::ByteWriter& writer);
// A change of an entity (its owner, its scope) sent as sendReliable does, but not to a player whose
// creation of the entity still waits: that creation carries the entity as it is then. Whether sent.
bool sendAbout(IGameServerState& state, PlayerId player, const Core::ByteWriter& writer, const NetworkId& netId);

template <class... Ts>
class CorvaleServerSystem : public Ecs::QuerySystem<Ts...> {
 protected:
  explicit CorvaleServerSystem(Core::Logger logger) : logger_(std::move(logger)) {}

  // One run; an error it raises is logged and ends only this run.
  virtual void Run() = 0;

  void OnUpdate() final {
    try {
      Run();
    } catch (const std::exception& e) {
      logger_.error(e, "{System} failed in this run; it runs again in the next update", Core::LogValue::scalar(this->Name()));
    }
  }

  Core::Logger logger_;
};

}  // namespace Halyard::Relay
