// Makes the local game follow the session's two difficulty tiers: the KSR thread holds the player's
// difficulty values at the session's every tick; in the settings menu the two difficulty rows show
// the session tier, are locked and say that the server decides; the onboarding gameplay page is
// skipped.
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/core/GateJobOwner.h"

namespace Brig::Unreal {
class FPropertyAccessor;
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel {
class ProcessEventCallbackRegistry;
}
namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

// Shared numbering: 0 Unset, 1 Novice ... 6 Master.
using DifficultyTier = std::uint8_t;
enum class DifficultyRow : std::uint8_t { None = 0, DamageDealt = 1, DamageTaken = 2 };

class DifficultyControl {
 public:
  DifficultyControl(ProcessEventCallbackRegistry& callbacks, Brig::Unreal::FPropertyAccessor& properties,
                    Brig::Unreal::UFunctionCaller& functions, Core::KsrThreadGate& gate);
  ~DifficultyControl();
  DifficultyControl(const DifficultyControl&) = delete;
  DifficultyControl& operator=(const DifficultyControl&) = delete;

  void Uninstall() noexcept;
  // Game thread (the difficulty sync system).
  void SetSessionTiers(DifficultyTier dealt, DifficultyTier taken);

  // KSR thread, every tick.
  void ApplyPlayerOverride();
  // Game thread, after every script-function call.
  void OnProcessEvent(RC::Unreal::UObject* object, RC::Unreal::UFunction* function, void* params);
  static DifficultyRow ClassifyRow(const void* row);

 private:
  void SyncDisplayedTier() const;
  void PatchDescriptions();
  void OnSettingChanged(RC::Unreal::UObject* widget, void* params);
  void OnCanEnter(RC::Unreal::UObject* object, void* params);
  void ForEachDifficultyRow(const std::function<void(void* row, DifficultyRow kind)>& visit) const;
  void SetOpacity(RC::Unreal::UObject* object, float opacity) const;
  void SetEnabled(RC::Unreal::UObject* object, bool enabled) const;

  ProcessEventCallbackRegistry& callbacks_;
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  std::uint32_t callbackId_ = 0;
  // The two names' comparison indices, looked up on the first call (0 is "None": not yet).
  std::uint32_t canEnterName_ = 0;
  std::uint32_t settingChangedName_ = 0;
  // Both tiers in one word (dealt low byte, taken high byte) so a change swaps them together.
  std::atomic<std::uint16_t> tiers_{0};
  std::atomic<bool> overrideLogged_{false};
  bool descriptionsPatched_ = false;
  bool onboardingSkipped_ = false;
  Core::GateJobOwner<DifficultyControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
