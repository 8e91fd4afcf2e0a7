/*
 * Reports "MakeGameBusHooks" as pending when called and returns an empty group; the context is
 * ignored.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingGameBusHooks = HLY_PENDING(hooks, "MakeGameBusHooks");
}

HookGroup MakeGameBusHooks(const HookContext&) {
  Core::ReachPending(kPendingGameBusHooks);
  return {};
}

}  // namespace Keel::Hooks
