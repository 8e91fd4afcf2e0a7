// Publishes, from the loop thread, what other threads need to know about the networked entities:
// the owner of each network id (for the network thread's owner-targeted events) and the largest
// network-id counter of each creator (for the handshake's next entity id). Owners change in place
// inside the store's columns (transfers, masters, mods), so no event announces them: each Publish
// walks the metadata columns once, compares with what it published last and publishes only the
// difference.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/relay/published_networked_ownership.hpp"

namespace Halyard::Relay::Ecs {
class EntityStore;
}  // namespace Halyard::Relay::Ecs

namespace Halyard::Relay {

class PublishedEntityCounters;

class NetworkedWorldPublisher {
 public:
  // Either target may be null.
  NetworkedWorldPublisher(Ecs::EntityStore& store, std::shared_ptr<PublishedNetworkedOwnership> owners,
                          std::shared_ptr<PublishedEntityCounters> counters);
  NetworkedWorldPublisher(const NetworkedWorldPublisher&) = delete;
  NetworkedWorldPublisher& operator=(const NetworkedWorldPublisher&) = delete;

  // Loop thread, outside any query loop.
  void Publish();

  // Networked entities seen by the last Publish.
  std::size_t LiveEntities() const noexcept { return live_; }

 private:
  struct Seen {
    NetworkId NetId;
    PlayerId Owner;
    bool Live = false;
    std::uint32_t Stamp = 0;
  };

  void publishCounters();

  Ecs::EntityStore* store_;
  std::shared_ptr<PublishedNetworkedOwnership> owners_;
  std::shared_ptr<PublishedEntityCounters> counters_;
  std::vector<Seen> byEntity_;  // indexed by entity id
  std::size_t live_ = 0;
  std::uint32_t stamp_ = 0;
  std::vector<PublishedNetworkedOwnership::Change> changes_;
  // Largest counter per creator: as published, and as found by the current walk.
  std::vector<std::uint32_t> published_, found_;
  std::vector<std::uint16_t> publishedCreators_, foundCreators_;
};

}  // namespace Halyard::Relay
