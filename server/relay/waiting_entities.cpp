/*
 * Keeps, per reader, a list of creations and deletions in order, and a map from network id to the
 * list position of its waiting creation. Cancelling marks an entry Gone in place, so mapped
 * positions hold until Consume trims the sent front and shifts them. The caller walks Next, then
 * tells Consume how many entries it passed. A reader stays in readers_ only while it has a live
 * entry, so presence there means something waits.
 */
#include "server/relay/waiting_entities.hpp"

#include "server/replication/scope_components.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

std::vector<PlayerId> WaitingEntities::Readers() const {
  std::vector<PlayerId> out;
  out.reserve(readers_.size());
  for (const auto& [id, r] : readers_) out.emplace_back(id);
  return out;
}

bool WaitingEntities::CreationWaits(PlayerId reader, NetworkId entity) const {
  const auto it = readers_.find(reader.value());
  return it != readers_.end() && it->second.creations.contains(entity);
}

std::size_t WaitingEntities::Count(PlayerId reader) const {
  const auto it = readers_.find(reader.value());
  return it == readers_.end() ? 0 : it->second.live;
}

void WaitingEntities::Created(PlayerId reader, NetworkId netId, std::int32_t entityId, std::int16_t revision,
                              const std::optional<Ecs::Entity>& scope) {
  Reader& r = readers_[reader.value()];
  // A network id made again while an older creation of it waits: the older entity is gone.
  if (const auto it = r.creations.find(netId); it != r.creations.end()) {
    r.entries[it->second].kind = Kind::Gone;
    --r.live;
  }
  // The map now points at the newest entry, so a later Deleted cancels this creation and not the
  // Gone one.
  r.creations[netId] = r.entries.size();
  r.entries.push_back(Entry{Kind::Creation, netId, entityId, revision, scope});
  ++r.live;
}

void WaitingEntities::Deleted(PlayerId reader, NetworkId netId) {
  const auto found = readers_.find(reader.value());
  if (found != readers_.end()) {
    Reader& r = found->second;
    if (const auto it = r.creations.find(netId); it != r.creations.end()) {
      const std::size_t at = it->second;
      r.creations.erase(it);
      // drop may erase the whole reader and leave r dangling, so r must not be touched after it.
      drop(reader.value(), r, at);
      return;
    }
  }
  Reader& r = found != readers_.end() ? found->second : readers_[reader.value()];
  r.entries.push_back(Entry{Kind::Deletion, netId, 0, 0, std::nullopt});
  ++r.live;
}

void WaitingEntities::LeftScope(PlayerId reader, const Ecs::Entity& scope) {
  dropCreationsIf(reader, scope, [&](const Entry& e, const Ecs::Entity& entity) {
    // The scope the entity is in now: a hand-off may have moved it to one the reader keeps.
    std::optional<Ecs::Entity> now = e.scope;
    // For a dead entity the scope recorded at creation decides. A live one without the component
    // is in no scope, so its creation stays.
    if (entity.IsAlive()) {
      InScopeComponent inScope;
      now = entity.TryGetComponent(inScope) ? std::optional<Ecs::Entity>(inScope.Scope) : std::nullopt;
    }
    return now && *now == scope;
  });
}

void WaitingEntities::SnapshotSent(PlayerId reader, const Ecs::Entity& scope) {
  if (scope.Store() == nullptr) return;
  dropCreationsIf(reader, scope, [&](const Entry&, const Ecs::Entity& entity) {
    InScopeComponent inScope;
    // There is no fallback to the recorded scope here, so a dead entity's creation keeps waiting.
    return entity.IsAlive() && entity.TryGetComponent(inScope) && inScope.Scope == scope;
  });
}

template <class Drops>
void WaitingEntities::dropCreationsIf(PlayerId reader, const Ecs::Entity& scope, Drops drops) {
  const auto found = readers_.find(reader.value());
  if (found == readers_.end()) return;
  Reader& r = found->second;
  for (auto it = r.creations.begin(); it != r.creations.end();) {
    const Entry& e = r.entries[it->second];
    if (drops(e, Ecs::Entity(scope.Store(), e.entityId, e.revision))) {
      r.entries[it->second].kind = Kind::Gone;
      --r.live;
      it = r.creations.erase(it);
    } else {
      ++it;
    }
  }
  if (r.live == 0) readers_.erase(found);
}

std::span<const WaitingEntities::Entry> WaitingEntities::Next(PlayerId reader) const {
  const auto it = readers_.find(reader.value());
  if (it == readers_.end()) return {};
  const Reader& r = it->second;
  // Gone entries are included, so the caller must check kind and count them for Consume. A later
  // Created, Deleted or Consume for this reader can invalidate the span.
  return std::span<const Entry>(r.entries).subspan(r.head);
}

void WaitingEntities::Consume(PlayerId reader, std::size_t count) {
  const auto found = readers_.find(reader.value());
  if (found == readers_.end()) return;
  Reader& r = found->second;
  const std::size_t until = std::min(r.entries.size(), r.head + count);
  for (; r.head < until; ++r.head) {
    Entry& e = r.entries[r.head];
    if (e.kind == Kind::Gone) continue;
    if (e.kind == Kind::Creation) r.creations.erase(e.netId);
    e.kind = Kind::Gone;
    --r.live;
  }
  if (r.live == 0) {
    readers_.erase(found);
    return;
  }
  // What was sent is let go once it is most of the list.
  if (r.head >= 1024 && r.head * 2 >= r.entries.size()) {
    r.entries.erase(r.entries.begin(), r.entries.begin() + static_cast<std::ptrdiff_t>(r.head));
    // Only positions at or past head are still mapped, so none wraps below zero: with head 1024 of
    // 2000 entries, position 1500 becomes 476.
    for (auto& [id, at] : r.creations) at -= r.head;
    r.head = 0;
  }
}

// The caller takes the entry out of creations first, and it must still be live, or the count would
// drop twice.
void WaitingEntities::drop(std::uint16_t reader, Reader& r, std::size_t at) {
  r.entries[at].kind = Kind::Gone;
  if (--r.live == 0) readers_.erase(reader);
}

}  // namespace Halyard::Relay
