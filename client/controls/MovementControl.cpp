/*
 * Keeps one reference-counted entry per tracked pawn and drives it after each of the pawn's ticks.
 * Spawn callbacks add and remove entries; the callback set by Install runs OnPostTick, which moves
 * shared forced values into the entry's own parameters, applies them, reads the pawn back and
 * publishes its transform. In that order the published values already include this tick's writes.
 * A second map under a mutex carries the sneak state to KsrForcedSneaking, because entries_ has no
 * lock of its own.
 */
#include "client/controls/MovementControl.h"

#include <fmt/format.h>

#include <string>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;

namespace {

// Asks the object for its name only while it is live; a dead one is printed as its address, so its
// removal can still be logged.
std::string MvNameOf(UObject* actor) {
  if (actor != nullptr && IsLiveObject(actor)) return hly::U8(actor->GetFullName());
  return fmt::format("InvalidObject_{}", static_cast<const void*>(actor));
}

}  // namespace

MovementControl::MovementControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                                 Brig::Unreal::AnimationAccessor& animation, Contract::SpawnControl& spawns,
                                 HookControl& hooks, AnimationControl& animationControl, MagicControl& magic)
    : properties_(properties),
      functions_(functions),
      animation_(animation),
      spawns_(spawns),
      hooks_(hooks),
      animationControl_(animationControl),
      magic_(magic) {
  hookGroup_ = hooks_.CreateGroup();
  // Both types feed the same map, so a pawn reported under both is counted twice and needs two
  // removals.
  for (const ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::Npc}) {
    spawns_.AddActorAddedCallback(type, [this](UObject* actor, std::uint32_t refId, bool spawned) {
      AddActor(actor, refId, spawned);
    });
    spawns_.AddActorRemovedCallback(type, [this](UObject* actor, std::uint32_t, bool) { RemoveActor(actor); });
  }
}

MovementControl::~MovementControl() = default;

void MovementControl::Install() {
  // A second callback in the group would run each tick's work twice.
  if (installed_) return;
  installed_ = true;
  hooks_.AddCallback(hookGroup_, [this](UObject* actor) { OnPostTick(actor); });
  Log(kLogDefault, "[MOVE] MovementControl initialized.");
}

MovementControl::ActorControlEntry* MovementControl::Find(UObject* pawn) {
  const auto it = entries_.find(pawn);
  return it != entries_.end() ? it->second.get() : nullptr;
}

Keel::Control::ActorControlEntry* MovementControl::FindEntry(UObject* pawn) { return Find(pawn); }

void MovementControl::ClearForcedParams(UObject* pawn) {
  ActorControlEntry* entry = Find(pawn);
  if (entry == nullptr) return;
  entry->ClearForcedParams();
  // A policy copy the sync left would force the pawn again on its next tick.
  Keel::Control::ActorControlEntry& synced = *entry;
  synced.Location.HasForced = false;
  synced.Rotation.HasForced = false;
}

ByteLookup MovementControl::KsrForcedSneaking(UObject* pawn) {
  std::lock_guard lock(sneakMutex_);
  const auto it = sneak_.find(pawn);
  if (it == sneak_.end()) return {};
  // State 1 gives value 0 with the entry present, state 2 gives value 1; a pawn not in the map
  // gets the default lookup.
  return {static_cast<std::uint8_t>(it->second == 2 ? 1 : 0), true};
}

void MovementControl::PublishSneak(UObject* actor, std::uint8_t state) {
  std::lock_guard lock(sneakMutex_);
  if (state == 0) {
    sneak_.erase(actor);
  } else {
    sneak_[actor] = state;
  }
}

void MovementControl::AddActor(UObject* actor, std::uint32_t, bool spawned) {
  if (actor == nullptr) return Log(kLogError, "[MOVE] Attempted to add null actor.");
  hooks_.TrackActor(hookGroup_, actor);
  // The slot holds null until the entry is built below; a repeated add finds it filled and only
  // raises the count.
  auto [it, created] = entries_.try_emplace(actor);
  if (created) {
    it->second = std::make_unique<ActorControlEntry>(*this, actor);
    it->second->PublishSneak();
    // A pawn just spawned is not read yet; its first values come with its first tick.
    if (!spawned) it->second->RefreshParams();
  }
  ++it->second->refCount;
}

void MovementControl::RemoveActor(UObject* actor) {
  if (actor == nullptr) return Log(kLogError, "[MOVE] Attempted to remove null actor.");
  hooks_.UntrackActor(hookGroup_, actor);
  const auto it = entries_.find(actor);
  if (it == entries_.end()) {
    return Log(kLogError, "[MOVE] Attempted to remove target actor that was not registered: {}", MvNameOf(actor));
  }
  // Tests the count before lowering it: 2 becomes 1 and the entry stays, 1 falls through and the
  // entry goes.
  if (it->second->refCount-- > 1) return;
  entries_.erase(it);
  PublishSneak(actor, 0);
}

namespace {
// The transform sync writes the shared part of the entry (the contract's view); the pawn is moved
// and read through the entry's own parameters. A policy copy stays in the shared part, and so on
// the pawn every tick, while the policy asks for it; the sync takes it back the frame the policy
// stops, and the pawn is released on its next tick. An API copy is taken once and applied once.
template <typename Synced, typename Param, typename Convert>
void MvTakeSynced(Synced& synced, Param& param, Convert convert) {
  if (synced.HasForced && synced.Enabled) {
    param.Forced = convert(synced.Forced);
    param.ForceOnce = synced.ApplyOnce;
    if (synced.ApplyOnce) synced.HasForced = false;
  } else if (param.Forced && !param.ForceOnce) {
    // A pending one-time value is left alone here, as its shared flag is already down before it
    // has been applied.
    param.Forced.reset();
  }
}
void MvTakeSyncedTransform(Keel::Control::ActorControlEntry& synced, MovementControl::ActorControlEntry& entry) {
  MvTakeSynced(synced.Location, entry.Location,
               [](const Keel::Control::ActorVector& v) { return EngineVector{v.X, v.Y, v.Z}; });
  MvTakeSynced(synced.Rotation, entry.Rotation,
               [](const Keel::Control::ActorRotator& r) { return EngineRotator{r.Pitch, r.Yaw, r.Roll}; });
}
void MvPublishSyncedTransform(const MovementControl::ActorControlEntry& entry, Keel::Control::ActorControlEntry& synced) {
  // Without a current value the old numbers stay in place, and only the flag tells readers to
  // ignore them.
  synced.Location.HasCurrent = entry.Location.Current.has_value();
  if (entry.Location.Current) synced.Location.Current = {entry.Location.Current->X, entry.Location.Current->Y, entry.Location.Current->Z};
  synced.Rotation.HasCurrent = entry.Rotation.Current.has_value();
  if (entry.Rotation.Current) {
    synced.Rotation.Current = {entry.Rotation.Current->Pitch, entry.Rotation.Current->Yaw, entry.Rotation.Current->Roll};
  }
}
}  // namespace

void MovementControl::OnPostTick(UObject* actor) {
  ActorControlEntry* entry = Find(actor);
  if (entry == nullptr) return Log(kLogError, "[MOVE] Received tick for actor with no entry: {}", MvNameOf(actor));
  // Viewed as the base type, because the entry's own Location and Rotation hide the shared ones of
  // the same name.
  Keel::Control::ActorControlEntry& synced = *entry;
  MvTakeSyncedTransform(synced, *entry);
  entry->ApplyForcedParams();
  entry->RefreshParams();
  MvPublishSyncedTransform(*entry, synced);
}

}  // namespace Keel::Control
