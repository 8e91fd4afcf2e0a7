/*
 * Carries character animation between the ECS components and the movement entry of a mapped actor.
 * UpdateEntity asks the mapping policy for the direction, then runs CopyAnimationToGame,
 * CopyAnimationToData, or one after the other. Towards the game, values are forced on entry
 * parameters: plain ones on each call, while tags and values that need a name or object lookup
 * wait for their dirty bit. Towards the data, a field is written and its bit marked only where the
 * game's value differs. Both directions share one numbering of dirty bits, so a bit changed on one
 * side has to change on the other. Short-lived actions also travel as numbered samples, so that a
 * change between two updates is not lost.
 */
#include "client/sync/AnimationSyncSystem.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "client/core/Log.h"
#include "client/ecs/NativeText.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/managed/SyncFormat.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

using Components::AnimationMovementComponent;
using Components::AnimationStateComponent;
using Components::SequencedSample;
using Keel::Control::EngineRotator;
using Keel::Control::EngineVector;
using Keel::Control::MovementControl;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::FName;
using RC::Unreal::UObject;

namespace {

// A parameter's value as the game last showed it; the zero value when it is off or holds none.
template <class P>
auto AnimGameValue(const P& param) {
  using T = typename std::decay_t<decltype(param.Current)>::value_type;
  // A parameter that is off is read as zero, not skipped: if the component still holds 1.5, the
  // caller compares it with 0 and writes the 0.
  return param.Valid && param.Current ? *param.Current : T{};
}

template <class P, class V>
void AnimForce(P& param, const V& value, bool api) {
  // Replaces whatever was forced before, and the flag with it, so a value forced by the data after
  // one from the API also resets ForceOnce to false.
  param.Forced = value;
  param.ForceOnce = api;
}

// A text's payload read as UTF-16 (length byte / 2 characters).
RC::StringType AnimUtf16(const NativeString256& text) {
  // The length counts bytes and a UTF-16 unit takes two, so a length of 8 gives four characters.
  // This suits only texts stored wide, such as the gait and the layer class names; asset paths are
  // stored narrow and go through AnimUtf8.
  RC::StringType wide(text.length / 2, HLY_W('\0'));
  std::memcpy(wide.data(), text.payload, wide.size() * sizeof(RC::CharType));
  return wide;
}
std::string AnimUtf8(const NativeString256& text) {
  // Built from pointer and byte count, so the payload needs no terminating zero.
  return std::string(reinterpret_cast<const char*>(text.payload), text.byteCount());
}
NativeString256 AnimWideText(const RC::StringType& text) { return Hly::ECS::WideNativeString256(text); }

// The comparison is by bytes, so both texts must be in the same encoding; the same characters
// stored narrow and wide would count as different.
bool AnimTextsDiffer(const NativeString256& a, const NativeString256& b) { return BytesDiffer(a, b); }

// Starts the receiver at the list's newest sample the first time it sees one, then offers them all.
void AnimSamplesToGame(const NativeList<SequencedSample>& list, Keel::Control::SequencedSampleQueue& queue) {
  const std::int32_t count = list.Count();
  // An empty list leaves the queue unstarted, so the starting point is taken from the first real
  // sample and not from a made-up number.
  if (count > 0 && !queue.Started()) queue.Start(list[count - 1].Seq);
  // The whole list is offered on every call, oldest first, so a sample comes by repeatedly while
  // it stays in the list. Its Seq goes along with the value to tell it from the others.
  for (std::int32_t i = 0; i < count; ++i) queue.Offer(list[i].Seq, list[i].Value);
}

// Appends the next sample, keeping at most eight.
template <class Mask>
void AnimAppendSample(NativeList<SequencedSample>& list, std::uint8_t value, Mask& dirty, unsigned bit) {
  const std::int32_t count = list.Count();
  // The number follows the last sample's and wraps in a byte: 254 is followed by 255, then 0. It
  // must be read before the removal below, because count is the length from before it.
  const std::uint8_t seq = count == 0 ? 0 : static_cast<std::uint8_t>(list[count - 1].Seq + 1);
  // With eight samples stored the oldest goes first, leaving seven, and the new one makes eight
  // again.
  if (count > 7) list.RemoveAt(0);
  list.Add(SequencedSample{seq, value});
  MarkDirty(dirty, bit);
}

template <class Mask, class T>
void AnimDiffers(T& field, const T& read, Mask& dirty, unsigned bit) {
  // Uses exact inequality, which fits flags, bytes and whole numbers. Floats go through the
  // tolerant comparisons in CopyAnimationToData instead.
  WriteIfChanged(field, read, field != read, dirty, bit);
}

EngineVector AnimVector(const Components::Vector3f& v) { return {v.X, v.Y, v.Z}; }
// Narrows to float before any comparison, so the value tested for a change is the very value that
// is then stored.
void AnimToFloats(const EngineVector& v, float* out) {
  out[0] = static_cast<float>(v.X);
  out[1] = static_cast<float>(v.Y);
  out[2] = static_cast<float>(v.Z);
}

bool AnimHasNewValue(const auto& param) {
  // A first value, with no Previous, counts as new; after that Current must differ from Previous.
  // Callers use this to do the costly name and text conversions only when the parameter moved, and
  // to leave the field alone when it is off.
  return param.Valid && param.Current && (!param.Previous || !(*param.Previous == *param.Current));
}

// The nine layer classes: the component's class name, the entry's param, the field's dirty bit.
struct AnimLayerClassRow {
  NativeString256 AnimationStateComponent::*text;
  AnimationSyncSystem::Entry::LayerParam<UObject*> AnimationSyncSystem::Entry::*param;
  unsigned bit;
};
using AnimEntry = AnimationSyncSystem::Entry;
// Both copy directions walk this table, so a row added here is synced both ways. The bit must
// belong to that text field alone, since CopyAnimationToData marks it and CopyAnimationToGame
// tests it.
constexpr AnimLayerClassRow kAnimLayerClasses[] = {
      {&AnimationStateComponent::_spellCastAnimLayerClassName, &AnimEntry::SpellCastAnimLayerClass, 33},
      {&AnimationStateComponent::_blockAnimLayerClassName, &AnimEntry::BlockAnimLayerClass, 34},
      {&AnimationStateComponent::_recoilAnimLayerClassName, &AnimEntry::RecoilAnimLayerClass, 35},
      {&AnimationStateComponent::_staggerAnimLayerClassName, &AnimEntry::StaggerAnimLayerClass, 36},
      {&AnimationStateComponent::_dodgeAnimLayerClassName, &AnimEntry::DodgeAnimLayerClass, 37},
      {&AnimationStateComponent::_getUpAnimLayerClassName, &AnimEntry::GetUpAnimLayerClass, 38},
      {&AnimationStateComponent::_inAirAnimLayerClassName, &AnimEntry::InAirAnimLayerClass, 39},
      {&AnimationStateComponent::_torchAnimLayerClassName, &AnimEntry::TorchAnimLayerClass, 40},
      {&AnimationStateComponent::_shieldHandPoseAnimLayerClassName, &AnimEntry::ShieldHandPoseAnimLayerClass, 41}};

}  // namespace

