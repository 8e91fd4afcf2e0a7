/*
 * Looks up each entity's visibility by its reference id and overwrites the component's value on
 * every update, changed or not.
 */
#include "client/sync/VisibilityUpdateSystem.h"

#include "client/controls/VisibilityControl.h"

namespace Hly::ECS::Systems {

void VisibilityUpdateSystem::Update(Components::LocalRefIdComponent* refId, Components::LocalVisibilityComponent* visibility,
                                    EntityHandle) {
  visibility->Visibility = visibility_.GetVisibility(refId->RefId);
}

}  // namespace Hly::ECS::Systems
