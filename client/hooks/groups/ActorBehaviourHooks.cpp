// The older engine's AI, dialogue, death, damage and enable/disable code kept off puppets (actors
// another client simulates). KSR thread; the group's Unreal-side pawn detours are PawnBehaviourHooks.cpp.
#include <Unreal/UObject.hpp>

#include "client/contracts/ControlTypes.h"
#include "client/core/Log.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"
#include "client/hooks/PuppetReferences.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace behaviour {

namespace Offsets = Game::Offsets;
using Control::UObject;

constexpr std::size_t kRefFlags = 0x0D;
constexpr std::uint8_t kRefDisabled = 0x08;
// The reference holds a pointer to a link record, and the record holds the Unreal object, so two
// reads are needed.
constexpr std::size_t kRefUnrealLink = 0x48, kLinkObject = 0x08;
constexpr std::size_t kActorProcess = 0x138;
constexpr std::size_t kActorSneaking = 0x275;
constexpr std::size_t kProcessByte = 0x272;
constexpr std::size_t kAiTickByte = 0x130;
// The slots are written as byte offsets into the virtual table divided by the pointer size: 0x360
// / 8 is entry 108.
constexpr std::size_t kDeadSlot = 0x360 / 8;
constexpr std::size_t kCombatTargetSlot = 0x6F8 / 8;
constexpr std::size_t kStartCombatSlot = 0x478 / 8;
constexpr std::size_t kProcessProcedureSlot = 0x330 / 8, kProcessStepSlot = 0x328 / 8;
constexpr std::size_t kProcessInjectedPackage = 0x160;
constexpr std::size_t kProcedureType = 0x30;
constexpr std::int32_t kProcedureDone = 44;
constexpr std::size_t kCombatActor = 0x70, kCombatStoredValue = 0xBC;
constexpr std::size_t kCrimeTarget = 0x10;
constexpr std::size_t kProcessSize = 0x108;
constexpr std::uint32_t kContainerMenu = 1008;
constexpr std::size_t kMenuBarter = 0xA9;
// Ids from here up belong to references created while the game runs, so a plain comparison tells
// them from those that come from data files.
constexpr std::uint32_t kRunTimeIds = 0xFF000000;
constexpr std::int32_t kHealth = 8;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameGlobal<std::uint8_t> kAiTickGlobal{Offsets::AiTickGlobalByte};
const Game::GameGlobal<std::int32_t*> kProcedureTable{Offsets::AiProcedureTable};
const Game::GameFn<void*()> kAiTickState{Offsets::AiTickState};
const Game::GameFn<std::uint8_t(void*, bool)> kProcessByteUpdate{Offsets::ActorProcessByteUpdate};
const Game::GameFn<void*(std::size_t)> kAllocate{Offsets::GameAllocate};
const Game::GameFn<void*(void*)> kConstructProcess{Offsets::ConstructAiProcess};
const Game::GameFn<void*(std::uint32_t)> kGetMenuByType{Offsets::GetMenuByType};
const Game::GameFn<std::uint8_t*(void*)> kMenuStateRecord{Offsets::MenuStateRecord};
const Game::GameFn<bool(void*)> kPuppetCombatCheck{Offsets::PuppetCombatStartCheck};

// The detours use this pointer without a null check, so it must be set before any of them is
// installed, and the context must outlive them.
const HookContext* g_context = nullptr;

using Game::Read;
void* ProcessOf(void* actor) { return Read<void*>(actor, kActorProcess); }
// Without a freeze control every reference counts as simulated here, so the game's normal
// behaviour applies.
bool SimulatedHere(void* reference) {
  return g_context->Freeze == nullptr || g_context->Freeze->IsSimulatedHere(Game::FormIdOf(reference));
}
bool IsDisabled(void* reference) { return (Read<std::uint8_t>(reference, kRefFlags) & kRefDisabled) != 0; }

