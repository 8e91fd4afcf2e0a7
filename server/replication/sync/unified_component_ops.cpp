/*
 * Walks the entities that have one component type and hands them to a callback in runs, as raw
 * entities plus a pointer to their values. WalkChunks reuses or starts its query and finds where
 * each run's values begin; deliverChunk then writes ids and revisions into the thread's scratch
 * array and calls back. The values are not copied, so the callback works on the store's own
 * memory. The array is shared by every walk on the thread, so a walk started inside a callback
 * overwrites the entities that callback was given.
 */
#include "server/replication/sync/unified_component_ops.hpp"

#include "server/replication/sync/networked_jobs.hpp"

#include <vector>

namespace Halyard::Relay {

namespace {
std::vector<Ecs::RawEntity>& scratch() {
  thread_local std::vector<Ecs::RawEntity> entities(RawEntityScratch::MinimumLength);
  return entities;
}
}  // namespace

// Only ever grows: a count of 700 resizes 512 entries to 700, and a later count of 10 keeps 700.
// Growth may move the array, which ends earlier pointers. The sign is tested first because a
// negative count would turn into a huge size_t.
Ecs::RawEntity* RawEntityScratch::Acquire(std::int32_t count) {
  auto& entities = scratch();
  if (count > 0 && static_cast<std::size_t>(count) > entities.size()) entities.resize(static_cast<std::size_t>(count));
  return entities.data();
}

std::int32_t RawEntityScratch::Length() { return static_cast<std::int32_t>(scratch().size()); }

namespace UnifiedOpsSupport {

void deliverChunk(Ecs::EntityStore& store, const Ecs::ChunkEntities& entities, void* firstValue,
                  std::int32_t valueSize, Api::Multiplayer::Interop::ChunkCallback callback) {
  const std::int32_t count = entities.length;
  Ecs::RawEntity* raw = RawEntityScratch::Acquire(count);
  const auto nodes = store.Nodes();
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t id = entities.IdAt(i);
    raw[i] = Ecs::RawEntity{id, nodes[static_cast<std::size_t>(id)].revision, 0};
  }
  Api::Multiplayer::Interop::ChunkComponent record;
  // An empty chunk passes null instead of an address with no value behind it.
  record.Pointer = count > 0 ? firstValue : nullptr;
  record.Heap = nullptr;
  record.Stride = valueSize;
  callback(raw, &record, 1, count);
}

}  // namespace UnifiedOpsSupport

void UnifiedComponentOps::WalkChunks(Ecs::EntityStore& store, Api::Multiplayer::Interop::ChunkCallback callback) {
  // A query belongs to one store; an entry handed another store starts a query there instead of
  // walking freed archetypes of the old one.
  if (!query_ || &query_->Store() != &store) {
    Ecs::SignatureIndexes signature;  // as SignatureOf<T>() makes it
    signature.length = 1;
    // A signature slot is one byte, so the struct index has to fit in 0 to 255.
    signature.indexes[0] = static_cast<std::uint8_t>(
        Ecs::EntitySchemaHolder::Schema().CheckStructIndex(type_.typeName, type_.structIndex()));
    query_ = std::make_unique<Ecs::ArchetypeQueryBase>(store, signature, nullptr);
  }
  const std::int32_t structIndex = query_->Signature().GetStructIndex(0);
  JobSupport::forEachArchetypeRun(*query_, [&](Ecs::Archetype& archetype, std::int32_t start, std::int32_t length) {
    const Ecs::ChunkEntities entities{&archetype, archetype.entityIds.data(), start, length};
    // The offset is in bytes: a run starting at 128 with 12-byte values begins 1536 bytes into the
    // heap.
    std::byte* values = archetype.TypedHeap(structIndex)->Data() + static_cast<std::size_t>(start) * type_.size;
    UnifiedOpsSupport::deliverChunk(store, entities, values, type_.size, callback);
  });
}

}  // namespace Halyard::Relay
