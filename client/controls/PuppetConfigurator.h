// Turns a pawn the shared world drives into a puppet: its own controller parked, a plain AI
// controller that does nothing by itself in its place, and the puppets' base form made a member of
// the player's faction only (on the KSR thread). Game thread, except the faction step.
#pragma once

#include "client/contracts/ControlContracts.h"
#include "client/contracts/ControlTypes.h"

namespace Brig::Unreal {
class FPropertyAccessor;
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

class PuppetConfigurator {
 public:
  PuppetConfigurator(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                     Core::KsrThreadGate& gate);

  // The faction step is queued on every call; the swap is not kept: the pawn stays a puppet.
  void MakePuppet(UObject* pawn) const;
  ControllerSwap SwapToPuppetController(UObject* pawn) const;
  void RestoreController(UObject* pawn, ControllerSwap swap) const;
  void RestartAiLogic(UObject* controller) const;
  // The pawn's controller is the player controller of index 0.
  bool GetPlayerController(UObject* pawn) const;
  // KSR thread: the puppets' base form in the player's faction only, at rank 0.
  static void KsrApplyPuppetFaction();

  // This configurator as the hooks and the NPC simulation control reach it.
  class ContractView final : public Contract::PuppetConfigurator {
   public:
    explicit ContractView(const Control::PuppetConfigurator& owner) : owner_(owner) {}
    ControllerSwap SwapToPuppetController(UObject* pawn) override { return owner_.SwapToPuppetController(pawn); }
    void RestoreController(UObject* pawn, ControllerSwap swap) override { owner_.RestoreController(pawn, swap); }
    bool GetPlayerController(UObject* pawn) override { return owner_.GetPlayerController(pawn); }

   private:
    const Control::PuppetConfigurator& owner_;
  };
  ContractView AsContract{*this};

 private:
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  Core::KsrThreadGate& gate_;
};

}  // namespace Keel::Control
