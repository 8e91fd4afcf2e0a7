/*
 * Returns an empty group after reporting "MakeUFunctionTraceHooks" as pending; nothing is traced
 * or hooked by this code.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingUFunctionTraceHooks = HLY_PENDING(hooks, "MakeUFunctionTraceHooks");
}

HookGroup MakeUFunctionTraceHooks(const HookContext&) {
  Core::ReachPending(kPendingUFunctionTraceHooks);
  return {};
}

}  // namespace Keel::Hooks