// The sneak bit forced on a reference's Unreal object (the actor itself or the actor it lies in), as
// the movement control publishes it for this thread; its entries belong to the game thread.
Control::ByteLookup ForcedSneakingOf(void* reference) {
  void* link = Read<void*>(reference, kRefUnrealLink);
  if (link == nullptr) return {};
  // The search starts at the linked object itself and moves outward, and the first object with an
  // entry decides. If none has one, the result is "not found" and the caller leaves the sneak
  // state alone.
  for (auto* object = Read<UObject*>(link, kLinkObject); object != nullptr; object = object->GetOuterPrivate()) {
    const Control::ByteLookup sneaking = g_context->Controls.MovementControl->KsrForcedSneaking(object);
    if (sneaking.Found) return sneaking;
  }
  return {};
}

// Clears the AI tick state's byte for the scope's lifetime.
class AiTickByteScope {
 public:
  // If the game has no tick state yet, the scope does nothing, neither here nor in the destructor.
  AiTickByteScope() : state_(kAiTickState()) {
    if (state_ == nullptr) return;
    // The previous value is put back rather than a fixed one, so a scope opened inside another
    // leaves the byte as the outer one set it.
    saved_ = Read<std::uint8_t>(state_, kAiTickByte);
    Game::Field<std::uint8_t>{kAiTickByte}.Write(state_, 0);
  }
  ~AiTickByteScope() {
    if (state_ != nullptr) Game::Field<std::uint8_t>{kAiTickByte}.Write(state_, saved_);
  }
  AiTickByteScope(const AiTickByteScope&) = delete;
  AiTickByteScope& operator=(const AiTickByteScope&) = delete;

 private:
  void* state_;
  std::uint8_t saved_ = 0;
};

using PairingFn = void(GAME_CALL*)(void*, std::uint32_t, std::uint32_t, bool, bool, const char*, std::int32_t);
using ResponsesFn = std::uint64_t(GAME_CALL*)(void*, void*, void*, void*, void*);
using IdleFn = void(GAME_CALL*)(void*, std::int32_t);
using LoadMenuFn = void(GAME_CALL*)(bool);
using KillFn = void(GAME_CALL*)(void*, void*);
using CachedValueFn = std::uint64_t(GAME_CALL*)(void*, std::uint8_t, void*);
using AiTickFn = void(GAME_CALL*)(void*, float);
using FillEquipmentFn = void(GAME_CALL*)(void*, void*, char, char, char, char);
using CombatUpdateFn = std::uint32_t(GAME_CALL*)(void*, float);
using AlarmFn = void(GAME_CALL*)(void*, std::uint8_t*, std::int32_t, char, void*);
using RefFn = void(GAME_CALL*)(void*);
using HitByFn = void(GAME_CALL*)(void*, void*, void*);
using DamageFn = void(GAME_CALL*)(void*, std::int32_t, float, void*, bool);
using DamageIntFn = void(GAME_CALL*)(void*, std::int32_t, std::int32_t, void*, bool);
using PublishFn = void(GAME_CALL*)(void*, void*);
using ProcedureFn = void(GAME_CALL*)(void*, void*, std::int32_t);

PairingFn g_pairing = nullptr;
ResponsesFn g_responses = nullptr;
IdleFn g_idle = nullptr;
LoadMenuFn g_loadMenu = nullptr;
KillFn g_kill = nullptr;
CachedValueFn g_cachedValue = nullptr;
AiTickFn g_aiTick = nullptr;
FillEquipmentFn g_fillEquipment = nullptr;
CombatUpdateFn g_combatUpdate = nullptr;
AlarmFn g_alarm = nullptr;
RefFn g_disable = nullptr, g_enable = nullptr;
HitByFn g_hitBy = nullptr;
DamageFn g_actorDamage = nullptr, g_playerDamage = nullptr;
DamageIntFn g_actorDamageInt = nullptr, g_playerDamageInt = nullptr;
PublishFn g_publish = nullptr;
ProcedureFn g_procedure = nullptr;

