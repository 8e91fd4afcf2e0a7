// Per-pawn mirrored values: every paired character's pawn gets one entry of parameters bound to
// properties and functions of the pawn, its controller, components and animation objects. After each
// of the pawn's own ticks the entry writes every forced value into the game and reads every value
// back; the animation and transform sync systems move values only through these parameters.
// Game thread only, except KsrForcedSneaking.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/Property/FBoolProperty.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/controls/AnimationControl.h"
#include "client/controls/ControlContracts.h"
#include "client/controls/HookControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/ParameterSources.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UnrealValues.h"

namespace Keel::Control {

// Engine vectors and rotators in the engine's own layout (doubles).
struct EngineVector {
  double X = 0;
  double Y = 0;
  double Z = 0;
  bool operator==(const EngineVector&) const = default;
};
struct EngineRotator {
  double Pitch = 0;
  double Yaw = 0;
  double Roll = 0;
  bool operator==(const EngineRotator&) const = default;
};
static_assert(sizeof(EngineVector) == 24 && sizeof(EngineRotator) == 24);

// Bits of the nine state booleans of a pawn's state component, in the properties' order.
using CharacterStateFlags = std::uint16_t;
enum CharacterStateBit : std::uint16_t {
  kStateIsRunning = 1u << 0,
  kStateIsSneaking = 1u << 1,
  kStateIsSwimming = 1u << 2,
  kStateIsJumping = 1u << 3,
  kStateIsBlocking = 1u << 4,
  kStateIsStaggered = 1u << 5,
  kStateIsFalling = 1u << 6,
  kStateIsDodging = 1u << 7,
  kStateHasTorchEquipped = 1u << 8,
};
inline constexpr int kCharacterStateCount = 9;

// One-shot values offered with 8-bit sequence numbers: a value is taken once, only when it is 1 to 64
// ahead of the last one taken, and nothing offered before the queue started is replayed.
class SequencedSampleQueue {
 public:
  static constexpr std::uint8_t kWindow = 64;
  bool Started() const { return started_; }
  std::uint8_t LastSeq() const { return lastSeq_; }
  void Start(std::uint8_t seq) {
    started_ = true;
    lastSeq_ = seq;
  }
  // True when the sample was taken.
  bool Offer(std::uint8_t seq, std::uint8_t value);
  bool Empty() const { return values_.empty(); }
  std::size_t Size() const { return values_.size(); }
  std::uint8_t Pop() {
    const std::uint8_t value = values_.front();
    values_.pop_front();
    return value;
  }
  void Reset() {
    started_ = false;
    values_.clear();
  }

 private:
  bool started_ = false;
  std::uint8_t lastSeq_ = 0;
  std::deque<std::uint8_t> values_;
};

// The sync systems' name for the same queue.
using SequencedSampleReceiver = SequencedSampleQueue;

class MovementControl final : public Contract::MovementControl {
 public:
  struct MeleeAttackData {
    bool HasMeleeWeapon = false;
    UObject* Sequence = nullptr;
    std::int32_t ComboHitIndex = 0;
    float PlayRate = 0;
    bool MontageActive = false;
    bool PowerAttack = false;
    bool operator==(const MeleeAttackData&) const = default;
  };
  struct MontageData {
    UObject* Montage = nullptr;
    float Position = 0;
    bool operator==(const MontageData&) const = default;
  };
  class ActorControlEntry;

  MovementControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                  Brig::Unreal::AnimationAccessor& animation, Contract::SpawnControl& spawns, HookControl& hooks,
                  AnimationControl& animationControl, MagicControl& magic);
  ~MovementControl() override;
  MovementControl(const MovementControl&) = delete;
  MovementControl& operator=(const MovementControl&) = delete;

  // Once: the post-tick callback of the control's hook group.
  void Install();
  bool Installed() const { return installed_; }

  // The hooks' view of the entry (the same object as Find).
  Keel::Control::ActorControlEntry* FindEntry(UObject* pawn) override;
  // Any thread: whether the pawn has an entry and the sneak bit of its forced state flags (0 when none
  // is forced), as last published by the game thread.
  ByteLookup KsrForcedSneaking(UObject* pawn) override;
  // Hands a pawn back to the game's own logic: its entry forces nothing from the next tick on.
  void ClearForcedParams(UObject* pawn) override;
  ActorControlEntry* Find(UObject* pawn);
  std::size_t EntryCount() const { return entries_.size(); }

  // The callbacks (public for the composition's tests; SpawnControl and HookControl call them).
  void AddActor(UObject* actor, std::uint32_t refId, bool spawned);
  void RemoveActor(UObject* actor);
  void OnPostTick(UObject* actor);

