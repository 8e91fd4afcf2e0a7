/*
 * Holds wanted actor values for tracked pawns on the game thread and brings the KSR actors to them
 * on the KSR thread. Setters fill one slot per value id in the pawn's entry under mutex_; KsrTick
 * copies the entries, releases the lock and applies the copy actor by actor. Getters answer from a
 * filled slot first and otherwise call the pawn's pairing component. Local health changes take the
 * opposite way: RecordDamage collects them per victim and attacker, and the tick hands them to
 * notify_. A pawn must have been added through the spawn callbacks before a write to it is kept.
 */
#include "client/controls/AttributeControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

// Hooked by the character hook group; its table row comes with it.

constexpr std::size_t kPlayerBonusA = 0x494;
constexpr std::size_t kPlayerBonusB = 0x5B4;
// Slots are given as a byte offset into the virtual table divided by the 8-byte pointer size:
// 0x360 / 8 is slot 108.
constexpr std::size_t kIsDeadSlot = 0x360 / 8;
constexpr std::size_t kResurrectSlot = 0x488 / 8;
constexpr std::size_t kGetActorValueSlot = 0x580 / 8;
constexpr std::size_t kModActorValueSlot = 0x5A8 / 8;
constexpr std::size_t kModVitalSlot = 0x5B8 / 8;

const Game::GameFn<float(void*, std::uint8_t)> kGetBaseActorValue{Offsets::ActorGetBaseActorValue};
const Game::GameFn<void(void*, std::uint8_t, float)> kModBaseActorValue{Offsets::ActorModBaseActorValue};
const Game::GameFn<void(void*, std::uint64_t)> kKillActor{Offsets::KillActor};

// Indexed by actor value id, so the order is fixed: "Health" must stay at index 8 to agree with
// kHealth.
constexpr const char* kNames[] = {
    "Strength", "Intelligence", "Willpower", "Agility", "Speed", "Endurance", "Personality", "Luck", "Health",
    "Magicka", "Fatigue", "Encumbrance", "Armorer", "Athletics", "Blade", "Block", "Blunt", "HandToHand",
    "HeavyArmor", "Alchemy", "Alteration", "Conjuration", "Destruction", "Illusion", "Mysticism", "Restoration",
    "Acrobatics", "LightArmor", "Marksman", "Mercantile", "Security", "Sneak", "Speechcraft", "Aggression",
    "Confidence", "Energy", "Responsibility", "Bounty", "Fame", "Infamy", "MagickaMultiplier", "NightEyeBonus",
    "AttackBonus", "DefendBonus", "CastingPenalty", "Blindness", "Chameleon", "Invisibility", "Paralysis", "Silence",
    "Confusion", "DetectRange", "AbsorbChance", "ReflectChance", "SwimSpeedMult", "WaterBreathing", "WaterWalking",
    "StuntedMagicka", "DetectLifeRange", "ReflectDamage", "Telekinesis", "ResistFire", "ResistFrost",
    "ResistDisease", "ResistMagic", "ResistNormalWeapons", "ResistParalysis", "ResistPoison", "ResistShock",
    "Vampirism", "Darkness", "ResistWaterDamage", "ActorValueCount"};
// One name more than there are slots: the last entry names id 72, which has no slot of its own. A
// name added or dropped without changing kActorValueCount stops the build.
static_assert(std::size(kNames) == CorvaleAttributeControl::kActorValueCount + 1);

// Asks for the name only when the object is registered; a null or stale pointer is printed as an
// address instead of being dereferenced for a log line.
std::string ActorText(const UObject* actor) {
  if (actor != nullptr && IsRegisteredObject(actor)) return hly::U8(actor->GetFullName());
  return fmt::format("InvalidObject_{}", static_cast<const void*>(actor));
}