// The three arguments are kept as references and must outlive the system.
AnimationSyncSystem::AnimationSyncSystem(Brig::Unreal::UClassCache& classes, Keel::Control::MovementControl& movement,
                                         MappingPolicySlot& policy)
    : NativeQuerySystem(this), classes_(classes), movement_(movement), policy_(policy) {
  // The scratch lists are created once with room for 8 and reused for each entity, which saves an
  // allocation per tag field and update.
  for (TagList& scratch : tagScratch_) scratch = TagList(8, Quenby::Native::LowLevel::AllocatorKind::Cpp);
}

AnimationSyncSystem::~AnimationSyncSystem() {
  for (TagList& scratch : tagScratch_) {
    // The lists are disposed by hand here, and the check passes over one that holds no storage.
    if (scratch.IsCreated()) scratch.Dispose();
  }
}

// Only unpacks the query: the last component and the entity handle are not used, so UpdateEntity
// can also be called without them.
void AnimationSyncSystem::Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                 Interpolation* interpolation, AnimationMovementComponent* movement,
                                 AnimationStateComponent* state, Components::LocalAnimationComponent*, EntityHandle) {
  UpdateEntity(metadata, mapping, interpolation, movement, state);
}

// Order matters here: data is applied to the game first, then pending API values are checked, and
// only then is the game read back into the components.
void AnimationSyncSystem::UpdateEntity(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                       Interpolation* interpolation, AnimationMovementComponent* movement,
                                       AnimationStateComponent* state) {
  UObject* actor = mapping->Actor;
  // The mapping can still hold an actor that has gone, so the pointer is tested before anything
  // looks it up.
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  Entry* entry = movement_.Find(actor);
  // Without an entry there are no parameters to force or read, so the entity is skipped for this
  // call and tried again on the next.
  if (entry == nullptr) {
    Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] netId={} has no ActorControlEntry, skipping.",
                    NetworkIdText{metadata->NetId.Id, metadata->NetId.Creator});
    return;
  }
  // The movement component's type stands for both components in the policy questions, so movement
  // and state always go the same way.
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<AnimationMovementComponent>);
  // When the data drives the actor this branch wins, and values set through the API go out with
  // the rest as lasting forces, not as one-time ones.
  if (policy_->ShouldEcsCopyToGame(typeId, actor)) {
    CopyAnimationToGame(*interpolation, *state, *entry, false);
  } else if (policy_->CanSetFromApi(typeId, actor) && movement->_apiMask != 0) {
    Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] api animation applied to {}",
                    hly::U8(Keel::Control::GetObjectNameOrNull(actor)));
    CopyAnimationToGame(*interpolation, *state, *entry, true);
    // Both masks are cleared together once the values are handed over; otherwise the next call
    // would force the same request again.
    movement->_apiMask = 0;
    state->_apiMask = 0;
  }
  // Stops only when the first branch ran while API values were still pending, because the second
  // branch has just cleared the mask. Reading the game back at this point would overwrite those
  // pending values.
  if (policy_->CanSetFromApi(typeId, actor) && movement->_apiMask != 0) return;
  if (policy_->ShouldGameCopyToEcs(typeId, actor)) CopyAnimationToData(*entry, *movement, *state);
}

