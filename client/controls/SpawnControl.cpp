/*
 * Creates engine references for requested spawns and follows the Unreal actors that appear for
 * them. A gate job creates the reference and stores the request under its form id; when the
 * registry reports an actor with that id, the request is taken out and the actor is tracked, while
 * an unrequested actor goes through the discovery filters. Tracked actors are counted, and the
 * last release runs the removed callbacks, drops the record and queues a disable of the reference.
 * A save load voids disables that are still waiting. Types must be registered before their actors
 * are spawned or attached.
 */
#include "client/controls/SpawnControl.h"

#include <cstring>
#include <stdexcept>

#include "client/controls/PuppetConfigurator.h"
#include "client/controls/ScalingControl.h"
#include "client/core/Log.h"
#include "client/engine/detours/PairingSpawnHooks.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
using Core::Log;
using Core::kLogDefault;
using Core::kLogError;
using Core::kLogWarning;

// The older engine's reference creation and disable (one game build).
constexpr std::size_t kSpawnRefFlags = 0x0C, kSpawnRefParentCell = 0x80, kSpawnRefExtraList = 0x88, kSpawnPlayerRotation = 0x58,
                      kSpawnPlayerPosition = 0x64;
// The skip mask is the disabled bit plus 0x4000, so a reference that is already disabled is passed
// over as well.
constexpr std::uint32_t kSpawnFlagDisabled = 0x0800, kSpawnFlagsSkipDisable = 0x4800;

const Game::GameGlobal<void*> kSpawnPlayerReference{Game::Offsets::PlayerCharacter};
const Game::GameGlobal<void*> kSpawnReferenceCreator{Game::Offsets::ReferenceCreatorGlobal};
const Game::GameGlobal<void*> kSpawnPendingDisables{Game::Offsets::PendingDisableList};
const Game::GameFn<void*(void*, void*, const float*, const float*, void*, void*, std::int32_t)> kSpawnCreateReference{
    Game::Offsets::CreateReferenceAt};
const Game::GameFn<void*(void*)> kSpawnWorldContextOf{Game::Offsets::GetReferenceWorldSpace};
const Game::GameFn<void(void*, std::int32_t)> kSpawnSetCount{Game::Offsets::SetExtraListStackCount};
const Game::GameFn<void(void*)> kSpawnDisable{Game::Offsets::ReferenceDisable};
const Game::GameFn<void(void*)> kSpawnUndoDisable{Game::Offsets::ReferenceUndoDisable};
const Game::GameFn<void(void*)> kSpawnEnable{Game::Offsets::KsrObjectRefEnable};

constexpr float kSpawnRadiansPerDegree = 0.017453292f;

std::uint32_t SpawnFormId(const void* form) { return Game::Field<std::uint32_t>{0x10}.Read(form); }
std::uint32_t SpawnRefFlags(const void* ref) { return Game::Field<std::uint32_t>{kSpawnRefFlags}.Read(ref); }
std::uint8_t SpawnFormType(const void* form) { return Game::Field<std::uint8_t>{0x08}.Read(form); }
void* SpawnParentCell(const void* ref) { return Game::Field<void*>{kSpawnRefParentCell}.Read(ref); }

// Walks the engine's own list without taking a lock; KsrDisable calls it from a gate job. A null
// head means nothing is waiting and gives false.
bool SpawnIsPendingDisable(const void* ref) {
  // Singly linked nodes {item, next}.
  for (auto* node = static_cast<void* const*>(*kSpawnPendingDisables); node != nullptr;
       node = static_cast<void* const*>(node[1])) {
    if (node[0] == ref) return true;
  }
  return false;
}

// The object's full name while it is live, else its address.
std::string SpawnDescribe(const UObject* actor) {
  if (actor != nullptr && IsLiveObject(actor)) return hly::U8(actor->GetFullName());
  // Formats the pointer value alone, so a null or dead actor is not dereferenced.
  return fmt::format("InvalidObject_{}", static_cast<const void*>(actor));
}

