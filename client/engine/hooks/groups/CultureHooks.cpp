/*
 * Returns an empty group after reaching the "MakeCultureHooks" pending row; the context goes
 * unread.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCultureHooks = HLY_PENDING(hooks, "MakeCultureHooks");
}

HookGroup MakeCultureHooks(const HookContext&) {
  Core::ReachPending(kPendingCultureHooks);
  return {};
}

}  // namespace Keel::Hooks
