/*
 * Holds, for each network id, the number of live entities using it and the owner last written.
 * Apply changes these entries in batches, and TryGetOwner gives an owner only while the count is
 * exactly 1.
 */
#include "server/relay/published_networked_ownership.hpp"

#include "server/core/shrink_capacity.hpp"

namespace Halyard::Relay {

bool PublishedNetworkedOwnership::TryGetOwner(const NetworkId& netId, PlayerId& owner) const {
  owner = PlayerId::Server;
  std::uint32_t entities = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(netId);
    if (it == owners_.end()) return false;
    entities = it->second.Entities;
    if (entities == 1) owner = it->second.Owner;
  }
  // Logging happens after the lock is released, so it does not hold up Apply.
  if (entities == 1) return true;
  logger_.error("Multiple entities found with NetworkId {NetworkId}. This should not happen.",
                Core::LogValue::scalar(netId.ToString()));
  return false;
}

void PublishedNetworkedOwnership::Apply(std::span<const Change> changes) {
  if (changes.empty()) return;
  bool removed = false;
  std::lock_guard lock(mutex_);
  for (const Change& c : changes) {
    switch (c.What) {
      case Change::Kind::Added: {
        Entry& entry = owners_[c.NetId];
        ++entry.Entities;
        entry.Owner = c.Owner;
        break;
      }
      case Change::Kind::Removed: {
        const auto it = owners_.find(c.NetId);
        // The entry goes with its last entity. After two adds and one removal the count is 1, and
        // lookups succeed again.
        if (it != owners_.end() && --it->second.Entities == 0) owners_.erase(it);
        removed = true;
        break;
      }
      case Change::Kind::OwnerChanged: {
        const auto it = owners_.find(c.NetId);
        // An unknown id is skipped; operator[] would create an entry with 0 entities, which
        // TryGetOwner would log as a duplicate.
        if (it != owners_.end()) it->second.Owner = c.Owner;
        break;
      }
    }
  }
  // The buckets a departed crowd's ids took go back once the table is far emptier than its room.
  if (removed) Core::ShrinkSparseBuckets(owners_);
}

std::size_t PublishedNetworkedOwnership::Buckets() const {
  std::lock_guard lock(mutex_);
  return owners_.bucket_count();
}

std::size_t PublishedNetworkedOwnership::Count() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

}  // namespace Halyard::Relay