// Clears the thread's level override on every way out.
struct SpawnLevelScope {
  // Level 0 means no override: the thread's state is then left alone here and in the destructor.
  // Scopes do not nest, because the destructor clears the override instead of restoring an outer
  // one.
  explicit SpawnLevelScope(std::uint16_t level) : set(level != 0) {
    if (set) ScalingControl::SetThreadLevelOverride(level);
  }
  ~SpawnLevelScope() {
    if (set) ScalingControl::ClearThreadLevelOverride();
  }
  SpawnLevelScope(const SpawnLevelScope&) = delete;
  SpawnLevelScope& operator=(const SpawnLevelScope&) = delete;
  bool set;
};

// Creates a reference of the form next to the player (in the player's cell and world), at the
// transform when there is one. Null on any failure.
void* SpawnCreateNearPlayer(std::uint32_t baseId, const SpawnTransform* transform) {
  void* player = *kSpawnPlayerReference;
  if (player == nullptr) return nullptr;
  void* form = Game::LookupForm(baseId);
  if (form == nullptr) return nullptr;
  float position[3];
  float rotation[3];
  if (transform != nullptr) {
    const SpawnControl::EngineTransform at = SpawnControl::ToEngineSpace(*transform);
    std::memcpy(position, at.Position, sizeof position);
    std::memcpy(rotation, at.Rotation, sizeof rotation);
  } else {
    // The player's values are already in engine space, so they are copied without the conversion a
    // transform needs.
    std::memcpy(position, static_cast<const std::uint8_t*>(player) + kSpawnPlayerPosition, sizeof position);
    std::memcpy(rotation, static_cast<const std::uint8_t*>(player) + kSpawnPlayerRotation, sizeof rotation);
  }
  // The cell and world are the player's even when the transform gives some other position.
  return kSpawnCreateReference(*kSpawnReferenceCreator, form, position, rotation, SpawnParentCell(player), kSpawnWorldContextOf(player),
                          0);
}
}  // namespace

SpawnControl::SpawnControl(Core::KsrThreadGate& gate, Corvale::KsrUeRegistry& registry, ScriptCommandControl& commands,
                           PuppetConfigurator& puppets)
    : gate_(gate), registry_(registry), commands_(commands), puppets_(puppets) {
  // A requested spawn is completed through this listener: creating the reference only records the
  // request, and tracking starts once the registry reports the actor.
  registry_.AddListener(
      [this](std::uint32_t refId, const Corvale::KsrUeRegistry::Entry& entry) {
        OnActorDiscovered(refId, entry.Actor, entry.BaseFormId, entry.FormType);
      },
      false);
  Log(kLogDefault, "[SpawnControl] initialized");
}

// --- types and callbacks ---

bool SpawnControl::IsRegistered(ActorTypeId typeId) const {
  const auto index = static_cast<std::size_t>(typeId);
  // A slot can exist before its type is registered, because adding a callback also creates it. The
  // OnTracked function is what marks a type as registered.
  return index < types_.size() && static_cast<bool>(types_[index].OnTracked);
}

const SpawnControl::ActorTypeEntry& SpawnControl::CheckedType(ActorTypeId typeId) const {
  // Turns a bad type into an exception, so callers can use the returned entry without a check of
  // their own.
  if (!IsRegistered(typeId)) throw std::invalid_argument(fmt::format("Invalid typeId: {}", typeId));
  return types_[static_cast<std::size_t>(typeId)];
}

SpawnControl::ActorTypeEntry& SpawnControl::EntryFor(ActorTypeId typeId) {
  const auto index = static_cast<std::size_t>(typeId);
  // Growing the table can move its entries, so do not keep a reference to one across a call that
  // may add a type. Index 5 in a table of two slots grows it to six.
  if (index >= types_.size()) types_.resize(index + 1);
  return types_[index];
}

void SpawnControl::RegisterActorType(ActorTypeId typeId, ActorTypeCallback onTracked, ActorTypeCallback onUntracked) {
  // A type registers once. Added and removed callbacks put in the slot earlier are kept, since
  // only the two functions below are assigned; an empty onTracked would leave the type
  // unregistered.
  if (IsRegistered(typeId)) throw std::invalid_argument(fmt::format("typeId {} already registered", typeId));
  ActorTypeEntry& entry = EntryFor(typeId);
  entry.OnTracked = std::move(onTracked);
  entry.OnUntracked = std::move(onUntracked);
}

