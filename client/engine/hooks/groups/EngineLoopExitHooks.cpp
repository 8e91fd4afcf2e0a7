/*
 * Reaches the "MakeEngineLoopExitHooks" pending row on each call and returns an empty group, so
 * nothing is hooked here.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingEngineLoopExitHooks = HLY_PENDING(hooks, "MakeEngineLoopExitHooks");
}

HookGroup MakeEngineLoopExitHooks(const HookContext&) {
  Core::ReachPending(kPendingEngineLoopExitHooks);
  return {};
}

}  // namespace Keel::Hooks
