/*
 * Reports the "MakeLoadHooks" pending row and returns an empty group; no context value is needed.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingLoadHooks = HLY_PENDING(hooks, "MakeLoadHooks");
}

HookGroup MakeLoadHooks(const HookContext&) {
  Core::ReachPending(kPendingLoadHooks);
  return {};
}

}  // namespace Keel::Hooks