// Calls for puppets are dropped, including one known only by its base form. A null reference goes
// on to the game unchanged.
void GAME_CALL DialoguePairing(void* reference, std::uint32_t b, std::uint32_t c, bool d, bool e, const char* f,
                               std::int32_t g) {
  if (reference != nullptr && IsPuppetLike(g_context, reference)) return;
  g_pairing(reference, b, c, d, e, f, g);
}

// For a puppet speaker the caller gets 0 and the game's function does not run.
std::uint64_t GAME_CALL BuildSpokenResponses(void* a, void* speaker, void* c, void* d, void* e) {
  if (speaker != nullptr && IsPuppetLike(g_context, speaker)) return 0;
  return g_responses(a, speaker, c, d, e);
}

// Unlike the dialogue detours, this one goes by the registry alone: an actor recognised only by
// its base form still gets its idle.
void GAME_CALL SetDynamicIdle(void* reference, std::int32_t idle) {
  if (reference != nullptr && IsPuppetRef(g_context, reference)) return;
  g_idle(reference, idle);
}

void GAME_CALL ShowLoadMenu(bool value) {
  void* player = *kPlayer;
  // The player's own virtual check decides. If there is no player object yet, the menu opens as
  // usual.
  if (player != nullptr && Game::VCall<bool>(player, kDeadSlot, true)) {
    Core::Log(Core::kLogDefault, "[ShowLoadMenuHook] Player is dead, skipping load menu.");
    return;
  }
  g_loadMenu(value);
}

// A kill is a change to the victim's attributes, so the attribute control may refuse it; the
// victim then stays as it is, and the killer plays no part in that decision. A null victim goes on
// to the game.
void GAME_CALL KillActor(void* victim, void* killer) {
  if (victim != nullptr && !g_context->Controls.CorvaleAttributeControl->AllowsLocalWrite(Game::FormIdOf(victim))) return;
  // Held for the length of the game's call, so code reached from it on this thread can tell that
  // it runs inside a kill.
  DepthScope killing(t_killActorDepth);
  g_kill(victim, killer);
}

// A null first argument is answered with 0 instead of being handed to the game.
std::uint64_t GAME_CALL UpdateActorValueCached(void* a, std::uint8_t b, void* c) {
  if (a == nullptr) return 0;
  return g_cachedValue(a, b, c);
}

// Sorts actors into three cases. A puppet ticks with the AI byte cleared and then has its sneak
// state and process byte corrected. The local player and actors simulated here tick normally.
// Everyone else ticks with the byte cleared and gets no corrections.
void GAME_CALL ActorAITick(void* actor, float seconds) {
  // The checks below read the actor's form id, so a null actor goes to the game before them.
  if (actor == nullptr) return g_aiTick(actor, seconds);
  if (IsPuppetLike(g_context, actor)) {
    // This lasts until the branch returns, so the corrections after the tick also run with the
    // byte cleared.
    AiTickByteScope quiet;
    g_aiTick(actor, seconds);
    // The puppet sneaks as its owner does; the game's AI must not decide it.
    if (const Control::ByteLookup forced = ForcedSneakingOf(actor); forced.Found) {
      // Any non-zero forced value becomes the sneaking bit, and zero clears it. The write follows
      // the tick because it has to replace whatever the tick left there.
      const std::uint8_t sneaking = forced.Value != 0 ? Control::kCharacterStateIsSneaking : 0;
      Game::Field<std::uint8_t>{kActorSneaking}.Write(actor, sneaking);
    }
    void* process = ProcessOf(actor);
    if (process != nullptr) {
      const std::uint8_t byte = Read<std::uint8_t>(process, kProcessByte);
      // The byte is recomputed if it was set before or if the global byte is set; with both at
      // zero it is left untouched. The update learns only whether the byte was set, not its exact
      // value.
      if (byte != 0 || *kAiTickGlobal != 0)
        Game::Field<std::uint8_t>{kProcessByte}.Write(process, kProcessByteUpdate(actor, byte != 0));
    }
    return;
  }
  void* player = *kPlayer;
  // The player is recognised by form id. The freeze control is asked only for other actors, so it
  // cannot quiet the player's tick.
  if ((player != nullptr && Game::FormIdOf(actor) == Game::FormIdOf(player)) || SimulatedHere(actor)) return g_aiTick(actor, seconds);
  AiTickByteScope quiet;
  g_aiTick(actor, seconds);
}

