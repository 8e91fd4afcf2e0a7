/*
 * Builds the entity-store schema of the process once, under a lock. A registrar first takes the
 * core types, then the component registrations are gathered into one registry, which feeds the
 * same registrar before the schema is created from it. Later calls change nothing and get the
 * registry kept from the first.
 */
#include "server/app/module/corvale_entity_schema.hpp"

#include <mutex>

#include "server/app/module/corvale_component_registration.hpp"
#include "server/replication/scope_components.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_indexes.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay {

namespace {

// The scope components of replication, which the core scope archetypes carry.
class CoreScopeComponents final : public IComponentRegistration<AllComponentRegistry> {
 public:
  void Register(AllComponentRegistry& all) override {
    // Mods name the metadata component by its type name, so it needs a unified id.
    all.RegisterIndexedComponent<MetadataComponent>();
    all.RegisterComponent<EmptyScopeDeletionComponent>();
    all.RegisterIndexedComponent<AreaScopeComponent>();
    all.RegisterIndexedComponent<CellScopeComponent>();
    all.RegisterIndexedComponent<PlayerScopeComponent>();
  }
};

}  // namespace

std::shared_ptr<AllComponentRegistry> InitializeCorvaleEntitySchema(IComponentRegistration<AllComponentRegistry>* mods) {
  static std::mutex mutex;
  static std::shared_ptr<AllComponentRegistry> kept;
  std::lock_guard lock(mutex);
  // The argument `mods` is ignored once a schema exists. If the schema was created other than
  // through this function, `kept` is still null and so is the result.
  if (Ecs::EntitySchemaHolder::TryGetSchema()) return kept;
  Ecs::TypeRegistrar registrar;
  ReplicationSchema::RegisterCoreTypes(registrar);
  ChangeComponentRegistration changes(true);
  CoreScopeComponents scopes;
  CorvaleComponentRegistration game(registrar);
  // The list order is the registration order, so mods follow everything the server registers
  // itself.
  std::vector<IComponentRegistration<AllComponentRegistry>*> registrations{&changes, &scopes, &game};
  if (mods) registrations.push_back(mods);
  auto all = std::make_shared<AllComponentRegistry>(registrations);
  ReplicationSchema::RegisterComponents(registrar, *all);
  Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  // Kept only after the bootstrap has returned: an exception before this point leaves `kept`
  // empty.
  kept = all;
  return all;
}

}  // namespace Halyard::Relay
