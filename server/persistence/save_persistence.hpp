// The registration of world persistence with the host: options, clocks, formats, the file store and
// the save manager (a hosted service), the savable registries and jobs, the save providers (which
// join the relay world's options before the world exists and bind to it on first use), the save
// service, the player entity manager and the save synchroniser (a hosted service).
#pragma once

namespace Halyard::Core::Hosting {
class ServiceCollection;
class ServiceProvider;
}  // namespace Halyard::Core::Hosting

namespace Halyard::Relay {
struct RelayWorldOptions;
}

namespace Halyard::Relay::Persistence {

// Registers the 21 services in their order; the game module binds the "Save" section after it.
// Hosted services registered here start before the relay loop's (registered last) and stop after it.
Core::Hosting::ServiceCollection& AddSavePersistence(Core::Hosting::ServiceCollection& services,
                                                     RelayWorldOptions& world);

// Builds the save service and binds the providers once the relay world exists, so that a bad "Save"
// value stops the start. Does nothing where persistence is not registered.
void WireSavePersistence(Core::Hosting::ServiceProvider& services);

}  // namespace Halyard::Relay::Persistence
