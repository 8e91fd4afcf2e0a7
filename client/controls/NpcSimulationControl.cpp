/*
 * Switches NPC pawns between the game's own AI and a puppet controller, keeping one entry per pawn
 * in entries_. A switch changes the entry under mutex_, does the Unreal work with the lock
 * released, and passes work on the KSR engine to gate_ as jobs. KsrTick, a recurring job, copies
 * the Local entries into workList_, queries the engine on those copies and then merges the answers
 * back under the lock. Load-door transits from the tick or from callers wait in transits_ until
 * they are popped. The Binding functions at the end offer four operations as plain function
 * pointers.
 */
#include "client/controls/NpcSimulationControl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <type_traits>
#include <optional>
#include <utility>

#include <Unreal/UObjectGlobals.hpp>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/core/NoThrowCall.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/gameplay/NpcFreeze.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/managed/AreaManagers.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

// Byte offsets into engine objects, read raw through Game::Field, so they hold only for the engine
// layout they belong to.
constexpr std::size_t kActorFormFlags = 0x0C;
// Either bit alone (together 0x820) keeps KsrCheckLoadDoor from reporting the actor.
constexpr std::uint16_t kNoLoadDoorReport = 0x20 | 0x800;
constexpr std::size_t kActorPosition = 0x64;
constexpr std::size_t kActorParentCell = 0x80;
constexpr std::size_t kActorProcess = 0x138;
// Virtual calls go by slot index, which is the byte offset in the table divided by the 8-byte
// pointer size: 0x6F8 / 8 = 223.
constexpr std::size_t kCombatTargetSlot = 0x6F8 / 8;
constexpr std::size_t kProcessLevelSlot = 0x10 / 8;
constexpr std::size_t kStartCombatSlot = 0x478 / 8;
constexpr std::size_t kProcessAnnouncedPackage = 0x170;
constexpr std::int32_t kProcessLevelOutside = 3;

const Game::GameFn<std::uint8_t(void*)> kActorCombatStartQuery{Offsets::PuppetCombatStartCheck};

void* NpcProcessOf(void* actor) { return Game::Field<void*>{kActorProcess}.Read(actor); }

struct NpcLocation {
  double Values[3];
};

std::string NpcPawnName(const UObject* pawn) { return hly::U8(GetObjectNameOrNull(pawn)); }

// Declared ahead because GetNativeBinding takes their addresses, while the bodies stand at the end
// of the file.
std::uint8_t BindingSetSimulationMode(void* ctx, UObject* pawn, std::uint32_t refId, std::int32_t simulateLocally);
std::uint32_t BindingGetCombatTarget(void* ctx, UObject* pawn);
void BindingStartCombat(void* ctx, std::uint32_t attackerRefId, std::uint32_t targetRefId);
std::uint8_t BindingTryPopTransit(void* ctx, std::uint32_t* refId, std::int32_t* kind, LoadDoorTransitOut* out);
std::uint8_t PopTransit(NpcSimulationControl& self, std::uint32_t* refId, std::int32_t* kind, LoadDoorTransitOut* out);

void NpcLogEscape(const char* slot, const char* what) {
  Core::Log(Core::kLogError, "[NpcSimulation] {} failed: {}", slot, what != nullptr ? what : "<null>");
}
}  // namespace

const char* SimulationModeName(SimulationMode mode) { return mode == SimulationMode::Local ? "Local" : "Remote"; }

NpcSimulationControl::NpcSimulationControl(Contract::SpawnControl& spawns, Contract::PuppetConfigurator& puppets,
                                           Contract::MovementControl& movement, Gameplay::NpcFreeze& freeze,
                                           Hly::ECS::Managers::AreaManager& areas, Corvale::KsrUeRegistry& registry,
                                           Brig::Unreal::UFunctionCaller& functions, Core::KsrThreadGate& gate)
    : spawnControl_(spawns),
      puppetConfigurator_(puppets),
      movementControl_(movement),
      npcFreeze_(freeze),
      registry_(registry),
      functions_(functions),
      gate_(gate) {
  // Registered in the constructor body, when every member the tick uses, mutex_ and workList_
  // included, has been constructed.
  gate_.AddRecurring(jobs_.Job([](NpcSimulationControl& self) { self.KsrTick(); }));
  areas.AddLeaveCallback([this] { ForgetAll(); });
}