// Equipment is not chosen by the local AI for a puppet; the call is simply dropped. A null
// reference still reaches the game.
void GAME_CALL ActorAIFillEquipment(void* a, void* reference, char c, char d, char e, char f) {
  if (reference != nullptr && IsPuppetLike(g_context, reference)) return;
  g_fillEquipment(a, reference, c, d, e, f);
}

// Combat advances only for an actor this client drives: the player, or another actor simulated
// here, and in both cases only if it is not puppet-like. A combat object without an actor goes to
// the game.
std::uint32_t GAME_CALL ActorAICombatUpdate(void* combat, float seconds) {
  void* actor = combat != nullptr ? Read<void*>(combat, kCombatActor) : nullptr;
  if (actor == nullptr) return g_combatUpdate(combat, seconds);
  void* player = *kPlayer;
  const bool puppetLike = IsPuppetLike(g_context, actor);
  const bool isPlayer = player != nullptr && Game::FormIdOf(actor) == Game::FormIdOf(player);
  if ((isPlayer && !puppetLike) || (!isPlayer && SimulatedHere(actor) && !puppetLike))
    return g_combatUpdate(combat, seconds);
  // The caller still needs a result, so it gets the value already stored in the combat object,
  // without an update having run.
  return Read<std::uint32_t>(combat, kCombatStoredValue);
}

void GAME_CALL ActorInitiateAlarm(void* actor, std::uint8_t* crime, std::int32_t c, char d, void* target) {
  // An explicit target wins over the one named in the crime record. If neither gives an actor, the
  // process check is skipped and the game handles the alarm.
  void* alarmed = target != nullptr ? target : (crime != nullptr ? Read<void*>(crime, kCrimeTarget) : nullptr);
  if (alarmed != nullptr && ProcessOf(alarmed) == nullptr) {
    Core::Log(Core::kLogDefault, "[Combat] refId=0x{:08X} alarm against refId=0x{:08X} dropped, the target has no process",
              actor != nullptr ? Game::FormIdOf(actor) : 0, Game::FormIdOf(alarmed));
    return;
  }
  g_alarm(actor, crime, c, d, target);
}

// A run-time actor disabled without a process gets one, so that the game can enable it again.
void GAME_CALL KsrObjectRefDisable(void* reference) {
  // The game's function runs first, because the disabled flag tested further down is the one it
  // sets.
  g_disable(reference);
  // This comes before the checks on the reference, so while the container menu is open with its
  // barter byte set, any disabled reference refreshes the inventory.
  if (void* menu = kGetMenuByType(kContainerMenu)) {
    std::uint8_t* data = kMenuStateRecord(menu);
    if (data != nullptr && data[kMenuBarter] != 0) g_context->Controls.ContainerControl->RequestInventoryRefresh();
  }
  if (reference == nullptr || Game::FormIdOf(reference) < kRunTimeIds) return;
  void* actor = Game::FormAsActor(reference);
  // All three must hold before a process is made: the reference is an actor, it has no process,
  // and it really is disabled now. An existing process is never replaced.
  if (actor == nullptr || ProcessOf(actor) != nullptr || !IsDisabled(reference)) return;
  // The memory comes from the game's own allocator because the game later owns the process. If the
  // allocation fails, the actor simply stays without one.
  if (void* memory = kAllocate(kProcessSize)) Game::Field<void*>{kActorProcess}.Write(actor, kConstructProcess(memory));
}