void SpawnControl::AddActorAddedCallback(ActorTypeId type, ActorAddedCallback callback) {
  // Works before the type is registered, as EntryFor makes the slot when it is missing.
  EntryFor(type).Added.push_back(std::move(callback));
}

void SpawnControl::AddActorRemovedCallback(ActorTypeId type, ActorRemovedCallback callback) {
  EntryFor(type).Removed.push_back(std::move(callback));
}

void SpawnControl::AddDiscoveryFilter(DiscoveryFilter filter) { filters_.push_back(std::move(filter)); }

// --- spawning and discovery ---

bool SpawnControl::SpawnActor(ActorTypeId type, std::uint32_t baseFormId, SpawnCompletion completion, std::uint32_t count,
                              std::uint16_t level, const SpawnTransform* transform) {
  // Throws on the calling thread for an unregistered type, before anything is queued.
  CheckedType(type);
  if (baseFormId == 0) Log(kLogError, "[SpawnControl] baseId=0 invalid?");
  std::optional<SpawnTransform> at;
  // The transform is copied because the job may run after the caller's object is gone.
  if (transform != nullptr) at = *transform;
  gate_.RunOrEnqueue(jobs_.Job([type, baseFormId, count, level, at, completion](SpawnControl& self) {
    const SpawnTransform* where = at ? &*at : nullptr;
    // Only a dropped item uses the count, and only the other types use the level.
    const std::uint32_t refId = type == ActorTypeId::DroppedItem
                                    ? self.KsrDropItemStack(baseFormId, static_cast<std::int32_t>(count), where)
                                    : self.KsrCreateReference(baseFormId, level, where);
    if (refId == 0) {
      Log(kLogError, "[SpawnControl:KSR] spawn failed for baseId=0x{:X}, no reference created", baseFormId);
      return;
    }
    std::lock_guard lock(self.pendingMutex_);
    // Stored under the new reference's id, which is not known until creation is done. An older
    // request left under the same id is replaced.
    self.pending_.insert_or_assign(refId, PendingSpawn{type, completion});
  }));
  // True means the request was accepted, not that an actor exists. A creation that fails in the
  // job is only logged, and the completion is not called.
  return true;
}

// A pending request claims the actor first and bypasses the filters. Without one the actor is not
// tracked here; the filters only decide whether its reference gets disabled.
void SpawnControl::OnActorDiscovered(std::uint32_t refId, UObject* actor, std::uint32_t baseFormId, std::uint8_t formType) {
  std::unique_lock lock(pendingMutex_);
  if (auto it = pending_.find(refId); it != pending_.end()) {
    PendingSpawn request = std::move(it->second);
    pending_.erase(it);
    // The request has been moved out, so the lock can go before the callbacks run. A callback that
    // spawns another actor can then take the same mutex.
    lock.unlock();
    TrackActor(actor, request.TypeId, refId, request);
    return;
  }
  bool cancelled = false;
  for (const DiscoveryFilter& filter : filters_) {
    // Each filter starts from the verdict so far, and a cancel is final: if the first filter
    // cancels and the second sets the flag back to false, cancelled stays true. Later filters
    // still run after a cancel.
    bool cancel = cancelled;
    filter(actor, refId, formType, cancel);
    if (cancel) cancelled = true;
  }
  if (cancelled) {
    Log(kLogDefault, "[SpawnControl] discovered actor canceled by callback, actor={}, refId=0x{:X}, baseId:0x{:X}, disabling it",
        actor != nullptr ? hly::U8(actor->GetName()) : std::string("None"), refId, baseFormId);
    KsrQueueDisable(refId);
  }
}

