/*
 * Reaches the "MakeProjectileHooks" pending row before returning an empty group; it reads nothing
 * from the context.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingProjectileHooks = HLY_PENDING(hooks, "MakeProjectileHooks");
}

HookGroup MakeProjectileHooks(const HookContext&) {
  Core::ReachPending(kPendingProjectileHooks);
  return {};
}

}  // namespace Keel::Hooks