bool IsDead(void* actor) { return Game::VCall<bool>(actor, kIsDeadSlot, true); }
float CurrentValue(void* actor, std::uint8_t id) { return Game::VCall<float>(actor, kGetActorValueSlot, id); }
float PlayerBonus(void* player) {
  return Game::Field<float>{kPlayerBonusA}.Read(player) + Game::Field<float>{kPlayerBonusB}.Read(player);
}
// The local maximum health: the base plus, for the player character, his bonus.
float MaxHealth(void* actor) {
  void* player = KsrPlayerCharacter();
  return kGetBaseActorValue(actor, CorvaleAttributeControl::kHealth) + (actor == player ? PlayerBonus(player) : 0.0f);
}
}  // namespace

const char* ActorValueName(std::uint32_t id) { return id < std::size(kNames) ? kNames[id] : "Unknown"; }

CorvaleAttributeControl::CorvaleAttributeControl(Brig::Unreal::FPropertyAccessor& properties,
                                                 Brig::Unreal::UFunctionCaller& functions,
                                                 Contract::SpawnControl& spawns, Contract::MovementControl& movement,
                                                 HealthNotify notify, Core::KsrThreadGate& gate)
    : properties_(properties),
      functions_(functions),
      movement_(movement),
      notify_(std::move(notify)) {
  // The job is made through jobs_, which is destroyed before the other members, so the tick's
  // owner is gone before the state that the tick uses.
  gate.AddRecurring(jobs_.Job([](CorvaleAttributeControl& self) { self.KsrTick(); }));
  for (ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::Npc}) {
    // Both callbacks keep a raw pointer to this control, so it has to be alive whenever the spawn
    // control calls them.
    spawns.AddActorAddedCallback(type, [this](UObject* actor, std::uint32_t, bool) { OnActorAdded(actor); });
    spawns.AddActorRemovedCallback(type, [this](UObject* actor, std::uint32_t, bool) { OnActorRemoved(actor); });
  }
}

CorvaleAttributeControl::~CorvaleAttributeControl() = default;

// Looks in three places, cheapest first: the class asked for last, the map of classes seen, then
// the caller's search by name. Fields are held as void* so that one cache type serves both
// properties and functions.
template <class Find>
void* CorvaleAttributeControl::FieldByClass::Get(const RC::Unreal::UClass* cls, Find&& find) {
  if (cls == nullptr) return find();
  // The null test matters: last_ may hold the failed search of this same class, and that must lead
  // to a new search, not to a cached null.
  if (cls == lastClass_ && last_ != nullptr) return last_;
  auto it = found_.find(cls);
  void* field = it != found_.end() ? it->second : nullptr;
  if (field == nullptr) {
    field = find();
    // Only hits are stored, so a field that turns up later for the class can still be found.
    if (field != nullptr) found_.emplace(cls, field);
  }
  lastClass_ = cls;
  last_ = field;
  return field;
}

namespace {
// An object property's value: null when the object lacks the property.
UObject* AttributeObjectAt(UObject* object, void* property) {
  if (property == nullptr) return nullptr;
  UObject* value;
  // The property gives the offset of the pointer inside the object, so it must come from this
  // object's own class; that is why the callers look it up by class.
  std::memcpy(&value, reinterpret_cast<std::uint8_t*>(object) + static_cast<RC::Unreal::FProperty*>(property)->GetOffset_Internal(),
              sizeof value);
  return value;
}
}  // namespace

// The KSRRefComponent's FormIDInstance, 0 when either is missing or the component is not live.
std::uint32_t CorvaleAttributeControl::ReadRefId(UObject* actor) {
  // Takes two steps, from the actor to its reference component and from there to the form id. 0
  // stands for "no reference", and callers keep the id they already have when they get it.
  if (actor == nullptr) return 0;
  UObject* component = AttributeObjectAt(actor, refProperty_.Get(actor->GetClassPrivate(), [&] {
    return static_cast<void*>(properties_.FindProperty(actor, HLY_W("KSRRefComponent")));
  }));
  // Checked before the component's class is read, since the pointer was copied raw from the actor
  // and may name an object that is no longer live.
  if (component == nullptr || !IsLiveObject(component)) return 0;
  void* property = formIdProperty_.Get(component->GetClassPrivate(), [&] {
    return static_cast<void*>(properties_.FindProperty(component, HLY_W("FormIDInstance")));
  });
  std::uint32_t refId = 0;
  if (property != nullptr) {
    std::memcpy(&refId,
                reinterpret_cast<std::uint8_t*>(component) + static_cast<RC::Unreal::FProperty*>(property)->GetOffset_Internal(),
                sizeof refId);
  }
  return refId;
}

