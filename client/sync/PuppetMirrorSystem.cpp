/*
 * Makes target actors follow one source actor by passing data through a private record per actor.
 * Update steps the sources through the sync systems, copies the current source's record into each
 * target's, steps the targets through the same systems and then clears the dirty masks. The copy
 * helpers write a field only when its change rule reports a difference, and that result decides
 * whether the field's dirty bit is set. Nothing runs until Start has been called and both a source
 * and a target are registered.
 */
#include "client/sync/PuppetMirrorSystem.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/sync/AnimationSyncSystem.h"
#include "client/sync/AppearanceSyncSystem.h"
#include "client/sync/AttributesSyncSystem.h"
#include "client/sync/EquipmentSyncSystem.h"
#include "client/sync/IdentitySync.h"
#include "client/sync/TransformSyncSystem.h"
#include "client/sync/VitalsSyncSystem.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::UObject;

namespace {

// Limit on each side of zero for quantized positions. The 2,097,152 units between the two limits,
// spread over 2^24 levels, put neighbouring levels about 0.125 units apart.
constexpr float kMirrorPositionRange = 1048576.0f;
constexpr int kMirrorPositionBits = 24;

// Engine vectors as the reflected functions return them (three doubles from engine 5.0 on).
struct MirrorVectorResult {
  // The reflected call writes its return value straight into this buffer, so the size has to
  // match: three doubles take 24 bytes, where three floats would offer only 12.
  double Values[3];
};

// Joins a copy helper's result to a dirty bit. An unchanged field leaves the mask alone, so a mark
// set earlier in the pass survives. Callers pass the bit as an index counted from 0, not as a
// ready-made mask value.
template <class Mask>
void MirrorMark(bool changed, Mask& mask, unsigned bit) noexcept {
  if (changed) MarkDirty(mask, bit);
}

// For fields where any difference in content counts, such as ids, flags, indices and fixed-size
// names. It needs nothing of T but assignment, since the comparison is left to BytesDiffer.
template <class T>
bool MirrorCopyBits(T& to, const T& from) noexcept {
  if (!BytesDiffer(to, from)) return false;
  to = from;
  return true;
}

// The vector is judged as a whole: one verdict covers all components, and on a change each is
// copied as the full float, without rounding. When no change is reported the target keeps its old
// value, so slow drift is measured against the value last taken and not against the previous pass.
bool MirrorCopyHalfVector(float* to, const float* from, int count) noexcept {
  if (!HalfVectorChanged(to, from, count)) return false;
  for (int i = 0; i < count; ++i) to[i] = from[i];
  return true;
}

// Works like the half-vector copy but judges by the position range and bit count above. The stored
// floats are again the unrounded source values; quantizing only decides whether to copy.
bool MirrorCopyQuantizedVector(float* to, const float* from, int count) noexcept {
  if (!QuantizedVectorChanged(to, from, count, -kMirrorPositionRange, kMirrorPositionRange, kMirrorPositionBits))
    return false;
  for (int i = 0; i < count; ++i) to[i] = from[i];
  return true;
}

bool MirrorCopyUnit(float& to, float from) noexcept {
  if (!UnitScalarChanged(to, from)) return false;
  to = from;
  return true;
}

// Emptied and refilled with the source's elements when the two are not equal.
template <class T>
bool MirrorCopyList(NativeList<T>& to, const NativeList<T>& from) {
  // Equal lists return before anything is touched, so an unchanged list is not refilled and earns
  // no dirty bit.
  if (to.Equals(from)) return false;
  to.TryCreate(AllocatorKind::Cpp);
  if (from.IsCreated()) {
    to.Assign(from);
  } else {
    // A source list that was never created counts as empty; there is nothing to assign from, so
    // the target is cleared instead.
    to.Clear();
  }
  return true;
}

template <class Dictionary>
bool MirrorCopyDictionary(Dictionary& to, const Dictionary& from) {
  if (to.Equals(from)) return false;
  to.Assign(from);
  return true;
}

template <class T>
void MirrorCreate(NativeList<T>& list) {
  list.TryCreate(AllocatorKind::Cpp);
}
// The IsCreated test lets this run on a container that was never made, as can happen when Make
// throws partway and the half-built record is destroyed.
template <class T>
void MirrorDispose(T& container) noexcept {
  if (container.IsCreated()) container.Dispose();
}

// The one place that names the nine lists of the animation state. Make creates and the destructor
// frees through it, so a list added to the component has to be added here to get both, and
// separately to MirrorCopyState to be copied.
template <class F>
void MirrorEachList(Components::AnimationStateComponent& s, F&& f) {
  f(s._animActionSamples);
  f(s._gameplayTags);
  f(s._animTags);
  f(s._lastAnimTags);
  f(s._attackingTags);
  f(s._blockingTags);
  f(s._equipUnequipTags);
  f(s._castingRequestSamples);
  f(s._meleeMontageSamples);
}

// The same arrangement for the nine dictionaries: six in the appearance and one each in effects,
// skills and social. The copy does not go through here, because each dictionary there needs its
// own dirty bit.
template <class F>
void MirrorEachDictionary(MirrorEntry& e, F&& f) {
  f(e.Appearance._faceMorph);
  f(e.Appearance._skinParam);
  f(e.Appearance._skinColor);
  f(e.Appearance._boneScaling);
  f(e.Appearance._faceMatOverride);
  f(e.Appearance._hairColor);
  f(e.Effects._attribute);
  f(e.Skills._attribute);
  f(e.Social._attribute);
}

// Copies the movement fields in dirty-bit order. The counter advances on every call, changed or
// not, so a field's bit is its position in this sequence: _actorRotation is 0, _velocity is 12 and
// _sneakingLocomotionSpeed is 32. Inserting, removing or moving a line shifts the bit of each
// field after it. That last bit is also why the mask must be wider than 32 bits.
void MirrorCopyMovement(const Components::AnimationMovementComponent& f, Components::AnimationMovementComponent& t) {
  std::uint64_t& m = t._dirtyMask;
  unsigned bit = 0;
  const auto half = [&](float& to, float from) { MirrorMark(Mirror::CopyHalf(to, from), m, bit++); };
  const auto halfVector = [&](Components::Vector3f& to, const Components::Vector3f& from) {
    MirrorMark(MirrorCopyHalfVector(&to.X, &from.X, 3), m, bit++);
  };
  MirrorMark(Mirror::CopyAngle(t._actorRotation, f._actorRotation), m, bit++);
  MirrorMark(Mirror::CopyAngle(t._controlRotation, f._controlRotation), m, bit++);
  // Passes the address of X and a count of 2, which relies on Y lying directly behind X. The pair
  // shares one bit.
  MirrorMark(MirrorCopyHalfVector(&t._directionalAxis.X, &f._directionalAxis.X, 2), m, bit++);
  half(t._directionalAxisLength, f._directionalAxisLength);
  halfVector(t._controlInputVector, f._controlInputVector);
  halfVector(t._lastControlInputVector, f._lastControlInputVector);
  half(t._turnInPlaceAngleThreshold, f._turnInPlaceAngleThreshold);
  half(t._actorForwardPoseOffset, f._actorForwardPoseOffset);
  // A point in the world and not a direction or speed, so it is judged by the position rule
  // instead of the half-float one.
  MirrorMark(MirrorCopyQuantizedVector(&t._lookAtPoint.X, &f._lookAtPoint.X, 3), m, bit++);
  half(t._yawRotationDelta, f._yawRotationDelta);
  half(t._rotationRate, f._rotationRate);
  half(t._analogInputModifier, f._analogInputModifier);
  halfVector(t._velocity, f._velocity);
  halfVector(t._acceleration, f._acceleration);
  half(t._currentOrientationAngle, f._currentOrientationAngle);
  MirrorMark(MirrorCopyUnit(t._startPoseAlpha, f._startPoseAlpha), m, bit++);
  MirrorMark(MirrorCopyUnit(t._leanPoseAlpha, f._leanPoseAlpha), m, bit++);
  half(t._leanVertical, f._leanVertical);
  half(t._leanHorizontal, f._leanHorizontal);
  half(t._upperBodyAngle, f._upperBodyAngle);
  half(t._horizontalSpeed, f._horizontalSpeed);
  half(t._verticalSpeed, f._verticalSpeed);
  half(t._strideScale, f._strideScale);
  half(t._clampedAxis, f._clampedAxis);
  half(t._minMaxForwardAngle, f._minMaxForwardAngle);
  half(t._minMaxBackwardAngle, f._minMaxBackwardAngle);
  half(t._combatLeanVertical, f._combatLeanVertical);
  half(t._combatLeanHorizontal, f._combatLeanHorizontal);
  halfVector(t._strideDirection, f._strideDirection);
  half(t._standingLocomotionPlayRate, f._standingLocomotionPlayRate);
  half(t._standingLocomotionSpeed, f._standingLocomotionSpeed);
  half(t._sneakingLocomotionPlayRate, f._sneakingLocomotionPlayRate);
  half(t._sneakingLocomotionSpeed, f._sneakingLocomotionSpeed);
}

// Uses the same positional numbering as the movement copy, here with bits 0 to 47: _inCombatStance
// is 0, _gameplayTags is 10 and _montagePosition is 47. Each list takes a single bit however many
// elements differ, because MirrorCopyList replaces its whole content.
void MirrorCopyState(const Components::AnimationStateComponent& f, Components::AnimationStateComponent& t) {
  std::uint64_t& m = t._dirtyMask;
  unsigned bit = 0;
  const auto truth = [&](bool& to, bool from) { MirrorMark(Mirror::CopyTruth(to, from), m, bit++); };
  const auto bits = [&](auto& to, const auto& from) { MirrorMark(MirrorCopyBits(to, from), m, bit++); };
  const auto list = [&](auto& to, const auto& from) { MirrorMark(MirrorCopyList(to, from), m, bit++); };
  truth(t._inCombatStance, f._inCombatStance);
  bits(t._currentAnimAction, f._currentAnimAction);
  list(t._animActionSamples, f._animActionSamples);
  bits(t._comboHitIndex, f._comboHitIndex);
  truth(t._weaponDrawn, f._weaponDrawn);
  truth(t._compWeaponDrawn, f._compWeaponDrawn);
  bits(t._characterStateFlags, f._characterStateFlags);
  truth(t._wantsToRun, f._wantsToRun);
  truth(t._useControllerRotationYaw, f._useControllerRotationYaw);
  truth(t._useRotationSpeedCurve, f._useRotationSpeedCurve);
  list(t._gameplayTags, f._gameplayTags);
  list(t._animTags, f._animTags);
  list(t._lastAnimTags, f._lastAnimTags);
  truth(t._orientRotationToMovement, f._orientRotationToMovement);
  truth(t._useControllerDesiredRotation, f._useControllerDesiredRotation);
  bits(t._currentGait, f._currentGait);
  truth(t._isMoving, f._isMoving);
  truth(t._canUseOrientationWarping, f._canUseOrientationWarping);
  truth(t._isStartCompleted, f._isStartCompleted);
  truth(t._canFootLock, f._canFootLock);
  list(t._attackingTags, f._attackingTags);
  list(t._blockingTags, f._blockingTags);
  list(t._equipUnequipTags, f._equipUnequipTags);
  truth(t._attackingRequest, f._attackingRequest);
  truth(t._castingRequest, f._castingRequest);
  list(t._castingRequestSamples, f._castingRequestSamples);
  truth(t._recoilingRequest, f._recoilingRequest);
  truth(t._dodgingRequest, f._dodgingRequest);
  truth(t._animIsStaggered, f._animIsStaggered);
  truth(t._canExitBlock, f._canExitBlock);
  truth(t._canExitAttack, f._canExitAttack);
  truth(t._isUsingFullBody, f._isUsingFullBody);
  truth(t._forceExitEquip, f._forceExitEquip);
  bits(t._spellCastAnimLayerClassName, f._spellCastAnimLayerClassName);
  bits(t._blockAnimLayerClassName, f._blockAnimLayerClassName);
  bits(t._recoilAnimLayerClassName, f._recoilAnimLayerClassName);
  bits(t._staggerAnimLayerClassName, f._staggerAnimLayerClassName);
  bits(t._dodgeAnimLayerClassName, f._dodgeAnimLayerClassName);
  bits(t._getUpAnimLayerClassName, f._getUpAnimLayerClassName);
  bits(t._inAirAnimLayerClassName, f._inAirAnimLayerClassName);
  bits(t._torchAnimLayerClassName, f._torchAnimLayerClassName);
  bits(t._shieldHandPoseAnimLayerClassName, f._shieldHandPoseAnimLayerClassName);
  truth(t._hasMeleeWeapon, f._hasMeleeWeapon);
  bits(t._meleeSequenceName, f._meleeSequenceName);
  // This float and _montagePosition go through the plain float rule, unlike the movement floats,
  // yet they still take their turn in the bit count.
  MirrorMark(Mirror::CopyPlain(t._meleePlayRate, f._meleePlayRate), m, bit++);
  list(t._meleeMontageSamples, f._meleeMontageSamples);
  bits(t._montageName, f._montageName);
  MirrorMark(Mirror::CopyPlain(t._montagePosition, f._montagePosition), m, bit++);
}

// Positional again, with 22 fields on bits 0 to 21, which fit the 32-bit mask. The plain fields
// fill bits 0 to 15 and the six dictionaries follow, from _faceMorph at 16 to _hairColor at 21.
void MirrorCopyAppearance(const Components::AppearanceComponent& f, Components::AppearanceComponent& t) {
  std::uint32_t& m = t._dirtyMask;
  unsigned bit = 0;
  const auto bits = [&](auto& to, const auto& from) { MirrorMark(MirrorCopyBits(to, from), m, bit++); };
  const auto dictionary = [&](auto& to, const auto& from) { MirrorMark(MirrorCopyDictionary(to, from), m, bit++); };
  bits(t._sex, f._sex);
  bits(t._racePath, f._racePath);
  bits(t._eyeMaterialPath, f._eyeMaterialPath);
  bits(t._faceMorphsSourcePath, f._faceMorphsSourcePath);
  bits(t._faceBaseMeshPath, f._faceBaseMeshPath);
  bits(t._skinParameterDefinitionsPath, f._skinParameterDefinitionsPath);
  bits(t._hairPath, f._hairPath);
  bits(t._eyebrowsPath, f._eyebrowsPath);
  bits(t._mustachePath, f._mustachePath);
  bits(t._beardPath, f._beardPath);
  bits(t._senescenceLevel, f._senescenceLevel);
  bits(t._customisationEyeMaterialIndex, f._customisationEyeMaterialIndex);
  bits(t._customisationHairIndex, f._customisationHairIndex);
  bits(t._customisationEyebrowsIndex, f._customisationEyebrowsIndex);
  bits(t._customisationMustacheIndex, f._customisationMustacheIndex);
  bits(t._customisationBeardIndex, f._customisationBeardIndex);
  dictionary(t._faceMorph, f._faceMorph);
  dictionary(t._skinParam, f._skinParam);
  dictionary(t._skinColor, f._skinColor);
  dictionary(t._boneScaling, f._boneScaling);
  dictionary(t._faceMatOverride, f._faceMatOverride);
  dictionary(t._hairColor, f._hairColor);
}

}  // namespace

