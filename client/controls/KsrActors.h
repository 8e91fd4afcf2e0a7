// The older engine's actors as the actor controls reach them: KSR thread only, except PawnRefId.
#pragma once

#include <cstdint>

#include "client/controls/ControlTypes.h"
#include "client/engine/ue/FPropertyAccessor.h"

namespace Keel::Control {

// The player character, null before it exists (or without a game).
void* KsrPlayerCharacter();
// The actor a reference id names: the form lookup and the cast from form to actor; null when
// either fails.
void* KsrActorByRefId(std::uint32_t refId);
// The reference id of any form (+0x10).
std::uint32_t KsrFormId(const void* form);

// Game thread: the pawn's paired reference id, the FormIDInstance of its live KSRRefComponent; 0 when
// either is missing.
std::uint32_t PawnRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn);

}  // namespace Keel::Control
