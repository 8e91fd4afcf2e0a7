// Copies the visibility the visibility control measured for an entity's reference into its local
// visibility component, every update; data flows from the game only and asks no policy.
#pragma once

#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"

namespace Keel::Control {
class VisibilityControl;
}

namespace Hly::ECS::Systems {

class VisibilityUpdateSystem final
    : public NativeQuerySystem<Components::LocalRefIdComponent, Components::LocalVisibilityComponent> {
 public:
  static constexpr const char* kName = "VisibilityUpdateSystem";

  explicit VisibilityUpdateSystem(Keel::Control::VisibilityControl& visibility)
      : NativeQuerySystem(this), visibility_(visibility) {}

  void Update(Components::LocalRefIdComponent* refId, Components::LocalVisibilityComponent* visibility,
              EntityHandle entity);

 private:
  Keel::Control::VisibilityControl& visibility_;
};

}  // namespace Hly::ECS::Systems