void GAME_CALL KsrObjectRefEnable(void* reference) {
  void* actor = Game::FormAsActor(reference);
  // Only a disabled actor loses its process here. One that is already enabled keeps the process it
  // is using.
  if (actor != nullptr && ProcessOf(actor) != nullptr && IsDisabled(reference)) {
    // Entry 0 called with 1 is the deleting destructor, which destroys the process and frees its
    // memory. The pointer must be cleared right after, before the game's enable code can read it.
    Game::VCall<void>(ProcessOf(actor), 0, 1);
    Game::Field<void*>{kActorProcess}.Write(actor, nullptr);
  }
  g_enable(reference);
}

// Starts combat between a puppet attacker and the actor it hit; both are looked up again, so a
// reference deleted in between is skipped.
void StartPuppetCombat(std::uint32_t attackerId, std::uint32_t victimId) {
  void* attacker = Game::KsrActorByRefId(attackerId);
  void* victim = Game::KsrActorByRefId(victimId);
  if (attacker == nullptr || victim == nullptr) return;
  void* process = ProcessOf(attacker);
  // An attacker without a process cannot enter combat, and one that already targets this victim
  // needs no second start, which keeps repeated hits from restarting the fight.
  if (process == nullptr || Game::VCall<void*>(attacker, kCombatTargetSlot) == victim) return;
  const bool check = !kPuppetCombatCheck(attacker);
  Game::VCall<void>(process, kStartCombatSlot, attacker, victim, 1, 0, 0, check, 0, 1, 0, 1);
  Core::Log(Core::kLogDefault, "[Combat] puppet refId=0x{:08X} now in combat with refId=0x{:08X}", attackerId, victimId);
}

// Combat is started only when a puppet with a process hits an actor that is simulated here and is
// not a puppet itself. The hit always goes on to the game, whether or not combat was queued.
void GAME_CALL ActorOnHitBy(void* victim, void* attacker, void* hit) {
  if (victim != nullptr && attacker != nullptr && ProcessOf(attacker) != nullptr && IsPuppetLike(g_context, attacker) &&
      !IsPuppetLike(g_context, victim) && SimulatedHere(victim) && g_context->Gate != nullptr) {
    const std::uint32_t attackerId = Game::FormIdOf(attacker), victimId = Game::FormIdOf(victim);
    // The ids are captured by value instead of the pointers, because either actor may be gone by
    // the time the gate runs this.
    g_context->Gate->Enqueue([attackerId, victimId] { StartPuppetCombat(attackerId, victimId); });
  }
  g_hitBy(victim, attacker, hit);
}

// Health damage travels through the shared world when the attribute control takes it.
bool DamageRecorded(void* victim, std::int32_t actorValue, float amount, void* attacker) {
  // For any value other than health the attribute control is not asked at all, so such damage
  // always takes the game's path. True means the damage has been taken over, and the calling
  // detour must not apply it again.
  return actorValue == kHealth &&
         g_context->Controls.CorvaleAttributeControl->RecordDamage(victim, attacker, amount);
}
void GAME_CALL ActorApplyDamageAVMod(void* victim, std::int32_t av, float amount, void* attacker, bool e) {
  if (!DamageRecorded(victim, av, amount, attacker)) g_actorDamage(victim, av, amount, attacker, e);
}
// The float conversion serves the record only; if the control declines, the game receives the
// original integer.
void GAME_CALL ActorApplyDamageAVModInt(void* victim, std::int32_t av, std::int32_t amount, void* attacker, bool e) {
  if (!DamageRecorded(victim, av, static_cast<float>(amount), attacker)) g_actorDamageInt(victim, av, amount, attacker, e);
}
// The player has damage functions of its own, so these two detours keep separate originals but
// follow the same rule.
void GAME_CALL PlayerApplyDamageAVMod(void* victim, std::int32_t av, float amount, void* attacker, bool e) {
  if (!DamageRecorded(victim, av, amount, attacker)) g_playerDamage(victim, av, amount, attacker, e);
}
void GAME_CALL PlayerApplyDamageAVModInt(void* victim, std::int32_t av, std::int32_t amount, void* attacker, bool e) {
  if (!DamageRecorded(victim, av, static_cast<float>(amount), attacker)) g_playerDamageInt(victim, av, amount, attacker, e);
}

