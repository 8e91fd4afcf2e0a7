// Who drives a pawn, for the pawn's native functions the hooks see on the game thread.
#pragma once

#include "client/contracts/ControlTypes.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/hooks/HookContext.h"

namespace Keel::Hooks {

// SimulatedHere: the local player's pawn or tracked Local; Puppet: marked in the registry or tracked
// Remote; Other: neither (the game decides alone).
enum class PawnRole { SimulatedHere, Puppet, Other };

inline PawnRole PawnRoleOf(const HookContext& context, Control::UObject* pawn) {
  constexpr std::uint8_t kLocal = 0, kRemote = 1;
  if (pawn == Hly::State::GetLocalPlayerPawn()) return PawnRole::SimulatedHere;
  const Control::ByteLookup state = context.Controls.NpcSimulationControl->GetPawnSimulationState(pawn);
  if (state.Found && state.Value == kLocal) return PawnRole::SimulatedHere;
  if (context.Registry != nullptr && context.Registry->IsPuppetActor(pawn)) return PawnRole::Puppet;
  if (state.Found && state.Value == kRemote) return PawnRole::Puppet;
  return PawnRole::Other;
}

}  // namespace Keel::Hooks
