#include "server/game/components_i.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {

// Room for 8 effects from the caller's allocator; everything else stays zero (empty UTF-8 texts).
AlchemyFormComponent::AlchemyFormComponent(Quenby::Native::LowLevel::AllocatorKind allocatorKind)
    : _effects(8, allocatorKind) {}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
