// Which kind of cell every tracked actor reference stands in, with the grid position of exterior
// cells. The tracked references come from the spawn control's callbacks; a recurring KSR job reads
// their parent cells once per engine tick; any thread asks the table the last refresh left.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

enum class ParentCellKind : std::uint8_t { Unknown = 0, Interior = 1, Exterior = 2 };

struct CellRecord {
  std::uint32_t RefId = 0;
  ParentCellKind Kind = ParentCellKind::Unknown;
  std::int32_t GridX = 0;
  std::int32_t GridY = 0;
  bool HasGrid = false;
  bool FailureLogged = false;
};

class CorvaleCellControl final : public Contract::CorvaleCellControl {
 public:
  CorvaleCellControl(Core::KsrThreadGate& gate, Contract::SpawnControl& spawns);
  CorvaleCellControl(const CorvaleCellControl&) = delete;
  CorvaleCellControl& operator=(const CorvaleCellControl&) = delete;

  // Any thread.
  ParentCellKind GetParentCellKind(std::uint32_t refId);
  std::uint8_t GetCellKind(std::uint32_t refId) override { return static_cast<std::uint8_t>(GetParentCellKind(refId)); }
  bool HasGridPosition(std::uint32_t refId) override;
  std::int32_t GetCellX(std::uint32_t refId) override;
  std::int32_t GetCellY(std::uint32_t refId) override;

  // The spawn control's callbacks (any thread it calls them on).
  void OnActorAdded(ActorTypeId type, UObject* actor, std::uint32_t refId, bool spawnedByUs);
  void OnActorRemoved(UObject* actor);

  // KSR thread (the recurring job).
  void KsrRefresh();

 private:
  CellRecord Find(std::uint32_t refId);

  std::recursive_mutex lock_;
  std::unordered_map<std::uint32_t, CellRecord> cells_;
  // The spawn control names a removed actor only by itself: the reference each acted-on actor was
  // added with, so its removal erases the same record.
  std::unordered_map<UObject*, std::uint32_t> refOfActor_;
  std::vector<CellRecord> refreshing_;
  Core::GateJobOwner<CorvaleCellControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
