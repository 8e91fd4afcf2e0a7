/*
 * Returns a group without hooks once the "MakeMagicEffectHooks" pending row has been reached; the
 * context is unused.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingMagicEffectHooks = HLY_PENDING(hooks, "MakeMagicEffectHooks");
}

HookGroup MakeMagicEffectHooks(const HookContext&) {
  Core::ReachPending(kPendingMagicEffectHooks);
  return {};
}

}  // namespace Keel::Hooks
