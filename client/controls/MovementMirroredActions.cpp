// The mirrored actions: the getters, setters and hooks of the entry's parameters that turn a
// replicated value into the game action producing it on a puppet (stance, anim actions, weapons,
// melee combos, montages, spell casts) and read that state back from the pawn that owns it.
#include <cstring>

#include "client/controls/MovementControlEntry.h"
#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;
using RC::Unreal::FBoolProperty;
using MvEntry = MovementControl::ActorControlEntry;

// ---- the function-bound parameters ----

// The pawn's location and rotation: read by their getter, written with the teleport flag set.
template <typename T>
MvEntry::FuncParam<T> MvEntry::BindTransformPart(FunctionSlot& getSlot, FunctionSlot& setSlot,
                                                 const RC::CharType* getter, const RC::CharType* setter,
                                                 const RC::CharType* valueName, const RC::CharType* teleportName) {
  // Both lambdas keep this, references to the slots and the raw name pointers, so the entry must
  // stay at its address and the names must outlive it, as the literals passed by BindLocation and
  // BindRotation do.
  return FuncParam<T>(FuncSource<T>{[this, &getSlot, getter](FuncSource<T>&) {
                                      T value;
                                      // The getter takes no arguments, so the call block is the
                                      // return value alone and T must match its size and layout
                                      // exactly.
                                      CallBlock(actor, getter, &value, sizeof value, &getSlot);
                                      return value;
                                    },
                                    [this, &setSlot, setter, valueName, teleportName](FuncSource<T>&, const T& value) {
                                      SetTransformPart(setSlot, setter, valueName, teleportName, &value, sizeof value);
                                    }},
                      true);
}

MvEntry::FuncParam<EngineVector> MvEntry::BindLocation() {
  return BindTransformPart<EngineVector>(getLocationSlot_, setLocationSlot_, HLY_W("K2_GetActorLocation"),
                                         HLY_W("K2_SetActorLocation"), HLY_W("NewLocation"), HLY_W("bTeleport"));
}

MvEntry::FuncParam<EngineRotator> MvEntry::BindRotation() {
  // The flag's name is passed in because the two engine setters differ: bTeleportPhysics for
  // rotation, bTeleport for location.
  return BindTransformPart<EngineRotator>(getRotationSlot_, setRotationSlot_, HLY_W("K2_GetActorRotation"),
                                          HLY_W("K2_SetActorRotation"), HLY_W("NewRotation"), HLY_W("bTeleportPhysics"));
}

MvEntry::FuncParam<MvEntry::StateBits> MvEntry::BindStateFlags() {
  return FuncParam<StateBits>(
      FuncSource<StateBits>{[this](FuncSource<StateBits>&) { return GetStateFlags(); },
                            [this](FuncSource<StateBits>&, const StateBits& flags) { SetStateFlags(flags); }},
      true);
}

// Mirrors the stance by calling one of two moveset switches. A read that yields nullopt means the
// stance is unknown, which is not the same as passive.
DebouncedFuncParam MvEntry::BindCombatStance() {
  return DebouncedFuncParam(
      [this]() { return ReadCombatStance(); },
      [this](bool stance) {
        // The moveset changes only once the weapon state agrees with it: stance true with the
        // weapon still sheathed does nothing. A failed query counts as not drawn, so it blocks the
        // combat switch but lets the passive one through.
        if (CallBoolResult(actor, HLY_W("IsWeaponDrawn"), &weaponDrawnSlot_).value_or(false) != stance) return;
        const RC::CharType* name = stance ? HLY_W("SwitchToCombatMoveset") : HLY_W("SwitchToPassiveMoveset");
        if (!functionCaller->Call(actor, name)) {
          Log(kLogError, "[Mirror] CopyCombatStanceToGame: Failed to invoke {} on puppet!", hly::U8(name));
        }
      },
      0.25);
}