void GAME_CALL AiPackagePublish(void* a, void* b) { g_publish(a, b); }

// A package that reached its Done procedure with a placed marker hands the marker to the AI intent
// executor.
void GAME_CALL AiProcedureAdvance(void* process, void* actor, std::int32_t step) {
  // The game advances first, so the checks below look at the step the process has just reached.
  g_procedure(process, actor, step);
  if (process == nullptr) return;
  void* procedure = Game::VCall<void*>(process, kProcessProcedureSlot);
  const std::int32_t index = Game::VCall<std::int32_t>(process, kProcessStepSlot);
  // Negative indexes would read in front of the tables, so both the step here and the type below
  // are checked before use.
  if (procedure == nullptr || index < 0) return;
  const std::int32_t type = Read<std::int32_t>(procedure, kProcedureType);
  if (type < 0) return;
  // The table holds one list of procedure ids per type, and the step index picks the entry. With
  // type 3 and index 2, the third id in the list of type 3 is compared with 44.
  const std::int32_t* ids = kProcedureTable.get()[type];
  // Reaching the final step is not enough: the process must also hold an injected package, so
  // ordinary packages that finish are not reported.
  if (ids == nullptr || ids[index] != kProcedureDone || Read<void*>(process, kProcessInjectedPackage) == nullptr) return;
  g_context->Controls.AiIntentExecutor->MarkInjectedPackageFinished(process);
}

// The numbers have gaps, and callers select rows by number range, so a new row needs its right
// number and its place in ascending order.
const HookRow kRows[] = {
    HLY_HOOK_ROW(2, DialoguePairing, g_pairing),
    HLY_HOOK_ROW(3, BuildSpokenResponses, g_responses),
    HLY_HOOK_ROW(4, SetDynamicIdle, g_idle),
    HLY_HOOK_ROW(11, ShowLoadMenu, g_loadMenu),
    HLY_HOOK_ROW(12, KillActor, g_kill),
    HLY_HOOK_ROW(14, UpdateActorValueCached, g_cachedValue),
    HLY_HOOK_ROW(15, ActorAITick, g_aiTick),
    HLY_HOOK_ROW(17, ActorAIFillEquipment, g_fillEquipment),
    HLY_HOOK_ROW(18, ActorAICombatUpdate, g_combatUpdate),
    HLY_HOOK_ROW(19, ActorInitiateAlarm, g_alarm),
    HLY_HOOK_ROW(20, KsrObjectRefDisable, g_disable),
    HLY_HOOK_ROW(21, KsrObjectRefEnable, g_enable),
    HLY_HOOK_ROW(22, ActorOnHitBy, g_hitBy),
    HLY_HOOK_ROW(34, ActorApplyDamageAVMod, g_actorDamage),
    HLY_HOOK_ROW(35, ActorApplyDamageAVModInt, g_actorDamageInt),
    HLY_HOOK_ROW(36, PlayerApplyDamageAVMod, g_playerDamage),
    HLY_HOOK_ROW(37, PlayerApplyDamageAVModInt, g_playerDamageInt),
    HLY_HOOK_ROW(38, AiPackagePublish, g_publish),
    HLY_HOOK_ROW(39, AiProcedureAdvance, g_procedure),
};

}  // namespace behaviour

void AddActorBehaviourHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last) {
  // Set before the rows are added, since the detours rely on it. Calling this again for another
  // range just stores the pointer anew.
  behaviour::g_context = &context;
  AddHookRows(group, behaviour::kRows, first, last);
}

}  // namespace Keel::Hooks
