// What the vitals mean beyond their stored values.
#pragma once

#include "server/game/components_iii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {

// Dead: a positive base health and a current health at or below zero. A NaN on either side reads
// as alive, so a character whose vitals were never filled in is never taken for a corpse.
constexpr bool IsDead(const VitalsComponent& vitals) noexcept {
  return vitals._hpBase > 0.0f && vitals._hp <= 0.0f;
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
