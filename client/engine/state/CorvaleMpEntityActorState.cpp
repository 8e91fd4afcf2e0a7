/*
 * Tracks which Unreal actor stands for each entity and moves it between the states None, Spawning,
 * Spawned and Attached. StartSpawnEntityActor hands SpawnControl a completion that ends in
 * OnSpawned; SetEntityActor takes an actor that exists already; despawn, detach and clear lead
 * back to None. An actor may outlive its entity, in which case kept_ remembers it by server id.
 * These maps are used without a lock, so their callers have to share one thread; only the room
 * state, written by a recurring gate job, has its own lock. The local pawn is cached separately in
 * file-level variables.
 */
#include "client/engine/state/CorvaleMpEntityActorState.h"

#include <Unreal/UClass.hpp>

#include <cstring>

#include "client/core/Log.h"
#include "client/ecs/ActionIndexCounter.h"
#include "client/ecs/ArchetypeRegistration.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Hly::State {

using Keel::Control::ActorTypeId;
using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using Keel::Core::Log;
using RC::Unreal::UObject;

namespace {

// Byte offsets for UpdateRoomState: from the player's reference to its cell, and from the cell to
// a pointer that is non-null when the cell counts as exterior.
constexpr std::size_t kRefParentCell = 0x80;
constexpr std::size_t kCellWorldSpace = 0xC8;
constexpr std::uint32_t kFirstRuntimeRefId = 0xFF000000;

std::string Text(RawEntity entity) { return fmt::format("RawEntity[{}]", static_cast<std::uint32_t>(entity)); }
std::string ArchetypeText(std::uint8_t id) { return fmt::format("ArchetypeId[{}]", id); }

// The global is a slot that holds the player pointer, so it is read afresh on every call and the
// result is not cached. Without a game base there is no slot to read.
void* PlayerReference() {
  if (Keel::Core::g_GameBase == 0) return nullptr;
  return *Keel::Game::GameGlobal<void*>(Keel::Game::Offsets::PlayerCharacter);
}

// Engine vectors as the reflected functions return them (three doubles from engine 5.0 on).
struct VectorResult {
  double Values[3];
};

}  // namespace

CorvaleMpEntityActorState::CorvaleMpEntityActorState(Keel::Control::Contract::SpawnControl& spawns,
                                                     const ECS::Registry::NativeCorvaleMpArchetypeRegistration& archetypes,
                                                     Keel::Core::KsrThreadGate& gate,
                                                     Brig::Unreal::UFunctionCaller& functions, ActionIndexCounter& actions)
    : spawns_(spawns), archetypes_(archetypes), functions_(functions), actions_(actions),
      roomJobs_(this) {
  // The gate outlives this object: the job finds it through the owner block, released on destruction.
  gate.AddRecurring(roomJobs_.Job([](CorvaleMpEntityActorState& self) { self.UpdateRoomState(); }));
}

// The room job is let go before the entries are. The kept map needs no such step, since it holds
// plain ids and no actors.
CorvaleMpEntityActorState::~CorvaleMpEntityActorState() {
  roomJobs_.Release();
  for (auto& [entity, entry] : entities_) Release(entry);
}

// Archetype ids come from the registration and are not fixed here, so the type follows from the
// slot in which the id is found: if ArchetypeIds[5] is 12, archetype 12 is a Container. Slots 3
// and 4 both give Npc. An id found in none of the seven slots gives no type, and callers must then
// leave the entity as it was.
std::optional<ActorTypeId> CorvaleMpEntityActorState::ActorTypeOf(std::uint8_t archetypeId) const {
  static constexpr struct {
    int slot;
    ActorTypeId type;
  } kOrder[] = {{0, ActorTypeId::MainCharacter}, {1, ActorTypeId::DroppedItem}, {2, ActorTypeId::Furniture},
                {5, ActorTypeId::Container},     {6, ActorTypeId::Flora},       {3, ActorTypeId::Npc},
                {4, ActorTypeId::Npc}};
  for (const auto& row : kOrder) {
    if (archetypes_.ArchetypeIds[row.slot] == archetypeId) return row.type;
  }
  return std::nullopt;
}

