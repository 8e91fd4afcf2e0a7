/*
 * Releases the engine objects an animation component has pinned when managed code deletes its
 * entity, reached through a plain function that makes the virtual call.
 */
#include "client/managed/EntityDeleteHooks.h"

#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectPins.h"

namespace Hly::ECS::Components {

void LocalAnimationComponent::NativeEntityDeleteImpl::OnNativeEntityDelete(std::uint64_t, void* component) {
  if (component == nullptr) return;
  auto* local = static_cast<LocalAnimationComponent*>(component);
  for (RC::Unreal::UObject** field : {&local->FirstPinned, &local->SecondPinned}) {
    RC::Unreal::UObject* pinned = *field;
    if (pinned == nullptr) continue;
    *field = nullptr;
    // The field is already null here, so a repeated call for this component cannot unpin twice.
    Keel::Control::UnpinObject(pinned);
  }
}

void NativeEntityDeleteForwarder(void* hook, std::uint64_t entity, void* component) noexcept {
  // Called from managed code: nothing may unwind into it.
  try {
    // The hook must be a base-class address, as MakeNativeEntityDeleteBinding stores it, because
    // casting from void* adjusts nothing.
    static_cast<NativeEntityDeleteImplGeneratedBase*>(hook)->OnNativeEntityDelete(entity, component);
  } catch (const std::exception& e) {
    try {
      Keel::Core::Log(Keel::Core::kLogError, "[ECS] entity delete hook exception escaped: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace Hly::ECS::Components
