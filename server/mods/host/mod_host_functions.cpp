#include "server/mods/host/mod_host_functions.hpp"

#include <algorithm>
#include <cstring>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/mods/host/mod_player_events.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_master_client_manager.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/relay/server_networked_entity_state.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/interned_strings.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/archetype.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/ecs/struct_heap.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace {

constexpr RawEntity kNoEntity{};

RawEntity raw(const Ecs::Entity& entity) { return RawEntity{entity.Id, entity.Revision, 0}; }

// Holds the store's query-loop depth while a mod callback runs over its columns: a structural
// change requested from inside is refused instead of moving rows under addresses the mod holds.
class QueryLoopGuard {
 public:
  explicit QueryLoopGuard(Ecs::EntityStore& store) : depth_(store.QueryLoopDepth()) { depth_.fetch_add(1); }
  ~QueryLoopGuard() { depth_.fetch_sub(1); }

 private:
  std::atomic<std::int32_t>& depth_;
};

}  // namespace

ModHostFunctions::ModHostFunctions(ModHostFunctionsDeps deps) : deps_(std::move(deps)) {
  // The registry is sealed before the table exists; slots look entries up by id on every call.
  if (deps_.registry) {
    entries_.resize(static_cast<std::size_t>(std::max(deps_.registry->Count(), 0)));
    for (std::int32_t id = 0; id < deps_.registry->Count(); ++id) entries_[static_cast<std::size_t>(id)] = deps_.registry->ById(id);
  }
}

ModHostFunctions::~ModHostFunctions() {
  // Registrations at the relay end with the table.
  std::lock_guard lock(rpcMutex_);
  for (const auto& [key, wrapper] : rpc_) {
    try {
      deps_.relay->RemoveServerRpcMessageHandler(static_cast<RelayMessageCode>(key.first), wrapper);
    } catch (...) {
    }
  }
}

void ModHostFunctions::report(const char* slot, const std::string& text) noexcept {
  try {
    {
      std::lock_guard lock(reportedMutex_);
      if (!reported_.emplace(slot, text).second) return;
    }
    deps_.logger.error("Server-side mod call {Slot} failed; the mod gets a neutral result: {Reason}",
                       std::string(slot), text);
  } catch (...) {
  }
}

template <class R, class F>
R ModHostFunctions::guarded(const char* slot, R neutral, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    report(slot, e.what());
  } catch (...) {
    report(slot, "unknown error");
  }
  return neutral;
}

template <class F>
void ModHostFunctions::guardedVoid(const char* slot, F&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    report(slot, e.what());
  } catch (...) {
    report(slot, "unknown error");
  }
}

template <class F>
auto ModHostFunctions::onLoop(F&& work) {
  return deps_.world->UpdateLoop().Scheduler().RunSynchronously(kLoopTimeoutMs,
                                                                 [&work](Ecs::CommandBuffer*) { return work(); });
}

// Creation and deletion move rows: refused while a mod's query callback holds column addresses.
template <class F>
auto ModHostFunctions::onLoopStructural(F&& work) {
  return onLoop([&] {
    if (entities().QueryLoopDepth().load(std::memory_order_acquire) > 0) {
      throw Ecs::EntityStoreBase::StructuralChangeWithinQueryLoop();
    }
    return work();
  });
}

void ModHostFunctions::requireLoopThread() const { deps_.world->UpdateLoop().Scheduler().EnsureThread(); }

Ecs::EntityStore& ModHostFunctions::entities() const { return deps_.world->Store().GetEntityStore(); }

bool ModHostFunctions::live(std::int32_t id, std::int16_t revision, bool matchRevision) const noexcept {
  const auto nodes = deps_.world->Store().GetEntityStore().Nodes();
  if (id <= 0 || static_cast<std::size_t>(id) >= nodes.size()) return false;
  const auto& node = nodes[static_cast<std::size_t>(id)];
  return node.archetype != nullptr && (!matchRevision || node.revision == revision);
}

