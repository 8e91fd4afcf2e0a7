#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"
#include "client/engine/hooks/LoadDoorPursuit.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCharacterHooks = HLY_PENDING(hooks, "MakeCharacterHooks");
}

// The pickpocket resolution and load-door pursuit detours are built; the group's other detours are
// still pending.
HookGroup MakeCharacterHooks(const HookContext& context) {
  Core::ReachPending(kPendingCharacterHooks);
  HookGroup group;
  AddPickpocketHooks(group);
  AddLoadDoorPursuitHooks(group, context);
  return group;
}

}  // namespace Keel::Hooks
