// Montages and slot animations on a pawn's animation instance, played and read through the engine's
// animation script functions by name. Game thread only; nothing here throws.
#pragma once

#include <Unreal/UObject.hpp>

#include "client/engine/ue/AnimationAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

class AnimationControl {
 public:
  AnimationControl(Brig::Unreal::UFunctionCaller& functions, Brig::Unreal::AnimationAccessor& animation)
      : functions_(functions), animation_(animation) {}
  AnimationControl(const AnimationControl&) = delete;
  AnimationControl& operator=(const AnimationControl&) = delete;

  // 0 whenever the engine cannot be asked.
  float GetMontagePosition(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage);
  // Plays the loaded montage of the path; a montage that is not in memory is played as null.
  void PlayMontage(RC::Unreal::UObject* instance, RC::StringViewType path, float rate, float start, bool stopAll);
  void MontagePlay(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, float rate, float start, bool stopAll);
  void PlaySlotAnimationAsDynamicMontage(RC::Unreal::UObject* instance, RC::Unreal::UObject* sequence,
                                         RC::StringViewType slot, float rate);

 private:
  // FindFunction and ProcessEvent with the block, logging a missing function or a throw; false then.
  bool Invoke(RC::Unreal::UObject* object, const RC::CharType* name, void* block);

  Brig::Unreal::UFunctionCaller& functions_;
  Brig::Unreal::AnimationAccessor& animation_;
};

}  // namespace Keel::Control
