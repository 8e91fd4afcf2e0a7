/*
 * Wires the parts of the plug-in to each other and to the managed side. The constructor expands
 * the member table, and the hook context hands rows the addresses of parts that may not be built
 * yet. GetOrCreate publishes the finished root, and Destroy hides it, unhooks it, waits for
 * callers and only then frees it. MakeNativeBindings copies the function blocks of the members
 * into one table with fixed offsets, which compile-time checks hold against the block types;
 * SetManagedBindings takes the callbacks for the other direction. Code without a context argument
 * enters through Access, whose guard is what Destroy waits on.
 */
#include "client/plugin/DependencyContainer.h"

#include <cstring>
#include <stdexcept>

#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/UeJobQueue.h"

namespace Hly {

std::atomic<DependencyContainer*> DependencyContainer::instance_{nullptr};
DependencyContainer* DependencyContainer::owner_ = nullptr;
Keel::Core::CallGuard DependencyContainer::accessGuard_;

namespace {

// Turns any row into +1, so the assert below adds up 0 +1 +1 and so on to the number of rows. It
// is variadic because it needs none of the row's arguments.
#define HLY_MEMBER_COUNT_ONE(...) +1
// A row lost or added by accident stops the build, so change this number together with the table.
// The numbers written in the rows are not read by any expansion: this counts rows and does not
// notice a number used twice.
static_assert(0 HLY_CONTAINER_MEMBERS(HLY_MEMBER_COUNT_ONE) == 116, "the root has 116 members");
#undef HLY_MEMBER_COUNT_ONE

// The blocks of the 1424-byte native table in table order: BUILT(offset, slots, block type).
#define HLY_BINDING_BLOCKS(BUILT)                                                                     \
  BUILT(0, 17, Hly::State::CorvaleMpEntityActorState::NativeBinding)                                 \
  BUILT(136, 4, SessionStateBlock::NativeBinding)                                                     \
  BUILT(168, 3, Keel::Corvale::KsrUeRegistry::NativeBinding)                                         \
  BUILT(192, 2, ECS::Registry::NativeNetworkIdRegistry::NativeBinding)                                \
  BUILT(208, 3, Hly::Input::CorvaleInputHandler::NativeBinding)                                      \
  BUILT(232, 2, Keel::Control::GameFlowControl::NativeBinding)                                        \
  BUILT(248, 7, ECS::Registry::NativeCorvaleMpArchetypeRegistration::NativeBinding)                   \
  BUILT(304, 2, ECS::Systems::TransformSyncSystem::NativeBinding)                                      \
  BUILT(320, 2, ECS::Systems::AnimationSyncSystem::NativeBinding)                                     \
  BUILT(336, 2, ECS::Systems::AppearanceSyncSystem::NativeBinding)                                    \
  BUILT(352, 2, ECS::Systems::CharacterIdentitySyncSystem::NativeBinding)                             \
  BUILT(368, 2, ECS::Systems::EquipmentSyncSystem::NativeBinding)                                       \
  BUILT(384, 2, ECS::Systems::VitalsSyncSystem::NativeBinding)                                        \
  BUILT(400, 2, ECS::Systems::AiSyncSystem::NativeBinding)                                            \
  BUILT(416, 2, ECS::Systems::PlayerActivitySyncSystem::NativeBinding)                                \
  BUILT(432, 2, ECS::Systems::AttributesSyncSystem::NativeBinding)                                    \
  BUILT(448, 2, ECS::Systems::ParentCellSyncSystem::NativeBinding)                                    \
  BUILT(464, 2, ECS::Systems::QuiverSyncSystem::NativeBinding)                                        \
  BUILT(480, 2, ECS::Systems::DroppedItemExtraDataSyncSystem::NativeBinding)                          \
  BUILT(496, 2, ECS::Systems::ContainerItemsSyncSystem::NativeBinding)                                \
  BUILT(512, 2, ECS::Systems::FloraSyncSystem::NativeBinding)                                         \
  BUILT(528, 4, ECS::Systems::AlchemyFormMaterializationSystem::NativeBinding)                        \
  BUILT(560, 4, ECS::Systems::SpellFormMaterializationSystem::NativeBinding)                          \
  BUILT(592, 2, Keel::Control::LocalPlayerAlchemyFormsControl::NativeBinding)                          \
  BUILT(608, 2, Keel::Control::LocalPlayerSpellFormsControl::NativeBinding)                             \
  BUILT(624, 4, ECS::Systems::EnchantedItemFormMaterializationSystem::NativeBinding)                  \
  BUILT(656, 2, Keel::Control::LocalPlayerEnchantedItemFormsControl::NativeBinding)                    \
  BUILT(672, 2, Hly::ECS::Systems::TimeSyncSystem::NativeBinding)                                   \
  BUILT(688, 2, Hly::ECS::Systems::WeatherSyncSystem::NativeBinding)                                \
  BUILT(704, 2, Hly::ECS::Systems::JournalSyncSystem::NativeBinding)                                \
  BUILT(720, 2, Hly::ECS::Systems::WorldStateSyncSystem::NativeBinding)                             \
  BUILT(736, 2, Hly::ECS::Systems::DialogueSyncSystem::NativeBinding)                               \
  BUILT(752, 2, Hly::ECS::Systems::SpokenTopicsSyncSystem::NativeBinding)                           \
  BUILT(768, 2, Hly::ECS::Systems::DifficultySyncSystem::NativeBinding)                             \
  BUILT(784, 2, Hly::ECS::Systems::VisibilityUpdateSystem::NativeBinding)                           \
  BUILT(800, 2, Hly::ECS::Systems::PuppetMirrorSystem::NativeBinding)                                 \
  BUILT(816, 2, ECS::Components::NativeEntityDeleteBinding)                                           \
  BUILT(832, 2, ECS::Components::NativeEntityDeleteBinding)                                           \
  BUILT(848, 2, Keel::Control::HudControl::NativeBinding)                                           \
  BUILT(864, 3, Keel::Control::CharacterCreatorControl::NativeBinding)                                \
  BUILT(888, 7, Keel::Control::MarkerControl::NativeBinding)                                          \
  BUILT(944, 6, Keel::UI::PingIndicatorWidgetControl::NativeBinding)                                  \
  BUILT(992, 2, Keel::UI::ModVersionWidgetControl::NativeBinding)                                     \
  BUILT(1008, 7, Keel::UI::LobbyStatusWidgetControl::NativeBinding)                                   \
  BUILT(1064, 3, Keel::UI::InfoMessageWidgetControl::NativeBinding)                                   \
  BUILT(1088, 5, Keel::UI::GameMessageWidgetControl::NativeBinding)                                   \
  BUILT(1128, 3, ECS::Managers::AreaManager::NativeBinding)                                           \
  BUILT(1152, 3, Keel::ECS::Managers::CellDiscoveryManager::NativeBinding)                              \
  BUILT(1176, 5, Keel::Control::NpcSimulationControl::NativeBinding)                                  \
  BUILT(1216, 3, Keel::Control::ScalingControl::NativeBinding)                                       \
  BUILT(1240, 6, Keel::Control::SummonControl::NativeBinding)                                         \
  BUILT(1288, 17, HalyardCefNativeBinding)

// One row of the block table without its type, so that a constant expression can loop over the
// rows.
struct BlockSpan {
  std::size_t offset;
  std::size_t slots;
};
// Keeps the first two row arguments and drops the type: the session row becomes BlockSpan{136, 4}
// with a trailing comma, ready for the array below.
#define HLY_BLOCK_SPAN_BUILT(offset, slots, type) BlockSpan{offset, slots},
constexpr BlockSpan kBlockSpans[] = {HLY_BINDING_BLOCKS(HLY_BLOCK_SPAN_BUILT)};
#undef HLY_BLOCK_SPAN_BUILT

// The managed side reads fixed offsets: the blocks lie end to end and fill the table exactly.
constexpr bool BlocksTileTheTable() {
  // The first byte that no row has claimed so far, which is where the next row has to start.
  std::size_t next = 0;
  for (const BlockSpan& b : kBlockSpans) {
    // Catches overlaps as well as gaps: when the previous block ends at 168, a row at 160 would
    // overwrite its last slot and a row at 176 would leave one slot without an owner.
    if (b.offset != next) return false;
    // A slot is 8 bytes. The first row gives 0 + 8 * 17 = 136, the offset of the second, and that
    // one gives 136 + 8 * 4 = 168, the offset of the third.
    next = b.offset + 8 * b.slots;
  }
  // The last row has to reach the end of the table: 1288 + 8 * 17 = 1424. Without this test a
  // missing final row would go unnoticed, since the rows before it would still join up.
  return next == sizeof(BindNativeTable);
}
static_assert(BlocksTileTheTable(), "binding blocks must tile the 1424-byte table");

// The tiling check compares only the numbers in the rows with each other; this one ties them to
// the real structs. A session block of 4 slots must be 32 bytes, so a function pointer added to a
// binding struct fails here, with the type's name as the message, until the row and the offsets
// after it are changed.
#define HLY_BLOCK_SIZE_BUILT(offset, slots, type) static_assert(sizeof(type) == 8 * (slots), #type);
HLY_BINDING_BLOCKS(HLY_BLOCK_SIZE_BUILT)
#undef HLY_BLOCK_SIZE_BUILT

constexpr std::size_t kEntityActorBlock = 0;
// These constants repeat offsets of the block table by hand and are not in offset order. The
// asserts above check the rows, not these copies, so a moved block has to be changed in both
// places; otherwise Put would write it over a neighbour.
constexpr std::size_t kSessionBlock = 136;
constexpr std::size_t kRegistryBlock = 168;
constexpr std::size_t kNetworkIdBlock = 192;
constexpr std::size_t kInputBlock = 208;
constexpr std::size_t kGameFlowBlock = 232;
constexpr std::size_t kArchetypeBlock = 248;
constexpr std::size_t kTransformBlock = 304;
constexpr std::size_t kEquipmentBlock = 368;
constexpr std::size_t kVitalsBlock = 384;
constexpr std::size_t kAnimationSyncBlock = 320;
constexpr std::size_t kAttributesBlock = 432;
constexpr std::size_t kParentCellSyncBlock = 448;
constexpr std::size_t kDroppedItemExtraDataSyncBlock = 480;
constexpr std::size_t kContainerItemsSyncBlock = 496;
constexpr std::size_t kFloraSyncBlock = 512;
constexpr std::size_t kDialogueSyncBlock = 736;
constexpr std::size_t kSpokenTopicsSyncBlock = 752;
constexpr std::size_t kDifficultySyncBlock = 768;
// This block and the next share one type, so their size can't tell them apart. Only the offset
// says which delete binding is which.
constexpr std::size_t kLocalAnimationDeleteBlock = 816;
constexpr std::size_t kMappingDeleteBlock = 832;
constexpr std::size_t kTimeSyncBlock = 672;
constexpr std::size_t kWeatherSyncBlock = 688;
constexpr std::size_t kJournalSyncBlock = 704;
constexpr std::size_t kWorldStateSyncBlock = 720;
constexpr std::size_t kVisibilityUpdateBlock = 784;
constexpr std::size_t kPuppetMirrorBlock = 800;
constexpr std::size_t kHudBlock = 848;
constexpr std::size_t kPingIndicatorBlock = 944;
constexpr std::size_t kModVersionBlock = 992;
constexpr std::size_t kLobbyStatusBlock = 1008;
constexpr std::size_t kInfoMessageBlock = 1064;
constexpr std::size_t kGameMessageBlock = 1088;
constexpr std::size_t kAreaBlock = 1128;
constexpr std::size_t kCellDiscoveryBlock = 1152;
constexpr std::size_t kLocalPlayerSpellFormsBlock = 608;
constexpr std::size_t kAlchemyFormSystemBlock = 528;
constexpr std::size_t kLocalPlayerAlchemyFormsBlock = 592;
constexpr std::size_t kLocalPlayerEnchantedItemFormsBlock = 656;
constexpr std::size_t kSpellFormSystemBlock = 560;
constexpr std::size_t kEnchantedItemFormSystemBlock = 624;
constexpr std::size_t kScalingBlock = 1216;
constexpr std::size_t kAppearanceSyncBlock = 336;
constexpr std::size_t kIdentitySyncBlock = 352;
constexpr std::size_t kActivitySyncBlock = 416;
constexpr std::size_t kQuiverSyncBlock = 464;
constexpr std::size_t kCharacterCreatorBlock = 864;
constexpr std::size_t kAiSyncBlock = 400;
constexpr std::size_t kMarkerBlock = 888;
constexpr std::size_t kNpcSimulationBlock = 1176;
constexpr std::size_t kSummonBlock = 1240;
// The last block, 17 slots from 1288 to the end of the table. It is the one block that
// MakeNativeBindings may leave as zeros.
constexpr std::size_t kOverlayBlock = 1288;
#undef HLY_BINDING_BLOCKS

// Copies a block to a byte offset. The offset is not checked here: the write stays inside its
// block only if the constant and the block type come from the same row of the table.
template <class Block>
void Put(BindNativeTable& table, std::size_t offset, const Block& block) {
  // The block travels as raw bytes, which C++ allows only for trivially copyable types. A binding
  // struct that gained, say, a std::function member would be refused here.
  static_assert(std::is_trivially_copyable_v<Block>);
  std::memcpy(table.Bytes + offset, &block, sizeof block);
}

// A managed function pointer handed over as a plain pointer.
template <class Fn>
Fn ManagedCallback(void* value) {
  Fn fn;
  // The copy below carries a whole pointer only if function and data pointers have the same size;
  // on a platform where they differ this stops the build.
  static_assert(sizeof fn == sizeof value);
  // Copying the bytes avoids a cast between an object pointer and a function pointer, which C++
  // supports only conditionally. The value is not checked here, so SetManagedBindings tests for
  // null before it calls this.
  std::memcpy(&fn, &value, sizeof fn);
  return fn;
}

// For owners whose GetNativeBinding fills a block passed by reference. The sync systems take a
// pointer and return one instead, so MakeNativeBindings calls Put for them directly.
template <class Owner>
void PutBinding(BindNativeTable& table, std::size_t offset, Owner& owner) {
  // Starts as zeros, so a slot that the owner doesn't fill reaches the table as null and not as
  // leftover stack bytes.
  typename Owner::NativeBinding block{};
  owner.GetNativeBinding(block);
  Put(table, offset, block);
}

}  // namespace

// The last string is in the .NET assembly-qualified form, the type name and then the assembly
// name, so it has to change together with the DLL name before it if the assembly is renamed.
DotNetSettings DependencyContainer::MakeSettings(const hly::WString& moduleDir, const hly::WString& runtimeConfig) {
  return DotNetSettings{moduleDir, runtimeConfig, true, HLY_W("AlcBootstrap.dll"), HLY_W("AlcBootstrap.AlcHost, AlcBootstrap")};
}

// Without a handoff there is no overlay to take over, so the result is handle 0 with a status that
// gives the reason. With one, both values are passed on as they stand, unchecked.
OverlayState DependencyContainer::OverlayFrom(const HandoffRecord* handoff) {
  if (handoff == nullptr) return {0, kOverlayStatusRuntimeNotInstalled};
  return {handoff->OverlayHandle, handoff->OverlayStatus};
}

// Makes one entry of the initializer list from a row. The arguments already carry their
// parentheses, which also protect the commas inside them: row 8 becomes ", FunctionCaller
// (FunctionCache)". The leading comma works because HookContext is always listed before the table.
#define HLY_MEMBER_INIT(number, type, name, args) , name args
// Members are built in declaration order, whatever this list says; expanding the same table in
// both places keeps the two orders alike. HookContext is ready before the first row, because rows
// take parts through it. The hand-written members not listed here use the initializers in the
// class. The body runs when every row is complete, so calls into members belong there.
DependencyContainer::DependencyContainer(const hly::WString& moduleDir, const hly::WString& runtimeConfig,
                                         const HandoffRecord* handoff)
    : FormSystemContexts{}, HookContext(MakeHookContext()) HLY_CONTAINER_MEMBERS(HLY_MEMBER_INIT) {
  // The aim store and the bow key by raw pawn pointers: a released pawn's entries go with it, so a
  // later pawn at the same address inherits nothing. The magic and movement controls remove their
  // own entries through their own removed callbacks, once each.
  for (Keel::Control::ActorTypeId type : {Keel::Control::ActorTypeId::MainCharacter, Keel::Control::ActorTypeId::Npc}) {
    // The callback goes to Spawns, reached through the context, once for each of the two actor
    // types. It captures the root and uses only the pawn; the other two arguments are ignored.
    HookContext.Controls.SpawnControl->AddActorRemovedCallback(type, [this](Keel::Control::UObject* pawn, std::uint32_t, bool) {
      AimStore.ForgetPawn(pawn);
      Bow.ForgetPawn(pawn);
    });
  }
  // The hooks read the controls through the context only once they are installed, after this.
  HookContext.Controls.GameFlowControl = &GameFlow;
  // Unlike the addresses set in MakeHookContext, this one comes from a call on Ai, so Ai (row 82)
  // has to be built first. That is why it is filled here and not with the others.
  HookContext.Controls.AiIntentExecutor = &Ai.ExecutorHooks();
}
#undef HLY_MEMBER_INIT

// Members go in reverse order: Entry (row 116) first, then back to Loader and Settings, then the
// hand-written ones. Parts that were given Loader are therefore gone before it. This body unhooks
// nothing and waits for nobody; Destroy has to do both beforehand.
DependencyContainer::~DependencyContainer() = default;

// The arguments count only on the call that builds the root; a later call returns the existing one
// and ignores them. Nothing locks owner_, so calls to this and to Destroy must not overlap.
DependencyContainer* DependencyContainer::GetOrCreate(const hly::WString& moduleDir, const hly::WString& runtimeConfig,
                                                      const HandoffRecord* handoff) {
  if (owner_ == nullptr) owner_ = new DependencyContainer(moduleDir, runtimeConfig, handoff);
  // Stored after the constructor has returned, so other threads don't see a half-built root: until
  // then Access and Instance() give null. A repeated call stores the same pointer again.
  instance_.store(owner_, std::memory_order_release);
  Keel::Core::Log(Keel::Core::kLogDefault, "[DI] DotNetLoader initialized.");
  return owner_;
}

void DependencyContainer::Destroy() {
  // Detours on other threads read the instance: hide it first, unhook, let running callers leave,
  // and only then free what they might be using.
  instance_.store(nullptr, std::memory_order_release);
  // Ownership moves to a local variable before the outcome is known. A second Destroy then finds
  // null and returns, also when the root had to be kept.
  DependencyContainer* owner = owner_;
  owner_ = nullptr;
  if (owner == nullptr) return;
  // What the stop left in place (here or in an earlier step) may still read the root: it stays,
  // and only its ProcessEvent dispatchers leave UE4SS, so that no new call reaches it that way.
  const bool hooksGone = owner->RemoveHooks();
  // The second test matters when RemoveHooks reports success but something else has already asked
  // for the module to stay loaded. Keeping the root goes together with keeping the module: a hook
  // left in place needs the code it jumps to as well as the data it reads.
  if (!hooksGone || Keel::Core::ModuleKeptLoaded()) {
    Keel::Core::Log(Keel::Core::kLogError, "[DI] hooks left in place may still reach the container; it is leaked.");
    owner->ProcessEventCallbacks.Unregister();
    Keel::Core::KeepModuleLoaded("Hooks left in place may still reach the dependency root");
    return;
  }
  // A thread that entered Access before the instance was cleared may still be using the root, even
  // with its hook removed. The wait is limited, and when it runs out the root is kept, since
  // freeing it could pull memory from under that thread.
  if (!accessGuard_.WaitQuiescent()) {
    Keel::Core::Log(Keel::Core::kLogError, "[DI] callers still inside the container after the time-out; it is leaked.");
    owner->ProcessEventCallbacks.Unregister();
    Keel::Core::KeepModuleLoaded("Callers were still inside the dependency root after the stop");
    return;
  }
  delete owner;
}

DependencyContainer::Access::Access() noexcept : container_(nullptr) {
  // Enter has to come before the load. In the other order a thread could read the pointer and be
  // paused before it is counted; Destroy would then find nobody inside and free the root that the
  // thread goes on to use.
  accessGuard_.Enter();
  container_ = instance_.load(std::memory_order_acquire);
}

DependencyContainer::Access::~Access() { accessGuard_.Leave(); }

// Restore is written to the left of && so that it runs even when RemoveAll has already returned
// false; the other way round, the short circuit would skip it and leave the command slots changed.
bool DependencyContainer::RemoveHooks() {
  bool gone = Hooks.RemoveAll();
  // Before the root decides whether it may go: the game may keep loading from the command slots.
  gone = ConsoleCommands.Restore() && gone;
  // These seven run whatever the result so far and do not change it: only RemoveAll and Restore
  // decide what Destroy is told.
  DialogueResponses.Uninstall();
  TopicsSaid.Uninstall();
  LocalizationBypass.Uninstall();
  ItemUse.Uninstall();
  SendMeleeHit.Uninstall();
  Difficulty.Uninstall();
  SlateKeys.Uninstall();
  return gone;
}

// The returned function captures the root and looks up Events when it is called. TimeSync and
// WeatherSync (rows 106 and 107) receive it, and being later rows than Events (row 3) they are
// destroyed before it.
Hly::ECS::Systems::EventNotifier DependencyContainer::NotifyEvents() {
  return [this](std::uint32_t eventTypeId, const void* record) { Events.NotifyEcsIfApplicableNoCtx(eventTypeId, record); };
}

// The lambdas below capture the root and not the local context, so they stay valid when the
// context is returned by value. A field missed here is not just a gap for the hooks: some rows
// dereference the context while they are being built.
Keel::Hooks::HookContext DependencyContainer::MakeHookContext() {
  // Addresses only: the members named here are built after the context, before the groups.
  Keel::Hooks::HookContext context;
  // Has to be set here and not in the constructor body: from Movement (row 25) on, many rows take
  // the spawn control as a reference through this pointer. Spawns is row 21, so it is complete by
  // then.
  context.Controls.SpawnControl = &Spawns;
  context.Controls.PuppetConfigurator = &Puppets.AsContract;
  context.Controls.ProjectileAimStore = &AimStore;
  context.Controls.BowControl = &Bow;
  context.Controls.CorvaleAttributeControl = &Attributes;
  context.Controls.MagicControl = &Magic;
  // Attributes (row 32) and NpcSimulation (row 80) dereference this during construction, so
  // Movement has to stay ahead of both in the table.
  context.Controls.MovementControl = &Movement;
  context.Controls.ScalingControl = &Scaling;
  context.Controls.CharacterIdentityControl = &Identity;
  context.Controls.AppearanceControl = &Appearance;
  context.Controls.CombatControl = &Combat;
  context.Controls.Possession = &PossessionQueries;
  context.Controls.ContainerControl = &Containers;
  context.Controls.ConsumableControl = &Consumables;
  context.Controls.FloraControl = &Flora;
  context.Controls.EquipmentControl = &Equipment;
  context.Controls.FurnitureControl = &Furniture;
  context.Controls.DockingControl = &Docking;
  context.Controls.TimeControl = &Time;
  context.Controls.WeatherControl = &Weather;
  context.Controls.QuestControl = &Quests;
  context.Controls.HudControl = &Hud;
  context.Controls.DialogueControl = &Dialogue;
  context.Controls.CorvaleCellControl = &Cells;
  context.Controls.NpcSimulationControl = &NpcSimulation;
  context.Controls.SummonControl = &Summons;
  context.Freeze = &Freeze;
  context.Controls.MenuFreezeControl = &MenuFreeze;
  context.Controls.CultureControl = &Culture;
  context.Registry = &Registry;
  context.Gate = &Keel::Core::TheKsrThreadGate();
  context.Functions = &FunctionCaller;
  context.Properties = &PropertyAccessor;
  context.ProcessEvents = &ProcessEventCallbacks;
  context.Commands = &Commands;
  context.EntityActors = &EntityActors;
  // Read earlier than the other fields: ItemUse, declared right after the context, takes this
  // pointer before any row of the table is built.
  context.Events = &Events;
  context.Policies = &Policy;
  context.NetworkIds = &NetworkIds;
  context.Actions = &ActionSequenceCounter;
  context.TraceLog = &TraceLog;
  // Run by the load and engine-exit hooks long after construction, on the game thread.
  context.Load.ResetPuppetMirror = [this] { PuppetMirror.Reset(); };
  context.Load.EndPlayInArea = [this] { Areas.CallEndPlay(); };
  context.Load.RemoveWidgets = [this] { Widgets.Deinitialize(); };
  context.Load.LeaveOverlayGameplay = [this] { Overlay.OnLeavingGameplay(); };
  // FunctionCaller works over FunctionCache but also keeps a cache of default objects of its own.
  // Both are cleared together, as emptying one would leave the old entries of the other in use.
  context.Load.ClearFunctionCaches = [this] {
    FunctionCache.Clear();
    FunctionCaller.ClearDefaultObjectCache();
  };
  context.Load.DestroyOverlay = [this] { Overlay.Destroy(); };
  // This callback carries no arguments, so the overlay gets null for all three and can't rely on
  // them on this path.
  context.RhiPresent = [this] { Overlay.OnRhiPresent(nullptr, nullptr, nullptr); };
  return context;
}

// The function is handed to Attributes (row 32) while the root is still being built. It uses
// Events only when called, and Events (row 3) is built before Attributes and destroyed after it.
Keel::Control::CorvaleAttributeControl::HealthNotify DependencyContainer::HealthChangedNotify() {
  return [this](Keel::Control::UObject* victim, Keel::Control::UObject* attacker, float amount,
                Keel::Control::UObject* actor) {
    // The event lives on the stack and is passed by address, so the pointer is good only until the
    // call below returns. The last field is left at its default value.
    const Keel::GameEvents::HealthChangedEvent event{victim, attacker, amount, {}};
    Events.NotifyEcsIfApplicable(Keel::GameEvents::EventTypeId<Keel::GameEvents::HealthChangedEvent>(), &event, actor);
  };
}

void DependencyContainer::MakeNativeBindings(BindNativeTable& table) {
  ECS::Systems::EquipmentSyncSystem::NativeBinding equipment{};
  ECS::Systems::VitalsSyncSystem::NativeBinding vitals{};
  ECS::Systems::AttributesSyncSystem::NativeBinding attributes{};
  // Clears the whole table before the first Put. The blocks don't overlap, so the order of the Put
  // calls has no effect on the layout; a clear placed later would erase blocks already written.
  std::memset(table.Bytes, 0, sizeof table.Bytes);
  SessionStateBlock::NativeBinding session{};
  Session.Block.GetNativeBinding(session);
  Put(table, kSessionBlock, session);
  PutBinding(table, kEntityActorBlock, EntityActors);
  PutBinding(table, kRegistryBlock, Registry);
  PutBinding(table, kScalingBlock, Scaling);
  PutBinding(table, kGameFlowBlock, GameFlow);
  PutBinding(table, kInputBlock, InputHandler);
  PutBinding(table, kNpcSimulationBlock, NpcSimulation);
  PutBinding(table, kSummonBlock, Summons);
  PutBinding(table, kMarkerBlock, Markers);
  ECS::Systems::AiSyncSystem::NativeBinding aiSync{};
  // The sync systems return a pointer to the block to copy. The local block is handed in and stays
  // alive until Put has copied the bytes, so the result may point to it.
  Put(table, kAiSyncBlock, *AiSync.GetNativeBinding(&aiSync));
  Put(table, kEquipmentBlock, *EquipmentSync.GetNativeBinding(&equipment));
  ECS::Systems::TransformSyncSystem::NativeBinding transformSync{};
  Put(table, kTransformBlock, *TransformSync.GetNativeBinding(&transformSync));
  Put(table, kVitalsBlock, *VitalsSync.GetNativeBinding(&vitals));
  Put(table, kAttributesBlock, *AttributesSync.GetNativeBinding(&attributes));
  ECS::Systems::AnimationSyncSystem::NativeBinding animationSync{};
  Put(table, kAnimationSyncBlock, *AnimationSync.GetNativeBinding(&animationSync));
  ECS::Systems::AppearanceSyncSystem::NativeBinding appearanceSync{};
  Put(table, kAppearanceSyncBlock, *AppearanceSync.GetNativeBinding(&appearanceSync));
  ECS::Systems::CharacterIdentitySyncSystem::NativeBinding identitySync{};
  Put(table, kIdentitySyncBlock, *IdentitySync.GetNativeBinding(&identitySync));
  ECS::Systems::PlayerActivitySyncSystem::NativeBinding activitySync{};
  Put(table, kActivitySyncBlock, *ActivitySync.GetNativeBinding(&activitySync));
  ECS::Systems::QuiverSyncSystem::NativeBinding quiverSync{};
  Put(table, kQuiverSyncBlock, *QuiverSync.GetNativeBinding(&quiverSync));
  PutBinding(table, kCharacterCreatorBlock, CharacterCreator);
  ECS::Registry::NativeNetworkIdRegistry::NativeBinding ids{};
  NetworkIds.GetNativeBinding(ids);
  Put(table, kNetworkIdBlock, ids);
  // Written by the root itself: the owners have no binding operation of their own.
  ECS::Registry::NativeCorvaleMpArchetypeRegistration::NativeBinding archetypes{};
  ArchetypeRegistration.GetNativeBinding(archetypes);
  Put(table, kArchetypeBlock, archetypes);
  Put(table, kLocalAnimationDeleteBlock, ECS::Components::MakeNativeEntityDeleteBinding(LocalAnimationDelete));
  Put(table, kMappingDeleteBlock, ECS::Components::MakeNativeEntityDeleteBinding(MappingDelete));
  ECS::Systems::TimeSyncSystem::NativeBinding timeSync{};
  Put(table, kTimeSyncBlock, *TimeSync.GetNativeBinding(&timeSync));
  ECS::Systems::WeatherSyncSystem::NativeBinding weatherSync{};
  Put(table, kWeatherSyncBlock, *WeatherSync.GetNativeBinding(&weatherSync));
  ECS::Systems::JournalSyncSystem::NativeBinding journalSync{};
  Put(table, kJournalSyncBlock, *JournalSync.GetNativeBinding(&journalSync));
  ECS::Systems::WorldStateSyncSystem::NativeBinding worldStateSync{};
  Put(table, kWorldStateSyncBlock, *WorldStateSync.GetNativeBinding(&worldStateSync));
  ECS::Systems::ParentCellSyncSystem::NativeBinding parentCellSync{};
  Put(table, kParentCellSyncBlock, *ParentCellSync.GetNativeBinding(&parentCellSync));
  ECS::Systems::DroppedItemExtraDataSyncSystem::NativeBinding droppedItemSync{};
  Put(table, kDroppedItemExtraDataSyncBlock, *DroppedItemExtraDataSync.GetNativeBinding(&droppedItemSync));
  ECS::Systems::ContainerItemsSyncSystem::NativeBinding containerSync{};
  Put(table, kContainerItemsSyncBlock, *ContainerItemsSync.GetNativeBinding(&containerSync));
  ECS::Systems::FloraSyncSystem::NativeBinding floraSync{};
  Put(table, kFloraSyncBlock, *FloraSync.GetNativeBinding(&floraSync));
  ECS::Systems::DialogueSyncSystem::NativeBinding dialogueSync{};
  Put(table, kDialogueSyncBlock, *DialogueSync.GetNativeBinding(&dialogueSync));
  ECS::Systems::SpokenTopicsSyncSystem::NativeBinding spokenTopicsSync{};
  Put(table, kSpokenTopicsSyncBlock, *SpokenTopicsSync.GetNativeBinding(&spokenTopicsSync));
  ECS::Systems::DifficultySyncSystem::NativeBinding difficultySync{};
  Put(table, kDifficultySyncBlock, *DifficultySync.GetNativeBinding(&difficultySync));
  ECS::Systems::VisibilityUpdateSystem::NativeBinding visibilityUpdate{};
  Put(table, kVisibilityUpdateBlock, *VisibilityUpdate.GetNativeBinding(&visibilityUpdate));
  ECS::Systems::PuppetMirrorSystem::NativeBinding puppetMirror{};
  Put(table, kPuppetMirrorBlock, *PuppetMirror.GetNativeBinding(&puppetMirror));
  PutBinding(table, kHudBlock, Hud);
  PutBinding(table, kPingIndicatorBlock, PingIndicator);
  PutBinding(table, kModVersionBlock, ModVersion);
  PutBinding(table, kLobbyStatusBlock, LobbyStatus);
  PutBinding(table, kInfoMessageBlock, InfoMessage);
  PutBinding(table, kGameMessageBlock, GameMessage);
  ECS::Managers::AreaManager::NativeBinding area{};
  Areas.GetNativeBinding(area);
  Put(table, kAreaBlock, area);
  PutBinding(table, kCellDiscoveryBlock, CellDiscovery);
  // The three LocalPlayer form controls take no block to fill; what they return is copied at once,
  // so nothing has to be kept after the call.
  Put(table, kLocalPlayerSpellFormsBlock, LocalPlayerSpellForms.GetNativeBinding());
  Put(table, kLocalPlayerAlchemyFormsBlock, LocalPlayerAlchemyForms.GetNativeBinding());
  Put(table, kLocalPlayerEnchantedItemFormsBlock, LocalPlayerEnchantedItemForms.GetNativeBinding());
  ECS::Systems::AlchemyFormMaterializationSystem::NativeBinding alchemyForms{};
  AlchemyForms.GetNativeBinding(&alchemyForms);
  Put(table, kAlchemyFormSystemBlock, alchemyForms);
  ECS::Systems::SpellFormMaterializationSystem::NativeBinding spellForms{};
  SpellForms.GetNativeBinding(&spellForms);
  Put(table, kSpellFormSystemBlock, spellForms);
  ECS::Systems::EnchantedItemFormMaterializationSystem::NativeBinding enchantedItemForms{};
  EnchantedItemForms.GetNativeBinding(&enchantedItemForms);
  Put(table, kEnchantedItemFormSystemBlock, enchantedItemForms);
  // The overlay's own binding, or zeros without an overlay.
  if (const HalyardCefNativeBinding* overlay = Overlay.GetNativeBinding(); overlay != nullptr) Put(table, kOverlayBlock, *overlay);
}

void DependencyContainer::SetManagedBindings(const ManagedBindingTable& table) {
  // Every value is checked before any owner is touched; the three form systems' callbacks name them.
  void* const values[] = {table.AreaManager, table.EventManager, table.PolicyDirectory, table.AreaState, table.CellDiscovery};
  // The shared message does not say which of the five values was null. These are tested before the
  // form callbacks, so with a null in both groups this is the error that gets reported.
  for (void* value : values) {
    if (value == nullptr) throw std::runtime_error("Managed binding is not valid.");
  }
  for (void* callback : {table.AlchemyFormSystem, table.SpellFormSystem, table.EnchantedItemFormSystem}) {
    if (callback == nullptr) throw std::runtime_error("FormMaterializationSystem managed binding is not valid.");
  }
  Areas.SetManagedBinding(table.AreaManager);
  Events.SetManagedBinding(table.EventManager);
  Policy.SetManagedBinding(table.PolicyDirectory);
  AreaState.SetManagedBinding(reinterpret_cast<std::uintptr_t>(table.AreaState));
  CellDiscovery.SetManagedBinding(table.CellDiscovery);
  // The raw values are kept next to the typed callbacks set below. Index 0 is alchemy, 1 is spells
  // and 2 is enchanted items.
  FormSystemContexts[0] = table.AlchemyFormSystem;
  FormSystemContexts[1] = table.SpellFormSystem;
  FormSystemContexts[2] = table.EnchantedItemFormSystem;
  // The callback type is taken from the form system itself, so a change of its signature carries
  // over here without an edit. The managed side has to match that signature, as nothing here can
  // check it.
  AlchemyForms.SetOnMaterialized(ManagedCallback<decltype(AlchemyForms)::OnMaterializedFn>(table.AlchemyFormSystem));
  SpellForms.SetOnMaterialized(ManagedCallback<decltype(SpellForms)::OnMaterializedFn>(table.SpellFormSystem));
  EnchantedItemForms.SetOnMaterialized(
      ManagedCallback<decltype(EnchantedItemForms)::OnMaterializedFn>(table.EnchantedItemFormSystem));
}

}  // namespace Hly
