/*
 * Reaches the pending row for "MakeConsoleControlHooks" and gives the caller an empty group,
 * ignoring the hook context.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingConsoleControlHooks = HLY_PENDING(hooks, "MakeConsoleControlHooks");
}

HookGroup MakeConsoleControlHooks(const HookContext&) {
  Core::ReachPending(kPendingConsoleControlHooks);
  return {};
}

}  // namespace Keel::Hooks
