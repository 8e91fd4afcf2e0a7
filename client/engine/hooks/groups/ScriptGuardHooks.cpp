/*
 * Reaches the "MakeScriptGuardHooks" pending row and gives back an empty group, so it installs
 * nothing itself.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingScriptGuardHooks = HLY_PENDING(hooks, "MakeScriptGuardHooks");
}

HookGroup MakeScriptGuardHooks(const HookContext&) {
  Core::ReachPending(kPendingScriptGuardHooks);
  return {};
}

}  // namespace Keel::Hooks