UObject* CorvaleAttributeControl::ValuesComponentOf(UObject* actor) {
  if (actor == nullptr) return nullptr;
  return AttributeObjectAt(actor, valuesProperty_.Get(actor->GetClassPrivate(), [&] {
    return static_cast<void*>(properties_.FindProperty(actor, HLY_W("ActorValuesPairingComponent")));
  }));
}

void CorvaleAttributeControl::OnActorAdded(UObject* actor) {
  if (actor == nullptr) {
    Core::Log(Core::kLogError, "[CorvaleAttributeControl] Attempted to add null actor.");
    return;
  }
  // Read before the lock is taken, so the reflection lookups don't hold up the KSR thread. The
  // result may still be 0 here; later writes to the actor fill it in.
  const std::uint32_t refId = ReadRefId(actor);
  std::lock_guard lock(mutex_);
  // Adding a pawn twice leaves the first entry as it was, with its pending writes.
  auto [it, inserted] = actors_.try_emplace(actor);
  if (!inserted) {
    Core::Log(Core::kLogError,
              "[CorvaleAttributeControl] Attempted to add an actor that already exists in the control: unreal actor={}",
              ActorText(actor));
    return;
  }
  it->second.Actor = PinnedObject(actor);
  it->second.RefId = refId;
}

void CorvaleAttributeControl::OnActorRemoved(UObject* actor) {
  if (actor == nullptr) {
    Core::Log(Core::kLogError, "[CorvaleAttributeControl] Attempted to remove null actor.");
    return;
  }
  std::unique_lock lock(mutex_);
  auto it = actors_.find(actor);
  if (it == actors_.end()) {
    lock.unlock();
    Core::Log(Core::kLogError,
              "[CorvaleAttributeControl] Attempted to remove an actor that does not exist in the control: unreal actor={}",
              ActorText(actor));
    return;
  }
  ActorEntry removed = std::move(it->second);
  // The cached entry must go before the erase: it points into the map node, and a new pawn at the
  // same address would otherwise be answered from freed memory.
  if (lastActor_ == actor) lastActor_ = nullptr, lastEntry_ = nullptr;
  actors_.erase(it);
  // Unlocked by hand because locals are destroyed in reverse order: the removed entry, with its
  // pin, would otherwise be destroyed while mutex_ is still held.
  lock.unlock();
}

CorvaleAttributeControl::ActorEntry* CorvaleAttributeControl::FindLocked(UObject* actor) {
  // The sync systems ask about one actor many times in a row.
  if (actor == lastActor_ && actor != nullptr) return lastEntry_;
  auto it = actors_.find(actor);
  // A miss is not cached, so a pawn added afterwards is found by the next call.
  if (it == actors_.end()) return nullptr;
  lastActor_ = actor;
  lastEntry_ = &it->second;
  return lastEntry_;
}

// The base and modified functions have separate caches, because both are keyed by the same
// component class.
RC::Unreal::UFunction* CorvaleAttributeControl::ReadFunctionOf(UObject* component, bool base) {
  const RC::CharType* name = base ? HLY_W("GetFloatBaseActorValue") : HLY_W("GetFloatModifiedActorValue");
  return static_cast<RC::Unreal::UFunction*>((base ? baseFunction_ : modifiedFunction_).Get(component->GetClassPrivate(), [&] {
    return static_cast<void*>(functions_.FindFunction(component, name));
  }));
}

float CorvaleAttributeControl::ReadThroughComponent(UObject* actor, std::uint32_t id, bool base) {
  UObject* component = ValuesComponentOf(actor);
  return ReadThrough(actor, component, component != nullptr ? ReadFunctionOf(component, base) : nullptr, id, base);
}

