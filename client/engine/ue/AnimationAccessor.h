// A character's mesh component, its animation instance, its linked animation layers and its active
// montage. Game thread only; every miss is logged at error level by the operation that needs it.
#pragma once

#include <Unreal/UObject.hpp>

#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Brig::Unreal {

class AnimationAccessor {
 public:
  AnimationAccessor(FPropertyAccessor& properties, UFunctionCaller& functions)
      : properties_(properties), functions_(functions) {}

  RC::Unreal::UObject* FindMeshComponent(RC::Unreal::UObject* actor);
  RC::Unreal::UObject* GetAnimInstance(RC::Unreal::UObject* actor);
  // The first linked layer whose class name contains the text (any layer for an empty text).
  RC::Unreal::UObject* FindLinkedInstance(RC::Unreal::UObject* actor, RC::StringViewType classNamePart);
  RC::Unreal::UObject* GetCurrentActiveMontage(RC::Unreal::UObject* animInstance);

 private:
  FPropertyAccessor& properties_;
  UFunctionCaller& functions_;
};

}  // namespace Brig::Unreal