// Reads and writes the crouch bit straight in the movement component's memory, without a UFunction
// call. Both lambdas look up the component and the property again on each use instead of keeping
// pointers.
DebouncedFuncParam MvEntry::BindWantsToCrouch() {
  return DebouncedFuncParam(
      [this]() -> std::optional<bool> {
        UObject* movement = CharacterMovementOf();
        FBoolProperty* property = CrouchProperty(movement);
        // This is the only check before movement is dereferenced, so CrouchProperty has to yield
        // null for a null component too.
        if (property == nullptr) return std::nullopt;
        // The property offset leads to the bool's storage and the byte offset to the byte within
        // it that holds the bit.
        const std::uint8_t* byte =
            reinterpret_cast<const std::uint8_t*>(movement) + property->GetOffset_Internal() + property->GetByteOffset();
        return (*byte & property->GetFieldMask()) != 0;
      },
      [this](bool crouch) {
        UObject* movement = CharacterMovementOf();
        FBoolProperty* property = CrouchProperty(movement);
        if (property == nullptr) return;
        // The write clears the field mask and then sets the byte mask, so flags packed in the same
        // byte survive. With both masks 0x04, a byte of 0x05 becomes 0x01 when crouch is false. A
        // plain bool has field mask 0xFF and byte mask 0x01, so the whole byte becomes 0 or 1.
        std::uint8_t* byte =
            reinterpret_cast<std::uint8_t*>(movement) + property->GetOffset_Internal() + property->GetByteOffset();
        *byte = static_cast<std::uint8_t>((*byte & ~property->GetFieldMask()) | (crouch ? property->GetByteMask() : 0));
      },
      0);
}

// Reads come straight from the pawn's byte, but writes go through SetAnimAction, which turns the
// number into a game call instead of storing it.
MvEntry::AnimActionParam MvEntry::BindAnimAction(const RC::CharType* name) {
  auto bound = BindPtr<std::uint8_t>(ParamOwner::Pawn, name);
  PtrSetterSource<std::uint8_t> source{
      bound.first.Pointer, [this](PtrSetterSource<std::uint8_t>&, const std::uint8_t& action) { SetAnimAction(action); }};
  return AnimActionParam(std::move(source), bound.second);
}

DebouncedFuncParam MvEntry::BindWeaponDrawn() {
  return DebouncedFuncParam([this]() { return CallBoolResult(actor, HLY_W("IsWeaponDrawn"), &weaponDrawnSlot_); },
                            [this](bool drawn) {
                              if (!CallBlock(actor, HLY_W("SendDrawWeaponSwitch"), &drawn, sizeof drawn)) {
                                Log(kLogError, "[Mirror] Failed to invoke SendDrawWeaponSwitch on puppet!");
                              }
                            },
                            0.6);
}

DebouncedFuncParam MvEntry::BindCompWeaponDrawn() {
  return DebouncedFuncParam(
      [this]() -> std::optional<bool> {
        // The component is fetched on every call because it can be absent or replaced; without one
        // the read is unknown and the write does nothing.
        UObject* weapons = WeaponsComponentSource.Get();
        if (weapons == nullptr) return std::nullopt;
        return CallBoolResult(weapons, HLY_W("IsWeaponDrawn"), &componentWeaponDrawnSlot_);
      },
      [this](bool drawn) {
        UObject* weapons = WeaponsComponentSource.Get();
        if (weapons == nullptr) return;
        if (!CallBlock(weapons, HLY_W("SetWeaponDrawn"), &drawn, sizeof drawn)) {
          Log(kLogError, "[Mirror] CopyWeaponPairingCompToGame: Failed to invoke SetWeaponDrawn on dest weapon component!");
        }
      },
      0);
}

// The setter bound here stores only play rate and combo index. Starting the attack animation is
// left to CopyMeleeAttacksToGame.
MvEntry::FuncParam<MovementControl::MeleeAttackData> MvEntry::BindMeleeAttack() {
  return FuncParam<MeleeAttackData>(
      FuncSource<MeleeAttackData>{[this](FuncSource<MeleeAttackData>&) { return GetMelee(); },
                                  [this](FuncSource<MeleeAttackData>&, const MeleeAttackData& value) { SetMelee(value); }},
      true);
}

