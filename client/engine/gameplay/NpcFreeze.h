// The NPCs this client simulates; every other NPC's AI stays frozen. Also removes the leveled
// creatures a loaded save brings back while the server owns spawns. KSR thread only, no lock.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "client/contracts/ControlContracts.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Gameplay {

class NpcFreeze {
 public:
  // Registers the load-started reset and the discovery clean-up with the controls.
  NpcFreeze(Control::Contract::SpawnControl& spawns, Control::Contract::GameFlowControl& gameFlow,
            Control::Contract::ScalingControl& scaling, Core::KsrThreadGate& gate);
  NpcFreeze(const NpcFreeze&) = delete;
  NpcFreeze& operator=(const NpcFreeze&) = delete;

  void SetSimulatedHere(std::uint32_t refId, bool simulatedHere);
  void Clear() { simulated_.clear(); }
  bool IsSimulatedHere(std::uint32_t refId) const { return simulated_.contains(refId); }
  bool KsrDeleteRestoredLeveledCreature(std::uint32_t refId);

 private:
  Control::Contract::ScalingControl& scaling_;
  std::unordered_set<std::uint32_t> simulated_;
};

}  // namespace Keel::Gameplay
