// Load-time registrations of the native mirror structs with the component registry, in the
// documented order. Linked into the plug-in directly so that no archive drops them. Types whose
// mirror structs come with later work are pending rows: registered nowhere, listed.
#include "client/core/Pending.h"
#include "client/ecs/Components.h"
#include "client/ecs/GameEvents.h"
#include "client/ecs/NativeComponentRegistry.h"

namespace Hly::ECS::Registry {

namespace {

// Joins adjacent literals, so name must itself be a wide literal, not a variable. For
// AreaScopeComponent the result is "Halyard.Api.Multiplayer.ECS.Components.AreaScopeComponent,
// Halyard.Api.Multiplayer": the full type name, a comma, then the assembly.
#define HLY_MULTIPLAYER_COMPONENT(name) \
  HLY_W("Halyard.Api.Multiplayer.ECS.Components.") name HLY_W(", Halyard.Api.Multiplayer")

// BUILT(type, native name, managed name) / PENDING(work, native name), in registration order.
#define HLY_COMPONENT_REGISTRATIONS(BUILT, PENDING)                                                       \
  PENDING(sync, "AiIntentComponent") PENDING(sync, "AiStateComponent") PENDING(sync, "AlchemyFormComponent") \
  PENDING(sync, "AnimationMovementComponent") PENDING(sync, "AnimationStateComponent")                       \
  PENDING(sync, "AppearanceComponent") PENDING(sync, "CharacterIdentityComponent")                           \
  PENDING(sync, "DialogueComponent") PENDING(sync, "DifficultyComponent")                                    \
  PENDING(sync, "DroppedItemExtraDataComponent") PENDING(sync, "EffectsAttributesComponent")                 \
  PENDING(sync, "EnchantedItemFormComponent") PENDING(sync, "EquipmentComponent")                            \
  PENDING(sync, "FloraComponent") PENDING(sync, "JournalComponent") PENDING(sync, "MainCharacterComponent")   \
  PENDING(sync, "ParentCellComponent") PENDING(sync, "PlayerActivityComponent")                              \
  PENDING(sync, "QuiverComponent") PENDING(sync, "ScalingComponent") PENDING(sync, "SkillAttributesComponent") \
  PENDING(sync, "SocialAttributesComponent") PENDING(sync, "SpellFormComponent")                             \
  PENDING(sync, "SpokenTopicsComponent") PENDING(sync, "StackCountComponent") PENDING(sync, "TimeComponent")  \
  PENDING(sync, "TransformComponent") PENDING(sync, "VitalsComponent") PENDING(sync, "WeatherComponent")      \
  PENDING(sync, "WorldStateComponent")                                                                       \
  BUILT(AreaScopeComponent, HLY_W("Hly::ECS::Components::AreaScopeComponent"),                               \
        HLY_MULTIPLAYER_COMPONENT(HLY_W("AreaScopeComponent")))                                              \
  PENDING(sync, "LocallyCreatedEntityTag")                                                                   \
  BUILT(MetadataComponent, HLY_W("Hly::ECS::Components::MetadataComponent"),                                 \
        HLY_MULTIPLAYER_COMPONENT(HLY_W("MetadataComponent")))                                               \
  PENDING(sync, "ScopeEntityTag") PENDING(sync, "MappingComponent")                                          \
  PENDING(sync, "LocalAiIntentComponent") PENDING(sync, "LocalAnimationComponent")                           \
  PENDING(sync, "LocalAppearanceComponent") PENDING(sync, "LocalCharacterIdentityComponent")                 \
  PENDING(sync, "LocalContainerItemsComponent") PENDING(sync, "LocalDynamicFormComponent")                   \
  PENDING(sync, "LocalEquipmentComponent") PENDING(sync, "LocalRefIdComponent")                              \
  PENDING(sync, "LocalVisibilityComponent")                                                                  \
  PENDING(sync, "LocalInterpolationComponent<TransformComponent>")                                           \
  PENDING(sync, "LocalInterpolationComponent<AnimationMovementComponent>")

// The semicolon belongs to the macro because the rows of the list follow one another without
// separators.
#define HLY_REGISTER_BUILT(type, nativeName, managedName) \
  NativeComponentRegistry::Instance().RegisterCppComponent<type>(nativeName, managedName);
// Pending rows expand to nothing here, yet hold their place in the order: turning a row into BUILT
// registers the type at exactly that position.
#define HLY_REGISTER_NONE(work, what)

// One bare type name supplies the C++ type and both strings. A record Foo would be registered as
// "Foo" and "CorvaleMpClientMod.GameEvents.Foo, CorvaleMpClientMod", so renaming the struct
// changes both names. Unlike the components above, the native name carries no namespace.
#define HLY_REGISTER_EVENT(type)                                                    \
  NativeComponentRegistry::Instance().RegisterCppComponent<Keel::GameEvents::type>( \
      HLY_W(#type), HLY_W("CorvaleMpClientMod.GameEvents.") HLY_W(#type) HLY_W(", CorvaleMpClientMod"));

// Initialising this constant is what runs the registrations, during static initialisation and
// without any caller. The lambda is there because statements cannot stand at namespace scope; its
// result carries no information.
const bool kRegistered = [] {
  // The component rows run first, then the event records, so adding a component shifts the
  // position of every event.
  HLY_COMPONENT_REGISTRATIONS(HLY_REGISTER_BUILT, HLY_REGISTER_NONE)
  HLY_GAME_EVENT_RECORDS(HLY_REGISTER_EVENT)
  return true;
}();

// The same list is expanded a second time with the roles swapped: built rows vanish and pending
// rows become array elements. A type therefore shows up either as registered or as pending, with
// no second list to keep in step.
#define HLY_PENDING_NONE(type, nativeName, managedName)
// The trailing comma separates the elements. The name must be a plain literal, as it is joined
// with the suffix: "TimeComponent" gives "TimeComponent registration".
#define HLY_PENDING_REGISTRATION(work, what) &HLY_PENDING(work, what " registration"),
// Needs at least one PENDING row: with none left the initialiser would be empty, and an array of
// unstated size cannot be formed from that.
const Keel::Core::PendingRow* const kPendingRegistrations[] = {
    HLY_COMPONENT_REGISTRATIONS(HLY_PENDING_NONE, HLY_PENDING_REGISTRATION)};

}  // namespace

// Returns a fresh vector in list order, so callers may sort or filter it without touching the
// table; the rows it points to are shared. Mentioning kRegistered gives the otherwise unread
// constant a use.
std::vector<const Keel::Core::PendingRow*> PendingComponentRegistrations() {
  (void)kRegistered;
  return {std::begin(kPendingRegistrations), std::end(kPendingRegistrations)};
}

}  // namespace Hly::ECS::Registry
