// Value constructors of the game components: they set the fields directly, with both masks clear,
// no change tick and no look at the write context.
#include "server/game/components_ii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {

using AllocatorKind = ::Quenby::Native::LowLevel::AllocatorKind;
using Values::MagicEffectEntry;
using Values::NetworkFormId;

// Room for eight effects, the usual size of a made spell or enchantment.
constexpr std::int32_t InitialEffectCapacity = 8;

DroppedItemExtraDataComponent::DroppedItemExtraDataComponent(float durability, float charge) noexcept
    : _durability(durability), _charge(charge) {}

StackCountComponent::StackCountComponent(std::int32_t count) noexcept : _count(count) {}

BaseIdComponent::BaseIdComponent(NetworkFormId baseId) noexcept : _baseId(baseId) {}

RefIdComponent::RefIdComponent(std::uint32_t refId) noexcept : _refId(refId) {}

SpellFormComponent::SpellFormComponent(AllocatorKind allocatorKind)
    : _effects(InitialEffectCapacity, allocatorKind) {}

EnchantedItemFormComponent::EnchantedItemFormComponent(AllocatorKind allocatorKind)
    : _effects(InitialEffectCapacity, allocatorKind) {}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
