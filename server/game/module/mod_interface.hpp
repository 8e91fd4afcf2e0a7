// The server's side of the mod interface: the player and scope function types of the server SDK and
// the records exchanged with the plug-in host. The host declares the same layouts, so sizes and
// offsets are pinned here byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/core/guid.hpp"
#include "server/replication/interop/interop_delegates.hpp"

namespace Halyard::Relay::Server::Sdk::Interop {

using Halyard::Api::Multiplayer::Interop::ArchetypeIdValue;
using Halyard::Api::Multiplayer::Interop::ByteFlag;
using Halyard::Api::Multiplayer::Interop::IsBlittable;
using Halyard::Api::Multiplayer::Interop::PlayerIdValue;
using Halyard::Api::Idents::AreaId;
using Halyard::Api::Idents::FullCellId;
using Halyard::Core::Guid;
using Quenby::Native::Container::NativeString256;
using Halyard::Relay::Ecs::RawEntity;

namespace Mp = Halyard::Api::Multiplayer::Interop;

enum class PlayerEventKind : std::uint8_t { Connected = 1, Disconnected = 2 };

// One player event handed to the host's handlers.
struct PlayerEventData {
  PlayerEventKind Kind{};
  Halyard::Api::Idents::PlayerId Player;  // byte-aligned: it sits right behind the kind
  std::uint8_t padding_ = 0;
  Guid UserId;  // the GUID's 16 bytes in their in-memory order
};

// What a mod seeder seeds.
enum class SeederKind : std::uint8_t { World = 1, Area = 2, Cell = 3 };

struct SeederDescriptor {
  SeederKind Kind{};
  NativeString256 Name;  // the owner name under which the seeder is registered and logged
};

using PlayerEventHandlerDelegate = void (*)(PlayerEventData data);
using AddPlayerEventHandlerDelegate = void (*)(PlayerEventHandlerDelegate handler);
using RemovePlayerEventHandlerDelegate = void (*)(PlayerEventHandlerDelegate handler);
using KickPlayerDelegate = void (*)(PlayerIdValue playerId);
using GetHalyardIdDelegate = Guid (*)(PlayerIdValue playerId);
using RotateCellMastersDelegate = void (*)(PlayerIdValue requester);
// The 256- and 512-byte ids travel by value in full: the callee works on its own copy.
using TryGetAreaScopeEntityDelegate = ByteFlag (*)(AreaId areaId, RawEntity* entity);
using CreateAreaScopeEntityDelegate = RawEntity (*)(AreaId areaId);
using TryGetCellScopeEntityDelegate = ByteFlag (*)(FullCellId cellId, RawEntity* entity);
using CreateCellScopeEntityDelegate = RawEntity (*)(FullCellId cellId);
using TryGetEntityCellDelegate = ByteFlag (*)(std::int32_t entityId, FullCellId* cellId);
using TryGetEntityScopeDelegate = ByteFlag (*)(RawEntity entity, RawEntity* scope);

// The server's functions handed to the host's InitializeManaged, one pointer per slot in this order.
// Slots 38 and 39 are null when the server runs without a server-event forwarder; all others are set.
struct HostInitParams {
  Mp::GetCurrentTimeDelegate GetCurrentTime = nullptr;                              // 0
  Mp::QueryDelegate Query = nullptr;                                                // 1
  Mp::CreateNetworkedEntityDelegate CreateNetworkedEntity = nullptr;                // 2
  Mp::CreateNetworkedPlayerEntityDelegate CreateNetworkedPlayerEntity = nullptr;    // 3
  Mp::CreateNetworkedAreaEntityDelegate CreateNetworkedAreaEntity = nullptr;        // 4
  Mp::CreateNetworkedCellEntityDelegate CreateNetworkedCellEntity = nullptr;        // 5
  Mp::CreateLocalEntityDelegate CreateLocalEntity = nullptr;                        // 6
  Mp::DeleteNetworkedEntityDelegate DeleteNetworkedEntity = nullptr;                // 7
  Mp::DeleteEntityTreeDelegate DeleteEntityTree = nullptr;                          // 8
  Mp::SetParentDelegate SetParent = nullptr;                                        // 9
  Mp::GetParentDelegate GetParent = nullptr;                                        // 10
  Mp::GetChildrenDelegate GetChildren = nullptr;                                    // 11
  Mp::GetComponentSlotDelegate GetComponentSlot = nullptr;                          // 12
  Mp::SetComponentDelegate SetComponent = nullptr;                                  // 13
  Mp::FindByIndexDelegate FindByIndex = nullptr;                                    // 14
  Mp::QueryInScopeDelegate QueryInScope = nullptr;                                  // 15
  Mp::CreateLocalEntityInScopeDelegate CreateLocalEntityInScope = nullptr;          // 16
  Mp::CreateNetworkedEntityInScopeDelegate CreateNetworkedEntityInScope = nullptr;  // 17
  Mp::IsEntityAliveDelegate IsEntityAlive = nullptr;                                // 18
  TryGetAreaScopeEntityDelegate TryGetAreaScopeEntity = nullptr;                    // 19
  CreateAreaScopeEntityDelegate CreateAreaScopeEntity = nullptr;                    // 20
  TryGetCellScopeEntityDelegate TryGetCellScopeEntity = nullptr;                    // 21
  CreateCellScopeEntityDelegate CreateCellScopeEntity = nullptr;                    // 22
  TryGetEntityCellDelegate TryGetEntityCell = nullptr;                              // 23
  TryGetEntityScopeDelegate TryGetEntityScope = nullptr;                            // 24
  Mp::GetComponentIdByNameDelegate GetComponentIdByName = nullptr;                  // 25
  Mp::AddServerRpcMessageHandlerDelegate AddServerRpcMessageHandler = nullptr;      // 26
  Mp::RemoveServerRpcMessageHandlerDelegate RemoveServerRpcMessageHandler = nullptr;  // 27
  Mp::SendToOneDelegate SendToOne = nullptr;                                        // 28
  Mp::RegisterArchetypeDelegate RegisterArchetype = nullptr;                        // 29
  Mp::ModifyArchetypeDelegate ModifyArchetype = nullptr;                            // 30
  Mp::ResolveArchetypeDelegate ResolveArchetype = nullptr;                          // 31
  Mp::AddArchetypeTagDelegate AddArchetypeTag = nullptr;                            // 32
  AddPlayerEventHandlerDelegate AddPlayerEventHandler = nullptr;                    // 33
  RemovePlayerEventHandlerDelegate RemovePlayerEventHandler = nullptr;              // 34
  KickPlayerDelegate KickPlayer = nullptr;                                          // 35
  GetHalyardIdDelegate GetHalyardId = nullptr;                                      // 36
  RotateCellMastersDelegate RotateCellMasters = nullptr;                            // 37
  Mp::SubscribeServerEventsDelegate SubscribeServerEvents = nullptr;                // 38
  Mp::UnsubscribeServerEventsDelegate UnsubscribeServerEvents = nullptr;            // 39
  Mp::TryGetInternedIdDelegate TryGetInternedId = nullptr;                          // 40
  Mp::TryResolveInternedIdDelegate TryResolveInternedId = nullptr;                  // 41
  Mp::ReportUnresolvedInternedIdDelegate ReportUnresolvedInternedId = nullptr;      // 42

