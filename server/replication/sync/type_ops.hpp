// The per-type operations record of a registered component type. C++ has no virtual templates, so
// a registry keeps, per type, function pointers instantiated once from typeOpsOf<T>() (see
// type_ops_of.hpp); visitors reach the concrete type only through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/replication/network_id.hpp"
#include "server/replication/sync/delivery.hpp"
#include "server/store/ecs/schema.hpp"

namespace Halyard::Api::ECS::Worlds {
class ArchetypeBuilder;
}  // namespace Halyard::Api::ECS::Worlds

namespace Halyard::Relay {

using Api::ECS::Worlds::ArchetypeBuilder;
class IDeltaReadJob;
class ISnapshotReadJob;
class ISnapshotWriteJob;
class ISendSystem;
class ISavableComponentJob;
class IUnifiedComponentOps;
struct JobDependencies;
struct SendSystemDependencies;

struct TypeOps {
  Ecs::TypeId type = nullptr;
  std::string_view name;      // short name, as messages print it
  std::string_view fullName;  // qualified name, the key of the by-name maps
  std::int32_t size = 0;
  bool indexed = false;  // has GetIndexedValue()
  std::string_view indexValueName;  // the short name of that value's type; empty when not indexed
  bool networked = false;
  bool serverAuthoritative = false;
  bool interned = false;
  bool savable = false;
  std::uint8_t declaredDelivery = 2;
  const TypeOps* changeComponent = nullptr;  // the ChangeComponent companion of a networked type

  std::int32_t (*structIndex)() = nullptr;
  void (*registerInSchema)(Ecs::TypeRegistrar& registrar) = nullptr;
  void (*addToBuilder)(ArchetypeBuilder& builder, const void* value) = nullptr;  // null value: T{}
  std::shared_ptr<const void> (*makeDefault)() = nullptr;

  // Networked types only.
  std::unique_ptr<IDeltaReadJob> (*makeDeltaJob)(const JobDependencies& deps) = nullptr;
  std::unique_ptr<ISnapshotReadJob> (*makeSnapshotReadJob)(const JobDependencies& deps) = nullptr;
  std::unique_ptr<ISnapshotWriteJob> (*makeSnapshotWriteJob)(NetworkedComponentId id) = nullptr;
  std::unique_ptr<ISendSystem> (*makeSendSystem)(const SendSystemDependencies& deps, NetworkedComponentId id,
                                                 DeliveryMethod delivery) = nullptr;
  // Marks the entity's pending (dirty) fields of the type as server-changed, so that their next
  // delta reaches the entity's owner too; no-op when the entity lacks the type.
  void (*passPendingToOwner)(const Ecs::Entity& entity) = nullptr;
  // Savable types only.
  std::unique_ptr<ISavableComponentJob> (*makeSavableJob)() = nullptr;
  // Indexed lookups of the mod bridge.
  bool (*findIndexed)(Ecs::EntityStore& store, const void* value, Ecs::Entity& found) = nullptr;
  bool (*writeIndexed)(const Ecs::Entity& entity, const void* data) = nullptr;
  // The unified registry's entry of the type: archetype step and chunk walk (unified_component_ops.hpp).
  std::unique_ptr<IUnifiedComponentOps> (*makeUnifiedOps)() = nullptr;
};

template <class T>
const TypeOps& typeOpsOf();

}  // namespace Halyard::Relay