// Starts a record with one holder, then calls the completion, OnTracked and the added callbacks in
// that order. An actor that already has a record keeps it, and the new request's completion is not
// called.
void SpawnControl::TrackActor(UObject* actor, ActorTypeId typeId, std::uint32_t refId, PendingSpawn& request) {
  if (tracked_.count(actor) != 0) {
    Log(kLogError, "[SpawnControl] already tracked actor={}", static_cast<const void*>(actor));
    return;
  }
  // The record is filled in before any callback, so a callback can look the actor up. This
  // reference is not used after them, since they may change the table.
  TrackedActor& record = tracked_[actor];
  record.Pin = PinnedObject(actor);
  record.TypeId = typeId;
  record.RefId = refId;
  record.RefCount = 1;
  record.Spawned = true;
  if (request.Completion) {
    bool cancel = false;
    request.Completion(actor, refId, &cancel);
    // A veto comes before OnTracked and the added callbacks, so their counterparts are not run
    // either; the record is dropped and the reference disabled.
    if (cancel) {
      UntrackAndDisable(actor);
      return;
    }
  }
  const ActorTypeEntry& type = CheckedType(typeId);
  type.OnTracked(actor, refId);
  for (const ActorAddedCallback& added : type.Added) added(actor, refId, true);
}

// Adds one holder, making the record on the first attach. For an actor that already has a record,
// the type, refId and spawnedByUs arguments do not change it.
void SpawnControl::AttachActor(UObject* actor, ActorTypeId type, std::uint32_t refId, bool spawnedByUs) {
  if (!IsRegistered(type)) {
    Log(kLogError, "[SpawnControl] Attempted to attach an actor with invalid typeId={} (actor={}, refId=0x{:X}).",
        static_cast<std::uint32_t>(type), SpawnDescribe(actor), refId);
    // Throws, since the type was just found to be unregistered, so nothing below runs.
    CheckedType(type);
  }
  auto it = tracked_.find(actor);
  if (it == tracked_.end()) {
    TrackedActor& record = tracked_[actor];
    record.Pin = PinnedObject(actor);
    record.TypeId = type;
    record.RefId = refId;
    // Starts at 0 because the increment at the end counts this attach for new and existing records
    // alike: the first attach ends at 1, the second at 2.
    record.RefCount = 0;
    record.Spawned = spawnedByUs;
    // A callback may attach or release other actors: the table may rehash under it.
    for (const ActorAddedCallback& added : types_[static_cast<std::size_t>(type)].Added) added(actor, refId, spawnedByUs);
    it = tracked_.find(actor);
    // A callback may have released the actor. Its record is then gone, and there is nothing left
    // to count.
    if (it == tracked_.end()) return;
  }
  ++it->second.RefCount;
}

// Undoes the adding in reverse: removed callbacks from the last added to the first, then
// OnUntracked. The callers erase the record only afterwards, so a callback can still look the
// actor up.
void SpawnControl::RunRemoved(UObject* actor, const TrackedActor& record, bool spawned) {
  // A callback may attach or release other actors: the record may move under it.
  const std::uint32_t refId = record.RefId;
  const ActorTypeEntry& type = types_[static_cast<std::size_t>(record.TypeId)];
  for (auto removed = type.Removed.rbegin(); removed != type.Removed.rend(); ++removed) (*removed)(actor, refId, spawned);
  if (type.OnUntracked) type.OnUntracked(actor, refId);
}

void SpawnControl::EraseRecord(UObject* actor) {
  // Looked up again by key, because the removed callbacks may have erased or moved the record
  // since the caller found it.
  auto it = tracked_.find(actor);
  if (it == tracked_.end()) return;
  const std::uint32_t refId = it->second.RefId;
  tracked_.erase(it);
  // A stack leaves the set with its record, however the record ends.
  ForgetDroppedStack(refId);
}

// Gives up one holder and leaves the engine reference as it is; ReleaseActor is the way out that
// also disables it.
void SpawnControl::DetachActor(UObject* actor) {
  auto it = tracked_.find(actor);
  if (it == tracked_.end()) return;
  // Compares the count from before the decrement: 2 becomes 1 and the record stays, 1 becomes 0
  // and removal goes on.
  if (it->second.RefCount-- > 1) return;
  RunRemoved(actor, it->second, it->second.Spawned);
  EraseRecord(actor);
}

