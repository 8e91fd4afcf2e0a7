// The character group's Unreal-side pawn functions made safe for puppets (actors another client
// simulates): the death ragdoll, the invisibility profiles, the melee layers, the scoped-movement
// destructor and SendRequestDocking. Game thread; the group's older-engine detours are
// ActorBehaviourHooks.cpp.
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "client/contracts/ControlTypes.h"
#include "client/core/Log.h"
#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace pawn_behaviour {

namespace Offsets = Game::Offsets;
using Control::UObject;
using Game::Read;

constexpr std::int32_t kDeathRagdoll = 3;
// Pawn components the death ragdoll of a puppet sets up, and the component virtual that does it.
constexpr std::size_t kPawnComponentA = 0x320, kPawnComponentB = 0x330, kPawnComponentC = 0x738;
constexpr std::size_t kPawnComponents = 0x728, kPawnComponentCount = 0x730;
// Turns a byte offset in the function table into a slot index for 8-byte pointers: 0x738 / 8 =
// 231.
constexpr std::size_t kComponentSetupSlot = 0x738 / 8;
constexpr std::int32_t kMaxComponents = 256;
constexpr std::size_t kLayerOwner = 0x348, kOwnerAttackRecord = 0xAD0;
constexpr std::size_t kScopeOwner = 0x00, kScopeFlags = 0x590;
constexpr std::size_t kOwnerScopeStack = 0x1C8, kOwnerScopeCount = 0x1D0;

const Game::GameGlobal<std::uint64_t> kRagdollNameA{Offsets::RagdollComponentNameA};
const Game::GameGlobal<std::uint64_t> kRagdollNameB{Offsets::RagdollComponentNameB};

const HookContext* g_context = nullptr;

// Without a registry nobody counts as a puppet, so the detours that ask fall back to the game's
// behaviour.
bool IsPuppetActor(UObject* actor) { return g_context->Registry != nullptr && g_context->Registry->IsPuppetActor(actor); }

using RagdollFn = void(GAME_CALL*)(UObject*, std::int32_t);
using PawnFn = void(GAME_CALL*)(UObject*);
using LayerFn = void(GAME_CALL*)(std::uint8_t*);
using ScopeFn = void(GAME_CALL*)(void*);
using DockingFn = void*(GAME_CALL*)(UObject*, UObject*);
RagdollFn g_ragdoll = nullptr;
PawnFn g_invisibility = nullptr;
// One slot per MeleeLayerDetour instantiation, indexed by its template argument.
std::array<LayerFn, 7> g_layers{};
ScopeFn g_scopeDtor = nullptr;
DockingFn g_docking = nullptr;

// Asks the actor's own IsDead function, found by name. A null actor, no function lookup or no such
// function all count as alive.
bool IsDead(UObject* actor) {
  if (actor == nullptr || g_context->Functions == nullptr) return false;
  RC::Unreal::UFunction* function = g_context->Functions->FindFunction(actor, HLY_W("IsDead"));
  if (function == nullptr) return false;
  // ProcessEvent reads and writes this block by the function's parameter layout, so it must hold
  // exactly the bool result.
  struct {
    bool Result = false;
  } params;
  actor->ProcessEvent(function, &params);
  return params.Result;
}

void SetUpRagdollComponent(void* component, std::uint64_t name) {
  if (component != nullptr) Game::VCall<void>(component, kComponentSetupSlot, name, false);
}

