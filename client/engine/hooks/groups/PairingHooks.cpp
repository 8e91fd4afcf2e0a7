/*
 * Reports that "MakePairingHooks" is pending, then returns an empty group with nothing to install.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingPairingHooks = HLY_PENDING(hooks, "MakePairingHooks");
}

HookGroup MakePairingHooks(const HookContext&) {
  Core::ReachPending(kPendingPairingHooks);
  return {};
}

}  // namespace Keel::Hooks