void SpawnControl::DespawnActor(UObject* actor, std::uint32_t refId) {
  auto it = tracked_.find(actor);
  // The refId must match the record too, so a late request does not release an actor pointer that
  // now stands for another reference.
  if (it != tracked_.end() && it->second.RefId == refId) {
    ReleaseActor(actor);
    return;
  }
  Log(kLogError, "[SpawnControl] Attempted to despawn an actor with refId=0x{:X} that is not tracked (actor={}).", refId,
      SpawnDescribe(actor));
}

void SpawnControl::ReleaseActor(UObject* actor) {
  auto it = tracked_.find(actor);
  if (it == tracked_.end()) {
    Log(kLogError, "[SpawnControl] Attempted to despawn an actor that is not tracked (actor={}).", SpawnDescribe(actor));
    return;
  }
  TrackedActor& record = it->second;
  // Holders remain, so neither the callbacks nor the disable happen yet.
  if (--record.RefCount > 0) {
    Log(kLogError, "[SpawnControl] Decremented ref count for actor={} refId=0x{:X}, new_ref_count={}", SpawnDescribe(actor),
        record.RefId, record.RefCount);
    return;
  }
  // Passes true whatever the record's Spawned flag holds, whereas DetachActor passes the flag
  // itself.
  RunRemoved(actor, record, true);
  // Looks the actor up anew, so if a callback has already dropped the record, no second disable is
  // queued.
  UntrackAndDisable(actor);
}

void SpawnControl::UntrackAndDisable(UObject* actor) {
  auto it = tracked_.find(actor);
  if (it == tracked_.end()) return;
  // Taken out before the erase, because the disable needs the id after the record is gone.
  const std::uint32_t refId = it->second.RefId;
  EraseRecord(actor);
  KsrQueueDisable(refId);
}

SpawnLookup SpawnControl::LookupActor(UObject* actor) {
  auto it = tracked_.find(actor);
  // An untracked actor gives a default result; the true in the last field below marks a hit.
  if (it == tracked_.end()) return {};
  return {it->second.TypeId, it->second.RefId, true};
}

// --- engine references (KSR thread) ---

SpawnControl::EngineTransform SpawnControl::ToEngineSpace(const SpawnTransform& transform) {
  EngineTransform out{};
  const float unreal[3] = {static_cast<float>(transform.Location[0]), static_cast<float>(transform.Location[1]),
                           static_cast<float>(transform.Location[2])};
  ToEnginePosition(unreal, out.Position);
  // Only yaw is carried over; the other two angles keep their initial values. Yaw 0 becomes 90
  // degrees, about 1.5708 radians, and yaw -90 becomes 0.
  out.Rotation[2] = (static_cast<float>(transform.Yaw) + 90.0f) * kSpawnRadiansPerDegree;
  return out;
}

// Scales by the unit ratio and flips Y, whose direction differs between the two engines. With a
// ratio r, the point (r, 2r, 3r) becomes (1, -2, 3).
void SpawnControl::ToEnginePosition(const float* unreal, float* engine) {
  engine[0] = unreal[0] / Game::kUnrealUnitsPerKsrUnit;
  engine[1] = -unreal[1] / Game::kUnrealUnitsPerKsrUnit;
  engine[2] = unreal[2] / Game::kUnrealUnitsPerKsrUnit;
}

std::uint32_t SpawnControl::KsrCreateReference(std::uint32_t baseId, std::uint16_t level, const SpawnTransform* transform) {
  // Must surround the creation, since the override applies to actors created on this thread while
  // it is set. The scope also clears it on the failure return.
  SpawnLevelScope scope(level);
  void* ref = SpawnCreateNearPlayer(baseId, transform);
  if (ref == nullptr) {
    Log(kLogError, "[SpawnControl:KSR] CreateReference failed for baseId=0x{:08X}", baseId);
    // 0 is the failure value that SpawnActor's job tests for.
    return 0;
  }
  return SpawnFormId(ref);
}

