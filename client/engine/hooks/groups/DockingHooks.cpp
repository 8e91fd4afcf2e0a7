/*
 * Signals that "MakeDockingHooks" is still pending and returns an empty group, adding no detour.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingDockingHooks = HLY_PENDING(hooks, "MakeDockingHooks");
}

HookGroup MakeDockingHooks(const HookContext&) {
  Core::ReachPending(kPendingDockingHooks);
  return {};
}

}  // namespace Keel::Hooks