  Brig::Unreal::FPropertyAccessor& Properties() { return properties_; }
  Brig::Unreal::UFunctionCaller& Functions() { return functions_; }
  Brig::Unreal::AnimationAccessor& Animation() { return animation_; }
  AnimationControl& Animations() { return animationControl_; }
  MagicControl& Magic() { return magic_; }

 private:
  friend class ActorControlEntry;
  // The game thread's write of a pawn's sneak bit: 0 no entry, 1 not sneaking, 2 sneaking.
  void PublishSneak(UObject* actor, std::uint8_t state);

  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  Brig::Unreal::AnimationAccessor& animation_;
  Contract::SpawnControl& spawns_;
  HookControl& hooks_;
  AnimationControl& animationControl_;
  MagicControl& magic_;
  bool installed_ = false;
  std::uint64_t hookGroup_ = 0;
  std::unordered_map<UObject*, std::unique_ptr<ActorControlEntry>> entries_;
  std::mutex sneakMutex_;
  std::unordered_map<UObject*, std::uint8_t> sneak_;
};

class MovementControl::ActorControlEntry : public Keel::Control::ActorControlEntry {
 public:
  using FGameplayTag = Brig::Unreal::FGameplayTag;
  using FGameplayTagContainer = Brig::Unreal::FGameplayTagContainer;
  template <typename T>
  using PtrParam = ForcedParam<T, PtrSource<T>>;
  template <typename T>
  using FuncParam = ForcedParam<T, FuncSource<T>>;
  using BoolParam = ForcedParam<bool, UnrealBoolPropertySource<UObject*>>;
  using LayerBoolParam = ForcedParam<bool, UnrealBoolPropertySource<GCCacheHelperSource*>>;
  template <typename T>
  using LayerParam = ForcedParam<T, UnrealPropertyOffsetSource<T>>;
  using PawnTagParam = ForcedCollectionParam<
      FGameplayTag, ArrayRefParamSource<FGameplayTag, GameplayTagsSource<PtrSource<FGameplayTagContainer>>>>;
  using PawnParentTagParam = ForcedCollectionParam<
      FGameplayTag, ArrayRefParamSource<FGameplayTag, ParentTagsSource<PtrSource<FGameplayTagContainer>>>>;
  using LayerTagParam = ForcedCollectionParam<
      FGameplayTag,
      ArrayRefParamSource<FGameplayTag, GameplayTagsSource<UnrealPropertyOffsetSource<FGameplayTagContainer>>>>;
  using LayerParentTagParam = ForcedCollectionParam<
      FGameplayTag,
      ArrayRefParamSource<FGameplayTag, ParentTagsSource<UnrealPropertyOffsetSource<FGameplayTagContainer>>>>;
  using ComboSource = SelectSource<UObject*>;
  // The flags type (the base's field of the same name hides it here).
  using StateBits = Keel::Control::CharacterStateFlags;

  ActorControlEntry(MovementControl& owner, UObject* actor);
  ActorControlEntry(const ActorControlEntry&) = delete;
  ActorControlEntry& operator=(const ActorControlEntry&) = delete;

  void ApplyForcedParams();
  void RefreshParams();
  void ClearForcedParams();
  bool IsMontageIgnored(UObject* montage);

  bool Dead() const { return Disabled != 0; }
  void SetDead(bool dead) { Disabled = dead ? 1 : 0; }
  std::int32_t RefCount() const { return refCount; }

 private:
  // Owners resolved once at construction (declared first: the parameters below are built from them).
  MovementControl& owner_;

 public:
  UObject* actor;
  Brig::Unreal::UFunctionCaller* functionCaller;

 private:
  UObject* controller_ = nullptr;
  UObject* movementComponent_ = nullptr;
  UObject* stateComponent_ = nullptr;

 public:
  GCCacheHelperSource AnimInstanceSource;
  GCCacheHelperSource WeaponsComponentSource;
  GCCacheHelperSource LocomotionLayerSource;
  GCCacheHelperSource StandingLayerSource;
  GCCacheHelperSource SneakingLayerSource;
  GCCacheHelperSource MeleeLayerSource;
  GCCacheHelperSource SpellCastLayerSource;

 private:
  // The objects the sources found at construction: the layer parameters take their offsets from them.
  UObject* animInstanceAtStart_ = nullptr;
  UObject* locomotionAtStart_ = nullptr;
  UObject* standingAtStart_ = nullptr;
  UObject* sneakingAtStart_ = nullptr;
  UObject* meleeAtStart_ = nullptr;