std::uint32_t SpawnControl::KsrDropItemStack(std::uint32_t baseId, std::int32_t count, const SpawnTransform* transform) {
  // The count was cast from unsigned, so a request above 2147483647 arrives negative and is
  // refused here along with 0.
  if (count <= 0 || transform == nullptr) {
    Log(kLogError, "[SpawnControl:KSR] cannot spawn dropped item baseId=0x{:08X} count={} without a position", baseId, count);
    return 0;
  }
  void* ref = SpawnCreateNearPlayer(baseId, transform);
  if (ref == nullptr) {
    Log(kLogError, "[SpawnControl:KSR] CreateReference failed for dropped item baseId=0x{:08X}", baseId);
    return 0;
  }
  if (count != 1) kSpawnSetCount(static_cast<std::uint8_t*>(ref) + kSpawnRefExtraList, count);
  const std::uint32_t refId = SpawnFormId(ref);
  {
    std::lock_guard lock(droppedStacksMutex_);
    // Entered at creation, before any actor is discovered, so IsRefTracked already answers true in
    // between.
    droppedStacks_.insert(refId);
  }
  Log(kLogDefault, "[SpawnControl:KSR] dropped stack baseId=0x{:08X} count={} refId=0x{:08X}", baseId, count, refId);
  return refId;
}

bool SpawnControl::IsRefTracked(std::uint32_t refId) {
  std::lock_guard lock(droppedStacksMutex_);
  // Covers dropped stacks only: a tracked actor of another type gives false.
  return droppedStacks_.count(refId) != 0;
}

void SpawnControl::ForgetDroppedStack(std::uint32_t refId) {
  std::lock_guard lock(droppedStacksMutex_);
  // Erasing an id that is not in the set does nothing, so EraseRecord can call this for an actor
  // of any type.
  droppedStacks_.erase(refId);
}

void SpawnControl::KsrQueueDisable(std::uint32_t refId) {
  // Taken when the disable is queued and compared when it runs: queued at generation 3, it is
  // dropped if a save load has moved the counter to 4.
  const std::int32_t generation = loadGeneration_.load();
  // Always queued, also on the KSR thread: it is reached from inside the game's own spawn (the
  // SpawnActor detour, a discovery) while a spawn job of this control may hold its job lock, and a
  // disable there would also run inside the game's creation of the reference.
  gate_.Enqueue(jobs_.Job([refId, generation](SpawnControl& self) { self.KsrDisable(refId, generation); }));
}

void SpawnControl::KsrDisable(std::uint32_t refId, std::int32_t generation) {
  if (generation != loadGeneration_.load()) {
    Log(kLogDefault, "[SpawnControl:KSR] disable dropped for refId=0x{:08X}, a save load invalidated it", refId);
    return;
  }
  void* form = Game::LookupForm(refId);
  if (form == nullptr) {
    {
      std::lock_guard lock(deferredMutex_);
      // Waits here until OnRefRespawned reports the id and queues another attempt, or until a save
      // load clears the set.
      deferredDisables_.insert(refId);
    }
    Log(kLogWarning, "[SpawnControl:KSR] disable deferred, refId=0x{:08X} not resolvable yet", refId);
    return;
  }
  // The id may resolve to a form that is not a reference, and the flag reads and the disable below
  // are meant for references only.
  void* ref = Game::FormAsReference(form);
  if (ref == nullptr) {
    Log(kLogError, "[SpawnControl:KSR] disable skipped for refId=0x{:08X}, it now resolves to form type {} instead of a reference",
        refId, SpawnFormType(form));
    return;
  }
  const std::uint32_t flags = SpawnRefFlags(ref);
  if ((flags & kSpawnFlagsSkipDisable) != 0) {
    Log(kLogDefault, "[SpawnControl:KSR] disable skipped for refId=0x{:08X}, flags=0x{:08X}", refId, flags);
    return;
  }
  // The engine already has this reference in its list, so a second disable is not issued.
  if (SpawnIsPendingDisable(ref)) return;
  kSpawnDisable(ref);
}

void SpawnControl::OnSaveLoadStarted() {
  // Voids the disables queued in the gate, which carry the older number. Those waiting for their
  // form sit in the set instead and are cleared below, so both steps are needed.
  loadGeneration_.fetch_add(1);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(deferredMutex_);
    // Counts the deferred set only; jobs dropped by the new generation log themselves when they
    // run.
    dropped = deferredDisables_.size();
    deferredDisables_.clear();
  }
  Log(kLogDefault, "[SpawnControl] save load started, dropped {} pending disable(s)", dropped);
}

