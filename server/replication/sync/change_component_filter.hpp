// Puts the ChangeComponent companion of every tracked networked component into each archetype that
// holds the component, so that tracked reads always find their ticks. Registered on the world
// store as an archetype-builder filter; it sees archetypes registered before and after it.
#pragma once

#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay {

struct TypeOps;

class ChangeComponentArchetypeFilter final : public Api::ECS::Worlds::IArchetypeBuilderCallback {
 public:
  using ArchetypeBuilder = Api::ECS::Worlds::ArchetypeBuilder;
  using ComponentTypeInfo = Api::ECS::Worlds::ComponentTypeInfo;

  // Makes `companion` the ChangeComponent of `owner`; called when owner's TypeOps is built.
  static void RegisterCompanion(Ecs::TypeId owner, const TypeOps& companion);

  void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type) override;
  void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type, const void*) override {
    AcceptComponentType(builder, type);
  }
  void AcceptTag(ArchetypeBuilder&, const Api::ECS::Worlds::TagTypeInfo&) override {}
  void AcceptStrideComponent(ArchetypeBuilder&, std::int32_t, std::int32_t) override {}
  void AcceptTags(ArchetypeBuilder&, const Ecs::Tags&) override {}
};

}  // namespace Halyard::Relay