float CorvaleAttributeControl::ReadThrough(UObject* actor, UObject* component, RC::Unreal::UFunction* function,
                                           std::uint32_t id, bool base) {
  if (component == nullptr) {
    if (base) {
      Core::Log(Core::kLogError,
                "[AttributesSyncSystem] ERROR: Could not find ActorValuesPairingComponent for unreal actor={}, skipping "
                "attribute capture.",
                hly::U8(GetObjectNameOrNull(actor)));
    } else {
      Core::Log(Core::kLogError,
                "[CorvaleAttributeControl] Could not find ActorValuesPairingComponent for unreal actor={}, skipping "
                "attribute capture.",
                hly::U8(GetObjectNameOrNull(actor)));
    }
    return 0;
  }
  // Laid out as the script function's parameter block: the id in byte 0, three bytes of padding,
  // and the float result at offset 4, which the call fills in. Changing the fields or their order
  // would make the call read and write the wrong bytes.
  struct {
    std::uint8_t Id;
    std::uint8_t Padding[3];
    float Result;
  } params{static_cast<std::uint8_t>(id), {}, 0};
  // A failed call is logged and answered with 0, so a caller can't tell it from a value that
  // really is 0.
  if (function != nullptr && Brig::Unreal::InvokeCatching(component, function, &params)) return params.Result;
  if (base) {
    Core::Log(Core::kLogError,
              "[AttributesSyncSystem] ERROR: Failed to get base actor value for AV {} for unreal actor={}, skipping this AV.",
              ActorValueName(id), hly::U8(GetObjectNameOrNull(actor)));
  } else {
    Core::Log(Core::kLogError,
              "[CorvaleAttributeControl] Failed to get modified actor value for AV {} for unreal actor={}, skipping this AV.",
              ActorValueName(id), ActorText(actor));
  }
  return 0;
}

float CorvaleAttributeControl::GetFloatModifiedActorValue(UObject* actor, std::uint32_t id) {
  if (id < kActorValueCount) {
    std::lock_guard lock(mutex_);
    const ActorEntry* entry = FindLocked(actor);
    // A queued value wins over the component, so the game thread reads back what it has just set
    // even though the KSR thread hasn't applied it yet.
    if (entry != nullptr && entry->Pending[id]) return entry->Pending[id]->Value;
  }
  return ReadThroughComponent(actor, id, false);
}

float CorvaleAttributeControl::GetFloatBaseActorValue(UObject* actor, std::uint32_t id) {
  if (id < kActorValueCount) {
    std::lock_guard lock(mutex_);
    const ActorEntry* entry = FindLocked(actor);
    // Attribute writes carry no base, so for them the base still comes from the component; only
    // vital writes answer here.
    if (entry != nullptr && entry->Pending[id] && entry->Pending[id]->HasBase) return entry->Pending[id]->Base;
  }
  return ReadThroughComponent(actor, id, true);
}

void CorvaleAttributeControl::GetFloatModifiedActorValues(UObject* actor, std::span<const std::uint8_t> ids, float* out) {
  // Up to 64 ids per lock: the ids a pending write answers are marked, the others read unlocked.
  for (std::size_t start = 0; start < ids.size(); start += 64) {
    // Blocks of 64 match the bits of the mask below: 72 ids make one block of 64 and one of 8.
    const std::size_t count = std::min<std::size_t>(64, ids.size() - start);
    std::uint64_t answered = 0;
    {
      std::lock_guard lock(mutex_);
      if (const ActorEntry* entry = FindLocked(actor)) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::uint8_t id = ids[start + k];
          if (id < kActorValueCount && entry->Pending[id]) {
            out[start + k] = entry->Pending[id]->Value;
            // The one has to be 64 bits wide, as shifting a plain int by 32 or more is undefined.
            answered |= std::uint64_t{1} << k;
          }
        }
      }
    }
    // The component and its function are the same for every id of the call.
    bool resolved = false;
    UObject* component = nullptr;
    RC::Unreal::UFunction* function = nullptr;
    for (std::size_t k = 0; k < count; ++k) {
      if ((answered >> k & 1) != 0) continue;
      if (!resolved) {
        // Set before the lookup, so a missing component is also looked up just once per block; a
        // block answered wholly from pending writes does no lookup at all.
        resolved = true;
        component = ValuesComponentOf(actor);
        function = component != nullptr ? ReadFunctionOf(component, false) : nullptr;
      }
      out[start + k] = ReadThrough(actor, component, function, ids[start + k], false);
    }
  }
}

