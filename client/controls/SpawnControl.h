// The register of the actors the plug-in drives for the shared world: actor types, spawn requests
// that become engine references on the KSR thread, the tracking record of every driven actor, and
// the added and removed callbacks the other actor controls keep their per-actor state by. Tracking
// belongs to the game thread; the KSR jobs touch only the pending spawns, the dropped stacks and
// the deferred disables, each under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ue/ObjectPins.h"

namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::Corvale {
class KsrUeRegistry;
}

namespace Keel::Control {

class ScriptCommandControl;
class PuppetConfigurator;

class SpawnControl final : public Contract::SpawnControl {
 public:
  using ActorTypeCallback = std::function<void(UObject* actor, std::uint32_t refId)>;

  struct PendingSpawn {
    ActorTypeId TypeId = ActorTypeId::None;
    SpawnCompletion Completion;
  };

  // Where the replay finds the last captured paired-actor spawn command and the game's own function
  // past the detour (the send-command hook's).
  struct ReplaySource {
    bool (*CopyLastCapture)(void* out) = nullptr;
    void* (*Trampoline)() = nullptr;
  };

  SpawnControl(Core::KsrThreadGate& gate, Corvale::KsrUeRegistry& registry, ScriptCommandControl& commands,
               PuppetConfigurator& puppets);
  SpawnControl(const SpawnControl&) = delete;
  SpawnControl& operator=(const SpawnControl&) = delete;

  // Game thread. Throws std::invalid_argument "typeId <name> already registered".
  void RegisterActorType(ActorTypeId typeId, ActorTypeCallback onTracked, ActorTypeCallback onUntracked);
  void AddActorAddedCallback(ActorTypeId type, ActorAddedCallback callback) override;
  void AddActorRemovedCallback(ActorTypeId type, ActorRemovedCallback callback) override;
  void AddDiscoveryFilter(DiscoveryFilter filter) override;

  // Throws std::invalid_argument "Invalid typeId: <name>" for an unregistered type; nothing is queued.
  bool SpawnActor(ActorTypeId type, std::uint32_t baseFormId, SpawnCompletion completion, std::uint32_t count,
                  std::uint16_t level, const SpawnTransform* transform) override;
  // The registry's pairing listener.
  void OnActorDiscovered(std::uint32_t refId, UObject* actor, std::uint32_t baseFormId, std::uint8_t formType);
  void TrackActor(UObject* actor, ActorTypeId typeId, std::uint32_t refId, PendingSpawn& request);
  void AttachActor(UObject* actor, ActorTypeId type, std::uint32_t refId, bool spawnedByUs) override;
  void DetachActor(UObject* actor) override;
  void DespawnActor(UObject* actor, std::uint32_t refId) override;
  void ReleaseActor(UObject* actor);
  void UntrackAndDisable(UObject* actor);
  SpawnLookup LookupActor(UObject* actor) override;

  // KSR thread.
  std::uint32_t KsrCreateReference(std::uint32_t baseId, std::uint16_t level, const SpawnTransform* transform);
  std::uint32_t KsrDropItemStack(std::uint32_t baseId, std::int32_t count, const SpawnTransform* transform);
  void OnRefRespawned(std::uint32_t refId) override;
  // Any thread.
  bool IsRefTracked(std::uint32_t refId) override;
  void KsrQueueDisable(std::uint32_t refId) override;
  void KsrBringRef(std::uint32_t refId, const float* position, bool hasPosition) override;
  void KsrCancelDisable(std::uint32_t refId) override;
  void OnSaveLoadStarted() override;
  void SetSpawnReplayContext(Core::KsrThreadGate* gate) { replayGate_ = gate; }
  void SetReplaySource(ReplaySource source) { replaySource_ = source; }
  void replay_last_spawn_paired();

  // Unreal space to the older engine's: position and rotation (radians about z).
  struct EngineTransform {
    float Position[3];
    float Rotation[3];
  };
  static EngineTransform ToEngineSpace(const SpawnTransform& transform);
  static void ToEnginePosition(const float* unreal, float* engine);

 private:
  struct ActorTypeEntry {
    ActorTypeCallback OnTracked;
    ActorTypeCallback OnUntracked;
    std::vector<ActorAddedCallback> Added;
    std::vector<ActorRemovedCallback> Removed;
  };
  struct TrackedActor {
    PinnedObject Pin;
    ActorTypeId TypeId = ActorTypeId::None;
    std::uint32_t RefId = 0;
    std::int32_t RefCount = 0;
    bool Spawned = false;
  };

  const ActorTypeEntry& CheckedType(ActorTypeId typeId) const;
  bool IsRegistered(ActorTypeId typeId) const;
  ActorTypeEntry& EntryFor(ActorTypeId typeId);
  void RunRemoved(UObject* actor, const TrackedActor& record, bool spawned);
  void EraseRecord(UObject* actor);
  void KsrDisable(std::uint32_t refId, std::int32_t generation);
  void ForgetDroppedStack(std::uint32_t refId);

  Core::KsrThreadGate& gate_;
  Corvale::KsrUeRegistry& registry_;
  [[maybe_unused]] ScriptCommandControl& commands_;
  [[maybe_unused]] PuppetConfigurator& puppets_;

  std::vector<ActorTypeEntry> types_;
  std::unordered_map<UObject*, TrackedActor> tracked_;
  std::unordered_map<std::uint32_t, PendingSpawn> pending_;
  std::vector<DiscoveryFilter> filters_;
  std::mutex pendingMutex_;

  std::mutex deferredMutex_;
  std::unordered_set<std::uint32_t> deferredDisables_;
  std::atomic<std::int32_t> loadGeneration_{0};
  std::mutex droppedStacksMutex_;
  std::unordered_set<std::uint32_t> droppedStacks_;

  Core::KsrThreadGate* replayGate_ = nullptr;
  ReplaySource replaySource_;
  // Last: the process-wide gate outlives the control, its queued jobs end with it.
  Core::GateJobOwner<SpawnControl> jobs_{this};
};

// The start-up meaning of the actor types: another player's character becomes a puppet and is marked
// as one in the registry while tracked; dropped items, furniture, containers and flora need nothing
// of their own; an NPC that stops being tracked is forgotten by the NPC simulation (`forgetNpc`).
void RegisterActorTypes(SpawnControl& spawns, PuppetConfigurator& puppets, Corvale::KsrUeRegistry& registry,
                        std::function<void(UObject* pawn)> forgetNpc);

}  // namespace Keel::Control

// A type id prints as its name and takes no format options ("invalid format for ActorTypeId").
template <>
struct fmt::formatter<Keel::Control::ActorTypeId> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for ActorTypeId");
    return it;
  }
  template <class Context>
  auto format(Keel::Control::ActorTypeId type, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", Keel::Control::ActorTypeName(type));
  }
};
