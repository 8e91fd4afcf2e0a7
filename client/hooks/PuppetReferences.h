// Which of the older engine's references stand for another player's character, as the hook groups
// ask it: marked in the registry, or (before the registry knows it) made from the shared base form.
#pragma once

#include <cstdint>

#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookContext.h"

namespace Keel::Hooks {

inline bool IsPuppetRefId(const HookContext* context, std::uint32_t refId) {
  return context != nullptr && context->Registry != nullptr && context->Registry->KsrIsPuppet(refId);
}
inline bool IsPuppetRef(const HookContext* context, const void* reference) {
  return IsPuppetRefId(context, Game::FormIdOf(reference));
}
inline bool IsPuppetLike(const HookContext* context, const void* reference) {
  return IsPuppetRef(context, reference) || Game::HasPuppetBase(reference);
}

}  // namespace Keel::Hooks