// Works in steps with the lock released in between: enter the pawn, ask about its controller,
// commit the mode, then do the Unreal side. A new entry starts as Local by default, so the early
// return also tests `inserted`; without that, the first request for Local would be taken for no
// change and EnterLocal would never run.
bool NpcSimulationControl::SetSimulationMode(UObject* pawn, std::uint32_t refId, SimulationMode mode) {
  if (pawn == nullptr) return false;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(pawn);
    // Written before the early return, so a pawn that now stands for another reference gets its
    // new id even when the mode stays the same.
    it->second.RefId = refId;
    created = inserted;
    if (!inserted && it->second.Mode == mode) return false;
  }
  // The controller check is a script call: asked without the lock.
  if (mode == SimulationMode::Remote && puppetConfigurator_.GetPlayerController(pawn)) {
    bool first = false;
    {
      // keptLocal_ makes the refusal log once per reference, however often Remote is requested; a
      // later successful switch erases the id and arms the message again. An entry made by this
      // very call is taken out again, while an older one stays as it was.
      std::lock_guard lock(mutex_);
      first = keptLocal_.insert(refId).second;
      if (created) entries_.erase(pawn);
    }
    if (first) {
      Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} actor={} stays Local, the local player controls it",
                refId, NpcPawnName(pawn));
    }
    return false;
  }
  PinnedObject original;
  PinnedObject puppet;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pawn);
    if (it == entries_.end()) return false;  // forgotten while the controller was asked
    keptLocal_.erase(refId);
    Entry& entry = it->second;
    entry.Mode = mode;
    if (mode == SimulationMode::Remote) {
      if (refId != 0) KsrSetSimulatedLocally(refId, false);
      // KsrTick refreshes only Local entries, so a target left here would go on being reported for
      // as long as the NPC is Remote.
      entry.CombatTargetRefId = 0;
      entry.CombatTargetOverride = 0;
      entry.CombatResumed = false;
    } else {
      // Moved out under the lock, so that EnterLocal can restore and release the controllers
      // without holding it.
      original = std::move(entry.OriginalController);
      puppet = std::move(entry.PuppetController);
    }
  }
  if (mode == SimulationMode::Remote) {
    EnterRemote(pawn);
  } else {
    EnterLocal(pawn, refId, std::move(original), std::move(puppet));
  }
  Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} actor={} -> {}", refId, NpcPawnName(pawn),
            SimulationModeName(mode));
  return true;
}

// The swap calls into Unreal and so runs before the lock is taken. The entry is looked up again
// afterwards, since it may have been forgotten or switched back in the meantime.
void NpcSimulationControl::EnterRemote(UObject* pawn) {
  const ControllerSwap swap = puppetConfigurator_.SwapToPuppetController(pawn);
  // Both pins must stay declared above the lock: locals are destroyed in reverse order, which is
  // what lets the mutex go first.
  PinnedObject original(swap.originalController);
  PinnedObject puppet(swap.puppetController);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pawn);
  if (it == entries_.end() || it->second.Mode != SimulationMode::Remote) return;  // the pins go unused
  // The holders' former objects leave with the locals, after the lock is gone.
  std::swap(it->second.OriginalController, original);
  std::swap(it->second.PuppetController, puppet);
}

// Hands the original controller back only while it is alive and the registry still maps refId to
// this pawn; a pawn that now belongs to another reference keeps the controller it has. A dead
// puppet controller doesn't stop the restore, it is passed on as null.
void NpcSimulationControl::RestoreIfStillPaired(UObject* pawn, std::uint32_t refId, const PinnedObject& original,
                                                const PinnedObject& puppet) {
  if (original.Get() == nullptr || !IsLiveObject(original.Get()) || registry_.FindActor(refId) != pawn) return;
  UObject* puppetController = puppet.Get() != nullptr && IsLiveObject(puppet.Get()) ? puppet.Get() : nullptr;
  puppetConfigurator_.RestoreController(pawn, ControllerSwap{original.Get(), puppetController});
}