// Keeps one pin for the actor an entry holds. Storing the same actor again returns early, as a
// second pin would have no matching unpin; storing null only gives up the old one. Change
// entry.Actor through here, or the pins and the action numbers no longer match it.
void CorvaleMpEntityActorState::Store(Entry& entry, UObject* actor) {
  if (entry.Actor == actor) return;
  if (actor != nullptr) Keel::Control::PinObject(actor);
  if (entry.Actor != nullptr) {
    // A later actor at the same address must not inherit this one's action numbers.
    actions_.Forget(entry.Actor);
    Keel::Control::UnpinObject(entry.Actor);
  }
  entry.Actor = actor;
}

// Only an entity with no entry, or with one in None, may start a spawn. The result is SpawnActor's
// own answer; the actor itself arrives later through the completion.
bool CorvaleMpEntityActorState::StartSpawnEntityActor(std::uint8_t archetypeId, RawEntity entity,
                                                      std::uint32_t baseFormId, std::int32_t count,
                                                      const InteropVector3& position, float yaw, std::uint16_t level) {
  auto it = entities_.find(entity);
  if (it != entities_.end() && it->second.Status != EntityActorStatus::None) {
    Log(kLogError, "Actor spawn already pending or active for entity={}.", Text(entity));
    return false;
  }
  const std::optional<ActorTypeId> type = ActorTypeOf(archetypeId);
  if (!type) {
    // Checked before the entry changes: an unsupported archetype must not leave the entity
    // Spawning, which would refuse every later spawn of it.
    Log(kLogError, "Unsupported archetypeId {}, cannot determine ActorTypeId.", ArchetypeText(archetypeId));
    Log(kLogError, "Unsupported archetypeId {} for spawning actor for entity {}, aborting spawn.",
        ArchetypeText(archetypeId), Text(entity));
    return false;
  }
  if (it != entities_.end()) {
    Entry& entry = it->second;
    // Marks this attempt as a new one. If a spawn under generation 3 was despawned while pending
    // and the entity spawns again under 4, the completion that still carries 3 is turned away in
    // OnSpawned.
    ++entry.Generation;
    entry.Status = EntityActorStatus::Spawning;
    Release(entry);
    entry.RefId = 0;
  } else {
    it = entities_.emplace(entity, Entry{}).first;
  }
  // Copied out because the completion has to carry the number of this attempt, not whatever the
  // entry holds by the time it runs.
  const std::uint32_t generation = it->second.Generation;
  // Only dropped items and NPCs are given the entity's position and yaw; for the other types
  // SpawnActor receives a null transform.
  const bool withTransform =
      *type == ActorTypeId::DroppedItem || *type == ActorTypeId::Npc;
  Keel::Control::SpawnTransform transform{};
  transform.Location[0] = position.X;
  transform.Location[1] = position.Y;
  transform.Location[2] = position.Z;
  transform.Yaw = yaw;
  Keel::Control::SpawnCompletion completion = [this, entity, generation, t = *type, withTransform, position](
                                                  UObject* actor, std::uint32_t refId, bool* reject) {
    OnSpawned(entity, generation, t, withTransform, position, actor, refId, reject);
  };
  // The transform is a local, so the pointer is valid only during this call. The completion
  // therefore carries its own copy of the position.
  return spawns_.SpawnActor(*type, baseFormId, std::move(completion), static_cast<std::uint32_t>(count), level,
                            withTransform ? &transform : nullptr);
}

// Completion of a spawn. Much can have happened to the entity since the request, so the actor is
// accepted only if the entry still waits for this very attempt; otherwise reject is set and the
// entry stays untouched.
void CorvaleMpEntityActorState::OnSpawned(RawEntity entity, std::uint32_t generation, ActorTypeId type,
                                          bool withTransform, InteropVector3 position, UObject* actor,
                                          std::uint32_t refId, bool* reject) {
  // The location is read for the log alone; if there is no actor, or the call fails, the log shows
  // zeros.
  VectorResult location{};
  if (actor != nullptr) functions_.CallWithParams(actor, HLY_W("K2_GetActorLocation"), &location);
  const Keel::Control::Point3f at = Keel::Control::ToPoint3f(&location);
  const std::string name = hly::U8(Keel::Control::GetObjectNameOrNull(actor));
  if (withTransform) {
    Log(kLogDefault, "[Spawn] {} refId=0x{:08X} at ({:.0f}, {:.0f}, {:.0f}), entity transform ({:.0f}, {:.0f}, {:.0f})",
        name, refId, at.X, at.Y, at.Z, position.X, position.Y, position.Z);
  } else {
    Log(kLogDefault, "[Spawn] {} refId=0x{:08X} at ({:.0f}, {:.0f}, {:.0f})", name, refId, at.X, at.Y, at.Z);
  }
  auto it = entities_.find(entity);
  if (it == entities_.end() || it->second.Status != EntityActorStatus::Spawning || it->second.Generation != generation) {
    if (reject != nullptr) *reject = true;
    return;
  }
  Entry& entry = it->second;
  entry.Status = EntityActorStatus::Spawned;
  Store(entry, actor);
  entry.RefId = refId;
  entry.Type = type;
}

