/*
 * Hands the "MakeQuestStageHooks" row to the pending mechanism and returns an empty group, adding
 * no detour.
 */
#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingQuestStageHooks = HLY_PENDING(hooks, "MakeQuestStageHooks");
}

HookGroup MakeQuestStageHooks(const HookContext&) {
  Core::ReachPending(kPendingQuestStageHooks);
  return {};
}

}  // namespace Keel::Hooks
