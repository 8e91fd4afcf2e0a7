// The composition root: builds, wires and owns every long-lived part of the plug-in, in one table of
// members. Rows whose classes come with later work are pending: they build nothing.
#pragma once

#include <DotNetLoader.h>

#include <atomic>
#include <cstdint>

#include "client/controls/ActivityControl.h"
#include "client/controls/AppearanceControl.h"
#include "client/controls/AiControl.h"
#include "client/controls/AttributeControl.h"
#include "client/controls/BowControl.h"
#include "client/controls/CharacterCreatorControl.h"
#include "client/controls/CharacterIdentityControl.h"
#include "client/controls/CombatControl.h"
#include "client/controls/ConsumableControl.h"
#include "client/controls/CellControl.h"
#include "client/controls/ContainerControl.h"
#include "client/controls/CultureControl.h"
#include "client/controls/DialogueControl.h"
#include "client/controls/DifficultyControl.h"
#include "client/controls/DockingControl.h"
#include "client/controls/EquipmentControl.h"
#include "client/controls/FloraControl.h"
#include "client/controls/FormMaterialization.h"
#include "client/controls/FurnitureControl.h"
#include "client/controls/GameFlowControl.h"
#include "client/controls/HookControl.h"
#include "client/controls/HudControl.h"
#include "client/controls/LocalPlayerForms.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementControl.h"
#include "client/controls/MarkerControl.h"
#include "client/controls/NpcSimulationControl.h"
#include "client/controls/MenuFreezeControl.h"
#include "client/controls/PickpocketControl.h"
#include "client/controls/Possession.h"
#include "client/controls/ProjectileAimStore.h"
#include "client/controls/QuestControl.h"
#include "client/controls/ScalingControl.h"
#include "client/controls/ScriptCommandControl.h"
#include "client/controls/SummonControl.h"
#include "client/controls/PuppetConfigurator.h"
#include "client/controls/SpawnControl.h"
#include "client/controls/VisibilityControl.h"
#include "client/controls/TimeControl.h"
#include "client/controls/UeItemClasses.h"
#include "client/controls/WeatherControl.h"
#include "client/controls/WorldStateControl.h"
#include "client/core/CallGuard.h"
#include "client/core/ProcessTraceLog.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/managed/EntityDeleteHooks.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncComponents.h"
#include "client/sync/JournalSync.h"
#include "client/sync/TimeWeatherSync.h"
#include "client/sync/WorldStateSync.h"
#include "client/sync/AttributesSyncSystem.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/EquipmentSyncSystem.h"
#include "client/sync/IdentitySync.h"
#include "client/sync/AppearanceSyncSystem.h"
#include "client/sync/FormMaterializationSystems.h"
#include "client/sync/VitalsSyncSystem.h"
#include "client/sync/DialogueSync.h"
#include "client/sync/ParentCellSync.h"
#include "client/sync/WorldObjectSync.h"
#include "client/sync/AiSyncSystem.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/sync/VisibilityUpdateSystem.h"
#include "client/sync/TransformSyncSystem.h"
#include "client/sync/PuppetMirrorSystem.h"
#include "client/hooks/DialogueTextHooks.h"
#include "client/hooks/ItemUseHook.h"
#include "client/hooks/SendMeleeHitOnPairedPawnHook.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/PairingInitializationHook.h"
#include "client/hooks/SleepWait.h"
#include "client/engine/input/CorvaleInputHandler.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UClassCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/events/CorvaleEventHandlers.h"
#include "client/managed/AreaManagers.h"
#include "client/ui/WidgetControls.h"
#include "client/managed/ClosureStore.h"
#include "client/managed/BindingTables.h"
#include "client/managed/ManagedEntryPoint.h"
#include "client/managed/MappingBridge.h"
#include "client/plugin/CommandsRegistry.h"
#include "client/plugin/ConsoleCommandsHook.h"
#include "client/ui/HalyardCefBridge.h"
#include "client/plugin/HandoffRecord.h"
#include "hly/text.h"