// Ties an existing actor to the entity, replacing the one it has. The spawnedByUs flag decides how
// the pair may end: a Spawned actor can be despawned but not cleared, an Attached one can be
// cleared, while DespawnEntityActor refuses it.
void CorvaleMpEntityActorState::SetEntityActor(std::uint8_t archetypeId, RawEntity entity, UObject* actor,
                                               std::uint32_t refId, bool spawnedByUs) {
  if (actor == nullptr) {
    Log(kLogError, "Attempted to set entity actor to null.");
    return;
  }
  const std::optional<ActorTypeId> type = ActorTypeOf(archetypeId);
  if (!type) {
    // Nothing is stored or pinned for an actor no control could track.
    Log(kLogError, "Unsupported archetypeId {}, cannot determine ActorTypeId.", ArchetypeText(archetypeId));
    Log(kLogError, "Unsupported archetypeId {} for spawning actor for entity {}, aborting spawn.",
        ArchetypeText(archetypeId), Text(entity));
    return;
  }
  auto it = entities_.find(entity);
  if (it != entities_.end() && it->second.Status != EntityActorStatus::None) {
    // The old pointer may be dead by now, in which case the log shows 0 in place of an address.
    UObject* current = it->second.Actor;
    Log(kLogDefault, "Entity {} already has an active actor at address 0x{:X}", Text(entity),
        Keel::Control::IsLiveObject(current) ? reinterpret_cast<std::uintptr_t>(current) : 0);
    // Ends the old pairing by the usual rules, so the previous actor may be despawned, detached or
    // kept. The entry is back in None before the new actor is stored.
    DetachEntityActor(entity);
    it = entities_.find(entity);
  }
  const bool existing = it != entities_.end();
  if (!existing) it = entities_.emplace(entity, Entry{}).first;
  Entry& entry = it->second;
  // A completion still on its way for this entity carries the earlier number and will be rejected,
  // so it cannot replace the actor set here.
  entry.Generation = existing ? entry.Generation + 1 : 0;
  Store(entry, actor);
  entry.Status = spawnedByUs ? EntityActorStatus::Spawned : EntityActorStatus::Attached;
  entry.RefId = refId;
  entry.Type = *type;
  // A request to keep belonged to the previous actor and must not pass to this one.
  entry.KeptServerRefId = 0;
  spawns_.AttachActor(actor, *type, refId, spawnedByUs);
}

// Returns true only if the entry went back to None. An attached actor is refused and left exactly
// as it was.
bool CorvaleMpEntityActorState::DespawnEntityActor(RawEntity entity) {
  auto it = entities_.find(entity);
  if (it == entities_.end() || it->second.Status == EntityActorStatus::None) return false;
  Entry& entry = it->second;
  if (entry.Status == EntityActorStatus::Attached) {
    Log(kLogError,
        "Entity {} has an attached actor that is not tracked as an actor spawned by us, detaching without despawn.",
        Text(entity));
    return false;
  }
  // A spawn that is still pending has no actor to despawn. Setting the status to None is enough,
  // because OnSpawned then rejects the actor when it arrives.
  if (entry.Status == EntityActorStatus::Spawned) {
    Log(kLogDefault, "[Despawn] refId=0x{:08X}", entry.RefId);
    spawns_.DespawnActor(entry.Actor, entry.RefId);
  }
  entry.Status = EntityActorStatus::None;
  Release(entry);
  entry.RefId = 0;
  return true;
}

