// The savable component jobs in their fixed order (the game's savable components, then
// "SaveLayerComponent", then "InScope"), looked up by save name, and the factory that creates the
// entities of a loaded save with their saved persistent id. Jobs and the factory run on the
// store's owner thread; the registry is built once and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/persistence/save_contexts.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay {
class NetworkedEntityManager;
}  // namespace Halyard::Relay

namespace Halyard::Relay::Persistence {

class SavableComponentJobRegistry;

class ISavableComponentJobRegistration {
 public:
  virtual ~ISavableComponentJobRegistration() = default;
  virtual void Register(SavableComponentJobRegistry& jobs, SavableComponentRegistry& types) = 0;
};

class SavableComponentJobRegistry {
 public:
  // Runs the registrations in order. Invalid operation for a save name registered twice.
  SavableComponentJobRegistry(SavableComponentRegistry& types,
                              const std::vector<ISavableComponentJobRegistration*>& registrations);

  // Invalid operation "Save name '<name>' is already registered." (nothing added) for a known name.
  void RegisterJob(std::unique_ptr<ISavableComponentJob> job);
  // Registration order: the order in which the content writer tests and writes components.
  const std::vector<const ISavableComponentJob*>& Jobs() const noexcept { return ordered_; }
  const ISavableComponentJob* Find(std::string_view saveName) const;

 private:
  std::vector<std::unique_ptr<ISavableComponentJob>> owned_;
  std::vector<const ISavableComponentJob*> ordered_;
  std::unordered_map<std::string, const ISavableComponentJob*> byName_;
};

// One SavableComponentJob<T> per savable component type, in the savable registry's order; a mod
// component is refused (not supported).
class DefaultSavableComponentJobRegistration final : public ISavableComponentJobRegistration {
 public:
  void Register(SavableComponentJobRegistry& jobs, SavableComponentRegistry& types) override;

  class RegisterJobsCallback final : public IComponentVisitor {
   public:
    explicit RegisterJobsCallback(SavableComponentJobRegistry& jobs) : jobs_(&jobs) {}
    void AcceptComponent(ComponentRegistryBase& registry, const TypeOps& type, const void* defaultValue) override;
    void AcceptModComponent(ComponentRegistryBase& registry, const std::string& typeFullName,
                            const Ecs::ModComponentInfo& info) override;

   private:
    SavableComponentJobRegistry* jobs_;
  };
};

// An entity's scope link: {"kind": "entity", "ref": <scope>}, {"kind": "server"} for a player's
// entity whose scope lies outside the player's partition, {"kind": "global"} without a scope.
class InScopeSavableComponentJob final : public ISavableComponentJob {
 public:
  static constexpr std::string_view Name = "InScope";

  explicit InScopeSavableComponentJob(NetworkedEntityManager& manager) : manager_(&manager) {}
  std::string_view SaveName() const override { return Name; }
  std::uint16_t Version() const override { return 1; }
  Ecs::TypeId Component() const override;
  bool Has(const Ecs::Entity& entity) const override;
  // Needs an IServerSaveWriteContext; always writes and returns true.
  bool TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer, ISaveWriteContext& context) const override;
  // The link with its reference already resolved (diagnostics reported now); always true.
  std::unique_ptr<ISavedValues> NewSavedValues() const override;
  bool TryCapture(const Ecs::Entity& entity, ISavedValues& values, ISaveWriteContext& context) const override;
  // Needs an IServerSaveLoadContext; always returns true. A refused move is InvalidSavedScope.
  bool Read(const Ecs::Entity& entity, const Core::JsonElement& value, ISaveLoadContext& context) const override;

 private:
  NetworkedEntityManager* manager_;
};

class InScopeSavableComponentJobRegistration final : public ISavableComponentJobRegistration {
 public:
  explicit InScopeSavableComponentJobRegistration(NetworkedEntityManager& manager) : manager_(&manager) {}
  void Register(SavableComponentJobRegistry& jobs, SavableComponentRegistry& types) override;

 private:
  NetworkedEntityManager* manager_;
};

class ISavableEntityFactory {
 public:
  virtual ~ISavableEntityFactory() = default;
  // A new entity of the archetype carrying `id`; the store's error for an unknown archetype.
  virtual Ecs::Entity Create(ArchetypeId archetype, const PersistentId& id, std::optional<Ecs::Entity> scope) = 0;
};

// Replicated archetypes: a local networked entity owned by `owner` (the server when none), set up
// by `configure` and then given the persistent id; other archetypes: a plain store entity with
// only the persistent id added.
class SavableEntityFactory final : public ISavableEntityFactory {
 public:
  using Configure = std::function<void(Api::ECS::Worlds::EntityBuilder&)>;

  SavableEntityFactory(Api::ECS::Worlds::Store& world, NetworkedEntityManager& manager,
                       std::optional<PlayerId> owner = std::nullopt, Configure configure = nullptr)
      : world_(&world), manager_(&manager), owner_(owner), configure_(std::move(configure)) {}

  Ecs::Entity Create(ArchetypeId archetype, const PersistentId& id, std::optional<Ecs::Entity> scope) override;

 private:
  Api::ECS::Worlds::Store* world_;
  NetworkedEntityManager* manager_;
  std::optional<PlayerId> owner_;
  Configure configure_;
};

// InvalidOperationException unless called on the store's owner thread.
void requireOwnerThread(const Api::ECS::Worlds::Store& world);

}  // namespace Halyard::Relay::Persistence
