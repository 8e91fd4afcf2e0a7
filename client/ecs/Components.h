// Native mirrors of the shared component and id layouts the plug-in core reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Hly::ECS {

// The 6-byte network id: Id, then the creating player.
#pragma pack(push, 2)
struct NetworkId {
  std::uint32_t Id;
  std::uint16_t Creator;
};
#pragma pack(pop)
static_assert(sizeof(NetworkId) == 6 && offsetof(NetworkId, Creator) == 4);

// Packed without padding on every side (9 bytes).
#pragma pack(push, 1)
struct MetadataComponent {
  NetworkId NetId;
  std::uint8_t EntityArchetype;
  std::uint16_t Owner;
};
#pragma pack(pop)
static_assert(sizeof(MetadataComponent) == 9 && offsetof(MetadataComponent, EntityArchetype) == 6 &&
              offsetof(MetadataComponent, Owner) == 7);

struct AreaScopeComponent {
  std::uint8_t Dirty;
  std::uint8_t Tracked;
  std::uint8_t AreaId[256];  // NativeString<256>
  std::uint16_t Holder;      // the player who holds the area
};
static_assert(sizeof(AreaScopeComponent) == 260 && offsetof(AreaScopeComponent, Holder) == 258);

static_assert(std::is_standard_layout_v<MetadataComponent> && std::is_trivially_copyable_v<MetadataComponent>);
static_assert(std::is_standard_layout_v<AreaScopeComponent> && std::is_trivially_copyable_v<AreaScopeComponent>);

// Tags carry no data; the managed side lays each out as one byte, as an empty struct is here.
struct LocallyCreatedEntityTag {};
struct ScopeEntityTag {};
static_assert(sizeof(LocallyCreatedEntityTag) == 1 && sizeof(ScopeEntityTag) == 1);

}  // namespace Hly::ECS

namespace Hly::ECS::Components {

// Marks a player's main character; holds that player's id. Registered so that the managed side's
// component list matches ours; no system reads it.
struct MainCharacterComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint16_t _playerId;
};
static_assert(sizeof(MainCharacterComponent) == 4 && offsetof(MainCharacterComponent, _playerId) == 2);

// The world's level scaling: a policy byte (0 unset, 1 blended level) and a blend factor.
struct ScalingComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _policy;
  float _levelBlend;
};
static_assert(sizeof(ScalingComponent) == 8 && alignof(ScalingComponent) == 4 && offsetof(ScalingComponent, _policy) == 2 &&
              offsetof(ScalingComponent, _levelBlend) == 4);

}  // namespace Hly::ECS::Components
