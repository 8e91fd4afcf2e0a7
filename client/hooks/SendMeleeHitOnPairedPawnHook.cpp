/*
 * Replaces one virtual-table entry in each of the three pawn classes with a detour and remembers,
 * per table, the function that was there. A swing reaches the detour, which finds the hook through
 * a global pointer and the original through the pawn's own table. It then settles the sneak
 * multiplier, numbers the hit, raises the event and asks the policy whether the original may run.
 * Install has to publish the global pointer before it patches, and Uninstall keeps the record of
 * any entry it could not put back.
 */
#include "client/hooks/SendMeleeHitOnPairedPawnHook.h"

#include <Windows.h>

#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>

#include <atomic>
#include <string>

#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace {

namespace Offsets = Game::Offsets;
using Control::UObject;

// An index, not a byte offset: with 8-byte pointers the entry lies 329 * 8 = 0xA48 bytes into the
// table.
constexpr std::size_t kHitSlot = 329;
constexpr std::uint32_t kMeleeHit = 1;
const RC::CharType* const kClassPaths[] = {HLY_W("/Script/Plinth.VCorvalePlayerCharacter"),
                                           HLY_W("/Script/Plinth.VPairedCharacter"),
                                           HLY_W("/Script/Plinth.VPairedCreature")};

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
// Through the sneak detour when the combat group is installed.
const Game::GameFn<bool(void*)> kIsSneakingUndetected{Offsets::IsSneakingUndetected};
const Game::GameFn<float(void*)> kSneakDamageMultiplier{Offsets::PawnSneakDamageMultiplier};

// The detour is a plain function without an instance of its own, so it reaches the installed hook
// through this pointer.
std::atomic<SendMeleeHitOnPairedPawnHook*> g_hook{nullptr};

std::string NameOf(UObject* object) { return object != nullptr ? hly::U8(object->GetName()) : std::string("<null>"); }
const void* TableOf(const void* object) { return *static_cast<const void* const*>(object); }

// Virtual tables normally lie in read-only memory, so the page is opened for the write and then
// given its former protection back. False means the entry was not changed.
bool WriteEntry(void** entry, void* value) {
  DWORD old = 0;
  if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &old)) return false;
  *entry = value;
  DWORD ignored = 0;
  VirtualProtect(entry, sizeof *entry, old, &ignored);
  return true;
}

void GAME_CALL MeleeHit(void* self, void* struckObject, std::int32_t power, float multiplier) {
  SendMeleeHitOnPairedPawnHook* hook = g_hook.load();
  auto* pawn = static_cast<UObject*>(self);
  auto* struck = static_cast<UObject*>(struckObject);
  // The key is the pawn's actual table, so each class gets back the function its own table held.
  SendMeleeHitOnPairedPawnHook::HitFn original = hook != nullptr && pawn != nullptr ? hook->Original(TableOf(pawn)) : nullptr;
  if (original == nullptr) {
    Core::Log(Core::kLogDefault, "[SendMeleeHit] {} swings with a vtable the hook does not know", NameOf(pawn));
    return;
  }
  const HookContext& context = hook->Context();
  auto* spawns = context.Controls.SpawnControl;
  // A pawn that is not tracked swings as the game intends: no number, no event and no policy
  // check.
  if (!spawns->LookupActor(pawn).Found) return original(self, struckObject, power, multiplier);
  // Only the local player's swing with a multiplier of zero or less is worked out here: the pawn's
  // sneak multiplier while sneaking undetected, otherwise 1.0. A positive multiplier is kept as
  // passed in.
  if (pawn == Hly::State::GetLocalPlayerPawn() && multiplier <= 0.0f) {
    void* player = *kPlayer;
    multiplier = player != nullptr && kIsSneakingUndetected(player) ? kSneakDamageMultiplier(pawn) : 1.0f;
  }
  // This comes after the sneak calculation, so a set flag on the struck pawn cancels any sneak
  // bonus, including one the caller passed in.
  const Control::ByteLookup flag = context.Controls.CombatControl->TryGetPawnFlag(struck);
  if (flag.Found && flag.Value != 0) multiplier = 1.0f;
  // The number is taken before the struck actor is looked up, so the attacker's count also
  // advances for hits that raise no event.
  const std::uint32_t index = context.Actions != nullptr ? context.Actions->Next(pawn, kMeleeHit) : 0;
  Core::Log(Core::kLogDefault,
            "[SendMeleeHit] thisName={} structName={} isPowerAttack={} sneakDamageMultiplier={} actionIndex={}",
            NameOf(pawn), NameOf(struck), power, multiplier, index);
  const std::uint32_t eventId = GameEvents::EventTypeId<GameEvents::MeleeHitEvent>();
  if (spawns->LookupActor(struck).Found && context.Events != nullptr) {
    GameEvents::MeleeHitEvent event{};
    event.Attacker = pawn;
    event.Struck = struck;
    event.PowerAttack = static_cast<std::uint8_t>(power);
    event.SneakDamageMultiplier = multiplier;
    event.ActionIndex = index;
    context.Events->NotifyEcsIfApplicable(eventId, &event, pawn);
  }
  // The policy is asked even when no event was raised. Without a policy object the hit runs
  // locally.
  if (context.Policies != nullptr && !context.Policies->CanGameEventRunLocally(eventId, pawn)) return;
  original(self, struckObject, power, multiplier);
}

}  // namespace

