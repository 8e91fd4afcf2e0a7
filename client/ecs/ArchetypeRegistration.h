// The archetype ids the managed client registers for the plug-in's seven entity kinds. The plug-in
// only provides the storage: the managed side writes each byte through the pointer it was given.
#pragma once

#include <cstdint>

namespace Hly::ECS::Registry {

struct NativeCorvaleMpArchetypeRegistration {
  static constexpr int kSlots = 7;
  std::uint8_t ArchetypeIds[kSlots] = {};

  // The binding-table block: no context, the address of each byte in order.
  struct NativeBinding {
    std::uint8_t* Slots[kSlots];
  };
  void GetNativeBinding(NativeBinding& out) noexcept {
    for (int i = 0; i < kSlots; ++i) out.Slots[i] = &ArchetypeIds[i];
  }
};
static_assert(sizeof(NativeCorvaleMpArchetypeRegistration::NativeBinding) == 56);

}  // namespace Hly::ECS::Registry