MvEntry::FuncParam<MovementControl::MontageData> MvEntry::BindMontage() {
  // The setter is deliberately empty: writing the parameter plays nothing, and CopyMontageToGame
  // does the playing.
  return FuncParam<MontageData>(FuncSource<MontageData>{[this](FuncSource<MontageData>&) { return GetMontage(); },
                                                        [](FuncSource<MontageData>&, const MontageData&) {}},
                                true);
}

// ---- the actions ----

MvEntry::StateBits MvEntry::GetStateFlags() {
  StateBits flags = 0;
  for (int bit = 0; bit < kCharacterStateCount; ++bit) {
    BoolParam& param = *StateParam(bit);
    bool on = false;
    // A forced value wins over the pawn's own, and a parameter that is neither forced nor valid
    // leaves its bit clear.
    if (param.Forced) {
      on = *param.Forced;
    } else if (param.Valid) {
      on = param.source.Get();
    }
    // Bit n belongs to StateParam(n), so states 0 and 3 alone give 0b1001, or 9. SetStateFlags
    // relies on the same order.
    if (on) flags = static_cast<StateBits>(flags | (1u << bit));
  }
  return flags;
}

void MvEntry::SetStateFlags(StateBits flags) {
  for (int bit = 0; bit < kCharacterStateCount; ++bit) {
    BoolParam& param = *StateParam(bit);
    // Writes to the game value only; a Forced value on the same parameter is untouched and still
    // wins in GetStateFlags.
    if (param.Valid) param.source.Set((flags & (1u << bit)) != 0);
  }
  // Sneaking must also reach the movement component, so the flag is handed to WantsToCrouch, whose
  // own setter writes the crouch bit. It is forced for false as well, which makes the puppet stand
  // up again.
  WantsToCrouch.Forced = (flags & kStateIsSneaking) != 0;
  WantsToCrouch.ForceOnce = false;
}

