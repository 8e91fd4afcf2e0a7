/*
 * Carries three kinds of per-entity state between components and game controls: identity, activity
 * and quiver. Each Update first requires a live actor, then gives RunStandardOrder the component's
 * API mask with one step towards the game and one back. The steps back write a field, and pass its
 * dirty bit along, only when the value read differs, so an unchanged game state marks nothing.
 * Identity is further limited to the local player's own entity and keeps a pending-read mark
 * between updates.
 */
#include "client/sync/IdentitySync.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Hly::ECS::Systems {

using Components::CharacterIdentityComponent;
using Components::PlayerActivityComponent;
using Components::QuiverComponent;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::UObject;

namespace {
template <class Component>
std::uint32_t IdentitySyncTypeId() {
  // The mapping policy is asked with 32-bit ids, so the registry's id is narrowed here once for
  // all three systems.
  return static_cast<std::uint32_t>(Registry::NativeComponentTypeId<Component>);
}
// The null test comes first, so the liveness check is never asked about a null pointer.
bool IdentitySyncLiveActor(UObject* actor) { return actor != nullptr && Keel::Control::IsLiveObject(actor); }
// Stores a truth value as 0 or 1 when it differs from the stored one.
template <class Mask>
void WriteTruthIfChanged(std::uint8_t& field, bool read, Mask& dirtyMask, unsigned bit) {
  // Compares truth values, not bytes: a stored 2 and a true reading count as equal and the field
  // keeps its 2. With a stored 0 the same reading writes 1.
  WriteIfChanged(field, static_cast<std::uint8_t>(read ? 1 : 0), (field != 0) != read, dirtyMask, bit);
}
}  // namespace

// --- character identity ---

CharacterIdentitySyncSystem::CharacterIdentitySyncSystem(Keel::Control::CharacterIdentityControl& identity,
                                                         MappingPolicySlot& policy, const SessionStateBlock& session)
    : NativeQuerySystem(this), control_(identity), policy_(policy), session_(session) {}

void CharacterIdentitySyncSystem::Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                         CharacterIdentityComponent* identity,
                                         Components::LocalCharacterIdentityComponent* local, EntityHandle) {
  UObject* actor = mapping->Actor;
  // The identity control takes no actor in its calls, so an entity of another player must not get
  // past this point; it would overwrite or receive the local player's identity.
  if (!IdentitySyncLiveActor(actor) || !IsLocalPlayerOwned(session_.ReadLocalPlayerId(), *metadata)) return;
  // The notice is kept in the component because the read below may not run in this update, or may
  // find no identity yet.
  if (control_.ConsumeIdentityChanged()) local->RereadPending = 1;
  RunStandardOrder(
      *policy_, IdentitySyncTypeId<CharacterIdentityComponent>(), actor, identity->_apiMask, SyncShape::Continuing,
      [&](ToGameFlavour) { ApplyToGame(*identity); },
      [&] {
        // The game is read only while the component has no race yet, or after the game changed it.
        if (identity->_race != 0 && local->RereadPending == 0) return;
        // A failed read leaves the mark set, so a later update tries again.
        if (ReadFromGame(*identity)) local->RereadPending = 0;
      });
}

void CharacterIdentitySyncSystem::ApplyToGame(const CharacterIdentityComponent& identity) {
  // Race 0 stands for an identity that is not filled in yet; pushing it would send empty values to
  // the game.
  if (identity._race == 0) return;
  Keel::Control::CharacterIdentity wanted;
  // The name is taken with its byte count, as the payload need not end in a zero.
  wanted.Name.assign(reinterpret_cast<const char*>(identity._name.payload), identity._name.byteCount());
  wanted.Race = identity._race;
  wanted.IsFemale = identity._isFemale != 0;
  wanted.Class = identity._class;
  wanted.Birthsign = identity._birthsign;
  control_.SetDesiredIdentity(wanted);
}

