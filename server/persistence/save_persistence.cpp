#include "server/persistence/save_persistence.hpp"

#include <memory>

#include "native/errors.hpp"
#include "server/core/host/owning_dependencies.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/persistence/save_synchronizer.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_server_loop_host.hpp"
#include "server/relay/server_logging.hpp"
#include "server/replication/sync/save_layer_registration.hpp"

namespace Halyard::Relay::Persistence {

using Core::Hosting::ServiceCollection;
using Core::Hosting::ServiceProvider;
using ISavableComponentRegistration = IComponentRegistration<SavableComponentRegistry>;

namespace {

// Logging is optional: without a ServerLogging the result is a default Logger, so the factories
// below need no test of their own.
Core::Logger loggerFor(ServiceProvider& sp, std::string_view category) {
  const auto logging = sp.get<ServerLogging>();
  return logging ? logging->Root.forContext(category) : Core::Logger();
}

// The providers the relay world is built with exist before the world; the save providers need the
// world. These stand in for them and reach them once the host has built them.
struct ProviderHub {
  std::weak_ptr<IScopeEntityProvider> Scope;
  std::weak_ptr<IPlayerEntityProvider> Player;

  // Returns a shared pointer so that the provider stays alive until the forwarded call has ended.
  // A provider that is already gone raises the same error as one that was never bound.
  template <class T>
  static std::shared_ptr<T> bound(const std::weak_ptr<T>& weak) {
    auto provider = weak.lock();
    if (!provider) throw InvalidOperationException("The save providers are not bound to the relay world yet.");
    return provider;
  }
};

// Looks the provider up in the hub on each call and stores nothing but the hub, so it can be made
// before the real provider exists.
class HubScopeProvider final : public IScopeEntityProvider {
 public:
  explicit HubScopeProvider(std::shared_ptr<ProviderHub> hub) : hub_(std::move(hub)) {}
  std::optional<Ecs::Entity> GetWorld() override { return ProviderHub::bound(hub_->Scope)->GetWorld(); }
  std::optional<Ecs::Entity> GetArea(const AreaId& area) override { return ProviderHub::bound(hub_->Scope)->GetArea(area); }
  std::optional<Ecs::Entity> GetCell(const FullCellId& cell) override {
    return ProviderHub::bound(hub_->Scope)->GetCell(cell);
  }

 private:
  std::shared_ptr<ProviderHub> hub_;
};

// A call before the hub is bound throws instead of returning an empty list, which would look like
// a player without entities.
class HubPlayerProvider final : public IPlayerEntityProvider {
 public:
  explicit HubPlayerProvider(std::shared_ptr<ProviderHub> hub) : hub_(std::move(hub)) {}
  std::vector<Ecs::Entity> GetEntities(const PlayerConnectContext& context) override {
    return ProviderHub::bound(hub_->Player)->GetEntities(context);
  }

