#include "client/controls/MovementControl.h"

#include <cstring>
#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;
using RC::Unreal::FBoolProperty;
using RC::Unreal::UFunction;

namespace {

const void* MvAddress(const void* object) { return object; }
std::string MvText(const RC::CharType* text) { return hly::U8(text); }

// Which object a parameter belongs to, for the construction messages.
enum class MvOwner { Pawn, Controller, Movement, State, Layer, AnimInstance };

void MvLogMissingProperty(MvOwner owner, UObject* actor, UObject* object, const RC::CharType* name) {
  switch (owner) {
    case MvOwner::Pawn:
    case MvOwner::Controller:
      return Log(kLogError, "[MOVE]: Actor {} does not have property {}", MvAddress(actor), MvText(name));
    case MvOwner::Movement:
      return Log(kLogError, "[MOVE]: PairedPawnMovementComponent of actor {} does not have property {}",
                 MvAddress(actor), MvText(name));
    case MvOwner::State:
      return Log(kLogError, "[MOVE]: ActorStatePairingComponent of actor {} does not have bool property {}",
                 MvAddress(actor), MvText(name));
    case MvOwner::Layer:
      return Log(kLogError, "[MOVE]: AnimLayer {} does not have property {}", MvAddress(object), MvText(name));
    case MvOwner::AnimInstance:
      return Log(kLogError, "[MOVE]: AnimInstance {} does not have property {}", MvAddress(object), MvText(name));
  }
}

void MvLogMissingBool(MvOwner owner, UObject* actor, UObject* object, const RC::CharType* name) {
  switch (owner) {
    case MvOwner::Pawn:
      return Log(kLogError, "[MOVE]: Actor {} does not have bool property {}", MvAddress(actor), MvText(name));
    case MvOwner::Controller:
      return Log(kLogError, "[MOVE]: Controller of actor {} does not have bool property {}", MvAddress(actor),
                 MvText(name));
    case MvOwner::Movement:
      return Log(kLogError, "[MOVE]: PairedPawnMovementComponent of actor {} does not have bool property {}",
                 MvAddress(actor), MvText(name));
    case MvOwner::State:
      return Log(kLogError, "[MOVE]: ActorStatePairingComponent of actor {} does not have bool property {}",
                 MvAddress(actor), MvText(name));
    case MvOwner::Layer:
      return Log(kLogError, "[MOVE]: AnimLayer {} does not have bool property {}", MvAddress(object), MvText(name));
    case MvOwner::AnimInstance:
      return Log(kLogError, "[MOVE]: AnimInstance {} does not have bool property {}", MvAddress(object),
                 MvText(name));
  }
}

// A property in place on an owner resolved at construction; an owner that is missing was logged once.
template <typename T>
std::pair<PtrSource<T>, bool> MvPtr(Brig::Unreal::FPropertyAccessor& properties, UObject* actor, UObject* object,
                                    MvOwner owner, const RC::CharType* name) {
  if (object == nullptr) return {PtrSource<T>{}, false};
  void* at = properties.GetValuePtr(object, name);
  if (at == nullptr) {
    MvLogMissingProperty(owner, actor, object, name);
    return {PtrSource<T>{}, false};
  }
  return {PtrSource<T>{static_cast<T*>(at)}, true};
}

template <typename Obj>
std::pair<UnrealBoolPropertySource<Obj>, bool> MvBool(Brig::Unreal::FPropertyAccessor& properties, UObject* actor,
                                                      UObject* object, Obj source, MvOwner owner,
                                                      const RC::CharType* name) {
  if (object == nullptr) return {UnrealBoolPropertySource<Obj>{source, nullptr}, false};
  FBoolProperty* property = properties.FindBoolProperty(object, name);
  if (property == nullptr) {
    MvLogMissingBool(owner, actor, object, name);
    return {UnrealBoolPropertySource<Obj>{source, nullptr}, false};
  }
  return {UnrealBoolPropertySource<Obj>{source, property}, true};
}

template <typename T>
std::pair<UnrealPropertyOffsetSource<T>, bool> MvOffset(Brig::Unreal::FPropertyAccessor& properties, UObject* actor,
                                                        UObject* object, GCCacheHelperSource* source, MvOwner owner,
                                                        const RC::CharType* name) {
  if (object == nullptr) return {UnrealPropertyOffsetSource<T>{source, 0}, false};
  const std::int32_t offset = properties.GetOffset(object, name);
  if (offset < 0) {
    MvLogMissingProperty(owner, actor, object, name);
    return {UnrealPropertyOffsetSource<T>{source, 0}, false};
  }
  return {UnrealPropertyOffsetSource<T>{source, offset}, true};
}

// The pawn's tag containers stay valid without the property: every access then logs and works on the
// empty container.
template <template <typename> class Select>
std::pair<ArrayRefParamSource<Brig::Unreal::FGameplayTag, Select<PtrSource<Brig::Unreal::FGameplayTagContainer>>>, bool>
MvPawnTags(Brig::Unreal::FPropertyAccessor& properties, UObject* actor, const RC::CharType* name, bool log) {
  void* at = properties.GetValuePtr(actor, name);
  if (at == nullptr && log) {
    Log(kLogError, "[MOVE]: Actor {} does not have a GameplayTagContainer property {}", MvAddress(actor), MvText(name));
  }
  PtrSource<Brig::Unreal::FGameplayTagContainer> container{static_cast<Brig::Unreal::FGameplayTagContainer*>(at)};
  return {{Select<PtrSource<Brig::Unreal::FGameplayTagContainer>>{container}}, true};
}

template <template <typename> class Select>
std::pair<ArrayRefParamSource<Brig::Unreal::FGameplayTag,
                              Select<UnrealPropertyOffsetSource<Brig::Unreal::FGameplayTagContainer>>>,
          bool>
MvInstanceTags(Brig::Unreal::FPropertyAccessor& properties, UObject* instance, GCCacheHelperSource* source,
               const RC::CharType* name) {
  using Container = UnrealPropertyOffsetSource<Brig::Unreal::FGameplayTagContainer>;
  const std::int32_t offset = instance != nullptr ? properties.GetOffset(instance, name) : -1;
  if (offset < 0) {
    Log(kLogError, "[MOVE]: AnimInstance {} does not have property {}", MvAddress(instance), MvText(name));
    return {{Select<Container>{Container{source, 0}}}, false};
  }
  return {{Select<Container>{Container{source, offset}}}, true};
}

UObject* MvControllerOf(Brig::Unreal::FPropertyAccessor& properties, UObject* actor) {
  if (properties.GetValuePtr(actor, HLY_W("Controller")) == nullptr) {
    Log(kLogError, "[MOVE]: Actor {} does not have Controller property", MvAddress(actor));
    return nullptr;
  }
  UObject* controller = properties.GetObjectValue(actor, HLY_W("Controller"));
  if (controller == nullptr) Log(kLogError, "[MOVE]: Actor {} does not have a controller", MvAddress(actor));
  return controller;
}

UObject* MvMovementOf(Brig::Unreal::FPropertyAccessor& properties, UObject* actor) {
  UObject* component = properties.GetObjectValue(actor, HLY_W("PairedPawnMovementComponent"));
  if (component == nullptr) {
    Log(kLogError, "[MOVE]: Actor {} does not have a PairedPawnMovementComponent", MvAddress(actor));
  }
  return component;
}

UObject* MvStateOf(Brig::Unreal::FPropertyAccessor& properties, UObject* actor) {
  UObject* component = properties.GetObjectValue(actor, HLY_W("CorvaleActorStatePairingComponent"));
  if (component == nullptr) component = properties.GetObjectValue(actor, HLY_W("CharacterStatePairingComponent"));
  if (component == nullptr) {
    Log(kLogError, "[MOVE]: Actor {} does not have an CorvaleActorStatePairingComponent", MvAddress(actor));
  }
  return component;
}

std::string MvNameOf(UObject* actor) {
  if (actor != nullptr && IsLiveObject(actor)) return hly::U8(actor->GetFullName());
  return fmt::format("InvalidObject_{}", MvAddress(actor));
}

// A parameter block large enough for the pawn functions called here (the sweep result included).
struct alignas(16) MvBlock {
  std::uint8_t Bytes[1024];
};

std::int32_t MvParamOffset(UFunction* function, const RC::CharType* name) {
  RC::Unreal::FProperty* property = function->FindProperty(RC::Unreal::FName(name, RC::Unreal::FNAME_Find));
  return property != nullptr ? property->GetOffset_Internal() : -1;
}

}  // namespace

