/*
 * Brings the items, worn state and weapon poison of registered pawns to a wanted snapshot, or
 * reads them from the game into one. Game-thread calls store or fetch snapshots under lock_;
 * KsrTick takes the same lock, picks applying or reading for each entry and works on the KSR actor
 * behind its reference id. A snapshot that comes before its pawn is registered waits in buffered_.
 * Reaching a snapshot may take several ticks, and an API apply ends once a pass finds nothing left
 * to change. The scratch tables are shared between pawns and refilled in each pass.
 */
#include "client/controls/EquipmentControl.h"

#include <cstdlib>
#include <cstring>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;
using Core::kLogDefault;
using Core::Log;

constexpr std::size_t kActorProcessField = 0x138;
constexpr std::uint8_t kTypeNpc = 35;
constexpr std::uint8_t kTypeCreature = 36;
constexpr std::uint8_t kTypeLeveled = 43;
constexpr std::size_t kEquippedWeaponSlot = 64;

const Game::GameFn<void(void*, void*, std::int32_t, void*, bool, bool)> kEquip{Offsets::ActorEquipItem};
const Game::GameFn<bool(void*, void*, std::int32_t, void*, bool, bool, bool)> kUnequip{Offsets::ActorUnequipItem};
const Game::GameFn<void()> kPlayerInventoryChanged{Offsets::PlayerInventoryChanged};
const Game::GameFn<void(void*, void*, bool, bool, bool)> kCreatureChoose{Offsets::CreatureChooseWornItems};
const Game::GameFn<void(void*, void*, bool, bool, bool, bool)> kNpcChoose{Offsets::ActorAIFillEquipment};
const Game::GameFn<void*(void*)> kGetPoison{Offsets::InventoryEntryGetPoison};
const Game::GameFn<void(void*)> kClearPoison{Offsets::InventoryEntryClearPoison};
const Game::GameFn<void(void*, void*)> kApplyPoison{Offsets::InventoryEntryApplyPoison};
const Game::GameGlobal<void*> kPlayerCharacter{Offsets::PlayerCharacter};

// Per thread, so equips made on other threads are not affected. It is raised just around kEquip in
// KsrApplyEquipment and reported through EquipApplyDepth.
thread_local std::int32_t t_silentEquipDepth = 0;

// Key for tables that count by form alone: the fixed health and charge of -1 make all stacks of a
// form fall on one entry.
ItemStackKey FormKey(std::uint32_t formId) { return {formId, -1.0f, -1.0f}; }

void Unequip(void* actor, void* form, std::int32_t count) {
  kUnequip(actor, form, count, nullptr, false, false, false);
}

// Null when the actor has no process, so callers must test the result before they read the entry's
// form or poison.
void* EquippedWeaponEntry(void* actor) {
  void* process = Game::Read<void*>(actor, kActorProcessField);
  return process != nullptr ? Game::VCall<void*>(process, kEquippedWeaponSlot, 1) : nullptr;
}

// ServerSeeded counts as content even without items or poison: it tells a server that reports an
// empty inventory from a snapshot that carries nothing.
bool HasContent(const EquipmentSnapshot& snapshot) {
  return !snapshot.Items.empty() || snapshot.PoisonFormId != 0 || snapshot.ServerSeeded != 0;
}

// Adds to a row only when form, health, charge and worn state are all equal. Two lists of 1 with
// equal values give one row of 2; if one of them is worn, they give two rows of 1.
void Merge(std::vector<EquipmentItem>& items, const EquipmentItem& item) {
  for (EquipmentItem& existing : items) {
    if (existing.FormId == item.FormId && existing.Health == item.Health && existing.Charge == item.Charge &&
        existing.Worn == item.Worn) {
      existing.Count += item.Count;
      return;
    }
  }
  items.push_back(item);
}

}  // namespace