// The controllers go back first and the forced movement values are cleared next; then the KSR
// reference is brought to where the puppet stood, so that the game's AI carries on from there.
// `original` and `puppet` come by value, as this call ends their pinning.
void NpcSimulationControl::EnterLocal(UObject* pawn, std::uint32_t refId, PinnedObject original, PinnedObject puppet) {
  const bool paired = registry_.FindActor(refId) == pawn;
  RestoreIfStillPaired(pawn, refId, original, puppet);
  original.Release();
  puppet.Release();
  movementControl_.ClearForcedParams(pawn);
  if (!paired) {
    Core::Log(Core::kLogWarning,
              "[NpcSimulation] refId=0x{:08X} actor={} is no longer the paired pawn, its controllers and its reference "
              "stay untouched",
              refId, NpcPawnName(pawn));
  } else if (NpcLocation location{}; !functions_.CallWithParams(pawn, HLY_W("K2_GetActorLocation"), &location)) {
    // A failed read would leave (0, 0, 0): the reference would be moved to the world's origin.
    Core::Log(Core::kLogWarning,
              "[NpcSimulation] refId=0x{:08X} actor={} has no location to move its reference to, it stays where it is",
              refId, NpcPawnName(pawn));
  } else {
    // Divides by the unit scale and flips Y, which runs the other way in KSR. With a scale of s,
    // an Unreal location of (s, 2s, 0) becomes (1, -2, 0).
    const float position[3] = {static_cast<float>(location.Values[0]) / Game::kUnrealUnitsPerKsrUnit,
                               static_cast<float>(location.Values[1]) / -Game::kUnrealUnitsPerKsrUnit,
                               static_cast<float>(location.Values[2]) / Game::kUnrealUnitsPerKsrUnit};
    // The coordinates are captured by value because `position` is gone by the time the job runs;
    // the job rebuilds the array that KsrMoveRefToPawn expects.
    gate_.Enqueue(jobs_.Job([refId, x = position[0], y = position[1], z = position[2]](NpcSimulationControl& self) {
      const float at[3] = {x, y, z};
      self.KsrMoveRefToPawn(refId, at);
    }));
  }
  // Queued after the move, and also when there was no move: the entry is already Local, so the
  // reference has to join the set simulated here either way.
  if (refId != 0) KsrSetSimulatedLocally(refId, true);
}

// Takes the entry out under the lock and restores the controllers after it. An entry without an
// original controller skips the restore, and an unknown pawn changes nothing.
void NpcSimulationControl::ForgetPawn(UObject* pawn) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(pawn);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
    // Done for both modes: a forgotten reference must not stay in the set simulated here.
    if (entry.RefId != 0) KsrSetSimulatedLocally(entry.RefId, false);
  }
  RestoreIfStillPaired(pawn, entry.RefId, entry.OriginalController, entry.PuppetController);
}  // the entry's pins are released here, without the lock

void NpcSimulationControl::ForgetAll() {
  // Lives outside the locked scope, so the pins in the dropped entries are released at the end of
  // the function, without the lock. No controllers are restored here, and transits already queued
  // can still be popped.
  std::unordered_map<UObject*, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return;
    dropped.swap(entries_);
    // Queued while the lock is held, so an entry added afterwards queues its own jobs behind this
    // clearing and not ahead of it.
    gate_.Enqueue(jobs_.Job([](NpcSimulationControl& self) { self.npcFreeze_.Clear(); }));
  }
  Core::Log(Core::kLogDefault, "[NpcSimulation] forgetting {} entries on area exit", dropped.size());
}

// Must not take mutex_: SetSimulationMode and ForgetPawn call this while holding it, and a
// std::mutex can't be locked twice by the same thread.
void NpcSimulationControl::KsrSetSimulatedLocally(std::uint32_t refId, bool local) {
  gate_.Enqueue(
      jobs_.Job([refId, local](NpcSimulationControl& self) { self.npcFreeze_.SetSimulatedHere(refId, local); }));
}

