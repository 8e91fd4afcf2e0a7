// What makes an entity networked and places it in a scope: its metadata, its scope link, and the
// tags that mark scopes, announcements and ownership hand-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "server/replication/network_id.hpp"
#include "server/store/ecs/entity.hpp"

namespace Halyard::Relay {

#pragma pack(push, 1)
// On every networked entity; indexed by NetId. Nine packed bytes, the client mirror's layout.
struct MetadataComponent {
  NetworkId NetId;
  ArchetypeId EntityArchetype;
  PlayerId Owner;

  NetworkId GetIndexedValue() const noexcept { return NetId; }
};
#pragma pack(pop)

static_assert(sizeof(MetadataComponent) == 9 && alignof(MetadataComponent) == 1);
static_assert(offsetof(MetadataComponent, EntityArchetype) == 6 && offsetof(MetadataComponent, Owner) == 7);
static_assert(std::is_trivially_copyable_v<MetadataComponent>);

// The entity is a member of the scope entity Scope.
struct InScopeComponent {
  Ecs::Entity Scope;
  Ecs::Entity GetIndexedValue() const noexcept { return Scope; }
};

// A cell scope's link to its area scope; the area scope "holds" the cell like a member.
struct InParentAreaScopeComponent {
  Ecs::Entity Scope;
  Ecs::Entity GetIndexedValue() const noexcept { return Scope; }
};

struct ScopeEntityTag {};
struct ServerScopeTag {};
struct LocallyCreatedEntityTag {};
struct AllowOwnershipTransferOnScopeLeaveTag {};
struct KeepOwnerOnScopeLeaveTag {};
struct AllowOwnershipTransferOnScopeEnterTag {};

}  // namespace Halyard::Relay
