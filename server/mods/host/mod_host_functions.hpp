// The server's side of the host function table: one noexcept method per slot of HostInitParams.
// Nothing unwinds into the plug-in host: a failure becomes the slot's neutral result (a zero
// RawEntity, 0, -1 for ids, a zeroed out-record) and one Error line per slot and text.
//
// Threads: slots 0, 25-28, 33-36, 38 and 39 run on any thread (their state is locked or fixed);
// the creation, deletion, parent and scope slots and slot 37 run on the relay loop thread through
// the entity world's scheduler (60 s); the rest (1, 10-15, 18, 29-32, 40-42) touch loop-owned state
// in place and are refused off the loop thread once the scheduler is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/game/module/mod_interface.hpp"
#include "server/mods/host/mod_archetype_extensions.hpp"

namespace Halyard::Core {
// Forward declarations are enough here because the class names these types only through pointers
// and references; a .cpp that uses their members must include the real headers.
class ByteReader;
}
namespace Halyard::Api::ECS::Worlds {
class ArchetypeBuilder;
}
namespace Halyard::Relay {
struct RelayMessageHeader;
class RelayWorld;
class RelayServer;
class PeerManager;
class UnifiedComponentRegistry;
struct UnifiedComponentEntry;
namespace Ecs {
class EntityStore;
}
}  // namespace Halyard::Relay

namespace Halyard::Relay::Server::Mods::Host {

namespace Mp = Halyard::Api::Multiplayer::Interop;
namespace Sdk = Halyard::Relay::Server::Sdk::Interop;
using Halyard::Relay::Ecs::RawEntity;
using Quenby::Native::Container::NativeString256;

class PlayerApiBindings;
class ServerEventForwarder;

// The pointers are borrowed, and the table neither checks most of them before use nor frees them.
// What they point to must outlive the table, including its destructor.
struct ModHostFunctionsDeps {
  // Reached by the liveness check, the thread check and the time slot without a null test.
  RelayWorld* world = nullptr;
  // Still needed during destruction when RPC handlers remain registered, since the destructor
  // removes them through this pointer.
  RelayServer* relay = nullptr;
  PeerManager* peers = nullptr;
  // The constructor tolerates null and then leaves the cache empty, but component lookups
  // dereference it. Its entries are cached as raw pointers, so they must stay at their addresses
  // for as long as the table exists.
  UnifiedComponentRegistry* registry = nullptr;
  // Points at the resolver held by ModHostInitializer, which fills it before building this table.
  const ShapeResolver* shapes = nullptr;
  PlayerApiBindings* players = nullptr;
  ServerEventForwarder* forwarder = nullptr;  // slots 38 and 39 stay zero without one
  Core::Logger logger;
};

// Target of the delegates that ModHostInitializer pins for the plug-in host. Public methods are
// the slots, and the private helpers below turn ids into entries, check threads and contain
// failures. A new slot needs a method here, a field of the same name in HostInitParams and a pin
// in FillParams.
class ModHostFunctions {
 public:
  static constexpr std::int32_t kLoopTimeoutMs = 60000;

  explicit ModHostFunctions(ModHostFunctionsDeps deps);
  ~ModHostFunctions();
  // The pinned delegates are bound to this object's address and the destructor removes its RPC
  // registrations, so a copy would remove the same handlers a second time.
  ModHostFunctions(const ModHostFunctions&) = delete;
  ModHostFunctions& operator=(const ModHostFunctions&) = delete;