bool CharacterIdentitySyncSystem::ReadFromGame(CharacterIdentityComponent& identity) {
  const std::optional<Keel::Control::CharacterIdentity> read = control_.GetIdentity();
  // Without an identity from the control no field is touched, and the caller learns that the read
  // is still owed.
  if (!read) return false;
  // UTF-8, cut to the payload; the rest of the payload stays zero so the whole value compares.
  NativeString256 name;
  // The shorter of the two sizes bounds both the stored length and the copy below, so a long name
  // cannot run past the payload.
  const std::size_t length = std::min(read->Name.size(), NativeString256::Capacity);
  name.length = static_cast<std::uint8_t>(length);
  name.form = NativeString256::Utf8;
  std::memcpy(name.payload, read->Name.data(), length);
  // The last argument is the field's bit in the dirty mask, 0 for the name up to 4 for the
  // birthsign. Changing a number would announce a different field.
  WriteIfChanged(identity._name, name, BytesDiffer(identity._name, name), identity._dirtyMask, 0);
  WriteIfChanged(identity._race, read->Race, identity._race != read->Race, identity._dirtyMask, 1);
  WriteTruthIfChanged(identity._isFemale, read->IsFemale, identity._dirtyMask, 2);
  WriteIfChanged(identity._class, read->Class, identity._class != read->Class, identity._dirtyMask, 3);
  WriteIfChanged(identity._birthsign, read->Birthsign, identity._birthsign != read->Birthsign, identity._dirtyMask, 4);
  return true;
}

// --- player activity ---

PlayerActivitySyncSystem::PlayerActivitySyncSystem(Keel::Control::ActivityControl& activity,
                                                   Keel::Control::Contract::CombatControl& combat,
                                                   MappingPolicySlot& policy)
    : NativeQuerySystem(this), activity_(activity), combat_(combat), policy_(policy) {}

void PlayerActivitySyncSystem::Update(MetadataComponent*, Components::MappingComponent* mapping,
                                      PlayerActivityComponent* activity, EntityHandle) {
  UObject* actor = mapping->Actor;
  if (!IdentitySyncLiveActor(actor)) return;
  // Only the detection flag travels towards the game. Combat and dialogue are just read from it,
  // so a value written to them from outside has no effect there.
  RunStandardOrder(
      *policy_, IdentitySyncTypeId<PlayerActivityComponent>(), actor, activity->_apiMask, SyncShape::Exclusive,
      [&](ToGameFlavour) { combat_.SetDetectedByOtherPlayer(actor, activity->_detectedByOtherPlayer != 0); },
      [&] {
        // One snapshot serves both fields, so combat and dialogue come from the same moment.
        const Keel::Control::Activity now = activity_.GetActivity();
        WriteTruthIfChanged(activity->_inCombat, now.InCombat, activity->_dirtyMask, 0);
        WriteTruthIfChanged(activity->_inDialogue, now.InDialogue, activity->_dirtyMask, 1);
        // Whether a pawn of another player sees the local player; the control's any-pawn flag is
        // built from this very field on the other side and would only echo it back.
        WriteTruthIfChanged(activity->_detectedByOtherPlayer, combat_.DetectedFlag(), activity->_dirtyMask, 2);
      });
}

// --- quiver ---

QuiverSyncSystem::QuiverSyncSystem(Keel::Control::Contract::BowControl& bow, MappingPolicySlot& policy)
    : NativeQuerySystem(this), bow_(bow), policy_(policy) {}

void QuiverSyncSystem::Update(MetadataComponent*, Components::MappingComponent* mapping, QuiverComponent* quiver,
                              EntityHandle) {
  UObject* actor = mapping->Actor;
  if (!IdentitySyncLiveActor(actor)) return;
  RunStandardOrder(
      *policy_, IdentitySyncTypeId<QuiverComponent>(), actor, quiver->_apiMask, SyncShape::Exclusive,
      [&](ToGameFlavour) {
        // Without a quiver the arrow count has no meaning, so it is not applied.
        if (quiver->_hasQuiver == 0) return;
        // Liveness is tested again at the moment of use; an actor that is gone by then is passed
        // as null.
        bow_.ApplyArrowCount(IdentitySyncLiveActor(actor) ? actor : nullptr, quiver->_arrowCount);
      },
      [&] {
        // Both fields come from one reading, so the count belongs to the quiver state stored with
        // it.
        const Keel::Control::BowState state = bow_.ReadState(actor);
        WriteTruthIfChanged(quiver->_hasQuiver, state.HasQuiver, quiver->_dirtyMask, 0);
        WriteIfChanged(quiver->_arrowCount, state.ArrowCount, quiver->_arrowCount != state.ArrowCount,
                       quiver->_dirtyMask, 1);
      });
}

}  // namespace Hly::ECS::Systems
