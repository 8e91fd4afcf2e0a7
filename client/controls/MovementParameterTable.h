// The mirrored parameters of a pawn's movement entry, one row each, in declaration order (each takes
// its parameter Id from the process-wide counter in this order when the entry is built).
//
//   X(row, member, type, apply, refresh, before, binding)
//
// apply, refresh: the parameter's step in ApplyForcedParams and RefreshParams (0: never). The order
//   matters where a setter forces another parameter: the flags setter (32) forces 34, applied next.
//   ClearForcedParams releases exactly the parameters that are applied.
// before: what runs just ahead of the parameter's apply (a queued one-shot sample taken into it).
// binding: the entry's builder of the parameter, run once at construction against the owner object
//   named (the pawn, its controller, movement or state component, the anim instance or a layer).
//
// Expanded only by MovementControlEntry.h and MovementControlEntry.cpp.
#pragma once

// clang-format off
#define HLY_MOVEMENT_PARAMETERS(X) \
  X(1,  Location,                     FuncParam<EngineVector>,     28, 1,  NoSample,                 BindLocation())                                                           \
  X(2,  AllowStrafe,                  BoolParam,                   9,  0,  NoSample,                 BindBool(Controller, HLY_W("bAllowStrafe")))                              \
  X(3,  Rotation,                     FuncParam<EngineRotator>,    29, 2,  NoSample,                 BindRotation())                                                           \
  X(4,  ControlRotation,              PtrParam<EngineRotator>,     30, 3,  NoSample,                 BindPtr<EngineRotator>(Controller, HLY_W("ControlRotation")))             \
  X(5,  UseControllerRotationYaw,     BoolParam,                   1,  4,  NoSample,                 BindBool(Pawn, HLY_W("bUseControllerRotationYaw")))                       \
  X(6,  ControlInputVector,           PtrParam<EngineVector>,      2,  5,  NoSample,                 BindPtr<EngineVector>(Pawn, HLY_W("ControlInputVector")))                 \
  X(7,  LastControlInputVector,       PtrParam<EngineVector>,      3,  6,  NoSample,                 BindPtr<EngineVector>(Pawn, HLY_W("LastControlInputVector")))             \
  X(8,  TurnInPlaceAngleThreshold,    PtrParam<float>,             4,  7,  NoSample,                 BindPtr<float>(Pawn, HLY_W("TurnInPlaceAngleThreshold")))                 \
  X(9,  ActorForwardPoseOffset,       PtrParam<float>,             5,  8,  NoSample,                 BindPtr<float>(Pawn, HLY_W("ActorForwardPoseOffset")))                    \
  X(10, LookAtPoint,                  PtrParam<EngineVector>,      6,  9,  NoSample,                 BindPtr<EngineVector>(Pawn, HLY_W("LookAtPoint")))                        \
  X(11, YawRotationDelta,             PtrParam<float>,             7,  10, NoSample,                 BindPtr<float>(Pawn, HLY_W("YawRotationDelta")))                          \
  X(12, UseRotationSpeedCurve,        BoolParam,                   8,  11, NoSample,                 BindBool(Pawn, HLY_W("bUseRotationSpeedCurve")))                          \
  X(13, DirectionalAxis,              PtrParam<EngineVector>,      33, 12, NoSample,                 BindPtr<EngineVector>(Movement, HLY_W("DirectionalAxis")))                \
  X(14, DirectionalAxisLength,        PtrParam<float>,             34, 13, NoSample,                 BindPtr<float>(Movement, HLY_W("DirectionalAxisLength")))                 \
  X(15, WantsToRun,                   BoolParam,                   35, 14, NoSample,                 BindBool(Movement, HLY_W("bWantsToRun")))                                 \
  X(16, OrientRotationToMovement,     BoolParam,                   10, 15, NoSample,                 BindBool(Movement, HLY_W("bOrientRotationToMovement")))                   \
  X(17, UseControllerDesiredRotation, BoolParam,                   11, 16, NoSample,                 BindBool(Movement, HLY_W("bUseControllerDesiredRotation")))               \
  X(18, RotationRate,                 PtrParam<EngineRotator>,     12, 17, NoSample,                 BindPtr<EngineRotator>(Movement, HLY_W("RotationRate")))                  \
  X(19, AnalogInputModifier,          PtrParam<float>,             13, 18, NoSample,                 BindPtr<float>(Movement, HLY_W("AnalogInputModifier")))                   \
  X(20, CurrentGait,                  PtrParam<RC::Unreal::FName>, 14, 19, NoSample,                 BindPtr<RC::Unreal::FName>(Movement, HLY_W("CurrentGait")))               \
  X(21, Velocity,                     PtrParam<EngineVector>,      15, 20, NoSample,                 BindPtr<EngineVector>(Movement, HLY_W("Velocity")))                       \
  X(22, Acceleration,                 PtrParam<EngineVector>,      16, 21, NoSample,                 BindPtr<EngineVector>(Movement, HLY_W("Acceleration")))                   \
  X(23, IsRunning,                    BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsRunning")))                                     \
  X(24, IsSneaking,                   BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsSneaking")))                                    \
  X(25, IsSwimming,                   BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsSwimming")))                                    \
  X(26, IsJumping,                    BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsJumping")))                                     \
  X(27, IsBlocking,                   BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsBlocking")))                                    \
  X(28, IsStaggered,                  BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsStaggered")))                                   \
  X(29, IsFalling,                    BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsFalling")))                                     \
  X(30, IsDodging,                    BoolParam,                   0,  0,  NoSample,                 BindBool(State, HLY_W("bIsDodging")))                                     \
  X(31, HasTorchEquipped,             BoolParam,                   17, 22, NoSample,                 BindBool(State, HLY_W("bHasTorchEquipped")))                              \
  X(32, StateFlags,                   FuncParam<StateBits>,        31, 23, NoSample,                 BindStateFlags())                                                         \
  X(33, CombatStance,                 DebouncedFuncParam,          24, 24, NoSample,                 BindCombatStance())                                                       \
  X(34, WantsToCrouch,                DebouncedFuncParam,          32, 0,  NoSample,                 BindWantsToCrouch())                                                      \
  X(35, AnimAction,                   AnimActionParam,             25, 25, TakeAnimActionSample,     BindAnimAction(HLY_W("CorvaleAnimAction")))                               \
  X(36, WeaponDrawn,                  DebouncedFuncParam,          26, 26, NoSample,                 BindWeaponDrawn())                                                        \
  X(37, CompWeaponDrawn,              DebouncedFuncParam,          27, 27, NoSample,                 BindCompWeaponDrawn())                                                    \
  X(38, GameplayTags,                 PawnTagParam,                18, 28, NoSample,                 PawnTags(HLY_W("GameplayTags")))                                          \
  X(39, GameplayParentTags,           PawnParentTagParam,          19, 29, NoSample,                 PawnParentTags(HLY_W("GameplayTags")))                                    \
  X(40, AnimTags,                     PawnTagParam,                20, 30, NoSample,                 PawnTags(HLY_W("AnimTags")))                                              \
  X(41, AnimParentTags,               PawnParentTagParam,          21, 31, NoSample,                 PawnParentTags(HLY_W("AnimTags")))                                        \
  X(42, LastAnimTags,                 PawnTagParam,                22, 32, NoSample,                 PawnTags(HLY_W("LastAnimTags")))                                          \
  X(43, LastAnimParentTags,           PawnParentTagParam,          23, 33, NoSample,                 PawnParentTags(HLY_W("LastAnimTags")))                                    \
  X(44, IsLayerActive,                LayerBoolParam,              36, 0,  NoSample,                 BindLayerBool(LocomotionLayer, HLY_W("bIsLayerActive")))                  \
  X(45, IsMoving,                     LayerBoolParam,              37, 34, NoSample,                 BindLayerBool(LocomotionLayer, HLY_W("bIsMoving")))                       \
  X(46, CanUseOrientationWarping,     LayerBoolParam,              38, 35, NoSample,                 BindLayerBool(LocomotionLayer, HLY_W("bCanUseOrientationWarping")))       \
  X(47, IsStartCompleted,             LayerBoolParam,              39, 36, NoSample,                 BindLayerBool(LocomotionLayer, HLY_W("bIsStartCompleted")))               \
  X(48, CanFootLock,                  LayerBoolParam,              40, 37, NoSample,                 BindLayerBool(LocomotionLayer, HLY_W("bCanFootLock")))                    \
  X(49, CurrentOrientationAngle,      LayerParam<float>,           41, 38, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("CurrentOrientationAngle")))      \
  X(50, StartPoseAlpha,               LayerParam<float>,           42, 39, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("StartPoseAlpha")))               \
  X(51, LeanPoseAlpha,                LayerParam<float>,           43, 40, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("LeanPoseAlpha")))                \
  X(52, LeanVertical,                 LayerParam<float>,           44, 41, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("LeanVertical")))                 \
  X(53, LeanHorizontal,               LayerParam<float>,           45, 42, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("LeanHorizontal")))               \
  X(54, UpperBodyAngle,               LayerParam<float>,           46, 43, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("UpperBodyAngle")))               \
  X(55, HorizontalSpeed,              LayerParam<float>,           47, 44, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("HorizontalSpeed")))              \
  X(56, VerticalSpeed,                LayerParam<float>,           48, 45, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("VerticalSpeed")))                \
  X(57, StrideScale,                  LayerParam<float>,           49, 46, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("StrideScale")))                  \
  X(58, ClampedAxis,                  LayerParam<float>,           50, 47, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("ClampedAxis")))                  \
  X(59, MinMaxForwardAngle,           LayerParam<float>,           51, 48, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("MinMaxForwardAngle")))           \
  X(60, MinMaxBackwardAngle,          LayerParam<float>,           52, 49, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("MinMaxBackwardAngle")))          \
  X(61, CombatLeanVertical,           LayerParam<float>,           53, 50, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("CombatLeanVertical")))           \
  X(62, CombatLeanHorizontal,         LayerParam<float>,           54, 51, NoSample,                 BindLayer<float>(LocomotionLayer, HLY_W("CombatLeanHorizontal")))         \
  X(63, StrideDirection,              LayerParam<EngineVector>,    55, 52, NoSample,                 BindLayer<EngineVector>(LocomotionLayer, HLY_W("StrideDirection")))       \
  X(64, StandingLocomotionSpeed,      LayerParam<float>,           56, 53, NoSample,                 BindLayer<float>(StandingLayer, HLY_W("LocomotionSpeed")))                \
  X(65, StandingLocomotionPlayRate,   LayerParam<float>,           57, 54, NoSample,                 BindLayer<float>(StandingLayer, HLY_W("LocomotionPlayRate")))             \
  X(66, SneakingLocomotionSpeed,      LayerParam<float>,           58, 55, NoSample,                 BindLayer<float>(SneakingLayer, HLY_W("LocomotionSpeed")))                \
  X(67, SneakingLocomotionPlayRate,   LayerParam<float>,           59, 56, NoSample,                 BindLayer<float>(SneakingLayer, HLY_W("LocomotionPlayRate")))             \
  X(68, AttackingRequest,             LayerBoolParam,              60, 57, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bAttackingRequest")))                  \
  X(69, CastingRequest,               LayerBoolParam,              61, 80, TakeCastingRequestSample, BindLayerBool(AnimInstance, HLY_W("bCastingRequest")))                    \
  X(70, RecoilingRequest,             LayerBoolParam,              62, 58, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bRecoilingRequest")))                  \
  X(71, DodgingRequest,               LayerBoolParam,              63, 59, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bDodgingRequest")))                    \
  X(72, AnimIsStaggered,              LayerBoolParam,              64, 60, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bIsStaggered")))                       \
  X(73, CanExitBlock,                 LayerBoolParam,              65, 61, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bCanExitBlock")))                      \
  X(74, CanExitAttack,                LayerBoolParam,              66, 62, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bCanExitAttack")))                     \
  X(75, IsUsingFullBody,              LayerBoolParam,              67, 63, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bIsUsingFullBody")))                   \
  X(76, ForceExitEquip,               LayerBoolParam,              68, 64, NoSample,                 BindLayerBool(AnimInstance, HLY_W("bForceExitEquip")))                    \
  X(77, SpellCastAnimLayerClass,      LayerParam<UObject*>,        69, 65, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("SpellCastAnimLayerClass")))      \
  X(78, BlockAnimLayerClass,          LayerParam<UObject*>,        70, 66, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("BlockAnimLayerClass")))          \
  X(79, RecoilAnimLayerClass,         LayerParam<UObject*>,        71, 67, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("RecoilAnimLayerClass")))         \
  X(80, StaggerAnimLayerClass,        LayerParam<UObject*>,        72, 68, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("StaggerAnimLayerClass")))        \
  X(81, DodgeAnimLayerClass,          LayerParam<UObject*>,        73, 69, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("DodgeAnimLayerClass")))          \
  X(82, GetUpAnimLayerClass,          LayerParam<UObject*>,        74, 70, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("GetUpAnimLayerClass")))          \
  X(83, InAirAnimLayerClass,          LayerParam<UObject*>,        75, 71, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("InAirAnimLayerClass")))          \
  X(84, TorchAnimLayerClass,          LayerParam<UObject*>,        76, 72, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("TorchAnimLayerClass")))          \
  X(85, ShieldHandPoseAnimLayerClass, LayerParam<UObject*>,        77, 73, NoSample,                 BindLayer<UObject*>(AnimInstance, HLY_W("ShieldHandPoseAnimLayerClass"))) \
  X(86, AttackingTags,                LayerTagParam,               78, 74, NoSample,                 InstanceTags(HLY_W("AttackingTags")))                                     \
  X(87, AttackingParentTags,          LayerParentTagParam,         79, 75, NoSample,                 InstanceParentTags(HLY_W("AttackingTags")))                               \
  X(88, BlockingTags,                 LayerTagParam,               80, 76, NoSample,                 InstanceTags(HLY_W("BlockingTags")))                                      \
  X(89, BlockingParentTags,           LayerParentTagParam,         81, 77, NoSample,                 InstanceParentTags(HLY_W("BlockingTags")))                                \
  X(90, EquipUnequipTags,             LayerTagParam,               82, 78, NoSample,                 InstanceTags(HLY_W("EquipUnequipTags")))                                  \
  X(91, EquipUnequipParentTags,       LayerParentTagParam,         83, 79, NoSample,                 InstanceParentTags(HLY_W("EquipUnequipTags")))                            \
  X(92, AnimLayerPlayRate,            LayerParam<float>,           0,  0,  NoSample,                 BindLayer<float>(MeleeLayer, HLY_W("AnimLayerPlayRate")))                 \
  X(93, AnimLayerIndex,               LayerParam<std::int32_t>,    0,  0,  NoSample,                 BindLayer<std::int32_t>(MeleeLayer, HLY_W("AnimLayerIndex")))             \
  X(94, IsPlayingPowerAttackMontage,  LayerBoolParam,              0,  0,  NoSample,                 BindLayerBool(MeleeLayer, HLY_W("bIsPlayingPowerAttackMontage")))         \
  X(95, ComboSelection,               ComboSource,                 0,  0,  NoSample,                 BindComboSelection(HLY_W("LayerData")))                                   \
  X(96, MeleeAttack,                  FuncParam<MeleeAttackData>,  84, 81, TakeMeleeReplaySample,    BindMeleeAttack())                                                        \
  X(97, Montage,                      FuncParam<MontageData>,      85, 82, NoSample,                 BindMontage())
// clang-format on
