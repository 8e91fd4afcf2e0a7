// The owners of networked entities as the network thread needs them for owner-targeted events.
// The entity store belongs to the loop thread, so the loop thread publishes every change of the
// owner table here (NetworkedWorldPublisher) and the network thread reads it under a small lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "server/core/logging/logger.hpp"
#include "server/relay/networked_ownership_lookup.hpp"

namespace Halyard::Relay {

class PublishedNetworkedOwnership final : public INetworkedOwnershipLookup {
 public:
  // One entity appearing (Added), disappearing (Removed) or changing owner (OwnerChanged).
  struct Change {
    enum class Kind : std::uint8_t { Added, Removed, OwnerChanged };
    Kind What;
    NetworkId NetId;
    PlayerId Owner;
  };

  explicit PublishedNetworkedOwnership(Core::Logger logger = {}) : logger_(std::move(logger)) {}

  // Unknown network id: owner 0, false. Two live entities under one network id: logged, owner 0, false.
  bool TryGetOwner(const NetworkId& netId, PlayerId& owner) const override;

  // Loop thread: one step's changes, applied under one lock so a reader sees all or none of them.
  void Apply(std::span<const Change> changes);

  // Network ids with at least one live entity.
  std::size_t Count() const;
  std::size_t Buckets() const;  // the table's room

 private:
  struct Entry {
    PlayerId Owner;
    std::uint32_t Entities = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<NetworkId, Entry> owners_;
  Core::Logger logger_;
};

}  // namespace Halyard::Relay
