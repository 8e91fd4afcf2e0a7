/*
 * Reaches the "MakeLeveledSpawnHooks" pending row, then returns an empty group, leaving the caller
 * nothing to install.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingLeveledSpawnHooks = HLY_PENDING(hooks, "MakeLeveledSpawnHooks");
}

HookGroup MakeLeveledSpawnHooks(const HookContext&) {
  Core::ReachPending(kPendingLeveledSpawnHooks);
  return {};
}

}  // namespace Keel::Hooks