void GAME_CALL DoRagdoll(UObject* actor, std::int32_t setup) {
  // The other setups go straight to the game; everything below concerns the death ragdoll.
  if (setup != kDeathRagdoll) return g_ragdoll(actor, setup);
  const std::uint32_t died = GameEvents::EventTypeId<GameEvents::CharacterDiedEvent>();
  // An actor already dead is marked and announced without asking the policies, and its ragdoll
  // goes ahead. One still alive needs permission to die locally; if that is refused, the ragdoll
  // is skipped. Without policies it is allowed.
  if (IsDead(actor)) {
    if (auto* entry = g_context->Controls.MovementControl->FindEntry(actor)) entry->Dead = 1;
    if (g_context->Events != nullptr) {
      GameEvents::CharacterDiedEvent event{actor};
      g_context->Events->NotifyEcsIfApplicable(died, &event, actor);
    }
  } else if (g_context->Policies != nullptr && !g_context->Policies->CanGameEventRunLocally(died, actor)) {
    return;
  }
  if (actor != nullptr && IsPuppetActor(actor)) {
    auto* pawn = reinterpret_cast<std::uint8_t*>(actor);
    SetUpRagdollComponent(Read<void*>(pawn, kPawnComponentA), *kRagdollNameB);
    SetUpRagdollComponent(Read<void*>(pawn, kPawnComponentB), *kRagdollNameA);
    auto** components = Read<void**>(pawn, kPawnComponents);
    // The cap bounds the walk if the count read from the pawn is larger than expected: 300 becomes
    // 256. A zero or negative count, or a null array, means no iterations.
    const std::int32_t count = std::min(Read<std::int32_t>(pawn, kPawnComponentCount), kMaxComponents);
    for (std::int32_t i = 0; components != nullptr && i < count; ++i) SetUpRagdollComponent(components[i], *kRagdollNameA);
    SetUpRagdollComponent(Read<void*>(pawn, kPawnComponentC), *kRagdollNameA);
  }
  // Comes last so that a puppet's components are set up before the game starts the ragdoll.
  g_ragdoll(actor, kDeathRagdoll);
}

void GAME_CALL ApplyInvisibilityProfiles(UObject* actor) {
  if (IsPuppetActor(actor)) return;
  g_invisibility(actor);
}

// The melee layers read an attack record the owner may not have yet (a puppet's owner never gets
// one): they get a placeholder for the call.
struct AttackPlaceholder {
  alignas(8) std::uint8_t bytes[0x40] = {};
};
// Shared by all the layer detours and refilled before each use, so nothing a layer wrote into it
// carries over to the next call.
AttackPlaceholder g_placeholder;

void MeleeLayer(std::uint8_t* layer, LayerFn game) {
  if (layer == nullptr) return;
  void* owner = Read<void*>(layer, kLayerOwner);
  if (owner == nullptr) return;
  const Game::Field<void*> record{kOwnerAttackRecord};
  // An owner with a real record needs no help, and that record is left untouched.
  if (record.Read(owner) != nullptr) return game(layer);
  std::memset(g_placeholder.bytes, 0, sizeof g_placeholder.bytes);
  // The one field that must not be zero: the layer finds -1 at 0x34 and zeros elsewhere.
  Game::Field<std::int32_t>{0x34}.Write(g_placeholder.bytes, -1);
  record.Write(owner, g_placeholder.bytes);
  // Takes the placeholder off the owner on every way out of this scope, an exception included.
  // Left in place, it would look like a real record to the null test above on the next call.
  struct Clear {
    const Game::Field<void*>& record;
    void* owner;
    ~Clear() { record.Write(owner, nullptr); }
  } clear{record, owner};
  game(layer);
}
// The game passes nothing that says which layer function was called, so each gets its own
// instantiation, and the index leads back to the matching original.
template <std::size_t I>
void GAME_CALL MeleeLayerDetour(std::uint8_t* layer) {
  MeleeLayer(layer, g_layers[I]);
}

