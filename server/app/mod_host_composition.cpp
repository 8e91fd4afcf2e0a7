// The mod host's services: the hosted runtime and its proxy, the early component pass inside the
// schema's creation, the unified registry, the main pass, the mods' networked components, their
// tick and the player and server events.
#include "native/errors.hpp"
#include "server/app/module/corvale_entity_schema.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/app/server_composition.hpp"
#include "server/core/host/owning_dependencies.hpp"
#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/mods/host/mod_archetype_extensions.hpp"
#include "server/mods/host/mod_component_replication.hpp"
#include "server/mods/host/mod_host_component_loader.hpp"
#include "server/mods/host/mod_host_initializer.hpp"
#include "server/mods/host/mod_player_events.hpp"
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_networked_state_synchronizer.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/unified_component_registry.hpp"

namespace Halyard::Relay {

using Core::Hosting::OwningDependencies;
using Core::Hosting::ServiceCollection;
using Core::Hosting::ServiceProvider;
namespace Host = Server::Mods::Host;
namespace Runtime = Server::Mods::Runtime;

namespace {

Core::Logger hostCategoryLogger(ServiceProvider& sp, std::string_view category) {
  return sp.getRequired<ServerLogging>()->Root.forContext(category);
}

// The runtime host and the proxy over it; the host outlives the proxy.
struct ModRuntime {
  std::unique_ptr<Runtime::CoreClrHost> host;
  std::unique_ptr<Runtime::CoreClrRuntimeProxyFactory> factory;
  std::shared_ptr<Runtime::IRuntimeProxy> proxy;
  // Lets go of the proxy, then of the factory that made it; the host follows when the members are
  // destroyed after this body. With a runtime supplied through the options, host and factory are
  // null and just the proxy reference is released.
  ~ModRuntime() {
    proxy.reset();
    factory.reset();
  }
};

// The all-component registry the schema was built from, for the registrations that need it later.
struct ModSchemaState {
  std::shared_ptr<AllComponentRegistry> all;
  // Not owned. Null until the UnifiedComponentRegistry singleton has been created, so read it at
  // the time of use.
  UnifiedComponentRegistry* unified = nullptr;
};

}  // namespace

// The players' and server's events for mods belong to the relay core: PlayerEventPublisher starts
// right after the admission check, before persistence and the game's initializer.
void AddModEventServices(ServiceCollection& services) {
  services.addSingleton<Host::PlayerApiBindings>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto relay = sp.getRequired<RelayServer>();
    auto peers = sp.getRequired<PeerManager>();
    // The bindings are built from references into these three services, so the returned pointer
    // holds all three for as long as the bindings live.
    return OwningDependencies(new Host::PlayerApiBindings(*peers, *relay, relayWorld->Masters()), relayWorld, relay,
                              peers);
  });
  services.addSingleton<Host::ServerEventForwarder>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return OwningDependencies(new Host::ServerEventForwarder(relayWorld->State()), relayWorld);
  });
  services.addSingleton<Host::PlayerEventPublisher>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto bindings = sp.getRequired<Host::PlayerApiBindings>();
    // The publisher uses the same PlayerApiBindings singleton that the mod host initializer
    // receives, so both work on one set of bindings.
    return OwningDependencies(new Host::PlayerEventPublisher(relayWorld->State(), *bindings), relayWorld, bindings);
  });
  services.addHostedSingleton<Host::PlayerEventPublisher>();
}

