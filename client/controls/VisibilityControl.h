// How invisible the engine makes each tracked character of another player: 1 under an invisibility
// effect, else its chameleon value as a fraction. Measured once per engine tick on the KSR thread;
// any thread reads the last value by reference id.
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

class VisibilityControl {
 public:
  VisibilityControl(Core::KsrThreadGate& gate, Contract::SpawnControl& spawns);
  ~VisibilityControl();
  VisibilityControl(const VisibilityControl&) = delete;
  VisibilityControl& operator=(const VisibilityControl&) = delete;

  // 0 for reference id 0 and for references not measured.
  float GetVisibility(std::uint32_t refId);
  // KSR thread: one measuring pass.
  void KsrTick();

 private:
  void StartMeasuring(std::uint32_t refId);
  void StopMeasuring(std::uint32_t refId);

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, float> visibilityByRef_;
  std::vector<std::uint32_t> refSnapshot_;  // KSR thread only
  Core::GateJobOwner<VisibilityControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
