// The two operations the unified component registry of the mod host needs per compiled component
// type T: adding T to a world-API archetype builder, and handing a mod every entity that has T,
// chunk by chunk, as raw pointers into the store. One UnifiedComponentOps per registry entry; it
// keeps its query over T from the first walk on.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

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

// One entry's type, as the shared walk needs it.
struct UnifiedComponentType {
  std::string_view typeName;  // the schema's name, for its struct index check
  std::int32_t (*structIndex)() = nullptr;
  std::int32_t size = 0;
  void (*addToArchetype)(Api::ECS::Worlds::ArchetypeBuilder& builder) = nullptr;
};

// The entry of one type, compiled once over its UnifiedComponentType (unified_component_ops.cpp).
class UnifiedComponentOps final : public IUnifiedComponentOps {
 public:
  explicit UnifiedComponentOps(const UnifiedComponentType& type) : type_(type) {}
  void AddToArchetype(Api::ECS::Worlds::ArchetypeBuilder& builder) const override { type_.addToArchetype(builder); }
  void WalkChunks(Ecs::EntityStore& store, Api::Multiplayer::Interop::ChunkCallback callback) override;

 private:
  const UnifiedComponentType& type_;
  std::unique_ptr<Ecs::ArchetypeQueryBase> query_;
};

template <class T>
std::unique_ptr<IUnifiedComponentOps> makeUnifiedComponentOps() {
  static const UnifiedComponentType type{Ecs::typeName<T>(), &Ecs::StructInfo<T>::Index, static_cast<std::int32_t>(sizeof(T)),
                                         [](Api::ECS::Worlds::ArchetypeBuilder& builder) { builder.Add<T>(); }};
  return std::make_unique<UnifiedComponentOps>(type);
}

}  // namespace Halyard::Relay
