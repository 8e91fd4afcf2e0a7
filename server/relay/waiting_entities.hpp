// The creations and deletions a reader far behind did not hear one by one: recorded instead, in
// the order the wire needs, so that it costs the entities it will hear, never the churn it missed.
// An entity created and deleted meanwhile costs it nothing; a creation is sent later as the
// entity then is. Loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/replication/sync/send_context.hpp"

namespace Halyard::Relay {

class WaitingEntities final : public IWaitingEntities {
 public:
  enum class Kind : std::uint8_t { Creation, Deletion, Gone };
  struct Entry {
    Kind kind = Kind::Gone;
    NetworkId netId;
    std::int32_t entityId = 0;  // a creation's entity, as it was made
    std::int16_t revision = 0;
    std::optional<Ecs::Entity> scope;  // a creation's scope; none: global
  };

  bool Waiting(PlayerId reader) const override { return readers_.contains(reader.value()); }
  bool CreationWaits(PlayerId reader, NetworkId entity) const override;
  bool Empty() const noexcept { return readers_.empty(); }
  // The readers with something waiting, in no order.
  std::vector<PlayerId> Readers() const;
  // Entries still waiting for the reader (none entries left as Gone), first one first.
  std::size_t Count(PlayerId reader) const;

  void Created(PlayerId reader, NetworkId netId, std::int32_t entityId, std::int16_t revision,
               const std::optional<Ecs::Entity>& scope) override;
  // Cancels a waiting creation of the entity, or records the deletion of one the reader knows.
  void Deleted(PlayerId reader, NetworkId netId) override;
  // The reader left the scope: its waiting creations of entities there now are dropped (a return
  // brings the scope's snapshot). Deletions stay: the reader heard of those entities.
  void LeftScope(PlayerId reader, const Ecs::Entity& scope);
  void SnapshotSent(PlayerId reader, const Ecs::Entity& scope) override;
  void Forget(PlayerId reader) { readers_.erase(reader.value()); }

  // The reader's entries from the first not yet sent (empty when nothing waits).
  std::span<const Entry> Next(PlayerId reader) const;
  // The first `count` entries of Next were sent (or skipped).
  void Consume(PlayerId reader, std::size_t count);

 private:
  struct Reader {
    std::vector<Entry> entries;
    std::size_t head = 0;
    std::size_t live = 0;  // entries from head that are not Gone
    std::unordered_map<NetworkId, std::size_t> creations;  // where a waiting creation is
  };
  void drop(std::uint16_t reader, Reader& r, std::size_t at);
  // Drops the reader's waiting creations for which `drops(entry, entity now)` holds.
  template <class Drops>
  void dropCreationsIf(PlayerId reader, const Ecs::Entity& scope, Drops drops);

  std::unordered_map<std::uint16_t, Reader> readers_;
};

}  // namespace Halyard::Relay
