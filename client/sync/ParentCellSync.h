// The cell each locally owned entity's game reference stands in, into the entity world, so the
// server can hand entities between cells; and a warning for entities that stay long without a
// reference or without a known cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Keel::Control::Contract {
class CorvaleCellControl;
}

namespace Hly::ECS {

// Kind (dirty bit 0x01: 0 unknown, 1 interior, 2 exterior), grid X (0x02) and Y (0x04).
struct ParentCellComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _kind;
  std::int32_t _x;
  std::int32_t _y;
};
static_assert(sizeof(ParentCellComponent) == 12 && offsetof(ParentCellComponent, _x) == 4);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

class ParentCellSyncSystem final
    : public NativeQuerySystem<MetadataComponent, Components::LocalRefIdComponent, ParentCellComponent> {
 public:
  static constexpr const char* kName = "ParentCellSyncSystem";
  // Updates spent stuck between two warnings.
  static constexpr std::uint32_t kStuckWarningPeriod = 6000;
  ParentCellSyncSystem(const SessionStateBlock& session, Keel::Control::Contract::CorvaleCellControl& cells);
  void Update(MetadataComponent* metadata, Components::LocalRefIdComponent* refId, ParentCellComponent* cell,
              EntityHandle entity);

 private:
  // Counts one more stuck update; true when a warning is due.
  bool CountStuck(std::uint32_t networkId);

  const SessionStateBlock& session_;
  Keel::Control::Contract::CorvaleCellControl& cells_;
  std::unordered_map<std::uint32_t, std::uint32_t> stuck_;
};

}  // namespace Hly::ECS::Systems
