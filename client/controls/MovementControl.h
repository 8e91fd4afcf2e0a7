// Per-pawn mirrored values: every paired character's pawn gets one entry of parameters bound to
// properties and functions of the pawn, its controller, components and animation objects. After each
// of the pawn's own ticks the entry writes every forced value into the game and reads every value
// back; the animation and transform sync systems move values only through these parameters.
// Game thread only, except KsrForcedSneaking.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"
#include "client/controls/AnimationControl.h"
#include "client/controls/HookControl.h"
#include "client/controls/MagicControl.h"
#include "client/controls/MovementValues.h"
#include "client/controls/SequencedSampleQueue.h"
#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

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
  // One pawn's parameters (MovementControlEntry.h).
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

}  // namespace Keel::Control

// Every user of the control reaches its entries' parameters.
#include "client/controls/MovementControlEntry.h"