// Each tag field passes its own scratch index, 0 to 5, matching the six lists in tagScratch_. A
// further tag field needs a larger array as well as a new index.
template <class TagParam>
void AnimationSyncSystem::TagsToData(TagParam& tags, TagList& field, int scratch, AnimationStateComponent& state,
                                     unsigned bit) {
  SyncTagFieldToData(tags, field, tagScratch_[scratch], state._dirtyMask, bit);
}

void AnimationSyncSystem::CopyAnimationToGame(const Interpolation& interpolation, const AnimationStateComponent& s,
                                              Entry& e, bool api) {
  // Movement is taken from the interpolated copy and not from the movement component itself, while
  // state values are used as they arrived.
  const AnimationMovementComponent& m = interpolation.Current;
  // The one is widened to 64 bits before the shift because the bit numbers go up to 47, past what
  // a 32-bit shift can reach.
  const auto dirty = [&s](unsigned bit) { return (s._dirtyMask & (std::uint64_t{1} << bit)) != 0; };
  AnimForce(e.CombatStance, s._inCombatStance, api);
  AnimForce(e.WeaponDrawn, s._weaponDrawn, api);
  AnimForce(e.AnimAction, s._currentAnimAction, api);
  // The samples back up the plain value above. If the action goes from 0 to 4 and back to 0
  // between two updates, the plain value shows 0 both times, but the list has gained a 4 and a 0.
  AnimSamplesToGame(s._animActionSamples, e.AnimActionQueue);
  AnimForce(e.CompWeaponDrawn, s._compWeaponDrawn, api);
  // Tag containers are converted only when their bit is set; otherwise the parameters keep what
  // was forced earlier. The parent tags are filled from the same field and have none of their own.
  if (dirty(10)) CopyTagContainerToGame(s._gameplayTags, e.GameplayTags, e.GameplayParentTags, api);
  if (dirty(11)) CopyTagContainerToGame(s._animTags, e.AnimTags, e.AnimParentTags, api);
  if (dirty(12)) CopyTagContainerToGame(s._lastAnimTags, e.LastAnimTags, e.LastAnimParentTags, api);
  AnimForce(e.StateFlags, s._characterStateFlags, api);
  AnimForce(e.WantsToRun, s._wantsToRun, api);
  AnimForce(e.UseControllerRotationYaw, s._useControllerRotationYaw, api);
  AnimForce(e.UseRotationSpeedCurve, s._useRotationSpeedCurve, api);
  // The component stores only the yaw, so pitch and roll are forced to zero. The rotation rate
  // below is treated the same way.
  AnimForce(e.ControlRotation, EngineRotator{0, m._controlRotation, 0}, api);
  // The axis is two-dimensional in the data, hence the zero for Z.
  AnimForce(e.DirectionalAxis, EngineVector{m._directionalAxis.X, m._directionalAxis.Y, 0}, api);
  AnimForce(e.DirectionalAxisLength, m._directionalAxisLength, api);
  AnimForce(e.ControlInputVector, AnimVector(m._controlInputVector), api);
  AnimForce(e.LastControlInputVector, AnimVector(m._lastControlInputVector), api);
  AnimForce(e.TurnInPlaceAngleThreshold, m._turnInPlaceAngleThreshold, api);
  AnimForce(e.ActorForwardPoseOffset, m._actorForwardPoseOffset, api);
  AnimForce(e.LookAtPoint, AnimVector(m._lookAtPoint), api);
  AnimForce(e.YawRotationDelta, m._yawRotationDelta, api);
  AnimForce(e.OrientRotationToMovement, s._orientRotationToMovement, api);
  AnimForce(e.UseControllerDesiredRotation, s._useControllerDesiredRotation, api);
  // FNAME_Add registers the name if the engine does not know it yet. The dirty test keeps this
  // text and name work out of calls where the gait did not change.
  if (dirty(15)) AnimForce(e.CurrentGait, FName(AnimUtf16(s._currentGait).c_str(), RC::Unreal::FNAME_Add), api);
  AnimForce(e.RotationRate, EngineRotator{0, m._rotationRate, 0}, api);
  AnimForce(e.AnalogInputModifier, m._analogInputModifier, api);
  AnimForce(e.Velocity, AnimVector(m._velocity), api);
  AnimForce(e.Acceleration, AnimVector(m._acceleration), api);
  AnimForce(e.IsMoving, s._isMoving, api);
  AnimForce(e.CanUseOrientationWarping, s._canUseOrientationWarping, api);
  AnimForce(e.IsStartCompleted, s._isStartCompleted, api);
  AnimForce(e.CanFootLock, s._canFootLock, api);
  AnimForce(e.CurrentOrientationAngle, m._currentOrientationAngle, api);
  AnimForce(e.StartPoseAlpha, m._startPoseAlpha, api);
  AnimForce(e.LeanPoseAlpha, m._leanPoseAlpha, api);
  AnimForce(e.LeanVertical, m._leanVertical, api);
  AnimForce(e.LeanHorizontal, m._leanHorizontal, api);
  AnimForce(e.UpperBodyAngle, m._upperBodyAngle, api);
  AnimForce(e.HorizontalSpeed, m._horizontalSpeed, api);
  AnimForce(e.VerticalSpeed, m._verticalSpeed, api);
  AnimForce(e.StrideScale, m._strideScale, api);
  AnimForce(e.ClampedAxis, m._clampedAxis, api);
  AnimForce(e.MinMaxForwardAngle, m._minMaxForwardAngle, api);
  AnimForce(e.MinMaxBackwardAngle, m._minMaxBackwardAngle, api);
  AnimForce(e.CombatLeanVertical, m._combatLeanVertical, api);
  AnimForce(e.CombatLeanHorizontal, m._combatLeanHorizontal, api);
  AnimForce(e.StrideDirection, AnimVector(m._strideDirection), api);
  AnimForce(e.StandingLocomotionPlayRate, m._standingLocomotionPlayRate, api);
  AnimForce(e.StandingLocomotionSpeed, m._standingLocomotionSpeed, api);
  AnimForce(e.SneakingLocomotionPlayRate, m._sneakingLocomotionPlayRate, api);
  AnimForce(e.SneakingLocomotionSpeed, m._sneakingLocomotionSpeed, api);
  if (dirty(20)) CopyTagContainerToGame(s._attackingTags, e.AttackingTags, e.AttackingParentTags, api);
  if (dirty(21)) CopyTagContainerToGame(s._blockingTags, e.BlockingTags, e.BlockingParentTags, api);
  if (dirty(22)) CopyTagContainerToGame(s._equipUnequipTags, e.EquipUnequipTags, e.EquipUnequipParentTags, api);
  AnimForce(e.AttackingRequest, s._attackingRequest, api);
  AnimForce(e.RecoilingRequest, s._recoilingRequest, api);
  AnimForce(e.DodgingRequest, s._dodgingRequest, api);
  AnimForce(e.AnimIsStaggered, s._animIsStaggered, api);
  AnimForce(e.CanExitBlock, s._canExitBlock, api);
  AnimForce(e.CanExitAttack, s._canExitAttack, api);
  AnimForce(e.IsUsingFullBody, s._isUsingFullBody, api);
  AnimForce(e.ForceExitEquip, s._forceExitEquip, api);
  for (const AnimLayerClassRow& layer : kAnimLayerClasses) {
    if (!dirty(layer.bit)) continue;
    const RC::StringType text = AnimUtf16(s.*layer.text);
    // An empty text means no class, and the null is forced like any other value, which clears the
    // layer. The name is a short class name, so the lookup goes through the class cache and not by
    // path.
    UObject* cls = text.empty() ? nullptr : classes_.Find(FName(text.c_str(), RC::Unreal::FNAME_Add));
    AnimForce(e.*layer.param, cls, api);
  }
  AnimForce(e.CastingRequest, s._castingRequest, api);
  AnimSamplesToGame(s._castingRequestSamples, e.CastingRequestQueue);
  // The four fields form one parameter, so a change in any of them forces the whole struct again,
  // built from the current value of each.
  if (dirty(3) || dirty(42) || dirty(43) || dirty(44)) {
    const std::string name = AnimUtf8(s._meleeSequenceName);
    UObject* sequence = name.empty() ? nullptr : Keel::Control::ObjectLookup::Find(hly::Utf8ToUtf16(name));
    // The two closing flags have no field in the component and are always passed as false.
    // CopyAnimationToData does not record power attacks in the first place.
    AnimForce(e.MeleeAttack,
              MovementControl::MeleeAttackData{s._hasMeleeWeapon, sequence, s._comboHitIndex, s._meleePlayRate, false, false},
              api);
  }
  // Offered after the attack data, so the sequence and rate of the same update are already on the
  // entry when the replay sample arrives.
  AnimSamplesToGame(s._meleeMontageSamples, e.MeleeReplayQueue);
  if (dirty(46) || dirty(47)) {
    const std::string name = AnimUtf8(s._montageName);
    // Unlike the melee sequence, an empty or unresolved montage name forces nothing, and the
    // parameter keeps its earlier value.
    if (UObject* montage = name.empty() ? nullptr : Keel::Control::ObjectLookup::Find(hly::Utf8ToUtf16(name))) {
      AnimForce(e.Montage, MovementControl::MontageData{montage, s._montagePosition}, api);
    }
  }
}