// The override lets GetCombatTargetRefId answer with the requested target before the KSR thread
// has acted. For target 0x14 it returns 0x14 at once; the job then tries to start the fight and
// sets CombatResumed, and the next KsrTick stores the engine's real target and drops the override
// of a Local entry.
void NpcSimulationControl::StartCombat(std::uint32_t attackerRefId, std::uint32_t targetRefId) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [pawn, entry] : entries_) {
      // The map is keyed by pawn, so the search goes by reference id and doesn't stop at the first
      // match.
      if (entry.RefId != attackerRefId) continue;
      entry.CombatTargetOverride = targetRefId;
      entry.CombatResumed = false;
    }
  }
  gate_.Enqueue(jobs_.Job([attackerRefId, targetRefId](NpcSimulationControl& self) {
    self.KsrResumeCombat(attackerRefId, targetRefId);
    // Locked only after KsrResumeCombat, to keep the engine calls outside the lock. The flag is
    // set even if that call gave up, so a failed request doesn't hold the override.
    std::lock_guard lock(self.mutex_);
    for (auto& [pawn, entry] : self.entries_) {
      if (entry.RefId == attackerRefId) entry.CombatResumed = true;
    }
  }));
}

// Returns 0 both for an untracked pawn and for one without a target.
std::uint32_t NpcSimulationControl::GetCombatTargetRefId(UObject* pawn) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pawn);
  if (it == entries_.end()) return 0;
  return it->second.CombatTargetOverride != 0 ? it->second.CombatTargetOverride : it->second.CombatTargetRefId;
}

ByteLookup NpcSimulationControl::GetPawnSimulationState(UObject* pawn) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pawn);
  if (it == entries_.end()) return {};
  // Local is itself 0, so callers need the flag to tell a Local pawn from an untracked one.
  return {static_cast<std::uint8_t>(it->second.Mode), true};
}

ByteLookup NpcSimulationControl::GetRefSimulationState(std::uint32_t refId) {
  std::lock_guard lock(mutex_);
  for (const auto& [pawn, entry] : entries_) {
    if (entry.RefId == refId) return {static_cast<std::uint8_t>(entry.Mode), true};
  }
  return {};
}

// Appends without clearing `out`. It takes no lock, because workList_ belongs to the KSR thread
// and isn't shared.
void NpcSimulationControl::GetLocalRefIds(std::vector<std::uint32_t>& out) const {
  for (const LocalSnapshot& s : workList_) out.push_back(s.RefId);
}

void NpcSimulationControl::CollectRefIdsTargeting(std::uint32_t targetRefId, std::vector<std::uint32_t>& out) {
  // Compares with the target the engine gave in the last tick, not with an override from
  // StartCombat. A targetRefId of 0 would match the NPCs that have no target.
  for (const LocalSnapshot& s : workList_) {
    if (s.CombatTargetRefId == targetRefId) out.push_back(s.RefId);
  }
}

// Queues unconditionally, with an empty destination; LeftLoadedWorld is neither checked nor set
// here.
void NpcSimulationControl::QueueLoadDoorTransit(std::uint32_t refId, LoadDoorTransitKind kind) {
  std::lock_guard lock(mutex_);
  transits_.push_back({refId, kind, {}});
}

// Reports a departure for a Local entry only; a reference that is Remote or untracked is dropped
// without a transit.
void NpcSimulationControl::QueueLoadDoorTransitTo(std::uint32_t refId, LoadDoorDestination destination) {
  std::lock_guard lock(mutex_);
  for (auto& [pawn, entry] : entries_) {
    if (entry.RefId != refId || entry.Mode != SimulationMode::Local) continue;
    // KsrTick sets the same flag, so a departure it has already noticed isn't queued again with a
    // destination. The flag stays set for the life of the entry.
    if (entry.LeftLoadedWorld) return;
    entry.LeftLoadedWorld = true;
    transits_.push_back({refId, LoadDoorTransitKind::OnItsOwn, std::move(destination)});
    return;
  }
}

void NpcSimulationControl::QueueLoadDoorTransitTo(std::uint32_t refId, const LoadDoorTransit& transit) {
  LoadDoorDestination destination;
  destination.HasDestination = transit.DestinationKnown;
  destination.IsExterior = transit.Exterior;
  destination.CellX = transit.GridX;
  destination.CellY = transit.GridY;
  // strnlen stops at the array's size, so a name that fills it without a terminator is still read
  // within bounds.
  destination.Name.assign(transit.Destination, strnlen(transit.Destination, sizeof transit.Destination));
  QueueLoadDoorTransitTo(refId, std::move(destination));
}

