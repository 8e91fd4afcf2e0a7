/*
 * Reports the pending row for "MakeSaveLoadHooks" and returns an empty group; the hook context
 * stays unread.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingSaveLoadHooks = HLY_PENDING(hooks, "MakeSaveLoadHooks");
}

HookGroup MakeSaveLoadHooks(const HookContext&) {
  Core::ReachPending(kPendingSaveLoadHooks);
  return {};
}

}  // namespace Keel::Hooks