void SpawnControl::OnRefRespawned(std::uint32_t refId) {
  bool erased = false;
  {
    std::lock_guard lock(deferredMutex_);
    // Only an id whose disable was put off is retried. The erase under the lock also means that of
    // two reports for the same id, one queues the retry.
    erased = deferredDisables_.erase(refId) != 0;
  }
  if (!erased) return;
  Log(kLogDefault, "[SpawnControl] refId=0x{:X} respawned, retrying disable", refId);
  KsrQueueDisable(refId);
}

// Puts a reference back in use and moves it to the given position, which is in Unreal units.
// Without a position it is still enabled, and moved to the player if it is in another cell.
void SpawnControl::KsrBringRef(std::uint32_t refId, const float* position, bool hasPosition) {
  {
    std::lock_guard lock(deferredMutex_);
    // Removed first, so a later respawn report does not disable the reference again.
    deferredDisables_.erase(refId);
  }
  float at[3] = {};
  if (hasPosition && position != nullptr) std::memcpy(at, position, sizeof at);
  // A null position counts as no position, whatever the caller's flag says. The values are copied
  // into the job, so the pointer is not needed after this call.
  hasPosition = hasPosition && position != nullptr;
  gate_.RunOrEnqueue([refId, at0 = at[0], at1 = at[1], at2 = at[2], hasPosition] {
    void* form = Game::LookupForm(refId);
    if (form == nullptr) {
      Log(kLogWarning, "[SpawnControl:KSR] cannot bring refId=0x{:08X} to its entity, its form is not loaded here", refId);
      return;
    }
    void* ref = Game::FormAsReference(form);
    if (ref == nullptr) {
      Log(kLogError, "[SpawnControl:KSR] bring skipped for refId=0x{:08X}, it resolves to form type {} instead of a reference",
          refId, SpawnFormType(form));
      return;
    }
    kSpawnUndoDisable(ref);
    // Read after the undo, so the enable is made only when the reference is still marked disabled
    // at that point.
    const bool wasDisabled = (SpawnRefFlags(ref) & kSpawnFlagDisabled) != 0;
    if (wasDisabled) kSpawnEnable(ref);
    const float unreal[3] = {at0, at1, at2};
    float engine[3];
    ToEnginePosition(unreal, engine);
    void* player = *kSpawnPlayerReference;
    bool moved = false;
    // A reference in another cell is moved with the player as anchor, which brings it into the
    // player's cell; setting a position is used only when the cells match or there is no player.
    if (player != nullptr && SpawnParentCell(ref) != SpawnParentCell(player)) {
      float offset[3] = {};
      if (hasPosition) {
        const auto* playerAt = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(player) + kSpawnPlayerPosition);
        // The offset is target minus player in engine units: target 120 and player 100 give 20.
        // Without a position it stays zero, which is the player's own place.
        for (int i = 0; i < 3; ++i) offset[i] = engine[i] - playerAt[i];
      }
      Game::KsrMoveRefToAnchor(ref, player, offset);
      moved = true;
    } else if (hasPosition) {
      Game::Pair_Set_Position_From_Script(ref, engine);
    }
    Log(kLogDefault,
        "[SpawnControl:KSR] brought refId=0x{:08X} to its entity: enabled={} moved into our cell={} positioned={}", refId,
        wasDisabled ? 1 : 0, moved ? 1 : 0, hasPosition ? 1 : 0);
  });
}

