/*
 * Marks "MakeBaseNameHooks" as reached while pending, then returns a group with nothing in it to
 * install.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingBaseNameHooks = HLY_PENDING(hooks, "MakeBaseNameHooks");
}

HookGroup MakeBaseNameHooks(const HookContext&) {
  Core::ReachPending(kPendingBaseNameHooks);
  return {};
}

}  // namespace Keel::Hooks
