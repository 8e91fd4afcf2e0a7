// What the hooks call of the actor, world, item and game-flow controls, as interfaces. Each control
// is one method list: M(result, name, (parameters), (arguments)); the lists generate the interfaces
// here and the tests' doubles. The real controls implement these interfaces.
#pragma once

#include <cstdint>
#include <vector>

#include "client/contracts/ControlTypes.h"

namespace Keel::Control::Contract {

// --- actor controls ---
#define HLY_APPEARANCE_CONTROL(M) M(void, SetAppearanceChanged, (), ())
// The parentheses around a parameter list keep its commas inside one macro argument: the three
// parameters of RecordBowAttack reach M as a single third argument. The fourth repeats only their
// names, in the same order, so that a generated body can forward the call. TryGetBowAttack takes
// the same value and flag as pointers, with the bool result apart from them.
#define HLY_BOW_CONTROL(M)                                                                          \
  M(std::uint32_t, GetBowFlag, (), ())                                                              \
  M(void, RecordBowAttack, (UObject * pawn, float value, bool flag), (pawn, value, flag))          \
  M(void, SendBowAttack, (UObject * pawn, float value, bool flag), (pawn, value, flag))            \
  M(bool, TryGetBowAttack, (UObject * pawn, float* value, bool* flag), (pawn, value, flag))          \
  M(BowState, ReadState, (UObject * pawn), (pawn))                                                  \
  M(bool, ApplyArrowCount, (UObject * pawn, std::int32_t count), (pawn, count))
// A method without parameters still needs both empty pairs: the first is pasted after the name to
// form the declaration, the second would form a forwarded call.
#define HLY_CHARACTER_IDENTITY_CONTROL(M) \
  M(void, MarkIdentityChanged, (), ())    \
  M(bool, ConsumeIdentityChanged, (), ())
// The lookups by pawn and by reference id have names of their own instead of being overloads. A
// generator that makes a member from each name would otherwise declare the same member twice.
#define HLY_COMBAT_CONTROL(M)                                                                                  \
  M(bool, DetectedFlag, (), ())                                                                                \
  M(bool, AnyPawnDetected, (), ())                                                                             \
  M(bool, IsCombatTarget, (std::uint32_t refId), (refId))                                                      \
  M(bool, KsrComputeDetection, (void* actor, std::int32_t detection, bool flag), (actor, detection, flag))     \
  M(bool, KsrIsInCombatState, (void* actor), (actor))                                                          \
  M(ByteLookup, TryGetPawnFlag, (UObject * pawn), (pawn))                                                      \
  M(ByteLookup, TryGetRefFlag, (std::uint32_t refId), (refId))                                                  \
  M(void, SetDetectedByOtherPlayer, (UObject * pawn, bool detected), (pawn, detected))
// Victim comes before attacker in both RecordDamage and AddHealthChange. Each pair shares one
// type, so swapped arguments compile without a warning. SetActorValue takes a base next to the
// value, which SetAttributeValue does not; both carry fromApi last.
#define HLY_ATTRIBUTE_CONTROL(M)                                                                               \
  M(bool, AllowsLocalWrite, (std::uint32_t refId), (refId))                                                    \
  M(UObject*, FindKsrEntry, (std::uint32_t refId), (refId))                                                    \
  M(float, GetFloatBaseActorValue, (UObject * pawn, std::uint32_t actorValue), (pawn, actorValue))             \
  M(bool, RecordDamage, (void* victim, void* attacker, float amount), (victim, attacker, amount))               \
  M(float, GetFloatModifiedActorValue, (UObject * actor, std::uint32_t actorValue), (actor, actorValue))       \
  M(float, GetPlayerHealthBonus, (), ())                                                                       \
  M(void, SetActorValue, (UObject * actor, std::uint32_t actorValue, float value, float base, bool fromApi),  \
    (actor, actorValue, value, base, fromApi))                                                                 \
  M(void, SetAttributeValue, (UObject * actor, std::uint32_t actorValue, float value, bool fromApi),          \
    (actor, actorValue, value, fromApi))                                                                       \
  M(void, ResetActorValue, (UObject * actor, std::uint32_t actorValue), (actor, actorValue))                   \
  M(void, DiscardPendingWrites, (UObject * actor), (actor))                                                    \
  M(void, AddHealthChange, (std::uint32_t victimRefId, std::uint32_t attackerRefId, float amount),             \
    (victimRefId, attackerRefId, amount))
// GetCastFlag takes no pawn, so its answer can't be asked for one pawn, unlike
// GetCurrentSpellFormId.
#define HLY_MAGIC_CONTROL(M)                                                                                   \
  M(void, CastSpellOnActor, (UObject * pawn, std::uint32_t spellFormId), (pawn, spellFormId))                  \
  M(std::uint32_t, GetCastFlag, (), ())                                                                        \
  M(std::uint32_t, GetCurrentSpellFormId, (UObject * pawn), (pawn))                                            \
  M(void, SendSpellReleaseCast, (UObject * pawn, bool release), (pawn, release))
// FindEntry hands out a raw pointer, while the two methods after it answer or act by pawn. The
// signature passes on no ownership, so a caller must not delete the entry.
#define HLY_MOVEMENT_CONTROL(M)                                  \
  M(ActorControlEntry*, FindEntry, (UObject * pawn), (pawn))     \
  M(ByteLookup, KsrForcedSneaking, (UObject * pawn), (pawn))     \
  M(void, ClearForcedParams, (UObject * pawn), (pawn))
// CollectRefIdsTargeting returns nothing and writes to the caller's vector; pass an empty one, as
// the contract does not say whether old entries are cleared. The transit of QueueLoadDoorTransitTo
// comes by const reference and may be a temporary, so an implementation that uses it after the
// call returns has to copy it.
#define HLY_NPC_SIMULATION_CONTROL(M)                                                                          \
  M(void, CollectRefIdsTargeting, (std::uint32_t refId, std::vector<std::uint32_t>& out), (refId, out))        \
  M(ByteLookup, GetPawnSimulationState, (UObject * pawn), (pawn))                                              \
  M(ByteLookup, GetRefSimulationState, (std::uint32_t refId), (refId))                                         \
  M(void, KsrSetSimulatedLocally, (std::uint32_t refId, bool local), (refId, local))                           \
  M(void, QueueLoadDoorTransit, (std::uint32_t refId, bool took), (refId, took))                               \
  M(void, QueueLoadDoorTransitTo, (std::uint32_t refId, const LoadDoorTransit& transit), (refId, transit))
// SwapToPuppetController returns a ControllerSwap and RestoreController takes one back, so the
// caller has to keep that value between the two calls. GetPlayerController answers with a bool,
// not with a controller pointer.
#define HLY_PUPPET_CONFIGURATOR(M)                                                       \
  M(ControllerSwap, SwapToPuppetController, (UObject * pawn), (pawn))                      \
  M(void, RestoreController, (UObject * pawn, ControllerSwap swap), (pawn, swap))          \
  M(bool, GetPlayerController, (UObject * pawn), (pawn))
// The two lookups run in opposite directions, pawn to controller and controller to pawn. Both
// sides are UObject pointers, so the compiler won't notice when the wrong one is passed.
#define HLY_POSSESSION(M)                                      \
  M(UObject*, GetController, (UObject * pawn), (pawn))         \
  M(UObject*, GetPossessedPawn, (UObject * controller), (controller))
// Storing methods take x, y and z by value, reading ones take three pointers and return a bool.
// The bow shot goes through one bare pointer named six instead, which carries no length: the
// caller must supply an array as long as the implementation reads or writes. The two bow methods
// also differ in their second parameter, a bool flag when storing and a byte kind when reading.
#define HLY_PROJECTILE_AIM_STORE(M)                                                                            \
  M(void, ClearPreparedRelease, (UObject * pawn), (pawn))                                                      \
  M(bool, IsReleasePreparedRecently, (UObject * pawn), (pawn))                                                 \
  M(bool, KsrReadProjectileAim, (UObject * pawn, double* x, double* y, double* z), (pawn, x, y, z))            \
  M(void, PrepareRelease, (UObject * pawn, std::int32_t castIndex), (pawn, castIndex))                         \
  M(bool, ReadLocalPlayerAim, (UObject * pawn, double* x, double* y, double* z), (pawn, x, y, z))              \
  M(void, StoreLocalAim, (UObject * pawn, double x, double y, double z), (pawn, x, y, z))                      \
  M(void, StoreRemoteBowShot, (UObject * pawn, bool flag, const double* six), (pawn, flag, six))               \
  M(void, StoreRemoteSpellAim, (UObject * pawn, double x, double y, double z), (pawn, x, y, z))                \
  M(void, StoreRemoteAimUpdate, (UObject * pawn, double x, double y, double z), (pawn, x, y, z))               \
  M(bool, TryGetAim, (UObject * pawn, double* x, double* y, double* z), (pawn, x, y, z))                       \
  M(bool, TryGetBowShot, (UObject * pawn, std::uint8_t kind, double* six), (pawn, kind, six))                  \
  M(bool, TryGetLocalAim, (UObject * pawn, double* x, double* y, double* z), (pawn, x, y, z))                  \
  M(bool, TryGetSpawnPosition, (UObject * pawn, double* x, double* y, double* z), (pawn, x, y, z))             \
  M(bool, TryTakePreparedCastIndex, (UObject * pawn, std::int32_t* index), (pawn, index))
// The bool result is separate from the level, so an override of 0 can be told from no override.
// The level is 16 bits wide, as in SpawnActor.
#define HLY_SCALING_CONTROL(M)        \
  M(bool, ReadActiveFlag, (), ())     \
  M(bool, TryGetThreadLevelOverride, (std::uint16_t * level), (level))
// Callbacks and filters can be added, but no method here takes one back, so whatever they capture
// must live as long as the control may call them. AddActorRemovedCallback is also a registration:
// it concerns removed actors, not removed callbacks. SpawnActor reports in two ways, through its
// bool and through the completion it is given, and its transform is a pointer, so the type allows
// null.
#define HLY_SPAWN_CONTROL(M)                                                                                   \
  M(void, AddActorAddedCallback, (ActorTypeId type, ActorAddedCallback callback), (type, callback))            \
  M(void, AddDiscoveryFilter, (DiscoveryFilter filter), (filter))                                              \
  M(void, AttachActor, (UObject * actor, ActorTypeId type, std::uint32_t refId, bool spawnedByUs),             \
    (actor, type, refId, spawnedByUs))                                                                         \
  M(void, DespawnActor, (UObject * actor, std::uint32_t refId), (actor, refId))                                \
  M(void, DetachActor, (UObject * actor), (actor))                                                             \
  M(bool, IsRefTracked, (std::uint32_t refId), (refId))                                                        \
  M(void, KsrBringRef, (std::uint32_t refId, const float* position, bool place), (refId, position, place))     \
  M(void, KsrCancelDisable, (std::uint32_t refId), (refId))                                                    \
  M(void, KsrQueueDisable, (std::uint32_t refId), (refId))                                                     \
  M(SpawnLookup, LookupActor, (UObject * actor), (actor))                                                      \
  M(void, OnRefRespawned, (std::uint32_t refId), (refId))                                                      \
  M(void, OnSaveLoadStarted, (), ())                                                                           \
  M(bool, SpawnActor,                                                                                          \
    (ActorTypeId type, std::uint32_t baseFormId, SpawnCompletion completion, std::uint32_t count,              \
     std::uint16_t level, const SpawnTransform* transform),                                                    \
    (type, baseFormId, completion, count, level, transform))                                                   \
  M(void, AddActorRemovedCallback, (ActorTypeId type, ActorRemovedCallback callback), (type, callback))
// Five of the six methods are keyed by the effect; IsCasterSimulatedHere takes the caster. Both
// are void pointers, so the compiler accepts them swapped in RecordRequest, and only the argument
// order (effect, caster, creature) keeps them apart.
#define HLY_SUMMON_CONTROL(M)                                                                                  \
  M(ByteLookup, TryGetRequestState, (void* effect), (effect))                                                  \
  M(void, EndRequest, (void* effect), (effect))                                                                \
  M(bool, IsCasterSimulatedHere, (void* caster), (caster))                                                     \
  M(void*, LinkToEffect, (void* effect), (effect))                                                             \
  M(void, RecordRequest, (void* effect, void* caster, std::uint32_t creatureFormId), (effect, caster, creatureFormId)) \
  M(void, ReleaseRequest, (void* effect), (effect))
// A list of one method fits on its line. A second one needs a backslash at the end of each line
// but the last, or the macro ends early.
#define HLY_AI_INTENT_EXECUTOR(M) M(void, MarkInjectedPackageFinished, (void* process), (process))

// --- world, item and game-flow controls ---
#define HLY_CONSUMABLE_CONTROL(M) \
  M(void, Consume, (UObject * pawn, std::uint32_t formId, bool ingredient), (pawn, formId, ingredient))
// The contract can clear the apply flag of one reference but has no method to set it, so a caller
// can't restore the flag through this interface.
#define HLY_CONTAINER_CONTROL(M)                                   \
  M(void, ClearApplyFlag, (std::uint32_t refId), (refId))          \
  M(bool, IsManagedContainer, (std::uint32_t refId), (refId))      \
  M(void, RequestInventoryRefresh, (), ())
// The coordinates come back as plain integers with no value reserved for "none": a 0 from GetCellX
// could be a real column. HasGridPosition is the separate question to ask before using them.
#define HLY_CELL_CONTROL(M)                                    \
  M(std::uint8_t, GetCellKind, (std::uint32_t refId), (refId)) \
  M(bool, HasGridPosition, (std::uint32_t refId), (refId))     \
  M(std::int32_t, GetCellX, (std::uint32_t refId), (refId))    \
  M(std::int32_t, GetCellY, (std::uint32_t refId), (refId))
#define HLY_CULTURE_CONTROL(M) M(void, ApplyCulture, (const hly::WString& name), (name))
// OnTopicSaid takes the topic first and the speaker second, both as 32-bit ids, so a swapped call
// compiles.
#define HLY_DIALOGUE_CONTROL(M)                                                                                \
  M(bool, BuildResponses, (void* responseList, std::uint32_t topicFormId), (responseList, topicFormId))        \
  M(void, OnTopicSaid, (std::uint32_t topicFormId, std::uint32_t speakerFormId), (topicFormId, speakerFormId))
// Each value that CommitDock takes besides the actor has a getter with the matching type: target,
// primary marker, secondary marker and sit/sleep state. When a value is added to the commit, add
// its getter too if hooks must read it back. CommitUndock names the target as well as the actor.
#define HLY_DOCKING_CONTROL(M)                                                                                 \
  M(void, CommitDock,                                                                                          \
    (UObject * actor, UObject * target, std::int32_t markerPrimary, std::int32_t markerSecondary,              \
     std::uint8_t sitSleepState),                                                                              \
    (actor, target, markerPrimary, markerSecondary, sitSleepState))                                            \
  M(void, CommitUndock, (UObject * actor, UObject * target), (actor, target))                                  \
  M(UObject*, GetDockTarget, (UObject * actor), (actor))                                                       \
  M(std::int32_t, GetMarkerPrimary, (UObject * actor), (actor))                                                \
  M(std::int32_t, GetMarkerSecondary, (UObject * actor), (actor))                                              \
  M(std::uint8_t, GetSitSleepState, (UObject * actor), (actor))
// EquipApplyDepth is a count, not a bool, which leaves room for nesting: if an inner apply takes
// it from 1 to 2 and back to 1, the outer one still shows. Test it against zero, not for equality
// with 1. ReadEquipment fills the caller's snapshot; SetDesiredEquipment only reads the one it is
// given.
#define HLY_EQUIPMENT_CONTROL(M)                                                                               \
  M(std::uint32_t, EquipApplyDepth, (), ())                                                                    \
  M(void, SetDesiredEquipment, (UObject * pawn, const EquipmentSnapshot& snapshot, bool apiApply),             \
    (pawn, snapshot, apiApply))                                                                                \
  M(void, ReadEquipment, (UObject * pawn, EquipmentSnapshot& out), (pawn, out))                                \
  M(bool, IsEquipmentSeeded, (UObject * pawn), (pawn))
// FloraApplyDepth is a count like EquipApplyDepth, so compare it with zero. StorePendingRef
// receives its context as a bare pointer, which by itself keeps nothing alive.
#define HLY_FLORA_CONTROL(M)                                                         \
  M(bool, IsManagedFlora, (std::uint32_t refId), (refId))                            \
  M(std::uint32_t, FloraApplyDepth, (), ())                                          \
  M(void, StorePendingRef, (std::uint32_t refId, void* context), (refId, context))   \
  M(ByteLookup, TryGetState, (std::uint32_t refId), (refId))
// The marker is a signed index next to a bool. Both convert to each other silently, so mind the
// order: marker first, then inUse.
#define HLY_FURNITURE_CONTROL(M) \
  M(void, SetMarkerInUse, (UObject * furniture, std::int32_t marker, bool inUse), (furniture, marker, inUse))
// Both Register methods take a std::function and none here unregisters it, so captured references
// must outlive the control's last call. The two Create methods return plain byte pointers and the
// contract has no call to give them back, so callers must not assume they may delete them.
// SetAreaName takes its string by value, which lets a caller move one in.
#define HLY_GAME_FLOW_CONTROL(M)                                                                 \
  M(bool, IsInGameplay, (), ())                                                                  \
  M(bool, IsLoading, (), ())                                                                     \
  M(void, OnLoadFinished, (), ())                                                                \
  M(void, OnLoadStarted, (), ())                                                                 \
  M(void, RegisterLoadStartedOnKsrThread, (std::function<void()> callback), (callback))          \
  M(void, SetAreaName, (hly::WString name), (name))                                              \
  M(void, TryJoinArea, (), ())                                                                   \
  M(void, RegisterKsrSessionReset, (std::function<void()> callback), (callback))                 \
  M(std::uint8_t*, CreateSessionResetFlag, (), ())                                               \
  M(std::uint8_t*, CreateLoadFlag, (), ())
// The text arrives by const reference, so an implementation that shows it after the call returns
// has to keep its own copy. The duration is a float in seconds, not milliseconds.
#define HLY_HUD_CONTROL(M)                                                                       \
  M(void, QueueMessage, (const hly::WString& text, HudPosition position, float seconds), (text, position, seconds))
// The location of TryGetCachedView is a bare double pointer without a length, so the caller's
// array must have room for all that the implementation writes. The bool result says apart from it
// whether there was a view.
#define HLY_MENU_FREEZE_CONTROL(M)                                                           \
  M(void, KeepBackdropOnScreenshotSwap, (UObject * widget), (widget))                        \
  M(bool, ResetBackgroundImage, (UObject * widget), (widget))                                \
  M(bool, TryGetCachedView, (double* location), (location))                                  \
  M(void, Restore, (bool loading), (loading))
// Quest and stage item are both void pointers, so passing the result of FindQuest where
// GetStageLogText wants a stage item compiles without complaint.
#define HLY_QUEST_CONTROL(M)                                   \
  M(const char*, GetStageLogText, (void* stageItem), (stageItem)) \
  M(void*, FindQuest, (std::uint32_t questId), (questId))
// GetTime returns TimeValues by value, so the caller holds a snapshot of its own that can be
// changed and passed on to ApplyTime.
#define HLY_TIME_CONTROL(M)                              \
  M(void, ApplyTime, (const TimeValues& time), (time))   \
  M(TimeValues, GetTime, (), ())                         \
  M(bool, IsClockMaster, (), ())
#define HLY_WEATHER_CONTROL(M) M(void, RollAndApplyWeather, (), ())

// X(contract, method list, short name of the work that builds the real control)
#define HLY_CONTROL_CONTRACTS(X)                                     \
  X(AppearanceControl, HLY_APPEARANCE_CONTROL, actors)               \
  X(BowControl, HLY_BOW_CONTROL, actors)                             \
  X(CharacterIdentityControl, HLY_CHARACTER_IDENTITY_CONTROL, actors) \
  X(CombatControl, HLY_COMBAT_CONTROL, actors)                       \
  X(CorvaleAttributeControl, HLY_ATTRIBUTE_CONTROL, actors)          \
  X(MagicControl, HLY_MAGIC_CONTROL, actors)                         \
  X(MovementControl, HLY_MOVEMENT_CONTROL, actors)                   \
  X(NpcSimulationControl, HLY_NPC_SIMULATION_CONTROL, actors)        \
  X(Possession, HLY_POSSESSION, actors)                              \
  X(PuppetConfigurator, HLY_PUPPET_CONFIGURATOR, actors)             \
  X(ProjectileAimStore, HLY_PROJECTILE_AIM_STORE, actors)            \
  X(ScalingControl, HLY_SCALING_CONTROL, actors)                     \
  X(SpawnControl, HLY_SPAWN_CONTROL, actors)                         \
  X(SummonControl, HLY_SUMMON_CONTROL, actors)                       \
  X(AiIntentExecutor, HLY_AI_INTENT_EXECUTOR, actors)                \
  X(ConsumableControl, HLY_CONSUMABLE_CONTROL, controls)             \
  X(ContainerControl, HLY_CONTAINER_CONTROL, controls)               \
  X(CorvaleCellControl, HLY_CELL_CONTROL, controls)                  \
  X(CultureControl, HLY_CULTURE_CONTROL, controls)                   \
  X(DialogueControl, HLY_DIALOGUE_CONTROL, controls)                 \
  X(DockingControl, HLY_DOCKING_CONTROL, controls)                   \
  X(EquipmentControl, HLY_EQUIPMENT_CONTROL, controls)               \
  X(FloraControl, HLY_FLORA_CONTROL, controls)                       \
  X(FurnitureControl, HLY_FURNITURE_CONTROL, controls)               \
  X(GameFlowControl, HLY_GAME_FLOW_CONTROL, controls)                \
  X(HudControl, HLY_HUD_CONTROL, controls)                           \
  X(MenuFreezeControl, HLY_MENU_FREEZE_CONTROL, controls)            \
  X(QuestControl, HLY_QUEST_CONTROL, controls)                       \
  X(TimeControl, HLY_TIME_CONTROL, controls)                         \
  X(WeatherControl, HLY_WEATHER_CONTROL, controls)

// Turns one list entry into a pure virtual method and leaves args unused, as a declaration
// forwards nothing. For example, the IsRefTracked entry becomes: virtual bool IsRefTracked
// (std::uint32_t refId) = 0. A class that implements a contract therefore has to define every
// method of its list before it can be instantiated.
#define HLY_CONTRACT_PURE(R, name, params, args) virtual R name params = 0;
// METHODS receives the name of a list macro, such as HLY_BOW_CONTROL. Without parentheses after it
// the name passes through unexpanded, and it is invoked only here, with the generator as its
// argument. The virtual destructor makes deleting an implementation through its contract pointer
// well defined. Methods are declared in list order, so inserting one changes the class layout, and
// all code that uses the contract must be rebuilt together.
#define HLY_CONTRACT_CLASS(Name, METHODS, work) \
  class Name {                                  \
   public:                                      \
    virtual ~Name() = default;                  \
    METHODS(HLY_CONTRACT_PURE)                  \
  };
// Expands to the thirty interface classes. There is no semicolon because each generated class ends
// with its own. The whole expansion counts as one source line, so a compile error in any method
// list may be reported here as well as at the list. The two generators are undefined afterwards,
// while the lists stay defined for other generators.
HLY_CONTROL_CONTRACTS(HLY_CONTRACT_CLASS)
#undef HLY_CONTRACT_CLASS
#undef HLY_CONTRACT_PURE

}  // namespace Keel::Control::Contract

namespace Keel::Control {

// Every control the hooks reach, one pointer each; never null once handed to the hooks.
struct ControlSet {
// The member has the same name as its class, for example Contract::BowControl* BowControl, so the
// type must stay qualified to keep the two apart. The null default makes a control that was not
// filled in detectable, where an uninitialized pointer would not be. The pointers are raw and the
// struct deletes nothing: the controls belong to whoever created them and must outlive every use
// of the set.
#define HLY_CONTROL_SET_MEMBER(Name, METHODS, work) Contract::Name* Name = nullptr;
  // The same list makes the classes and these members, so a new X entry adds both at once, and the
  // code that fills the set must then supply one more pointer. Members follow the order of the
  // list; initializing the set by position would break when entries are reordered, so assign the
  // pointers by name.
  HLY_CONTROL_CONTRACTS(HLY_CONTROL_SET_MEMBER)
#undef HLY_CONTROL_SET_MEMBER
};

}  // namespace Keel::Control