// Compares each parameter with its field and marks the bit of what changed: state fields in sd,
// movement fields in md. The two masks are numbered separately, so bit 1 is the action in one and
// the control rotation in the other.
void AnimationSyncSystem::CopyAnimationToData(Entry& e, AnimationMovementComponent& m, AnimationStateComponent& s) {
  std::uint64_t& sd = s._dirtyMask;
  std::uint64_t& md = m._dirtyMask;
  AnimDiffers(s._inCombatStance, AnimGameValue(e.CombatStance), sd, 0);
  AnimDiffers(s._weaponDrawn, AnimGameValue(e.WeaponDrawn), sd, 4);
  const std::uint8_t action = AnimGameValue(e.AnimAction);
  if (action != s._currentAnimAction) {
    // One sample is added per change, not per call. Storing the action right after is what ends
    // the difference; without it each call would append the same value and push older samples out.
    AnimAppendSample(s._animActionSamples, action, sd, 2);
    s._currentAnimAction = action;
    MarkDirty(sd, 1);
  }
  AnimDiffers(s._compWeaponDrawn, AnimGameValue(e.CompWeaponDrawn), sd, 5);
  TagsToData(e.GameplayTags, s._gameplayTags, 0, s, 10);
  TagsToData(e.AnimTags, s._animTags, 1, s, 11);
  TagsToData(e.LastAnimTags, s._lastAnimTags, 2, s, 12);
  AnimDiffers(s._characterStateFlags, AnimGameValue(e.StateFlags), sd, 6);
  AnimDiffers(s._wantsToRun, AnimGameValue(e.WantsToRun), sd, 7);
  AnimDiffers(s._useControllerRotationYaw, AnimGameValue(e.UseControllerRotationYaw), sd, 8);
  AnimDiffers(s._useRotationSpeedCurve, AnimGameValue(e.UseRotationSpeedCurve), sd, 9);

  // HalfChanged decides whether the difference counts, but the field receives the full float that
  // was read, so small drifts below the threshold add up against the last stored value.
  const auto half = [&md](float& field, float read, unsigned bit) {
    WriteIfChanged(field, read, HalfChanged(field, read), md, bit);
  };
  const auto halfVector = [&md](Components::Vector3f& field, const EngineVector& read, unsigned bit) {
    float value[3];
    AnimToFloats(read, value);
    // The field is read as three floats from X onwards, which relies on X, Y and Z lying next to
    // each other. One changed part is enough to store and mark the whole vector.
    if (!HalfVectorChanged(&field.X, value, 3)) return;
    field = {value[0], value[1], value[2]};
    MarkDirty(md, bit);
  };
  {
    const float yaw = static_cast<float>(AnimGameValue(e.ControlRotation).Yaw);
    // Angles have their own comparison, and only the yaw is kept; CopyAnimationToGame fills the
    // other two parts with zero.
    WriteIfChanged(m._controlRotation, yaw, AngleChanged(m._controlRotation, yaw), md, 1);
    const EngineVector axis = AnimGameValue(e.DirectionalAxis);
    const float read[2] = {static_cast<float>(axis.X), static_cast<float>(axis.Y)};
    // Only X and Y take part, so a change in the game's Z alone marks nothing.
    if (HalfVectorChanged(&m._directionalAxis.X, read, 2)) {
      m._directionalAxis = {read[0], read[1]};
      MarkDirty(md, 2);
    }
  }
  half(m._directionalAxisLength, AnimGameValue(e.DirectionalAxisLength), 3);
  halfVector(m._controlInputVector, AnimGameValue(e.ControlInputVector), 4);
  halfVector(m._lastControlInputVector, AnimGameValue(e.LastControlInputVector), 5);
  half(m._turnInPlaceAngleThreshold, AnimGameValue(e.TurnInPlaceAngleThreshold), 6);
  half(m._actorForwardPoseOffset, AnimGameValue(e.ActorForwardPoseOffset), 7);
  {
    float read[3];
    AnimToFloats(AnimGameValue(e.LookAtPoint), read);
    // The look-at point has its own comparison with the range -1048576 to 1048576, in place of the
    // one halfVector uses for the other vectors.
    if (QuantizedVectorChanged(&m._lookAtPoint.X, read, 3, -1048576.0f, 1048576.0f, 24)) {
      m._lookAtPoint = {read[0], read[1], read[2]};
      MarkDirty(md, 8);
    }
  }
  half(m._yawRotationDelta, AnimGameValue(e.YawRotationDelta), 9);
  AnimDiffers(s._orientRotationToMovement, AnimGameValue(e.OrientRotationToMovement), sd, 13);
  AnimDiffers(s._useControllerDesiredRotation, AnimGameValue(e.UseControllerDesiredRotation), sd, 14);
  // An off or unchanged gait is left alone, so the field keeps its last name, where most
  // parameters fall back to zero. This also avoids turning the name into text on every call.
  if (AnimHasNewValue(e.CurrentGait)) {
    const NativeString256 gait = AnimWideText(e.CurrentGait.Current->ToString());
    WriteIfChanged(s._currentGait, gait, AnimTextsDiffer(s._currentGait, gait), sd, 15);
  }
  half(m._rotationRate, static_cast<float>(AnimGameValue(e.RotationRate).Yaw), 10);
  half(m._analogInputModifier, AnimGameValue(e.AnalogInputModifier), 11);
  halfVector(m._velocity, AnimGameValue(e.Velocity), 12);
  halfVector(m._acceleration, AnimGameValue(e.Acceleration), 13);
  AnimDiffers(s._isMoving, AnimGameValue(e.IsMoving), sd, 16);
  AnimDiffers(s._canUseOrientationWarping, AnimGameValue(e.CanUseOrientationWarping), sd, 17);
  AnimDiffers(s._isStartCompleted, AnimGameValue(e.IsStartCompleted), sd, 18);
  AnimDiffers(s._canFootLock, AnimGameValue(e.CanFootLock), sd, 19);
  half(m._currentOrientationAngle, AnimGameValue(e.CurrentOrientationAngle), 14);
  {
    const float start = AnimGameValue(e.StartPoseAlpha);
    // The two pose alphas use the comparison for unit scalars instead of the half helper.
    WriteIfChanged(m._startPoseAlpha, start, UnitScalarChanged(m._startPoseAlpha, start), md, 15);
    const float lean = AnimGameValue(e.LeanPoseAlpha);
    WriteIfChanged(m._leanPoseAlpha, lean, UnitScalarChanged(m._leanPoseAlpha, lean), md, 16);
  }
  half(m._leanVertical, AnimGameValue(e.LeanVertical), 17);
  half(m._leanHorizontal, AnimGameValue(e.LeanHorizontal), 18);
  half(m._upperBodyAngle, AnimGameValue(e.UpperBodyAngle), 19);
  half(m._horizontalSpeed, AnimGameValue(e.HorizontalSpeed), 20);
  half(m._verticalSpeed, AnimGameValue(e.VerticalSpeed), 21);
  half(m._strideScale, AnimGameValue(e.StrideScale), 22);
  half(m._clampedAxis, AnimGameValue(e.ClampedAxis), 23);
  half(m._minMaxForwardAngle, AnimGameValue(e.MinMaxForwardAngle), 24);
  half(m._minMaxBackwardAngle, AnimGameValue(e.MinMaxBackwardAngle), 25);
  half(m._combatLeanVertical, AnimGameValue(e.CombatLeanVertical), 26);
  half(m._combatLeanHorizontal, AnimGameValue(e.CombatLeanHorizontal), 27);
  halfVector(m._strideDirection, AnimGameValue(e.StrideDirection), 28);
  half(m._standingLocomotionPlayRate, AnimGameValue(e.StandingLocomotionPlayRate), 29);
  half(m._standingLocomotionSpeed, AnimGameValue(e.StandingLocomotionSpeed), 30);
  half(m._sneakingLocomotionPlayRate, AnimGameValue(e.SneakingLocomotionPlayRate), 31);
  half(m._sneakingLocomotionSpeed, AnimGameValue(e.SneakingLocomotionSpeed), 32);
  TagsToData(e.AttackingTags, s._attackingTags, 3, s, 20);
  TagsToData(e.BlockingTags, s._blockingTags, 4, s, 21);
  TagsToData(e.EquipUnequipTags, s._equipUnequipTags, 5, s, 22);
  AnimDiffers(s._attackingRequest, AnimGameValue(e.AttackingRequest), sd, 23);
  const bool casting = AnimGameValue(e.CastingRequest);
  if (casting != s._castingRequest) {
    // Works like the action samples: a cast that starts and ends leaves a 1 and then a 0 in the
    // list, even if the plain flag is back to false by the time it is looked at.
    AnimAppendSample(s._castingRequestSamples, casting ? 1 : 0, sd, 25);
    s._castingRequest = casting;
    MarkDirty(sd, 24);
  }
  AnimDiffers(s._recoilingRequest, AnimGameValue(e.RecoilingRequest), sd, 26);
  AnimDiffers(s._dodgingRequest, AnimGameValue(e.DodgingRequest), sd, 27);
  AnimDiffers(s._animIsStaggered, AnimGameValue(e.AnimIsStaggered), sd, 28);
  AnimDiffers(s._canExitBlock, AnimGameValue(e.CanExitBlock), sd, 29);
  AnimDiffers(s._canExitAttack, AnimGameValue(e.CanExitAttack), sd, 30);
  AnimDiffers(s._isUsingFullBody, AnimGameValue(e.IsUsingFullBody), sd, 31);
  AnimDiffers(s._forceExitEquip, AnimGameValue(e.ForceExitEquip), sd, 32);
  for (const AnimLayerClassRow& layer : kAnimLayerClasses) {
    auto& param = e.*layer.param;
    if (!AnimHasNewValue(param)) continue;
    UObject* cls = *param.Current;
    // A null class becomes an empty text, which CopyAnimationToGame turns back into null, so
    // taking a layer away is synced too.
    const NativeString256 text = cls != nullptr ? AnimWideText(cls->GetName()) : NativeString256(std::string_view(), true);
    // Only the short name is stored, so the class is handed to the cache that CopyAnimationToGame
    // later searches by that name.
    if (cls != nullptr) classes_.Remember(cls);
    WriteIfChanged(s.*layer.text, text, AnimTextsDiffer(s.*layer.text, text), sd, layer.bit);
  }
  if (e.MeleeAttack.Valid && e.MeleeAttack.Current &&
      !(e.MeleeAttack.Previous && *e.MeleeAttack.Previous == *e.MeleeAttack.Current)) {
    const MovementControl::MeleeAttackData& v = *e.MeleeAttack.Current;
    // The weapon flag is updated for every new value, also when the hit itself is passed over by
    // the test below.
    AnimDiffers(s._hasMeleeWeapon, v.HasMeleeWeapon, sd, 42);
    // Only a real combo hit goes on. An index of 0, a missing sequence or a power attack leaves
    // the name, rate and index of the last hit in place.
    if (v.HasMeleeWeapon && v.ComboHitIndex != 0 && v.Sequence != nullptr && !v.PowerAttack) {
      const NativeString256 name = Hly::ECS::NarrowNativeString256(hly::U8(Keel::Control::GetObjectPathName(v.Sequence)));
      WriteIfChanged(s._meleeSequenceName, name, AnimTextsDiffer(s._meleeSequenceName, name), sd, 43);
      WriteIfChanged(s._meleePlayRate, v.PlayRate, PlainFloatChanged(s._meleePlayRate, v.PlayRate), sd, 44);
      AnimDiffers(s._comboHitIndex, v.ComboHitIndex, sd, 3);
      // Appended even when the fields above did not change. If the index goes 2, 0, 2, the 0 is
      // passed over and the fields stay as they were, yet the second 2 adds a sample with a new
      // number, so the repeated hit is still seen. Only the low byte is kept: 257 becomes 1.
      AnimAppendSample(s._meleeMontageSamples, static_cast<std::uint8_t>(v.ComboHitIndex & 0xFF), sd, 45);
      Keel::Core::Log(Keel::Core::kLogDefault, "[Mirror] CopyMeleeAttacksToData: Queued melee combo[{}]={} (rate={:.2f})",
                      s._comboHitIndex, hly::U8(Keel::Control::GetObjectNameOrNull(v.Sequence)), v.PlayRate);
    }
  }
  if (e.Montage.Valid && e.Montage.Current &&
      !(e.Montage.Previous && *e.Montage.Previous == *e.Montage.Current)) {
    const MovementControl::MontageData& v = *e.Montage.Current;
    const NativeString256 name = Hly::ECS::NarrowNativeString256(hly::U8(Keel::Control::GetObjectPathName(v.Montage)));
    WriteIfChanged(s._montageName, name, AnimTextsDiffer(s._montageName, name), sd, 46);
    // Name and position have separate bits, so a montage that only moves on marks 47 alone.
    // CopyAnimationToGame reacts to either bit and forces both values together.
    WriteIfChanged(s._montagePosition, v.Position, PlainFloatChanged(s._montagePosition, v.Position), sd, 47);
  }
}

}  // namespace Hly::ECS::Systems