const UnifiedComponentEntry& ModHostFunctions::entry(std::int32_t id) const {
  if (id >= 0 && static_cast<std::size_t>(id) < entries_.size() && entries_[static_cast<std::size_t>(id)]) {
    return *entries_[static_cast<std::size_t>(id)];
  }
  return deps_.registry->Require(id);
}

bool ModHostFunctions::structIndexes(const std::int32_t* ids, std::int32_t n, std::vector<std::int32_t>& out) const {
  out.clear();
  if (n < 0 || n > deps_.registry->Count() || (n > 0 && !ids)) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) out.push_back(entry(ids[i]).structIndex);
  return true;
}

// ---- 0: time

std::uint32_t ModHostFunctions::GetCurrentTime() noexcept {
  return guarded("GetCurrentTime", std::uint32_t{0}, [&] { return deps_.world->NetworkTime().GetCurrentTime(); });
}

// ---- 1, 15: queries

void ModHostFunctions::Query(std::int32_t* componentIds, std::int32_t n, Mp::ChunkCallback cb) noexcept {
  guardedVoid("Query", [&] {
    requireLoopThread();
    if (!cb) return;
    std::vector<std::int32_t> indexes;
    if (!structIndexes(componentIds, n, indexes)) return;
    auto& store = entities();
    // Held on both paths: the mod's callback must not move rows under the columns it was given.
    QueryLoopGuard guard(store);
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
        all = s > 0 && s < maxIndex && archetype.Heap(s) != nullptr;
      }
      if (!all) continue;
      for (std::int32_t i = 0; i < n; ++i) {
        Ecs::StructHeap* heap = archetype.Heap(indexes[static_cast<std::size_t>(i)]);
        auto& c = comps[static_cast<std::size_t>(i)];
        c = Mp::ChunkComponent{};
        c.Stride = entries[static_cast<std::size_t>(i)]->size;
        if (entries[static_cast<std::size_t>(i)]->isMod) {
          c.Heap = reinterpret_cast<void*>(static_cast<Ecs::ExternallyManagedHeap*>(heap)->Self());
        } else {
          c.Pointer = heap->GetComponentPointer(0);
        }
      }
      RawEntity* scratch = RawEntityScratch::Acquire(archetype.entityCount);
      const auto nodes = store.Nodes();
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
    if (!structIndexes(componentIds, n, indexes) || !live(scope.Id, scope.Revision, true)) {
      cb(nullptr, 0);
      return;
    }
    auto& store = entities();
    Ecs::Entity scopeEntity(&store, scope.Id, scope.Revision);
    const auto members = Ecs::IndexExtensions::GetIncomingLinks<InScopeComponent>(scopeEntity);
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
      if (all) scratch[count++] = RawEntity{id, node.revision, 0};
    }
    QueryLoopGuard guard(store);
    cb(scratch, count);
  });
}

// ---- creation (loop)

RawEntity ModHostFunctions::networkedIn(std::uint8_t archetype, const std::optional<Ecs::Entity>& scope, bool hasOwner,
                                        std::uint16_t owner) {
  const std::optional<PlayerId> ownerOverride = hasOwner ? std::optional<PlayerId>(PlayerId(owner)) : std::optional<PlayerId>(PlayerId(0));
  return raw(deps_.world->Entities().CreateNetworkedEntity(ArchetypeId(archetype), nullptr, scope, ownerOverride).first);
}

RawEntity ModHostFunctions::CreateNetworkedEntity(Mp::ArchetypeIdValue archetype, Mp::ByteFlag hasOwner,
                                                  Mp::PlayerIdValue owner) noexcept {
  return guarded("CreateNetworkedEntity", kNoEntity,
                 [&] { return onLoopStructural([&] { return networkedIn(archetype, std::nullopt, hasOwner != 0, owner); }); });
}

RawEntity ModHostFunctions::CreateNetworkedPlayerEntity(Mp::ArchetypeIdValue archetype, Mp::PlayerIdValue player,
                                                        Mp::ByteFlag hasOwner, Mp::PlayerIdValue owner) noexcept {
  return guarded("CreateNetworkedPlayerEntity", kNoEntity, [&] {
    return onLoopStructural([&] {
      const auto created = deps_.world->EntityState().CreateNetworkedPlayerEntity(
          ArchetypeId(archetype), PlayerId(player), nullptr, PlayerId(hasOwner ? owner : 0));
      return created ? raw(*created) : kNoEntity;
    });
  });
}

