// The game's lists of component types: every component the entity store must know (with the two
// game tags and the two indexed lookups it needs), and the components that are saved.
#pragma once

#include "server/replication/sync/registries.hpp"

namespace Halyard::Relay::Ecs {
class TypeRegistrar;
}

namespace Halyard::Relay {

using IAllComponentRegistration = IComponentRegistration<AllComponentRegistry>;
using ISavableComponentRegistration = IComponentRegistration<SavableComponentRegistry>;

class CorvaleComponentRegistration final : public IAllComponentRegistration {
 public:
  explicit CorvaleComponentRegistration(Ecs::TypeRegistrar& schemaRegistrar) : registrar_(&schemaRegistrar) {}
  void Register(AllComponentRegistry& registry) override;

 private:
  Ecs::TypeRegistrar* registrar_;
};

class CorvaleSavableComponentRegistration final : public ISavableComponentRegistration {
 public:
  void Register(SavableComponentRegistry& registry) override;
};

}  // namespace Halyard::Relay