void CorvaleAttributeControl::SetAttributeValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values,
                                                 const bool* present, bool fromApi) {
  // The reference is read once for the whole table; an id past the slots or an actor without an
  // entry takes the one-by-one path, whose log lines come outside the lock.
  const bool inSlots =
      std::all_of(ids.begin(), ids.end(), [](std::uint8_t id) { return id < kActorValueCount; });
  const bool anySet = std::any_of(present, present + ids.size(), [](bool set) { return set; });
  // Resets don't need the reference, so a table with nothing to set skips the read.
  const std::uint32_t refId = actor != nullptr && anySet ? ReadRefId(actor) : 0;
  if (inSlots) {
    std::lock_guard lock(mutex_);
    if (ActorEntry* entry = FindLocked(actor)) {
      if (anySet && refId != 0) entry->RefId = refId;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint8_t id = ids[i];
        if (present[i]) {
          if (!entry->Pending[id]) {
            // Inserted at its sorted place, and only when the slot was empty, which keeps
            // PendingIds ascending and free of duplicates: adding 3 to {0, 8} gives {0, 3, 8}.
            entry->PendingIds.insert(std::lower_bound(entry->PendingIds.begin(), entry->PendingIds.end(), id), id);
          }
          entry->Pending[id] = PendingWrite{false, fromApi, values[i], 0};
        } else if (entry->Pending[id]) {
          // Slot and id list change together; PendingIds must name exactly the filled slots, since
          // the tick and DiscardPendingWrites walk the list and not the slots.
          entry->Pending[id].reset();
          std::erase(entry->PendingIds, id);
        }
      }
      return;
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (present[i]) {
      SetAttributeValue(actor, ids[i], values[i], fromApi);
    } else {
      ResetActorValue(actor, ids[i]);
    }
  }
}

void CorvaleAttributeControl::SetActorValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values,
                                             const float* bases, bool fromApi) {
  const bool inSlots =
      std::all_of(ids.begin(), ids.end(), [](std::uint8_t id) { return id < kActorValueCount; });
  const std::uint32_t refId = actor != nullptr && !ids.empty() ? ReadRefId(actor) : 0;
  if (inSlots) {
    std::lock_guard lock(mutex_);
    if (ActorEntry* entry = FindLocked(actor)) {
      if (refId != 0) entry->RefId = refId;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint8_t id = ids[i];
        if (!entry->Pending[id]) {
          entry->PendingIds.insert(std::lower_bound(entry->PendingIds.begin(), entry->PendingIds.end(), id), id);
        }
        // The true marks a vital: the value is later applied as a share of its base, not as an
        // absolute number.
        entry->Pending[id] = PendingWrite{true, fromApi, values[i], bases[i]};
      }
      return;
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) SetActorValue(actor, ids[i], values[i], bases[i], fromApi);
}

void CorvaleAttributeControl::QueueWrite(UObject* actor, std::uint32_t id, const PendingWrite& write, const char* what) {
  // The ids come from replicated data: one outside the slots is refused, never written past them.
  if (id >= kActorValueCount) {
    Core::Log(Core::kLogError, "[CorvaleAttributeControl] Refused {} of actor value id {} ({}) for corvale actor={}.",
              what, id, ActorValueName(id), ActorText(actor));
    return;
  }
  // The reference is read again on each write, outside the lock, because the component may not
  // have had its id when the pawn was added.
  const std::uint32_t refId = actor != nullptr ? ReadRefId(actor) : 0;
  std::lock_guard lock(mutex_);
  ActorEntry* found = FindLocked(actor);
  if (found == nullptr) {
    Core::Log(Core::kLogError, "[CorvaleAttributeControl] Could not find entry for corvale actor={}, skipping {}.",
              ActorText(actor), what);
    return;
  }
  ActorEntry& entry = *found;
  // A failed read gives 0 and must not wipe out a reference that is already known.
  if (refId != 0) entry.RefId = refId;
  if (!entry.Pending[id]) {
    entry.PendingIds.insert(std::lower_bound(entry.PendingIds.begin(), entry.PendingIds.end(), id),
                            static_cast<std::uint8_t>(id));
  }
  // The last write wins: an unapplied value in the slot is replaced, not added to.
  entry.Pending[id] = write;
}

