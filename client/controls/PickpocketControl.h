// Closes the game's pickpocket menu when its target is a puppet reference with no engine process or
// one standing more than 350 units from the local player. The menu is watched on the engine thread;
// the distance needs Unreal actors, so it is measured on the game thread and read back as a
// snapshot one frame later.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
class UeJobQueue;
}  // namespace Keel::Core
namespace Keel::Corvale {
class KsrUeRegistry;
}
namespace Brig::Unreal {
class UFunctionCaller;
}

namespace Keel::Control {

class PickpocketControl {
 public:
  PickpocketControl(Core::KsrThreadGate& gate, Corvale::KsrUeRegistry& registry,
                    Brig::Unreal::UFunctionCaller& functions, Core::UeJobQueue& gameThread);
  PickpocketControl(const PickpocketControl&) = delete;
  PickpocketControl& operator=(const PickpocketControl&) = delete;

  // Engine thread, every tick.
  void Resolve();
  // Game thread: measures the distance between the two references' actors into the snapshot.
  void MeasureDistance(std::uint32_t playerRefId, std::uint32_t targetRefId);

 private:
  struct Distance {
    std::uint32_t PlayerRefId = 0;
    std::uint32_t TargetRefId = 0;
    bool FarApart = false;
    bool Measured = false;
  };

  Corvale::KsrUeRegistry& registry_;
  Brig::Unreal::UFunctionCaller& functions_;
  Core::UeJobQueue& gameThread_;
  std::uint32_t lastClosed_ = 0;  // engine thread
  std::atomic<bool> measuring_{false};
  std::mutex lock_;
  Distance distance_;
  Core::GateJobOwner<PickpocketControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
