/*
 * Reaches the pending row named "MakeMenuFreezeHooks" and returns an empty group, whatever context
 * it is given.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingMenuFreezeHooks = HLY_PENDING(hooks, "MakeMenuFreezeHooks");
}

HookGroup MakeMenuFreezeHooks(const HookContext&) {
  Core::ReachPending(kPendingMenuFreezeHooks);
  return {};
}

}  // namespace Keel::Hooks