void CorvaleAttributeControl::SetAttributeValue(UObject* actor, std::uint32_t id, float value, bool fromApi) {
  QueueWrite(actor, id, {false, fromApi, value, 0}, "attribute set");
}

void CorvaleAttributeControl::SetActorValue(UObject* actor, std::uint32_t id, float value, float base, bool fromApi) {
  QueueWrite(actor, id, {true, fromApi, value, base}, "vital set");
}

void CorvaleAttributeControl::ResetActorValue(UObject* actor, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  ActorEntry* entry = FindLocked(actor);
  if (entry == nullptr) {
    Core::Log(Core::kLogError,
              "[CorvaleAttributeControl] Could not find entry for corvale actor={}, skipping attribute set.",
              ActorText(actor));
    return;
  }
  // Tested after the entry lookup, so an unknown actor is logged whatever the id, while a bad id
  // on a known actor is ignored.
  if (id >= kActorValueCount) return;
  // Most resets find the slot empty already (an id the data never held): nothing to erase then.
  if (!entry->Pending[id]) return;
  entry->Pending[id].reset();
  std::erase(entry->PendingIds, static_cast<std::uint8_t>(id));
}

void CorvaleAttributeControl::DiscardPendingWrites(UObject* actor) {
  std::lock_guard lock(mutex_);
  ActorEntry* entry = FindLocked(actor);
  if (entry == nullptr) return;
  for (std::uint8_t id : entry->PendingIds) entry->Pending[id].reset();  // the filled slots, and only they
  entry->PendingIds.clear();
}

float CorvaleAttributeControl::GetPlayerHealthBonus() {
  std::lock_guard lock(mutex_);
  // A copy taken by KsrTick under the same lock, so the game thread never touches the player
  // actor; it can be one tick old, and is 0 while there is no player.
  return playerHealthBonus_;
}

bool CorvaleAttributeControl::AllowsLocalWrite(std::uint32_t refId) {
  // Actors without a tracked reference may always be written locally. Tracked ones may be only
  // while the tick applies a vital whose health is zero or less.
  return allowLocalWrites_ || !actorsByRefId_.contains(refId);
}

UObject* CorvaleAttributeControl::PawnOf(std::uint32_t refId) const {
  auto it = actorsByRefId_.find(refId);
  // Null has two causes: the reference is not tracked, or its pawn was not live when the tick
  // built the map.
  return it != actorsByRefId_.end() ? it->second : nullptr;
}

UObject* CorvaleAttributeControl::FindKsrEntry(std::uint32_t refId) { return PawnOf(refId); }

void CorvaleAttributeControl::AddHealthChange(std::uint32_t victimRefId, std::uint32_t attackerRefId, float amount) {
  for (HealthChange& change : healthChanges_) {
    if (change.VictimRefId == victimRefId && change.AttackerRefId == attackerRefId) {
      // Changes of the same pair add up, so hits of -10 and -5 leave one entry of -15.
      change.Amount += amount;
      return;
    }
  }
  healthChanges_.push_back({victimRefId, attackerRefId, amount});
}