namespace Hly {

// The overlay part of a handoff, kept as a pair so that one helper decides both values. Row 18
// calls OverlayFrom twice, taking Handle from one result and Status from the other; the helper
// only reads the record, so both results agree as long as the record doesn't change in between. It
// is filled by brace lists, so the fields must keep the order that the returns in OverlayFrom use.
struct OverlayState {
  // Passed on as a plain integer, without a check. It is 0 when the root is built without a
  // handoff.
  std::uint64_t Handle;
  // Explains a missing overlay: without a handoff it is kOverlayStatusRuntimeNotInstalled, so the
  // zero handle of that case reaches the bridge together with a reason.
  std::uint32_t Status;
};

// BUILT(number, type, name, constructor arguments), in declaration order. The constructor's
// parameters are moduleDir, runtimeConfig and handoff.
#define HLY_CONTAINER_MEMBERS(BUILT)                                                                              \
  BUILT(1, DotNetSettings, Settings, (MakeSettings(moduleDir, runtimeConfig)))                                   \
  BUILT(2, DotNetLoader, Loader,                                                                                  \
        (Settings, handoff != nullptr ? reinterpret_cast<const DotNetLoaderHandoff*>(handoff->LoaderHandoff) : nullptr)) \
  BUILT(3, Keel::GameEvents::NativeMappedEventManager, Events, (Loader, &Closures))                              \
  BUILT(4, NativeMappingPolicyDirectory, Policy, (Loader))                                                       \
  BUILT(5, MappingPolicy*, MappingPolicyHandle, (&Policy))                                                       \
  BUILT(6, Brig::Unreal::ReflectionCache, AnimationSyncCache, ())                                                \
  BUILT(7, Brig::Unreal::ReflectionCache, FunctionCache, ())                                                     \
  BUILT(8, Brig::Unreal::UFunctionCaller, FunctionCaller, (FunctionCache))                                       \
  BUILT(9, Brig::Unreal::ReflectionCache, PropertyCache, ())                                                     \
  BUILT(10, Brig::Unreal::FPropertyAccessor, PropertyAccessor, (PropertyCache))                                  \
  BUILT(11, Brig::Unreal::FMapAccessor, MapAccessor, (PropertyCache))                                          \
  BUILT(12, Brig::Unreal::AnimationAccessor, Animation, (PropertyAccessor, FunctionCaller))                      \
  BUILT(13, Keel::Commands::CommandsRegistry, Commands, (Keel::Commands::MakeCommandRegistrations()))          \
  BUILT(14, Keel::Corvale::KsrUeRegistry, Registry, (Keel::Core::TheKsrThreadGate(), PropertyAccessor, FunctionCaller)) \
  BUILT(15, State::ActionIndexCounter, ActionSequenceCounter, ())                                                \
  BUILT(16, ECS::Registry::NativeNetworkIdRegistry, NetworkIds, ())                                              \
  BUILT(17, Hly::Input::CorvaleInputHandler, InputHandler, (&SlateKeys))                                         \
  BUILT(18, HalyardCefBridge, Overlay, (OverlayFrom(handoff).Handle, OverlayFrom(handoff).Status))              \
  BUILT(19, Keel::Control::ScriptCommandControl, ScriptCommands, (Keel::Core::TheKsrThreadGate()))               \
  BUILT(20, Keel::Control::PuppetConfigurator, Puppets, (PropertyAccessor, FunctionCaller, Keel::Core::TheKsrThreadGate())) \
  BUILT(21, Keel::Control::SpawnControl, Spawns, (Keel::Core::TheKsrThreadGate(), Registry, ScriptCommands, Puppets)) \
  BUILT(22, Keel::ProcessEventCallbackRegistry, ProcessEventCallbacks, ())                                       \
  BUILT(23, Keel::Control::HookControl, TickHooks, (PropertyAccessor, ProcessEventCallbacks))                    \
  BUILT(24, Keel::Control::CultureControl, Culture, (FunctionCaller, Loader))                                    \
  BUILT(25, Keel::Control::MovementControl, Movement,                                                           \
        (PropertyAccessor, FunctionCaller, Animation, *HookContext.Controls.SpawnControl, TickHooks,              \
         AnimationPlayback, Magic))                                                                              \
  BUILT(26, Keel::Control::AnimationControl, AnimationPlayback, (FunctionCaller, Animation))                     \
  BUILT(27, Keel::Control::ContainerControl, Containers, (Keel::Core::TheKsrThreadGate()))                      \
  BUILT(28, Keel::Control::EquipmentControl, Equipment,                                                           \
        (PropertyAccessor, *HookContext.Controls.SpawnControl, Containers, Keel::Core::TheKsrThreadGate()))      \
  BUILT(29, Keel::Control::FloraControl, Flora, (*HookContext.Controls.SpawnControl, Keel::Core::TheKsrThreadGate())) \
  BUILT(30, Keel::Control::AppearanceControl, Appearance, (PropertyAccessor, MapAccessor, FunctionCaller))    \
  BUILT(31, Keel::Control::CharacterIdentityControl, Identity, ())                                              \
  BUILT(32, Keel::Control::CorvaleAttributeControl, Attributes,                                                 \
        (PropertyAccessor, FunctionCaller, *HookContext.Controls.SpawnControl,                                    \
         *HookContext.Controls.MovementControl, HealthChangedNotify(), Keel::Core::TheKsrThreadGate()))            \
  BUILT(33, Keel::Control::MagicControl, Magic,                                                                  \
        (PropertyAccessor, FunctionCaller, *HookContext.Controls.SpawnControl, Keel::Core::TheKsrThreadGate()))   \
  BUILT(34, Keel::Control::ProjectileAimStore, AimStore, ())                                                     \
  BUILT(35, Keel::Control::DockingControl, Docking, (FunctionCaller))                                            \
  BUILT(36, Keel::Control::ConsumableControl, Consumables, (PropertyAccessor, Keel::Core::TheKsrThreadGate()))   \
  BUILT(37, Keel::Control::BowControl, Bow, (PropertyAccessor, FunctionCaller))                                 \
  BUILT(38, Keel::Control::CombatControl, Combat,                                                                \
        (*HookContext.Controls.SpawnControl, Keel::Core::TheKsrThreadGate()))                                     \
  BUILT(39, Keel::Control::LocalPlayerSpellFormsControl, LocalPlayerSpellForms, (Keel::Core::TheKsrThreadGate())) \
  BUILT(40, Keel::Control::LocalPlayerAlchemyFormsControl, LocalPlayerAlchemyForms,                           \
        (Keel::Core::TheKsrThreadGate(), Keel::Control::GameTextLookup()))                            \
  BUILT(41, Keel::Control::CorvaleCellControl, Cells,                                                          \
        (Keel::Core::TheKsrThreadGate(), *HookContext.Controls.SpawnControl))                                   \
  BUILT(42, Keel::Control::MarkerControl, Markers,                                                               \
        (FunctionCaller, *HookContext.Controls.SpawnControl, Keel::Core::UeJobQueue::Instance()))                \
  BUILT(43, Keel::Control::MenuFreezeControl, MenuFreeze, (FunctionCaller, PropertyAccessor))                 \
  BUILT(44, Keel::UI::PingIndicatorWidgetControl, PingIndicator, (FunctionCaller))                               \
  BUILT(45, Keel::UI::ModVersionWidgetControl, ModVersion, (FunctionCaller))                                     \
  BUILT(46, Keel::UI::LobbyStatusWidgetControl, LobbyStatus, (FunctionCaller))                                   \
  BUILT(47, Keel::UI::InfoMessageWidgetControl, InfoMessage, (FunctionCaller))                                   \
  BUILT(48, Keel::UI::GameMessageWidgetControl, GameMessage, (FunctionCaller))                                   \
  BUILT(49, Keel::UI::WidgetManager, Widgets, (PingIndicator, ModVersion, LobbyStatus, InfoMessage, GameMessage)) \
  BUILT(50, ECS::Registry::NativeCorvaleMpArchetypeRegistration, ArchetypeRegistration, ())                      \
  BUILT(51, Hly::State::CorvaleMpEntityActorState, EntityActors,                                                \
        (*HookContext.Controls.SpawnControl, ArchetypeRegistration, Keel::Core::TheKsrThreadGate(), FunctionCaller,  \
         ActionSequenceCounter))                                                                                 \
  BUILT(52, ECS::Managers::AreaManager, Areas,                                                                   \
        (Loader, [this] { Registry.BeginDiscovery(); }, [this] { Registry.EndDiscovery(); }))                 \
  BUILT(53, Keel::ECS::Managers::CellDiscoveryManager, CellDiscovery,                                           \
        (Loader, &Keel::Core::TheKsrThreadGate(), &Keel::Core::UeJobQueue::Instance(),                          \
         &Cells, &Spawns, &FunctionCaller))                                                                      \
  BUILT(54, Keel::Control::GameFlowControl, GameFlow,                                                           \
        (Keel::Core::TheKsrThreadGate(), EntityActors, MenuFreeze, Areas, Widgets,                              \
         Overlay))                                                                                               \
  BUILT(55, Keel::Control::AlchemyFormMaterializationControl, AlchemyFormMaterialization,                     \
        (Keel::Core::TheKsrThreadGate(), GameFlow))                                                             \
  BUILT(56, Keel::Control::SpellFormMaterializationControl, SpellFormMaterialization,                           \
        (Keel::Core::TheKsrThreadGate(), GameFlow))                                                             \
  BUILT(57, Keel::Control::UeItemClassesControl, ItemClasses, (PropertyAccessor, MapAccessor, FunctionCaller))  \
  BUILT(58, Keel::Control::EnchantedItemFormMaterializationControl, EnchantedItemFormMaterialization,           \
        (Keel::Core::TheKsrThreadGate(), GameFlow, ItemClasses))                                          \
  BUILT(59, Keel::Control::LocalPlayerEnchantedItemFormsControl, LocalPlayerEnchantedItemForms,               \
        (Keel::Core::TheKsrThreadGate(), GameFlow, ItemClasses, Keel::Control::GameTextLookup())) \
  BUILT(60, Keel::Control::WorldStateControl, WorldState,                                                        \
        (Keel::Core::TheKsrThreadGate(), GameFlow))                                                            \
  BUILT(61, Keel::Control::DifficultyControl, Difficulty,                                                         \
        (ProcessEventCallbacks, PropertyAccessor, FunctionCaller, Keel::Core::TheKsrThreadGate()))              \
  BUILT(62, Keel::Control::HudControl, Hud, (Keel::Core::TheKsrThreadGate()))                                    \
  BUILT(63, Keel::Control::ScalingControl, Scaling, (Keel::Core::TheKsrThreadGate()))                            \
  BUILT(64, Keel::Control::CharacterCreatorControl, CharacterCreator, (Keel::Core::TheKsrThreadGate()))        \
  BUILT(65, Keel::Control::QuestControl, Quests,                                                                 \
        (Keel::Core::TheKsrThreadGate(), WorldState, GameFlow, Hud))                                            \
  BUILT(66, Keel::Control::DialogueControl, Dialogue, (Keel::Core::TheKsrThreadGate(), Quests, GameFlow))       \
  BUILT(67, Keel::Control::TimeControl, Time, (Keel::Core::TheKsrThreadGate()))                                  \
  BUILT(68, Keel::Control::ActivityControl, Activity, (Keel::Core::TheKsrThreadGate()))                         \
  BUILT(69, Keel::Control::PickpocketControl, Pickpocket,                                                     \
        (Keel::Core::TheKsrThreadGate(), Registry, FunctionCaller, Keel::Core::UeJobQueue::Instance()))          \
  BUILT(70, Keel::Control::FurnitureControl, Furniture, (Keel::Core::TheKsrThreadGate(), Registry))             \
  BUILT(71, Keel::Control::WeatherControl, Weather, (Keel::Core::TheKsrThreadGate()))                            \
  BUILT(72, Keel::Control::VisibilityControl, Visibility, (Keel::Core::TheKsrThreadGate(), Spawns))             \
  BUILT(73, Keel::Hooks::PairingInitializationHook, PairingInitialization,                                      \
        (Registry, ProcessEventCallbacks, PropertyAccessor, FunctionCaller))                                     \
  BUILT(74, Keel::Hooks::SleepWaitHook, SleepWait,                                                              \
        (ProcessEventCallbacks, Time, Events, PropertyAccessor, FunctionCaller))   \
  BUILT(75, Keel::Hooks::SendMeleeHitOnPairedPawnHook, SendMeleeHit, (HookContext))                             \
  BUILT(76, Keel::Commands::ConsoleCommandsHook, ConsoleCommands, (Commands))                                   \
  BUILT(77, Keel::Hooks::HookGroups, Hooks, (HookContext))                                                      \
  BUILT(78, SessionState, Session, ())                                                                           \
  BUILT(79, Keel::Gameplay::NpcFreeze, Freeze,                                                                   \
        (*HookContext.Controls.SpawnControl, GameFlow, Scaling, Keel::Core::TheKsrThreadGate()))                 \
  BUILT(80, Keel::Control::NpcSimulationControl, NpcSimulation,                                                  \
        (*HookContext.Controls.SpawnControl, *HookContext.Controls.PuppetConfigurator,                           \
         *HookContext.Controls.MovementControl, Freeze, Areas, Registry, FunctionCaller,                         \
         Keel::Core::TheKsrThreadGate()))                                                                        \
  BUILT(81, Keel::Control::SummonControl, Summons, (NpcSimulation, Registry, Keel::Core::TheKsrThreadGate()))    \
  BUILT(82, Keel::Control::AiControl, Ai, (NpcSimulation, Keel::Core::TheKsrThreadGate()))                       \
  BUILT(83, State::CorvaleMpAreaState, AreaState, (Loader))                                                      \
  BUILT(84, LocalOwnership, Ownership, (Session.Block))                                                          \
  BUILT(85, Interop::ClosureStore, Closures, ())                                                                 \
  BUILT(86, GameEvents::CorvaleEventHandlers, EventHandlers,                                                     \
        (Events, Closures, FunctionCaller, PropertyAccessor, ActionSequenceCounter, &HookContext.Controls))      \
  BUILT(87, ECS::Components::LocalAnimationComponent::NativeEntityDeleteImpl, LocalAnimationDelete, ())          \
  BUILT(88, ECS::Components::MappingComponent::NativeEntityDeleteImpl, MappingDelete, (EntityActors))           \
  BUILT(89, ECS::Systems::TransformSyncSystem, TransformSync, (Movement, MappingPolicyHandle))                  \
  BUILT(90, ECS::Systems::AnimationSyncSystem, AnimationSync, (ClassCache, Movement, MappingPolicyHandle))       \
  BUILT(91, ECS::Systems::AppearanceSyncSystem, AppearanceSync, (Appearance, MappingPolicyHandle, Session.Block)) \
  BUILT(92, ECS::Systems::CharacterIdentitySyncSystem, IdentitySync, (Identity, MappingPolicyHandle, Session.Block)) \
  BUILT(93, ECS::Systems::EquipmentSyncSystem, EquipmentSync,                                                   \
        (Equipment, MappingPolicyHandle))                                                                        \
  BUILT(94, ECS::Systems::VitalsSyncSystem, VitalsSync,                                                         \
        (Attributes, MappingPolicyHandle, Keel::Core::TheKsrThreadGate())) \
  BUILT(95, ECS::Systems::AiSyncSystem, AiSync, (Ai, MappingPolicyHandle))                                      \
  BUILT(96, ECS::Systems::PlayerActivitySyncSystem, ActivitySync, (Activity, Combat, MappingPolicyHandle))     \
  BUILT(97, ECS::Systems::AttributesSyncSystem, AttributesSync,                                                 \
        (Attributes, Movement,                                                  \
         MappingPolicyHandle))                                                                                   \
  BUILT(98, ECS::Systems::ParentCellSyncSystem, ParentCellSync, (Session.Block, Cells))                          \
  BUILT(99, ECS::Systems::QuiverSyncSystem, QuiverSync, (Bow, MappingPolicyHandle))                            \
  BUILT(100, ECS::Systems::DroppedItemExtraDataSyncSystem, DroppedItemExtraDataSync,                            \
        (Keel::Core::TheKsrThreadGate()))                                                                       \
  BUILT(101, ECS::Systems::ContainerItemsSyncSystem, ContainerItemsSync, (Containers))                           \
  BUILT(102, ECS::Systems::FloraSyncSystem, FloraSync, (Flora, Session.Block))                                   \
  BUILT(103, ECS::Systems::AlchemyFormMaterializationSystem, AlchemyForms, (AlchemyFormMaterialization))          \
  BUILT(104, ECS::Systems::SpellFormMaterializationSystem, SpellForms, (SpellFormMaterialization))                \
  BUILT(105, ECS::Systems::EnchantedItemFormMaterializationSystem, EnchantedItemForms,                           \
        (EnchantedItemFormMaterialization))                                                                     \
  BUILT(106, Hly::ECS::Systems::TimeSyncSystem, TimeSync, (Session.Block, NotifyEvents(), Time))                 \
  BUILT(107, Hly::ECS::Systems::WeatherSyncSystem, WeatherSync, (Session.Block, NotifyEvents(), Weather))        \
  BUILT(108, Hly::ECS::Systems::JournalSyncSystem, JournalSync, (MappingPolicyHandle, Quests, GameFlow))          \
  BUILT(109, Hly::ECS::Systems::WorldStateSyncSystem, WorldStateSync, (WorldState, GameFlow))                   \
  BUILT(110, Hly::ECS::Systems::DialogueSyncSystem, DialogueSync, (MappingPolicyHandle, Dialogue))               \
  BUILT(111, Hly::ECS::Systems::SpokenTopicsSyncSystem, SpokenTopicsSync, (MappingPolicyHandle, Dialogue))       \
  BUILT(112, Hly::ECS::Systems::DifficultySyncSystem, DifficultySync, (MappingPolicyHandle, Difficulty))         \
  BUILT(113, Hly::ECS::Systems::VisibilityUpdateSystem, VisibilityUpdate, (Visibility))                         \
  BUILT(114, Hly::ECS::Systems::PuppetMirrorSystem, PuppetMirror,                                              \
        (*HookContext.Controls.SpawnControl, AppearanceSync, EquipmentSync, TransformSync, AnimationSync,         \
         AttributesSync, VitalsSync, QuiverSync, FunctionCaller))                                                 \
  BUILT(115, Keel::Core::ProcessTraceLog, TraceLog, ())                                                          \
  BUILT(116, ManagedEntryPoint, Entry, (Loader))

// The hand-written members are built first, then the 116 rows in row order, and destruction runs
// the other way. A row may therefore use earlier rows in its constructor, while a later one may
// only be stored: Movement (row 25) is given AnimationPlayback (row 26) and Magic (row 33) before
// either exists, and Events (row 3) gets the address of Closures (row 85). Moving a row changes
// when it is built and when it is destroyed, so check its users in both directions first.
class DependencyContainer {
 public:
  // Builds the root once; later calls return it. Logs "[DI] DotNetLoader initialized." each time. A
  // constructor failure destroys what was built (reverse order) and propagates; nothing is kept.
  static DependencyContainer* GetOrCreate(const hly::WString& moduleDir, const hly::WString& runtimeConfig,
                                          const HandoffRecord* handoff);
  // Clears the instance first, removes every hook the root holds, waits until no caller that entered
  // through Access is still inside, then destroys the members in reverse order.
  static void Destroy();
  // Gives the bare pointer, which is null before the first GetOrCreate has finished and again from
  // the first step of Destroy on. It does not enter the guard, so Destroy may free the root while
  // the caller still holds the result. Use it only where Destroy can't run at the same time, and
  // Access elsewhere. The acquire load pairs with the release store in GetOrCreate: a thread that
  // sees the pointer also sees the members built before it was stored.
  static DependencyContainer* Instance() noexcept { return instance_.load(std::memory_order_acquire); }

