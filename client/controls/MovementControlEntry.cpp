/*
 * Builds a pawn's mirrored parameters from one table and runs them on its ticks. The constructor
 * finds the controller, components and animation layers, then expands HLY_MOVEMENT_PARAMETERS so
 * that each row's member gets its source from its binding. MakeSteps turns the same table into
 * ordered lists at compile time, which ApplyForcedParams, RefreshParams and ClearForcedParams run
 * as direct calls. Hooks set in the constructor carry applied values on into game calls. Function
 * slots and the crouch property are cached by class, so a new class leads to a new lookup.
 */
#include "client/controls/MovementControlEntry.h"

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "client/core/Log.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogError;
using Core::Log;
using RC::Unreal::FBoolProperty;
using RC::Unreal::UFunction;

namespace {

const void* MvAddress(const void* object) { return object; }
std::string MvText(const RC::CharType* text) { return hly::U8(text); }

// Which object a parameter belongs to, for the construction messages.
enum class MvOwner { Pawn, Controller, Movement, State, Layer, AnimInstance };

// A missing property of a row, named by the object the row belongs to ("bool property" for a bool).
void MvLogMissing(MvOwner owner, UObject* actor, UObject* object, const RC::CharType* name, bool isBool) {
  const char* kind = isBool ? "bool property" : "property";
  switch (owner) {
    case MvOwner::Pawn:
      return Log(kLogError, "[MOVE]: Actor {} does not have {} {}", MvAddress(actor), kind, MvText(name));
    case MvOwner::Controller:
      if (isBool) {
        return Log(kLogError, "[MOVE]: Controller of actor {} does not have bool property {}", MvAddress(actor),
                   MvText(name));
      }
      return Log(kLogError, "[MOVE]: Actor {} does not have property {}", MvAddress(actor), MvText(name));
    case MvOwner::Movement:
      return Log(kLogError, "[MOVE]: PairedPawnMovementComponent of actor {} does not have {} {}", MvAddress(actor),
                 kind, MvText(name));
    case MvOwner::State:
      return Log(kLogError, "[MOVE]: ActorStatePairingComponent of actor {} does not have bool property {}",
                 MvAddress(actor), MvText(name));
    case MvOwner::Layer:
      return Log(kLogError, "[MOVE]: AnimLayer {} does not have {} {}", MvAddress(object), kind, MvText(name));
    case MvOwner::AnimInstance:
      return Log(kLogError, "[MOVE]: AnimInstance {} does not have {} {}", MvAddress(object), kind, MvText(name));
  }
}

// A property in place on an owner resolved at construction; an owner that is missing was logged once.
template <typename T>
std::pair<PtrSource<T>, bool> MvPtr(Brig::Unreal::FPropertyAccessor& properties, UObject* actor, UObject* object,
                                    MvOwner owner, const RC::CharType* name) {
  if (object == nullptr) return {PtrSource<T>{}, false};
  // The address is taken once and kept, which holds only while the object lives; animation layers
  // are looked up anew through a source and go through MvOffset.
  void* at = properties.GetValuePtr(object, name);
  if (at == nullptr) {
    MvLogMissing(owner, actor, object, name, false);
    return {PtrSource<T>{}, false};
  }
  return {PtrSource<T>{static_cast<T*>(at)}, true};
}

// A bool property can be one bit of a shared byte, so the property itself is kept rather than an
// address. The object is where it is looked up now; the source is what is read later, either the
// same object or a cache that finds the current instance.
template <typename Obj>
std::pair<UnrealBoolPropertySource<Obj>, bool> MvBool(Brig::Unreal::FPropertyAccessor& properties, UObject* actor,
                                                      UObject* object, Obj source, MvOwner owner,
                                                      const RC::CharType* name) {
  if (object == nullptr) return {UnrealBoolPropertySource<Obj>{source, nullptr}, false};
  FBoolProperty* property = properties.FindBoolProperty(object, name);
  if (property == nullptr) {
    MvLogMissing(owner, actor, object, name, true);
    return {UnrealBoolPropertySource<Obj>{source, nullptr}, false};
  }
  return {UnrealBoolPropertySource<Obj>{source, property}, true};
}

// The offset is found on the instance present at construction and used later on whatever instance
// the source yields, so it relies on the property sitting at the same place there. On failure the
// offset is 0, a legal offset, so only the bool tells that nothing was bound.
template <typename T>
std::pair<UnrealPropertyOffsetSource<T>, bool> MvOffset(Brig::Unreal::FPropertyAccessor& properties, UObject* actor,
                                                        UObject* object, GCCacheHelperSource* source, MvOwner owner,
                                                        const RC::CharType* name) {
  if (object == nullptr) return {UnrealPropertyOffsetSource<T>{source, 0}, false};
  const std::int32_t offset = properties.GetOffset(object, name);
  if (offset < 0) {
    MvLogMissing(owner, actor, object, name, false);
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
  // A missing instance is folded into the -1 a missing property gives, so here, unlike in
  // MvOffset, a null instance is logged too.
  const std::int32_t offset = instance != nullptr ? properties.GetOffset(instance, name) : -1;
  if (offset < 0) {
    Log(kLogError, "[MOVE]: AnimInstance {} does not have property {}", MvAddress(instance), MvText(name));
    return {{Select<Container>{Container{source, 0}}}, false};
  }
  return {{Select<Container>{Container{source, offset}}}, true};
}

UObject* MvControllerOf(Brig::Unreal::FPropertyAccessor& properties, UObject* actor) {
  // Asks for the address first, so a missing property and an empty one get different messages;
  // either way the null result leaves the controller rows unbound without a message for each.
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
  // The second name is tried only when the first yields nothing, so the message below means that
  // both failed.
  if (component == nullptr) component = properties.GetObjectValue(actor, HLY_W("CharacterStatePairingComponent"));
  if (component == nullptr) {
    Log(kLogError, "[MOVE]: Actor {} does not have an CorvaleActorStatePairingComponent", MvAddress(actor));
  }
  return component;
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

using MvEntry = MovementControl::ActorControlEntry;

// ---- construction ----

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
      meleeAtStart_(MeleeLayerSource.Get())
#define HLY_MV_INIT(row, member, type, apply, refresh, before, binding) , member(binding)
      HLY_MOVEMENT_PARAMETERS(HLY_MV_INIT)
#undef HLY_MV_INIT
{
  // Looked up once per entry, because both are read on the pawn itself, whose class does not
  // change; a null property or a negative offset stands for not found.
  combatStanceProperty_ = owner.Properties().FindBoolProperty(actorPtr, HLY_W("bInCombatStance"));
  characterMovementOffset_ = owner.Properties().GetOffset(actorPtr, HLY_W("CharacterMovement"));
  // Kept forced from construction until released.
  AllowStrafe.Forced = true;
  IsLayerActive.Forced = true;
  for (const RC::CharType* text : {HLY_W("Input.State.Paralyzed"), HLY_W("Actor.State.Paralyzed"),
                                   HLY_W("Actor.State.Dead"), HLY_W("Actor.Action.GettingUp")}) {
    GameplayTags.Excluded.push_back(FGameplayTag{RC::Unreal::FName(text, RC::Unreal::FNAME_Add)});
  }
  // The hooks capture this, so the entry must keep its address; the control holds it through a
  // unique_ptr, which a rehash of its map does not move.
  MeleeAttack.AddHook(MeleeAttack.AfterApply,
                      [this](FuncParam<MeleeAttackData>&, const MeleeAttackData& value) { CopyMeleeAttacksToGame(value); });
  Montage.AddHook(Montage.AfterApply, [this](FuncParam<MontageData>&, const MontageData& value) { CopyMontageToGame(value); });
  CastingRequest.AddHook(CastingRequest.AfterApply, [this](LayerBoolParam&, const bool& request) { SpellCast(request); });
  AnimAction.AddHook(AnimAction.AfterRefresh,
                     [this](ForcedParam<std::uint8_t, PtrSetterSource<std::uint8_t>>&, const std::uint8_t&) { CountCombo(); });
}

// Covers the owners fixed for the entry's life; LayerOf covers the animation ones. Each gives null
// for the other's owners, and a null object makes the binders return an unbound source without a
// message.
UObject* MvEntry::OwnerObject(ParamOwner owner) const {
  switch (owner) {
    case ParamOwner::Pawn:
      return actor;
    case ParamOwner::Controller:
      return controller_;
    case ParamOwner::Movement:
      return movementComponent_;
    case ParamOwner::State:
      return stateComponent_;
    default:
      return nullptr;
  }
}

// The first object serves the property lookup, the second the later reads. Binders run inside
// member initialisers, which go in declaration order, so the start instances and sources have to
// be declared ahead of the parameters, or this would hand out unset members.
std::pair<UObject*, GCCacheHelperSource*> MvEntry::LayerOf(ParamOwner owner) {
  switch (owner) {
    case ParamOwner::AnimInstance:
      return {animInstanceAtStart_, &AnimInstanceSource};
    case ParamOwner::LocomotionLayer:
      return {locomotionAtStart_, &LocomotionLayerSource};
    case ParamOwner::StandingLayer:
      return {standingAtStart_, &StandingLayerSource};
    case ParamOwner::SneakingLayer:
      return {sneakingAtStart_, &SneakingLayerSource};
    case ParamOwner::MeleeLayer:
      return {meleeAtStart_, &MeleeLayerSource};
    default:
      return {nullptr, nullptr};
  }
}

template <typename T>
std::pair<PtrSource<T>, bool> MvEntry::BindPtr(ParamOwner owner, const RC::CharType* name) {
  MvOwner kind = MvOwner::Pawn;
  if (owner == ParamOwner::Controller) kind = MvOwner::Controller;
  if (owner == ParamOwner::Movement) kind = MvOwner::Movement;
  return MvPtr<T>(owner_.Properties(), actor, OwnerObject(owner), kind, name);
}

// The anim action's binding (with the mirrored actions) reads its pointer through this one.
template std::pair<PtrSource<std::uint8_t>, bool> MvEntry::BindPtr<std::uint8_t>(ParamOwner, const RC::CharType*);

std::pair<UnrealBoolPropertySource<UObject*>, bool> MvEntry::BindBool(ParamOwner owner, const RC::CharType* name) {
  MvOwner kind = MvOwner::Pawn;
  if (owner == ParamOwner::Controller) kind = MvOwner::Controller;
  if (owner == ParamOwner::Movement) kind = MvOwner::Movement;
  if (owner == ParamOwner::State) kind = MvOwner::State;
  UObject* object = OwnerObject(owner);
  return MvBool<UObject*>(owner_.Properties(), actor, object, object, kind, name);
}

std::pair<UnrealBoolPropertySource<GCCacheHelperSource*>, bool> MvEntry::BindLayerBool(ParamOwner owner,
                                                                                       const RC::CharType* name) {
  const auto [start, source] = LayerOf(owner);
  return MvBool<GCCacheHelperSource*>(owner_.Properties(), actor, start, source,
                                      owner == ParamOwner::AnimInstance ? MvOwner::AnimInstance : MvOwner::Layer, name);
}

template <typename T>
std::pair<UnrealPropertyOffsetSource<T>, bool> MvEntry::BindLayer(ParamOwner owner, const RC::CharType* name) {
  const auto [start, source] = LayerOf(owner);
  const MvOwner kind = owner == ParamOwner::AnimInstance ? MvOwner::AnimInstance : MvOwner::Layer;
  return MvOffset<T>(owner_.Properties(), actor, start, source, kind, name);
}

// The pawn's containers log a missing property once, for the tags row; the parent-tags twin is quiet.
std::pair<MvEntry::PawnTagSource, bool> MvEntry::PawnTags(const RC::CharType* name) {
  return MvPawnTags<GameplayTagsSource>(owner_.Properties(), actor, name, true);
}
std::pair<MvEntry::PawnParentTagSource, bool> MvEntry::PawnParentTags(const RC::CharType* name) {
  return MvPawnTags<ParentTagsSource>(owner_.Properties(), actor, name, false);
}
std::pair<MvEntry::LayerTagSource, bool> MvEntry::InstanceTags(const RC::CharType* name) {
  return MvInstanceTags<GameplayTagsSource>(owner_.Properties(), animInstanceAtStart_, &AnimInstanceSource, name);
}
std::pair<MvEntry::LayerParentTagSource, bool> MvEntry::InstanceParentTags(const RC::CharType* name) {
  return MvInstanceTags<ParentTagsSource>(owner_.Properties(), animInstanceAtStart_, &AnimInstanceSource, name);
}

// Wraps the array bound on the melee layer in a source that hands it to SelectCombo for the
// choice. The array's valid flag is passed on, so a pawn without that layer at construction ends
// up with an invalid combo source. The lambda keeps this, as the hooks do.
MvEntry::ComboSource MvEntry::BindComboSelection(const RC::CharType* name) {
  auto bound = BindLayer<ComboSource::Array>(ParamOwner::MeleeLayer, name);
  ComboSource source;
  source.Selector = [this](ComboSource&, const ComboSource::Array& combos) { return SelectCombo(combos); };
  source.Source = bound.first;
  source.Valid = bound.second;
  return source;
}

// The array position is the bit number: 0 is IsRunning, 1 IsSneaking, 8 HasTorchEquipped.
// Reordering it would tie state flags to the wrong parameters; a bit outside the range gives null.
MvEntry::BoolParam* MvEntry::StateParam(int bit) {
  BoolParam* const params[kCharacterStateCount] = {&IsRunning, &IsSneaking, &IsSwimming, &IsJumping,        &IsBlocking,
                                                   &IsStaggered, &IsFalling, &IsDodging, &HasTorchEquipped};
  return bit >= 0 && bit < kCharacterStateCount ? params[bit] : nullptr;
}

// ---- the tick ----

// Each row's apply, refresh and release, placed by the row's step numbers; a list ends at its first
// null. A step number given twice, out of range or skipped stops the build.
struct MvEntry::RowSteps {
  using Step = void (*)(ActorControlEntry&, double);
// Each row becomes +1, so three rows would read 0 +1 +1 +1 and make kRows 3. That is the capacity
// of each list, as a row gives at most one step to each.
#define HLY_MV_COUNT(...) +1
  static constexpr std::size_t kRows = 0 HLY_MOVEMENT_PARAMETERS(HLY_MV_COUNT);
#undef HLY_MV_COUNT
  using List = std::array<Step, kRows>;
  List Apply = {};
  List Refresh = {};
  List Clear = {};
};

// MakeSteps names this function for each row, also for rows with apply 0, so the constant test
// leaves their body empty. Before runs first, so that what it puts in the parameter is applied in
// the same tick.
template <bool Applied, auto Param, auto Before>
void MvEntry::ApplyRow([[maybe_unused]] ActorControlEntry& entry, [[maybe_unused]] double dt) {
  if constexpr (Applied) {
    (entry.*Before)();
    (entry.*Param).Apply(dt);
  }
}

template <bool Refreshed, auto Param>
void MvEntry::RefreshRow([[maybe_unused]] ActorControlEntry& entry, [[maybe_unused]] double dt) {
  if constexpr (Refreshed) (entry.*Param).Refresh(dt);
}

template <bool Applied, auto Param>
void MvEntry::ClearRow([[maybe_unused]] ActorControlEntry& entry, double) {
  if constexpr (Applied) {
    auto& param = entry.*Param;
    using P = std::remove_reference_t<decltype(param)>;
    // Parameters come in two kinds: one marks its forced value with a flag, the other keeps it in
    // an optional. For the first only the flag is lowered, and the stored value stays.
    if constexpr (requires(P& p) { p.ForcedEngaged; }) {
      param.ForcedEngaged = false;
    } else {
      param.Forced.reset();
    }
    param.ForceOnce = false;
  }
}

consteval MvEntry::RowSteps MvEntry::MakeSteps() {
  return [] {
    using Step = RowSteps::Step;
    RowSteps steps;
    // Step numbers count from 1, so 3 lands in slot 2, and 0 keeps the row out of the list. The
    // throw is reached only at compile time, where it becomes a build error.
    const auto place = [](RowSteps::List& list, std::size_t at, Step step) {
      if (at == 0) return;
      if (at > RowSteps::kRows || list[at - 1] != nullptr) throw "a step number is out of range or given twice";
      list[at - 1] = step;
    };
    // MvCount stops at the first null, so with steps 1, 2 and 4 slot 2 would be empty and step 4
    // would silently not run; this turns such a gap into a build error.
    const auto contiguous = [](const RowSteps::List& list) {
      bool ended = false;
      for (const Step step : list) {
        if (step == nullptr) {
          ended = true;
        } else if (ended) {
          throw "a step number is skipped";
        }
      }
    };
    std::size_t row = 0;
// Expanded once per row. The member pointers are template arguments, so each row gets functions of
// its own; Clear needs no step number and is filled by row index, without a null tail.
#define HLY_MV_STEPS(number, member, type, apply, refresh, before, binding)                                  \
  place(steps.Apply, apply, &ApplyRow<(apply) != 0, &ActorControlEntry::member, &ActorControlEntry::before>); \
  place(steps.Refresh, refresh, &RefreshRow<(refresh) != 0, &ActorControlEntry::member>);                     \
  steps.Clear[row++] = &ClearRow<(apply) != 0, &ActorControlEntry::member>;
    HLY_MOVEMENT_PARAMETERS(HLY_MV_STEPS)
#undef HLY_MV_STEPS
    contiguous(steps.Apply);
    contiguous(steps.Refresh);
    return steps;
  }();
}

namespace {
template <typename List>
constexpr std::size_t MvCount(const List& list) {
  std::size_t count = 0;
  while (count < list.size() && list[count] != nullptr) ++count;
  return count;
}
}  // namespace

// The steps run as direct calls, one after the other: each pointer is a constant here, so every
// parameter's apply or refresh is called (and inlined) as the hand-written sequence would be.
template <const auto& List, std::size_t... I>
void MvEntry::RunSteps(std::index_sequence<I...>, double dt) {
  (List[I](*this, dt), ...);
}

// Takes one sample a call, so queued actions spread over successive calls instead of the last one
// winning. With ForceOnce down the value stays forced when the queue is empty; Retrigger goes up
// with each sample, so one equal to the previous still counts as new.
void MvEntry::TakeAnimActionSample() {
  if (AnimActionQueue.Empty()) return;
  AnimAction.Forced = AnimActionQueue.Pop();
  AnimAction.ForceOnce = false;
  AnimAction.Retrigger = true;
}

void MvEntry::TakeCastingRequestSample() {
  if (CastingRequestQueue.Empty()) return;
  CastingRequest.Forced = CastingRequestQueue.Pop() != 0;
  CastingRequest.ForceOnce = false;
  CastingRequest.Retrigger = true;
}

void MvEntry::TakeMeleeReplaySample() {
  if (MeleeReplayQueue.Empty()) return;
  // The sample's value is dropped: it only says that the melee attack already held in MeleeAttack
  // is due again.
  MeleeReplayQueue.Pop();
  MeleeAttack.Retrigger = true;
}

void MvEntry::ApplyForcedParams() {
  // Stands before the early returns, so the sneak state other threads read stays current for a
  // dead or ragdolling pawn.
  PublishSneak();
  if (Dead != 0) return;
  if (IsRagdolling()) return;
  // Static, because RunSteps takes the list by reference as a template argument, which needs
  // static storage.
  static constexpr RowSteps::List kSteps = MakeSteps().Apply;
  RunSteps<kSteps>(std::make_index_sequence<MvCount(kSteps)>{}, DeltaSeconds());
}

// Has no ragdoll test, so a limp pawn is still read while no step writes to it.
void MvEntry::RefreshParams() {
  if (Dead != 0) return;
  static constexpr RowSteps::List kSteps = MakeSteps().Refresh;
  RunSteps<kSteps>(std::make_index_sequence<MvCount(kSteps)>{}, DeltaSeconds());
}

void MvEntry::ClearForcedParams() {
  static constexpr RowSteps::List kSteps = MakeSteps().Clear;
  RunSteps<kSteps>(std::make_index_sequence<RowSteps::kRows>{}, 0);
  // A sample left in a queue would force the pawn again once it is taken.
  AnimActionQueue.Reset();
  CastingRequestQueue.Reset();
  MeleeReplayQueue.Reset();
  comboHitIndex = 0;
  PublishSneak();
}

// ---- engine calls ----

UFunction* MvEntry::Cached(FunctionSlot& slot, UObject* object, const RC::CharType* name) {
  if (object == nullptr) return nullptr;
  const RC::Unreal::UClass* cls = object->GetClassPrivate();
  // A class change wipes the whole slot, parameter offsets included, since those belong to the old
  // function. The name is not compared, so a slot must serve one function name; a failed lookup is
  // repeated on the next call.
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

// An empty optional means the call did not succeed, which callers can tell from false. Eight bytes
// suffice for a lone bool result; CallBlock refuses a function that needs more.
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
  // A bitfield bool shares its byte with others, so the byte is found first and then masked: with
  // mask 0x04, 0x15 reads as true and 0x11 as false.
  const std::uint8_t* byte = reinterpret_cast<const std::uint8_t*>(actor) + combatStanceProperty_->GetOffset_Internal() +
                             combatStanceProperty_->GetByteOffset();
  return (*byte & combatStanceProperty_->GetFieldMask()) != 0;
}

// Reads the pointer afresh through the offset saved at construction, so a replaced component is
// picked up; null when the pawn has no such property.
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
    // Recorded before the lookup, so a class without the property is not searched again, unlike in
    // Cached, where a failure is retried.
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
  // The bit test applies only to forced flags: none forced gives 1, forced with the sneaking bit
  // 2, forced without it 1. State 0, no entry, is written only by the control.
  const std::uint8_t state = StateFlags.Forced && (*StateFlags.Forced & kStateIsSneaking) != 0 ? 2 : 1;
  HasCharacterStateFlags = StateFlags.Forced ? 1 : 0;
  CharacterStateFlags = StateFlags.Forced.value_or(0);
  // The shared fields above are refreshed on each call; the locked map is touched only when the
  // state changes.
  if (state == publishedSneak_) return;
  publishedSneak_ = state;
  owner_.PublishSneak(actor, state);
}


// Fills the arguments by their reflected offsets, so the function's other parameters and its
// result need no struct here and start as zeros. The size has to be that of the value parameter,
// since the bytes are copied as they are.
void MvEntry::SetTransformPart(FunctionSlot& slot, const RC::CharType* function, const RC::CharType* valueName,
                               const RC::CharType* teleportName, const void* value, std::size_t size) {
  UFunction* fn = Cached(slot, actor, function);
  if (fn == nullptr || fn->GetParmsSize() > sizeof(MvBlock)) return;
  // Found once and kept in the slot; a parameter missing by that name stays negative and is not
  // written.
  if (slot.Offsets[0] < 0) {
    slot.Offsets[0] = MvParamOffset(fn, valueName);
    slot.Offsets[1] = MvParamOffset(fn, teleportName);
  }
  MvBlock block{};
  const std::int32_t at = slot.Offsets[0];
  if (at >= 0) std::memcpy(block.Bytes + at, value, size);
  const std::int32_t teleport = slot.Offsets[1];
  if (teleport >= 0) block.Bytes[teleport] = 1;
  CallBlock(actor, function, &block, sizeof block, &slot);
}

// Matches by substring of the object's path, so a short name in the list covers each montage whose
// path contains it. The answer is kept by pointer, so the path is built once per montage and later
// changes to the list do not reach montages already seen.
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

}  // namespace Keel::Control