EquipmentControl::EquipmentControl(Brig::Unreal::FPropertyAccessor& properties, Contract::SpawnControl& spawns,
                                   Contract::ContainerControl& containers, Core::KsrThreadGate& gate)
    : properties_(properties), spawns_(spawns), containers_(containers) {
  // The members, jobs_ included, are initialised before this body runs, so a tick may come as soon
  // as the job is added. It finds pawns_ empty until a callback registers a pawn.
  gate.AddRecurring(jobs_.Job([](EquipmentControl& self) { self.KsrTick(); }));
  // The callbacks run on the game thread while the control lives (the root owns both).
  // The local player is the local player's own pawn, not any pawn that was attached rather than
  // spawned: another player's attached pawn must not take the player's inventory.
  spawns_.AddActorAddedCallback(ActorTypeId::MainCharacter, [this](UObject* actor, std::uint32_t refId, bool) {
    RegisterPawn(actor, refId, Hly::State::IsLocalPlayerPawn(actor));
  });
  spawns_.AddActorRemovedCallback(ActorTypeId::MainCharacter, [this](UObject* actor, std::uint32_t, bool) { UnregisterPawn(actor); });
  spawns_.AddActorAddedCallback(ActorTypeId::Npc,
                                [this](UObject* actor, std::uint32_t refId, bool) { RegisterPawn(actor, refId, false); });
  spawns_.AddActorRemovedCallback(ActorTypeId::Npc, [this](UObject* actor, std::uint32_t, bool) { UnregisterPawn(actor); });
}

EquipmentControl::~EquipmentControl() = default;

std::uint32_t EquipmentControl::EquipApplyDepth() {
  // Takes no lock: KsrTick holds the non-recursive lock_ while it calls kEquip, so locking here
  // from inside that call would deadlock. A depth below zero is reported as 0 instead of wrapping
  // to a huge unsigned number.
  return t_silentEquipDepth > 0 ? static_cast<std::uint32_t>(t_silentEquipDepth) : 0;
}

// Forgets what this control did to the actor without undoing it in the game: worn items and poison
// stay, but later passes no longer treat them as the control's own.
void EquipmentControl::ResetApplied(PawnEquipment& entry) {
  entry.ManagedForms.clear();
  entry.ApiUnequipped.clear();
  entry.AppliedPoison = 0;
  entry.PoisonedWeapon = 0;
}

void EquipmentControl::StoreDesired(PawnEquipment& entry, const EquipmentSnapshot& snapshot, bool apiApply) {
  if (apiApply) {
    // Only an entry that has had no content yet can get a release, and only from a snapshot with
    // items or poison. The local player is seeded at registration, so the game is not asked to
    // choose the player's clothes.
    if (entry.Seeded == 0) {
      if (!snapshot.Items.empty() || snapshot.PoisonFormId != 0) entry.ReleasePending = 1;
      if (snapshot.Items.empty() && snapshot.PoisonFormId == 0 && snapshot.ServerSeeded == 1) {
        Log(kLogDefault, "[EQUIP] refId 0x{:08X} follows the server's empty inventory", entry.RefId);
      }
    }
    entry.Desired = snapshot;
    entry.ApiApply = 1;
  } else {
    entry.Desired = snapshot;
    entry.ApiApply = 0;
    // Mode 2 keeps the entry applying on every tick until ReadEquipment switches it to reading. An
    // API apply leaves Mode alone.
    entry.Mode = 2;
  }
  if (HasContent(snapshot)) entry.Seeded = 1;
}

void EquipmentControl::SetDesiredEquipment(UObject* pawn, const EquipmentSnapshot& snapshot, bool apiApply) {
  if (pawn == nullptr) return;
  // Stays 0 when the component or its property is not found, and 0 leaves the registered id
  // unchanged below.
  std::uint32_t refId = 0;
  UObject* component = properties_.GetObjectValue(pawn, HLY_W("KSRRefComponent"));
  if (component != nullptr && IsLiveObject(component)) {
    if (const void* value = properties_.GetValuePtr(component, HLY_W("FormIDInstance")); value != nullptr) {
      std::memcpy(&refId, value, sizeof refId);
    }
  }
  std::lock_guard lock(lock_);
  auto it = pawns_.find(pawn);
  if (it == pawns_.end()) {
    // A later snapshot for the same pawn replaces the waiting one, so registration installs the
    // newest.
    buffered_[pawn] = {snapshot, static_cast<std::uint8_t>(apiApply ? 1 : 0)};
    Log(kLogDefault, "[EQUIP] SetDesiredEquipment for unregistered actor 0x{:X}, buffered until registration",
        reinterpret_cast<std::uintptr_t>(pawn));
    return;
  }
  PawnEquipment& entry = it->second;
  // The pawn now stands for another reference. The bookkeeping described the old actor, so it is
  // dropped, and clearing Settled makes the first equips on the new actor silent again.
  if (refId != 0 && refId != entry.RefId) {
    Log(kLogDefault, "[EQUIP] pawn 0x{:X} re-paired refId 0x{:08X} -> 0x{:08X}", reinterpret_cast<std::uintptr_t>(pawn),
        entry.RefId, refId);
    entry.RefId = refId;
    ResetApplied(entry);
    entry.Settled = 0;
  }
  StoreDesired(entry, snapshot, apiApply);
}