  // How code without a context argument (detours, callbacks) reaches the root: the scope keeps
  // Destroy from freeing it underneath; Get() is null once destruction has begun.
  class Access {
   public:
    // A scope may be opened at any time, also before a root exists or after it is gone; it then
    // holds null but still counts as a caller until it ends. Destroy waits for open scopes only up
    // to a time-out, so one that is held for long can make it keep the root allocated. Open the
    // scope around the work and not around a wait.
    Access() noexcept;
    // Leaves the guard whether or not there was a root, because the constructor entered it in both
    // cases. A pointer taken from Get() must not be used after this point: once the count drops,
    // Destroy is free to delete the root.
    ~Access();
    // One scope stands for one Enter. A copy would leave the guard a second time without having
    // entered it, so the count could reach zero with a caller still inside, and Destroy would free
    // the root under that caller.
    Access(const Access&) = delete;
    // Assignment would swap the pointer in the middle of a scope. With it deleted, a scope keeps
    // the one pointer that it loaded after entering the guard.
    Access& operator=(const Access&) = delete;
    // The answer is fixed for the whole scope, since the instance is read once, in the
    // constructor. A caller that got a root can use it to the end of the scope even if Destroy
    // starts meanwhile, because Destroy waits before it frees; it may find hooks already removed,
    // though. A caller that got null has to skip its work and open a new scope later, as this one
    // won't pick up a root built afterwards.
    DependencyContainer* Get() const noexcept { return container_; }

