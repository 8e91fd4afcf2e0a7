// typeOpsOf<T>(): the one TypeOps record of T, built on first use. Including this header brings in
// the job, send-system and save-job templates, so only registrations and tests include it.
#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>

#include "server/replication/sync/change_component_filter.hpp"
#include "server/replication/sync/change_tracking_store.hpp"
#include "server/replication/sync/component_descriptor.hpp"
#include "server/replication/sync/delta_send_system.hpp"
#include "server/replication/sync/networked_jobs.hpp"
#include "server/replication/sync/savable_component_job.hpp"
#include "server/replication/sync/type_ops.hpp"
#include "server/replication/sync/unified_component_ops.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/value_index.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay {

namespace TypeOpsSupport {

// A type without an IsNetworked member counts as not networked, and one that declares it may still
// set it to false, so the value is returned rather than its presence.
template <class T>
constexpr bool isNetworked() {
  if constexpr (requires { T::IsNetworked; }) return T::IsNetworked;
  return false;
}

// Decayed, so a getter that returns const Ecs::Entity& still yields Ecs::Entity and passes the
// is_same test in build(). It only compiles for a T that has GetIndexedValue(), which is why
// build() names it inside the indexed branch.
template <class T>
using IndexValueOf = std::decay_t<decltype(std::declval<const T&>().GetIndexedValue())>;

// The result is a view that owns nothing, and it ends up in a record of static lifetime, so a
// ComponentName must refer to characters that live as long.
template <class T>
std::string_view shortName() {
  if constexpr (requires { std::string_view(T::ComponentName); }) return T::ComponentName;
  return Ecs::typeName<T>();
}

// Fills the record from what T declares. A group of pointers whose condition T does not meet keeps
// its null default, so callers check the matching flag or pointer before calling through it.
template <class T>
TypeOps build() {
  TypeOps ops;
  ops.type = Ecs::typeIdOf<T>();
  ops.name = shortName<T>();
  ops.fullName = Ecs::fullTypeName<T>();
  ops.size = static_cast<std::int32_t>(sizeof(T));
  ops.indexed = JobSupport::isIndexed<T>;
  ops.structIndex = &Ecs::StructInfo<T>::Index;
  // The shared_ptr is created as const T before it is converted to const void, so it still
  // destroys the value as a T.
  ops.makeDefault = [] { return std::shared_ptr<const void>(std::make_shared<const T>()); };
  ops.makeUnifiedOps = &makeUnifiedComponentOps<T>;
  ops.addToBuilder = [](ArchetypeBuilder& builder, const void* value) {
    if (value) {
      builder.Add<T>(*static_cast<const T*>(value));
    } else {
      builder.Add<T>();
    }
  };
  if constexpr (JobSupport::isIndexed<T>) {
    using V = IndexValueOf<T>;
    ops.indexValueName = Ecs::typeName<V>();
    ops.registerInSchema = [](Ecs::TypeRegistrar& registrar) {
      // The value type picks the registration: a getter returning an Entity makes a link
      // component, while one returning, say, an int makes an indexed struct keyed by int.
      if constexpr (std::is_same_v<V, Ecs::Entity>) {
        registrar.RegisterLinkComponent<T>();
      } else {
        registrar.RegisterIndexedComponentStruct<T, V>();
      }
    };
    // `value` must point to a V, as nothing here can check it. `found` is reset first, so a miss
    // leaves a default Entity and not the caller's old one; with several holders the first in the
    // index is returned.
    ops.findIndexed = [](Ecs::EntityStore& store, const void* value, Ecs::Entity& found) {
      found = Ecs::Entity();
      const Ecs::Entities holders = Ecs::IndexExtensions::ComponentIndex<T, V>(store)[*static_cast<const V*>(value)];
      if (holders.Count() == 0) return false;
      found = holders[0];
      return true;
    };
    ops.writeIndexed = [](const Ecs::Entity& entity, const void* data) {
      return entity.AddComponent(*static_cast<const T*>(data));
    };
  } else {
    ops.registerInSchema = [](Ecs::TypeRegistrar& registrar) { registrar.RegisterComponent<T>(); };
  }
  if constexpr (isNetworked<T>()) {
    ops.networked = true;
    // Each trait is optional; a type that leaves one out keeps the TypeOps default, for example
    // declaredDelivery 2.
    if constexpr (requires { T::IsServerAuthoritative; }) ops.serverAuthoritative = T::IsServerAuthoritative;
    if constexpr (requires { T::HasInternedFields; }) ops.interned = T::HasInternedFields;
    if constexpr (requires { T::Delivery; }) ops.declaredDelivery = T::Delivery;
    if constexpr (requires { typename T::ChangeComponent; }) {
      using C = typename T::ChangeComponent;
      ChangeTrackingStore::RegisterChangeType(std::type_index(typeid(C)), &Ecs::StructInfo<C>::Index,
                                              Ecs::fullTypeName<C>());
      // Builds the companion's record while T's own is still being built, so a chain of
      // ChangeComponent types must never lead back to T: re-entering a static's initialisation is
      // undefined. The companion's record is itself a static, so the stored address stays valid.
      ops.changeComponent = &typeOpsOf<C>();
      ChangeComponentArchetypeFilter::RegisterCompanion(ops.type, *ops.changeComponent);
    }
    // The jobs and the send system are shared code over the type's descriptor.
    ops.makeDeltaJob = [](const JobDependencies& deps) -> std::unique_ptr<IDeltaReadJob> {
      return std::make_unique<ApplyDeltaJob>(deps, componentDescriptorOf<T>());
    };
    ops.makeSnapshotReadJob = [](const JobDependencies& deps) -> std::unique_ptr<ISnapshotReadJob> {
      return std::make_unique<ApplySnapshotJob>(deps, componentDescriptorOf<T>());
    };
    ops.makeSnapshotWriteJob = [](NetworkedComponentId id) -> std::unique_ptr<ISnapshotWriteJob> {
      return std::make_unique<WriteSnapshotJob>(id, componentDescriptorOf<T>());
    };
    // The delivery used is the caller's argument; declaredDelivery is not consulted here.
    ops.makeSendSystem = [](const SendSystemDependencies& deps, NetworkedComponentId id,
                            DeliveryMethod delivery) -> std::unique_ptr<ISendSystem> {
      return std::make_unique<ServerSendComponentDeltaSystem>(deps, id, delivery, componentDescriptorOf<T>());
    };
    ops.passPendingToOwner = [](const Ecs::Entity& entity) { passPendingChangesToOwner(componentDescriptorOf<T>(), entity); };
  }
  // Needs both SaveName() and SaveVersion(); with only one of them the type stays unsavable. The
  // test stands outside the networked block, so a type that is not networked can be savable too.
  if constexpr (requires { T::SaveName(); T::SaveVersion(); }) {
    ops.savable = true;
    ops.makeSavableJob = []() -> std::unique_ptr<ISavableComponentJob> {
      return std::make_unique<SavableComponentJob<T>>();
    };
  }
  return ops;
}

}  // namespace TypeOpsSupport

template <class T>
const TypeOps& typeOpsOf() {
  // The static gives one address per type, which other records and registries can keep, and makes
  // concurrent first calls wait for a single build(). That matters because build() also registers
  // the change companion.
  static const TypeOps ops = TypeOpsSupport::build<T>();
  return ops;
}

}  // namespace Halyard::Relay