// Ends the pairing in the way its state calls for, and is the one place where a request to keep
// takes effect.
void CorvaleMpEntityActorState::DetachEntityActor(RawEntity entity) {
  auto it = entities_.find(entity);
  if (it == entities_.end()) {
    Log(kLogError, "Attempted to detach or despawn an actor for entity {} that has no entry.", Text(entity));
    return;
  }
  Entry& entry = it->second;
  // Keeping comes before the switch, which would despawn the actor. With RefId 0xFF000801 and
  // server id 0x12, kept_[0x12] becomes 0xFF000801, and control of the actor is dropped without a
  // despawn. An actor that is no longer live cannot be kept and takes the normal path.
  if (entry.KeptServerRefId != 0 && entry.Status == EntityActorStatus::Spawned && Keel::Control::IsLiveObject(entry.Actor)) {
    kept_[entry.KeptServerRefId] = entry.RefId;
    spawns_.DetachActor(entry.Actor);
    Log(kLogDefault, "[Keep] refId=0x{:08X} outlives entity {} as server refId=0x{:08X}", entry.RefId, Text(entity),
        entry.KeptServerRefId);
    entry.Status = EntityActorStatus::None;
    Release(entry);
    entry.RefId = 0;
    entry.KeptServerRefId = 0;
    return;
  }
  switch (entry.Status) {
    case EntityActorStatus::Spawning:
    case EntityActorStatus::Spawned:
      DespawnEntityActor(entity);
      break;
    case EntityActorStatus::Attached:
      // Attached actors are normally just let go, but one with a run-time id is despawned:
      // 0xFF000123 qualifies, 0x0001A2B3 does not. This has to come before ClearEntityActor, which
      // resets the actor and the id that the call needs.
      if (entry.RefId >= kFirstRuntimeRefId && Keel::Control::IsLiveObject(entry.Actor)) {
        spawns_.DespawnActor(entry.Actor, entry.RefId);
      }
      ClearEntityActor(entity);
      break;
    case EntityActorStatus::None:
      Log(kLogError, "Attempted to detach or despawn an actor for entity {} that is already detached.", Text(entity));
      break;
    default:
      Log(kLogError, "Invalid status {} for entity {}, can't despawn nor detach its actor.",
          static_cast<std::int32_t>(entry.Status), Text(entity));
      break;
  }
}

// In effect for attached actors only: the pairing ends and the actor stays in the world. Pending
// and spawned ones are refused, since dropping them here would leave an actor of ours that no
// entry tracks.
void CorvaleMpEntityActorState::ClearEntityActor(RawEntity entity) {
  auto it = entities_.find(entity);
  if (it == entities_.end() || it->second.Status == EntityActorStatus::None) {
    Log(kLogError, "Entity does not have an active pawn, nothing to clear.");
    return;
  }
  Entry& entry = it->second;
  if (entry.Status == EntityActorStatus::Spawning || entry.Status == EntityActorStatus::Spawned) {
    Log(kLogError, "Attempted to clear actor for entity {} that is tracked as spawned by us.", Text(entity));
    return;
  }
  spawns_.DetachActor(entry.Actor);
  entry.Status = EntityActorStatus::None;
  Release(entry);
  entry.RefId = 0;
}

// Gives null for an unknown entity, a pending spawn and an actor that is no longer live, so
// callers need only one check.
UObject* CorvaleMpEntityActorState::GetEntityActor(RawEntity entity) const {
  auto it = entities_.find(entity);
  if (it == entities_.end()) return nullptr;
  const Entry& entry = it->second;
  const bool active = entry.Status == EntityActorStatus::Attached || entry.Status == EntityActorStatus::Spawned;
  return active && Keel::Control::IsLiveObject(entry.Actor) ? entry.Actor : nullptr;
}

// Goes by the status alone and does not ask whether the actor is live, so an id can come back
// where GetEntityActor gives null.
std::uint32_t CorvaleMpEntityActorState::GetEntityRefId(RawEntity entity) const {
  auto it = entities_.find(entity);
  if (it == entities_.end()) return 0;
  const EntityActorStatus s = it->second.Status;
  return s == EntityActorStatus::Attached || s == EntityActorStatus::Spawned ? it->second.RefId : 0;
}

// An entity without an entry and one whose actor was taken away both read as None.
EntityActorStatus CorvaleMpEntityActorState::GetEntityActorStatus(RawEntity entity) const {
  auto it = entities_.find(entity);
  return it == entities_.end() ? EntityActorStatus::None : it->second.Status;
}

