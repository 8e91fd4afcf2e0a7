// The function types of the mod bridge. The server and the plug-in host call each other only through
// plain C function pointers of these types, so every argument is blittable: fixed strings and ids by
// value, booleans as bytes, buffers as a raw pointer with a size. Ordinary C++ functions have the
// platform's C calling convention, so any free function or captureless lambda of the right signature
// can be handed over. A pointer the server hands out must stay valid at a fixed address for as long
// as the host may call it.
#pragma once

#include <cstdint>

#include "server/replication/interop/interop_records.hpp"

namespace Halyard::Api::Multiplayer::Interop {

// --- Implemented by mods, passed into server functions as callbacks ---
using ChunkCallback = void (*)(RawEntity* entities, ChunkComponent* comps, std::int32_t n, std::int32_t count);
using EntityListCallback = void (*)(RawEntity* entities, std::int32_t count);
using ServerRpcHandlerDelegate = void (*)(NativeServerEventHeader header, std::uint8_t* data, std::int32_t size);
using ServerEventHandlerDelegate = void (*)(ServerEventKind kind, ServerEventPayload payload);

// --- Implemented by the server ---
using GetCurrentTimeDelegate = std::uint32_t (*)();
using QueryDelegate = void (*)(std::int32_t* componentIds, std::int32_t n, ChunkCallback cb);
using QueryInScopeDelegate = void (*)(std::int32_t* componentIds, std::int32_t n, RawEntity scope,
                                      EntityListCallback cb);
using CreateNetworkedEntityDelegate = RawEntity (*)(ArchetypeIdValue archetype, ByteFlag hasOwnerOverride,
                                                    PlayerIdValue ownerOverride);
using CreateNetworkedPlayerEntityDelegate = RawEntity (*)(ArchetypeIdValue archetype, PlayerIdValue playerId,
                                                          ByteFlag hasOwnerOverride, PlayerIdValue ownerOverride);
using CreateNetworkedAreaEntityDelegate = RawEntity (*)(ArchetypeIdValue archetype, AreaId areaId,
                                                        ByteFlag hasOwnerOverride, PlayerIdValue ownerOverride);
using CreateNetworkedCellEntityDelegate = RawEntity (*)(ArchetypeIdValue archetype, FullCellId cellId,
                                                        ByteFlag hasOwnerOverride, PlayerIdValue ownerOverride);
using CreateNetworkedEntityInScopeDelegate = RawEntity (*)(ArchetypeIdValue archetype, RawEntity scope,
                                                           ByteFlag hasOwnerOverride, PlayerIdValue ownerOverride);
using CreateLocalEntityDelegate = RawEntity (*)(ArchetypeIdValue archetype);
using CreateLocalEntityInScopeDelegate = RawEntity (*)(ArchetypeIdValue archetype, RawEntity scope);
using DeleteNetworkedEntityDelegate = std::int32_t (*)(RawEntity entity, ByteFlag matchRevision);
using DeleteEntityTreeDelegate = std::int32_t (*)(RawEntity entity, ByteFlag matchRevision);
using IsEntityAliveDelegate = ByteFlag (*)(RawEntity entity, ByteFlag matchRevision);
using SetParentDelegate = std::int32_t (*)(std::int32_t childId, std::int32_t parentId);
using GetParentDelegate = std::int32_t (*)(std::int32_t childId);
using GetChildrenDelegate = std::int32_t (*)(std::int32_t parentId, std::int32_t* buffer, std::int32_t capacity);
using GetComponentSlotDelegate = void (*)(RawEntity entity, ByteFlag matchRevision, std::int32_t componentType,
                                          ComponentSlot* slot);
using SetComponentDelegate = ByteFlag (*)(RawEntity entity, ByteFlag matchRevision, std::int32_t componentType,
                                          void* data, std::int32_t size);
using FindByIndexDelegate = ByteFlag (*)(std::int32_t componentType, void* value, std::int32_t size,
                                         RawEntity* found);
using GetComponentIdByNameDelegate = std::int32_t (*)(NativeString256 typeName);
using RegisterModComponentDelegate = std::int32_t (*)(ModComponentInfo info, NativeString256 typeFullName);
using RegisterArchetypeDelegate = ArchetypeIdValue (*)(NativeString256 name,
                                                       NativeList<std::int32_t> componentsSerialized);
using ModifyArchetypeDelegate = void (*)(ArchetypeIdValue archetype, NativeList<std::int32_t> componentsSerialized);
using AddArchetypeTagDelegate = ByteFlag (*)(ArchetypeIdValue archetype, NativeString256 tagFullName);
using ResolveArchetypeDelegate = std::int32_t (*)(NativeString256 shape);
using AddArchetypeExtensionDelegate = void (*)(NativeString256 shape, NativeString256 component);
using TryGetInternedIdDelegate = ByteFlag (*)(NativeString256* value, std::uint32_t* id);
using TryResolveInternedIdDelegate = ByteFlag (*)(std::uint32_t id, NativeString256* value);
using ReportUnresolvedInternedIdDelegate = void (*)(std::uint32_t id);
using AddServerRpcMessageHandlerDelegate = void (*)(RelayMessageCode eventCode, ServerRpcHandlerDelegate handler);
using RemoveServerRpcMessageHandlerDelegate = void (*)(RelayMessageCode eventCode,
                                                       ServerRpcHandlerDelegate handler);
using SendToOneDelegate = void (*)(PlayerIdValue player, std::uint8_t* data, std::int32_t size,
                                   DeliveryMethodValue delivery);
using SubscribeServerEventsDelegate = void (*)(ServerEventHandlerDelegate handler);
using UnsubscribeServerEventsDelegate = void (*)(ServerEventHandlerDelegate handler);

// --- Implemented by the host ---
using TickSystemsDelegate = void (*)(float deltaTime, float totalTime);
using PostCreateEntityInitDelegate = void (*)(ArchetypeIdValue archetype, RawEntity entity, ByteFlag local);
using EntityDeletedDelegate = void (*)(RawEntity entity);
using SeedScopeDelegate = ByteFlag (*)(std::int32_t seeder, RawEntity scope);

// Per-component functions of a mod component; the four serializers travel in its ModComponentInfo
// and are called with the component's heap handle and the entity's row.
using WriteSnapshotDelegate = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer,
                                               std::int32_t bufferSize);
using WriteDeltaDelegate = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer,
                                            std::int32_t bufferSize);
using ReadSnapshotDelegate = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer,
                                              std::int32_t size);
using ReadDeltaDelegate = std::int32_t (*)(void* heapSelf, std::int32_t index, std::uint8_t* buffer,
                                           std::int32_t size, ByteFlag clearDirty, std::int32_t entityId,
                                           std::uint32_t currentTime, std::uint32_t lastObservedTime,
                                           ByteFlag resolveConflicts);
using ChangedFromApiDelegate = ByteFlag (*)(void* heapSelf, std::int32_t index);

}  // namespace Halyard::Api::Multiplayer::Interop