 public:
  FuncParam<EngineVector> Location;                  // 1
  BoolParam AllowStrafe;                             // 2
  FuncParam<EngineRotator> Rotation;                 // 3
  PtrParam<EngineRotator> ControlRotation;           // 4
  BoolParam UseControllerRotationYaw;                // 5
  PtrParam<EngineVector> ControlInputVector;         // 6
  PtrParam<EngineVector> LastControlInputVector;     // 7
  PtrParam<float> TurnInPlaceAngleThreshold;         // 8
  PtrParam<float> ActorForwardPoseOffset;            // 9
  PtrParam<EngineVector> LookAtPoint;                // 10
  PtrParam<float> YawRotationDelta;                  // 11
  BoolParam UseRotationSpeedCurve;                   // 12
  PtrParam<EngineVector> DirectionalAxis;            // 13
  PtrParam<float> DirectionalAxisLength;             // 14
  BoolParam WantsToRun;                              // 15
  BoolParam OrientRotationToMovement;                // 16
  BoolParam UseControllerDesiredRotation;            // 17
  PtrParam<EngineRotator> RotationRate;              // 18
  PtrParam<float> AnalogInputModifier;               // 19
  PtrParam<RC::Unreal::FName> CurrentGait;           // 20
  PtrParam<EngineVector> Velocity;                   // 21
  PtrParam<EngineVector> Acceleration;               // 22
  BoolParam IsRunning;                               // 23
  BoolParam IsSneaking;                              // 24
  BoolParam IsSwimming;                              // 25
  BoolParam IsJumping;                               // 26
  BoolParam IsBlocking;                              // 27
  BoolParam IsStaggered;                             // 28
  BoolParam IsFalling;                               // 29
  BoolParam IsDodging;                               // 30
  BoolParam HasTorchEquipped;                        // 31
  FuncParam<StateBits> StateFlags;         // 32
  DebouncedFuncParam CombatStance;                   // 33
  DebouncedFuncParam WantsToCrouch;                  // 34
  std::int32_t comboHitIndex = 0;
  ForcedParam<std::uint8_t, PtrSetterSource<std::uint8_t>> AnimAction;  // 35
  DebouncedFuncParam WeaponDrawn;                    // 36
  SequencedSampleQueue AnimActionQueue;
  SequencedSampleQueue CastingRequestQueue;
  SequencedSampleQueue MeleeReplayQueue;
  DebouncedFuncParam CompWeaponDrawn;                // 37
  PawnTagParam GameplayTags;                         // 38
  PawnParentTagParam GameplayParentTags;             // 39
  PawnTagParam AnimTags;                             // 40
  PawnParentTagParam AnimParentTags;                 // 41
  PawnTagParam LastAnimTags;                         // 42
  PawnParentTagParam LastAnimParentTags;             // 43
  LayerBoolParam IsLayerActive;                      // 44
  LayerBoolParam IsMoving;                           // 45
  LayerBoolParam CanUseOrientationWarping;           // 46
  LayerBoolParam IsStartCompleted;                   // 47
  LayerBoolParam CanFootLock;                        // 48
  LayerParam<float> CurrentOrientationAngle;         // 49
  LayerParam<float> StartPoseAlpha;                  // 50
  LayerParam<float> LeanPoseAlpha;                   // 51
  LayerParam<float> LeanVertical;                    // 52
  LayerParam<float> LeanHorizontal;                  // 53
  LayerParam<float> UpperBodyAngle;                  // 54
  LayerParam<float> HorizontalSpeed;                 // 55
  LayerParam<float> VerticalSpeed;                   // 56
  LayerParam<float> StrideScale;                     // 57
  LayerParam<float> ClampedAxis;                     // 58
  LayerParam<float> MinMaxForwardAngle;              // 59
  LayerParam<float> MinMaxBackwardAngle;             // 60
  LayerParam<float> CombatLeanVertical;              // 61
  LayerParam<float> CombatLeanHorizontal;            // 62
  LayerParam<EngineVector> StrideDirection;          // 63
  LayerParam<float> StandingLocomotionSpeed;         // 64
  LayerParam<float> StandingLocomotionPlayRate;      // 65
  LayerParam<float> SneakingLocomotionSpeed;         // 66
  LayerParam<float> SneakingLocomotionPlayRate;      // 67
  LayerBoolParam AttackingRequest;                   // 68
  LayerBoolParam CastingRequest;                     // 69
  LayerBoolParam RecoilingRequest;                   // 70
  LayerBoolParam DodgingRequest;                     // 71
  LayerBoolParam AnimIsStaggered;                    // 72
  LayerBoolParam CanExitBlock;                       // 73
  LayerBoolParam CanExitAttack;                      // 74
  LayerBoolParam IsUsingFullBody;                    // 75
  LayerBoolParam ForceExitEquip;                     // 76
  LayerParam<UObject*> SpellCastAnimLayerClass;      // 77
  LayerParam<UObject*> BlockAnimLayerClass;          // 78
  LayerParam<UObject*> RecoilAnimLayerClass;         // 79
  LayerParam<UObject*> StaggerAnimLayerClass;        // 80
  LayerParam<UObject*> DodgeAnimLayerClass;          // 81
  LayerParam<UObject*> GetUpAnimLayerClass;          // 82
  LayerParam<UObject*> InAirAnimLayerClass;          // 83
  LayerParam<UObject*> TorchAnimLayerClass;          // 84
  LayerParam<UObject*> ShieldHandPoseAnimLayerClass; // 85
  LayerTagParam AttackingTags;                       // 86
  LayerParentTagParam AttackingParentTags;           // 87
  LayerTagParam BlockingTags;                        // 88
  LayerParentTagParam BlockingParentTags;            // 89
  LayerTagParam EquipUnequipTags;                    // 90
  LayerParentTagParam EquipUnequipParentTags;        // 91
  LayerParam<float> AnimLayerPlayRate;               // 92
  LayerParam<std::int32_t> AnimLayerIndex;           // 93
  LayerBoolParam IsPlayingPowerAttackMontage;        // 94
  ComboSource ComboSelection;                        // 95
  FuncParam<MeleeAttackData> MeleeAttack;            // 96
  FuncParam<MontageData> Montage;                    // 97
  UObject* lastSeenMontage = nullptr;
  float lastSeenPosition = 0;
  UObject* reportedMontage = nullptr;
  float reportedPosition = 0;
  std::vector<RC::StringType> ignoredMontageNames{HLY_W("GetUp")};
  std::unordered_map<UObject*, bool> montageIgnoreCache;
  std::int32_t refCount = 0;