RawEntity ModHostFunctions::CreateNetworkedAreaEntity(Mp::ArchetypeIdValue archetype, Mp::AreaId area,
                                                      Mp::ByteFlag hasOwner, Mp::PlayerIdValue owner) noexcept {
  return guarded("CreateNetworkedAreaEntity", kNoEntity, [&] {
    return onLoopStructural([&] {
      const auto& areas = deps_.world->State().Areas();
      const auto it = areas.find(area);
      if (it == areas.end()) {
        deps_.logger.warning("Attempted to create a networked entity in area {AreaId} but the area does not exist.",
                             area.ToString());
        return kNoEntity;
      }
      return networkedIn(archetype, it->second.Entity, hasOwner != 0, owner);
    });
  });
}

RawEntity ModHostFunctions::CreateNetworkedCellEntity(Mp::ArchetypeIdValue archetype, Mp::FullCellId cell,
                                                      Mp::ByteFlag hasOwner, Mp::PlayerIdValue owner) noexcept {
  return guarded("CreateNetworkedCellEntity", kNoEntity, [&] {
    return onLoopStructural([&] {
      const auto& cells = deps_.world->State().Cells();
      const auto it = cells.find(cell);
      if (it == cells.end()) {
        deps_.logger.warning("Attempted to create a networked entity in cell {CellId} but the cell does not exist.",
                             cell.ToString());
        return kNoEntity;
      }
      return networkedIn(archetype, it->second.Entity, hasOwner != 0, owner);
    });
  });
}

RawEntity ModHostFunctions::CreateLocalEntity(Mp::ArchetypeIdValue archetype) noexcept {
  return guarded("CreateLocalEntity", kNoEntity,
                 [&] { return onLoopStructural([&] { return raw(deps_.world->Store().CreateEntity(ArchetypeId(archetype))); }); });
}

RawEntity ModHostFunctions::CreateLocalEntityInScope(Mp::ArchetypeIdValue archetype, RawEntity scope) noexcept {
  return guarded("CreateLocalEntityInScope", kNoEntity, [&] {
    return onLoopStructural([&] {
      if (!live(scope.Id, scope.Revision, true)) return kNoEntity;
      Ecs::Entity created = deps_.world->Store().CreateEntity(ArchetypeId(archetype));
      created.AddComponent(InScopeComponent{Ecs::Entity(&entities(), scope.Id, scope.Revision)});
      return raw(created);
    });
  });
}

RawEntity ModHostFunctions::CreateNetworkedEntityInScope(Mp::ArchetypeIdValue archetype, RawEntity scope,
                                                         Mp::ByteFlag hasOwner, Mp::PlayerIdValue owner) noexcept {
  return guarded("CreateNetworkedEntityInScope", kNoEntity, [&] {
    return onLoopStructural([&] {
      if (!live(scope.Id, scope.Revision, true)) return kNoEntity;
      const RawEntity made = networkedIn(archetype, std::nullopt, hasOwner != 0, owner);
      Ecs::Entity created(&entities(), made.Id, made.Revision);
      created.AddComponent(InScopeComponent{Ecs::Entity(&entities(), scope.Id, scope.Revision)});
      return made;
    });
  });
}

// ---- deletion and tree

std::int32_t ModHostFunctions::DeleteNetworkedEntity(RawEntity entity, Mp::ByteFlag matchRevision) noexcept {
  return guarded("DeleteNetworkedEntity", std::int32_t{0}, [&] {
    return onLoopStructural([&]() -> std::int32_t {
      if (!live(entity.Id, entity.Revision, matchRevision != 0)) return 0;
      return deps_.world->Entities().TryDeleteEntity(entity.Id) ? 1 : 0;
    });
  });
}

std::int32_t ModHostFunctions::DeleteEntityTree(RawEntity entity, Mp::ByteFlag matchRevision) noexcept {
  return guarded("DeleteEntityTree", std::int32_t{0}, [&] {
    return onLoopStructural([&]() -> std::int32_t {
      if (!live(entity.Id, entity.Revision, matchRevision != 0)) return 0;
      return DeleteTree(entity.Id);
    });
  });
}