void EquipmentControl::RegisterPawn(UObject* pawn, std::uint32_t refId, bool isLocalPlayer) {
  if (pawn == nullptr) {
    Log(kLogDefault, "[EQUIP] Attempted to add null actor.");
    return;
  }
  std::lock_guard lock(lock_);
  // Registering a pawn twice keeps the existing entry with its id, flags and progress; a waiting
  // snapshot is still installed.
  auto [it, created] = pawns_.try_emplace(pawn);
  PawnEquipment& entry = it->second;
  if (created) {
    entry.Pawn = PinnedObject(pawn);
    entry.RefId = refId;
    entry.IsLocalPlayer = entry.Seeded = isLocalPlayer ? 1 : 0;
  }
  auto buffered = buffered_.find(pawn);
  if (buffered == buffered_.end()) return;
  StoreDesired(entry, buffered->second.Desired, buffered->second.ApiApply != 0);
  buffered_.erase(buffered);
  Log(kLogDefault, "[EQUIP] Installed buffered desired equipment for actor 0x{:X}", reinterpret_cast<std::uintptr_t>(pawn));
}

void EquipmentControl::UnregisterPawn(UObject* pawn) {
  if (pawn == nullptr) return;
  std::lock_guard lock(lock_);
  pawns_.erase(pawn);
  // A snapshot still waiting goes too, so a later object at the same address cannot inherit it.
  buffered_.erase(pawn);
}

bool EquipmentControl::IsEquipmentSeeded(UObject* pawn) {
  std::lock_guard lock(lock_);
  auto it = pawns_.find(pawn);
  // An unregistered pawn counts as seeded, so false means a known pawn that has not received any
  // content yet.
  return it == pawns_.end() || it->second.Seeded != 0;
}

void EquipmentControl::ReadEquipment(UObject* pawn, EquipmentSnapshot& out) {
  std::lock_guard lock(lock_);
  auto it = pawns_.find(pawn);
  if (it == pawns_.end()) {
    out = {};
    return;
  }
  PawnEquipment& entry = it->second;
  // During an API apply the game may hold a half-reached state, so the wanted list is returned in
  // its place.
  if (entry.ApiApply != 0) {
    out = entry.Desired;
    return;
  }
  // Switching to reading drops the wanted list and the bookkeeping. The game itself is read on a
  // later KSR tick, so this call returns whatever Read held before, which is empty for a fresh
  // entry.
  if (entry.Mode != 1) {
    entry.Mode = 1;
    entry.Desired = {};
    ResetApplied(entry);
  }
  out = entry.Read;
}

void EquipmentControl::KsrTick() {
  // Held for the whole pass, so no entry can be erased or changed under it; game-thread calls that
  // need the lock wait until the pass ends.
  std::lock_guard lock(lock_);
  for (auto& [pawn, entry] : pawns_) {
    // An API apply goes first even on an entry in reading mode, and reading resumes once ApiApply
    // is cleared.
    if (entry.ApiApply != 0 || entry.Mode == 2) {
      KsrApplyEquipment(entry);
    } else if (entry.Mode == 1) {
      KsrReadEquipment(entry);
    }
  }
}

void* EquipmentControl::KsrResolveActor(PawnEquipment& entry) {
  if (entry.IsLocalPlayer != 0) return *kPlayerCharacter;
  void* actor = Game::KsrActorByRefId(entry.RefId);
  if (actor == nullptr) {
    // Logged once per outage: a successful lookup clears the flag, so a reference that is lost
    // again later is logged again.
    if (entry.CannotResolveLogged == 0) {
      Log(kLogDefault, "[EQUIP] cannot resolve KSR actor for refId 0x{:08X}", entry.RefId);
      entry.CannotResolveLogged = 1;
    }
    return nullptr;
  }
  entry.CannotResolveLogged = 0;
  return actor;
}