namespace Mirror {

// Compares truth and not the byte: 1 against 2 is no change and leaves the target as it was, while
// 0 against 2 is a change and stores 1.
bool CopyTruth(std::uint8_t& to, std::uint8_t from) noexcept {
  if ((to != 0) == (from != 0)) return false;
  to = from != 0 ? 1 : 0;
  return true;
}

bool CopyTruth(bool& to, bool from) noexcept {
  if (to == from) return false;
  to = from;
  return true;
}

bool CopyPlain(float& to, float from) noexcept {
  if (!PlainFloatChanged(to, from)) return false;
  to = from;
  return true;
}

// HalfChanged only decides whether to copy. The value stored is the full source float, so later
// comparisons start from what the source really had.
bool CopyHalf(float& to, float from) noexcept {
  if (!HalfChanged(to, from)) return false;
  to = from;
  return true;
}

bool CopyAngle(float& to, float from) noexcept {
  if (!AngleChanged(to, from)) return false;
  to = from;
  return true;
}

}  // namespace Mirror

std::unique_ptr<MirrorEntry> MirrorEntry::Make(UObject* actor, const MetadataComponent& metadata) {
  // The empty parentheses matter: they zero the whole record before its members are built. Without
  // them plain fields such as dirty masks and pinned pointers would hold indeterminate values, and
  // the destructor reads those pointers.
  std::unique_ptr<MirrorEntry> entry(new MirrorEntry());
  entry->Metadata = metadata;
  entry->Mapping.Actor = actor;
  MirrorEachList(entry->AnimationState, [](auto& list) { MirrorCreate(list); });
  MirrorEachDictionary(*entry, [](auto& dictionary) { dictionary.TryCreate(AllocatorKind::Cpp); });
  MirrorCreate(entry->LocalEquipment.Items);
  return entry;
}

