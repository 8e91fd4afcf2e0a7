#include "client/core/Pending.h"
#include "client/engine/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
const Core::PendingRow& kPendingCharacterHooks = HLY_PENDING(hooks, "MakeCharacterHooks");
}

HookGroup MakeCharacterHooks(const HookContext&) {
  Core::ReachPending(kPendingCharacterHooks);
  return {};
}

}  // namespace Keel::Hooks