// Takes the newest transit first. When there is none, the output arguments keep their values.
bool NpcSimulationControl::TryPopLoadDoorTransit(std::uint32_t& refId, LoadDoorTransitKind& kind,
                                                 LoadDoorDestination& destination) {
  std::lock_guard lock(mutex_);
  if (transits_.empty()) return false;
  Transit& last = transits_.back();
  refId = last.RefId;
  kind = last.Kind;
  destination = std::move(last.Destination);
  transits_.pop_back();
  return true;
}

void NpcSimulationControl::KsrTick() {
  {
    std::lock_guard lock(mutex_);
    // Rebuilt on every tick and kept as a member, because GetLocalRefIds and
    // CollectRefIdsTargeting read it between ticks.
    workList_.clear();
    for (const auto& [pawn, entry] : entries_) {
      if (entry.Mode == SimulationMode::Local) {
        workList_.push_back({pawn, entry.RefId, entry.CombatTargetRefId, entry.LeftLoadedWorld});
      }
    }
  }
  // Engine queries on the copies, so that game-thread callers never wait for them.
  for (LocalSnapshot& snapshot : workList_) {
    // QueueLoadDoorTransit locks mutex_ itself, so this loop has to run with it released.
    if (KsrCheckLoadDoor(snapshot)) QueueLoadDoorTransit(snapshot.RefId, LoadDoorTransitKind::OnItsOwn);
  }
  std::lock_guard lock(mutex_);
  for (const LocalSnapshot& snapshot : workList_) {
    // The entry may have been forgotten, gone Remote or taken another reference since the copy was
    // made; the answer then no longer belongs to it and is discarded.
    auto it = entries_.find(snapshot.Pawn);
    if (it == entries_.end()) continue;
    Entry& entry = it->second;
    if (entry.Mode != SimulationMode::Local || entry.RefId != snapshot.RefId) continue;
    entry.CombatTargetRefId = snapshot.CombatTargetRefId;
    // Latched: a transit the load-door hook recorded meanwhile stays recorded.
    entry.LeftLoadedWorld = entry.LeftLoadedWorld || snapshot.LeftLoadedWorld;
    // The combat job and this tick both run on the KSR thread, so a set flag means the target
    // stored above was read after the attempt to start combat. The override has done its work.
    if (entry.CombatResumed) {
      entry.CombatResumed = false;
      entry.CombatTargetOverride = 0;
    }
  }
}

// Refreshes the snapshot's combat target and returns true only when it first finds that the NPC
// has left. That takes process level 3, no parent cell and neither of the excluded flag bits. An
// actor that can't be found counts as having no target and isn't reported.
bool NpcSimulationControl::KsrCheckLoadDoor(LocalSnapshot& snapshot) {
  void* actor = Game::KsrActorByRefId(snapshot.RefId);
  if (actor == nullptr) {
    snapshot.CombatTargetRefId = 0;
    return false;
  }
  void* target = Game::VCall<void*>(actor, kCombatTargetSlot);
  snapshot.CombatTargetRefId = target != nullptr ? Game::FormIdOf(target) : 0;
  // Stands after the target query, so an NPC already reported as gone still gets its target
  // updated.
  if (snapshot.LeftLoadedWorld) return false;
  void* process = NpcProcessOf(actor);
  if (process == nullptr || Game::VCall<std::int32_t>(process, kProcessLevelSlot) != kProcessLevelOutside) return false;
  if (Game::Field<void*>{kActorParentCell}.Read(actor) != nullptr) return false;
  // Flags of 0x0821 leave 0x0820 after the mask and end the check here; flags of 0x0401 leave 0
  // and go on to the report.
  if ((Game::Field<std::uint16_t>{kActorFormFlags}.Read(actor) & kNoLoadDoorReport) != 0) return false;
  snapshot.LeftLoadedWorld = true;
  Core::Log(Core::kLogDefault,
            "[NpcSimulation] refId=0x{:08X} left the loaded world through a load door on its own, last at KSR ({:.0f}, "
            "{:.0f}, {:.0f})",
            snapshot.RefId, Game::Field<float>{kActorPosition}.Read(actor),
            Game::Field<float>{kActorPosition + 4}.Read(actor), Game::Field<float>{kActorPosition + 8}.Read(actor));
  return true;
}

