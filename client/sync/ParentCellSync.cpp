/*
 * Publishes, for entities the local player owns, the kind of cell the game reference is in and its
 * grid position, setting a dirty bit only for a value that changed. An entity passes three gates
 * in turn, a reference id, a known cell and a grid position, and stops at the first one it lacks.
 * The first two share one stuck counter per network id, which is dropped once the cell is known.
 */
#include "client/sync/ParentCellSync.h"

#include "client/controls/CellControl.h"
#include "client/core/Log.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/SyncFormat.h"

namespace Hly::ECS::Systems {

namespace {
constexpr std::uint8_t kKindBit = 0x01;
constexpr std::uint8_t kXBit = 0x02;
constexpr std::uint8_t kYBit = 0x04;
}  // namespace

ParentCellSyncSystem::ParentCellSyncSystem(const SessionStateBlock& session, Keel::Control::Contract::CorvaleCellControl& cells)
    : NativeQuerySystem(this), session_(session), cells_(cells) {}

bool ParentCellSyncSystem::CountStuck(std::uint32_t networkId) {
  // The post-increment yields the count before this call, and a new id starts at 0. Calls 1 to
  // 6000 return false, call 6001 sees 6000 and returns true, and the next true comes at call
  // 12001.
  const std::uint32_t before = stuck_[networkId]++;
  return before != 0 && before % kStuckWarningPeriod == 0;
}

void ParentCellSyncSystem::Update(MetadataComponent* metadata, Components::LocalRefIdComponent* refId,
                                  ParentCellComponent* cell, EntityHandle entity) {
  if (!Hly::IsLocalPlayerOwned(session_.ReadLocalPlayerId(), *metadata)) return;
  const NetworkId netId = metadata->NetId;
  // Id sits above the 16 bits of Creator, so Id 5 from Creator 3 becomes 0x00050003.
  const std::uint32_t networkId = (netId.Id << 16) | netId.Creator;
  if (refId->RefId == 0) {
    if (CountStuck(networkId)) {
      Keel::Core::Log(Keel::Core::kLogWarning,
                      "Entity {} with NetworkId[PlayerId[{}], {}] still has no refId after {} ticks, its "
                      "actor spawn looks stuck",
                      RawEntityText{entity}, netId.Creator, netId.Id, kStuckWarningPeriod);
    }
    return;
  }
  const std::uint8_t kind = cells_.GetCellKind(refId->RefId);
  if (kind == static_cast<std::uint8_t>(Keel::Control::ParentCellKind::Unknown)) {
    if (cell->_kind != 0) {
      cell->_kind = 0;
      cell->_dirtyMask = static_cast<std::uint8_t>(cell->_dirtyMask | kKindBit);
    }
    if (CountStuck(networkId)) {
      Keel::Core::Log(Keel::Core::kLogWarning,
                      "Entity {} with NetworkId[PlayerId[{}], {}] still has no known cell after {} ticks",
                      RawEntityText{entity}, netId.Creator, netId.Id, kStuckWarningPeriod);
    }
    return;
  }
  stuck_.erase(networkId);
  if (cell->_kind != kind) {
    cell->_kind = kind;
    cell->_dirtyMask = static_cast<std::uint8_t>(cell->_dirtyMask | kKindBit);
  }
  // Without a grid position _x and _y keep their last values and get no dirty bit.
  if (!cells_.HasGridPosition(refId->RefId)) return;
  const std::int32_t x = cells_.GetCellX(refId->RefId);
  const std::int32_t y = cells_.GetCellY(refId->RefId);
  if (cell->_x != x) {
    cell->_x = x;
    cell->_dirtyMask = static_cast<std::uint8_t>(cell->_dirtyMask | kXBit);
  }
  if (cell->_y != y) {
    cell->_y = y;
    cell->_dirtyMask = static_cast<std::uint8_t>(cell->_dirtyMask | kYBit);
  }
}

}  // namespace Hly::ECS::Systems
