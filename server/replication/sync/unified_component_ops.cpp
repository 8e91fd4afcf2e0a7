#include "server/replication/sync/unified_component_ops.hpp"

#include <vector>

namespace Halyard::Relay {

namespace {
std::vector<Ecs::RawEntity>& scratch() {
  thread_local std::vector<Ecs::RawEntity> entities(RawEntityScratch::MinimumLength);
  return entities;
}
}  // namespace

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
  record.Pointer = count > 0 ? firstValue : nullptr;
  record.Heap = nullptr;
  record.Stride = valueSize;
  callback(raw, &record, 1, count);
}

}  // namespace UnifiedOpsSupport
}  // namespace Halyard::Relay
