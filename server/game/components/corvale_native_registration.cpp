#include "server/game/components/corvale_native_registration.hpp"

#include "server/game/components/corvale_indexes.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

using namespace Components;

namespace {
template <class... Ts>
void registerZeroed(INativeComponentRegistry& registry) {
  (registry.RegisterComponent(Ts{}), ...);
}
}  // namespace

// Not the set of types declared native: NicknameComponent and BaseIdComponent are listed without
// the mark, and some marked types are not listed. The plug-in binds mirrors for all but Nickname,
// BaseId and RefId.
void CorvaleNativeRegistration::Register(INativeComponentRegistry& registry) {
  registerZeroed<MainCharacterComponent, NicknameComponent, AnimationMovementComponent, AnimationStateComponent,
                 TransformComponent, AppearanceComponent, CharacterIdentityComponent, EquipmentComponent,
                 VitalsComponent, PlayerActivityComponent, EffectsAttributesComponent, SkillAttributesComponent,
                 SocialAttributesComponent, ParentCellComponent, BaseIdComponent, RefIdComponent,
                 StackCountComponent, DroppedItemExtraDataComponent, FloraComponent, QuiverComponent,
                 SpellFormComponent, AlchemyFormComponent, EnchantedItemFormComponent, DialogueComponent,
                 JournalComponent, TimeComponent, WeatherComponent, WorldStateComponent, SpokenTopicsComponent,
                 DifficultyComponent, ScalingComponent, AiIntentComponent, AiStateComponent>(registry);
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
