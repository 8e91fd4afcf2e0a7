/*
 * Builds the character hook group by having several helpers append to it in turn. The numbered
 * helpers take inclusive row ranges that interleave, so the sequence of calls decides the final
 * order.
 */
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"

namespace Keel::Hooks {

// In the group's row order.
HookGroup MakeCharacterHooks(const HookContext& context) {
  HookGroup group;
  AddPickpocketHooks(group);
  AddActorBehaviourHooks(group, context, 2, 4);
  AddContainerMenuHooks(group, context, 5, 9);
  AddPawnBehaviourHooks(group, context, 10, 10);
  AddActorBehaviourHooks(group, context, 11, 12);
  AddContainerMenuHooks(group, context, 13, 13);
  AddActorBehaviourHooks(group, context, 14, 15);
  AddPawnBehaviourHooks(group, context, 16, 16);
  AddActorBehaviourHooks(group, context, 17, 22);
  // Takes no range; it fills the place between rows 22 and 27.
  AddLoadDoorPursuitHooks(group, context);
  AddPawnBehaviourHooks(group, context, 27, 33);
  AddActorBehaviourHooks(group, context, 34, 39);
  AddPawnBehaviourHooks(group, context, 40, 41);
  return group;
}

}  // namespace Keel::Hooks
