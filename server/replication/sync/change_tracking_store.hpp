// The store side of conflict resolution: finds the ChangeComponent companion of an entity in the
// entity store. Companion types become known when their component's TypeOps record is built.
#pragma once

#include <cstdint>
#include <string_view>
#include <typeindex>

#include "server/replication/component_write_context.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

class ChangeTrackingStore final : public IChangeTrackingStore {
 public:
  explicit ChangeTrackingStore(Ecs::EntityStore& store) : store_(&store) {}

  // Makes a companion type findable by its typeid.
  static void RegisterChangeType(std::type_index type, std::int32_t (*structIndex)(), std::string_view fullName);

 protected:
  void* getChangeComponent(std::type_index type, std::int32_t entityId) override;

 private:
  Ecs::EntityStore* store_;
};

}  // namespace Halyard::Relay
