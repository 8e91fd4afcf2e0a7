/*
 * Resolves a companion type and an entity id to the companion's row in the entity's archetype.
 * Registration fills a process-wide table under a mutex; lookups go through a per-thread memory of
 * the last type found, then the table. An unregistered type, an invalid entity and an archetype
 * lacking the companion each raise InvalidOperationException.
 */
#include "server/replication/sync/change_tracking_store.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "native/errors.hpp"

namespace Halyard::Relay {

namespace {
struct ChangeType {
  std::int32_t (*structIndex)();
  std::string_view fullName;
};

std::mutex& typesMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::type_index, ChangeType>& types() {
  static std::unordered_map<std::type_index, ChangeType> map;
  return map;
}

// Tracked reads ask for the same few types again and again: remember the last answer per thread.
ChangeType find(std::type_index type) {
  thread_local std::type_index lastType = typeid(void);
  thread_local ChangeType last{};
  // A hit skips the mutex; the remembered copy cannot go stale because entries are never replaced
  // or erased.
  if (type == lastType) return last;
  std::lock_guard guard(typesMutex());
  auto it = types().find(type);
  if (it == types().end()) {
    throw InvalidOperationException(std::string("Missing change ") + type.name() + " registration");
  }
  // Reached only after a successful lookup, so a type registered after a failed one is still
  // found.
  lastType = type;
  last = it->second;
  return last;
}
}  // namespace

void ChangeTrackingStore::RegisterChangeType(std::type_index type, std::int32_t (*structIndex)(),
                                             std::string_view fullName) {
  std::lock_guard guard(typesMutex());
  types().try_emplace(type, ChangeType{structIndex, fullName});
}

void* ChangeTrackingStore::getChangeComponent(std::type_index type, std::int32_t entityId) {
  const ChangeType change = find(type);
  const auto nodes = store_->Nodes();
  // With 8 nodes, ids 1 to 7 pass the range test, which must precede the indexing.
  if (entityId <= 0 || entityId >= static_cast<std::int32_t>(nodes.size()) ||
      nodes[static_cast<std::size_t>(entityId)].archetype == nullptr) {
    throw InvalidOperationException("Invalid entity " + std::to_string(entityId));
  }
  const Ecs::EntityNode& node = nodes[static_cast<std::size_t>(entityId)];
  Ecs::ComponentHeap* heap = node.archetype->TypedHeap(change.structIndex());
  if (heap == nullptr) {
    throw InvalidOperationException("Missing change " + std::string(change.fullName) + " for entity " +
                                    std::to_string(entityId));
  }
  return heap->Row(node.compIndex);
}

}  // namespace Halyard::Relay