 private:
  std::shared_ptr<ProviderHub> hub_;
};

// A singleton that refers into the relay world keeps it alive until it is gone itself.
template <class T>
std::shared_ptr<T> keepingWorld(T* object, std::shared_ptr<RelayWorld> world) {
  return Core::Hosting::OwningDependencies(object, std::move(world));
}

}  // namespace

ServiceCollection& AddSavePersistence(ServiceCollection& services, RelayWorldOptions& world) {
  auto hub = std::make_shared<ProviderHub>();
  world.ScopeProvider = std::make_shared<HubScopeProvider>(hub);
  world.PlayerProvider = std::make_shared<HubPlayerProvider>(hub);

  // 1. The options with their defaults; the game module's binding of "Save" follows and wins.
  services.addSingleton<SaveOptions>([](ServiceProvider&) { return std::make_shared<SaveOptions>(); });
  // 2. The clocks.
  services.tryAddSingleton<ISaveTimeProvider>(
      [](ServiceProvider&) { return std::make_shared<SystemSaveTimeProvider>(); });
  // 3-4. The formats and their registry.
  services.addSingleton<ISaveFormat>([](ServiceProvider&) { return std::make_shared<JsonSaveFormat>(); });
  services.addSingleton<SaveFormatRegistry>([](ServiceProvider& sp) {
    std::vector<std::shared_ptr<const ISaveFormat>> formats;
    // Collects every registered ISaveFormat, so a further format joins by its registration alone.
    // It needs an id of its own, because the registry's constructor refuses duplicates.
    for (auto& format : sp.getAll<ISaveFormat>()) formats.push_back(format);
    return std::make_shared<SaveFormatRegistry>(std::move(formats));
  });
  // 5-8. The file store and the save manager, one object as manager and hosted service.
  services.addSingleton<ISaveStore>(
      [](ServiceProvider& sp) { return std::make_shared<FileSaveStore>(*sp.getRequired<SaveOptions>()); });
  services.addSingleton<AsyncSaveManager>([](ServiceProvider& sp) {
    return std::make_shared<AsyncSaveManager>(sp.getRequired<ISaveStore>(), *sp.getRequired<SaveOptions>(),
                                              loggerFor(sp, "AsyncSaveManager"));
  });
  // The save service asks for ISaveManager and WireSavePersistence for AsyncSaveManager. The alias
  // makes both requests reach the same manager.
  services.addAlias<ISaveManager, AsyncSaveManager>();
  services.addHostedSingleton<AsyncSaveManager>();
  // 9-10. The entity factory and the partition resolver.
  services.tryAddSingleton<ISavableEntityFactory>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return keepingWorld<ISavableEntityFactory>(new SavableEntityFactory(relayWorld->Store(), relayWorld->Entities()),
                                               relayWorld);
  });
  services.tryAddSingleton<ISavePartitionResolver>(
      [](ServiceProvider&) { return std::make_shared<ScopePartitionResolver>(); });
  // 11-12. What is savable: the game's registrations (made earlier), then the save layer.
  services.addSingleton<ISavableComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<SaveLayerSavableRegistration>(); });
  services.addSingleton<SavableComponentRegistry>([](ServiceProvider& sp) {
    auto registrations = sp.getAll<ISavableComponentRegistration>();
    std::vector<ISavableComponentRegistration*> raw;
    for (auto& r : registrations) raw.push_back(r.get());
    return std::make_shared<SavableComponentRegistry>(raw);
  });
  // 13-15. The jobs: every savable component, then "InScope".
  services.addSingleton<ISavableComponentJobRegistration>(
      [](ServiceProvider&) { return std::make_shared<DefaultSavableComponentJobRegistration>(); });
  services.addSingleton<ISavableComponentJobRegistration>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return keepingWorld<ISavableComponentJobRegistration>(
        new InScopeSavableComponentJobRegistration(relayWorld->Entities()), relayWorld);
  });
  services.addSingleton<SavableComponentJobRegistry>([](ServiceProvider& sp) {
    auto registrations = sp.getAll<ISavableComponentJobRegistration>();
    std::vector<ISavableComponentJobRegistration*> raw;
    for (auto& r : registrations) raw.push_back(r.get());
    auto types = sp.getRequired<SavableComponentRegistry>();
    auto* registry = new SavableComponentJobRegistry(*types, raw);
    // The registry is given a reference to the types and raw pointers to the registrations, so
    // both are held along with it. Moving the vector leaves the pointers in `raw` valid, since the
    // registrations themselves stay where they are.
    auto held = std::make_shared<decltype(registrations)>(std::move(registrations));
    return Core::Hosting::OwningDependencies(registry, std::move(types), std::move(held));
  });
  // 16-17. The providers; the stand-ins in the world's options reach them from now on.
  services.addSingleton<IPlayerEntityProvider>([hub](ServiceProvider& sp) {
    // Asking for ISaveService here means the save service is built before the provider. Its own
    // factory must not ask for either entity provider in turn, or the two requests would form a
    // circle.
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto provider = keepingWorld<IPlayerEntityProvider>(
        new PlayerSaveEntityProvider(sp.getRequired<ISaveService>(), *relayWorld,
                                     loggerFor(sp, "PlayerSaveEntityProvider")),
        relayWorld);
    hub->Player = provider;
    return provider;
  });
  services.addSingleton<IScopeEntityProvider>([hub](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto provider = keepingWorld<IScopeEntityProvider>(
        new ScopeSaveEntityProvider(sp.getRequired<ISaveService>(), *relayWorld,
                                    loggerFor(sp, "ScopeSaveEntityProvider")),
        relayWorld);
    hub->Scope = provider;
    return provider;
  });
  // 18. The persisted-components initializer.
  services.addSingleton<PersistedComponentsInitializer>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto jobs = sp.getRequired<SavableComponentJobRegistry>();
    // The constructor is given references into the world and to the job registry, so both are
    // listed as dependencies that must outlive the initializer.
    return Core::Hosting::OwningDependencies(
        new PersistedComponentsInitializer(relayWorld->State(), *jobs, relayWorld->NetworkedComponents()),
        relayWorld, jobs);
  });
  services.addHostedSingleton<PersistedComponentsInitializer>();
  // 19. The save service.
  services.addSingleton<ISaveService>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto jobs = sp.getRequired<SavableComponentJobRegistry>();
    auto resolver = sp.getRequired<ISavePartitionResolver>();
    // The braces pass references to the store, the entities, the jobs and the resolver. That is
    // why the world, the jobs and the resolver are held with the service below, while the manager,
    // the formats and the clock are passed as shared pointers.
    auto* service = new SaveService({relayWorld->Store(), relayWorld->Entities(), *jobs, *resolver},
                                    sp.getRequired<ISaveManager>(), sp.getRequired<SaveFormatRegistry>(),
                                    *sp.getRequired<SaveOptions>(), sp.getRequired<ISaveTimeProvider>(),
                                    loggerFor(sp, "SaveService"));
    return Core::Hosting::OwningDependencies<ISaveService>(service, relayWorld, jobs, resolver);
  });
  // 20. The player entity manager.
  services.addSingleton<PlayerEntityManager>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return keepingWorld(new PlayerEntityManager(*relayWorld), relayWorld);
  });
  // 21. The synchroniser.
  services.addSingleton<SaveSynchronizer>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    RelayLoopProbe loop;
    // Both hooks of the probe are optional: in a host without a RelayServer or its background
    // service the matching one stays unset.
    if (auto relay = sp.get<RelayServer>()) loop.Running = [relay] { return relay->IsRunning(); };
    if (auto background = sp.get<RelayServerBackgroundService>()) {
      // A weak pointer, so that the synchroniser does not prolong the life of the background
      // service.
      std::weak_ptr<RelayServerBackgroundService> weak = background;
      loop.WaitEnded = [weak](std::chrono::milliseconds limit) {
        auto service = weak.lock();
        // A background service that is already gone counts as ended, so the caller gets true at
        // once instead of waiting out the limit.
        return !service || service->LoopHost().WaitEnded(limit);
      };
    }
    return keepingWorld(new SaveSynchronizer(*relayWorld, sp.getRequired<ISaveService>(), *sp.getRequired<SaveOptions>(),
                                             sp.getRequired<PlayerEntityManager>(), sp.getRequired<ISaveTimeProvider>(),
                                             std::move(loop), loggerFor(sp, "SaveSynchronizer"),
                                             loggerFor(sp, "AutosaveSystem")),
                        relayWorld);
  });
  services.addHostedSingleton<SaveSynchronizer>();
  return services;
}

void WireSavePersistence(ServiceProvider& services) {
  // Lets a host that never registered save persistence call this without effect.
  if (!services.isRegistered<ISaveService>()) return;
  services.getRequired<AsyncSaveManager>();
  services.getRequired<ISaveService>();
  services.getRequired<IScopeEntityProvider>();
  services.getRequired<IPlayerEntityProvider>();
  services.getRequired<SaveSynchronizer>();
}

}  // namespace Halyard::Relay::Persistence