   private:
    // Not owned, only borrowed for as long as the scope holds the guard. Null is a normal value
    // here, so every user of Get() has to test for it.
    DependencyContainer* container_;
  };

  // Overwrites the whole table, whatever it held before, and asks the members for their blocks, so
  // it needs a finished root. The overlay block is the one part that may stay zero, when there is
  // no overlay; a reader has to test those slots before it calls through them. Adding a block
  // means a new row in the block table, a new offset constant and a new Put, and it moves the
  // offsets that the managed side reads.
  void MakeNativeBindings(BindNativeTable& table);
  // Refuses a table with any null value: "Managed binding is not valid.", or for slots 5-7
  // "FormMaterializationSystem managed binding is not valid.".
  void SetManagedBindings(const ManagedBindingTable& table);
  // Every hook the root owns, the console command hooks included. False when any stayed in place.
  bool RemoveHooks();
  // Test seam: frees a root Destroy had to keep (its gate jobs would otherwise outlive the test).
  static void FreeKeptRootForTesting(DependencyContainer* root) { delete root; }

  // The managed materialized-form callbacks of the form systems (slots 5-7), as handed over.
  void* FormSystemContexts[3] = {};

  // Classes by short name (no row of the member table names it; nothing it holds needs teardown).
  Brig::Unreal::UClassCache ClassCache;
  // The possession lookups the hooks make (free functions over the accessor). Declared before the
  // accessor, so built before it: it only keeps the reference.
  Keel::Control::Possession::Queries PossessionQueries{PropertyAccessor};
  // Handed to every hook-group builder; filled before the groups are built (member order).
  Keel::Hooks::HookContext HookContext;
  // The hand-installed detours around dialogue and text (installed on the first tick).
  Keel::Hooks::DialogueResponseHook DialogueResponses{Dialogue};
  // Dialogue is row 66 and doesn't exist yet when this hook and DialogueResponses above are built.
  // Their constructors may keep the reference but must not read through it. RemoveHooks uninstalls
  // both before Destroy frees the root, which matters at the other end too: Dialogue is destroyed
  // before these two hooks are.
  Keel::Hooks::TopicSaidHook TopicsSaid{Dialogue};
  // Takes nothing from the root, unlike its neighbours, so its place among the members doesn't
  // matter for construction. Like them it is taken out by RemoveHooks.
  Keel::Hooks::LocalizationBypassDetour LocalizationBypass;
  // Reads a field of HookContext while it is being built, so it has to stay declared after
  // HookContext; placed before it, it would read the field before MakeHookContext had filled it.
  // The pointer it gets is the address of Events, row 3, which is built only later, so the
  // constructor may store it but not use it.
  Keel::Hooks::ItemUseHook ItemUse{HookContext.Events};
  // Installed by the first key binding that asks for unhandled UI presses.
  Hly::Input::SlateKeysHook SlateKeys;

// Makes a member declaration from a row and ignores its number and arguments: row 15 becomes
// "State::ActionIndexCounter ActionSequenceCounter;". The constructor expands the same table for
// the names and arguments, so a member's type, place and arguments stand in one row and a new
// member needs no second edit, apart from the row count that the source file asserts.
#define HLY_MEMBER_DECLARE(number, type, name, args) type name;
  // The rows come after the hand-written members, so those exist before the first row is built and
  // outlive the last one. Rows depend on that: InputHandler (row 17) is given the address of
  // SlateKeys, AnimationSync (row 90) uses ClassCache, and the hook groups (row 77) are built from
  // HookContext. A hand-written member moved below this line would be built too late for them.
  HLY_CONTAINER_MEMBERS(HLY_MEMBER_DECLARE)
#undef HLY_MEMBER_DECLARE

