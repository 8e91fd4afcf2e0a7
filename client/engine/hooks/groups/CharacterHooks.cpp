#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"
#include "client/engine/hooks/LoadDoorPursuit.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCharacterHooks = HLY_PENDING(hooks, "MakeCharacterHooks");
}

// In the group's row order; the container-menu detours (rows 5-9 and 13) are still pending.
HookGroup MakeCharacterHooks(const HookContext& context) {
  Core::ReachPending(kPendingCharacterHooks);
  HookGroup group;
  AddPickpocketHooks(group);
  AddActorBehaviourHooks(group, context, 2, 4);
  AddActorBehaviourHooks(group, context, 10, 12);
  AddActorBehaviourHooks(group, context, 14, 22);
  AddLoadDoorPursuitHooks(group, context);
  AddActorBehaviourHooks(group, context, 27, 41);
  return group;
}

}  // namespace Keel::Hooks
