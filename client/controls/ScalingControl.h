// Level scaling of the shared world: whether the server drives it (switched by the managed client),
// the local player's level sampled on the KSR thread, and a per-thread level override that makes the
// engine level an actor created on that thread from the client's chosen level.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

class ScalingControl final : public Contract::ScalingControl {
 public:
  struct NativeBinding {
    void* Context;
    std::uint16_t (*GetPlayerLevel)(void* context);
    void (*SetScalingActive)(void* context, bool active);
  };

  explicit ScalingControl(Core::KsrThreadGate& gate);
  ~ScalingControl() override;
  ScalingControl(const ScalingControl&) = delete;
  ScalingControl& operator=(const ScalingControl&) = delete;

  void GetNativeBinding(NativeBinding& out);

  bool ReadActiveFlag() override { return (flags_.load() & 1) != 0; }
  std::uint16_t GetPlayerLevel() const { return playerLevel_.load(); }
  void SetScalingActive(bool active);

  // The calling thread's override only.
  static void SetThreadLevelOverride(std::uint16_t level);
  static void ClearThreadLevelOverride();
  bool TryGetThreadLevelOverride(std::uint16_t* level) override;

 private:
  void KsrSampleLevel();

  std::atomic<std::uint8_t> flags_{0};
  std::atomic<std::uint16_t> playerLevel_{0};
  Core::GateJobOwner<ScalingControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