// ---- SequencedSampleQueue ----

bool SequencedSampleQueue::Offer(std::uint8_t seq, std::uint8_t value) {
  if (!started_) return false;
  const std::uint8_t ahead = static_cast<std::uint8_t>(seq - lastSeq_ - 1);
  if (ahead >= kWindow) return false;
  values_.push_back(value);
  lastSeq_ = seq;
  return true;
}

// ---- MovementControl ----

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
  for (const ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::Npc}) {
    spawns_.AddActorAddedCallback(type, [this](UObject* actor, std::uint32_t refId, bool spawned) {
      AddActor(actor, refId, spawned);
    });
    spawns_.AddActorRemovedCallback(type, [this](UObject* actor, std::uint32_t, bool) { RemoveActor(actor); });
  }
}

MovementControl::~MovementControl() = default;

void MovementControl::Install() {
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
  auto [it, created] = entries_.try_emplace(actor);
  if (created) {
    it->second = std::make_unique<ActorControlEntry>(*this, actor);
    it->second->PublishSneak();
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
  Keel::Control::ActorControlEntry& synced = *entry;
  MvTakeSyncedTransform(synced, *entry);
  entry->ApplyForcedParams();
  entry->RefreshParams();
  MvPublishSyncedTransform(*entry, synced);
}

// ---- ActorControlEntry ----

using MvEntry = MovementControl::ActorControlEntry;

#define HLY_MV_PROPS owner.Properties()
#define HLY_MV_PAWN_PTR(T, name) MvPtr<T>(HLY_MV_PROPS, actorPtr, actorPtr, MvOwner::Pawn, HLY_W(name))
#define HLY_MV_MOVE_PTR(T, name) MvPtr<T>(HLY_MV_PROPS, actorPtr, movementComponent_, MvOwner::Movement, HLY_W(name))
#define HLY_MV_PAWN_BOOL(name) MvBool<UObject*>(HLY_MV_PROPS, actorPtr, actorPtr, actorPtr, MvOwner::Pawn, HLY_W(name))
#define HLY_MV_MOVE_BOOL(name) \
  MvBool<UObject*>(HLY_MV_PROPS, actorPtr, movementComponent_, movementComponent_, MvOwner::Movement, HLY_W(name))
#define HLY_MV_STATE_BOOL(name) \
  MvBool<UObject*>(HLY_MV_PROPS, actorPtr, stateComponent_, stateComponent_, MvOwner::State, HLY_W(name))
#define HLY_MV_LAYER_BOOL(start, source, kind, name) \
  MvBool<GCCacheHelperSource*>(HLY_MV_PROPS, actorPtr, start, &source, kind, HLY_W(name))
#define HLY_MV_LAYER(T, start, source, kind, name) MvOffset<T>(HLY_MV_PROPS, actorPtr, start, &source, kind, HLY_W(name))
#define HLY_MV_LOCO(name) HLY_MV_LAYER(float, locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, name)
#define HLY_MV_ANIM_BOOL(name) \
  HLY_MV_LAYER_BOOL(animInstanceAtStart_, AnimInstanceSource, MvOwner::AnimInstance, name)
#define HLY_MV_ANIM_CLASS(name) \
  HLY_MV_LAYER(UObject*, animInstanceAtStart_, AnimInstanceSource, MvOwner::AnimInstance, name)

MvEntry::ActorControlEntry(MovementControl& owner, UObject* actorPtr)
    : owner_(owner),
      actor(actorPtr),
      functionCaller(&owner.Functions()),
      controller_(MvControllerOf(owner.Properties(), actorPtr)),
      movementComponent_(MvMovementOf(owner.Properties(), actorPtr)),
      stateComponent_(MvStateOf(owner.Properties(), actorPtr)),
      AnimInstanceSource([&owner, actorPtr] { return owner.Animation().GetAnimInstance(actorPtr); }),
      WeaponsComponentSource(
          [&owner, actorPtr] { return owner.Properties().GetObjectValue(actorPtr, HLY_W("WeaponsPairingComponent")); }),
      LocomotionLayerSource(
          [&owner, actorPtr] { return owner.Animation().FindLinkedInstance(actorPtr, HLY_W("EnhancedLocomotionSystem")); }),
      StandingLayerSource([&owner, actorPtr] {
        return owner.Animation().FindLinkedInstance(actorPtr, HLY_W("EnhancedLocomotionStanding"));
      }),
      SneakingLayerSource([&owner, actorPtr] {
        return owner.Animation().FindLinkedInstance(actorPtr, HLY_W("EnhancedLocomotionSneaking"));
      }),
      MeleeLayerSource([&owner, actorPtr] { return owner.Animation().FindLinkedInstance(actorPtr, HLY_W("MeleeAttack")); }),
      SpellCastLayerSource([&owner, actorPtr] { return owner.Animation().FindLinkedInstance(actorPtr, HLY_W("SpellCast")); }),
      animInstanceAtStart_(AnimInstanceSource.Get()),
      locomotionAtStart_(LocomotionLayerSource.Get()),
      standingAtStart_(StandingLayerSource.Get()),
      sneakingAtStart_(SneakingLayerSource.Get()),
      meleeAtStart_(MeleeLayerSource.Get()),
      Location(FuncSource<EngineVector>{[this](FuncSource<EngineVector>&) {
                                          EngineVector value;
                                          CallBlock(actor, HLY_W("K2_GetActorLocation"), &value, sizeof value,
                                                    &getLocationSlot_);
                                          return value;
                                        },
                                        [this](FuncSource<EngineVector>&, const EngineVector& value) {
                                          UFunction* fn = Cached(setLocationSlot_, actor, HLY_W("K2_SetActorLocation"));
                                          if (fn == nullptr || fn->GetParmsSize() > sizeof(MvBlock)) return;
                                          if (setLocationSlot_.Offsets[0] < 0) {
                                            setLocationSlot_.Offsets[0] = MvParamOffset(fn, HLY_W("NewLocation"));
                                            setLocationSlot_.Offsets[1] = MvParamOffset(fn, HLY_W("bTeleport"));
                                          }
                                          MvBlock block{};
                                          const std::int32_t at = setLocationSlot_.Offsets[0];
                                          if (at >= 0) std::memcpy(block.Bytes + at, &value, sizeof value);
                                          const std::int32_t teleport = setLocationSlot_.Offsets[1];
                                          if (teleport >= 0) block.Bytes[teleport] = 1;
                                          CallBlock(actor, HLY_W("K2_SetActorLocation"), &block, sizeof block,
                                                    &setLocationSlot_);
                                        }},
               true),
      AllowStrafe(MvBool<UObject*>(owner.Properties(), actorPtr, controller_, controller_, MvOwner::Controller,
                                   HLY_W("bAllowStrafe"))),
      Rotation(FuncSource<EngineRotator>{[this](FuncSource<EngineRotator>&) {
                                           EngineRotator value;
                                           CallBlock(actor, HLY_W("K2_GetActorRotation"), &value, sizeof value,
                                                     &getRotationSlot_);
                                           return value;
                                         },
                                         [this](FuncSource<EngineRotator>&, const EngineRotator& value) {
                                           UFunction* fn = Cached(setRotationSlot_, actor, HLY_W("K2_SetActorRotation"));
                                           if (fn == nullptr || fn->GetParmsSize() > sizeof(MvBlock)) return;
                                           if (setRotationSlot_.Offsets[0] < 0) {
                                             setRotationSlot_.Offsets[0] = MvParamOffset(fn, HLY_W("NewRotation"));
                                             setRotationSlot_.Offsets[1] = MvParamOffset(fn, HLY_W("bTeleportPhysics"));
                                           }
                                           MvBlock block{};
                                           const std::int32_t at = setRotationSlot_.Offsets[0];
                                           if (at >= 0) std::memcpy(block.Bytes + at, &value, sizeof value);
                                           const std::int32_t teleport = setRotationSlot_.Offsets[1];
                                           if (teleport >= 0) block.Bytes[teleport] = 1;
                                           CallBlock(actor, HLY_W("K2_SetActorRotation"), &block, sizeof block,
                                                     &setRotationSlot_);
                                         }},
               true),
      ControlRotation(MvPtr<EngineRotator>(owner.Properties(), actorPtr, controller_, MvOwner::Controller,
                                           HLY_W("ControlRotation"))),
      UseControllerRotationYaw(HLY_MV_PAWN_BOOL("bUseControllerRotationYaw")),
      ControlInputVector(HLY_MV_PAWN_PTR(EngineVector, "ControlInputVector")),
      LastControlInputVector(HLY_MV_PAWN_PTR(EngineVector, "LastControlInputVector")),
      TurnInPlaceAngleThreshold(HLY_MV_PAWN_PTR(float, "TurnInPlaceAngleThreshold")),
      ActorForwardPoseOffset(HLY_MV_PAWN_PTR(float, "ActorForwardPoseOffset")),
      LookAtPoint(HLY_MV_PAWN_PTR(EngineVector, "LookAtPoint")),
      YawRotationDelta(HLY_MV_PAWN_PTR(float, "YawRotationDelta")),
      UseRotationSpeedCurve(HLY_MV_PAWN_BOOL("bUseRotationSpeedCurve")),
      DirectionalAxis(HLY_MV_MOVE_PTR(EngineVector, "DirectionalAxis")),
      DirectionalAxisLength(HLY_MV_MOVE_PTR(float, "DirectionalAxisLength")),
      WantsToRun(HLY_MV_MOVE_BOOL("bWantsToRun")),
      OrientRotationToMovement(HLY_MV_MOVE_BOOL("bOrientRotationToMovement")),
      UseControllerDesiredRotation(HLY_MV_MOVE_BOOL("bUseControllerDesiredRotation")),
      RotationRate(HLY_MV_MOVE_PTR(EngineRotator, "RotationRate")),
      AnalogInputModifier(HLY_MV_MOVE_PTR(float, "AnalogInputModifier")),
      CurrentGait(HLY_MV_MOVE_PTR(RC::Unreal::FName, "CurrentGait")),
      Velocity(HLY_MV_MOVE_PTR(EngineVector, "Velocity")),
      Acceleration(HLY_MV_MOVE_PTR(EngineVector, "Acceleration")),
      IsRunning(HLY_MV_STATE_BOOL("bIsRunning")),
      IsSneaking(HLY_MV_STATE_BOOL("bIsSneaking")),
      IsSwimming(HLY_MV_STATE_BOOL("bIsSwimming")),
      IsJumping(HLY_MV_STATE_BOOL("bIsJumping")),
      IsBlocking(HLY_MV_STATE_BOOL("bIsBlocking")),
      IsStaggered(HLY_MV_STATE_BOOL("bIsStaggered")),
      IsFalling(HLY_MV_STATE_BOOL("bIsFalling")),
      IsDodging(HLY_MV_STATE_BOOL("bIsDodging")),
      HasTorchEquipped(HLY_MV_STATE_BOOL("bHasTorchEquipped")),
      StateFlags(FuncSource<StateBits>{
                     [this](FuncSource<StateBits>&) { return GetStateFlags(); },
                     [this](FuncSource<StateBits>&, const StateBits& flags) { SetStateFlags(flags); }},
                 true),
      CombatStance([this]() { return ReadCombatStance(); },
                   [this](bool stance) {
                     if (CallBoolResult(actor, HLY_W("IsWeaponDrawn"), &weaponDrawnSlot_).value_or(false) != stance) return;
                     const RC::CharType* name = stance ? HLY_W("SwitchToCombatMoveset") : HLY_W("SwitchToPassiveMoveset");
                     if (!functionCaller->Call(actor, name)) {
                       Log(kLogError, "[Mirror] CopyCombatStanceToGame: Failed to invoke {} on puppet!", MvText(name));
                     }
                   },
                   0.25),
      WantsToCrouch(
          [this]() -> std::optional<bool> {
            UObject* movement = CharacterMovementOf();
            FBoolProperty* property = CrouchProperty(movement);
            if (property == nullptr) return std::nullopt;
            const std::uint8_t* byte =
                reinterpret_cast<const std::uint8_t*>(movement) + property->GetOffset_Internal() + property->GetByteOffset();
            return (*byte & property->GetFieldMask()) != 0;
          },
          [this](bool crouch) {
            UObject* movement = CharacterMovementOf();
            FBoolProperty* property = CrouchProperty(movement);
            if (property == nullptr) return;
            std::uint8_t* byte =
                reinterpret_cast<std::uint8_t*>(movement) + property->GetOffset_Internal() + property->GetByteOffset();
            *byte = static_cast<std::uint8_t>((*byte & ~property->GetFieldMask()) | (crouch ? property->GetByteMask() : 0));
          },
          0),
      AnimAction([&]() -> std::pair<PtrSetterSource<std::uint8_t>, bool> {
        auto bound = HLY_MV_PAWN_PTR(std::uint8_t, "CorvaleAnimAction");
        PtrSetterSource<std::uint8_t> source{bound.first.Pointer,
                                             [this](PtrSetterSource<std::uint8_t>&, const std::uint8_t& action) {
                                               SetAnimAction(action);
                                             }};
        return {std::move(source), bound.second};
      }()),
      WeaponDrawn([this]() { return CallBoolResult(actor, HLY_W("IsWeaponDrawn"), &weaponDrawnSlot_); },
                  [this](bool drawn) {
                    if (!CallBlock(actor, HLY_W("SendDrawWeaponSwitch"), &drawn, sizeof drawn)) {
                      Log(kLogError, "[Mirror] Failed to invoke SendDrawWeaponSwitch on puppet!");
                    }
                  },
                  0.6),
      CompWeaponDrawn(
          [this]() -> std::optional<bool> {
            UObject* weapons = WeaponsComponentSource.Get();
            if (weapons == nullptr) return std::nullopt;
            return CallBoolResult(weapons, HLY_W("IsWeaponDrawn"), &componentWeaponDrawnSlot_);
          },
          [this](bool drawn) {
            UObject* weapons = WeaponsComponentSource.Get();
            if (weapons == nullptr) return;
            if (!CallBlock(weapons, HLY_W("SetWeaponDrawn"), &drawn, sizeof drawn)) {
              Log(kLogError,
                  "[Mirror] CopyWeaponPairingCompToGame: Failed to invoke SetWeaponDrawn on dest weapon component!");
            }
          },
          0),
      GameplayTags(MvPawnTags<GameplayTagsSource>(owner.Properties(), actorPtr, HLY_W("GameplayTags"), true)),
      GameplayParentTags(MvPawnTags<ParentTagsSource>(owner.Properties(), actorPtr, HLY_W("GameplayTags"), false)),
      AnimTags(MvPawnTags<GameplayTagsSource>(owner.Properties(), actorPtr, HLY_W("AnimTags"), true)),
      AnimParentTags(MvPawnTags<ParentTagsSource>(owner.Properties(), actorPtr, HLY_W("AnimTags"), false)),
      LastAnimTags(MvPawnTags<GameplayTagsSource>(owner.Properties(), actorPtr, HLY_W("LastAnimTags"), true)),
      LastAnimParentTags(MvPawnTags<ParentTagsSource>(owner.Properties(), actorPtr, HLY_W("LastAnimTags"), false)),
      IsLayerActive(HLY_MV_LAYER_BOOL(locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "bIsLayerActive")),
      IsMoving(HLY_MV_LAYER_BOOL(locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "bIsMoving")),
      CanUseOrientationWarping(
          HLY_MV_LAYER_BOOL(locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "bCanUseOrientationWarping")),
      IsStartCompleted(HLY_MV_LAYER_BOOL(locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "bIsStartCompleted")),
      CanFootLock(HLY_MV_LAYER_BOOL(locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "bCanFootLock")),
      CurrentOrientationAngle(HLY_MV_LOCO("CurrentOrientationAngle")),
      StartPoseAlpha(HLY_MV_LOCO("StartPoseAlpha")),
      LeanPoseAlpha(HLY_MV_LOCO("LeanPoseAlpha")),
      LeanVertical(HLY_MV_LOCO("LeanVertical")),
      LeanHorizontal(HLY_MV_LOCO("LeanHorizontal")),
      UpperBodyAngle(HLY_MV_LOCO("UpperBodyAngle")),
      HorizontalSpeed(HLY_MV_LOCO("HorizontalSpeed")),
      VerticalSpeed(HLY_MV_LOCO("VerticalSpeed")),
      StrideScale(HLY_MV_LOCO("StrideScale")),
      ClampedAxis(HLY_MV_LOCO("ClampedAxis")),
      MinMaxForwardAngle(HLY_MV_LOCO("MinMaxForwardAngle")),
      MinMaxBackwardAngle(HLY_MV_LOCO("MinMaxBackwardAngle")),
      CombatLeanVertical(HLY_MV_LOCO("CombatLeanVertical")),
      CombatLeanHorizontal(HLY_MV_LOCO("CombatLeanHorizontal")),
      StrideDirection(HLY_MV_LAYER(EngineVector, locomotionAtStart_, LocomotionLayerSource, MvOwner::Layer, "StrideDirection")),
      StandingLocomotionSpeed(HLY_MV_LAYER(float, standingAtStart_, StandingLayerSource, MvOwner::Layer, "LocomotionSpeed")),
      StandingLocomotionPlayRate(
          HLY_MV_LAYER(float, standingAtStart_, StandingLayerSource, MvOwner::Layer, "LocomotionPlayRate")),
      SneakingLocomotionSpeed(HLY_MV_LAYER(float, sneakingAtStart_, SneakingLayerSource, MvOwner::Layer, "LocomotionSpeed")),
      SneakingLocomotionPlayRate(
          HLY_MV_LAYER(float, sneakingAtStart_, SneakingLayerSource, MvOwner::Layer, "LocomotionPlayRate")),
      AttackingRequest(HLY_MV_ANIM_BOOL("bAttackingRequest")),
      CastingRequest(HLY_MV_ANIM_BOOL("bCastingRequest")),
      RecoilingRequest(HLY_MV_ANIM_BOOL("bRecoilingRequest")),
      DodgingRequest(HLY_MV_ANIM_BOOL("bDodgingRequest")),
      AnimIsStaggered(HLY_MV_ANIM_BOOL("bIsStaggered")),
      CanExitBlock(HLY_MV_ANIM_BOOL("bCanExitBlock")),
      CanExitAttack(HLY_MV_ANIM_BOOL("bCanExitAttack")),
      IsUsingFullBody(HLY_MV_ANIM_BOOL("bIsUsingFullBody")),
      ForceExitEquip(HLY_MV_ANIM_BOOL("bForceExitEquip")),
      SpellCastAnimLayerClass(HLY_MV_ANIM_CLASS("SpellCastAnimLayerClass")),
      BlockAnimLayerClass(HLY_MV_ANIM_CLASS("BlockAnimLayerClass")),
      RecoilAnimLayerClass(HLY_MV_ANIM_CLASS("RecoilAnimLayerClass")),
      StaggerAnimLayerClass(HLY_MV_ANIM_CLASS("StaggerAnimLayerClass")),
      DodgeAnimLayerClass(HLY_MV_ANIM_CLASS("DodgeAnimLayerClass")),
      GetUpAnimLayerClass(HLY_MV_ANIM_CLASS("GetUpAnimLayerClass")),
      InAirAnimLayerClass(HLY_MV_ANIM_CLASS("InAirAnimLayerClass")),
      TorchAnimLayerClass(HLY_MV_ANIM_CLASS("TorchAnimLayerClass")),
      ShieldHandPoseAnimLayerClass(HLY_MV_ANIM_CLASS("ShieldHandPoseAnimLayerClass")),
      AttackingTags(MvInstanceTags<GameplayTagsSource>(owner.Properties(), animInstanceAtStart_, &AnimInstanceSource,
                                                       HLY_W("AttackingTags"))),
      AttackingParentTags(MvInstanceTags<ParentTagsSource>(owner.Properties(), animInstanceAtStart_,
                                                           &AnimInstanceSource, HLY_W("AttackingTags"))),
      BlockingTags(MvInstanceTags<GameplayTagsSource>(owner.Properties(), animInstanceAtStart_, &AnimInstanceSource,
                                                      HLY_W("BlockingTags"))),
      BlockingParentTags(MvInstanceTags<ParentTagsSource>(owner.Properties(), animInstanceAtStart_,
                                                          &AnimInstanceSource, HLY_W("BlockingTags"))),
      EquipUnequipTags(MvInstanceTags<GameplayTagsSource>(owner.Properties(), animInstanceAtStart_,
                                                          &AnimInstanceSource, HLY_W("EquipUnequipTags"))),
      EquipUnequipParentTags(MvInstanceTags<ParentTagsSource>(owner.Properties(), animInstanceAtStart_,
                                                              &AnimInstanceSource, HLY_W("EquipUnequipTags"))),
      AnimLayerPlayRate(HLY_MV_LAYER(float, meleeAtStart_, MeleeLayerSource, MvOwner::Layer, "AnimLayerPlayRate")),
      AnimLayerIndex(HLY_MV_LAYER(std::int32_t, meleeAtStart_, MeleeLayerSource, MvOwner::Layer, "AnimLayerIndex")),
      IsPlayingPowerAttackMontage(
          HLY_MV_LAYER_BOOL(meleeAtStart_, MeleeLayerSource, MvOwner::Layer, "bIsPlayingPowerAttackMontage")),
      ComboSelection([&]() {
        auto bound = HLY_MV_LAYER(ComboSource::Array, meleeAtStart_, MeleeLayerSource, MvOwner::Layer, "LayerData");
        ComboSource source;
        source.Selector = [this](ComboSource&, const ComboSource::Array& combos) { return SelectCombo(combos); };
        source.Source = bound.first;
        source.Valid = bound.second;
        return source;
      }()),
      MeleeAttack(FuncSource<MeleeAttackData>{[this](FuncSource<MeleeAttackData>&) { return GetMelee(); },
                                              [this](FuncSource<MeleeAttackData>&, const MeleeAttackData& value) {
                                                SetMelee(value);
                                              }},
                  true),
      Montage(FuncSource<MontageData>{[this](FuncSource<MontageData>&) { return GetMontage(); },
                                      [](FuncSource<MontageData>&, const MontageData&) {}},
              true) {
  combatStanceProperty_ = owner.Properties().FindBoolProperty(actorPtr, HLY_W("bInCombatStance"));
  characterMovementOffset_ = owner.Properties().GetOffset(actorPtr, HLY_W("CharacterMovement"));
  // Kept forced from construction until released.
  AllowStrafe.Forced = true;
  IsLayerActive.Forced = true;
  for (const RC::CharType* text : {HLY_W("Input.State.Paralyzed"), HLY_W("Actor.State.Paralyzed"),
                                   HLY_W("Actor.State.Dead"), HLY_W("Actor.Action.GettingUp")}) {
    GameplayTags.Excluded.push_back(FGameplayTag{RC::Unreal::FName(text, RC::Unreal::FNAME_Add)});
  }
  MeleeAttack.AddHook(MeleeAttack.AfterApply,
                      [this](FuncParam<MeleeAttackData>&, const MeleeAttackData& value) { CopyMeleeAttacksToGame(value); });
  Montage.AddHook(Montage.AfterApply, [this](FuncParam<MontageData>&, const MontageData& value) { CopyMontageToGame(value); });
  CastingRequest.AddHook(CastingRequest.AfterApply, [this](LayerBoolParam&, const bool& request) { SpellCast(request); });
  AnimAction.AddHook(AnimAction.AfterRefresh,
                     [this](ForcedParam<std::uint8_t, PtrSetterSource<std::uint8_t>>&, const std::uint8_t&) { CountCombo(); });
}

#undef HLY_MV_PROPS
#undef HLY_MV_PAWN_PTR
#undef HLY_MV_MOVE_PTR
#undef HLY_MV_PAWN_BOOL
#undef HLY_MV_MOVE_BOOL
#undef HLY_MV_STATE_BOOL
#undef HLY_MV_LAYER_BOOL
#undef HLY_MV_LAYER
#undef HLY_MV_LOCO
#undef HLY_MV_ANIM_BOOL
#undef HLY_MV_ANIM_CLASS

MvEntry::BoolParam* MvEntry::StateParam(int bit) {
  BoolParam* const params[kCharacterStateCount] = {&IsRunning, &IsSneaking, &IsSwimming, &IsJumping,        &IsBlocking,
                                                   &IsStaggered, &IsFalling, &IsDodging, &HasTorchEquipped};
  return bit >= 0 && bit < kCharacterStateCount ? params[bit] : nullptr;
}

UFunction* MvEntry::Cached(FunctionSlot& slot, UObject* object, const RC::CharType* name) {
  if (object == nullptr) return nullptr;
  const RC::Unreal::UClass* cls = object->GetClassPrivate();
  if (slot.Function == nullptr || slot.Class != cls) {
    slot = FunctionSlot{};
    slot.Class = cls;
    slot.Function = functionCaller->FindFunction(object, name);
  }
  return slot.Function;
}

bool MvEntry::CallBlock(UObject* object, const RC::CharType* name, void* block, std::size_t size, FunctionSlot* slot) {
  UFunction* function = slot != nullptr ? Cached(*slot, object, name) : functionCaller->FindFunction(object, name);
  // A function whose parameters would not fit the caller's block is not called.
  if (function == nullptr || static_cast<std::size_t>(function->GetParmsSize()) > size) return false;
  return Brig::Unreal::InvokeCatching(object, function, block);
}

std::optional<bool> MvEntry::CallBoolResult(UObject* object, const RC::CharType* name, FunctionSlot* slot) {
  struct {
    bool ReturnValue = false;
    std::uint8_t Pad[7] = {};
  } block;
  if (!CallBlock(object, name, &block, sizeof block, slot)) return std::nullopt;
  return block.ReturnValue;
}

bool MvEntry::IsRagdolling() { return CallBoolResult(actor, HLY_W("IsRagdolling"), &ragdollingSlot_).value_or(false); }

UObject* MvEntry::ActiveMontage(UObject* instance) {
  // The accessor's own call logs a missing function; the found one is called without a lookup.
  if (instance == nullptr || Cached(montageSlot_, instance, HLY_W("GetCurrentActiveMontage")) == nullptr) {
    return owner_.Animation().GetCurrentActiveMontage(instance);
  }
  struct {
    UObject* ReturnValue = nullptr;
  } block;
  if (!CallBlock(instance, HLY_W("GetCurrentActiveMontage"), &block, sizeof block, &montageSlot_)) return nullptr;
  return block.ReturnValue;
}

std::optional<bool> MvEntry::ReadCombatStance() {
  if (combatStanceProperty_ == nullptr) return std::nullopt;
  const std::uint8_t* byte = reinterpret_cast<const std::uint8_t*>(actor) + combatStanceProperty_->GetOffset_Internal() +
                             combatStanceProperty_->GetByteOffset();
  return (*byte & combatStanceProperty_->GetFieldMask()) != 0;
}

UObject* MvEntry::CharacterMovementOf() {
  if (characterMovementOffset_ < 0) return nullptr;
  UObject* movement = nullptr;
  std::memcpy(&movement, reinterpret_cast<const std::uint8_t*>(actor) + characterMovementOffset_, sizeof movement);
  return movement;
}

FBoolProperty* MvEntry::CrouchProperty(UObject* movement) {
  if (movement == nullptr) return nullptr;
  const RC::Unreal::UClass* cls = movement->GetClassPrivate();
  if (cls != crouchClass_) {
    crouchClass_ = cls;
    crouchProperty_ = owner_.Properties().FindBoolProperty(movement, HLY_W("bWantsToCrouch"));
  }
  return crouchProperty_;
}

double MvEntry::DeltaSeconds() {
  try {
    return GetWorldDeltaSeconds(actor);
  } catch (const std::exception&) {
    return 0;
  }
}

void MvEntry::PublishSneak() {
  const std::uint8_t state = StateFlags.Forced && (*StateFlags.Forced & kStateIsSneaking) != 0 ? 2 : 1;
  HasCharacterStateFlags = StateFlags.Forced ? 1 : 0;
  CharacterStateFlags = StateFlags.Forced.value_or(0);
  if (state == publishedSneak_) return;
  publishedSneak_ = state;
  owner_.PublishSneak(actor, state);
}

void MvEntry::ApplyForcedParams() {
  PublishSneak();
  if (Dead()) return;
  if (IsRagdolling()) return;
  const double dt = DeltaSeconds();
  UseControllerRotationYaw.Apply(dt);
  ControlInputVector.Apply(dt);
  LastControlInputVector.Apply(dt);
  TurnInPlaceAngleThreshold.Apply(dt);
  ActorForwardPoseOffset.Apply(dt);
  LookAtPoint.Apply(dt);
  YawRotationDelta.Apply(dt);
  UseRotationSpeedCurve.Apply(dt);
  AllowStrafe.Apply(dt);
  OrientRotationToMovement.Apply(dt);
  UseControllerDesiredRotation.Apply(dt);
  RotationRate.Apply(dt);
  AnalogInputModifier.Apply(dt);
  CurrentGait.Apply(dt);
  Velocity.Apply(dt);
  Acceleration.Apply(dt);
  HasTorchEquipped.Apply(dt);
  GameplayTags.Apply(dt);
  GameplayParentTags.Apply(dt);
  AnimTags.Apply(dt);
  AnimParentTags.Apply(dt);
  LastAnimTags.Apply(dt);
  LastAnimParentTags.Apply(dt);
  CombatStance.Apply(dt);
  if (!AnimActionQueue.Empty()) {
    AnimAction.Forced = AnimActionQueue.Pop();
    AnimAction.ForceOnce = false;
    AnimAction.Retrigger = true;
  }
  AnimAction.Apply(dt);
  WeaponDrawn.Apply(dt);
  CompWeaponDrawn.Apply(dt);
  Location.Apply(dt);
  Rotation.Apply(dt);
  ControlRotation.Apply(dt);
  StateFlags.Apply(dt);
  WantsToCrouch.Apply(dt);
  DirectionalAxis.Apply(dt);
  DirectionalAxisLength.Apply(dt);
  WantsToRun.Apply(dt);
  IsLayerActive.Apply(dt);
  IsMoving.Apply(dt);
  CanUseOrientationWarping.Apply(dt);
  IsStartCompleted.Apply(dt);
  CanFootLock.Apply(dt);
  CurrentOrientationAngle.Apply(dt);
  StartPoseAlpha.Apply(dt);
  LeanPoseAlpha.Apply(dt);
  LeanVertical.Apply(dt);
  LeanHorizontal.Apply(dt);
  UpperBodyAngle.Apply(dt);
  HorizontalSpeed.Apply(dt);
  VerticalSpeed.Apply(dt);
  StrideScale.Apply(dt);
  ClampedAxis.Apply(dt);
  MinMaxForwardAngle.Apply(dt);
  MinMaxBackwardAngle.Apply(dt);
  CombatLeanVertical.Apply(dt);
  CombatLeanHorizontal.Apply(dt);
  StrideDirection.Apply(dt);
  StandingLocomotionSpeed.Apply(dt);
  StandingLocomotionPlayRate.Apply(dt);
  SneakingLocomotionSpeed.Apply(dt);
  SneakingLocomotionPlayRate.Apply(dt);
  AttackingRequest.Apply(dt);
  if (!CastingRequestQueue.Empty()) {
    CastingRequest.Forced = CastingRequestQueue.Pop() != 0;
    CastingRequest.ForceOnce = false;
    CastingRequest.Retrigger = true;
  }
  CastingRequest.Apply(dt);
  RecoilingRequest.Apply(dt);
  DodgingRequest.Apply(dt);
  AnimIsStaggered.Apply(dt);
  CanExitBlock.Apply(dt);
  CanExitAttack.Apply(dt);
  IsUsingFullBody.Apply(dt);
  ForceExitEquip.Apply(dt);
  SpellCastAnimLayerClass.Apply(dt);
  BlockAnimLayerClass.Apply(dt);
  RecoilAnimLayerClass.Apply(dt);
  StaggerAnimLayerClass.Apply(dt);
  DodgeAnimLayerClass.Apply(dt);
  GetUpAnimLayerClass.Apply(dt);
  InAirAnimLayerClass.Apply(dt);
  TorchAnimLayerClass.Apply(dt);
  ShieldHandPoseAnimLayerClass.Apply(dt);
  AttackingTags.Apply(dt);
  AttackingParentTags.Apply(dt);
  BlockingTags.Apply(dt);
  BlockingParentTags.Apply(dt);
  EquipUnequipTags.Apply(dt);
  EquipUnequipParentTags.Apply(dt);
  if (!MeleeReplayQueue.Empty()) {
    MeleeReplayQueue.Pop();
    MeleeAttack.Retrigger = true;
  }
  MeleeAttack.Apply(dt);
  Montage.Apply(dt);
}

void MvEntry::RefreshParams() {
  if (Dead()) return;
  const double dt = DeltaSeconds();
  Location.Refresh(dt);
  Rotation.Refresh(dt);
  ControlRotation.Refresh(dt);
  UseControllerRotationYaw.Refresh(dt);
  ControlInputVector.Refresh(dt);
  LastControlInputVector.Refresh(dt);
  TurnInPlaceAngleThreshold.Refresh(dt);
  ActorForwardPoseOffset.Refresh(dt);
  LookAtPoint.Refresh(dt);
  YawRotationDelta.Refresh(dt);
  UseRotationSpeedCurve.Refresh(dt);
  DirectionalAxis.Refresh(dt);
  DirectionalAxisLength.Refresh(dt);
  WantsToRun.Refresh(dt);
  OrientRotationToMovement.Refresh(dt);
  UseControllerDesiredRotation.Refresh(dt);
  RotationRate.Refresh(dt);
  AnalogInputModifier.Refresh(dt);
  CurrentGait.Refresh(dt);
  Velocity.Refresh(dt);
  Acceleration.Refresh(dt);
  HasTorchEquipped.Refresh(dt);
  StateFlags.Refresh(dt);
  CombatStance.Refresh(dt);
  AnimAction.Refresh(dt);
  WeaponDrawn.Refresh(dt);
  CompWeaponDrawn.Refresh(dt);
  GameplayTags.Refresh(dt);
  GameplayParentTags.Refresh(dt);
  AnimTags.Refresh(dt);
  AnimParentTags.Refresh(dt);
  LastAnimTags.Refresh(dt);
  LastAnimParentTags.Refresh(dt);
  IsMoving.Refresh(dt);
  CanUseOrientationWarping.Refresh(dt);
  IsStartCompleted.Refresh(dt);
  CanFootLock.Refresh(dt);
  CurrentOrientationAngle.Refresh(dt);
  StartPoseAlpha.Refresh(dt);
  LeanPoseAlpha.Refresh(dt);
  LeanVertical.Refresh(dt);
  LeanHorizontal.Refresh(dt);
  UpperBodyAngle.Refresh(dt);
  HorizontalSpeed.Refresh(dt);
  VerticalSpeed.Refresh(dt);
  StrideScale.Refresh(dt);
  ClampedAxis.Refresh(dt);
  MinMaxForwardAngle.Refresh(dt);
  MinMaxBackwardAngle.Refresh(dt);
  CombatLeanVertical.Refresh(dt);
  CombatLeanHorizontal.Refresh(dt);
  StrideDirection.Refresh(dt);
  StandingLocomotionSpeed.Refresh(dt);
  StandingLocomotionPlayRate.Refresh(dt);
  SneakingLocomotionSpeed.Refresh(dt);
  SneakingLocomotionPlayRate.Refresh(dt);
  AttackingRequest.Refresh(dt);
  RecoilingRequest.Refresh(dt);
  DodgingRequest.Refresh(dt);
  AnimIsStaggered.Refresh(dt);
  CanExitBlock.Refresh(dt);
  CanExitAttack.Refresh(dt);
  IsUsingFullBody.Refresh(dt);
  ForceExitEquip.Refresh(dt);
  SpellCastAnimLayerClass.Refresh(dt);
  BlockAnimLayerClass.Refresh(dt);
  RecoilAnimLayerClass.Refresh(dt);
  StaggerAnimLayerClass.Refresh(dt);
  DodgeAnimLayerClass.Refresh(dt);
  GetUpAnimLayerClass.Refresh(dt);
  InAirAnimLayerClass.Refresh(dt);
  TorchAnimLayerClass.Refresh(dt);
  ShieldHandPoseAnimLayerClass.Refresh(dt);
  AttackingTags.Refresh(dt);
  AttackingParentTags.Refresh(dt);
  BlockingTags.Refresh(dt);
  BlockingParentTags.Refresh(dt);
  EquipUnequipTags.Refresh(dt);
  EquipUnequipParentTags.Refresh(dt);
  CastingRequest.Refresh(dt);
  MeleeAttack.Refresh(dt);
  Montage.Refresh(dt);
}

namespace {
template <typename P>
void MvRelease(P& param) {
  param.Forced.reset();
  param.ForceOnce = false;
}
template <typename P>
void MvReleaseCollection(P& param) {
  param.ForcedEngaged = false;
  param.ForceOnce = false;
}
}  // namespace

void MvEntry::ClearForcedParams() {
  MvRelease(Location);
  MvRelease(AllowStrafe);
  MvRelease(Rotation);
  MvRelease(ControlRotation);
  MvRelease(UseControllerRotationYaw);
  MvRelease(ControlInputVector);
  MvRelease(LastControlInputVector);
  MvRelease(TurnInPlaceAngleThreshold);
  MvRelease(ActorForwardPoseOffset);
  MvRelease(LookAtPoint);
  MvRelease(YawRotationDelta);
  MvRelease(UseRotationSpeedCurve);
  MvRelease(DirectionalAxis);
  MvRelease(DirectionalAxisLength);
  MvRelease(WantsToRun);
  MvRelease(OrientRotationToMovement);
  MvRelease(UseControllerDesiredRotation);
  MvRelease(RotationRate);
  MvRelease(AnalogInputModifier);
  MvRelease(CurrentGait);
  MvRelease(Velocity);
  MvRelease(Acceleration);
  MvRelease(HasTorchEquipped);
  MvRelease(StateFlags);
  MvRelease(CombatStance);
  MvRelease(WantsToCrouch);
  MvRelease(AnimAction);
  MvRelease(WeaponDrawn);
  MvRelease(CompWeaponDrawn);
  MvReleaseCollection(GameplayTags);
  MvReleaseCollection(GameplayParentTags);
  MvReleaseCollection(AnimTags);
  MvReleaseCollection(AnimParentTags);
  MvReleaseCollection(LastAnimTags);
  MvReleaseCollection(LastAnimParentTags);
  for (LayerBoolParam* p : {&IsLayerActive, &IsMoving, &CanUseOrientationWarping, &IsStartCompleted, &CanFootLock,
                            &AttackingRequest, &CastingRequest, &RecoilingRequest, &DodgingRequest, &AnimIsStaggered,
                            &CanExitBlock, &CanExitAttack, &IsUsingFullBody, &ForceExitEquip}) {
    MvRelease(*p);
  }
  for (LayerParam<float>* p :
       {&CurrentOrientationAngle, &StartPoseAlpha, &LeanPoseAlpha, &LeanVertical, &LeanHorizontal, &UpperBodyAngle,
        &HorizontalSpeed, &VerticalSpeed, &StrideScale, &ClampedAxis, &MinMaxForwardAngle, &MinMaxBackwardAngle,
        &CombatLeanVertical, &CombatLeanHorizontal, &StandingLocomotionSpeed, &StandingLocomotionPlayRate,
        &SneakingLocomotionSpeed, &SneakingLocomotionPlayRate}) {
    MvRelease(*p);
  }
  MvRelease(StrideDirection);
  for (LayerParam<UObject*>* p : {&SpellCastAnimLayerClass, &BlockAnimLayerClass, &RecoilAnimLayerClass,
                                  &StaggerAnimLayerClass, &DodgeAnimLayerClass, &GetUpAnimLayerClass,
                                  &InAirAnimLayerClass, &TorchAnimLayerClass, &ShieldHandPoseAnimLayerClass}) {
    MvRelease(*p);
  }
  MvReleaseCollection(AttackingTags);
  MvReleaseCollection(AttackingParentTags);
  MvReleaseCollection(BlockingTags);
  MvReleaseCollection(BlockingParentTags);
  MvReleaseCollection(EquipUnequipTags);
  MvReleaseCollection(EquipUnequipParentTags);
  MvRelease(MeleeAttack);
  MvRelease(Montage);
  AnimActionQueue.Reset();
  CastingRequestQueue.Reset();
  MeleeReplayQueue.Reset();
  comboHitIndex = 0;
  PublishSneak();
}

bool MvEntry::IsMontageIgnored(UObject* montage) {
  if (const auto it = montageIgnoreCache.find(montage); it != montageIgnoreCache.end()) return it->second;
  const RC::StringType path = GetObjectPathName(montage);
  bool ignored = false;
  for (const RC::StringType& name : ignoredMontageNames) {
    if (path.find(name) != RC::StringType::npos) ignored = true;
  }
  montageIgnoreCache.emplace(montage, ignored);
  return ignored;
}

// ---- mirrored actions ----

MvEntry::StateBits MvEntry::GetStateFlags() {
  StateBits flags = 0;
  for (int bit = 0; bit < kCharacterStateCount; ++bit) {
    BoolParam& param = *StateParam(bit);
    bool on = false;
    if (param.Forced) {
      on = *param.Forced;
    } else if (param.Valid) {
      on = param.source.Get();
    }
    if (on) flags = static_cast<StateBits>(flags | (1u << bit));
  }
  return flags;
}

void MvEntry::SetStateFlags(StateBits flags) {
  for (int bit = 0; bit < kCharacterStateCount; ++bit) {
    BoolParam& param = *StateParam(bit);
    if (param.Valid) param.source.Set((flags & (1u << bit)) != 0);
  }
  WantsToCrouch.Forced = (flags & kStateIsSneaking) != 0;
  WantsToCrouch.ForceOnce = false;
}

void MvEntry::SetAnimAction(std::uint8_t action) {
  if (!AnimAction.Valid || !AnimAction.Forced) return;
  if (!AnimAction.Retrigger && AnimAction.LastApplied && *AnimAction.Forced == *AnimAction.LastApplied) return;
  switch (action) {
    case 1:
    case 2: {
      bool draw = action == 1;
      if (!CallBlock(actor, HLY_W("SendDrawWeaponSwitch"), &draw, sizeof draw)) {
        Log(kLogError, "[Mirror] Failed to invoke SendDrawWeaponSwitch on puppet!");
      }
      return;
    }
    case 5:
      return;
    case 7: {
      float amount = 1.0f;
      if (!CallBlock(actor, HLY_W("SendBlock"), &amount, sizeof amount)) Log(kLogError, "[Mirror] Failed to invoke SendBlock on puppet!");
      return;
    }
    case 8:
      if (!functionCaller->Call(actor, HLY_W("SendRecoil"))) Log(kLogError, "[Mirror] Failed to invoke SendRecoil on puppet!");
      return;
    case 9:
      if (!functionCaller->Call(actor, HLY_W("SendStagger"))) {
        Log(kLogError, "[Mirror] Failed to invoke SendStagger on puppet!");
      }
      Log(kLogDefault, "[Mirror] SendStagger");
      return;
    case 10:
      if (!functionCaller->Call(actor, HLY_W("SendDodge"))) Log(kLogError, "[Mirror] Failed to invoke SendDodge on puppet!");
      Log(kLogDefault, "[Mirror] SendDodge");
      return;
    default: {
      std::uint8_t block[8] = {action};
      if (!CallBlock(actor, HLY_W("SendPuppetAnimAction"), block, sizeof block)) {
        Log(kLogError, "[Mirror] Failed to invoke SendPuppetAnimAction on puppet!");
      }
      return;
    }
  }
}

bool MvEntry::NotCasting() {
  if (CastingRequest.Forced) return !*CastingRequest.Forced;
  if (CastingRequest.Valid) return !CastingRequest.source.Get();
  return true;
}

void MvEntry::CountCombo() {
  if (!AnimAction.Valid || !AnimAction.Current) return;
  if (AnimAction.Previous && *AnimAction.Previous == *AnimAction.Current) return;
  const std::uint8_t action = *AnimAction.Current;
  const auto attacking = [](std::uint8_t a) { return a == 3 || a == 4; };
  if (AnimAction.Previous && attacking(*AnimAction.Previous) && !attacking(action)) {
    comboHitIndex = 0;
  } else if (action == 3 && NotCasting()) {
    ++comboHitIndex;
  }
}

UObject* MvEntry::SelectCombo(const ComboSource::Array& combos) {
  const std::int32_t count = combos.ArrayNum;
  if (count <= 0) {
    Log(kLogError, "[Mirror] CopyMeleeAttacksToData: Melee attack combo array is empty!");
    return nullptr;
  }
  std::int32_t source = 0;
  if (AnimLayerIndex.Forced) {
    source = *AnimLayerIndex.Forced;
  } else if (AnimLayerIndex.Valid) {
    source = AnimLayerIndex.source.Get();
  }
  // A corrupted engine array is reported and skipped: this runs inside the pawn's tick callback.
  if (count > combos.ArrayMax || combos.Data == nullptr) {
    Log(kLogError, "[Mirror] CopyMeleeAttacksToData: Array failed invariants check, ArrayNum exceeds ArrayMax.");
    return nullptr;
  }
  // A negative layer index wraps into the array instead of indexing before it.
  std::int32_t index = source % count;
  if (index < 0) index += count;
  UObject* sequence = combos.Data[index];
  if (sequence == nullptr) {
    Log(kLogError, "[Mirror] CopyMeleeAttacksToData: Combo sequence at index {} is null!", index);
    return nullptr;
  }
  return sequence;
}

MovementControl::MeleeAttackData MvEntry::GetMelee() {
  UObject* layer = MeleeLayerSource.Get();
  if (layer == nullptr) return {false, nullptr, 0, 1.0f, false, false};
  MeleeAttackData value;
  value.HasMeleeWeapon = true;
  value.Sequence = ComboSelection.Valid ? ComboSelection.Get() : nullptr;
  value.ComboHitIndex = comboHitIndex;
  if (AnimLayerPlayRate.Forced) {
    value.PlayRate = *AnimLayerPlayRate.Forced;
  } else if (AnimLayerPlayRate.Valid) {
    value.PlayRate = AnimLayerPlayRate.source.Get();
  }
  UObject* instance = AnimInstanceSource.Get();
  value.MontageActive = instance != nullptr && ActiveMontage(instance) != nullptr;
  if (IsPlayingPowerAttackMontage.Forced) {
    value.PowerAttack = *IsPlayingPowerAttackMontage.Forced;
  } else if (IsPlayingPowerAttackMontage.Valid) {
    value.PowerAttack = IsPlayingPowerAttackMontage.source.Get();
  }
  return value;
}

void MvEntry::SetMelee(const MeleeAttackData& value) {
  if (!value.HasMeleeWeapon) return;
  if (AnimLayerPlayRate.Valid) AnimLayerPlayRate.source.Set(value.PlayRate);
  comboHitIndex = value.ComboHitIndex;
}

void MvEntry::CopyMeleeAttacksToGame(const MeleeAttackData& value) {
  if (!MeleeAttack.Valid || !MeleeAttack.Forced) return;
  if (!MeleeAttack.Retrigger && MeleeAttack.LastApplied && *MeleeAttack.LastApplied == *MeleeAttack.Forced) return;
  if (!value.HasMeleeWeapon) return;
  if (value.Sequence == nullptr) {
    return Log(kLogError, "[Mirror] CopyMeleeAttacksToGame: Sequence is null for combo index {}!", value.ComboHitIndex);
  }
  UObject* instance = AnimInstanceSource.Get();
  if (instance == nullptr) return Log(kLogError, "[Mirror] CopyMeleeAttacksToGame: AnimInstance is null!");
  if (value.MontageActive) return;
  owner_.Animations().PlaySlotAnimationAsDynamicMontage(instance, value.Sequence, HLY_W("UpperBody"),
                                                        value.PlayRate < 0.01f ? 1.0f : value.PlayRate);
}

MovementControl::MontageData MvEntry::GetMontage() {
  if (UObject* instance = AnimInstanceSource.Get()) {
    if (UObject* montage = ActiveMontage(instance)) {
      const float position = owner_.Animations().GetMontagePosition(instance, montage);
      UObject* const lastMontage = lastSeenMontage;
      const float lastPosition = lastSeenPosition;
      lastSeenMontage = montage;
      lastSeenPosition = position;
      if (montage != lastMontage || position < lastPosition || position > lastPosition + 0.5f) {
        reportedMontage = montage;
        reportedPosition = position;
      }
    } else {
      lastSeenMontage = nullptr;
    }
  }
  return {reportedMontage, reportedPosition};
}

void MvEntry::CopyMontageToGame(const MontageData& value) {
  if (!Montage.Valid || !Montage.Forced) return;
  if (!Montage.Retrigger && Montage.LastApplied && *Montage.LastApplied == *Montage.Forced) return;
  if (value.Montage == nullptr) return;
  UObject* instance = AnimInstanceSource.Get();
  if (instance == nullptr) return Log(kLogError, "[Mirror] CopyMontageToGame: missing anim instance on puppet");
  if (IsMontageIgnored(value.Montage)) return;
  owner_.Animations().PlayMontage(instance, GetObjectPathName(value.Montage), 1.0f, value.Position, true);
}

void MvEntry::SpellCast(bool request) {
  if (!CastingRequest.Valid || !CastingRequest.Forced) return;
  if (!request) return;
  if (!CastingRequest.Retrigger && CastingRequest.LastApplied && *CastingRequest.LastApplied == request) return;
  UObject* sequence = owner_.Magic().ResolveCastSequence(actor, SpellCastLayerSource.Get());
  if (sequence == nullptr) return;
  UObject* instance = AnimInstanceSource.Get();
  if (instance == nullptr) return Log(kLogError, "[Mirror] SpellCast: missing anim instance on puppet");
  Log(kLogDefault, "[Mirror] SpellCast: playing {}", hly::U8(GetObjectPathName(sequence)));
  owner_.Animations().PlaySlotAnimationAsDynamicMontage(instance, sequence, HLY_W("UpperBody"), 1.0f);
}

}  // namespace Keel::Control
