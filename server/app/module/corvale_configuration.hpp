// The game module's registrations: its archetypes, its components, its server systems, and its
// persistence with the player templates and the main-character initializer. The relay's entity world
// is built from the options the module fills; everything else is a singleton of the host's services.
#pragma once

#include "server/core/host/configuration.hpp"
#include "server/relay/relay_services.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}  // namespace Halyard::Core::Hosting

namespace Halyard::Relay::CorvaleConfigurationExtensions {

using Core::Hosting::Configuration;
using Core::Hosting::ServiceCollection;

// Archetypes, components, the "CorvaleServerSide" systems, then persistence.
ServiceCollection& ConfigureCorvale(ServiceCollection& services, const Configuration& configuration,
                                    RelayWorldOptions& world, const Core::Logger& logger);
// One ServerCorvaleArchetypeRegistration serving the store and the mods' shape bindings.
ServiceCollection& ConfigureCorvaleArchetypes(ServiceCollection& services, RelayWorldOptions& world);
// The game's networked components, after the core ones in the wire order.
ServiceCollection& ConfigureCorvaleComponents(ServiceCollection& services, RelayWorldOptions& world);
// Saves, the game's player scope template in the core default's place, the main-character template
// and initializer, the "Save" settings, and empty areas and cells kept.
ServiceCollection& ConfigureCorvalePersistence(ServiceCollection& services, const Configuration& configuration,
                                               RelayWorldOptions& world);

}  // namespace Halyard::Relay::CorvaleConfigurationExtensions
