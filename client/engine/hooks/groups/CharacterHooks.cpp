/*
 * Fills one group from three sets of adders, called alternately to keep row order. The number
 * pairs climb without overlap, skipping 23 to 26 where the load-door call stands.
 */
#include "client/engine/hooks/HookGroups.h"
#include "client/engine/hooks/LoadDoorPursuit.h"

namespace Keel::Hooks {

// In the group's row order.
HookGroup MakeCharacterHooks(const HookContext& context) {
  HookGroup group;
  AddPickpocketHooks(group);
  AddActorBehaviourHooks(group, context, 2, 4);
  AddContainerMenuHooks(group, context, 5, 9);
  AddActorBehaviourHooks(group, context, 10, 12);
  AddContainerMenuHooks(group, context, 13, 13);
  AddActorBehaviourHooks(group, context, 14, 22);
  AddLoadDoorPursuitHooks(group, context);
  AddActorBehaviourHooks(group, context, 27, 41);
  return group;
}

}  // namespace Keel::Hooks
