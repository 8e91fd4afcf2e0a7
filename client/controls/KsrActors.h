// The older engine's actors as the actor controls reach them: KSR thread only, except PawnRefId. The
// look-ups by id and the casts are engine/game/KsrForms.h's.
#pragma once

#include <cstdint>

#include "client/contracts/ControlTypes.h"
#include "client/engine/ue/FPropertyAccessor.h"

namespace Keel::Control {

// The player character, null before it exists (or without a game).
void* KsrPlayerCharacter();

// Game thread: the pawn's paired reference id, the FormIDInstance of its live KSRRefComponent; 0 when
// either is missing.
std::uint32_t PawnRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn);

}  // namespace Keel::Control