void EquipmentControl::KsrApplyEquipment(PawnEquipment& entry) {
  void* actor = KsrResolveActor(entry);
  if (actor == nullptr) return;
  if (Game::Read<void*>(actor, kActorProcessField) == nullptr) {
    if (entry.NoProcessLogged == 0) {
      Log(kLogDefault, "[EQUIP] refId 0x{:08X} has no process yet, deferring equip", entry.RefId);
      entry.NoProcessLogged = 1;
    }
    return;
  }
  entry.NoProcessLogged = 0;

  // These tables still hold the previous pawn's items; without clearing, two actors' inventories
  // would be mixed.
  scratch_.Present.Clear();
  scratch_.Desired.Clear();
  wornDesired_.Clear();
  unequippedThisPass_.Clear();
  for (const EquipmentItem& item : entry.Desired.Items) {
    if (item.FormId != 0 && item.Worn != 0) wornDesired_[FormKey(item.FormId)] += item.Count;
  }
  KsrCollectPresentStacks(actor, scratch_);
  for (const EquipmentItem& item : entry.Desired.Items) {
    // Worn and unworn rows of the same form, health and charge add up to one stack: 1 worn and 3
    // carried want 4. How many to wear is kept apart in wornDesired_.
    if (item.FormId != 0) scratch_.Desired[{item.FormId, item.Health, item.Charge}] += item.Count;
  }

  // Passed by reference and compared with kPawnBudget further down: a pass that ends with 29 of 32
  // left did item work, so it cannot count as converged or settled.
  std::int32_t budget = kPawnBudget;
  bool converged = KsrReconcileStacks(actor, scratch_, budget, [&](void* reference, void* form, const PresentStack& stack) {
    Unequip(reference, form, stack.WornCount);
    entry.ManagedForms.insert(Game::FormIdOrZero(form));
  });
  int changes = 0;

  // Wearing is decided per form, so stacks that differ in health or charge are summed: a worn
  // stack of 1 and an unworn stack of 4 give Count 5 and Worn 1.
  presentForms_.Clear();
  scratch_.Present.ForEach([&](const ItemStackKey& key, const PresentStack& stack) {
    FormTotals& totals = presentForms_[FormKey(key.FormId)];
    totals.Count += stack.Count;
    totals.Worn += stack.WornCount;
  });

  // The loop runs over a copy because it erases from ManagedForms as it goes. Managed forms that
  // are no longer wanted worn are taken off; those already off just lose their mark.
  formScratch_.assign(entry.ManagedForms.begin(), entry.ManagedForms.end());
  for (std::uint32_t formId : formScratch_) {
    if (wornDesired_.Contains(FormKey(formId))) continue;
    const FormTotals* totals = presentForms_.Find(FormKey(formId));
    if (totals != nullptr && totals->Worn > 0) {
      if (void* form = Game::LookupForm(formId); form != nullptr) {
        Unequip(actor, form, totals->Worn);
        // The census still shows the form as worn after this unequip; the mark keeps the API step
        // below from taking it off a second time.
        unequippedThisPass_[FormKey(formId)] = 1;
        ++changes;
        Log(kLogDefault, "[EQUIP] Unequipped 0x{:X}.", formId);
      }
    }
    entry.ManagedForms.erase(formId);
  }

  // An API apply also takes off items that the snapshot lists as carried but not worn. A form
  // counts as listed whatever the health or charge of its stack.
  if (entry.ApiApply != 0) {
    scratch_.Present.ForEach([&](const ItemStackKey& key, const PresentStack& stack) {
      if (stack.WornCount <= 0 || wornDesired_.Contains(FormKey(key.FormId)) ||
          unequippedThisPass_.Contains(FormKey(key.FormId))) {
        return;
      }
      bool desiredForm = false;
      scratch_.Desired.ForEach([&](const ItemStackKey& wanted, std::int32_t) { desiredForm |= wanted.FormId == key.FormId; });
      if (!desiredForm) return;
      void* form = Game::LookupForm(key.FormId);
      if (form == nullptr) {
        converged = false;
        return;
      }
      // One attempt per form until ResetApplied: if the game puts the item back on, the apply does
      // not fight it on each tick and can still converge.
      if (entry.ApiUnequipped.insert(key.FormId).second) {
        if (kUnequip(actor, form, stack.WornCount, nullptr, false, false, false)) ++changes;
      }
    });
  }

  wornDesired_.ForEach([&](const ItemStackKey& key, std::int32_t count) {
    if (entry.ManagedForms.count(key.FormId) != 0) return;
    const FormTotals* totals = presentForms_.Find(key);
    // A form the census lacks cannot be worn yet and is looked at again on a later tick; one
    // already worn is left as it is and does not become managed.
    if (totals == nullptr || totals->Worn > 0) return;
    void* form = Game::LookupForm(key.FormId);
    if (form == nullptr) {
      converged = false;
      return;
    }
    // Equips made before the first pass without changes run with the depth raised. It is lowered
    // straight after the call, so other equips on this thread are not hushed.
    const bool silent = entry.Settled == 0;
    if (silent) ++t_silentEquipDepth;
    kEquip(actor, form, count, nullptr, false, false);
    if (silent) --t_silentEquipDepth;
    entry.ManagedForms.insert(key.FormId);
    ++changes;
  });

  // Must follow the equips: the poison goes on the weapon the actor holds at this point.
  KsrApplyPoison(entry, actor);

  const bool spent = budget < kPawnBudget;
  if (spent || changes > 0) {
    if (entry.IsLocalPlayer != 0) kPlayerInventoryChanged();
    containers_.RequestInventoryRefresh();
  }
  // Release needs a pass that found everything in place. The pass that makes the last change does
  // not release; the next one does if it has nothing more to do.
  if (entry.ApiApply != 0 && converged && !spent && changes == 0) {
    Log(kLogDefault, "[EQUIP] Api apply converged for refId 0x{:08X}, releasing inventory back to the player.", entry.RefId);
    void* baseForm = Game::BaseFormOf(actor);
    // For an actor whose first content this was, the game now chooses what to wear from the new
    // items. Base forms of types other than 35 and 36 keep what they have on.
    if (entry.ReleasePending != 0 && baseForm != nullptr) {
      const auto type = Game::Read<std::uint8_t>(baseForm, 0x08);
      if (type == kTypeCreature) kCreatureChoose(baseForm, actor, true, true, true);
      if (type == kTypeNpc) kNpcChoose(baseForm, actor, true, true, false, true);
      Log(kLogDefault, "[EQUIP] refId 0x{:08X} picks what to wear from the server's items", Game::FormIdOrZero(actor));
    }
    entry.ReleasePending = 0;
    // ReadEquipment can return the applied list until a read pass replaces it. Desired is reset
    // explicitly because a moved-from snapshot has no guaranteed contents.
    entry.Read = std::move(entry.Desired);
    entry.Desired = {};
    ResetApplied(entry);
    entry.ApiApply = 0;
  }
  if (!spent && changes == 0 && entry.Settled == 0) entry.Settled = 1;
}

