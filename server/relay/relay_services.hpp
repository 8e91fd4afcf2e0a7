// The relay core's entity world in one object: the store and its root group, the registries, the
// networked entity manager and jobs, the update loop with its scheduler, the scope life cycle, the
// server state, the state synchroniser with its system groups, and the area and cell masters,
// built in that order and torn down in reverse.
//
// Use: initialise the process's entity schema first (ReplicationSchema::RegisterCoreTypes plus the
// game's components), build RelayWorld over the relay server before the relay starts, then run the
// relay through its loop host. Game modules add their networked components through
// RelayWorldOptions and their archetypes through Store().RegisterArchetype before the first tick.
// AddRelayWorld registers it as a singleton of the host's service provider.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/relay/precise_periodic_timer.hpp"
#include "server/relay/scope_entity_factory.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}  // namespace Halyard::Core::Hosting

namespace Halyard::Api::ECS::Worlds {
class IArchetypeRegistration;
class Store;
}  // namespace Halyard::Api::ECS::Worlds

namespace Halyard::Relay {

class IPlayerEntityProvider;
class IPlayerScopeTemplate;
class IPlayerTemplate;
class IScopeEntityProvider;
class NetworkMetricsCollector;
class NetworkedComponentJobRegistry;
class NetworkedComponentRegistry;
class NetworkedEntityManager;
class NetworkedWorldPublisher;
class PublishedEntityCounters;
class PublishedNetworkedOwnership;
class RelayServer;
class ScopeSeederRegistry;
class ServerEcsUpdateLoop;
class ServerMasterClientManager;
class ServerNetworkTime;
class ServerNetworkedEntityState;
class ServerNetworkedStateSynchronizer;
class ServerState;
class ServerModSystemsTickSystem;
class NetworkedComponentJobRegistry;
enum class WellKnownArchetype : std::int32_t;
class WorldComponentRegistry;
class AreaComponentRegistry;
class PlayerComponentRegistry;
class CellComponentRegistry;
template <class TRegistry>
class IComponentRegistration;
using INetworkedComponentRegistration = IComponentRegistration<NetworkedComponentRegistry>;
class INetworkedComponentJobRegistration;

struct RelayWorldOptions {
  // Networked components after the core ones, in registration (wire) order.
  std::vector<INetworkedComponentRegistration*> NetworkedComponents;
  // Components every world, area, player and cell scope entity holds from its creation on, each
  // with its initial value, besides the core scope components.
  std::vector<IComponentRegistration<WorldComponentRegistry>*> WorldComponents;
  std::vector<IComponentRegistration<AreaComponentRegistry>*> AreaComponents;
  std::vector<IComponentRegistration<PlayerComponentRegistry>*> PlayerComponents;
  std::vector<IComponentRegistration<CellComponentRegistry>*> CellComponents;
  // Archetypes after the four core scope archetypes, in registration (id) order.
  std::vector<Api::ECS::Worlds::IArchetypeRegistration*> ArchetypeRegistrations;
  // Saved scopes; none without persistence.
  std::shared_ptr<IScopeEntityProvider> ScopeProvider;
  // Saved players, asked before the player templates; none without persistence.
  std::shared_ptr<IPlayerEntityProvider> PlayerProvider;
  // Builds the player scope template over the world's entity manager and player archetype; the
  // core default (a bare player entity) when unset.
  std::function<std::shared_ptr<IPlayerScopeTemplate>(NetworkedEntityManager&, ArchetypeId)> PlayerScopeTemplate;
  // Run for a player without saved entities, after its player scope is created.
  std::vector<std::shared_ptr<IPlayerTemplate>> PlayerTemplates;
  bool KeepEmptyScopes = false;
  // The loop's clock (tests substitute one); the steady clock by default.
  IMonotonicClock* Clock = nullptr;
  // Where the loop publishes, after every step, the owner of each network id (the relay's lookup
  // for owner-targeted events) and each creator's largest network-id counter (the handshake's next
  // entity id). Either may be null.
  std::shared_ptr<PublishedNetworkedOwnership> Ownership;
  std::shared_ptr<PublishedEntityCounters> EntityCounters;
  // The hosted mods' tick in the "ServerSide" group; none without mods.
  std::shared_ptr<ServerModSystemsTickSystem> ModTick;
  // Job registrations after the core one (mod components' apply and write jobs), each made over
  // the world's entity manager.
  std::vector<std::function<std::unique_ptr<INetworkedComponentJobRegistration>(NetworkedEntityManager&, Core::Logger)>>
      JobRegistrations;
};

class RelayWorld {
 public:
  RelayWorld(RelayServer& relay, std::shared_ptr<NetworkMetricsCollector> metrics, Core::Logger logger,
             RelayWorldOptions options = {});
  ~RelayWorld();
  RelayWorld(const RelayWorld&) = delete;
  RelayWorld& operator=(const RelayWorld&) = delete;

  Api::ECS::Worlds::Store& Store() const noexcept;
  NetworkedComponentRegistry& NetworkedComponents() const noexcept;
  NetworkedEntityManager& Entities() const noexcept;
  NetworkedComponentJobRegistry& Jobs() const noexcept;
  ServerEcsUpdateLoop& UpdateLoop() const noexcept;
  ServerNetworkTime& NetworkTime() const noexcept;
  ScopeSeederRegistry& Seeders() const noexcept;
  ServerState& State() const noexcept;
  ServerNetworkedEntityState& EntityState() const noexcept;
  NetworkedWorldPublisher& Publisher() const noexcept;
  ServerNetworkedStateSynchronizer& Synchronizer() const noexcept;
  ServerMasterClientManager& Masters() const noexcept;
  // The store's ids of the four core scope archetypes.
  struct CoreArchetypes {
    ArchetypeId World, Area, Player, Cell;
  };
  CoreArchetypes ScopeArchetypeIds() const noexcept;
  // The id of the world, area, player or cell archetype.
  ArchetypeId CoreArchetype(WellKnownArchetype kind) const noexcept;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Registers RelayWorld, built from the provider's RelayServer and NetworkMetricsCollector and the
// given options, with the "RelayWorld" logger of `logger`. The world keeps the relay server alive
// until it is gone, whatever order the provider releases its singletons in.
// Unless the options name them, the published ownership and entity counters are the provider's.
void AddRelayWorld(Core::Hosting::ServiceCollection& services, Core::Logger logger, RelayWorldOptions options = {});

}  // namespace Halyard::Relay
