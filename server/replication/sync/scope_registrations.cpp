/*
 * Turns component registries into networked ids for the scope components, the four core archetypes
 * and the type entries of an entity-store schema. Two visitors do the bridging: a registry's
 * Accept hands its types either to one that fills an archetype builder or to one that fills a type
 * registrar. Mod components may enter a schema but are refused by the core archetypes. The core
 * types go into a schema before a registry's own, and an archetype's id is known only once its
 * Register has run.
 */
#include "server/replication/sync/scope_registrations.hpp"

#include <string>

#include "native/errors.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay {

// The order of these calls gives the ids: player 0, area 1, cell 2, empty-scope deletion 3. Moving
// a line, or registering a type ahead of them, renumbers types.
void DefaultNetworkedComponentRegistration::Register(NetworkedComponentRegistry& registry) {
  registry.RegisterComponent<PlayerScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<AreaScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<CellScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<EmptyScopeDeletionComponent>(DeliveryMethod::ReliableOrdered);
}

std::string_view ArchetypeShapes::Of(WellKnownArchetype archetype) {
  switch (archetype) {
    case WellKnownArchetype::World: return "Halyard.SDK.Archetypes.Core.World";
    case WellKnownArchetype::Area: return "Halyard.SDK.Archetypes.Core.Area";
    case WellKnownArchetype::Player: return "Halyard.SDK.Archetypes.Core.Player";
    case WellKnownArchetype::Cell: return "Halyard.SDK.Archetypes.Core.Cell";
  }
  // Reached only by a number cast to the enum that matches no enumerator; 7 ends the message with
  // "Actual value was 7."
  throw ArgumentOutOfRangeException("archetype", "Specified argument was out of the range of valid values. Actual value was " +
                                                     std::to_string(static_cast<std::int32_t>(archetype)) + ".");
}

namespace {
const char* lowerName(WellKnownArchetype kind) {
  switch (kind) {
    case WellKnownArchetype::World: return "world";
    case WellKnownArchetype::Area: return "area";
    case WellKnownArchetype::Player: return "player";
    case WellKnownArchetype::Cell: return "cell";
  }
  return "";
}
const char* archetypeName(WellKnownArchetype kind) {
  switch (kind) {
    case WellKnownArchetype::World: return "World";
    case WellKnownArchetype::Area: return "Area";
    case WellKnownArchetype::Player: return "Player";
    case WellKnownArchetype::Cell: return "Cell";
  }
  return "";
}

// Fills one archetype from its registry, giving each component the default value it was registered
// with. The builder is held by plain pointer, so it must outlive the callback.
class AddComponentsCallback final : public IComponentVisitor {
 public:
  AddComponentsCallback(ArchetypeBuilder& builder, WellKnownArchetype kind) : builder_(&builder), kind_(kind) {}
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void* defaultValue) override {
    type.addToBuilder(*builder_, defaultValue);
  }
  void AcceptModComponent(ComponentRegistryBase&, const std::string& typeFullName,
                          const Ecs::ModComponentInfo&) override {
    // Throwing, instead of skipping, keeps a mod component from going missing unnoticed; kind_ is
    // kept only for this message.
    throw NotSupportedException(std::string("AcceptModComponent is not supported here: the ") + lowerName(kind_) +
                                " archetype is fixed at build time, and a mod cannot add to it. Offending component: " +
                                typeFullName + ".");
  }

 private:
  ArchetypeBuilder* builder_;
  WellKnownArchetype kind_;
};

class SchemaCallback final : public IComponentVisitor {
 public:
  explicit SchemaCallback(Ecs::TypeRegistrar& registrar) : registrar_(&registrar) {}
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void*) override {
    type.registerInSchema(*registrar_);
  }
  // Mod components take the next struct indexes, in declaration order.
  void AcceptModComponent(ComponentRegistryBase&, const std::string& typeFullName,
                          const Ecs::ModComponentInfo& info) override {
    // Checked before the registrar is called, so a nameless component adds nothing to the schema.
    if (typeFullName.empty()) {
      throw ArgumentException("A mod component needs a name. It is the schema's only handle on a component that has no "
                              "managed type.",
                              "componentName");
    }
    registrar_->RegisterModComponent(typeFullName, info);
  }

 private:
  Ecs::TypeRegistrar* registrar_;
};
}  // namespace

// Collects the fixed components for the kind, the tag and then the registry's entries, and gives
// the builder to the store last, since ownership passes there and nothing may be added afterwards.
template <class TRegistry>
void CoreArchetypeRegistration<TRegistry>::Register(IArchetypeRegistry& store) {
  auto shared = std::make_shared<ArchetypeBuilder>();
  ArchetypeBuilder& builder = *shared;
  builder.Add<MetadataComponent>();
  switch (kind_) {
    case WellKnownArchetype::World: break;
    case WellKnownArchetype::Area:
      builder.Add<AreaScopeComponent>();
      builder.Add<EmptyScopeDeletionComponent>();
      break;
    case WellKnownArchetype::Player: builder.Add<PlayerScopeComponent>(); break;
    case WellKnownArchetype::Cell:
      builder.Add<CellScopeComponent>();
      builder.Add<InParentAreaScopeComponent>();
      builder.Add<EmptyScopeDeletionComponent>();
      break;
  }
  builder.AddTag<ScopeEntityTag>();
  AddComponentsCallback callback(builder, kind_);
  registry_->Accept(callback);
  id_ = store.RegisterArchetype(archetypeName(kind_), std::move(shared));
}

// The member template is defined in this source file, so other files can link only against the
// instantiations listed here; a further registry type needs its own line.
template class CoreArchetypeRegistration<WorldComponentRegistry>;
template class CoreArchetypeRegistration<AreaComponentRegistry>;
template class CoreArchetypeRegistration<PlayerComponentRegistry>;
template class CoreArchetypeRegistration<CellComponentRegistry>;

void ReplicationSchema::RegisterCoreTypes(Ecs::TypeRegistrar& registrar) {
  // The second type argument is the value a component is indexed by: AreaScopeComponent by AreaId,
  // CellScopeComponent by FullCellId.
  registrar.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>();
  registrar.RegisterLinkComponent<InScopeComponent>();
  registrar.RegisterLinkComponent<InParentAreaScopeComponent>();
  registrar.RegisterIndexedComponentStruct<AreaScopeComponent, Api::Idents::AreaId>();
  registrar.RegisterIndexedComponentStruct<CellScopeComponent, Api::Idents::FullCellId>();
  registrar.RegisterIndexedComponentStruct<PlayerScopeComponent, PlayerId>();
  registrar.RegisterIndexedComponentStruct<Api::ECS::Components::PersistentIdComponent, Api::ECS::Values::PersistentId>();
  registrar.RegisterTag<ScopeEntityTag>();
  registrar.RegisterTag<ServerScopeTag>();
  registrar.RegisterTag<LocallyCreatedEntityTag>();
  registrar.RegisterTag<AllowOwnershipTransferOnScopeLeaveTag>();
  registrar.RegisterTag<KeepOwnerOnScopeLeaveTag>();
  registrar.RegisterTag<AllowOwnershipTransferOnScopeEnterTag>();
}

void ReplicationSchema::RegisterComponents(Ecs::TypeRegistrar& registrar, ComponentRegistryBase& registry) {
  // The callback lives only for this call, so types registered later do not reach the registrar;
  // the registry has to be complete by now.
  SchemaCallback callback(registrar);
  registry.Accept(callback);
}

}  // namespace Halyard::Relay
