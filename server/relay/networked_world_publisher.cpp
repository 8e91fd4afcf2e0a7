#include "server/relay/networked_world_publisher.hpp"

#include <algorithm>

#include "server/relay/next_entity_id_source.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"

namespace Halyard::Relay {

namespace {
constexpr std::size_t kCreators = 0x10000;
// Row copies an archetype keeps beyond twice its rows, so that a crowd's departure gives them back
// while an archetype that grows and shrinks a little does not reallocate every walk.
constexpr std::size_t kKeptRowCopies = 1024;
// Per-entity entries kept however few entities remain: a small world never reallocates them.
constexpr std::size_t kSeenKept = 4096;
using Change = PublishedNetworkedOwnership::Change;

// A row's network id and owner in one word, to compare a swept row with what was seen of it.
std::uint64_t publisherRowKey(const MetadataComponent& meta) noexcept {
  return std::uint64_t{meta.NetId.Id} | std::uint64_t{meta.NetId.Creator.value()} << 32 |
         std::uint64_t{meta.Owner.value()} << 48;
}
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
  lookups_ = 0;
  std::size_t stillLive = 0, live = 0;
  changes_.clear();
  {
    // Disabled entities count too, so this walks the archetypes rather than a (filtered) query.
    Ecs::QueryLoopGuard guard(*store_, true);
    const std::int32_t archetypes = store_->ArchetypeCount();
    if (walked_.size() < static_cast<std::size_t>(archetypes)) walked_.resize(static_cast<std::size_t>(archetypes));
    for (std::int32_t a = 0; a < archetypes; ++a) {
      Ecs::Archetype& archetype = store_->GetArchetypeAt(a);
      Walked& walked = walked_[static_cast<std::size_t>(a)];
      if (archetype.entityCount == 0 || !archetype.componentTypes.Has(metadata)) {
        walked.Valid = false;
        // An emptied archetype (a departed crowd's) keeps no rows' room.
        if (walked.Rows.capacity() != 0) {
          std::vector<std::uint64_t>().swap(walked.Rows);
          std::vector<std::pair<std::uint16_t, std::uint32_t>>().swap(walked.LargestByCreator);
        }
        continue;
      }
      // Rows that stay put are compared with what was seen of them (scope rows a slice a step,
      // the rest whole): only a row whose id or owner was written in place goes to the table.
      if (walked.Valid && walked.RowsVersion == archetype.rowsVersion) {
        sweep(archetype, walked, stamp, IdleScopeSweep::Applies(archetype));
        live += static_cast<std::size_t>(archetype.entityCount);
        stillLive += static_cast<std::size_t>(archetype.entityCount);
        continue;
      }
      walked.LargestByCreator.clear();
      walked.Rows.clear();
      // Sized for the rows there are, not for a crowd that has left.
      if (walked.Rows.capacity() > 2 * static_cast<std::size_t>(archetype.entityCount) + kKeptRowCopies)
        std::vector<std::uint64_t>().swap(walked.Rows);
      walked.Rows.reserve(static_cast<std::size_t>(archetype.entityCount));
      const MetadataComponent* metas = archetype.TypedHeap(metadata)->Components<MetadataComponent>();
      const std::int32_t* ids = archetype.entityIds.data();
      std::size_t creatorAt = 0;
      for (std::int32_t r = 0; r < archetype.entityCount; ++r) {
        const NetworkId netId = metas[r].NetId;
        const PlayerId owner = metas[r].Owner;
        const auto id = static_cast<std::size_t>(ids[r]);
        if (id >= byEntity_.size()) byEntity_.resize(std::max(id + 1, byEntity_.size() * 2));
        ++lookups_;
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
        seen = {netId, owner, true, stamp, a};
        ++live;
        noteCounter(netId);
        walked.Rows.push_back(publisherRowKey(metas[r]));
        if (counters_ && netId.Id != 0) {
          // Rows of one creator mostly follow each other: its entry is tried first.
          auto& largest = walked.LargestByCreator;
          if (creatorAt >= largest.size() || largest[creatorAt].first != netId.Creator.value()) {
            creatorAt = static_cast<std::size_t>(
                std::find_if(largest.begin(), largest.end(),
                             [&](const auto& e) { return e.first == netId.Creator.value(); }) -
                largest.begin());
            if (creatorAt == largest.size()) largest.emplace_back(netId.Creator.value(), 0);
          }
          largest[creatorAt].second = std::max(largest[creatorAt].second, netId.Id);
        }
      }
      walked.Valid = true;
      walked.RowsVersion = archetype.rowsVersion;
    }
  }
  // Entities seen last time and not now are gone; the scan is needed only when some are missing.
  // A swept archetype kept its rows, so what was last found there is still there.
  if (stillLive < live_) {
    std::size_t highestLive = 0;
    for (std::size_t id = 0; id < byEntity_.size(); ++id) {
      Seen& seen = byEntity_[id];
      if (!seen.Live) continue;
      const auto at = static_cast<std::size_t>(seen.Archetype);
      if (seen.Stamp != stamp && !(at < walked_.size() && walked_[at].SweptStamp == stamp)) {
        changes_.push_back({Change::Kind::Removed, seen.NetId, seen.Owner});
        seen.Live = false;
        continue;
      }
      highestLive = id;
    }
    // Past the highest id still live every entry reads as not live, as a dropped one does: the
    // room a departed crowd's ids took goes back.
    if (byEntity_.size() > kSeenKept && byEntity_.size() > 4 * (highestLive + 1)) {
      byEntity_.resize(std::max(highestLive + 1, kSeenKept));
      Core::ShrinkSparseVector(byEntity_);
    }
  }
  live_ = live;
  if (owners_) owners_->Apply(changes_);
  changesRoom_.Note(changes_);
  if (counters_) publishCounters();
}

std::size_t NetworkedWorldPublisher::RowCopiesHeld() const noexcept {
  std::size_t held = 0;
  for (const Walked& walked : walked_) held += walked.Rows.capacity();
  return held;
}

std::size_t NetworkedWorldPublisher::TableBytes() const noexcept {
  std::size_t bytes = byEntity_.capacity() * sizeof(Seen) + changes_.capacity() * sizeof(Change);
  for (const Walked& walked : walked_)
    bytes += walked.Rows.capacity() * sizeof(std::uint64_t) +
             walked.LargestByCreator.capacity() * sizeof(walked.LargestByCreator[0]);
  return bytes;
}

void NetworkedWorldPublisher::noteCounter(NetworkId netId) {
  if (!counters_ || netId.Id == 0) return;
  std::uint32_t& largest = found_[netId.Creator.value()];
  if (largest == 0) foundCreators_.push_back(netId.Creator.value());
  if (netId.Id > largest) largest = netId.Id;
}

// This step's slice (or, when not `sliced`, all) of an archetype whose rows hold the same entities
// as at its last walk.
void NetworkedWorldPublisher::sweep(Ecs::Archetype& archetype, Walked& walked, std::uint32_t stamp, bool sliced) {
  walked.SweptStamp = stamp;
  for (const auto& [creator, id] : walked.LargestByCreator) noteCounter(NetworkId(id, PlayerId(creator)));
  const MetadataComponent* metas = archetype.TypedHeap(Ecs::StructInfo<MetadataComponent>::Index())
                                       ->Components<MetadataComponent>();
  const std::int32_t* ids = archetype.entityIds.data();
  std::uint64_t* const rows = walked.Rows.data();
  const auto compare = [&](std::int32_t begin, std::int32_t end) {
    // Both columns are read in order, but from where the last step left off and after the rest
    // of the step has gone through the cache: fetch them a few lines ahead.
    constexpr std::int32_t ahead = 256;
    for (std::int32_t r = begin; r < end; ++r) {
      if (r + ahead < end) {
        __builtin_prefetch(metas + r + ahead);
        __builtin_prefetch(rows + r + ahead);
      }
      const std::uint64_t key = publisherRowKey(metas[r]);
      if (key == rows[r]) [[likely]]
        continue;
      rows[r] = key;
      ++lookups_;
      Seen& seen = byEntity_[static_cast<std::size_t>(ids[r])];
      const NetworkId netId = metas[r].NetId;
      const PlayerId owner = metas[r].Owner;
      if (!(seen.NetId == netId)) {
        changes_.push_back({Change::Kind::Removed, seen.NetId, seen.Owner});
        changes_.push_back({Change::Kind::Added, netId, owner});
        noteCounter(netId);     // a counter raised at once; one lowered waits for the next walk
        walked.Valid = false;  // the largest counters must be found again
      } else if (seen.Owner != owner) {
        changes_.push_back({Change::Kind::OwnerChanged, netId, owner});
      }
      seen.NetId = netId;
      seen.Owner = owner;
    }
  };
  if (sliced) {
    sweep_.ForEachSliceRun(archetype, compare);
  } else {
    compare(0, archetype.entityCount);
  }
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