// Both outputs are written whatever happens, unless their pointer is null; each failure leaves
// zeros and a log line. The actor and its location are checked in turn, and rotation is read only
// once the location is known.
void CorvaleMpEntityActorState::GetEntityTransform(RawEntity entity, InteropVector3* position, float* yaw) {
  InteropVector3 outPosition{0, 0, 0};
  float outYaw = 0;
  auto it = entities_.find(entity);
  if (it == entities_.end() || it->second.Status == EntityActorStatus::None) {
    Log(kLogWarning, "No actor found for entity={}, (0,0,0) will be returned as position and rotation.", Text(entity));
  } else if (!Keel::Control::IsLiveObject(it->second.Actor)) {
    Log(kLogError, "Actor for entity {} is null, (0,0,0) will be returned as position and rotation.", Text(entity));
  } else if (VectorResult location{}; !functions_.CallWithParams(it->second.Actor, HLY_W("K2_GetActorLocation"), &location)) {
    // A failed read leaves the block zeroed: said so, not passed off as the actor standing at the origin.
    Log(kLogError, "Reading the location of entity {}'s actor failed, (0,0,0) will be returned as position and rotation.",
        Text(entity));
  } else {
    const Keel::Control::Point3f at = Keel::Control::ToPoint3f(&location);
    outPosition = {at.X, at.Y, at.Z};
    // A failed rotation costs only the yaw; the position read above is still returned.
    if (VectorResult rotation{}; functions_.CallWithParams(it->second.Actor, HLY_W("K2_GetActorRotation"), &rotation)) {
      outYaw = Keel::Control::ToPoint3f(&rotation).Y;  // pitch, yaw, roll
    } else {
      Log(kLogWarning, "Reading the rotation of entity {}'s actor failed, yaw 0 will be returned.", Text(entity));
    }
  }
  if (position != nullptr) *position = outPosition;
  if (yaw != nullptr) *yaw = outYaw;
}

// Only leaves a mark on the entry. The actor is moved to the kept map later, when
// DetachEntityActor runs for the entity; a pending or attached actor cannot be marked.
void CorvaleMpEntityActorState::KeepEntityActor(RawEntity entity, std::uint32_t serverRefId) {
  auto it = entities_.find(entity);
  if (it != entities_.end() && it->second.Status == EntityActorStatus::Spawned) {
    it->second.KeptServerRefId = serverRefId;
    return;
  }
  Log(kLogWarning, "[Keep] entity {} has no actor spawned by us, nothing to keep for server refId=0x{:08X}", Text(entity),
      serverRefId);
}

// The same request made by reference id, for a caller that may come after the entity has gone.
// While a spawned entry still has the id, it is marked as in KeepEntityActor.
void CorvaleMpEntityActorState::KeepRefId(std::uint32_t refId, std::uint32_t serverRefId) {
  for (auto& [entity, entry] : entities_) {
    if (entry.RefId == refId && entry.Status == EntityActorStatus::Spawned) {
      entry.KeptServerRefId = serverRefId;
      return;
    }
  }
  // No entity holds the reference any more, so it is recorded as kept straight away, and a disable
  // that may be queued for it is cancelled.
  kept_[serverRefId] = refId;
  spawns_.KsrCancelDisable(refId);
  Log(kLogDefault, "[Keep] refId=0x{:08X} already lost its entity, kept as server refId=0x{:08X}", refId, serverRefId);
}

// Hands the id over once: the record is erased, so a second call with the same server id returns
// 0, as does an unknown one.
std::uint32_t CorvaleMpEntityActorState::TakeKeptRefId(std::uint32_t serverRefId) {
  auto it = kept_.find(serverRefId);
  if (it == kept_.end()) return 0;
  const std::uint32_t refId = it->second;
  kept_.erase(it);
  return refId;
}

// Forgets the record only; the actor it stood for is not touched here.
void CorvaleMpEntityActorState::ReleaseKeptActor(std::uint32_t serverRefId) {
  if (kept_.erase(serverRefId) != 0) Log(kLogDefault, "[Keep] server refId=0x{:08X} is no longer kept", serverRefId);
}

std::uint32_t CorvaleMpEntityActorState::GetLocalPlayerRefId() const {
  void* player = PlayerReference();
  return Keel::Game::FormIdOrZero(player);
}

