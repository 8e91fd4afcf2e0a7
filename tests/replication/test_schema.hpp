// The process's entity schema for a test suite: the replication core types, the change companions
// and the suite's own component lists. Suites of one program install different schemas, so each
// test installs its own again when another one replaced it.
#pragma once

#include <concepts>
#include <tuple>

#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay::Testing {

namespace detail {
// A component list made for one schema build; lists that add types take the registrar.
template <class T>
struct SchemaList {
  explicit SchemaList(Ecs::TypeRegistrar& registrar)
    requires std::constructible_from<T, Ecs::TypeRegistrar&>
      : list(registrar) {}
  explicit SchemaList(Ecs::TypeRegistrar&)
    requires(!std::constructible_from<T, Ecs::TypeRegistrar&>)
  {}
  T list;
};
template <class>
Ecs::TypeRegistrar& registrarFor(Ecs::TypeRegistrar& registrar) {
  return registrar;
}
}  // namespace detail

// Installs the schema of the lists, in their order after the change companions, unless it is the
// one installed now.
template <class... Lists>
const Ecs::EntitySchema& useSchemaOf() {
  static const Ecs::EntitySchema* ours = nullptr;
  if (ours && Ecs::EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  Ecs::EntitySchemaHolder::ResetForTesting();
  Ecs::TypeRegistrar registrar;
  ReplicationSchema::RegisterCoreTypes(registrar);
  ChangeComponentRegistration changes(true);
  std::tuple<detail::SchemaList<Lists>...> lists(detail::registrarFor<Lists>(registrar)...);
  std::apply(
      [&](auto&... each) {
        AllComponentRegistry all({&changes, &each.list...});
        ReplicationSchema::RegisterComponents(registrar, all);
      },
      lists);
  ours = &Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

}  // namespace Halyard::Relay::Testing
