// Records that cross the mod bridge by value or behind a pointer. The plug-in host declares the same
// layouts, so every size and offset is pinned here; nothing in them may hold a managed reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "native/native_list.hpp"
#include "native/native_string.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/server_event_header.hpp"
#include "server/store/ecs/entity.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Api::Multiplayer::Interop {

using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Halyard::Api::Idents::AreaId;
using Halyard::Api::Idents::FullCellId;
using Halyard::Relay::RelayMessageCode;
using Halyard::Relay::Ecs::ModComponentInfo;
using Halyard::Relay::Ecs::RawEntity;

// Ids cross as small unsigned integers: a player id arrives zero-extended, never negative.
using ArchetypeIdValue = std::uint8_t;
using PlayerIdValue = std::uint16_t;

// A boolean as one byte. Received flags count any non-zero byte as true; sent flags are 0 or 1.
using ByteFlag = std::uint8_t;
constexpr bool isSet(ByteFlag flag) noexcept { return flag != 0; }
constexpr ByteFlag toFlag(bool value) noexcept { return value ? 1 : 0; }

// The relay's delivery methods travel as their wire byte (ReliableOrdered 2, Unreliable 4).
using DeliveryMethodValue = std::uint8_t;

enum class ServerEventKind : std::int32_t {
  PlayerConnected = 0,
  PlayerDisconnected = 1,
  AreaCreated = 2,
  AreaDeleted = 3,
  PlayerJoinedArea = 4,
  PlayerLeftArea = 5,
  CellCreated = 6,
  CellDeleted = 7,
  PlayerActivatedCell = 8,
  PlayerDeactivatedCell = 9,
  WorldEntityCreated = 10,
};

// Where one component of an entity lives: a server component's address inside its pinned column,
// or a mod component's heap handle and row. All zero when the entity has no such component.
struct ComponentSlot {
  void* Pointer = nullptr;
  void* Heap = nullptr;
  std::int32_t Index = 0;
  std::uint8_t padding_[4] = {};
};

// One component column of a chunk handed to a query callback: row r of a server component is at
// Pointer + r * Stride; a mod component is addressed by row through Heap.
struct ChunkComponent {
  void* Pointer = nullptr;
  void* Heap = nullptr;
  std::int32_t Stride = 0;
  std::uint8_t padding_[4] = {};
};

// The data of one server event; fields the event does not set stay zero.
struct ServerEventPayload {
  Halyard::Api::Idents::PlayerId Player;  // byte-aligned: the area follows at offset 2
  NativeString256 Area;
  NativeString256 Cell;  // with Area, the event's FullCellId
  std::uint8_t padding0_[6] = {};
  RawEntity ScopeEntity;
  std::int32_t Reason = 0;  // the transport's disconnect reason code
  std::uint8_t padding1_[4] = {};
};

// The fixed-size form of a server RPC header: the target list of the relay's own header does not
// cross the bridge.
struct NativeServerEventHeader {
  RelayMessageCode Code{};
  Halyard::Relay::RelayEventTarget Target{};
  Halyard::Api::Idents::PlayerId Sender;
  std::uint8_t unused_[4] = {};

  static NativeServerEventHeader From(const Halyard::Relay::ServerEventHeader& header) noexcept {
    NativeServerEventHeader native;
    native.Code = header.Code;
    native.Target = header.Target;
    native.Sender = header.Sender;
    return native;
  }
};

// A record crosses by value only when the C calling convention can copy it bytewise.
template <class T>
inline constexpr bool IsBlittable =
    std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> && std::is_standard_layout_v<T>;

static_assert(sizeof(ComponentSlot) == 24 && offsetof(ComponentSlot, Heap) == 8 &&
              offsetof(ComponentSlot, Index) == 16);
static_assert(sizeof(ChunkComponent) == 24 && offsetof(ChunkComponent, Heap) == 8 &&
              offsetof(ChunkComponent, Stride) == 16);
static_assert(sizeof(ServerEventPayload) == 536 && offsetof(ServerEventPayload, Area) == 2 &&
              offsetof(ServerEventPayload, Cell) == 258 && offsetof(ServerEventPayload, ScopeEntity) == 520 &&
              offsetof(ServerEventPayload, Reason) == 528);
static_assert(sizeof(NativeServerEventHeader) == 8 && offsetof(NativeServerEventHeader, Target) == 1 &&
              offsetof(NativeServerEventHeader, Sender) == 2);
static_assert(sizeof(RawEntity) == 8 && offsetof(RawEntity, Revision) == 4);
static_assert(sizeof(ModComponentInfo) == 64);
static_assert(sizeof(NativeList<std::int32_t>) == 24);
static_assert(sizeof(ServerEventKind) == 4);
static_assert(IsBlittable<ComponentSlot> && IsBlittable<ChunkComponent> && IsBlittable<ServerEventPayload> &&
              IsBlittable<NativeServerEventHeader> && IsBlittable<RawEntity> && IsBlittable<ModComponentInfo> &&
              IsBlittable<NativeString256> && IsBlittable<NativeList<std::int32_t>> && IsBlittable<AreaId> &&
              IsBlittable<FullCellId>);

}  // namespace Halyard::Api::Multiplayer::Interop
