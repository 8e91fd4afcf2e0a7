/*
 * Passes the "MakeFastTravelHooks" row to the pending mechanism and returns a group that holds no
 * hooks.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingFastTravelHooks = HLY_PENDING(hooks, "MakeFastTravelHooks");
}

HookGroup MakeFastTravelHooks(const HookContext&) {
  Core::ReachPending(kPendingFastTravelHooks);
  return {};
}

}  // namespace Keel::Hooks
