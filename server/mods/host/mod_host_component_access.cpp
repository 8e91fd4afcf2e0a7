/*
 * Gives mods access to component data through queries, liveness checks, direct slots, writes and
 * index lookups. A component id is resolved by entry or structIndexes to a heap column, and an
 * entity by live and the store's node table to an archetype and row. Mod components are handed out
 * as heap handles and others as raw pointers, so what a mod receives is tied to the current row
 * layout. Both queries therefore hold QueryLoopGuard while a callback runs. Apart from the name
 * lookup, the slots require the loop thread.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include <atomic>
#include <vector>

#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/unified_component_ops.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/struct_heap.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace {

// Holds the store's query-loop depth while a mod callback runs over its columns: a structural
// change requested from inside is refused instead of moving rows under addresses the mod holds.
class QueryLoopGuard {
 public:
  // The depth is a counter and not a flag so that queries can nest: two guards raise it from 0 to
  // 2, and when the inner one ends it is still 1, which keeps the outer callback protected.
  explicit QueryLoopGuard(Ecs::EntityStore& store) : depth_(store.QueryLoopDepth()) { depth_.fetch_add(1); }
  ~QueryLoopGuard() { depth_.fetch_sub(1); }

 private:
  std::atomic<std::int32_t>& depth_;
};

}  // namespace

// ---- 1, 15: queries

void ModHostFunctions::Query(std::int32_t* componentIds, std::int32_t n, Mp::ChunkCallback cb) noexcept {
  guardedVoid("Query", [&] {
    requireLoopThread();
    if (!cb) return;
    std::vector<std::int32_t> indexes;
    // Ids that cannot be resolved end the query without calling the callback, unlike QueryInScope,
    // which reports an empty result.
    if (!structIndexes(componentIds, n, indexes)) return;
    auto& store = entities();
    // Held on both paths: the mod's callback must not move rows under the columns it was given.
    QueryLoopGuard guard(store);
    // A single component with typed ops lets those ops walk the chunks. An entry without ops falls
    // through to the general loop below.
    if (n == 1) {
      const auto& one = entry(componentIds[0]);
      if (one.ops) {
        one.ops->WalkChunks(store, cb);
        return;
      }
    }
    std::vector<Mp::ChunkComponent> comps(static_cast<std::size_t>(n));
    std::vector<const UnifiedComponentEntry*> entries;
    for (std::int32_t i = 0; i < n; ++i) entries.push_back(&entry(componentIds[i]));
    const std::int32_t maxIndex = Ecs::EntitySchemaHolder::Schema().maxStructIndex;
    for (std::int32_t a = 0; a < store.ArchetypeCount(); ++a) {
      Ecs::Archetype& archetype = store.GetArchetypeAt(a);
      if (archetype.entityCount == 0) continue;
      bool all = true;
      for (std::int32_t i = 0; i < n && all; ++i) {
        const std::int32_t s = indexes[static_cast<std::size_t>(i)];
        // An archetype qualifies only if it has a heap for each requested index. The range test
        // comes first, so Heap is not asked about 0, a negative index or one at or past maxIndex.
        all = s > 0 && s < maxIndex && archetype.Heap(s) != nullptr;
      }
      if (!all) continue;
      for (std::int32_t i = 0; i < n; ++i) {
        Ecs::StructHeap* heap = archetype.Heap(indexes[static_cast<std::size_t>(i)]);
        auto& c = comps[static_cast<std::size_t>(i)];
        c = Mp::ChunkComponent{};
        c.Stride = entries[static_cast<std::size_t>(i)]->size;
        // A mod column is passed as its heap's own handle, any other as the address of row 0. In
        // the second case the mod steps by Stride: with a stride of 12, row 3 starts 36 bytes in.
        if (entries[static_cast<std::size_t>(i)]->isMod) {
          c.Heap = reinterpret_cast<void*>(static_cast<Ecs::ExternallyManagedHeap*>(heap)->Self());
        } else {
          c.Pointer = heap->GetComponentPointer(0);
        }
      }
      RawEntity* scratch = RawEntityScratch::Acquire(archetype.entityCount);
      const auto nodes = store.Nodes();
      // The entity array follows the archetype's row order, so scratch[r] belongs to row r of each
      // column. The revision comes from the node table because the archetype stores bare ids.
      for (std::int32_t r = 0; r < archetype.entityCount; ++r) {
        const std::int32_t id = archetype.entityIds[r];
        scratch[r] = RawEntity{id, nodes[static_cast<std::size_t>(id)].revision, 0};
      }
      cb(scratch, n > 0 ? comps.data() : nullptr, n, archetype.entityCount);
    }
  });
}

void ModHostFunctions::QueryInScope(std::int32_t* componentIds, std::int32_t n, RawEntity scope,
                                    Mp::EntityListCallback cb) noexcept {
  guardedVoid("QueryInScope", [&] {
    requireLoopThread();
    if (!cb) return;
    std::vector<std::int32_t> indexes;
    // The scope must match by id and revision. On failure the callback still runs once with a null
    // list and count 0, so the mod gets an answer.
    if (!structIndexes(componentIds, n, indexes) || !live(scope.Id, scope.Revision, true)) {
      cb(nullptr, 0);
      return;
    }
    auto& store = entities();
    Ecs::Entity scopeEntity(&store, scope.Id, scope.Revision);
    const auto members = Ecs::IndexExtensions::GetIncomingLinks<InScopeComponent>(scopeEntity);
    // Sized for all members, the upper bound, because the number that pass the filter is not known
    // yet.
    RawEntity* scratch = RawEntityScratch::Acquire(members.Count());
    const auto nodes = store.Nodes();
    const std::int32_t maxIndex = Ecs::EntitySchemaHolder::Schema().maxStructIndex;
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < members.Count(); ++i) {
      const std::int32_t id = members.IdAt(i);
      if (!live(id, 0, false)) continue;
      const auto& node = nodes[static_cast<std::size_t>(id)];
      bool all = true;
      for (const std::int32_t s : indexes) all = all && s > 0 && s < maxIndex && node.archetype->Heap(s) != nullptr;
      // Matches are packed to the front: if 2 of 5 members qualify, they fill scratch[0] and
      // scratch[1] and count ends at 2.
      if (all) scratch[count++] = RawEntity{id, node.revision, 0};
    }
    // The loop above only reads, so the guard is needed just for the callback.
    QueryLoopGuard guard(store);
    cb(scratch, count);
  });
}

// ---- component access

Mp::ByteFlag ModHostFunctions::IsEntityAlive(RawEntity entity, Mp::ByteFlag matchRevision) noexcept {
  return guarded("IsEntityAlive", Mp::ByteFlag{0}, [&] {
    requireLoopThread();
    return Mp::toFlag(live(entity.Id, entity.Revision, matchRevision != 0));
  });
}

void ModHostFunctions::GetComponentSlot(RawEntity entity, Mp::ByteFlag matchRevision, std::int32_t componentType,
                                        Mp::ComponentSlot* slot) noexcept {
  // The slot is cleared before the guarded part, so a dead entity, a missing column or a thrown
  // error leaves the mod with an empty slot and no stale address.
  if (!slot) return;
  *slot = Mp::ComponentSlot{};
  guardedVoid("GetComponentSlot", [&] {
    requireLoopThread();
    const auto& e = entry(componentType);
    if (!live(entity.Id, entity.Revision, matchRevision != 0)) return;
    const auto& node = entities().Nodes()[static_cast<std::size_t>(entity.Id)];
    if (e.structIndex <= 0 || e.structIndex >= Ecs::EntitySchemaHolder::Schema().maxStructIndex) return;
    Ecs::StructHeap* heap = node.archetype->Heap(e.structIndex);
    if (!heap) return;
    // A mod component's column is always the host's heap; no cast needs to find that out per call.
    if (e.isMod) {
      // A mod component needs the heap handle plus the row index to find its value. The other
      // branch has already applied the row and gives a finished address.
      slot->Heap = reinterpret_cast<void*>(static_cast<Ecs::ExternallyManagedHeap*>(heap)->Self());
      slot->Index = node.compIndex;
    } else {
      slot->Pointer = heap->GetComponentPointer(node.compIndex);
    }
  });
}

Mp::ByteFlag ModHostFunctions::SetComponent(RawEntity entity, Mp::ByteFlag matchRevision, std::int32_t componentType,
                                            void* data, std::int32_t size) noexcept {
  return guarded("SetComponent", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    const auto& e = entry(componentType);
    // The answers differ: 2 means the component has no write function, 0 means a wrong size, null
    // data, a dead entity or a refused write, and 1 means written. The exact size check keeps the
    // write function from reading a value of another length.
    if (!e.write) return 2;
    if (size != e.size || !data) return 0;
    if (!live(entity.Id, entity.Revision, matchRevision != 0)) return 0;
    const auto& node = entities().Nodes()[static_cast<std::size_t>(entity.Id)];
    // The entity is built with the node's current revision, not the caller's, which may be out of
    // date when matchRevision is 0.
    return e.write(Ecs::Entity(&entities(), entity.Id, node.revision), data) ? 1 : 0;
  });
}

Mp::ByteFlag ModHostFunctions::FindByIndex(std::int32_t componentType, void* value, std::int32_t, RawEntity* found) noexcept {
  if (found) *found = kNoEntity;
  return guarded("FindByIndex", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    const auto& e = entry(componentType);
    // A component without an index lookup answers 3 if it belongs to a mod and 2 otherwise. A null
    // argument or no hit answers 0, and found then keeps the kNoEntity set above.
    if (!e.find) return e.isMod ? 3 : 2;
    if (!value || !found) return 0;
    Ecs::Entity hit;
    if (!e.find(entities(), value, hit)) return 0;
    *found = raw(hit);
    return 1;
  });
}

std::int32_t ModHostFunctions::GetComponentIdByName(NativeString256 typeName) noexcept {
  // This slot makes no loop-thread check: it asks only the registry and touches no entity.
  return guarded("GetComponentIdByName", std::int32_t{-1}, [&] { return deps_.registry->GetId(typeName.ToManaged()); });
}

}  // namespace Halyard::Relay::Server::Mods::Host
