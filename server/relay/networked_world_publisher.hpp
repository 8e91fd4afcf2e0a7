// Publishes, from the loop thread, what other threads need to know about the networked entities:
// the owner of each network id (for the network thread's owner-targeted events) and the largest
// network-id counter of each creator (for the handshake's next entity id). Owners change in place
// inside the store's columns (transfers, masters, mods), so no event announces them: each Publish
// walks the metadata columns once, compares with what it published last and publishes only the
// difference. An archetype that has not changed rows since the last walk holds the same entities
// as before, and only an owner or id written in place can differ: its metadata column is compared
// with a copy of id and owner per row, whole, or a slice a step for large archetypes of scope
// entities (IdleScopeSweep).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/core/shrink_capacity.hpp"
#include "server/relay/published_networked_ownership.hpp"
#include "server/replication/sync/idle_scope_sweep.hpp"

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
  // Rows the last Publish looked up in its per-entity table: those walked afresh or found changed.
  std::size_t EntityLookups() const noexcept { return lookups_; }
  // Per-row copies of id and owner held for all archetypes (their capacity).
  std::size_t RowCopiesHeld() const noexcept;
  // Bytes its per-entity and per-step tables hold, room included: what a departed crowd must not
  // leave behind.
  std::size_t TableBytes() const noexcept;

 private:
  struct Seen {
    NetworkId NetId;
    PlayerId Owner;
    bool Live = false;
    std::uint32_t Stamp = 0;
    std::int32_t Archetype = 0;  // where the last walk found it
  };
  // What the last full walk of an archetype found.
  struct Walked {
    bool Valid = false;
    std::uint32_t RowsVersion = 0;
    std::uint32_t SweptStamp = 0;  // the step that swept it instead of walking it
    std::vector<std::pair<std::uint16_t, std::uint32_t>> LargestByCreator;
    // Each row's id and owner as last seen (rowKey), in row order: a sweep reads two dense
    // columns instead of going through the per-entity table for rows that did not change.
    std::vector<std::uint64_t> Rows;
  };

  void noteCounter(NetworkId netId);
  void sweep(Ecs::Archetype& archetype, Walked& walked, std::uint32_t stamp, bool sliced);

  void publishCounters();

  Ecs::EntityStore* store_;
  std::shared_ptr<PublishedNetworkedOwnership> owners_;
  std::shared_ptr<PublishedEntityCounters> counters_;
  std::vector<Seen> byEntity_;  // indexed by entity id
  std::vector<Walked> walked_;   // indexed by archetype
  IdleScopeSweep::Cursors sweep_;
  std::size_t live_ = 0;
  std::size_t lookups_ = 0;
  std::uint32_t stamp_ = 0;
  std::vector<PublishedNetworkedOwnership::Change> changes_;
  Core::StepRoom changesRoom_;
  // Largest counter per creator: as published, and as found by the current walk.
  std::vector<std::uint32_t> published_, found_;
  std::vector<std::uint16_t> publishedCreators_, foundCreators_;
};

}  // namespace Halyard::Relay
