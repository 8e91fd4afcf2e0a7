// One pawn's movement entry: the mirrored parameters of MovementParameterTable.h bound to the pawn,
// its controller, components and animation objects, the one-shot sample queues, and the state the
// mirrored actions keep. Built in place by MovementControl; game thread only.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/Property/FBoolProperty.hpp>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/contracts/ControlTypes.h"
#include "client/controls/MovementControl.h"
#include "client/controls/MovementParameterTable.h"
#include "client/controls/MovementValues.h"
#include "client/controls/ParameterSources.h"
#include "client/controls/SequencedSampleQueue.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UnrealValues.h"

namespace Keel::Control {

class MovementControl::ActorControlEntry : public Keel::Control::ActorControlEntry {
 public:
  // The parameter kinds of the table's rows.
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
  using AnimActionParam = ForcedParam<std::uint8_t, PtrSetterSource<std::uint8_t>>;
  using PawnTagSource = ArrayRefParamSource<FGameplayTag, GameplayTagsSource<PtrSource<FGameplayTagContainer>>>;
  using PawnParentTagSource = ArrayRefParamSource<FGameplayTag, ParentTagsSource<PtrSource<FGameplayTagContainer>>>;
  using LayerTagSource =
      ArrayRefParamSource<FGameplayTag, GameplayTagsSource<UnrealPropertyOffsetSource<FGameplayTagContainer>>>;
  using LayerParentTagSource =
      ArrayRefParamSource<FGameplayTag, ParentTagsSource<UnrealPropertyOffsetSource<FGameplayTagContainer>>>;
  using PawnTagParam = ForcedCollectionParam<FGameplayTag, PawnTagSource>;
  using PawnParentTagParam = ForcedCollectionParam<FGameplayTag, PawnParentTagSource>;
  using LayerTagParam = ForcedCollectionParam<FGameplayTag, LayerTagSource>;
  using LayerParentTagParam = ForcedCollectionParam<FGameplayTag, LayerParentTagSource>;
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
#define HLY_MV_DECLARE(row, member, type, apply, refresh, before, binding) type member;
  HLY_MOVEMENT_PARAMETERS(HLY_MV_DECLARE)
#undef HLY_MV_DECLARE

  std::int32_t comboHitIndex = 0;
  SequencedSampleQueue AnimActionQueue;
  SequencedSampleQueue CastingRequestQueue;
  SequencedSampleQueue MeleeReplayQueue;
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

  // ---- construction: the table's bindings ----
  // The object a row's property lives on.
  enum class ParamOwner { Pawn, Controller, Movement, State, AnimInstance, LocomotionLayer, StandingLayer,
                          SneakingLayer, MeleeLayer };
  using enum ParamOwner;
  UObject* OwnerObject(ParamOwner owner) const;
  // A layer or the anim instance: the object found at construction and its source.
  std::pair<UObject*, GCCacheHelperSource*> LayerOf(ParamOwner owner);
  template <typename T>
  std::pair<PtrSource<T>, bool> BindPtr(ParamOwner owner, const RC::CharType* name);
  std::pair<UnrealBoolPropertySource<UObject*>, bool> BindBool(ParamOwner owner, const RC::CharType* name);
  std::pair<UnrealBoolPropertySource<GCCacheHelperSource*>, bool> BindLayerBool(ParamOwner owner,
                                                                                const RC::CharType* name);
  template <typename T>
  std::pair<UnrealPropertyOffsetSource<T>, bool> BindLayer(ParamOwner owner, const RC::CharType* name);
  std::pair<PawnTagSource, bool> PawnTags(const RC::CharType* name);
  std::pair<PawnParentTagSource, bool> PawnParentTags(const RC::CharType* name);
  std::pair<LayerTagSource, bool> InstanceTags(const RC::CharType* name);
  std::pair<LayerParentTagSource, bool> InstanceParentTags(const RC::CharType* name);
  template <typename T>
  FuncParam<T> BindTransformPart(FunctionSlot& getSlot, FunctionSlot& setSlot, const RC::CharType* getter,
                                 const RC::CharType* setter, const RC::CharType* valueName,
                                 const RC::CharType* teleportName);
  FuncParam<EngineVector> BindLocation();
  FuncParam<EngineRotator> BindRotation();
  FuncParam<StateBits> BindStateFlags();
  DebouncedFuncParam BindCombatStance();
  DebouncedFuncParam BindWantsToCrouch();
  AnimActionParam BindAnimAction(const RC::CharType* name);
  DebouncedFuncParam BindWeaponDrawn();
  DebouncedFuncParam BindCompWeaponDrawn();
  ComboSource BindComboSelection(const RC::CharType* name);
  FuncParam<MeleeAttackData> BindMeleeAttack();
  FuncParam<MontageData> BindMontage();

  // ---- the tick: one step per row, in the table's order ----
  struct RowSteps;
  static consteval RowSteps MakeSteps();
  template <const auto& List, std::size_t... I>
  void RunSteps(std::index_sequence<I...>, double dt);
  template <bool Applied, auto Param, auto Before>
  static void ApplyRow(ActorControlEntry& entry, double dt);
  template <bool Refreshed, auto Param>
  static void RefreshRow(ActorControlEntry& entry, double dt);
  template <bool Applied, auto Param>
  static void ClearRow(ActorControlEntry& entry, double dt);
  // The one-shot samples taken just ahead of a row's apply.
  void NoSample() {}
  void TakeAnimActionSample();
  void TakeCastingRequestSample();
  void TakeMeleeReplaySample();

  // ---- engine calls ----
  RC::Unreal::UFunction* Cached(FunctionSlot& slot, UObject* object, const RC::CharType* name);
  // UFunction calls on the pawn or a component with a block; false when missing or thrown.
  bool CallBlock(UObject* object, const RC::CharType* name, void* block, std::size_t size,
                 FunctionSlot* slot = nullptr);
  std::optional<bool> CallBoolResult(UObject* object, const RC::CharType* name, FunctionSlot* slot = nullptr);
  // K2_SetActorLocation / K2_SetActorRotation with the value and the teleport flag.
  void SetTransformPart(FunctionSlot& slot, const RC::CharType* function, const RC::CharType* valueName,
                        const RC::CharType* teleportName, const void* value, std::size_t size);
  UObject* ActiveMontage(UObject* instance);
  std::optional<bool> ReadCombatStance();
  RC::Unreal::FBoolProperty* CrouchProperty(UObject* movement);
  UObject* CharacterMovementOf();
  bool IsRagdolling();
  double DeltaSeconds();
  void PublishSneak();

  // ---- mirrored actions (MovementMirroredActions.cpp) ----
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