bool CorvaleAttributeControl::RecordDamage(void* victim, void* attacker, float amount) {
  // While the tick applies queued writes, the health changes it causes are not local damage and
  // must not be reported back as such.
  if (victim == nullptr || applyingWrites_) return false;
  const std::uint32_t victimRefId = Game::FormIdOf(victim);
  if (!actorsByRefId_.contains(victimRefId) || IsDead(victim)) return false;
  // A positive amount is healing and is cut to the health that is missing: with a maximum of 100
  // and 95 now, +20 becomes +5. The inner max keeps the limit at 0 when current health is above
  // the maximum.
  if (amount > 0) amount = std::min(amount, std::max(0.0f, MaxHealth(victim) - CurrentValue(victim, kHealth)));
  if (amount == 0) return true;
  std::uint32_t attackerRefId = 0;
  // An attacker that isn't tracked is recorded as 0, and the event is then raised without one.
  if (attacker != nullptr && actorsByRefId_.contains(Game::FormIdOf(attacker))) attackerRefId = Game::FormIdOf(attacker);
  AddHealthChange(victimRefId, attackerRefId, amount);
  return true;
}

bool CorvaleAttributeControl::RaiseHealthChanged(const HealthChange& change) {
  // The result tells the caller whether to drop the entry. Small changes stay and grow: -0.3 is
  // kept, and a second -0.3 makes it -0.6, which is sent.
  if (std::fabs(change.Amount) < 0.5f) return false;
  UObject* victim = PawnOf(change.VictimRefId);
  if (victim == nullptr) return true;
  UObject* attacker = change.AttackerRefId != 0 ? PawnOf(change.AttackerRefId) : nullptr;
  // The event belongs to the attacker's pawn, or to the victim's when there is no attacker.
  if (notify_) notify_(victim, attacker, change.Amount, attacker != nullptr ? attacker : victim);
  return true;
}

void* CorvaleAttributeControl::KsrResolveActor(std::uint32_t refId) {
  if (refId == 0) return nullptr;
  void* actor = Game::KsrActorByRefId(refId);
  if (actor != nullptr) {
    // Forgetting the id here means that it is warned about once more if it stops resolving later.
    unresolvedRefIds_.erase(refId);
    return actor;
  }
  if (unresolvedRefIds_.insert(refId).second) {
    Core::Log(Core::kLogWarning,
              "[CorvaleAttributeControl] refId 0x{:X} does not resolve to a KSR actor, skipping attributes.", refId);
  }
  return nullptr;
}

void CorvaleAttributeControl::KsrResurrect(void* actor, std::uint32_t refId) {
  Core::Log(Core::kLogDefault,
            "[CorvaleAttributeControl] refId 0x{:08X} is dead here but alive on the server, resurrecting it.", refId);
  Game::VCall<void>(actor, kResurrectSlot, false, true, true);
  // The pawn is looked up before posting, because actorsByRefId_ belongs to the KSR thread while
  // the posted job changes the movement entry elsewhere.
  UObject* pawn = PawnOf(Game::FormIdOf(actor));
  Contract::MovementControl* movement = &movement_;
  Core::UeJobQueue::Instance().Post([movement, pawn] {
    if (ActorControlEntry* entry = movement->FindEntry(pawn)) entry->Dead = 0;
  });
}

void CorvaleAttributeControl::KsrApplyWrites(void* actor, const WriteSnapshot& element) {
  for (std::uint8_t id : element.PendingIds) {
    const std::optional<PendingWrite>& write = element.Pending[id];
    if (!write) continue;
    if (write->HasBase) {
      // A base of zero or less gives no usable share, so the vital is skipped.
      if (write->Base <= 0) continue;
      const float localMax = id == kHealth ? MaxHealth(actor) : kGetBaseActorValue(actor, id);
      if (kGetBaseActorValue(actor, id) <= 0) {
        Core::Log(Core::kLogWarning, "[CorvaleAttributeControl] AV {} has no base on the actor, skipping vital.", id);
        continue;
      }
      // Local and replicated maximums may differ, so the share is carried over, not the number:
      // value 50 of base 200 is 0.25, which on a local maximum of 120 means 30; from a current 45
      // the delta is -15.
      const float ratio = std::clamp(write->Value / write->Base, 0.0f, 1.0f);
      const float delta = ratio * localMax - CurrentValue(actor, id);
      // Replicated writes stay queued and come here on every tick; the threshold stops rounding
      // differences from causing endless tiny changes.
      if (std::fabs(delta) >= 0.01f) Game::VCall<void>(actor, kModVitalSlot, id, delta, std::uint64_t{0}, false);
      continue;
    }
    const float current = CurrentValue(actor, id);
    if (write->Value == current) continue;
    const float delta = write->Value - current;
    if (write->FromApi) {
      // Moves the base by the gap to the current value: with 40 now and 55 wanted, the base rises
      // by 15.
      kModBaseActorValue(actor, id, delta);
      Core::Log(Core::kLogDefault,
                "[CorvaleAttributeControl] api base write on refId 0x{:08X}: AV {} {} -> {}, base moved by {}",
                element.RefId, ActorValueName(id), current, write->Value, delta);
    } else {
      Game::VCall<void>(actor, kModActorValueSlot, id, delta, std::uint64_t{0});
    }
  }
}