void EquipmentControl::KsrReadEquipment(PawnEquipment& entry) {
  void* actor = KsrResolveActor(entry);
  if (actor == nullptr) return;
  // Reached only with a resolved actor, so while the actor cannot be found the last snapshot stays
  // available.
  std::vector<EquipmentItem>& items = entry.Read.Items;
  items.clear();
  entry.Read.PoisonFormId = 0;
  entry.Read.ServerSeeded = 0;
  void* base = Game::KsrGetBaseContainer(actor);
  void* changes = Stacks::InventoryChangeNodes(actor);
  scratch_.Seen.Clear();
  for (void* node = changes; node != nullptr; node = Game::Read<void*>(node, 0x08)) {
    void* change = Game::Read<void*>(node, 0x00);
    void* form = change != nullptr ? Game::Read<void*>(change, 0x10) : nullptr;
    if (form == nullptr) continue;
    const std::uint32_t formId = Game::FormIdOrZero(form);
    // Marked even when no row results. With 1 in the base container and a change of -1 the total
    // is 0, and the mark stops the base walk below from adding that 1 back.
    scratch_.Seen[FormKey(formId)] = 1;
    std::int32_t listed = 0;
    for (void* l = Game::Read<void*>(change, 0x00); l != nullptr; l = Game::Read<void*>(l, 0x08)) {
      void* list = Game::Read<void*>(l, 0x00);
      if (list == nullptr) continue;
      const std::int16_t count = Stacks::ListCount(list);
      if (count <= 0) continue;
      Merge(items, {formId, count, static_cast<std::uint8_t>(Stacks::ListWorn(list) ? 1 : 0), Stacks::ListHealth(list),
                    Stacks::ListCharge(list)});
      listed += count;
    }
    const std::int32_t baseCount = base != nullptr ? std::abs(Game::KsrCountInBaseContainer(base, form)) : 0;
    // What the lists do not account for becomes a plain unworn row. Base 5, change -2 and one worn
    // list of 1 give a total of 3: a worn row of 1 and a plain row of 2.
    const std::int32_t total = baseCount + Game::Read<std::int32_t>(change, 0x08);
    if (total - listed != 0 && listed <= total) Merge(items, {formId, total - listed, 0, -1.0f, -1.0f});
  }
  if (base != nullptr) {
    for (void* node = Game::Read<void*>(base, 0x10); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
      void* item = Game::Read<void*>(node, 0x00);
      void* form = item != nullptr ? Game::Read<void*>(item, 0x08) : nullptr;
      if (form == nullptr || Game::Read<std::uint8_t>(form, 0x08) == kTypeLeveled) continue;
      // Marked at the first node of a form: the count is asked for by form, so a second node of
      // the same form must not add it again.
      std::uint8_t& seen = scratch_.Seen[FormKey(Game::FormIdOrZero(form))];
      if (seen != 0) continue;
      seen = 1;
      const std::int32_t count = Game::KsrCountInBaseContainer(base, form);
      if (count != 0) Merge(items, {Game::FormIdOrZero(form), std::abs(count), 0, -1.0f, -1.0f});
    }
  }
  if (void* weapon = EquippedWeaponEntry(actor); weapon != nullptr) {
    if (void* poison = kGetPoison(weapon); poison != nullptr) entry.Read.PoisonFormId = Game::FormIdOrZero(poison);
  }
}

