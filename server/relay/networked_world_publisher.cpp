#include "server/relay/networked_world_publisher.hpp"

#include "server/relay/next_entity_id_source.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

namespace {
constexpr std::size_t kCreators = 0x10000;
using Change = PublishedNetworkedOwnership::Change;
}  // namespace

NetworkedWorldPublisher::NetworkedWorldPublisher(Ecs::EntityStore& store,
                                                 std::shared_ptr<PublishedNetworkedOwnership> owners,
                                                 std::shared_ptr<PublishedEntityCounters> counters)
    : store_(&store), owners_(std::move(owners)), counters_(std::move(counters)) {
  if (counters_) {
    published_.assign(kCreators, 0);
    found_.assign(kCreators, 0);
  }
}

void NetworkedWorldPublisher::Publish() {
  const std::int32_t metadata = Ecs::StructInfo<MetadataComponent>::Index();
  const std::uint32_t stamp = ++stamp_;
  std::size_t stillLive = 0, live = 0;
  changes_.clear();
  {
    // Disabled entities count too, so this walks the archetypes rather than a (filtered) query.
    Ecs::QueryLoopGuard guard(*store_, true);
    const std::int32_t archetypes = store_->ArchetypeCount();
    for (std::int32_t a = 0; a < archetypes; ++a) {
      Ecs::Archetype& archetype = store_->GetArchetypeAt(a);
      if (archetype.entityCount == 0 || !archetype.componentTypes.Has(metadata)) continue;
      const MetadataComponent* metas = archetype.TypedHeap(metadata)->Components<MetadataComponent>();
      const std::int32_t* ids = archetype.entityIds.data();
      for (std::int32_t r = 0; r < archetype.entityCount; ++r) {
        const NetworkId netId = metas[r].NetId;
        const PlayerId owner = metas[r].Owner;
        const auto id = static_cast<std::size_t>(ids[r]);
        if (id >= byEntity_.size()) byEntity_.resize(std::max(id + 1, byEntity_.size() * 2));
        Seen& seen = byEntity_[id];
        if (!seen.Live) {
          changes_.push_back({Change::Kind::Added, netId, owner});
        } else {
          ++stillLive;
          if (!(seen.NetId == netId)) {
            // The id was reused by another networked entity since the last walk.
            changes_.push_back({Change::Kind::Removed, seen.NetId, seen.Owner});
            changes_.push_back({Change::Kind::Added, netId, owner});
          } else if (seen.Owner != owner) {
            changes_.push_back({Change::Kind::OwnerChanged, netId, owner});
          }
        }
        seen = {netId, owner, true, stamp};
        ++live;
        if (counters_ && netId.Id != 0) {
          std::uint32_t& largest = found_[netId.Creator.value()];
          if (largest == 0) foundCreators_.push_back(netId.Creator.value());
          if (netId.Id > largest) largest = netId.Id;
        }
      }
    }
  }
  // Entities seen last time and not now are gone; the scan is needed only when some are missing.
  if (stillLive < live_) {
    for (Seen& seen : byEntity_) {
      if (!seen.Live || seen.Stamp == stamp) continue;
      changes_.push_back({Change::Kind::Removed, seen.NetId, seen.Owner});
      seen.Live = false;
    }
  }
  live_ = live;
  if (owners_) owners_->Apply(changes_);
  if (counters_) publishCounters();
}

void NetworkedWorldPublisher::publishCounters() {
  for (std::uint16_t c : foundCreators_)
    if (found_[c] != published_[c]) counters_->Publish(PlayerId(c), found_[c]);
  for (std::uint16_t c : publishedCreators_)
    if (found_[c] == 0) counters_->Publish(PlayerId(c), 0);
  for (std::uint16_t c : publishedCreators_) published_[c] = 0;
  for (std::uint16_t c : foundCreators_) {
    published_[c] = found_[c];
    found_[c] = 0;
  }
  publishedCreators_.swap(foundCreators_);
  foundCreators_.clear();
}

}  // namespace Halyard::Relay
