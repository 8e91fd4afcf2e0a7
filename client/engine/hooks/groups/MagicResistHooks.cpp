/*
 * Announces "MakeMagicResistHooks" through its pending row and returns an empty group, so no
 * detour is added.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingMagicResistHooks = HLY_PENDING(hooks, "MakeMagicResistHooks");
}

HookGroup MakeMagicResistHooks(const HookContext&) {
  Core::ReachPending(kPendingMagicResistHooks);
  return {};
}

}  // namespace Keel::Hooks
