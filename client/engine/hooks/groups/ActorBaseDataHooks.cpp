/*
 * Reaches the "MakeActorBaseDataHooks" pending row and returns an empty group; the context passed
 * in is not used.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingActorBaseDataHooks = HLY_PENDING(hooks, "MakeActorBaseDataHooks");
}

HookGroup MakeActorBaseDataHooks(const HookContext&) {
  Core::ReachPending(kPendingActorBaseDataHooks);
  return {};
}

}  // namespace Keel::Hooks