 private:
  // Private, so that a root can only come from GetOrCreate, which records it in owner_. The rows
  // use the parameters by name, so the definition has to keep the names moduleDir, runtimeConfig
  // and handoff. A null handoff is allowed: Loader then gets a null record and the overlay a zero
  // handle. If a row throws, C++ destroys the members already built and frees the memory, and
  // owner_ stays null.
  DependencyContainer(const hly::WString& moduleDir, const hly::WString& runtimeConfig, const HandoffRecord* handoff);
  // Private because a root may go only after its hooks are out and its callers have left, which
  // Destroy checks. FreeKeptRootForTesting is the other way to delete one and makes neither check,
  // so the test that calls it has to be sure that nothing can still reach the root.
  ~DependencyContainer();
  // Static, as it supplies the arguments of row 1, when no member of the table exists yet. Loader
  // (row 2) is built from the stored Settings and not from this result, so Settings has to stay
  // ahead of it in the table.
  static DotNetSettings MakeSettings(const hly::WString& moduleDir, const hly::WString& runtimeConfig);
  // Static for the same reason: it runs while the root is half built and works from the handoff
  // alone. It accepts null, so row 18 needs no test of its own.
  static OverlayState OverlayFrom(const HandoffRecord* handoff);
  // Runs once, from the constructor's initializer list, when hardly any member exists. It may take
  // addresses of members and make lambdas that use them later, but it must not call them or read
  // from them. A field that needs a finished object is filled in the constructor body instead, as
  // Controls.AiIntentExecutor is.
  Keel::Hooks::HookContext MakeHookContext();
  // Health changes of replicated actors reach the managed side as game events.
  Keel::Control::CorvaleAttributeControl::HealthNotify HealthChangedNotify();
  // The sync systems' way to the managed event manager.
  Hly::ECS::Systems::EventNotifier NotifyEvents();

  // What other threads can see. It is separate from owner_ so that Destroy can hide the root and
  // still work on it: from that moment new Access scopes get null, while callers that are already
  // inside finish with the pointer they have.
  static std::atomic<DependencyContainer*> instance_;
  // Decides whether there is a root: GetOrCreate builds one only when this is null, and Destroy
  // takes the pointer and clears it. It is neither atomic nor locked, so those two must be called
  // from one thread or otherwise kept apart. A root that Destroy had to keep is no longer recorded
  // here, so a later GetOrCreate builds a new one beside it.
  static DependencyContainer* owner_;
  // Counts the Access scopes that are open. It is static and not part of the root because callers
  // enter it before they know whether a root exists, and leave it at a time when Destroy may be
  // waiting to free one. Inside the root, the counter would disappear together with the object it
  // protects.
  static Keel::Core::CallGuard accessGuard_;
};

}  // namespace Hly