  // 0-42
  std::uint32_t GetCurrentTime() noexcept;
  void Query(std::int32_t* componentIds, std::int32_t n, Mp::ChunkCallback cb) noexcept;
  RawEntity CreateNetworkedEntity(Mp::ArchetypeIdValue archetype, Mp::ByteFlag hasOwner, Mp::PlayerIdValue owner) noexcept;
  RawEntity CreateNetworkedPlayerEntity(Mp::ArchetypeIdValue archetype, Mp::PlayerIdValue player, Mp::ByteFlag hasOwner,
                                        Mp::PlayerIdValue owner) noexcept;
  RawEntity CreateNetworkedAreaEntity(Mp::ArchetypeIdValue archetype, Mp::AreaId area, Mp::ByteFlag hasOwner,
                                      Mp::PlayerIdValue owner) noexcept;
  RawEntity CreateNetworkedCellEntity(Mp::ArchetypeIdValue archetype, Mp::FullCellId cell, Mp::ByteFlag hasOwner,
                                      Mp::PlayerIdValue owner) noexcept;
  RawEntity CreateLocalEntity(Mp::ArchetypeIdValue archetype) noexcept;
  std::int32_t DeleteNetworkedEntity(RawEntity entity, Mp::ByteFlag matchRevision) noexcept;
  std::int32_t DeleteEntityTree(RawEntity entity, Mp::ByteFlag matchRevision) noexcept;
  std::int32_t SetParent(std::int32_t childId, std::int32_t parentId) noexcept;
  std::int32_t GetParent(std::int32_t childId) noexcept;
  std::int32_t GetChildren(std::int32_t parentId, std::int32_t* buffer, std::int32_t capacity) noexcept;
  void GetComponentSlot(RawEntity entity, Mp::ByteFlag matchRevision, std::int32_t componentType,
                        Mp::ComponentSlot* slot) noexcept;
  Mp::ByteFlag SetComponent(RawEntity entity, Mp::ByteFlag matchRevision, std::int32_t componentType, void* data,
                            std::int32_t size) noexcept;
  Mp::ByteFlag FindByIndex(std::int32_t componentType, void* value, std::int32_t size, RawEntity* found) noexcept;
  void QueryInScope(std::int32_t* componentIds, std::int32_t n, RawEntity scope, Mp::EntityListCallback cb) noexcept;
  RawEntity CreateLocalEntityInScope(Mp::ArchetypeIdValue archetype, RawEntity scope) noexcept;
  RawEntity CreateNetworkedEntityInScope(Mp::ArchetypeIdValue archetype, RawEntity scope, Mp::ByteFlag hasOwner,
                                         Mp::PlayerIdValue owner) noexcept;
  Mp::ByteFlag IsEntityAlive(RawEntity entity, Mp::ByteFlag matchRevision) noexcept;
  Mp::ByteFlag TryGetAreaScopeEntity(Mp::AreaId area, RawEntity* entity) noexcept;
  RawEntity CreateAreaScopeEntity(Mp::AreaId area) noexcept;
  Mp::ByteFlag TryGetCellScopeEntity(Mp::FullCellId cell, RawEntity* entity) noexcept;
  RawEntity CreateCellScopeEntity(Mp::FullCellId cell) noexcept;
  Mp::ByteFlag TryGetEntityCell(std::int32_t entityId, Mp::FullCellId* cell) noexcept;
  Mp::ByteFlag TryGetEntityScope(RawEntity entity, RawEntity* scope) noexcept;
  std::int32_t GetComponentIdByName(NativeString256 typeName) noexcept;
  void AddServerRpcMessageHandler(Mp::RelayMessageCode code, Mp::ServerRpcHandlerDelegate handler) noexcept;
  void RemoveServerRpcMessageHandler(Mp::RelayMessageCode code, Mp::ServerRpcHandlerDelegate handler) noexcept;
  void SendToOne(Mp::PlayerIdValue player, std::uint8_t* data, std::int32_t size, Mp::DeliveryMethodValue delivery) noexcept;
  Mp::ArchetypeIdValue RegisterArchetype(NativeString256 name, Mp::NativeList<std::int32_t> components) noexcept;
  void ModifyArchetype(Mp::ArchetypeIdValue archetype, Mp::NativeList<std::int32_t> components) noexcept;
  std::int32_t ResolveArchetype(NativeString256 shape) noexcept;
  Mp::ByteFlag AddArchetypeTag(Mp::ArchetypeIdValue archetype, NativeString256 tagFullName) noexcept;
  void AddPlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept;
  void RemovePlayerEventHandler(Sdk::PlayerEventHandlerDelegate handler) noexcept;
  void KickPlayer(Mp::PlayerIdValue player) noexcept;
  Core::Guid GetHalyardId(Mp::PlayerIdValue player) noexcept;
  void RotateCellMasters(Mp::PlayerIdValue requester) noexcept;
  // Uses the forwarder without a null test. FillParams pins this slot and the next only when a
  // forwarder exists, so a direct C++ caller must make the same check.
  void SubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept;
  void UnsubscribeServerEvents(Mp::ServerEventHandlerDelegate handler) noexcept;
  Mp::ByteFlag TryGetInternedId(NativeString256* value, std::uint32_t* id) noexcept;
  Mp::ByteFlag TryResolveInternedId(std::uint32_t id, NativeString256* value) noexcept;
  void ReportUnresolvedInternedId(std::uint32_t id) noexcept;