  // The nine state parameters in the flags' bit order.
  BoolParam* StateParam(int bit);
  // Not casting: row 69's forced value, else its game value, else true.
  bool NotCasting();
  // The combo selection over the melee layer's "LayerData" (public for tests).
  UObject* SelectCombo(const ComboSource::Array& combos);

 private:
  friend class MovementControl;
  // A function found once per class of the object it is called on (per-tick calls look up nothing).
  struct FunctionSlot {
    const RC::Unreal::UClass* Class = nullptr;
    RC::Unreal::UFunction* Function = nullptr;
    std::int32_t Offsets[2] = {-1, -1};
  };
  RC::Unreal::UFunction* Cached(FunctionSlot& slot, UObject* object, const RC::CharType* name);
  // UFunction calls on the pawn or a component with a block; false when missing or thrown.
  bool CallBlock(UObject* object, const RC::CharType* name, void* block, std::size_t size,
                 FunctionSlot* slot = nullptr);
  std::optional<bool> CallBoolResult(UObject* object, const RC::CharType* name, FunctionSlot* slot = nullptr);
  UObject* ActiveMontage(UObject* instance);
  std::optional<bool> ReadCombatStance();
  RC::Unreal::FBoolProperty* CrouchProperty(UObject* movement);
  UObject* CharacterMovementOf();
  bool IsRagdolling();
  double DeltaSeconds();
  void PublishSneak();

  StateBits GetStateFlags();
  void SetStateFlags(StateBits flags);
  void SetAnimAction(std::uint8_t action);
  void CountCombo();
  MeleeAttackData GetMelee();
  void SetMelee(const MeleeAttackData& value);
  void CopyMeleeAttacksToGame(const MeleeAttackData& value);
  MontageData GetMontage();
  void CopyMontageToGame(const MontageData& value);
  void SpellCast(bool request);

  FunctionSlot ragdollingSlot_, getLocationSlot_, setLocationSlot_, getRotationSlot_, setRotationSlot_;
  FunctionSlot weaponDrawnSlot_, componentWeaponDrawnSlot_, montageSlot_;
  RC::Unreal::FBoolProperty* combatStanceProperty_ = nullptr;
  std::int32_t characterMovementOffset_ = -1;
  const RC::Unreal::UClass* crouchClass_ = nullptr;
  RC::Unreal::FBoolProperty* crouchProperty_ = nullptr;
  std::uint8_t publishedSneak_ = 0;  // 0: nothing published yet
};

}  // namespace Keel::Control
