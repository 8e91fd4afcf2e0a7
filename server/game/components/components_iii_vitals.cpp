#include "server/game/components_iii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {

// A positive base health and a current health at or below zero. A NaN on either side reads as
// alive, so vitals that were never filled in are not taken for a corpse.
bool VitalsComponent::IsDead() const noexcept { return _hpBase > 0.0f && _hp <= 0.0f; }

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