// Turns an action number into the matching call on the pawn. The switch uses the argument, while
// the guards look at the parameter's state, so it has an effect only while AnimAction is forced.
void MvEntry::SetAnimAction(std::uint8_t action) {
  if (!AnimAction.Valid || !AnimAction.Forced) return;
  // A repeated action is dropped unless Retrigger is set: with 8 last applied and 8 forced again,
  // SendRecoil runs a second time only on a retrigger.
  if (!AnimAction.Retrigger && AnimAction.LastApplied && *AnimAction.Forced == *AnimAction.LastApplied) return;
  switch (action) {
    case 1:
    case 2: {
      // Action 1 draws the weapon and 2 puts it away, through the same function with the opposite
      // flag.
      bool draw = action == 1;
      if (!CallBlock(actor, HLY_W("SendDrawWeaponSwitch"), &draw, sizeof draw)) {
        Log(kLogError, "[Mirror] Failed to invoke SendDrawWeaponSwitch on puppet!");
      }
      return;
    }
    // Has its own case so that it does not fall to the default, which would send it as a puppet
    // action.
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
      // The action is the first byte and the other seven are zero. Actions 3 and 4, which
      // CountCombo treats as attacks, are sent this way too.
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

// Counts attack starts from changes between Previous and Current, so it must run after those are
// refreshed. Starting at 0, the actions 0, 3, 4, 3, 0 give the counts 0, 1, 1, 2, 0.
void MvEntry::CountCombo() {
  if (!AnimAction.Valid || !AnimAction.Current) return;
  // An action held over several ticks counts once, because only a change gets past this line.
  if (AnimAction.Previous && *AnimAction.Previous == *AnimAction.Current) return;
  const std::uint8_t action = *AnimAction.Current;
  const auto attacking = [](std::uint8_t a) { return a == 3 || a == 4; };
  if (AnimAction.Previous && attacking(*AnimAction.Previous) && !attacking(action)) {
    // Leaving the attack actions ends the combo; going between 3 and 4 does not.
    comboHitIndex = 0;
  } else if (action == 3 && NotCasting()) {
    ++comboHitIndex;
  }
}

UObject* MvEntry::SelectCombo(const ComboSource::Array& combos) {
  const std::int32_t count = combos.ArrayNum;
  // An empty array has to leave here, since the modulo below would otherwise divide by zero.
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
  // With four combos, index 6 selects 2, while -1 % 4 is -1 in C++ and becomes 3 here.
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
  // Without a melee layer the snapshot says there is no weapon, and both SetMelee and
  // CopyMeleeAttacksToGame ignore such a value.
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
  // True for whatever montage is active on the anim instance, not just a melee one.
  value.MontageActive = instance != nullptr && ActiveMontage(instance) != nullptr;
  if (IsPlayingPowerAttackMontage.Forced) {
    value.PowerAttack = *IsPlayingPowerAttackMontage.Forced;
  } else if (IsPlayingPowerAttackMontage.Valid) {
    value.PowerAttack = IsPlayingPowerAttackMontage.source.Get();
  }
  return value;
}

void MvEntry::SetMelee(const MeleeAttackData& value) {
  // Keeps a snapshot taken without a weapon from overwriting the play rate and combo index with
  // its placeholder values.
  if (!value.HasMeleeWeapon) return;
  if (AnimLayerPlayRate.Valid) AnimLayerPlayRate.source.Set(value.PlayRate);
  // Replaces the locally counted index, so CountCombo carries on from the replicated one.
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
  // An active montage is reported by GetMontage and played by CopyMontageToGame, so the combo
  // sequence is not started on top of it.
  if (value.MontageActive) return;
  // A rate under 0.01, including zero or a negative one, would leave the animation practically
  // still, so 1.0 is used instead; 0.5 passes unchanged.
  owner_.Animations().PlaySlotAnimationAsDynamicMontage(instance, value.Sequence, HLY_W("UpperBody"),
                                                        value.PlayRate < 0.01f ? 1.0f : value.PlayRate);
}

// Reports when a montage starts or jumps, not its running position. The result stays equal during
// normal playback, so comparing it with the last applied value does not restart the montage every
// tick.
MovementControl::MontageData MvEntry::GetMontage() {
  if (UObject* instance = AnimInstanceSource.Get()) {
    if (UObject* montage = ActiveMontage(instance)) {
      const float position = owner_.Animations().GetMontagePosition(instance, montage);
      // The earlier sample is saved before it is overwritten, as the comparison below needs both.
      UObject* const lastMontage = lastSeenMontage;
      const float lastPosition = lastSeenPosition;
      lastSeenMontage = montage;
      lastSeenPosition = position;
      // From 1.0, a step to 1.02 is normal playback and reports nothing; 0.2 is a restart and 1.8
      // a skip of more than 0.5, and both are reported.
      if (montage != lastMontage || position < lastPosition || position > lastPosition + 0.5f) {
        reportedMontage = montage;
        reportedPosition = position;
      }
    } else {
      // Forgetting the montage makes its next run count as new, whatever its position. The
      // reported pair is kept, so the end of a montage is not itself a change.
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
  // Checked before playing, so montages on the ignore list, which starts with GetUp, are never
  // mirrored from here.
  if (IsMontageIgnored(value.Montage)) return;
  owner_.Animations().PlayMontage(instance, GetObjectPathName(value.Montage), 1.0f, value.Position, true);
}

void MvEntry::SpellCast(bool request) {
  if (!CastingRequest.Valid || !CastingRequest.Forced) return;
  // Only a true request plays something; false does not stop a cast animation already running.
  if (!request) return;
  // A request that stays true plays once. It plays again after LastApplied has gone back to false,
  // or on a retrigger.
  if (!CastingRequest.Retrigger && CastingRequest.LastApplied && *CastingRequest.LastApplied == request) return;
  UObject* sequence = owner_.Magic().ResolveCastSequence(actor, SpellCastLayerSource.Get());
  if (sequence == nullptr) return;
  UObject* instance = AnimInstanceSource.Get();
  if (instance == nullptr) return Log(kLogError, "[Mirror] SpellCast: missing anim instance on puppet");
  Log(kLogDefault, "[Mirror] SpellCast: playing {}", hly::U8(GetObjectPathName(sequence)));
  owner_.Animations().PlaySlotAnimationAsDynamicMontage(instance, sequence, HLY_W("UpperBody"), 1.0f);
}


}  // namespace Keel::Control
