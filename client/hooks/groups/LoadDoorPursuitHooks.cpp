// Pursuers follow the player through a load door deterministically (the closest ones first, puppets
// never use a slot), and an NPC simulated here that moves into another cell or world space is handed
// to the managed side. KSR thread only, so the pursuit state needs no lock.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/LoadDoorPursuit.h"
#include "client/hooks/PuppetReferences.h"

namespace Keel::Hooks {

namespace load_door {

namespace Offsets = Game::Offsets;

constexpr std::size_t kPosX = 0x64, kPosY = 0x68, kPosZ = 0x6C;
constexpr std::size_t kRefParentCell = 0x80;
constexpr std::size_t kActorProcess = 0x138;
constexpr std::size_t kPlayerPursuerCount = 0x33C;
constexpr std::size_t kPlayerLastDoor = 0x7E0;
constexpr std::size_t kCellGrid = 0xA0;
constexpr std::size_t kCellWorldSpace = 0xC8;
constexpr std::size_t kGateFlag = 0x1844;
// The game's vtable offsets are in bytes, while VCall is given an index of 8-byte entries: 0x1A8 /
// 8 is slot 53.
constexpr std::size_t kEditorIdSlot = 0x1A8 / 8;
constexpr std::size_t kCombatTargetSlot = 0x6F8 / 8;
constexpr std::size_t kBlockerSlot = 0x728 / 8;
constexpr std::size_t kProcessStateSlot = 0x10 / 8;

using MoveToFn = std::uint64_t(GAME_CALL*)(void*);
using MoveRefFn = void(GAME_CALL*)(void*, void*, void*);
// Each MoveTo wrapper passes its own pointer from here, so the shared body continues into the
// matching game function.
MoveToFn g_moveLow = nullptr, g_moveMiddleHigh = nullptr, g_moveMiddleLow = nullptr;
MoveRefFn g_moveRef = nullptr;
std::atomic<const HookContext*> g_context{nullptr};

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameGlobal<std::int32_t> kPursuerLimit{Offsets::LoadDoorPursuerLimit};
const Game::GameGlobal<void*> kPathingEngine{Offsets::ReferenceCreatorGlobal};
const Game::GameFn<std::uint8_t(void*, std::int32_t)> kIsFleeing{Offsets::ActorIsFleeing};
const Game::GameFn<std::uint8_t(void*)> kHealthOk{Offsets::ActorHealthOk};

// Reset whenever the player's door changes; lives for the whole process.
struct Pursuit {
  // Compared by address only, to notice that the player has used another door.
  void* lastDoor = nullptr;
  // Last outcome per actor for this door: true once it took a slot, false once it was reported as
  // staying. No entry means neither has happened yet.
  std::unordered_map<std::uint32_t, bool> doorTakers;
  // Ids allowed to try for the current door. Actors that target the player and are missing here
  // are held back by MoveTo.
  std::unordered_set<std::uint32_t> ranked;
};
Pursuit& State() {
  static Pursuit pursuit;
  return pursuit;
}

// Leaves out the square root, which ranking does not need: offsets of 3, 4 and 0 give 25. MoveTo
// takes the root itself when it needs a real distance.
float SquaredDistance(void* a, void* b) {
  float d = 0;
  for (std::size_t at : {kPosX, kPosY, kPosZ}) {
    const float delta = Game::Field<float>{at}.Read(a) - Game::Field<float>{at}.Read(b);
    d += delta * delta;
  }
  return d;
}

// Candidates are the ids the simulation control lists as targeting the player; ids that resolve to
// no actor are dropped. Results are only added to the ranked set, so the caller has to clear it
// first.
void RankPursuers(const HookContext* context, void* player, void* door) {
  std::vector<std::uint32_t> ids;
  if (context != nullptr) context->Controls.NpcSimulationControl->CollectRefIdsTargeting(Game::FormIdOf(player), ids);
  std::vector<PursuerDistance> pursuers;
  for (std::uint32_t id : ids) {
    void* actor = Game::KsrActorByRefId(id);
    if (actor != nullptr) pursuers.push_back({SquaredDistance(actor, door), id});
  }
  for (std::uint32_t id : RankLoadDoorPursuers(std::move(pursuers), *kPursuerLimit)) State().ranked.insert(id);
}

// Gives -1 when the player has no process, which keeps that case apart in the log line.
std::int32_t PlayerProcessState(void* player) {
  void* process = Game::Field<void*>{kActorProcess}.Read(player);
  return process != nullptr ? Game::VCall<std::int32_t>(process, kProcessStateSlot) : -1;
}
std::int32_t Gate() {
  void* engine = *kPathingEngine;
  return engine != nullptr ? Game::Field<std::uint8_t>{kGateFlag}.Read(engine) : -1;
}

// Shared body of the three detours. It learns what the game decided by comparing the player's
// pursuer count before and after the game's call, then corrects the count or queues the outcome. A
// null actor or player still gets the game's call, but no bookkeeping.
std::uint64_t MoveTo(void* actor, const char* label, MoveToFn game) {
  const HookContext* context = g_context.load();
  Pursuit& state = State();
  void* player = *kPlayer;
  const Game::Field<std::int32_t> count{kPlayerPursuerCount};
  const std::int32_t before = player != nullptr ? count.Read(player) : 0;
  const std::uint32_t id = actor != nullptr ? Game::FormIdOf(actor) : 0;
  bool puppetLike = false;
  void* target = nullptr;
  if (actor != nullptr) {
    // A puppet keeps a null target, so it is neither held back by the ranking nor reported as
    // staying.
    puppetLike = Game::HasPuppetBase(actor) || IsPuppetRefId(context, id);
    if (!puppetLike && player != nullptr) target = Game::VCall<void*>(actor, kCombatTargetSlot);
  }
  void* door = player != nullptr ? Game::Field<void*>{kPlayerLastDoor}.Read(player) : nullptr;
  // The ranking is made once per door, on the first call that sees the new one. Both collections
  // must be emptied before that, or ids from the previous door would keep their place.
  if (player != nullptr && door != state.lastDoor) {
    state.lastDoor = door;
    state.doorTakers.clear();
    state.ranked.clear();
    if (door != nullptr) RankPursuers(context, player, door);
  }
  const std::int32_t limit = *kPursuerLimit;
  std::uint64_t result = 0;
  // With a limit of 5 and a count of 2, the count reads 5 during the game's call and is put back
  // to 2 afterwards. The comparison below then sees no increase, so the actor goes down the
  // staying branch.
  if (player != nullptr && target == player && !state.ranked.contains(id)) {
    // The game lets no further pursuer through while the count is at the limit.
    count.Write(player, limit);
    result = game(actor);
    count.Write(player, before);
    Core::Log(Core::kLogDefault, "[Combat] refId=0x{:08X} stays at {}, closer pursuers take the load door", id, label);
  } else {
    result = game(actor);
  }
  if (actor == nullptr || player == nullptr) return result;
  const std::int32_t after = count.Read(player);
  // A higher count is the sign that the game let this actor through.
  if (after > before) {
    if (puppetLike) {
      // Putting the old count back frees the slot for an actor that is not a puppet.
      count.Write(player, before);
      Core::Log(Core::kLogDefault, "[DoorDiag] puppet refId=0x{:08X} took a door slot at {}, pursue stays {}", id, label, before);
      return result;
    }
    // try_emplace leaves an existing entry alone. A first success inserts true and goes on; a
    // second finds true, and its extra count is taken back; an entry still false from an earlier
    // stay goes on and is turned to true below.
    auto [it, added] = state.doorTakers.try_emplace(id, true);
    if (!added && it->second) {
      count.Write(player, before);
      Core::Log(Core::kLogDefault, "[DoorDiag] refId=0x{:08X} counted again at {}, pursue stays {}", id, label, before);
      return result;
    }
    it->second = true;
    if (context != nullptr) context->Controls.NpcSimulationControl->QueueLoadDoorTransit(id, true);
    const bool doorHere = door != nullptr && Game::Field<void*>{kRefParentCell}.Read(door) ==
                                                 Game::Field<void*>{kRefParentCell}.Read(actor);
    // Distance divided by 300, so 900 units give 3.0 seconds; the same 3.0 is used when door and
    // actor are in different cells. The value goes only into the log, not into the queued transit.
    const double delay = doorHere ? std::sqrt(SquaredDistance(actor, door)) / 300.0 : 3.0;
    Core::Log(Core::kLogDefault, "[Combat] refId=0x{:08X} takes the load door after the player in {:.1f}s at {}, pursue={}->{}",
              id, delay, label, before, after);
  } else if (target != nullptr) {
    const std::uint32_t targetId = Game::FormIdOf(target);
    Core::Log(Core::kLogDefault,
              "[DoorDiag] refId=0x{:08X} stayed at {}: target=0x{:08X} targetIsPlayer={} pursue={}/{} playerProcess={} "
              "flee={} healthOk={} blocker={} gate={}",
              id, label, targetId, targetId == Game::FormIdOf(player), before, limit, PlayerProcessState(player),
              kIsFleeing(actor, 0), kHealthOk(actor), Game::VCall<std::uint8_t>(actor, kBlockerSlot), Gate());
    auto [it, added] = state.doorTakers.try_emplace(id, false);
    // Queues a stay only when it is news: on the first outcome for this door, or after the actor
    // had been recorded as a taker. Repeated stays are logged but not queued again.
    if (added || it->second) {
      it->second = false;
      if (context != nullptr) context->Controls.NpcSimulationControl->QueueLoadDoorTransit(id, false);
    }
  }
  return result;
}

std::uint64_t GAME_CALL MoveToLow(void* actor) { return MoveTo(actor, "Low", g_moveLow); }
std::uint64_t GAME_CALL MoveToMiddleHigh(void* actor) { return MoveTo(actor, "MiddleHigh", g_moveMiddleHigh); }
std::uint64_t GAME_CALL MoveToMiddleLow(void* actor) { return MoveTo(actor, "MiddleLow", g_moveMiddleLow); }

void* WorldSpaceOf(void* cell) { return cell != nullptr ? Game::Field<void*>{kCellWorldSpace}.Read(cell) : nullptr; }

// Reports an NPC simulated here that leaves for another cell or world space.
void ReportMove(const HookContext* context, void* reference, void* cell, void* worldSpace) {
  if (context == nullptr || reference == nullptr || reference == *kPlayer) return;
  const std::uint32_t id = Game::FormIdOf(reference);
  // Only a reference the control knows, with state value 0, is reported; an unknown id ends here
  // as well.
  const Control::ByteLookup simulation = context->Controls.NpcSimulationControl->GetRefSimulationState(id);
  if (!simulation.Found || simulation.Value != 0) return;
  void* parent = Game::Field<void*>{kRefParentCell}.Read(reference);
  // A given cell decides the world space, and the worldSpace argument counts only when there is no
  // cell.
  void* destinationWorld = cell != nullptr ? WorldSpaceOf(cell) : worldSpace;
  if ((cell == nullptr && worldSpace == nullptr) || (cell != nullptr && cell == parent) ||
      destinationWorld == WorldSpaceOf(parent))
    return;
  // Never null here, because the case with neither cell nor world space has already returned.
  void* destination = destinationWorld != nullptr ? destinationWorld : cell;
  const char* editorId = Game::VCall<const char*>(destination, kEditorIdSlot);
  // The destination text is built from the editor id, so without one nothing is queued.
  if (editorId == nullptr || *editorId == '\0') {
    Core::Log(Core::kLogDefault,
              "[NpcSimulation] refId=0x{:08X} takes a load door into form 0x{:08X} with no editor id, the destination stays unknown",
              id, Game::FormIdOf(destination));
    return;
  }
  Control::LoadDoorTransit transit;
  transit.DestinationKnown = 1;
  transit.Exterior = destinationWorld != nullptr ? 1 : 0;
  void* grid = cell != nullptr ? Game::Field<void*>{kCellGrid}.Read(cell) : nullptr;
  // The cell's own grid is preferred; its X and Y are two consecutive 32-bit integers.
  if (transit.Exterior != 0 && grid != nullptr) {
    transit.GridX = Game::Field<std::int32_t>{0}.Read(grid);
    transit.GridY = Game::Field<std::int32_t>{4}.Read(grid);
  } else if (transit.Exterior != 0) {
    // With no grid to read, the coordinates are derived from the reference's position, as it
    // stands before the game's move function runs.
    transit.GridX = GridCoordinate(Game::Field<float>{kPosX}.Read(reference));
    transit.GridY = GridCoordinate(Game::Field<float>{kPosY}.Read(reference));
  }
  // The form id is the cell's when one was given, otherwise the world space's.
  const std::string text = LoadDoorTransitText(transit.Exterior != 0, editorId, Game::FormIdOf(cell != nullptr ? cell : destination));
  // Text too long for the field is cut, and the last byte of Destination is never written by the
  // copy.
  const std::size_t length = std::min(text.size(), sizeof transit.Destination - 1);
  std::memcpy(transit.Destination, text.data(), length);
  Core::Log(Core::kLogDefault, "[NpcSimulation] refId=0x{:08X} takes a load door on its own to {} cell ({}, {})", id,
            text, transit.GridX, transit.GridY);
  context->Controls.NpcSimulationControl->QueueLoadDoorTransitTo(id, transit);
}

void GAME_CALL MoveRefToNewSpace(void* reference, void* cell, void* worldSpace) {
  // Must come before the game's call, since ReportMove reads the parent cell as the place the
  // reference is leaving.
  ReportMove(g_context.load(), reference, cell, worldSpace);
  g_moveRef(reference, cell, worldSpace);
}

}  // namespace load_door

void AddLoadDoorPursuitHooks(HookGroup& group, const HookContext& context) {
  using namespace load_door;
  // Stored before the detours are added, so they can find the context from their first call; it
  // must stay alive as long as they do.
  g_context.store(&context);
  group.AddDetourHook<&MoveRefToNewSpace>(Offsets::MoveRefToNewSpace, &g_moveRef, HLY_W("MoveRefToNewSpace"), true);
  group.AddDetourHook<&MoveToLow>(Offsets::ActorMoveToLow, &g_moveLow, HLY_W("ActorMoveToLow"), true);
  group.AddDetourHook<&MoveToMiddleHigh>(Offsets::ActorMoveToMiddleHigh, &g_moveMiddleHigh, HLY_W("ActorMoveToMiddleHigh"), true);
  group.AddDetourHook<&MoveToMiddleLow>(Offsets::ActorMoveToMiddleLow, &g_moveMiddleLow, HLY_W("ActorMoveToMiddleLow"), true);
}

}  // namespace Keel::Hooks