// A scope destroyed while it is still the last of its owner's scoped-movement stack is taken off it first.
void GAME_CALL ScopedMovementUpdateDtor(void* scope) {
  void* owner = scope != nullptr ? Read<void*>(scope, kScopeOwner) : nullptr;
  // Scopes with bit 0 of the flags set are left to the game. For the others only the top entry is
  // taken off: with a count of 3 and this scope at index 2, the count becomes 2. A scope deeper in
  // the stack changes nothing.
  if (owner != nullptr && (Read<std::uint8_t>(scope, kScopeFlags) & 1) == 0) {
    auto** stack = Read<void**>(owner, kOwnerScopeStack);
    const std::int32_t count = Read<std::int32_t>(owner, kOwnerScopeCount);
    if (stack != nullptr && count > 0 && stack[count - 1] == scope)
      Game::Field<std::int32_t>{kOwnerScopeCount}.Write(owner, count - 1);
  }
  g_scopeDtor(scope);
}

// Adds logging only; the arguments and the result pass through unchanged.
void* GAME_CALL SendRequestDocking(UObject* component, UObject* dockable) {
  try {
    if (dockable == nullptr) {
      Core::Log(Core::kLogDefault, "[Docking] SendRequestDocking called with null dockableActor");
    } else {
      const std::string name = hly::U8(dockable->GetName());
      const auto refId = g_context->Registry != nullptr ? g_context->Registry->FindByActor(dockable) : std::nullopt;
      // The 0 is just a value to format; whether an id was found is decided by refId itself in the
      // branches below.
      const std::uint32_t id = refId.value_or(0);
      Hly::ECS::NetworkId netId{};
      const bool mapped = g_context->NetworkIds != nullptr && g_context->NetworkIds->Find(dockable, &netId);
      if (!refId) {
        Core::Log(Core::kLogDefault, "[Docking] dockableActor={} not in KsrUeRegistry (no refId); netIdMapped={}", name,
                  mapped);
      } else if (mapped) {
        Core::Log(Core::kLogDefault, "[Docking] dockableActor={} refId=0x{:X} netId=NetworkId[PlayerId[{}], {}]", name, id,
                  netId.Creator, netId.Id);
      } else {
        Core::Log(Core::kLogDefault,
                  "[Docking] dockableActor={} refId=0x{:X} has NO NetworkId yet (not mapped to a networked entity)", name,
                  id);
      }
    }
  } catch (...) {
    // Diagnostics never stop the game's call.
  }
  return g_docking(component, dockable);
}

// Ties the detour instantiation and its slot to one index, so the two cannot drift apart. Each row
// needs its own index below the size of g_layers, or two hooks would share a slot.
#define HLY_LAYER_ROW(n, i, name) \
  HookRow{n, [](HookGroup& g) { g.AddDetourHook<&MeleeLayerDetour<i>>(Offsets::name, &g_layers[i], HLY_W(#name), true); }}
const HookRow kRows[] = {
    HLY_HOOK_ROW(10, DoRagdoll, g_ragdoll),
    HLY_HOOK_ROW(16, ApplyInvisibilityProfiles, g_invisibility),
    HLY_LAYER_ROW(27, 0, MeleeLayerOnAttackEnter),
    HLY_LAYER_ROW(28, 1, MeleeLayerPickRightAttackAny),
    HLY_LAYER_ROW(29, 2, MeleeLayerPickRightAttackOrSecondList),
    HLY_LAYER_ROW(30, 3, MeleeLayerPickRightAttackOrFixed),
    HLY_LAYER_ROW(31, 4, MeleeLayerPickLeftAttack),
    HLY_LAYER_ROW(32, 5, MeleeLayerPickLeftAttackAny),
    HLY_LAYER_ROW(33, 6, MeleeLayerPickLeftAttackOrFixed),
    HLY_HOOK_ROW(40, ScopedMovementUpdateDtor, g_scopeDtor),
    HLY_HOOK_ROW(41, SendRequestDocking, g_docking),
};
#undef HLY_LAYER_ROW

}  // namespace pawn_behaviour

// Adds the rows selected by first and last, so the caller can place them among other hooks of the
// same group. The context is stored on each call and must outlive the hooks.
void AddPawnBehaviourHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last) {
  pawn_behaviour::g_context = &context;
  AddHookRows(group, pawn_behaviour::kRows, first, last);
}

}  // namespace Keel::Hooks