std::int32_t ModHostFunctions::DeleteTree(std::int32_t rootId) {
  if (!live(rootId, 0, false)) return 0;
  auto& store = entities();
  std::vector<std::int32_t> order;
  std::vector<std::int32_t> stack{rootId};
  while (!stack.empty()) {
    const std::int32_t id = stack.back();
    stack.pop_back();
    order.push_back(id);
    const auto children = store.GetChildIds(id);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (live(*it, 0, false)) stack.push_back(*it);
    }
  }
  std::int32_t deleted = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (live(*it, 0, false) && deps_.world->Entities().TryDeleteEntity(*it)) ++deleted;
  }
  return deleted;
}

std::int32_t ModHostFunctions::SetParent(std::int32_t childId, std::int32_t parentId) noexcept {
  return guarded("SetParent", std::int32_t{-1}, [&] {
    return onLoop([&]() -> std::int32_t {
      if (!live(childId, 0, false)) {
        deps_.logger.error("Cannot make entity {Child} a child of {Parent}, the child does not exist", childId, parentId);
        return -1;
      }
      if (!live(parentId, 0, false)) {
        deps_.logger.error("Cannot make entity {Child} a child of {Parent}, the parent does not exist", childId, parentId);
        return -1;
      }
      return entities().AddChild(parentId, childId);
    });
  });
}

std::int32_t ModHostFunctions::GetParent(std::int32_t childId) noexcept {
  return guarded("GetParent", std::int32_t{0}, [&]() -> std::int32_t {
    requireLoopThread();
    if (!live(childId, 0, false)) return 0;
    const std::int32_t parent = entities().GetParentId(childId);
    return parent != 0 && live(parent, 0, false) ? parent : 0;
  });
}

std::int32_t ModHostFunctions::GetChildren(std::int32_t parentId, std::int32_t* buffer, std::int32_t capacity) noexcept {
  return guarded("GetChildren", std::int32_t{0}, [&]() -> std::int32_t {
    requireLoopThread();
    if (!live(parentId, 0, false)) return 0;
    const auto children = entities().GetChildIds(parentId);
    const auto count = static_cast<std::int32_t>(children.size());
    if (capacity < count || (count > 0 && !buffer)) return count;
    std::copy(children.begin(), children.end(), buffer);
    return count;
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
    if (!e.write) return 2;
    if (size != e.size || !data) return 0;
    if (!live(entity.Id, entity.Revision, matchRevision != 0)) return 0;
    const auto& node = entities().Nodes()[static_cast<std::size_t>(entity.Id)];
    return e.write(Ecs::Entity(&entities(), entity.Id, node.revision), data) ? 1 : 0;
  });
}

Mp::ByteFlag ModHostFunctions::FindByIndex(std::int32_t componentType, void* value, std::int32_t, RawEntity* found) noexcept {
  if (found) *found = kNoEntity;
  return guarded("FindByIndex", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    const auto& e = entry(componentType);
    if (!e.find) return e.isMod ? 3 : 2;
    if (!value || !found) return 0;
    Ecs::Entity hit;
    if (!e.find(entities(), value, hit)) return 0;
    *found = raw(hit);
    return 1;
  });
}

std::int32_t ModHostFunctions::GetComponentIdByName(NativeString256 typeName) noexcept {
  return guarded("GetComponentIdByName", std::int32_t{-1}, [&] { return deps_.registry->GetId(typeName.ToManaged()); });
}

// ---- scopes (loop)

Mp::ByteFlag ModHostFunctions::TryGetAreaScopeEntity(Mp::AreaId area, RawEntity* entity) noexcept {
  if (entity) *entity = kNoEntity;
  return guarded("TryGetAreaScopeEntity", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      const auto& areas = deps_.world->State().Areas();
      const auto it = areas.find(area);
      if (it == areas.end() || !entity) return 0;
      *entity = raw(it->second.Entity);
      return 1;
    });
  });
}

