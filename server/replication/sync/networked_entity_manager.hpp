// Creates networked entities (for this side or on behalf of a peer), hands out network ids, finds
// entities by network id, moves them between scopes, deletes them with everything they hold, and
// tells subscribers when a networked entity goes away. Runs on the entity world's owner thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/command_buffer.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {

class IPlayerIdProvider {
 public:
  virtual ~IPlayerIdProvider() = default;
  virtual PlayerId GetPlayerId() const = 0;
};

// The server creates everything it creates as player 0.
class ServerPlayerIdProvider final : public IPlayerIdProvider {
 public:
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

class NetworkedEntityManager {
 public:
  using DeleteHandler = std::function<void(NetworkId, const Ecs::Entity&)>;
  using Configure = std::function<void(Ecs::CreateEntityBatch&)>;

  using Store = Api::ECS::Worlds::Store;

  NetworkedEntityManager(Store& world, const IPlayerIdProvider& playerIdProvider, Core::Logger logger);
  ~NetworkedEntityManager();
  NetworkedEntityManager(const NetworkedEntityManager&) = delete;
  NetworkedEntityManager& operator=(const NetworkedEntityManager&) = delete;
  void Dispose();

  // Safe from any thread: the subscriber list is replaced, never changed in place.
  std::int64_t add_OnEntityDelete(DeleteHandler handler);
  void remove_OnEntityDelete(std::int64_t token);

  NetworkId NextNetworkId();
  std::pair<Ecs::Entity, NetworkId> CreateNetworkedEntity(ArchetypeId archetype, const Configure& configure = nullptr,
                                                          std::optional<Ecs::Entity> scope = std::nullopt,
                                                          std::optional<PlayerId> ownerOverride = std::nullopt);
  Ecs::Entity CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                          std::optional<Ecs::Entity> scope = std::nullopt);
  bool TryGetEntityByNetworkId(NetworkId netId, std::optional<Ecs::Entity>& entity) const;
  void MoveToScope(const Ecs::Entity& entity, std::optional<Ecs::Entity> scope);
  bool IsReplicated(std::optional<Ecs::Entity> scope) const;
  bool Holds(const Ecs::Entity& entity) const;
  void DeleteHeldBy(const Ecs::Entity& entity);
  bool TryDeleteEntity(std::int32_t entityId);
  void DeleteEntities(const std::vector<Ecs::Entity>& entities, bool silent);
  // Deletes the entity and everything it holds; silent raises no deletion notices.
  void DeleteWithHeld(const Ecs::Entity& entity, bool silent);

  Store& World() const noexcept { return *world_; }
  // Whether the world store has registered the archetype (a client may name any byte).
  bool IsRegisteredArchetype(ArchetypeId id) const;
  // Why a client may not create an entity of the archetype (unknown or not replicated), or null.
  const char* ClientCreationRefusal(ArchetypeId id) const;
  // Live entities created through CreateRemoteNetworkedEntity under the player's network ids.
  std::int32_t RemoteCreatedCount(PlayerId creator) const;
  const IPlayerIdProvider& PlayerIds() const noexcept { return *playerIds_; }

 private:
  struct Subscriber {
    std::int64_t token;
    DeleteHandler handler;
  };
  using Subscribers = std::vector<Subscriber>;

  void onStoreDelete(const Ecs::Entity& entity);
  void raiseDelete(NetworkId netId, const Ecs::Entity& entity) const;
  void collect(std::int32_t id, std::unordered_set<std::int32_t>& visited, std::vector<std::int32_t>& list) const;
  std::string archetypeText(ArchetypeId id) const;

  Store* world_;
  Ecs::EntityStore* store_;
  const IPlayerIdProvider* playerIds_;
  Core::Logger logger_;
  Ecs::CommandBuffer* commandBuffer_;
  std::int64_t storeSubscription_ = 0;
  std::atomic<std::shared_ptr<const Subscribers>> subscribers_;
  std::atomic<std::int64_t> nextToken_{1};
  std::uint32_t counter_ = 0;
  std::int32_t suppressCount_ = 0;
  std::unordered_map<PlayerId, std::int32_t> remoteCreated_;
};

// Tells the owner of the entity with a network id (the relay's routing of owner-addressed events).
class NetworkedOwnershipManager {
 public:
  NetworkedOwnershipManager(Ecs::EntityStore& store, Core::Logger logger) : store_(&store), logger_(std::move(logger)) {}
  bool TryGetOwner(NetworkId netId, PlayerId& owner) const;

 private:
  Ecs::EntityStore* store_;
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
