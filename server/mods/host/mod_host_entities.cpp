/*
 * Creates, deletes and links entities on behalf of mods. Creation and deletion go through
 * onLoopStructural and SetParent through onLoop, while the two tree reads require the loop thread
 * outright. Networked creation ends in networkedIn, except for player entities, which go through
 * the world's EntityState. Entities are passed as an id and revision or as a bare id, and live
 * checks those that come from the mod before they are used. Failure is answered with kNoEntity, 0
 * or -1.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include <optional>
#include <vector>

#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/relay/server_networked_entity_state.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Server::Mods::Host {

// ---- creation (loop)

RawEntity ModHostFunctions::networkedIn(std::uint8_t archetype, const std::optional<Ecs::Entity>& scope, bool hasOwner,
                                        std::uint16_t owner) {
  // Without an owner the override is still set, to player 0. It is never an empty optional, so
  // CreateNetworkedEntity gets an explicit owner in both cases.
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
      // Applies the same owner rule as networkedIn, with 0 standing for no owner. The result is
      // optional, and an empty one becomes kNoEntity.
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
      // An unknown area is logged and refused before anything is created, so no entity is left
      // outside the area the mod asked for.
      if (it == areas.end()) {
        deps_.logger.warning("Attempted to create a networked entity in area {AreaId} but the area does not exist.",
                             area.ToString());
        return kNoEntity;
      }
      // The area's own entity serves as the scope of the new one.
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
      // Follows the area case: a cell missing from the world's state creates nothing and answers
      // kNoEntity.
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
      // The scope is checked by id and revision before creation. Checking afterwards could leave a
      // new entity behind with no scope, or tie it to another entity that reuses the id.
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
      // No scope is passed at creation here. It is attached afterwards as an InScopeComponent,
      // which lets any live entity act as the scope and not just an area or cell.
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
      // With matchRevision 0 only the id has to be live. Otherwise a handle whose revision is out
      // of date answers 0 and deletes nothing.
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
  // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. The whole
  // tree is listed before the first deletion, so child lists are not read while entities
  // disappear.
  std::vector<std::int32_t> stack{rootId};
  while (!stack.empty()) {
    const std::int32_t id = stack.back();
    stack.pop_back();
    order.push_back(id);
    const auto children = store.GetChildIds(id);
    // Children are pushed in reverse so that the first child is popped first. If 1 has children 2
    // and 3, and 2 has child 4, the order becomes 1, 2, 4, 3.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (live(*it, 0, false)) stack.push_back(*it);
    }
  }
  std::int32_t deleted = 0;
  // Walking the list backwards deletes descendants before their ancestors: 3, 4, 2, 1 in the
  // example above.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // Liveness is tested again because an earlier deletion in this loop may already have removed
    // the entity. Only successful deletions count, so the result can be smaller than the tree.
    if (live(*it, 0, false) && deps_.world->Entities().TryDeleteEntity(*it)) ++deleted;
  }
  return deleted;
}

std::int32_t ModHostFunctions::SetParent(std::int32_t childId, std::int32_t parentId) noexcept {
  return guarded("SetParent", std::int32_t{-1}, [&] {
    return onLoop([&]() -> std::int32_t {
      // Child and parent are checked separately so that the log says which one is missing. Both
      // cases answer -1; otherwise the mod gets the value AddChild returns.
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
    // 0 stands for no parent, and a recorded parent that is no longer live is reported the same
    // way.
    return parent != 0 && live(parent, 0, false) ? parent : 0;
  });
}

std::int32_t ModHostFunctions::GetChildren(std::int32_t parentId, std::int32_t* buffer, std::int32_t capacity) noexcept {
  return guarded("GetChildren", std::int32_t{0}, [&]() -> std::int32_t {
    requireLoopThread();
    if (!live(parentId, 0, false)) return 0;
    const auto children = entities().GetChildIds(parentId);
    const auto count = static_cast<std::int32_t>(children.size());
    // A buffer that is too small or null is left untouched and the needed size is returned. With 5
    // children and a capacity of 3 the answer is 5, so a result above the capacity tells the mod
    // to call again with more room.
    if (capacity < count || (count > 0 && !buffer)) return count;
    std::copy(children.begin(), children.end(), buffer);
    return count;
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
