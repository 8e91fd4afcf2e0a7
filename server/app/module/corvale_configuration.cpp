#include "server/app/module/corvale_configuration.hpp"

#include <memory>

#include "native/errors.hpp"
#include "server/app/module/corvale_component_registration.hpp"
#include "server/app/module/corvale_player_templates.hpp"
#include "server/app/module/server_corvale_archetype_registration.hpp"
#include "server/app/server_composition.hpp"
#include "server/app/systems/corvale_server_systems_registrar.hpp"
#include "server/app/systems/server_state_game_view.hpp"
#include "server/core/host/owning_dependencies.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/game/components/corvale_networked_component_registration.hpp"
#include "server/game/components/corvale_scope_registrations.hpp"
#include "server/game/module/save_options.hpp"
#include "server/relay/server_game_identity.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::CorvaleConfigurationExtensions {

using Core::Hosting::ServiceProvider;

ServiceCollection& ConfigureCorvale(ServiceCollection& services, const Configuration& configuration,
                                    RelayWorldOptions& world, const Core::Logger& logger) {
  ConfigureCorvaleArchetypes(services, world);
  ConfigureCorvaleComponents(services, world);

  // The game view and the systems refer into the relay's world, and the door traversal system
  // unsubscribes through the view when it goes: each keeps what it refers to alive, and the
  // registrar takes its group out of the root before the systems go.
  services.addSingleton<IGameServerState>([](ServiceProvider& sp) -> std::shared_ptr<IGameServerState> {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return Core::Hosting::OwningDependencies<IGameServerState>(new ServerStateGameView(relayWorld->State()),
                                                               relayWorld);
  });
  services.addSingleton<CorvaleServerSystemsRegistrar>([logger](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    auto view = sp.getRequired<IGameServerState>();
    auto* registrar = new CorvaleServerSystemsRegistrar(relayWorld->Store().RootGroup(), *view, relayWorld->Jobs(),
                                                        relayWorld->Entities(), logger);
    // What it refers to is let go as it goes, not when its last weak reference does (see
    // OwningDependencies).
    struct Deleter {
      std::shared_ptr<RelayWorld> world;
      std::shared_ptr<IGameServerState> view;
      void operator()(CorvaleServerSystemsRegistrar* r) {
        world->Store().RootGroup().Remove(r->Group());
        delete r;
        view.reset();
        world.reset();
      }
    };
    return std::shared_ptr<CorvaleServerSystemsRegistrar>(registrar, Deleter{relayWorld, view});
  });

  ConfigureCorvalePersistence(services, configuration, world);
  return services;
}

ServiceCollection& ConfigureCorvaleArchetypes(ServiceCollection& services, RelayWorldOptions& world) {
  // Registered with the store when the world is built, after the core scope archetypes.
  auto archetypes = std::make_shared<ServerCorvaleArchetypeRegistration>();
  services.addSingleton<ServerCorvaleArchetypeRegistration>(archetypes);
  services.addAlias<IArchetypeShapeBindings, ServerCorvaleArchetypeRegistration>();
  world.ArchetypeRegistrations.push_back(archetypes.get());
  return services;
}

ServiceCollection& ConfigureCorvaleComponents(ServiceCollection& services, RelayWorldOptions& world) {
  auto networked = std::make_shared<Common::Corvale::ECS::Registry::CorvaleNetworkedComponentRegistration>();
  services.addSingleton<INetworkedComponentRegistration>(networked);
  world.NetworkedComponents.push_back(networked.get());

  // What the game's scope entities hold besides the core scope components (time and weather per
  // area, the world state, the player's journal...). The container keeps the registrations alive.
  namespace Registry = Common::Corvale::ECS::Registry;
  auto worldComponents = std::make_shared<Registry::CorvaleWorldRegistration>();
  auto areaComponents = std::make_shared<Registry::CorvaleAreaRegistration>();
  auto playerComponents = std::make_shared<Registry::CorvalePlayerRegistration>();
  auto cellComponents = std::make_shared<Registry::CorvaleCellRegistration>();
  services.addSingleton<Registry::CorvaleWorldRegistration>(worldComponents);
  services.addSingleton<Registry::CorvaleAreaRegistration>(areaComponents);
  services.addSingleton<Registry::CorvalePlayerRegistration>(playerComponents);
  services.addSingleton<Registry::CorvaleCellRegistration>(cellComponents);
  world.WorldComponents.push_back(worldComponents.get());
  world.AreaComponents.push_back(areaComponents.get());
  world.PlayerComponents.push_back(playerComponents.get());
  world.CellComponents.push_back(cellComponents.get());
  services.addSingleton<ServerGameIdentity>(std::make_shared<ServerGameIdentity>(ServerGameIdentity{SupportedGame::Corvale}));
  return services;
}

ServiceCollection& ConfigureCorvalePersistence(ServiceCollection& services, const Configuration& configuration,
                                               RelayWorldOptions& world) {
  services.addSingleton<ISavableComponentRegistration>(std::make_shared<CorvaleSavableComponentRegistration>());
  ServerExtensionPoints::AddSavePersistence(services, world);

  // The player scope is built inside the world, over its entity manager, in the default's place.
  world.PlayerScopeTemplate = [](NetworkedEntityManager& entities, ArchetypeId playerArchetype) {
    return std::make_shared<CorvalePlayerScopeTemplate>(entities, playerArchetype);
  };
  const ServerCorvaleArchetypeRegistration* archetypes = nullptr;
  for (auto* registration : world.ArchetypeRegistrations) {
    if (auto* game = dynamic_cast<const ServerCorvaleArchetypeRegistration*>(registration)) archetypes = game;
  }
  if (!archetypes) throw InvalidOperationException("The game's archetypes must be configured before its persistence.");
  auto mainCharacter = std::make_shared<CorvaleMainCharacterTemplate>(*archetypes);
  services.addSingleton<IPlayerTemplate>(std::shared_ptr<IPlayerTemplate>(mainCharacter));
  world.PlayerTemplates.push_back(mainCharacter);

  services.addSingleton<CorvaleMainCharacterInitializer>([](ServiceProvider& sp) {
    auto relayWorld = sp.getRequired<RelayWorld>();
    return Core::Hosting::OwningDependencies(new CorvaleMainCharacterInitializer(relayWorld->State()), relayWorld);
  });
  services.addHostedSingleton<CorvaleMainCharacterInitializer>();

  ConfigurationExtensions::ConfigureSaveOptions(services, configuration);
  // Areas and cells keep their scope entities when their last player leaves.
  world.KeepEmptyScopes = true;
  return services;
}

}  // namespace Halyard::Relay::CorvaleConfigurationExtensions
