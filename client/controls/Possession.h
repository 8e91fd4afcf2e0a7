// The engine's possess and un-possess calls, with logging and fall-backs. Game thread only.
#pragma once

#include "client/contracts/ControlContracts.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control::Possession {

// The pawn's "Controller" (even when null), else its "AIController".
UObject* GetController(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn);
// The first pawn property the controller has, among "Pawn", "AcknowledgedPawn", "PossessedPawn",
// "ControlledPawn".
UObject* GetPossessedPawn(Brig::Unreal::FPropertyAccessor& properties, UObject* controller);
void Possess(Brig::Unreal::UFunctionCaller& functions, UObject* controller, UObject* pawn);
void UnPossessController(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                         UObject* controller);
bool UnPossess(Brig::Unreal::UFunctionCaller& functions, UObject* controller);

// What the hooks reach of the above.
class Queries final : public Contract::Possession {
 public:
  explicit Queries(Brig::Unreal::FPropertyAccessor& properties) : properties_(properties) {}
  UObject* GetController(UObject* pawn) override { return Keel::Control::Possession::GetController(properties_, pawn); }
  UObject* GetPossessedPawn(UObject* controller) override {
    return Keel::Control::Possession::GetPossessedPawn(properties_, controller);
  }

 private:
  Brig::Unreal::FPropertyAccessor& properties_;
};

}  // namespace Keel::Control::Possession
