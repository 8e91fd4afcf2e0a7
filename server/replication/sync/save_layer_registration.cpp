/*
 * Adds the save layer's component type to the registry of savable types when that registry runs
 * its registrations.
 */
#include "server/replication/sync/save_layer_registration.hpp"

#include "server/replication/sync/save_layer_component.hpp"
#include "server/replication/sync/type_ops_of.hpp"

namespace Halyard::Relay {

void SaveLayerSavableRegistration::Register(SavableComponentRegistry& registry) {
  registry.RegisterComponent<Api::ECS::Components::SaveLayerComponent>();
}

}  // namespace Halyard::Relay