// The same call-off as in KsrBringRef, but the reference stays where it is.
void SpawnControl::KsrCancelDisable(std::uint32_t refId) {
  {
    std::lock_guard lock(deferredMutex_);
    deferredDisables_.erase(refId);
  }
  // Captures the id alone, so unlike the jobs made through jobs_ it needs nothing of this control
  // when it runs.
  gate_.RunOrEnqueue([refId] {
    void* form = Game::LookupForm(refId);
    if (form == nullptr) {
      Log(kLogWarning, "[SpawnControl:KSR] cannot call off the disable of refId=0x{:08X}, its form is not loaded here", refId);
      return;
    }
    void* ref = Game::FormAsReference(form);
    if (ref == nullptr) {
      Log(kLogError,
          "[SpawnControl:KSR] disable call-off skipped for refId=0x{:08X}, it resolves to form type {} instead of a reference",
          refId, SpawnFormType(form));
      return;
    }
    kSpawnUndoDisable(ref);
    const bool wasDisabled = (SpawnRefFlags(ref) & kSpawnFlagDisabled) != 0;
    if (wasDisabled) kSpawnEnable(ref);
    Log(kLogDefault, "[SpawnControl:KSR] disable called off for refId=0x{:08X}, enabled={}", refId, wasDisabled ? 1 : 0);
  });
}

// --- the paired-spawn replay ---

void SpawnControl::replay_last_spawn_paired() {
  if (replayGate_ == nullptr) return;
  // The source is copied into the job, so changing replaySource_ later does not affect a replay
  // already queued. The capture itself is fetched when the job runs, so it is the latest one at
  // that time.
  replayGate_->RunOrEnqueue([source = replaySource_] {
    Hooks::SpawnPairedActorCapture capture{};
    if (source.CopyLastCapture == nullptr || !source.CopyLastCapture(&capture)) {
      Log(kLogError, "[SpawnReplay:KSR] No Spawn_Paired_Actor captured yet");
      return;
    }
    // The call goes to the trampoline instead of the hooked entry, so it does not pass through the
    // detour again.
    auto original = reinterpret_cast<Hooks::SendCommandHook::Fn>(source.Trampoline != nullptr ? source.Trampoline() : nullptr);
    if (original == nullptr) {
      Log(kLogError, "[SpawnReplay:KSR] SendCommand trampoline is null");
      return;
    }
    Log(kLogDefault, "[SpawnReplay:KSR] cmd={} sender=0x{:X}", "Spawn_Paired_Actor", capture.First);
    // Most arguments are passed by address, so the callee works on this local copy, which lives
    // until the call returns.
    Hooks::SpawnPairedActorCapture copy = capture;
    original(copy.First, copy.Name, copy.Third, &copy.Values[0], &copy.Values[1], &copy.Values[2], &copy.Values[3],
             &copy.Values[4], &copy.Values[5], &copy.Values[6], &copy.Values[7], &copy.Values[8], &copy.Values[9],
             &copy.Value64, &copy.Value32, &copy.Flag, &copy.Byte);
    Log(kLogDefault, "[SpawnReplay:KSR] OK");
  });
}

// Runs once per control, since registering a type twice throws. The puppets and registry objects
// are captured by reference and must outlive the registered callbacks.
void RegisterActorTypes(SpawnControl& spawns, PuppetConfigurator& puppets, Corvale::KsrUeRegistry& registry,
                        std::function<void(UObject* pawn)> forgetNpc) {
  spawns.RegisterActorType(
      ActorTypeId::MainCharacter,
      [&puppets, &registry](UObject* actor, std::uint32_t refId) {
        puppets.MakePuppet(actor);
        // The mark is set under the refId and taken off again by the untracked callback below.
        registry.MarkPuppet(refId, true);
      },
      [&registry](UObject*, std::uint32_t refId) { registry.MarkPuppet(refId, false); });
  for (ActorTypeId type : {ActorTypeId::DroppedItem, ActorTypeId::Furniture, ActorTypeId::Container, ActorTypeId::Flora}) {
    // The empty lambda is needed because a type without an OnTracked function counts as
    // unregistered. OnUntracked may stay empty, as RunRemoved tests it before the call.
    spawns.RegisterActorType(type, [](UObject*, std::uint32_t) {}, {});
  }
  spawns.RegisterActorType(
      ActorTypeId::Npc, [](UObject*, std::uint32_t) {},
      [forget = std::move(forgetNpc)](UObject* actor, std::uint32_t) {
        // The caller may pass an empty function, hence the test. It runs after the removed
        // callbacks, while the actor's record still exists.
        if (forget) forget(actor);
      });
}

}  // namespace Keel::Control
