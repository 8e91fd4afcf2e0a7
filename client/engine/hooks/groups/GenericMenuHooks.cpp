/*
 * Reaches the pending row of "MakeGenericMenuHooks", then returns an empty group without looking
 * at the context.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingGenericMenuHooks = HLY_PENDING(hooks, "MakeGenericMenuHooks");
}

HookGroup MakeGenericMenuHooks(const HookContext&) {
  Core::ReachPending(kPendingGenericMenuHooks);
  return {};
}

}  // namespace Keel::Hooks