  // Tree services shared with tests and slot 8.
  std::int32_t DeleteTree(std::int32_t rootId);

 private:
  // R is deduced from neutral alone, so the neutral value also fixes the slot's return type. That
  // is why GetCurrentTime passes std::uint32_t{0} and not a plain 0, which would make R an int.
  template <class R, class F>
  R guarded(const char* slot, R neutral, F&& work) noexcept;
  // For slots without a result: there is no neutral value to hand back, so the report is the only
  // trace of a failure.
  template <class F>
  void guardedVoid(const char* slot, F&& work) noexcept;
  // The return type is deduced from the body, so the definition must be visible before the first
  // call in each .cpp that uses it.
  template <class F>
  auto onLoop(F&& work);
  template <class F>
  auto onLoopStructural(F&& work);
  // Only checks the calling thread through the scheduler; it doesn't move the work there as onLoop
  // does.
  void requireLoopThread() const;
  // Swallows its own exceptions too, such as a failed allocation or a failing logger, so that it
  // can be called while another failure is being handled.
  void report(const char* slot, const std::string& text) noexcept;
  bool live(std::int32_t id, std::int16_t revision, bool matchRevision) const noexcept;
  Ecs::EntityStore& entities() const;
  const UnifiedComponentEntry& entry(std::int32_t id) const;
  // The struct indexes of ids[0..n), or false when n is out of range.
  bool structIndexes(const std::int32_t* ids, std::int32_t n, std::vector<std::int32_t>& out) const;
  RawEntity networkedIn(std::uint8_t archetype, const std::optional<Ecs::Entity>& scope, bool hasOwner,
                        std::uint16_t owner);
  void addComponents(Api::ECS::Worlds::ArchetypeBuilder& builder, const Mp::NativeList<std::int32_t>& list) const;

  ModHostFunctionsDeps deps_;
  // Filled once in the constructor and indexed directly by id. Elements may be null, which entry
  // treats like an id out of range.
  std::vector<const UnifiedComponentEntry*> entries_;  // by unified id
  std::mutex reportedMutex_;
  // Pairs of slot name and text that were already logged. The same text from KickPlayer twice
  // gives one line, while that text from GetHalyardId gives a line of its own.
  std::set<std::pair<std::string, std::string>> reported_;
  // RPC wrappers keyed by (code, handler): one registration at the relay per pair.
  std::mutex rpcMutex_;
  // std::function objects can't be compared with each other, so the shared pointer kept here is
  // what the destructor hands back to the relay to name the registration. The code is stored as
  // its byte value and cast back for that call.
  std::map<std::pair<std::uint8_t, Mp::ServerRpcHandlerDelegate>, std::shared_ptr<const std::function<void(Core::ByteReader&, const Halyard::Relay::RelayMessageHeader&)>>> rpc_;
};

}  // namespace Halyard::Relay::Server::Mods::Host