void EquipmentControl::KsrApplyPoison(PawnEquipment& entry, void* actor) {
  const std::uint32_t wanted = entry.Desired.PoisonFormId;
  if (wanted == entry.AppliedPoison) return;
  // The old poison is looked up by weapon form in the inventory changes, not on the equipped
  // weapon, since the actor may have switched weapons in the meantime.
  if (entry.PoisonedWeapon != 0) {
    for (void* node = Stacks::InventoryChangeNodes(actor); node != nullptr; node = Game::Read<void*>(node, 0x08)) {
      void* change = Game::Read<void*>(node, 0x00);
      void* form = change != nullptr ? Game::Read<void*>(change, 0x10) : nullptr;
      if (form == nullptr || Game::Read<std::int32_t>(change, 0x08) <= 0 || Game::FormIdOrZero(form) != entry.PoisonedWeapon) {
        continue;
      }
      kClearPoison(change);
      break;
    }
    // Zeroed before the new poison is tried: if no weapon is held or the poison's form is not
    // found, a later pass tries again while the poison is still wanted.
    entry.AppliedPoison = 0;
    entry.PoisonedWeapon = 0;
  }
  if (wanted == 0) return;
  void* weapon = EquippedWeaponEntry(actor);
  void* weaponForm = weapon != nullptr ? Game::Read<void*>(weapon, 0x10) : nullptr;
  void* poison = weaponForm != nullptr ? Game::LookupForm(wanted) : nullptr;
  if (poison == nullptr) return;
  if (kGetPoison(weapon) != nullptr) kClearPoison(weapon);
  kApplyPoison(weapon, poison);
  entry.AppliedPoison = wanted;
  entry.PoisonedWeapon = Game::FormIdOrZero(weaponForm);
  Log(kLogDefault, "[POISON] refId 0x{:08X} weapon 0x{:08X} poisoned with 0x{:08X}", entry.RefId, entry.PoisonedWeapon, wanted);
}

}  // namespace Keel::Control
