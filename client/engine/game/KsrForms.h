// The older engine's forms as the hooks and the controls reach them: a form's id, a reference's base
// form, the casts between form kinds and the look-ups by id. KSR thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/engine/game/GameAccess.h"

namespace Keel::Game {

inline constexpr std::size_t kFormIdOffset = 0x10;
inline constexpr std::size_t kRefBaseFormOffset = 0x50;
// Every other player's character is a reference of this one base form.
inline constexpr std::uint32_t kPuppetBaseFormId = 0x0002AF42;
// Unreal units per older-engine unit; the Y axes run opposite ways.
inline constexpr float kUnrealUnitsPerKsrUnit = 1.4285715f;

// A field of an engine object read by copy at a byte offset.
template <typename T>
T Read(const void* object, std::size_t offset) {
  return Field<T>{offset}.Read(object);
}

// The id of any form; the form must not be null.
inline std::uint32_t FormIdOf(const void* form) { return Read<std::uint32_t>(form, kFormIdOffset); }
// 0 for no form.
inline std::uint32_t FormIdOrZero(const void* form) { return form != nullptr ? FormIdOf(form) : 0u; }
// The reference's base form; the reference must not be null.
inline void* BaseFormOf(const void* reference) { return Read<void*>(reference, kRefBaseFormOffset); }
// Whether the reference's base form is the one every other player's character shares.
inline bool HasPuppetBase(const void* reference) {
  const void* base = BaseFormOf(reference);
  return base != nullptr && FormIdOf(base) == kPuppetBaseFormId;
}

// The game's dynamic cast between two of its type descriptors (offsets in the image); null for a
// null object or one that is not of the target type.
void* CastForm(void* object, std::uint64_t fromDescriptor, std::uint64_t toDescriptor);
void* FormAsActor(void* form);
void* FormAsReference(void* form);
// The form an id names; null for none, or before the game image is there.
void* LookupForm(std::uint32_t formId);
// The look-up followed by the cast; null when either fails.
void* KsrActorByRefId(std::uint32_t refId);
void* ReferenceById(std::uint32_t refId);
void* MagicItemById(std::uint32_t formId);

}  // namespace Keel::Game