SendMeleeHitOnPairedPawnHook::SendMeleeHitOnPairedPawnHook(const HookContext& context) : context_(context) {}

SendMeleeHitOnPairedPawnHook::~SendMeleeHitOnPairedPawnHook() { Uninstall(); }

SendMeleeHitOnPairedPawnHook::HitFn SendMeleeHitOnPairedPawnHook::Original(const void* table) const {
  auto it = originals_.find(table);
  return it != originals_.end() ? it->second : nullptr;
}

void SendMeleeHitOnPairedPawnHook::Install() {
  // Published before the first entry is patched, because a swing that finds no hook is logged and
  // dropped.
  g_hook.store(this);
  for (const RC::CharType* path : kClassPaths) {
    const std::string name = hly::U8(RC::StringType(path));
    auto* cls = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, path);
    if (cls == nullptr) {
      Core::Log(Core::kLogDefault, "[SendMeleeHit] class {} not found", name);
      continue;
    }
    // The default object is an instance of the class, so its first pointer is the virtual table
    // that the pawns of that class use.
    UObject* defaults = cls->GetClassDefaultObject();
    if (defaults == nullptr) {
      Core::Log(Core::kLogDefault, "[SendMeleeHit] class {} has no default object", name);
      continue;
    }
    auto** table = static_cast<void**>(const_cast<void*>(TableOf(defaults)));
    // Classes can share a table. Patching it twice would record the detour as its own original,
    // and the next swing would recurse without end.
    if (table == nullptr || originals_.contains(table)) continue;
    void* original = table[kHitSlot];
    if (!WriteEntry(&table[kHitSlot], reinterpret_cast<void*>(&MeleeHit))) continue;
    originals_[table] = reinterpret_cast<HitFn>(original);
    Core::Log(Core::kLogDefault, "[SendMeleeHit] hooked {} vtable={} original=0x{:X}", name,
              static_cast<const void*>(table), reinterpret_cast<std::uintptr_t>(original) - Core::g_GameBase);
  }
}

void SendMeleeHitOnPairedPawnHook::Uninstall() {
  for (auto it = originals_.begin(); it != originals_.end();) {
    auto** entries = static_cast<void**>(const_cast<void*>(it->first));
    // The record is erased only once the entry is restored, so Original still answers for a table
    // that remains patched.
    if (WriteEntry(&entries[kHitSlot], reinterpret_cast<void*>(it->second))) {
      it = originals_.erase(it);
      continue;
    }
    // The entry keeps leading to the detour, which still needs the original it held.
    Core::Log(Core::kLogError, "[SendMeleeHit] Failed to restore vtable={}; the hook stays in place.", it->first);
    // Unloading the library would leave that entry pointing at code that is gone.
    Core::KeepModuleLoaded("A virtual-table entry could not be restored");
    ++it;
  }
}

}  // namespace Keel::Hooks
