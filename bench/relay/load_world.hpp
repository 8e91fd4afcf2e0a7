// What the relay's load programs build their server world from: the entity schema (the core types,
// the scope components and the shared test component), the networked registration of that
// component, the archetype of the players' entities, and an ownership lookup that knows no entity.
#pragma once

#include <memory>

#include "bench/relay/test_components.hpp"
#include "server/relay/networked_ownership_lookup.hpp"
#include "server/relay/relay_services.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::LoadWorld {

using Testing::TestStateComponent;

class LoadNetworked final : public INetworkedComponentRegistration {
 public:
  explicit LoadNetworked(DeliveryMethod delivery) : delivery_(delivery) {}
  void Register(NetworkedComponentRegistry& registry) override {
    registry.RegisterComponent<TestStateComponent>(delivery_);
  }

 private:
  DeliveryMethod delivery_;
};

class LoadComponents final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    all.RegisterComponent<TestStateComponent>();
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

// The load component alone, for a schema whose scope components another registration brings.
class LoadComponentOnly final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override { all.RegisterComponent<TestStateComponent>(); }
};

// The process's entity schema, once.
inline void initSchema() {
  if (Ecs::EntitySchemaHolder::TryGetSchema()) return;
  Ecs::TypeRegistrar registrar;
  ReplicationSchema::RegisterCoreTypes(registrar);
  ChangeComponentRegistration changes(true);
  LoadComponents components;
  AllComponentRegistry all({&changes, &components});
  ReplicationSchema::RegisterComponents(registrar, all);
  Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
}

// The archetype of the players' entities: the load component alone.
inline ArchetypeId registerLoadArchetype(RelayWorld& world) {
  auto builder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
  builder->Add<TestStateComponent>();
  return world.Store().RegisterArchetype("LoadThing", builder);
}

class NoOwnership final : public INetworkedOwnershipLookup {
 public:
  bool TryGetOwner(const NetworkId&, PlayerId& owner) const override {
    owner = PlayerId::Server;
    return false;
  }
};

}  // namespace Halyard::Relay::LoadWorld
