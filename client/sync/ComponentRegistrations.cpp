// Load-time registrations of the native mirror structs with the component registry, in the
// documented order. Linked into the plug-in directly so that no archive drops them. Types whose
// mirror structs come with later work are pending rows: registered nowhere, listed.
#include "client/controls/FormMaterialization.h"
#include "client/ecs/Components.h"
#include "client/managed/EntityDeleteHooks.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/sync/AiSyncSystem.h"
#include "client/sync/AnimationComponents.h"
#include "client/sync/DialogueSync.h"
#include "client/sync/FormMaterializationSystems.h"
#include "client/sync/JournalSync.h"
#include "client/sync/ParentCellSync.h"
#include "client/managed/SyncComponents.h"
#include "client/sync/TimeWeatherSync.h"
#include "client/sync/WorldObjectSync.h"
#include "client/sync/WorldStateSync.h"

// The mirrors live in Hly::ECS and Hly::ECS::Components; the rows name them bare, through this
// namespace only (a directive in the shared anonymous namespace would reach the whole batch).
namespace Hly::ECS::ComponentMirrors {
using namespace Hly::ECS;
using namespace Hly::ECS::Components;
}  // namespace Hly::ECS::ComponentMirrors

namespace Hly::ECS::Registry {

namespace {

// A row of one of the documented groups: the native name is the namespace and the bare type name,
// the managed name the group's prefix, the type name and the group's suffix.
#define HLY_NATIVE_NAME(type) HLY_W("Hly::ECS::Components::" #type)
#define HLY_SHARED_ROW(BUILT, type) \
  BUILT(ComponentMirrors::type, HLY_NATIVE_NAME(type),   \
        HLY_W("Halyard.Relay.Common.Corvale.ECS.Components." #type ", Halyard.Relay.Common.Corvale"))
#define HLY_MULTIPLAYER_ROW(BUILT, type) \
  BUILT(ComponentMirrors::type, HLY_NATIVE_NAME(type), HLY_W("Halyard.Api.Multiplayer.ECS.Components." #type ", Halyard.Api.Multiplayer"))
#define HLY_CLIENT_ROW(BUILT, type) \
  BUILT(ComponentMirrors::type, HLY_NATIVE_NAME(type), HLY_W("CorvaleMpClientMod.ECS.Components." #type ", CorvaleMpClientMod"))

// The interpolation over a shared component: its managed name takes the argument's after the marker.
#define HLY_INTERPOLATION_ROW(BUILT, argument)                                                                   \
  BUILT(ComponentMirrors::LocalInterpolationComponent<ComponentMirrors::argument>,                             \
        HLY_W("Hly::ECS::Components::LocalInterpolationComponent<Hly::ECS::Components::" #argument ">"),         \
        GenericManagedName(HLY_W("CorvaleMpClientMod.ECS.Components.LocalInterpolationComponent`1, CorvaleMpClientMod"), \
                           HLY_W("Halyard.Relay.Common.Corvale.ECS.Components." #argument ", Halyard.Relay.Common.Corvale")))

// BUILT(type, native name, managed name) / PENDING(work, native name), in registration order.
#define HLY_COMPONENT_REGISTRATIONS(BUILT, PENDING)                                                       \
  HLY_SHARED_ROW(BUILT, AiIntentComponent) HLY_SHARED_ROW(BUILT, AiStateComponent)                         \
  HLY_SHARED_ROW(BUILT, AlchemyFormComponent) HLY_SHARED_ROW(BUILT, AnimationMovementComponent)             \
  HLY_SHARED_ROW(BUILT, AnimationStateComponent)                                                             \
  HLY_SHARED_ROW(BUILT, AppearanceComponent) HLY_SHARED_ROW(BUILT, CharacterIdentityComponent)               \
  HLY_SHARED_ROW(BUILT, DialogueComponent) HLY_SHARED_ROW(BUILT, DifficultyComponent)                        \
  HLY_SHARED_ROW(BUILT, DroppedItemExtraDataComponent) HLY_SHARED_ROW(BUILT, EffectsAttributesComponent)     \
  HLY_SHARED_ROW(BUILT, EnchantedItemFormComponent) HLY_SHARED_ROW(BUILT, EquipmentComponent)               \
  HLY_SHARED_ROW(BUILT, FloraComponent) HLY_SHARED_ROW(BUILT, JournalComponent)                              \
  HLY_SHARED_ROW(BUILT, MainCharacterComponent) HLY_SHARED_ROW(BUILT, ParentCellComponent)                   \
  HLY_SHARED_ROW(BUILT, PlayerActivityComponent) HLY_SHARED_ROW(BUILT, QuiverComponent)                      \
  HLY_SHARED_ROW(BUILT, ScalingComponent) HLY_SHARED_ROW(BUILT, SkillAttributesComponent)                      \
  HLY_SHARED_ROW(BUILT, SocialAttributesComponent) HLY_SHARED_ROW(BUILT, SpellFormComponent)                \
  HLY_SHARED_ROW(BUILT, SpokenTopicsComponent) HLY_SHARED_ROW(BUILT, StackCountComponent)                    \
  HLY_SHARED_ROW(BUILT, TimeComponent) HLY_SHARED_ROW(BUILT, TransformComponent)                            \
  HLY_SHARED_ROW(BUILT, VitalsComponent) HLY_SHARED_ROW(BUILT, WeatherComponent)                             \
  HLY_SHARED_ROW(BUILT, WorldStateComponent)                                                                 \
  HLY_MULTIPLAYER_ROW(BUILT, AreaScopeComponent)                                                             \
  HLY_MULTIPLAYER_ROW(BUILT, LocallyCreatedEntityTag)                                                        \
  HLY_MULTIPLAYER_ROW(BUILT, MetadataComponent)                                                              \
  HLY_MULTIPLAYER_ROW(BUILT, ScopeEntityTag)                                                                 \
  BUILT(ComponentMirrors::MappingComponent, HLY_NATIVE_NAME(MappingComponent),                                                 \
        HLY_W("Halyard.Api.ECS.Components.MappingComponent`1[[System.IntPtr, System.Private.CoreLib]], Halyard.Api")) \
  HLY_CLIENT_ROW(BUILT, LocalAiIntentComponent) HLY_CLIENT_ROW(BUILT, LocalAnimationComponent)              \
  HLY_CLIENT_ROW(BUILT, LocalAppearanceComponent) HLY_CLIENT_ROW(BUILT, LocalCharacterIdentityComponent)     \
  HLY_CLIENT_ROW(BUILT, LocalContainerItemsComponent) HLY_CLIENT_ROW(BUILT, LocalDynamicFormComponent)       \
  HLY_CLIENT_ROW(BUILT, LocalEquipmentComponent) HLY_CLIENT_ROW(BUILT, LocalRefIdComponent)                  \
  HLY_CLIENT_ROW(BUILT, LocalVisibilityComponent)                                                            \
  HLY_INTERPOLATION_ROW(BUILT, TransformComponent)                                                           \
  HLY_INTERPOLATION_ROW(BUILT, AnimationMovementComponent)

#define HLY_REGISTER_BUILT(type, nativeName, managedName) \
  NativeComponentRegistry::Instance().RegisterCppComponent<type>(nativeName, managedName);
#define HLY_REGISTER_NONE(work, what)

#define HLY_REGISTER_EVENT(type)                                                    \
  NativeComponentRegistry::Instance().RegisterCppComponent<Keel::GameEvents::type>( \
      HLY_W(#type), HLY_W("CorvaleMpClientMod.GameEvents.") HLY_W(#type) HLY_W(", CorvaleMpClientMod"));

// Registered when the library loads.
[[maybe_unused]] const bool kRegistered = [] {
  HLY_COMPONENT_REGISTRATIONS(HLY_REGISTER_BUILT, HLY_REGISTER_NONE)
  HLY_GAME_EVENT_RECORDS(HLY_REGISTER_EVENT)
  return true;
}();

}  // namespace

}  // namespace Hly::ECS::Registry