// Frees what Make created, walking the same two member lists, and then gives up the pins. The
// actor in Mapping is not owned by the record and is left alone.
MirrorEntry::~MirrorEntry() {
  MirrorEachList(AnimationState, [](auto& list) { MirrorDispose(list); });
  MirrorEachDictionary(*this, [](auto& dictionary) { MirrorDispose(dictionary); });
  MirrorDispose(LocalEquipment.Items);
  for (UObject** field : {&LocalAnimation.FirstPinned, &LocalAnimation.SecondPinned}) {
    UObject* pinned = *field;
    if (pinned == nullptr) continue;
    *field = nullptr;
    // The field was set to null before this call, so the record never points at an object whose
    // pin it has already given up.
    Keel::Control::UnpinObject(pinned);
  }
}

PuppetMirrorSystem::PuppetMirrorSystem(Keel::Control::Contract::SpawnControl& spawns,
                                       AppearanceSyncSystem& appearance, EquipmentSyncSystem& equipment,
                                       TransformSyncSystem& transform, AnimationSyncSystem& animation,
                                       AttributesSyncSystem& attributes, VitalsSyncSystem& vitals,
                                       QuiverSyncSystem& quiver, Brig::Unreal::UFunctionCaller& functions)
    : spawns_(spawns),
      appearance_(appearance),
      equipment_(equipment),
      transform_(transform),
      animation_(animation),
      attributes_(attributes),
      vitals_(vitals),
      quiver_(quiver),
      functions_(functions) {}

