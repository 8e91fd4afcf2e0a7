/*
 * Stands in the character creation slot: reports its pending row and returns an empty group,
 * whatever the context.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCharacterCreationHooks = HLY_PENDING(hooks, "MakeCharacterCreationHooks");
}

HookGroup MakeCharacterCreationHooks(const HookContext&) {
  Core::ReachPending(kPendingCharacterCreationHooks);
  return {};
}

}  // namespace Keel::Hooks
