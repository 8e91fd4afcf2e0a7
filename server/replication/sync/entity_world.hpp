// The slice of the world store that replication builds on: archetypes registered under a name and
// numbered from 0, built with a builder whose filters see every added component, and entity
// creation from a registered archetype with an initialiser on the creation batch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/replication/network_id.hpp"
#include "server/store/ecs/create_entity_batch.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

class ArchetypeBuilder;

// Sees each component type added to any builder of the world.
class IArchetypeBuilderFilter {
 public:
  virtual ~IArchetypeBuilderFilter() = default;
  // addCompanion adds the type's ChangeComponent (null for types without one).
  virtual void AcceptComponentType(ArchetypeBuilder& builder, void (*addCompanion)(ArchetypeBuilder&)) = 0;
};

class ArchetypeBuilder {
 public:
  struct Component {
    std::int32_t structIndex;
    std::shared_ptr<const void> value;
  };

  explicit ArchetypeBuilder(std::vector<IArchetypeBuilderFilter*> filters = {}) : filters_(std::move(filters)) {}

  template <class T>
  ArchetypeBuilder& Add(const T& value = T{}) {
    add(Ecs::StructInfo<T>::Index(), std::make_shared<const T>(value), companionOf<T>());
    return *this;
  }
  template <class T>
  ArchetypeBuilder& AddTag() {
    tags_.Add(Ecs::TagInfo<T>::Index());
    return *this;
  }
  bool Has(std::int32_t structIndex) const noexcept { return types_.Has(structIndex); }

  const std::vector<Component>& Components() const noexcept { return components_; }
  const Ecs::ComponentTypes& Types() const noexcept { return types_; }
  const Ecs::Tags& GetTags() const noexcept { return tags_; }

 private:
  template <class T>
  static void (*companionOf())(ArchetypeBuilder&) {
    if constexpr (requires { typename T::ChangeComponent; }) {
      return [](ArchetypeBuilder& b) { b.Add<typename T::ChangeComponent>(); };
    } else {
      return nullptr;
    }
  }
  void add(std::int32_t structIndex, std::shared_ptr<const void> value, void (*companion)(ArchetypeBuilder&));

  std::vector<IArchetypeBuilderFilter*> filters_;
  std::vector<Component> components_;
  Ecs::ComponentTypes types_;
  Ecs::Tags tags_;
};

// Adds T.ChangeComponent next to every networked T, so that tracked reads find the ticks.
class ChangeComponentArchetypeFilter final : public IArchetypeBuilderFilter {
 public:
  void AcceptComponentType(ArchetypeBuilder& builder, void (*addCompanion)(ArchetypeBuilder&)) override {
    if (addCompanion) addCompanion(builder);
  }
};

class EntityWorld {
 public:
  explicit EntityWorld(Ecs::EntityStore& store) : store_(&store) {}

  Ecs::EntityStore& Entities() const noexcept { return *store_; }
  void AddBuilderFilter(IArchetypeBuilderFilter& filter) { filters_.push_back(&filter); }
  ArchetypeBuilder NewArchetypeBuilder() const { return ArchetypeBuilder(filters_); }
  ArchetypeId RegisterArchetype(std::string name, const ArchetypeBuilder& builder);

  std::int32_t ArchetypeCount() const noexcept { return static_cast<std::int32_t>(archetypes_.size()); }
  std::string_view ArchetypeName(ArchetypeId id) const;
  const ArchetypeBuilder& ArchetypeOf(ArchetypeId id) const;

  // The archetype's components with their values and its tags, then init's additions, in one step.
  Ecs::Entity CreateEntity(ArchetypeId archetype, const std::function<void(Ecs::CreateEntityBatch&)>& init,
                           bool createdLocally);

 private:
  struct Registered {
    std::string name;
    ArchetypeBuilder builder;
  };
  const Registered& find(ArchetypeId id) const;

  Ecs::EntityStore* store_;
  std::vector<IArchetypeBuilderFilter*> filters_;
  std::vector<Registered> archetypes_;
};

}  // namespace Halyard::Relay
