/*
 * Reports the "MakeCombatHooks" pending row, then returns an empty group, so it adds no detour.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCombatHooks = HLY_PENDING(hooks, "MakeCombatHooks");
}

HookGroup MakeCombatHooks(const HookContext&) {
  Core::ReachPending(kPendingCombatHooks);
  return {};
}

}  // namespace Keel::Hooks
