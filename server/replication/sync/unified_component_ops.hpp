// The two operations the unified component registry of the mod host needs per compiled component
// type T: adding T to a world-API archetype builder, and handing a mod every entity that has T,
// chunk by chunk, as raw pointers into the store. One UnifiedComponentOps<T> per registry entry; it
// keeps its query over T from the first walk on.
#pragma once

#include <cstdint>
#include <memory>

#include "server/replication/interop/interop_delegates.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Relay {

// The calling thread's raw-entity array that chunk callbacks receive. Pointers into it stay valid
// only until the thread's next chunk.
class RawEntityScratch {
 public:
  static constexpr std::int32_t MinimumLength = 512;
  // The array, grown to hold at least `count` entries.
  static Ecs::RawEntity* Acquire(std::int32_t count);
  // The calling thread's current length (MinimumLength before any growth).
  static std::int32_t Length();
};

class IUnifiedComponentOps {
 public:
  virtual ~IUnifiedComponentOps() = default;
  // Adds the type, without a value, to the builder.
  virtual void AddToArchetype(Api::ECS::Worlds::ArchetypeBuilder& builder) const = 0;
  // callback(entities, &record, 1, count) once per non-empty chunk of entities having the type. The
  // store's structure stays read-locked for the whole walk, also when the callback throws.
  virtual void WalkChunks(Ecs::EntityStore& store, Api::Multiplayer::Interop::ChunkCallback callback) = 0;
};

namespace UnifiedOpsSupport {
// Fills the scratch array with the chunk's raw entities and calls back with one record.
void deliverChunk(Ecs::EntityStore& store, const Ecs::ChunkEntities& entities, void* firstValue,
                  std::int32_t valueSize, Api::Multiplayer::Interop::ChunkCallback callback);
}  // namespace UnifiedOpsSupport

template <class T>
class UnifiedComponentOps final : public IUnifiedComponentOps {
 public:
  void AddToArchetype(Api::ECS::Worlds::ArchetypeBuilder& builder) const override { builder.Add<T>(); }

  void WalkChunks(Ecs::EntityStore& store, Api::Multiplayer::Interop::ChunkCallback callback) override {
    // A query belongs to one store; an entry handed another store starts a query there instead of
    // walking freed archetypes of the old one.
    if (!query_ || &query_->Store() != &store) query_ = std::make_unique<Ecs::ArchetypeQuery<T>>(store, nullptr);
    auto chunks = query_->Chunks();  // holds the read lock and the query-loop depth until it goes
    while (chunks.MoveNext()) {
      const Ecs::Chunk<T>& values = chunks.template ChunkAt<0>();
      UnifiedOpsSupport::deliverChunk(store, chunks.Entities(), values.components + values.start,
                                      static_cast<std::int32_t>(sizeof(T)), callback);
    }
  }

 private:
  std::unique_ptr<Ecs::ArchetypeQuery<T>> query_;
};

template <class T>
std::unique_ptr<IUnifiedComponentOps> makeUnifiedComponentOps() {
  return std::make_unique<UnifiedComponentOps<T>>();
}

}  // namespace Halyard::Relay
