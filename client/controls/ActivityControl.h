// Whether the local player is in combat or in a dialogue: sampled from the player's reference on every
// KSR tick, read by the player activity sync system on the game thread.
#pragma once

#include <memory>
#include <mutex>

#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

struct Activity {
  bool InCombat = false;
  bool InDialogue = false;
};

class ActivityControl {
 public:
  explicit ActivityControl(Core::KsrThreadGate& gate);
  ~ActivityControl();
  ActivityControl(const ActivityControl&) = delete;
  ActivityControl& operator=(const ActivityControl&) = delete;

  // The last sample; {false, false} before the player first existed.
  Activity GetActivity() const;

 private:
  void KsrSample();

  Core::KsrThreadGate& gate_;
  mutable std::mutex mutex_;
  Activity activity_;
  Core::GateJobOwner<ActivityControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