RawEntity ModHostFunctions::CreateAreaScopeEntity(Mp::AreaId area) noexcept {
  return guarded("CreateAreaScopeEntity", kNoEntity, [&] {
    try {
      return onLoopStructural([&] {
        const auto [created, entry] = deps_.world->State().TryCreateAreaScopeEntity(area);
        if (!created) {
          throw InvalidOperationException("Area entity for " + area.ToString() +
                                          " already exists. Cannot create a duplicate.");
        }
        return raw(entry.Entity);
      });
    } catch (const std::exception& e) {
      deps_.logger.warning(e, "Server-side mod scope entity call failed, the mod gets an exception instead");
      return kNoEntity;
    }
  });
}

Mp::ByteFlag ModHostFunctions::TryGetCellScopeEntity(Mp::FullCellId cell, RawEntity* entity) noexcept {
  if (entity) *entity = kNoEntity;
  return guarded("TryGetCellScopeEntity", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      const auto& cells = deps_.world->State().Cells();
      const auto it = cells.find(cell);
      if (it == cells.end() || !entity) return 0;
      *entity = raw(it->second.Entity);
      return 1;
    });
  });
}

RawEntity ModHostFunctions::CreateCellScopeEntity(Mp::FullCellId cell) noexcept {
  return guarded("CreateCellScopeEntity", kNoEntity, [&] {
    try {
      return onLoopStructural([&] { return raw(deps_.world->State().CreateCellScopeEntity(cell)); });
    } catch (const std::exception& e) {
      deps_.logger.warning(e, "Server-side mod scope entity call failed, the mod gets an exception instead");
      return kNoEntity;
    }
  });
}

Mp::ByteFlag ModHostFunctions::TryGetEntityCell(std::int32_t entityId, Mp::FullCellId* cell) noexcept {
  if (cell) std::memset(static_cast<void*>(cell), 0, sizeof(Mp::FullCellId));
  return guarded("TryGetEntityCell", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      if (!cell || !live(entityId, 0, false)) return 0;
      Ecs::Entity entity = entities().GetEntityById(entityId);
      InScopeComponent inScope;
      if (!entity.TryGetComponent(inScope)) return 0;
      for (const auto& [id, entry] : deps_.world->State().Cells()) {
        if (entry.Entity.Id == inScope.Scope.Id && entry.Entity.Revision == inScope.Scope.Revision) {
          *cell = id;
          return 1;
        }
      }
      return 0;
    });
  });
}

Mp::ByteFlag ModHostFunctions::TryGetEntityScope(RawEntity entity, RawEntity* scope) noexcept {
  if (scope) *scope = kNoEntity;
  return guarded("TryGetEntityScope", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    return onLoop([&]() -> Mp::ByteFlag {
      if (!scope || !live(entity.Id, entity.Revision, true)) return 0;
      Ecs::Entity e(&entities(), entity.Id, entity.Revision);
      InScopeComponent inScope;
      if (e.TryGetComponent(inScope)) {
        *scope = raw(inScope.Scope);
        return 1;
      }
      InParentAreaScopeComponent inArea;
      if (e.TryGetComponent(inArea)) {
        *scope = raw(inArea.Scope);
        return 1;
      }
      return 0;
    });
  });
}

// ---- messages

void ModHostFunctions::AddServerRpcMessageHandler(Mp::RelayMessageCode code, Mp::ServerRpcHandlerDelegate handler) noexcept {
  guardedVoid("AddServerRpcMessageHandler", [&] {
    if (!handler) throw ArgumentNullException("handler");
    std::lock_guard lock(rpcMutex_);
    const auto key = std::make_pair(static_cast<std::uint8_t>(code), handler);
    if (rpc_.contains(key)) return;
    auto* scheduler = &deps_.world->UpdateLoop().Scheduler();
    Core::Logger logger = deps_.logger;
    auto wrapper = std::make_shared<const ServerRpcHandler>(
        [handler, scheduler, logger](Core::ByteReader& reader, const RelayMessageHeader& header) {
          Mp::NativeServerEventHeader native;
          native.Code = header.Code;
          native.Sender = header.Sender;
          const auto rest = reader.rest();
          auto safe = std::make_shared<std::vector<std::uint8_t>>(rest.begin(), rest.end());
          scheduler->Schedule([handler, native, safe, logger](Ecs::CommandBuffer*) {
            try {
              handler(native, safe->empty() ? nullptr : safe->data(), static_cast<std::int32_t>(safe->size()));
            } catch (const std::exception& e) {
              logger.error(e, "Error while calling Rpc handler");
            }
          });
        });
    deps_.relay->AddServerRpcMessageHandler(code, wrapper);
    rpc_.emplace(key, std::move(wrapper));
  });
}

