/*
 * Trades values with the movement control's entry for an actor instead of moving the actor
 * directly. Values for the game are placed in the entry as forced location and rotation, and the
 * game's own place is read from the entry's current values. UpdateEntity settles the direction
 * towards the game first and only then considers copying back, so a pending API write is not
 * overwritten by the actor's old place. The mapping policy is asked anew for each entity on each
 * update.
 */
#include "client/sync/TransformSyncSystem.h"

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/managed/SyncFormat.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

using Components::TransformComponent;
using RC::Unreal::UObject;

namespace {
// The range spans 2097152 units, which 24 bits divide into steps of about 0.125 unit. These
// figures decide which moves count as a change, so they have to agree with the wire form of a
// position.
constexpr float kPositionRange = 1048576.0f;
constexpr int kPositionBits = 24;
}  // namespace

TransformSyncSystem::TransformSyncSystem(Keel::Control::Contract::MovementControl& movement, MappingPolicySlot& policy)
    : NativeQuerySystem(this), movement_(movement), policy_(policy) {}

void TransformSyncSystem::Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                 Components::LocalInterpolationComponent<TransformComponent>* interpolation,
                                 TransformComponent* transform, EntityHandle) {
  UpdateEntity(metadata, mapping, interpolation, transform);
}

void TransformSyncSystem::UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                       Components::LocalInterpolationComponent<TransformComponent>* interpolation,
                                       TransformComponent* transform) {
  UObject* actor = mapping->Actor;
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  Keel::Control::ActorControlEntry* entry = movement_.FindEntry(actor);
  if (entry == nullptr) {
    Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] playerId={} has no ActorControlEntry, skipping.",
                    PlayerIdText{metadata->Owner});
    return;
  }
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<TransformComponent>);
  const MappingPolicy& policy = *policy_;
  const bool toGame = policy.ShouldEcsCopyToGame(typeId, actor);
  const TransformComponent& current = interpolation->Current;
  bool fromApi = false;
  // An API write is taken up only where the policy is not already driving the actor; otherwise its
  // mask stays set. The values come from the interpolated component, not from transform.
  if (!toGame && policy.CanSetFromApi(typeId, actor) && transform->_apiMask != 0) {
    fromApi = true;
    Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] api transform applied to {} location=({:.0f},{:.0f},{:.0f})",
                    hly::U8(actor->GetName()), current.Position[0], current.Position[1], current.Position[2]);
  }
  if (toGame || fromApi) {
    // A policy copy stays forced; an API copy is applied once.
    entry->Location.Forced = {current.Position[0], current.Position[1], current.Position[2]};
    entry->Location.HasForced = true;
    entry->Location.ApplyOnce = !toGame;
    // Only yaw is synchronised, so the other two angles are forced to zero.
    entry->Rotation.Forced = {0.0, current.Rotation, 0.0};
    entry->Rotation.HasForced = true;
    entry->Rotation.ApplyOnce = !toGame;
    // Clearing the mask makes the write a single one; left set, it would teleport the actor again
    // on the next update.
    if (fromApi) transform->_apiMask = 0;
  } else {
    // The policy no longer asks: its copy is taken back (an API copy not yet applied stays).
    if (!entry->Location.ApplyOnce) entry->Location.HasForced = false;
    if (!entry->Rotation.ApplyOnce) entry->Rotation.HasForced = false;
  }
  // The mask can still be set here when the policy drove the actor, since the branch above
  // consumes it otherwise. The API value then still waits, and the game's place must not replace
  // it.
  if (policy.CanSetFromApi(typeId, actor) && transform->_apiMask != 0) return;
  if (!policy.ShouldGameCopyToEcs(typeId, actor)) return;
  const Keel::Control::ActorVector at =
      entry->Location.Enabled && entry->Location.HasCurrent ? entry->Location.Current : Keel::Control::ActorVector{};
  const Keel::Control::ActorRotator turn =
      entry->Rotation.Enabled && entry->Rotation.HasCurrent ? entry->Rotation.Current : Keel::Control::ActorRotator{};
  const float location[3] = {static_cast<float>(at.X), static_cast<float>(at.Y), static_cast<float>(at.Z)};
  const float yaw = static_cast<float>(turn.Yaw);
  // The three coordinates are tested and copied together, so a change in one refreshes all of
  // them. Dirty bit 0 stands for the position and bit 1 for the yaw.
  if (QuantizedVectorChanged(transform->Position, location, 3, -kPositionRange, kPositionRange, kPositionBits)) {
    for (int i = 0; i < 3; ++i) transform->Position[i] = location[i];
    MarkDirty(transform->_dirtyMask, 0);
  }
  WriteIfChanged(transform->Rotation, yaw, AngleChanged(transform->Rotation, yaw), transform->_dirtyMask, 1);
}

}  // namespace Hly::ECS::Systems
