/*
 * Turns form ids into typed form pointers by calling the game's own look-up and dynamic cast. The
 * by-id helpers chain LookupForm into CastForm, and a null from the look-up passes through without
 * reaching the game's cast.
 */
#include "client/engine/game/KsrForms.h"

#include "client/engine/game/GameOffsets.h"

namespace Keel::Game {

namespace {
const GameFn<void*(std::uint32_t)> kLookupForm{Offsets::LookupFormById};
const GameFn<void*(void*, std::int32_t, void*, void*, std::int32_t)> kCast{Offsets::GameDynamicCast};

// Computed on each call, since g_GameBase stays 0 until RecordGameModule has run.
void* Descriptor(std::uint64_t offset) { return reinterpret_cast<std::uint8_t*>(Core::g_GameBase) + offset; }
}  // namespace

void* CastForm(void* object, std::uint64_t fromDescriptor, std::uint64_t toDescriptor) {
  return object == nullptr ? nullptr : kCast(object, 0, Descriptor(fromDescriptor), Descriptor(toDescriptor), 0);
}

void* FormAsActor(void* form) { return CastForm(form, Offsets::FormTypeDescriptor, Offsets::ActorTypeDescriptor); }
void* FormAsReference(void* form) {
  return CastForm(form, Offsets::FormTypeDescriptor, Offsets::ReferenceTypeDescriptor);
}

// Without a recorded base the call would jump to the bare offset.
void* LookupForm(std::uint32_t formId) { return Core::g_GameBase != 0 ? kLookupForm(formId) : nullptr; }

void* KsrActorByRefId(std::uint32_t refId) { return FormAsActor(LookupForm(refId)); }
void* ReferenceById(std::uint32_t refId) { return FormAsReference(LookupForm(refId)); }
void* MagicItemById(std::uint32_t formId) {
  return CastForm(LookupForm(formId), Offsets::FormTypeDescriptor, Offsets::MagicItemTypeDescriptor);
}

}  // namespace Keel::Game
