/*
 * Contributes no item transfer detour: it reaches the "MakeItemTransferHooks" pending row and
 * returns an empty group.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingItemTransferHooks = HLY_PENDING(hooks, "MakeItemTransferHooks");
}

HookGroup MakeItemTransferHooks(const HookContext&) {
  Core::ReachPending(kPendingItemTransferHooks);
  return {};
}

}  // namespace Keel::Hooks