// `position` is in KSR units, already converted by EnterLocal. The reference is looked up only
// now, since it may have gone while the job was waiting.
void NpcSimulationControl::KsrMoveRefToPawn(std::uint32_t refId, const float* position) {
  void* reference = Game::ReferenceById(refId);
  if (reference == nullptr) {
    Core::Log(Core::kLogWarning, "[NpcSimulation] refId=0x{:08X} has no reference to move to its pawn on becoming local",
              refId);
    return;
  }
  Game::Pair_Set_Position_From_Script(reference, position);
  Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} moved to its pawn at KSR ({:.0f}, {:.0f}, {:.0f}) on becoming local",
            refId, position[0], position[1], position[2]);
  // The move suits any reference, but the process belongs to actors: for anything else the cast
  // gives null and the work ends here.
  void* actor = Game::CastForm(reference, Offsets::ReferenceTypeDescriptor, Offsets::ActorTypeDescriptor);
  void* process = actor != nullptr ? NpcProcessOf(actor) : nullptr;
  if (process == nullptr || Game::VCall<std::int32_t>(process, kProcessLevelSlot) > 1) return;
  // Reached only at process level 1 or below. Zero leaves no package recorded as announced.
  Game::Field<std::uint64_t>{kProcessAnnouncedPackage}.Write(process, 0);
  Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} re-announces its package to the pawn on becoming local",
            refId);
}

// Needs both actors loaded. It also does nothing when the attacker has no process or already
// fights this target, so a repeated request doesn't start the same fight again.
void NpcSimulationControl::KsrResumeCombat(std::uint32_t attackerRefId, std::uint32_t targetRefId) {
  void* attacker = Game::KsrActorByRefId(attackerRefId);
  void* target = Game::KsrActorByRefId(targetRefId);
  if (attacker == nullptr || target == nullptr) {
    Core::Log(Core::kLogWarning,
              "[NpcSimulation] refId=0x{:08X} can't resume combat, it or its target 0x{:08X} is not a loaded actor",
              attackerRefId, targetRefId);
    return;
  }
  void* process = NpcProcessOf(attacker);
  if (process == nullptr || Game::VCall<void*>(attacker, kCombatTargetSlot) == target) return;
  // Inverts the answer: a non-zero query result passes 0, and zero passes 1.
  const std::uint8_t surprised = kActorCombatStartQuery(attacker) != 0 ? 0 : 1;
  // The flags are typed as single bytes because plain literals would be passed as int.
  Game::VCall<void>(process, kStartCombatSlot, attacker, target, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{0},
                    surprised, std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1});
  Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} resumed combat with refId=0x{:08X}", attackerRefId,
            targetRefId);
}

bool NpcSimulationControl::IsTrackedNpc(UObject* pawn) {
  const SpawnLookup tracked = spawnControl_.LookupActor(pawn);
  return tracked.Found && tracked.Type == ActorTypeId::Npc;
}

// Context comes back as the first argument of each function, so the block may be used only while
// this control exists.
void NpcSimulationControl::GetNativeBinding(NativeBinding& block) {
  block.Context = this;
  block.SetSimulationMode = &BindingSetSimulationMode;
  block.GetCombatTargetRefId = &BindingGetCombatTarget;
  block.StartCombat = &BindingStartCombat;
  block.TryPopLoadDoorTransit = &BindingTryPopTransit;
}