void CorvaleAttributeControl::KsrTick() {
  if (Core::g_GameBase == 0) return;
  void* player = KsrPlayerCharacter();
  {
    std::lock_guard lock(mutex_);
    playerHealthBonus_ = player != nullptr ? PlayerBonus(player) : 0.0f;
    // The snapshot keeps its elements between ticks, so their id lists can reuse memory. The lock
    // is held only for this copy, not for the game calls that follow.
    writeSnapshot_.resize(actors_.size());
    actorsByRefId_.clear();
    std::size_t i = 0;
    for (auto& [pawn, entry] : actors_) {
      WriteSnapshot& element = writeSnapshot_[i++];
      element.RefId = entry.RefId;
      element.PendingIds = entry.PendingIds;
      element.Pending = entry.Pending;
      // A pawn that isn't live still gets its key with a null value, so its reference goes on
      // counting as tracked.
      if (entry.RefId != 0) actorsByRefId_[entry.RefId] = IsLiveObject(pawn) ? pawn : nullptr;
    }
  }
  applyingWrites_ = true;
  for (const WriteSnapshot& element : writeSnapshot_) {
    if (element.PendingIds.empty()) continue;
    void* actor = KsrResolveActor(element.RefId);
    if (actor == nullptr) continue;
    const std::optional<PendingWrite>& health = element.Pending[kHealth];
    const bool vital = health && health->HasBase && health->Base > 0;
    if (vital && health->Value > 0 && actor != player && IsDead(actor)) {
      // The set makes this happen once: the actor may still count as dead on the next ticks, and
      // the id is dropped only when the condition above no longer holds.
      if (resurrectingRefIds_.insert(element.RefId).second) KsrResurrect(actor, element.RefId);
    } else {
      resurrectingRefIds_.erase(element.RefId);
    }
    // Opened for this one actor when its replicated health is zero or less, so that
    // AllowsLocalWrite lets the fatal change through; closed again before the next actor.
    allowLocalWrites_ = vital && health->Value <= 0;
    KsrApplyWrites(actor, element);
    // Applying zero health may not count as death by itself, so an actor still alive afterwards is
    // killed outright.
    if (allowLocalWrites_ && !IsDead(actor)) kKillActor(actor, 0);
    allowLocalWrites_ = false;
  }
  applyingWrites_ = false;
  // Runs before the lock is taken: mutex_ is not recursive, and a handler that asked this control
  // for a value would deadlock.
  std::erase_if(healthChanges_, [this](const HealthChange& change) { return RaiseHealthChanged(change); });
  std::lock_guard lock(mutex_);
  for (auto& pair : actors_) {
    auto& entry = pair.second;
    std::erase_if(entry.PendingIds, [&entry](std::uint8_t id) {
      // Replicated writes are kept and compared again on the next tick, until they are reset,
      // discarded or replaced; only slots marked FromApi are emptied here.
      if (!entry.Pending[id] || !entry.Pending[id]->FromApi) return false;
      entry.Pending[id].reset();
      return true;
    });
  }
}

}  // namespace Keel::Control
