/*
 * Keeps a table of cell records by reference id, filled and emptied by actor callbacks and
 * refreshed from engine memory by a recurring job. The job copies the records under the lock,
 * reads the engine with the lock released, then takes the lock again to store the results. Getters
 * therefore wait only for table work, not for engine reads. A second map leads from an actor to
 * its reference id, since removal looks records up by actor.
 */
#include "client/controls/CellControl.h"

#include <cstring>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

constexpr std::size_t kReferenceFlags = 0x0C;
constexpr std::size_t kReferenceParentCell = 0x80;
constexpr std::size_t kCellGrid = 0xA0;
constexpr std::size_t kCellExterior = 0xC8;
// References with these flags are expected to be without a cell (not worth a log line).
constexpr std::uint16_t kQuietWithoutCell = 0x820;

// Actor types whose references are tracked, and whether the added/removed flag excludes them.
constexpr ActorTypeId kTrackedTypes[] = {ActorTypeId::MainCharacter, ActorTypeId::DroppedItem, ActorTypeId::Npc};

}  // namespace

CorvaleCellControl::CorvaleCellControl(Core::KsrThreadGate& gate, Contract::SpawnControl& spawns) {
  gate.AddRecurring(jobs_.Job([](CorvaleCellControl& self) { self.KsrRefresh(); }));
  for (ActorTypeId type : kTrackedTypes) {
    spawns.AddActorAddedCallback(type, [this, type](UObject* actor, std::uint32_t refId, bool spawnedByUs) {
      OnActorAdded(type, actor, refId, spawnedByUs);
    });
  }
  for (ActorTypeId type : kTrackedTypes) {
    spawns.AddActorRemovedCallback(type, [this](UObject* actor, std::uint32_t, bool) { OnActorRemoved(actor); });
  }
}

void CorvaleCellControl::OnActorAdded(ActorTypeId type, UObject* actor, std::uint32_t refId, bool spawnedByUs) {
  // Main characters count only when not spawned here (the flag's rule holds for them alone).
  if (type == ActorTypeId::MainCharacter && spawnedByUs) return;
  std::lock_guard lock(lock_);
  // An id that is already tracked keeps its record, so its known cell and log state survive a
  // repeated addition.
  cells_.try_emplace(refId, CellRecord{refId});
  if (actor != nullptr) refOfActor_[actor] = refId;
}

void CorvaleCellControl::OnActorRemoved(UObject* actor) {
  std::lock_guard lock(lock_);
  auto found = refOfActor_.find(actor);
  if (found == refOfActor_.end()) return;  // never acted on: the same rule as its addition
  cells_.erase(found->second);
  refOfActor_.erase(found);
}

// Returns a copy, so nothing points into the table once the lock is released. An untracked id
// gives the default record: kind Unknown, position 0,0 and no grid.
CellRecord CorvaleCellControl::Find(std::uint32_t refId) {
  std::lock_guard lock(lock_);
  auto found = cells_.find(refId);
  return found == cells_.end() ? CellRecord{} : found->second;
}

ParentCellKind CorvaleCellControl::GetParentCellKind(std::uint32_t refId) { return Find(refId).Kind; }
bool CorvaleCellControl::HasGridPosition(std::uint32_t refId) { return Find(refId).HasGrid; }
// 0 is also a real coordinate, so ask HasGridPosition before trusting X or Y. Each getter locks
// separately, and a refresh may fall between two calls.
std::int32_t CorvaleCellControl::GetCellX(std::uint32_t refId) { return Find(refId).GridX; }
std::int32_t CorvaleCellControl::GetCellY(std::uint32_t refId) { return Find(refId).GridY; }

void CorvaleCellControl::KsrRefresh() {
  {
    std::lock_guard lock(lock_);
    refreshing_.clear();
    refreshing_.reserve(cells_.size());
    for (const auto& entry : cells_) refreshing_.push_back(entry.second);
  }
  for (CellRecord& record : refreshing_) {
    void* reference = Game::ReferenceById(record.RefId);
    // An id that resolves to no reference right now keeps its last known cell.
    if (reference == nullptr) continue;
    void* cell = Game::Read<void*>(reference, kReferenceParentCell);
    if (cell == nullptr) {
      if (record.FailureLogged) continue;
      // Set before the flag test, so a quiet reference is not tested again on later ticks either.
      // Flags of 0x0800 share a bit with 0x820 and suppress the line; flags of 0x0001 share none
      // and log once.
      record.FailureLogged = true;
      if ((Game::Read<std::uint16_t>(reference, kReferenceFlags) & kQuietWithoutCell) == 0) {
        Core::Log(Core::kLogDefault, "[ParentCell] Failed to get parent cell for refId 0x{:08X}", record.RefId);
      }
      continue;
    }
    // A found cell re-arms the message, so losing the cell again later is logged once more.
    record.FailureLogged = false;
    record.Kind = Game::Read<void*>(cell, kCellExterior) != nullptr ? ParentCellKind::Exterior : ParentCellKind::Interior;
    if (const auto* grid = Game::Read<const std::int32_t*>(cell, kCellGrid)) {
      record.GridX = grid[0];
      record.GridY = grid[1];
      record.HasGrid = true;
    } else {
      // GridX and GridY keep their old values here: after moving from grid 5,-3 to a cell without
      // a grid, GetCellX still gives 5 and only HasGrid tells that it is stale.
      record.HasGrid = false;
    }
  }
  std::lock_guard lock(lock_);
  for (const CellRecord& record : refreshing_) {
    // Looked up again because an actor may have been removed while the lock was free; inserting
    // instead would bring its record back.
    auto found = cells_.find(record.RefId);
    if (found != cells_.end()) found->second = record;
  }
}

}  // namespace Keel::Control