namespace ServerExtensionPoints {

// Mostly records factories that run when a service is first resolved. The networked registration
// and the tick system are built right away, because the world options need the objects themselves
// before the world exists. The schema state links the two phases: the registry's factory fills it,
// and callbacks handed to the world read it later.
void ConfigureServersideMods(ServiceCollection& services, RelayWorldOptions& world,
                             const ServerCompositionOptions& options) {
  // Worked out once and copied into both the component loader and the initializer, so the early
  // and the main pass use the same directory.
  const std::string baseDirectory = (options.modBaseDirectory.empty() ? Core::Hosting::programDirectory()
                                                                      : options.modBaseDirectory)
                                        .string();
  // Copied out of the options, since the factory below can run after the options reference has
  // ended.
  auto makeRuntime = options.modRuntime;
  services.addSingleton<ModRuntime>([makeRuntime](ServiceProvider& sp) {
    auto runtime = std::make_shared<ModRuntime>();
    if (makeRuntime) {
      runtime->proxy = makeRuntime();
    } else {
      const auto logger = hostCategoryLogger(sp, "CoreClrHost");
      // The host has to exist before the factory, which takes a reference to it, and the factory
      // before the proxy it creates.
      runtime->host = std::make_unique<Runtime::CoreClrHost>(logger, Runtime::CoreClrHostPaths::ForThisProcess(),
                                                             Runtime::CoreClrHost::DeferStart{});
      runtime->factory = std::make_unique<Runtime::CoreClrRuntimeProxyFactory>(*runtime->host,
                                                                               hostCategoryLogger(sp, "CoreClrRuntimeProxy"));
      runtime->proxy = runtime->factory->CreateCoreClrProxy();
    }
    return runtime;
  });
  services.addSingleton<Host::ModArchetypeExtensions>([](ServiceProvider& sp) {
    return std::make_shared<Host::ModArchetypeExtensions>(hostCategoryLogger(sp, "ModArchetypeExtensions"));
  });
  services.addSingleton<Host::ModHostComponentLoader>([baseDirectory](ServiceProvider& sp) {
    auto runtime = sp.getRequired<ModRuntime>();
    auto extensions = sp.getRequired<Host::ModArchetypeExtensions>();
    auto* loader = new Host::ModHostComponentLoader(*runtime->proxy, *extensions,
                                                    hostCategoryLogger(sp, "ModHostComponentLoader"), baseDirectory);
    // The loader refers to the proxy inside ModRuntime, so it holds the whole ModRuntime. That
    // keeps the host under the proxy alive too.
    return OwningDependencies(loader, runtime, extensions);
  });
  services.addSingleton<Host::ModComponentsRegistration>([](ServiceProvider& sp) {
    auto loader = sp.getRequired<Host::ModHostComponentLoader>();
    return OwningDependencies(new Host::ModComponentsRegistration(*loader), loader);
  });
  // Shared by the lambdas below, which outlive this call. Both fields start out null and are
  // filled when UnifiedComponentRegistry is resolved.
  auto schemaState = std::make_shared<ModSchemaState>();
  // Resolving it runs the early component pass inside the schema's creation.
  services.addSingleton<UnifiedComponentRegistry>([schemaState](ServiceProvider& sp) {
    // Resolving the registration first also builds the loader, the runtime and the archetype
    // extensions it depends on, so all of them are ready when the schema is created.
    auto mods = sp.getRequired<Host::ModComponentsRegistration>();
    schemaState->all = InitializeCorvaleEntitySchema(mods.get());
    // The schema has to be created through this factory. If something else created it first, there
    // is no registry to build on, and resolving fails here instead of leaving a null for the later
    // registrations.
    if (!schemaState->all) {
      throw InvalidOperationException("The entity schema exists already without the registry it was built from.");
    }
    auto all = schemaState->all;
    auto* registry = new UnifiedComponentRegistry(*all);
    // Ownership is taken before the mod components are added, so the registry is freed if that
    // step throws. The pointer is published in schemaState last, so callbacks reading it do not
    // get a registry that still lacks the mod components.
    auto owned = OwningDependencies(registry, all);
    owned->AddModComponentsFromSchema();
    schemaState->unified = owned.get();
    return owned;
  });

  // Takes a getter and not the registry itself, because schemaState->all is still null at this
  // point. The pointer is looked up when the getter is called, and is null if that happens before
  // UnifiedComponentRegistry has been resolved.
  auto networked = std::make_shared<Host::ModNetworkedComponentRegistration>(
      [schemaState]() -> AllComponentRegistry* { return schemaState->all.get(); });
  services.addSingleton<Host::ModNetworkedComponentRegistration>(networked);
  // The world options get a raw pointer; the service collection was given the shared pointer that
  // owns the object.
  world.NetworkedComponents.push_back(networked.get());
  // Runs later, once there is an entity manager to pass in. The unified registry is again fetched
  // through a getter, for the same reason as above.
  world.JobRegistrations.push_back([schemaState](NetworkedEntityManager& entities, Core::Logger logger) {
    return std::make_unique<Host::ModNetworkedComponentJobRegistration>(
        [schemaState]() -> const UnifiedComponentRegistry* { return schemaState->unified; }, entities,
        std::move(logger));
  });
  // One tick object goes to both the container and the world. The initializer later resolves the
  // same object, so what it sets up there is what the world ticks.
  auto tick = std::make_shared<ServerModSystemsTickSystem>();
  services.addSingleton<ServerModSystemsTickSystem>(tick);
  world.ModTick = tick;

  // Gathers raw pointers for the initializer while the local shared pointers keep the services
  // alive, then hands those over as owned dependencies. The unified registry is resolved before
  // RelayWorld, so the schema and its early component pass are finished by the time this factory
  // asks for the world.
  services.addSingleton<Host::ModHostInitializer>([baseDirectory](ServiceProvider& sp) {
    Host::ModHostInitializerDeps deps;
    auto runtime = sp.getRequired<ModRuntime>();
    auto registry = sp.getRequired<UnifiedComponentRegistry>();
    auto loader = sp.getRequired<Host::ModHostComponentLoader>();
    auto extensions = sp.getRequired<Host::ModArchetypeExtensions>();
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto relay = sp.getRequired<RelayServer>();
    auto peers = sp.getRequired<PeerManager>();
    auto tickSystem = sp.getRequired<ServerModSystemsTickSystem>();
    auto players = sp.getRequired<Host::PlayerApiBindings>();
    auto forwarder = sp.getRequired<Host::ServerEventForwarder>();
    auto archetypes = sp.getRequired<ServerCorvaleArchetypeRegistration>();
    deps.proxy = runtime->proxy.get();
    deps.registry = registry.get();
    deps.loader = loader.get();
    deps.extensions = extensions.get();
    // Each shape name is copied into a string of its own, paired with its archetype id.
    for (const auto& [shape, id] : archetypes->Bindings()) deps.shapeBindings.emplace_back(std::string(shape), id);
    deps.world = relayWorld.get();
    deps.relay = relay.get();
    deps.peers = peers.get();
    deps.tick = tickSystem.get();
    deps.players = players.get();
    deps.forwarder = forwarder.get();
    deps.baseDirectory = baseDirectory;
    deps.logger = hostCategoryLogger(sp, "ModHostInitializer");
    // Every service whose pointer went into deps is listed here. A new pointer in deps needs its
    // service added to this list, or nothing here keeps it alive for the initializer.
    return OwningDependencies(new Host::ModHostInitializer(std::move(deps)), runtime, registry, loader, extensions,
                              relayWorld, relay, peers, tickSystem, players, forwarder, archetypes);
  });
  services.addHostedSingleton<Host::ModHostInitializer>();

  services.addSingleton<Host::ModComponentSendSystemsRegistrar>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto registry = sp.getRequired<UnifiedComponentRegistry>();
    // The send group, state, network time and entity store are all reached through RelayWorld, so
    // holding the world covers them; the registry is a separate service and is held on its own.
    return OwningDependencies(
        new Host::ModComponentSendSystemsRegistrar(relayWorld->NetworkedComponents(),
                                                   relayWorld->Synchronizer().SendGroup(), relayWorld->State(),
                                                   relayWorld->NetworkTime(), relayWorld->Store().GetEntityStore(),
                                                   *registry, hostCategoryLogger(sp, "SendModComponentDeltaSystem")),
        relayWorld, registry);
  });
  services.addHostedSingleton<Host::ModComponentSendSystemsRegistrar>();
}

}  // namespace ServerExtensionPoints

}  // namespace Halyard::Relay
