// Client mirrors of the two replicated animation components (byte for byte the managed layouts) and
// the part of the client-only interpolation component the animation sync reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/native_list.hpp"
#include "native/native_string.hpp"

namespace Hly::ECS::Components {

// Plain floats with 4-byte alignment, so the struct is 8 bytes without padding.
struct Vector2f {
  float X;
  float Y;
};
// 12 bytes with 4-byte alignment. A vector type aligned to 16 bytes would not fit here:
// _lookAtPoint sits at offset 68, and the fields after it would move.
struct Vector3f {
  float X;
  float Y;
  float Z;
};

// 33 locomotion values; bit i of both masks is field i in declaration order.
struct AnimationMovementComponent {
  // 33 fields need bits 0 to 32, one more than a 32-bit mask holds. Build masks from a 64-bit one,
  // or the shift for the last field, _sneakingLocomotionSpeed, overflows.
  std::uint64_t _dirtyMask;
  std::uint64_t _apiMask;
  float _actorRotation;
  float _controlRotation;
  // A vector takes a single bit for all its components: this one is bit 2, and
  // _directionalAxisLength after it is bit 3.
  Vector2f _directionalAxis;
  float _directionalAxisLength;
  Vector3f _controlInputVector;
  Vector3f _lastControlInputVector;
  float _turnInPlaceAngleThreshold;
  float _actorForwardPoseOffset;
  Vector3f _lookAtPoint;
  float _yawRotationDelta;
  float _rotationRate;
  float _analogInputModifier;
  Vector3f _velocity;
  Vector3f _acceleration;
  float _currentOrientationAngle;
  float _startPoseAlpha;
  float _leanPoseAlpha;
  float _leanVertical;
  float _leanHorizontal;
  float _upperBodyAngle;
  float _horizontalSpeed;
  float _verticalSpeed;
  float _strideScale;
  float _clampedAxis;
  float _minMaxForwardAngle;
  float _minMaxBackwardAngle;
  float _combatLeanVertical;
  float _combatLeanHorizontal;
  Vector3f _strideDirection;
  float _standingLocomotionPlayRate;
  float _standingLocomotionSpeed;
  float _sneakingLocomotionPlayRate;
  float _sneakingLocomotionSpeed;
};
// The two 8-byte masks and 184 bytes of floats make 200. The inner offsets catch swapped or
// resized fields that leave the total unchanged.
static_assert(sizeof(AnimationMovementComponent) == 200 && offsetof(AnimationMovementComponent, _lookAtPoint) == 68 &&
              offsetof(AnimationMovementComponent, _strideDirection) == 172);

// One value of a one-shot stream: an 8-bit sequence number and the value.
struct SequencedSample {
  // Tells two samples with the same value apart. Eight bits wrap from 255 to 0, so a plain
  // greater-than test cannot order samples.
  std::uint8_t Seq;
  std::uint8_t Value;
};
static_assert(sizeof(SequencedSample) == 2);

using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;

// 48 discrete values, lists and names of an actor's animation state (3368 bytes).
struct AnimationStateComponent {
  std::uint64_t _dirtyMask;
  std::uint64_t _apiMask;
  bool _inCombatStance;
  std::uint8_t _currentAnimAction;
  // Needs 8-byte alignment: the two single bytes before it end at 18, and padding fills up to 24.
  // The list itself takes 24 bytes, which puts _comboHitIndex at 48.
  NativeList<SequencedSample> _animActionSamples;
  std::int32_t _comboHitIndex;
  bool _weaponDrawn;
  bool _compWeaponDrawn;
  std::uint16_t _characterStateFlags;
  bool _wantsToRun;
  bool _useControllerRotationYaw;
  bool _useRotationSpeedCurve;
  NativeList<NativeString256> _gameplayTags;
  NativeList<NativeString256> _animTags;
  NativeList<NativeString256> _lastAnimTags;
  bool _orientRotationToMovement;
  bool _useControllerDesiredRotation;
  // The 256-byte string has an alignment of 1 and follows the two flags directly, at 138. Adding a
  // flag before it shifts the name and may shift what follows.
  NativeString256 _currentGait;
  bool _isMoving;
  bool _canUseOrientationWarping;
  bool _isStartCompleted;
  bool _canFootLock;
  NativeList<NativeString256> _attackingTags;
  NativeList<NativeString256> _blockingTags;
  NativeList<NativeString256> _equipUnequipTags;
  bool _attackingRequest;
  bool _castingRequest;
  NativeList<SequencedSample> _castingRequestSamples;
  bool _recoilingRequest;
  bool _dodgingRequest;
  bool _animIsStaggered;
  bool _canExitBlock;
  bool _canExitAttack;
  bool _isUsingFullBody;
  bool _forceExitEquip;
  // Nine names of 256 bytes run from the odd offset 511 to 2815 without gaps, so their order can
  // be checked only by reading, as the asserts cover just the two ends.
  NativeString256 _spellCastAnimLayerClassName;
  NativeString256 _blockAnimLayerClassName;
  NativeString256 _recoilAnimLayerClassName;
  NativeString256 _staggerAnimLayerClassName;
  NativeString256 _dodgeAnimLayerClassName;
  NativeString256 _getUpAnimLayerClassName;
  NativeString256 _inAirAnimLayerClassName;
  NativeString256 _torchAnimLayerClassName;
  NativeString256 _shieldHandPoseAnimLayerClassName;
  bool _hasMeleeWeapon;
  NativeString256 _meleeSequenceName;
  // The flag at 2815 and the name from 2816 end at 3072, already a multiple of 4. The list after
  // this float starts at 3080, leaving 4 bytes of padding.
  float _meleePlayRate;
  NativeList<SequencedSample> _meleeMontageSamples;
  NativeString256 _montageName;
  float _montagePosition;
};
static_assert(sizeof(AnimationStateComponent) == 3368);
static_assert(offsetof(AnimationStateComponent, _animActionSamples) == 24 &&
              offsetof(AnimationStateComponent, _comboHitIndex) == 48 &&
              offsetof(AnimationStateComponent, _gameplayTags) == 64 &&
              offsetof(AnimationStateComponent, _currentGait) == 138 &&
              offsetof(AnimationStateComponent, _attackingTags) == 400 &&
              offsetof(AnimationStateComponent, _castingRequestSamples) == 480 &&
              offsetof(AnimationStateComponent, _spellCastAnimLayerClassName) == 511 &&
              offsetof(AnimationStateComponent, _hasMeleeWeapon) == 2815 &&
              offsetof(AnimationStateComponent, _meleePlayRate) == 3072 &&
              offsetof(AnimationStateComponent, _meleeMontageSamples) == 3080 &&
              offsetof(AnimationStateComponent, _montageName) == 3104 &&
              offsetof(AnimationStateComponent, _montagePosition) == 3360);

// The client-only interpolation of a component, as far as the sync systems read it: the current
// interpolated value (the rest belongs to the managed client).
template <class T>
struct LocalInterpolationComponent;
// The general template is declared without a body, so using it by value for another component
// fails to compile until a specialization with a known layout is added.
template <>
struct LocalInterpolationComponent<AnimationMovementComponent> {
  // Opaque bytes that only place Current. 8272 is a multiple of 8, so the component's 64-bit masks
  // are aligned without extra padding.
  std::uint8_t _managed[8272];
  AnimationMovementComponent Current;
};
// Checks the start of Current alone; the size of the managed struct is not checked, so do not rely
// on sizeof to step through an array of these.
static_assert(offsetof(LocalInterpolationComponent<AnimationMovementComponent>, Current) == 8272);

}  // namespace Hly::ECS::Components