PuppetMirrorSystem::~PuppetMirrorSystem() = default;

// Fills the caller's struct and returns the same pointer. The lambda captures nothing, so it can
// serve as a plain function pointer, and the instance reaches it through Context. That is a bare
// pointer, so this system must outlive any use of the binding.
PuppetMirrorSystem::NativeBinding* PuppetMirrorSystem::GetNativeBinding(NativeBinding* out) {
  out->Context = this;
  out->Update = [](void* context) noexcept {
    // Only std::exception is caught inside; nothing else may unwind into the managed caller.
    try {
      static_cast<PuppetMirrorSystem*>(static_cast<NativeBaseSystem*>(context))->Update();
    } catch (...) {
      ReportCallbackException(kName, "Update", "unknown exception");
    }
  };
  return out;
}

// Only opens the first gate in Update. No method here closes it again, so after a Reset the mirror
// resumes once a source and a target are registered, without another Start.
void PuppetMirrorSystem::Start() {
  Keel::Core::Log(Keel::Core::kLogDefault, "[Mirror] Starting PuppetMirror...");
  active_ = true;
}

void PuppetMirrorSystem::Reset() {
  sourceActor_ = nullptr;
  Clear();
}

// Detaches the actors while the lists still name them, then drops the lists and records.
// sourceActor_ is left as it is, which Reset covers by clearing it first; with targets_ empty,
// Update returns early either way.
void PuppetMirrorSystem::Clear() {
  Keel::Core::Log(Keel::Core::kLogDefault, "[Mirror] Clearing actors from PuppetMirrorSystem...");
  for (UObject* actor : sources_) spawns_.DetachActor(actor);
  for (UObject* actor : targets_) spawns_.DetachActor(actor);
  sources_.clear();
  targets_.clear();
  entries_.clear();
}

