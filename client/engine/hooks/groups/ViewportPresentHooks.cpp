/*
 * Reaches the "MakeViewportPresentHooks" pending row and returns an empty group, so the caller has
 * no detour to install.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingViewportPresentHooks = HLY_PENDING(hooks, "MakeViewportPresentHooks");
}

HookGroup MakeViewportPresentHooks(const HookContext&) {
  Core::ReachPending(kPendingViewportPresentHooks);
  return {};
}

}  // namespace Keel::Hooks
