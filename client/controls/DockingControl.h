// Reads and writes the docking state the game keeps in a pawn's docking component, and commits a
// dock or an undock through the game's own commit functions. Game thread only; no state of its own.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"

namespace Brig::Unreal {
class UFunctionCaller;
}

namespace Keel::Control {

class DockingControl final : public Contract::DockingControl {
 public:
  explicit DockingControl(Brig::Unreal::UFunctionCaller& functions) : functions_(functions) {}

  std::uint8_t GetSitSleepState(UObject* actor) override;
  std::int32_t GetMarkerPrimary(UObject* actor) override;
  std::int32_t GetMarkerSecondary(UObject* actor) override;
  UObject* GetDockTarget(UObject* actor) override;
  void CommitDock(UObject* actor, UObject* target, std::int32_t markerPrimary, std::int32_t markerSecondary,
                  std::uint8_t sitSleepState) override;
  void CommitUndock(UObject* actor, UObject* target) override;

 private:
  Brig::Unreal::UFunctionCaller& functions_;
};

}  // namespace Keel::Control
