// Keeps the harvested state of flora references equal to the replicated flora component, and
// completes the local player's harvests that the hooks held back once the server grants them.
// The game thread queues changes; a recurring KSR job applies them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

struct HarvestState {
  std::uint8_t Harvested = 0;
  std::uint8_t ByThisPlayer = 0;
  friend bool operator==(const HarvestState&, const HarvestState&) = default;
};

struct HarvestChange {
  std::uint32_t RefId = 0;
  HarvestState State;
};

class FloraControl final : public Contract::FloraControl {
 public:
  FloraControl(Contract::SpawnControl& spawns, Core::KsrThreadGate& gate);
  ~FloraControl() override;
  FloraControl(const FloraControl&) = delete;
  FloraControl& operator=(const FloraControl&) = delete;

  // Game thread.
  void QueueHarvestState(std::uint32_t refId, bool harvested, bool byThisPlayer);
  void RequeueHarvestState(std::uint32_t refId);

  // KSR thread (the flora hooks and the recurring job).
  bool IsManagedFlora(std::uint32_t refId) override { return applied_.count(refId) != 0; }
  std::uint32_t FloraApplyDepth() override;
  // The hook's first argument is the game's and may not outlive the held-back call: only the
  // reference id is kept.
  void StorePendingRef(std::uint32_t refId, void* context) override;
  ByteLookup TryGetState(std::uint32_t refId) override;
  void KsrTick();

 private:
  void KsrApplyHarvest(const HarvestChange& change);

  std::unordered_map<std::uint32_t, HarvestState> lastQueued_;
  std::mutex lock_;
  std::vector<HarvestChange> pending_;
  std::unordered_map<std::uint32_t, HarvestState> applied_;
  // The held-back call's first argument, handed back to the game unchanged when the server answers.
  std::unordered_map<std::uint32_t, void*> pendingHarvests_;
  std::vector<HarvestChange> draining_;
  Core::GateJobOwner<FloraControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