void ModHostFunctions::RemoveServerRpcMessageHandler(Mp::RelayMessageCode code,
                                                     Mp::ServerRpcHandlerDelegate handler) noexcept {
  guardedVoid("RemoveServerRpcMessageHandler", [&] {
    const auto value = static_cast<std::uint8_t>(code);
    if (value < FirstServerRpcCode || value > LastServerRpcCode) {
      throw ArgumentOutOfRangeException("code", "Event code must be between MinServerRpcEvent and MaxServerRpcEvent");
    }
    std::lock_guard lock(rpcMutex_);
    const auto it = rpc_.find(std::make_pair(value, handler));
    if (it == rpc_.end()) {
      deps_.logger.error("Attempted to remove a server RPC handler that was not registered");
      return;
    }
    auto wrapper = it->second;
    rpc_.erase(it);
    deps_.relay->RemoveServerRpcMessageHandler(code, wrapper);
  });
}

void ModHostFunctions::SendToOne(Mp::PlayerIdValue player, std::uint8_t* data, std::int32_t size,
                                 Mp::DeliveryMethodValue delivery) noexcept {
  guardedVoid("SendToOne", [&] {
    if (size < 0 || (size > 0 && !data)) throw ArgumentOutOfRangeException("size", "The message size must match its data.");
    deps_.relay->SendToOne(PlayerId(player), std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)),
                           static_cast<DeliveryMethod>(delivery));
  });
}

// ---- archetypes

void ModHostFunctions::addComponents(Api::ECS::Worlds::ArchetypeBuilder& builder,
                                     const Mp::NativeList<std::int32_t>& list) const {
  if (!list.IsCreated()) throw InvalidOperationException("NativeList is not created");
  for (std::int32_t i = 0; i < list.Count(); ++i) deps_.registry->AddToBuilder(builder, list[i]);
}

Mp::ArchetypeIdValue ModHostFunctions::RegisterArchetype(NativeString256 name, Mp::NativeList<std::int32_t> components) noexcept {
  return guarded("RegisterArchetype", Mp::ArchetypeIdValue{255}, [&]() -> Mp::ArchetypeIdValue {
    requireLoopThread();
    auto& store = deps_.world->Store();
    // Id 255 is the slot's failure answer, so it is never handed to a mod's archetype: the store's
    // ids, not the entity store's archetypes, decide.
    if (store.RegisteredArchetypeCount() >= 255) {
      throw InvalidOperationException("A mod archetype would take id 255, the answer for a failed registration; the "
                                      "world holds at most 255 archetypes a mod can use (ids 0 to 254).");
    }
    auto builder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
    addComponents(*builder, components);
    const std::string text = name.ToManaged();
    ArchetypeId existing{};
    ArchetypeId id{};
    if (text.empty()) {
      id = store.RegisterArchetypeCore(builder);
    } else if (store.TryGetArchetypeId(text, existing)) {
      deps_.logger.error("Mod archetype name '{Name}' is already registered as {Existing}; registering it unnamed, so "
                         "its entities will not be saved. Namespace mod archetype names, e.g. \"MyMod:Chest\".",
                         text, static_cast<std::int32_t>(existing.Value));
      id = store.RegisterArchetypeCore(builder);
    } else {
      id = store.RegisterArchetype(text, builder);
    }
    return id.Value;
  });
}

