// The next network-id counter a connecting player may use: 1 + the largest counter among live
// entities that player created. The store belongs to the loop thread while the handshake runs on
// the network thread, so the owner of the entities publishes the largest counter per creator and
// the handshake reads the published value.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "server/replication/network_id.hpp"

namespace Halyard::Relay {

class INextEntityIdSource {
 public:
  virtual ~INextEntityIdSource() = default;
  // Safe from any thread; 1 when the player created no live entity.
  virtual std::int32_t NextEntityId(PlayerId creator) const = 0;
};

// Counters published by the loop thread (the networked entity manager, the save loader).
class PublishedEntityCounters final : public INextEntityIdSource {
 public:
  // Sets the largest live counter of `creator` (0: none).
  void Publish(PlayerId creator, std::uint32_t largestCounter) {
    std::lock_guard lock(mutex_);
    if (largestCounter == 0) {
      largest_.erase(creator.value());
    } else {
      largest_[creator.value()] = largestCounter;
    }
  }

  // Raises the published counter of the entity's creator to at least the entity's counter.
  void Observe(const NetworkId& netId) {
    std::lock_guard lock(mutex_);
    auto& largest = largest_[netId.Creator.value()];
    if (netId.Id > largest) largest = netId.Id;
  }

  std::int32_t NextEntityId(PlayerId creator) const override {
    std::lock_guard lock(mutex_);
    const auto it = largest_.find(creator.value());
    // The counter travels as a signed 32-bit value; it wraps as the client reads it.
    return static_cast<std::int32_t>((it == largest_.end() ? 0u : it->second) + 1u);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::uint32_t> largest_;
};

}  // namespace Halyard::Relay