// For an actor that already has a record the metadata passed in is ignored and the old record
// stays. The list entry is added regardless, so an actor registered twice is stepped twice in each
// pass. All sources are stepped, but only the one added last is copied to the targets.
void PuppetMirrorSystem::AddSource(UObject* actor, const MetadataComponent& metadata) {
  if (entries_.find(actor) == entries_.end()) entries_.emplace(actor, MirrorEntry::Make(actor, metadata));
  sources_.push_back(actor);
  sourceActor_ = actor;
}

void PuppetMirrorSystem::AddTarget(UObject* actor, const MetadataComponent& metadata) {
  if (entries_.find(actor) == entries_.end()) entries_.emplace(actor, MirrorEntry::Make(actor, metadata));
  targets_.push_back(actor);
}

MirrorEntry* PuppetMirrorSystem::FindEntry(UObject* actor) const {
  const auto it = entries_.find(actor);
  return it == entries_.end() ? nullptr : it->second.get();
}

// The strict counterpart of FindEntry for use inside a pass: a missing record throws, and Update
// catches and logs it.
MirrorEntry& PuppetMirrorSystem::At(UObject* actor) const {
  const auto it = entries_.find(actor);
  if (it == entries_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return *it->second;
}

// The order carries the data: the sources' records must be filled before the copy, and the dirty
// masks may be cleared only after the targets were stepped, or the marks set by the copy would be
// gone too early. An exception skips the remaining steps, including the clearing, so marks already
// set stay for the next pass.
void PuppetMirrorSystem::Update() {
  if (!active_ || sourceActor_ == nullptr || targets_.empty()) return;
  try {
    StepPass(sources_);
    CopyToTargets(sourceActor_, targets_);
    StepPass(targets_);
    ClearDirtyMasks(sources_);
    ClearDirtyMasks(targets_);
  } catch (const std::exception& e) {
    Keel::Core::Log(Keel::Core::kLogError, "[Mirror] Exception in PuppetMirrorSystem Update: {}", e.what());
  }
}

// Finishes one system for all actors before starting the next. With actors A and B the calls run
// appearance A, appearance B, equipment A, equipment B and so on, ending with the quiver.
void PuppetMirrorSystem::StepPass(const std::vector<UObject*>& actors) {
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    appearance_.SyncAppearance(&e.Metadata, &e.Mapping, &e.Appearance, &e.LocalAppearance);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    equipment_.UpdateEntity(&e.Metadata, &e.Mapping, &e.Equipment, &e.LocalEquipment);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    transform_.UpdateEntity(&e.Metadata, &e.Mapping, &e.TransformInterpolation, &e.Transform);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    animation_.UpdateEntity(&e.Metadata, &e.Mapping, &e.AnimationInterpolation, &e.AnimationMovement,
                            &e.AnimationState);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    attributes_.UpdateEntity(&e.Metadata, &e.Mapping, &e.Effects, &e.Skills, &e.Social);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    vitals_.UpdateEntity(&e.Metadata, &e.Mapping, &e.Vitals);
  }
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    quiver_.Update(&e.Metadata, &e.Mapping, &e.Quiver, 0);
  }
}

