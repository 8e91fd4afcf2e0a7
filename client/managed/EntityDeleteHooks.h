// Native work the managed client runs when it deletes an entity that has a given component. The
// managed side holds {hook object, NativeEntityDeleteForwarder} and calls through slot 1 of the
// object's table, so the slot order is part of the contract.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstddef>
#include <cstdint>

namespace Hly::ECS::Components {

// Slot 0 the destructor, slot 1 the entity-deleted call (the entity, the component being deleted).
class NativeEntityDeleteImplGeneratedBase {
 public:
  virtual ~NativeEntityDeleteImplGeneratedBase() = default;
  virtual void OnNativeEntityDelete(std::uint64_t entity, void* component) = 0;
};

struct LocalAnimationComponentGeneratedBase {
  using NativeEntityDeleteImplGeneratedBase = Components::NativeEntityDeleteImplGeneratedBase;
};

// The client-only animation component as far as the plug-in core reads it: its first and third
// words hold pinned engine objects (null when none).
struct LocalAnimationComponent : LocalAnimationComponentGeneratedBase {
  RC::Unreal::UObject* FirstPinned;
  std::uint64_t Middle;
  RC::Unreal::UObject* SecondPinned;

  // Unpins both objects and clears them; the entity is not used.
  class NativeEntityDeleteImpl final : public NativeEntityDeleteImplGeneratedBase {
   public:
    void OnNativeEntityDelete(std::uint64_t entity, void* component) override;
  };
};
static_assert(sizeof(LocalAnimationComponent) == 24 && offsetof(LocalAnimationComponent, SecondPinned) == 16);

// The function half of a delete hook's binding block; the hook is the block's context.
void NativeEntityDeleteForwarder(void* hook, std::uint64_t entity, void* component) noexcept;

struct NativeEntityDeleteBinding {
  void* Context;
  void (*Forward)(void*, std::uint64_t, void*) noexcept;
};
static_assert(sizeof(NativeEntityDeleteBinding) == 16);

inline NativeEntityDeleteBinding MakeNativeEntityDeleteBinding(NativeEntityDeleteImplGeneratedBase& hook) {
  return {&hook, &NativeEntityDeleteForwarder};
}

}  // namespace Hly::ECS::Components