void ModHostFunctions::ModifyArchetype(Mp::ArchetypeIdValue archetype, Mp::NativeList<std::int32_t> components) noexcept {
  guardedVoid("ModifyArchetype", [&] {
    requireLoopThread();
    if (!components.IsCreated()) throw InvalidOperationException("NativeList is not created");
    deps_.world->Store().ModifyArchetype(ArchetypeId(archetype), [&](Api::ECS::Worlds::ArchetypeBuilder& builder) {
      addComponents(builder, components);
    });
  });
}

std::int32_t ModHostFunctions::ResolveArchetype(NativeString256 shape) noexcept {
  return guarded("ResolveArchetype", std::int32_t{-1}, [&]() -> std::int32_t {
    requireLoopThread();
    ArchetypeId id{};
    return deps_.shapes && deps_.shapes->TryResolve(shape.ToManaged(), id) ? id.Value : -1;
  });
}

Mp::ByteFlag ModHostFunctions::AddArchetypeTag(Mp::ArchetypeIdValue archetype, NativeString256 tagFullName) noexcept {
  return guarded("AddArchetypeTag", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    const std::string name = tagFullName.ToManaged();
    const auto& schema = Ecs::EntitySchemaHolder::Schema();
    const Ecs::TagType* found = nullptr;
    for (const auto* tag : schema.tags) {
      if (tag && tag->fullName == name) {
        found = tag;
        break;
      }
    }
    if (!found) {
      deps_.logger.error("A mod asked for the tag {Tag}, which this game's ECS does not know", name);
      return 0;
    }
    Ecs::Tags tags;
    tags.Add(found->tagIndex);
    deps_.world->Store().ModifyArchetype(ArchetypeId(archetype),
                                         [&](Api::ECS::Worlds::ArchetypeBuilder& builder) { builder.AddTags(tags); });
    return 1;
  });
}

// ---- players and events

void ModHostFunctions::AddPlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept {
  guardedVoid("AddPlayerEventHandler", [&] { deps_.players->AddHandler(handler); });
}

void ModHostFunctions::RemovePlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept {
  guardedVoid("RemovePlayerEventHandler", [&] { deps_.players->RemoveHandler(handler); });
}

void ModHostFunctions::KickPlayer(Mp::PlayerIdValue player) noexcept {
  guardedVoid("KickPlayer", [&] { deps_.players->Kick(PlayerId(player)); });
}

Core::Guid ModHostFunctions::GetHalyardId(Mp::PlayerIdValue player) noexcept {
  return guarded("GetHalyardId", Core::Guid{}, [&] { return deps_.peers->TryGetUserGuid(PlayerId(player)).value_or(Core::Guid{}); });
}

void ModHostFunctions::RotateCellMasters(Mp::PlayerIdValue requester) noexcept {
  guardedVoid("RotateCellMasters", [&] { onLoop([&] { deps_.players->RotateCellMasters(PlayerId(requester)); return 0; }); });
}

void ModHostFunctions::SubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept {
  guardedVoid("SubscribeServerEvents", [&] { deps_.forwarder->Subscribe(handler); });
}

void ModHostFunctions::UnsubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept {
  guardedVoid("UnsubscribeServerEvents", [&] { deps_.forwarder->Unsubscribe(handler); });
}

// ---- interned strings (loop)

Mp::ByteFlag ModHostFunctions::TryGetInternedId(NativeString256* value, std::uint32_t* id) noexcept {
  return guarded("TryGetInternedId", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    if (!value || !id) return 0;
    return Mp::toFlag(deps_.world->UpdateLoop().InternedStrings().TryGetIdForWrite(*value, *id));
  });
}

Mp::ByteFlag ModHostFunctions::TryResolveInternedId(std::uint32_t id, NativeString256* value) noexcept {
  if (value) *value = NativeString256{};
  return guarded("TryResolveInternedId", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    if (!value) return 0;
    return Mp::toFlag(deps_.world->UpdateLoop().InternedStrings().TryResolve(id, *value));
  });
}

void ModHostFunctions::ReportUnresolvedInternedId(std::uint32_t id) noexcept {
  guardedVoid("ReportUnresolvedInternedId", [&] {
    requireLoopThread();
    deps_.world->UpdateLoop().InternedStrings().ReportUnresolved(id);
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