// Covers the ten replicated components. The masks inside the interpolation records are not touched
// here; for targets, CopyEntry overwrites them with each copy.
void PuppetMirrorSystem::ClearDirtyMasks(const std::vector<UObject*>& actors) {
  for (UObject* a : actors) {
    MirrorEntry& e = At(a);
    e.Appearance._dirtyMask = 0;
    e.Equipment._dirtyMask = 0;
    e.Transform._dirtyMask = 0;
    e.AnimationMovement._dirtyMask = 0;
    e.AnimationState._dirtyMask = 0;
    e.Effects._dirtyMask = 0;
    e.Skills._dirtyMask = 0;
    e.Social._dirtyMask = 0;
    e.Vitals._dirtyMask = 0;
    e.Quiver._dirtyMask = 0;
  }
}

// The reference to the source record stays valid through the loop, because At only looks up and
// never inserts. A source without a record throws before any target is changed.
void PuppetMirrorSystem::CopyToTargets(UObject* source, const std::vector<UObject*>& targets) {
  const MirrorEntry& from = At(source);
  for (UObject* target : targets) CopyEntry(from, At(target), target);
}

// Brings one target record in line with the source, then prepares the interpolation values. Those
// come last because they are taken from the target's freshly copied components, marks included.
void PuppetMirrorSystem::CopyEntry(const MirrorEntry& f, MirrorEntry& t, UObject* targetActor) {
  MirrorCopyBits(t.MainCharacter.PlayerId, f.MainCharacter.PlayerId);

  MirrorMark(MirrorCopyQuantizedVector(t.Transform.Position, f.Transform.Position, 3), t.Transform._dirtyMask, 0);
  MirrorMark(Mirror::CopyAngle(t.Transform.Rotation, f.Transform.Rotation), t.Transform._dirtyMask, 1);

  MirrorCopyMovement(f.AnimationMovement, t.AnimationMovement);
  MirrorCopyState(f.AnimationState, t.AnimationState);
  MirrorCopyAppearance(f.Appearance, t.Appearance);

  // The replicated item list and poison belong to the managed client (the equipment step applies the
  // client-only list below); the seeded flag is ours to copy.
  MirrorMark(MirrorCopyBits(t.Equipment._isServerSeeded, f.Equipment._isServerSeeded), t.Equipment._dirtyMask, 2);
  // The item list and the poison are copied without a dirty bit, unlike the seeded flag above.
  MirrorCopyList(t.LocalEquipment.Items, f.LocalEquipment.Items);
  MirrorCopyBits(t.LocalEquipment.CurrentPoison, f.LocalEquipment.CurrentPoison);

  MirrorMark(MirrorCopyDictionary(t.Effects._attribute, f.Effects._attribute), t.Effects._dirtyMask, 0);
  MirrorMark(MirrorCopyDictionary(t.Skills._attribute, f.Skills._attribute), t.Skills._dirtyMask, 0);
  MirrorMark(MirrorCopyDictionary(t.Social._attribute, f.Social._attribute), t.Social._dirtyMask, 0);

  // The two arrays are parallel and the index doubles as the dirty bit: i = 3 copies _hpBase and
  // marks bit 3. Reordering one array alone would write values into the wrong vital.
  float* vitalsTo[] = {&t.Vitals._hp,     &t.Vitals._magicka,     &t.Vitals._fatigue,
                       &t.Vitals._hpBase, &t.Vitals._magickaBase, &t.Vitals._fatigueBase};
  const float vitalsFrom[] = {f.Vitals._hp,     f.Vitals._magicka,     f.Vitals._fatigue,
                              f.Vitals._hpBase, f.Vitals._magickaBase, f.Vitals._fatigueBase};
  for (unsigned i = 0; i < 6; ++i) MirrorMark(Mirror::CopyPlain(*vitalsTo[i], vitalsFrom[i]), t.Vitals._dirtyMask, i);

  MirrorMark(Mirror::CopyTruth(t.Quiver._hasQuiver, f.Quiver._hasQuiver), t.Quiver._dirtyMask, 0);
  MirrorMark(MirrorCopyBits(t.Quiver._arrowCount, f.Quiver._arrowCount), t.Quiver._dirtyMask, 1);

  // The target turns with the source at once but stays where it stands.
  Components::TransformComponent& current = t.TransformInterpolation.Current;
  // Takes rotation, position and dirty mask together. The position is still the source's at this
  // point and is corrected below; t.Transform itself keeps the source's position.
  current = t.Transform;
  // A failed read leaves (0, 0, 0): the target would be sent to the world's origin, so it goes
  // where the source is instead.
  MirrorVectorResult location{};
  // The function takes no inputs, so the parameter buffer consists of the returned vector alone.
  if (functions_.CallWithParams(targetActor, HLY_W("K2_GetActorLocation"), &location)) {
    const Keel::Control::Point3f at = Keel::Control::ToPoint3f(&location);
    const float stands[3] = {at.X, at.Y, at.Z};
    // Say the source is at X 100 and the target stands at X 500: current held 100 from the
    // assignment above, now takes 500 and marks bit 0. If the two positions count as equal under
    // the position rule, nothing is written.
    MirrorMark(MirrorCopyQuantizedVector(current.Position, stands, 3), current._dirtyMask, 0);
  }

  // Copies the whole component, dirty mask included, so the marks made by MirrorCopyMovement reach
  // the interpolation record too. It must therefore stay after that call.
  std::memcpy(&t.AnimationInterpolation.Current, &t.AnimationMovement, sizeof t.AnimationMovement);
}

}  // namespace Hly::ECS::Systems