// Runs as the recurring gate job. The engine is read before the lock is taken, so readers wait
// only for three assignments. Without a player or a cell, the state becomes unknown and does not
// keep the last room.
void CorvaleMpEntityActorState::UpdateRoomState() {
  void* player = PlayerReference();
  void* cell = player != nullptr ? Keel::Game::Field<void*>{kRefParentCell}.Read(player) : nullptr;
  const std::uint32_t cellId = Keel::Game::FormIdOrZero(cell);
  const bool exterior = cell != nullptr && Keel::Game::Field<void*>{kCellWorldSpace}.Read(cell) != nullptr;
  std::lock_guard lock(stateLock_);
  roomKnown_ = cell != nullptr;
  roomCell_ = cellId;
  roomExterior_ = exterior;
}

// Both values are copied under one lock and so belong to the same sample. When the room is
// unknown, the outputs are not written.
bool CorvaleMpEntityActorState::TryGetRoomState(std::uint32_t* cellId, bool* exterior) const {
  std::lock_guard lock(stateLock_);
  if (!roomKnown_) return false;
  if (cellId != nullptr) *cellId = roomCell_;
  if (exterior != nullptr) *exterior = roomExterior_;
  return true;
}

// Clearing the flag is enough, because the other two fields are read only while it is set. The
// next run of the job sets it again if the player has a cell.
void CorvaleMpEntityActorState::ResetRoomState() {
  std::lock_guard lock(stateLock_);
  roomKnown_ = false;
}

namespace {
UObject* g_localPawn = nullptr;
// The class the cached pawn had when its name text was last checked, and that name: while the pawn
// still has that class under that name, the text need not be built again (the sync systems ask once
// per entity and frame).
const RC::Unreal::UClass* g_localPawnClass = nullptr;
RC::Unreal::FName g_localPawnClassName;
}  // namespace

// The cached class name can stay, because it is compared only after the class pointer has matched,
// and null never does.
void ForgetLocalPlayerPawn() {
  g_localPawn = nullptr;
  g_localPawnClass = nullptr;
}

// Answers from the cache if it still holds and otherwise searches the loaded objects. A miss is
// not remembered, so each call without a pawn searches and warns again.
UObject* GetLocalPlayerPawn() {
  UObject*& cached = g_localPawn;
  // After a collection another object may live at the cached address: keep it only while it is
  // still of the player's class.
  // A class default object is never the player, though it is of the player's class.
  if (cached != nullptr && Keel::Control::IsLiveObject(cached) && !cached->HasAnyFlags(RC::Unreal::RF_ClassDefaultObject)) {
    const RC::Unreal::UClass* cls = cached->GetClass();
    // The quick path needs the class address and its name to match, since another class could have
    // come to live at the same address.
    if (cls != nullptr && cls == g_localPawnClass && cls->GetNamePrivate() == g_localPawnClassName) return cached;
    if (cls != nullptr && cls->GetName() == HLY_W("BP_CorvalePlayerCharacter_C")) {
      g_localPawnClass = cls;
      g_localPawnClassName = cls->GetNamePrivate();
      return cached;
    }
  }
  // The cached class is dropped with the pawn it belonged to. A pawn found below has its class
  // name compared as text on the next call, and only then does the quick path apply.
  g_localPawnClass = nullptr;
  UObject* found = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("BP_CorvalePlayerCharacter_C"));
  auto* actorClass = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  // The search goes by class name, so the result is taken only if it is really an actor.
  if (found != nullptr && actorClass != nullptr && found->IsA(actorClass)) {
    cached = found;
    return cached;
  }
  cached = nullptr;
  Log(kLogWarning, "Cannot find local player's pawn.");
  return nullptr;
}

// The class name is compared first, so other objects are turned away without the search and the
// warning that GetLocalPlayerPawn may cost.
bool IsLocalPlayerPawn(const UObject* pawn) {
  if (pawn == nullptr || pawn->GetClass() == nullptr || pawn->GetClass()->GetName() != HLY_W("BP_CorvalePlayerCharacter_C")) {
    return false;
  }
  return pawn == GetLocalPlayerPawn();
}