  static constexpr int SlotCount = 43;
};

// What the host's InitializeManaged returns; any pointer may be null.
struct ModPointers {
  Mp::TickSystemsDelegate TickSystems = nullptr;
  Mp::PostCreateEntityInitDelegate PostCreateEntityInit = nullptr;
  Mp::EntityDeletedDelegate EntityDeleted = nullptr;
  SeederDescriptor* Seeders = nullptr;  // SeederCount consecutive descriptors
  std::int32_t SeederCount = 0;         // 0 or less means none
  std::uint8_t padding_[4] = {};
  Mp::SeedScopeDelegate SeedScope = nullptr;  // runs seeder number `seeder` (its place in Seeders)
};

// The early component pass's table for the host's InitializeAotManaged: the server fills only the
// last three slots and passes zeros in the others.
struct AotInitParams {
  void* Reserved[32] = {};
  Mp::RegisterModComponentDelegate RegisterModComponent = nullptr;    // 32
  Mp::GetComponentIdByNameDelegate GetComponentIdByName = nullptr;    // 33
  Mp::AddArchetypeExtensionDelegate AddArchetypeExtension = nullptr;  // 34

  static constexpr int SlotCount = 35;
};

static_assert(sizeof(PlayerEventData) == 20 && offsetof(PlayerEventData, Player) == 1 &&
              offsetof(PlayerEventData, UserId) == 4);
static_assert(sizeof(SeederDescriptor) == 257 && offsetof(SeederDescriptor, Name) == 1);
static_assert(sizeof(HostInitParams) == HostInitParams::SlotCount * 8);
static_assert(offsetof(HostInitParams, TryGetAreaScopeEntity) == 19 * 8 &&
              offsetof(HostInitParams, AddPlayerEventHandler) == 33 * 8 &&
              offsetof(HostInitParams, ReportUnresolvedInternedId) == 42 * 8);
static_assert(sizeof(ModPointers) == 48 && offsetof(ModPointers, Seeders) == 24 &&
              offsetof(ModPointers, SeederCount) == 32 && offsetof(ModPointers, SeedScope) == 40);
static_assert(sizeof(AotInitParams) == AotInitParams::SlotCount * 8 &&
              offsetof(AotInitParams, RegisterModComponent) == 32 * 8 &&
              offsetof(AotInitParams, AddArchetypeExtension) == 34 * 8);
static_assert(IsBlittable<PlayerEventData> && IsBlittable<SeederDescriptor> && IsBlittable<HostInitParams> &&
              IsBlittable<ModPointers> && IsBlittable<AotInitParams> && IsBlittable<Guid>);

}  // namespace Halyard::Relay::Server::Sdk::Interop