// Turns lastSetLocal over once per press, even if no pawn qualifies; without a player pawn it
// returns before that, so the next press tries the same mode again. From false, the first press
// sets Local and the second Remote.
void ToggleNpcSimulation(NpcSimulationControl& control, Corvale::KsrUeRegistry& registry, bool& lastSetLocal) {
  UObject* player = Hly::State::GetLocalPlayerPawn();
  if (player == nullptr) {
    Core::Log(Core::kLogWarning, "[NpcSimulation] no local player pawn");
    return;
  }
  std::vector<UObject*> pawns;
  RC::Unreal::UObjectGlobals::FindAllOf(HLY_W("VPairedPawn"), pawns);
  const SimulationMode mode = lastSetLocal ? SimulationMode::Remote : SimulationMode::Local;
  lastSetLocal = !lastSetLocal;
  std::size_t count = 0;
  for (UObject* pawn : pawns) {
    if (pawn == player || registry.IsPuppetActor(pawn)) continue;
    const std::optional<std::uint32_t> refId = registry.FindByActor(pawn);
    if (!refId) continue;
    control.SetSimulationMode(pawn, *refId, mode);
    // Counts the pawns that were asked to switch, including those whose mode didn't change.
    ++count;
  }
  // lastSetLocal has been flipped by now, so it names the mode just requested.
  Core::Log(Core::kLogDefault, "[NpcSimulation] set {} pawns to {} ({} pawns scanned)", count,
            lastSetLocal ? "Local" : "Remote", pawns.size());
}

namespace {

// The cast is valid only for a pointer stored as NpcSimulationControl*, which is what
// GetNativeBinding puts into Context.
NpcSimulationControl& NpcSelf(void* ctx) { return *static_cast<NpcSimulationControl*>(ctx); }

// A result of 0 covers an untracked pawn, an unchanged mode and a pawn kept Local for its player.
std::uint8_t BindingSetSimulationMode(void* ctx, UObject* pawn, std::uint32_t refId, std::int32_t simulateLocally) {
  return Core::NoThrowCall(NpcLogEscape, "SetSimulationMode", [&]() -> std::uint8_t {
    NpcSimulationControl& self = NpcSelf(ctx);
    if (!self.IsTrackedNpc(pawn)) return 0;
    // The argument runs opposite to the enum: 1 asks for Local, whose value is 0, so it must be
    // mapped and not cast.
    const SimulationMode mode = simulateLocally != 0 ? SimulationMode::Local : SimulationMode::Remote;
    return self.SetSimulationMode(pawn, refId, mode) ? 1 : 0;
  });
}

std::uint32_t BindingGetCombatTarget(void* ctx, UObject* pawn) {
  return Core::NoThrowCall(NpcLogEscape, "GetCombatTargetRefId", [&] { return NpcSelf(ctx).GetCombatTargetRefId(pawn); });
}

void BindingStartCombat(void* ctx, std::uint32_t attackerRefId, std::uint32_t targetRefId) {
  Core::NoThrowCall(NpcLogEscape, "StartCombat", [&] { NpcSelf(ctx).StartCombat(attackerRefId, targetRefId); });
}

std::uint8_t BindingTryPopTransit(void* ctx, std::uint32_t* refId, std::int32_t* kind, LoadDoorTransitOut* out) {
  return Core::NoThrowCall(NpcLogEscape, "TryPopLoadDoorTransit", [&] { return PopTransit(NpcSelf(ctx), refId, kind, out); });
}

std::uint8_t PopTransit(NpcSimulationControl& self, std::uint32_t* refId, std::int32_t* kind, LoadDoorTransitOut* out) {
  // Given values first, because a pop that finds nothing leaves its outputs alone.
  std::uint32_t popped = 0;
  LoadDoorTransitKind poppedKind = LoadDoorTransitKind::Stays;
  LoadDoorDestination destination;
  const bool found = self.TryPopLoadDoorTransit(popped, poppedKind, destination);
  // Cleared before the result is checked, so the caller never sees data of an earlier transit;
  // *refId is written only on success.
  std::memset(out, 0, sizeof *out);
  *kind = 0;
  if (!found) return 0;
  *refId = popped;
  *kind = static_cast<std::int32_t>(poppedKind);
  out->HasDestination = destination.HasDestination;
  out->IsExterior = destination.IsExterior;
  out->CellX = destination.CellX;
  out->CellY = destination.CellY;
  // Copies at most 127 bytes, so the last zero from the memset stays as the terminator: of a
  // 200-byte name, the first 127 arrive.
  std::memcpy(out->Name, destination.Name.data(), std::min<std::size_t>(destination.Name.size(), sizeof out->Name - 1));
  return 1;
}

}  // namespace

}  // namespace Keel::Control
