// The older engine's actors as the actor controls reach them. KSR thread only.
#pragma once

#include <cstdint>

namespace Keel::Control {

// The player character, null before it exists (or without a game).
void* KsrPlayerCharacter();
// The actor a reference id names: the form lookup and the cast from form to actor; null when
// either fails.
void* KsrActorByRefId(std::uint32_t refId);
// The reference id of any form (+0x10).
std::uint32_t KsrFormId(const void* form);

}  // namespace Keel::Control
