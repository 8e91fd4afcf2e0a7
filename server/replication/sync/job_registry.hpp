// Snapshot writers, snapshot readers and delta readers of every networked component type, keyed by
// its NetworkedComponentId. Built once from its registrations after the component registry is
// sealed; snapshot and delta code calls it with a byte writer or reader and never names a type.
#pragma once

#include <memory>
#include <span>
#include <optional>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

class IDeltaReadJob;
class ISnapshotReadJob;
class ISnapshotWriteJob;
class NetworkedComponentJobRegistry;
class NetworkedEntityManager;
class IPlayerIdProvider;

class INetworkedComponentJobRegistration {
 public:
  virtual ~INetworkedComponentJobRegistration() = default;
  virtual void Register(NetworkedComponentRegistry& components, NetworkedComponentJobRegistry& jobs) = 0;
};

class NetworkedComponentJobRegistry {
 public:
  NetworkedComponentJobRegistry(NetworkedComponentRegistry& componentRegistry, Core::Logger logger,
                                const std::vector<INetworkedComponentJobRegistration*>& registrations);
  ~NetworkedComponentJobRegistry();

  // Each raises the dictionary's duplicate-key error for an id filed twice.
  void AddDeltaReader(NetworkedComponentId id, std::unique_ptr<IDeltaReadJob> job);
  void AddSnapshotReader(NetworkedComponentId id, std::unique_ptr<ISnapshotReadJob> job);
  void AddSnapshotWriter(NetworkedComponentId id, std::unique_ptr<ISnapshotWriteJob> job);

  // One section per type with at least one matching entity; `first` leads every section of a type
  // it has. The filter is frozen.
  void WriteSnapshot(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
                     Core::ByteWriter& writer, const std::optional<Ecs::Entity>& first = std::nullopt);
  // The sections of the listed component ids only, in that order (unknown ids are skipped).
  void WriteSnapshotSections(Ecs::EntityStore& store, const std::shared_ptr<Ecs::QueryFilter>& filter,
                             Core::ByteWriter& writer, std::span<const std::uint8_t> ids);
  void ApplyDelta(Core::ByteReader& reader);
  // At most `maxEntries` entries of a delta of the component (the reader after its id), counted in
  // `entries`; false when entries are left, the reader at the next one.
  bool ApplyDeltaEntries(std::uint8_t component, Core::ByteReader& reader, std::size_t maxEntries,
                         std::size_t& entries);
  // `sections`, when given, receives the component id of every section read.
  void ApplySnapshot(Core::ByteReader& reader, std::vector<std::uint8_t>* sections = nullptr);

  NetworkedComponentRegistry& Components() const noexcept { return *components_; }

 private:
  NetworkedComponentRegistry* components_;
  Core::Logger logger_;
  std::unique_ptr<IDeltaReadJob> deltaReaders_[256];
  std::unique_ptr<ISnapshotReadJob> snapshotReaders_[256];
  std::unique_ptr<ISnapshotWriteJob> snapshotWriterSlots_[256];
  std::vector<ISnapshotWriteJob*> snapshotWriters_;  // insertion order
};

// Files ApplyDeltaJob<T>, ApplySnapshotJob<T> and WriteSnapshotJob<T> for each compiled networked
// type in registration order; mod components get theirs from the mod host's registration.
class DefaultNetworkedComponentJobRegistration final : public INetworkedComponentJobRegistration {
 public:
  DefaultNetworkedComponentJobRegistration(NetworkedEntityManager& entityManager,
                                           const IPlayerIdProvider& playerIdProvider, Core::Logger logger)
      : entityManager_(&entityManager), playerIds_(&playerIdProvider), logger_(std::move(logger)) {}
  void Register(NetworkedComponentRegistry& components, NetworkedComponentJobRegistry& jobs) override;

 private:
  NetworkedEntityManager* entityManager_;
  const IPlayerIdProvider* playerIds_;
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