namespace {

// Binding-block entries: the context first; no exception leaves them.
template <typename F>
auto Guard(void* context, F&& body) noexcept -> decltype(body(*static_cast<CorvaleMpEntityActorState*>(context))) {
  using R = decltype(body(*static_cast<CorvaleMpEntityActorState*>(context)));
  // A null context and an exception both end in the neutral value of the body's return type.
  if (context == nullptr) return Keel::Control::Neutral<R>();
  try {
    return body(*static_cast<CorvaleMpEntityActorState*>(context));
  } catch (const std::exception& e) {
    // Logging formats text and may itself throw; inside a noexcept function that would end the
    // process, so it has its own try.
    try {
      Log(kLogError, "[EntityActorState] exception escaped: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return Keel::Control::Neutral<R>();
}

}  // namespace

// Fills the block with lambdas that capture nothing, as only those convert to plain function
// pointers; the object travels in Context and must outlive every use of the block. Booleans cross
// as integers.
void CorvaleMpEntityActorState::GetNativeBinding(NativeBinding& out) {
  using S = CorvaleMpEntityActorState;
  out.Context = this;
  out.GetLocalPlayerPawn = [](void* c) { return Guard(c, [](S&) { return GetLocalPlayerPawn(); }); };
  out.GetLocalPlayerRefId = [](void* c) { return Guard(c, [](S& s) { return s.GetLocalPlayerRefId(); }); };
  out.GetEntityTransform = [](void* c, RawEntity e, InteropVector3* p, float* y) {
    Guard(c, [&](S& s) { s.GetEntityTransform(e, p, y); });
  };
  out.StartSpawnEntityActor = [](void* c, std::uint8_t a, RawEntity e, std::uint32_t f, std::int32_t n,
                                 const InteropVector3* p, float y, std::uint16_t l) -> std::uint8_t {
    return Guard(c, [&](S& s) -> std::uint8_t {
      // A null position is taken as the origin.
      const InteropVector3 at = p != nullptr ? *p : InteropVector3{0, 0, 0};
      return s.StartSpawnEntityActor(a, e, f, n, at, y, l) ? 1 : 0;
    });
  };
  out.DespawnEntityActor = [](void* c, RawEntity e) -> std::uint8_t {
    return Guard(c, [&](S& s) -> std::uint8_t { return s.DespawnEntityActor(e) ? 1 : 0; });
  };
  out.GetEntityActor = [](void* c, RawEntity e) { return Guard(c, [&](S& s) { return s.GetEntityActor(e); }); };
  out.SetEntityActor = [](void* c, std::uint8_t a, RawEntity e, UObject* actor, std::uint32_t r, std::int32_t by) {
    Guard(c, [&](S& s) { s.SetEntityActor(a, e, actor, r, by != 0); });
  };
  out.ClearEntityActor = [](void* c, RawEntity e) { Guard(c, [&](S& s) { s.ClearEntityActor(e); }); };
  out.GetEntityRefId = [](void* c, RawEntity e) { return Guard(c, [&](S& s) { return s.GetEntityRefId(e); }); };
  out.GetEntityActorStatus = [](void* c, RawEntity e) {
    return Guard(c, [&](S& s) { return static_cast<std::int32_t>(s.GetEntityActorStatus(e)); });
  };
  // This entry and the next go straight to SpawnControl by reference id and change no entity
  // entry.
  out.KsrQueueDisable = [](void* c, std::uint32_t r) { Guard(c, [&](S& s) { s.spawns_.KsrQueueDisable(r); }); };
  out.KsrBringRef = [](void* c, std::uint32_t r, const InteropVector3* p, std::int32_t flag) {
    Guard(c, [&](S& s) {
      const float at[3] = {p != nullptr ? p->X : 0.0f, p != nullptr ? p->Y : 0.0f, p != nullptr ? p->Z : 0.0f};
      s.spawns_.KsrBringRef(r, at, flag != 0);
    });
  };
  out.KeepEntityActor = [](void* c, RawEntity e, std::uint32_t k) { Guard(c, [&](S& s) { s.KeepEntityActor(e, k); }); };
  out.TakeKeptRefId = [](void* c, std::uint32_t k) { return Guard(c, [&](S& s) { return s.TakeKeptRefId(k); }); };
  out.ReleaseKeptActor = [](void* c, std::uint32_t k) { Guard(c, [&](S& s) { s.ReleaseKeptActor(k); }); };
  out.KeepRefId = [](void* c, std::uint32_t r, std::uint32_t k) { Guard(c, [&](S& s) { s.KeepRefId(r, k); }); };
}

}  // namespace Hly::State
