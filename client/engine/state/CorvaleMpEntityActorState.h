// Which actor shows each entity of the managed world: spawned by the plug-in or attached, its game
// reference id, and the references kept alive after their entity for the server. Also the local
// player's pawn and the KSR thread's snapshot of the player's cell. Entity operations run on the
// game thread and take no lock; the room state is shared with the KSR thread under a mutex.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Brig::Unreal {
class UFunctionCaller;
}
namespace Keel::Core {
class KsrThreadGate;
}
namespace Hly::ECS::Registry {
struct NativeCorvaleMpArchetypeRegistration;
}

namespace Hly::State {

class ActionIndexCounter;

// The entity store's raw entity: a 32-bit part and a 16-bit part in one 64-bit value.
using RawEntity = std::uint64_t;

enum class EntityActorStatus : std::int32_t { Spawning = 0, Attached = 1, Spawned = 2, None = 3 };

struct InteropVector3 {
  float X;
  float Y;
  float Z;
};

class CorvaleMpEntityActorState {
 public:
  struct Entry {
    EntityActorStatus Status = EntityActorStatus::Spawning;
    std::uint32_t Generation = 0;
    RC::Unreal::UObject* Actor = nullptr;  // pinned while stored
    std::uint32_t RefId = 0;
    Keel::Control::ActorTypeId Type = Keel::Control::ActorTypeId::None;
    std::uint32_t KeptServerRefId = 0;
  };

  // The managed block, 17 pointers.
  struct NativeBinding {
    void* Context;
    RC::Unreal::UObject* (*GetLocalPlayerPawn)(void* context);
    std::uint32_t (*GetLocalPlayerRefId)(void* context);
    void (*GetEntityTransform)(void* context, RawEntity entity, InteropVector3* position, float* yaw);
    std::uint8_t (*StartSpawnEntityActor)(void* context, std::uint8_t archetypeId, RawEntity entity,
                                          std::uint32_t baseFormId, std::int32_t count, const InteropVector3* position,
                                          float yaw, std::uint16_t level);
    std::uint8_t (*DespawnEntityActor)(void* context, RawEntity entity);
    RC::Unreal::UObject* (*GetEntityActor)(void* context, RawEntity entity);
    void (*SetEntityActor)(void* context, std::uint8_t archetypeId, RawEntity entity, RC::Unreal::UObject* actor,
                           std::uint32_t refId, std::int32_t spawnedByUs);
    void (*ClearEntityActor)(void* context, RawEntity entity);
    std::uint32_t (*GetEntityRefId)(void* context, RawEntity entity);
    std::int32_t (*GetEntityActorStatus)(void* context, RawEntity entity);
    void (*KsrQueueDisable)(void* context, std::uint32_t refId);
    void (*KsrBringRef)(void* context, std::uint32_t refId, const InteropVector3* position, std::int32_t flag);
    void (*KeepEntityActor)(void* context, RawEntity entity, std::uint32_t serverRefId);
    std::uint32_t (*TakeKeptRefId)(void* context, std::uint32_t serverRefId);
    void (*ReleaseKeptActor)(void* context, std::uint32_t serverRefId);
    void (*KeepRefId)(void* context, std::uint32_t refId, std::uint32_t serverRefId);
  };

  // Adds the room-state job to the gate. The counter forgets a pawn whose actor this state releases.
  CorvaleMpEntityActorState(Keel::Control::Contract::SpawnControl& spawns,
                            const ECS::Registry::NativeCorvaleMpArchetypeRegistration& archetypes,
                            Keel::Core::KsrThreadGate& gate, Brig::Unreal::UFunctionCaller& functions,
                            ActionIndexCounter& actions);
  ~CorvaleMpEntityActorState();
  CorvaleMpEntityActorState(const CorvaleMpEntityActorState&) = delete;
  CorvaleMpEntityActorState& operator=(const CorvaleMpEntityActorState&) = delete;

  bool StartSpawnEntityActor(std::uint8_t archetypeId, RawEntity entity, std::uint32_t baseFormId, std::int32_t count,
                             const InteropVector3& position, float yaw, std::uint16_t level);
  void SetEntityActor(std::uint8_t archetypeId, RawEntity entity, RC::Unreal::UObject* actor, std::uint32_t refId,
                      bool spawnedByUs);
  bool DespawnEntityActor(RawEntity entity);
  void DetachEntityActor(RawEntity entity);
  void ClearEntityActor(RawEntity entity);
  RC::Unreal::UObject* GetEntityActor(RawEntity entity) const;
  std::uint32_t GetEntityRefId(RawEntity entity) const;
  EntityActorStatus GetEntityActorStatus(RawEntity entity) const;
  void GetEntityTransform(RawEntity entity, InteropVector3* position, float* yaw);
  void KeepEntityActor(RawEntity entity, std::uint32_t serverRefId);
  void KeepRefId(std::uint32_t refId, std::uint32_t serverRefId);
  std::uint32_t TakeKeptRefId(std::uint32_t serverRefId);
  void ReleaseKeptActor(std::uint32_t serverRefId);
  std::uint32_t GetLocalPlayerRefId() const;
  bool TryGetRoomState(std::uint32_t* cellId, bool* exterior) const;
  void ResetRoomState();
  void GetNativeBinding(NativeBinding& out);

  // The actor type of an archetype id by the registration's slots; empty when none matches.
  std::optional<Keel::Control::ActorTypeId> ActorTypeOf(std::uint8_t archetypeId) const;
  // The KSR thread's job, once per engine frame.
  void UpdateRoomState();

 private:
  void OnSpawned(RawEntity entity, std::uint32_t generation, Keel::Control::ActorTypeId type, bool withTransform,
                 InteropVector3 position, RC::Unreal::UObject* actor, std::uint32_t refId, bool* reject);
  // Pins the new actor and releases the old one.
  void Store(Entry& entry, RC::Unreal::UObject* actor);
  void Release(Entry& entry) { Store(entry, nullptr); }

  Keel::Control::Contract::SpawnControl& spawns_;
  const ECS::Registry::NativeCorvaleMpArchetypeRegistration& archetypes_;
  Brig::Unreal::UFunctionCaller& functions_;
  ActionIndexCounter& actions_;
  mutable std::mutex stateLock_;
  std::uint32_t roomCell_ = 0;
  bool roomExterior_ = false;
  bool roomKnown_ = false;
  // Ordered, so that KeepRefId's "first entry" is the same on every run.
  std::map<RawEntity, Entry> entities_;
  std::unordered_map<std::uint32_t, std::uint32_t> kept_;
  Keel::Core::GateJobOwner<CorvaleMpEntityActorState> roomJobs_;
};

// The local player's pawn, cached process-wide; game thread.
RC::Unreal::UObject* GetLocalPlayerPawn();
// Whether the pawn (a live one) is the local player's own character; a pawn of another class is
// answered without a look-up (and without its warning).
bool IsLocalPlayerPawn(const RC::Unreal::UObject* pawn);
// The next GetLocalPlayerPawn looks the pawn up again (a new world reuses old objects' addresses).
void ForgetLocalPlayerPawn();

}  // namespace Hly::State
