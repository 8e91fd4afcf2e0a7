// Per-type facts the archetype builder captures: savability and native initialisation.
#pragma once

#include "native/allocator.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Api::ECS::Worlds::detail {

// Components owning native containers allocate them on the new entity, with the Cpp allocator.
template <class T>
void nativeInitOf(const Entity& entity) {
  entity.GetComponent<T>().Init(Quenby::Native::LowLevel::AllocatorKind::Cpp);
}

template <class T>
const ComponentTypeInfo& componentTypeInfo() {
  static const ComponentTypeInfo info = [] {
    ComponentTypeInfo i;
    i.type = Relay::Ecs::typeIdOf<T>();
    i.name = std::string(Relay::Ecs::typeName<T>());
    i.savable = SavableComponent<T>;
    i.structIndexOf = &Relay::Ecs::StructInfo<T>::Index;
    if constexpr (requires(T& t) { t.Init(Quenby::Native::LowLevel::AllocatorKind::Cpp); }) {
      i.nativeInit = &nativeInitOf<T>;
    }
    return i;
  }();
  return info;
}

}  // namespace Halyard::Api::ECS::Worlds::detail
