// Multi-component operations on one entity: one archetype move for several components and tags.
#pragma once

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

struct EntityExtensions {
  // Adds (or overwrites) the components and adds the tags; events after the values are written.
  // Overwritten values are not disposed: the caller releases what they owned first.
  template <class... Ts>
  static void Add(const Entity& entity, const Tags& tags, const Ts&... components) {
    static_assert(sizeof...(Ts) >= 1 && sizeof...(Ts) <= 10);
    if (!entity.Store()) throw EntityStore::EntityNullException(entity.Id);
    const int32_t indexes[] = {StructInfo<Ts>::Index()...};
    const void* values[] = {&components...};
    entity.Store()->addComponents(entity.Id, entity.Revision, indexes, values, sizeof...(Ts), tags);
  }
  template <class... Ts>
  static void Add(const Entity& entity, const Ts&... components) {
    Add<Ts...>(entity, Tags{}, components...);
  }

  // Writes components the entity has, without a structural change; MissingComponentException
  // (nothing written) when it lacks one. As with Add, the old values are not disposed.
  template <class... Ts>
  static void Set(const Entity& entity, const Ts&... components) {
    static_assert(sizeof...(Ts) >= 1 && sizeof...(Ts) <= 10);
    if (!entity.Store()) throw EntityStore::EntityNullException(entity.Id);
    const int32_t indexes[] = {StructInfo<Ts>::Index()...};
    const void* values[] = {&components...};
    entity.Store()->setComponents(entity.Id, entity.Revision, indexes, values, sizeof...(Ts));
  }
};

}  // namespace Halyard::Relay::Ecs
