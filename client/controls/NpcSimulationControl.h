// Which client's AI runs a shared NPC: per tracked NPC pawn, Local (the game's own AI here) or Remote
// (a puppet driven by replicated data). Carries out every switch, watches the Local NPCs on the KSR
// thread (combat target, leaving the loaded world through a load door), queues the load-door
// transits for the managed client and resumes combat on request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ue/ObjectPins.h"

namespace Brig::Unreal {
class UFunctionCaller;
}
namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::Corvale {
class KsrUeRegistry;
}
namespace Keel::Gameplay {
class NpcFreeze;
}
namespace Hly::ECS::Managers {
class AreaManager;
}

namespace Keel::Control {

enum class SimulationMode : std::uint8_t { Local = 0, Remote = 1 };
const char* SimulationModeName(SimulationMode mode);

enum class LoadDoorTransitKind : std::uint8_t { Stays = 0, FollowsPlayer = 1, OnItsOwn = 2 };

struct LoadDoorDestination {
  std::uint8_t HasDestination = 0;
  std::uint8_t IsExterior = 0;
  std::int32_t CellX = 0;
  std::int32_t CellY = 0;
  std::string Name;
};

// What the managed client reads for one popped transit (little-endian, 144 bytes).
struct LoadDoorTransitOut {
  std::int32_t HasDestination;
  std::int32_t IsExterior;
  std::int32_t CellX;
  std::int32_t CellY;
  char Name[128];
};
static_assert(sizeof(LoadDoorTransitOut) == 144 && offsetof(LoadDoorTransitOut, Name) == 16);

class NpcSimulationControl final : public Contract::NpcSimulationControl {
 public:
  struct NativeBinding {
    void* Context;
    std::uint8_t (*SetSimulationMode)(void* ctx, UObject* pawn, std::uint32_t refId, std::int32_t simulateLocally);
    std::uint32_t (*GetCombatTargetRefId)(void* ctx, UObject* pawn);
    void (*StartCombat)(void* ctx, std::uint32_t attackerRefId, std::uint32_t targetRefId);
    std::uint8_t (*TryPopLoadDoorTransit)(void* ctx, std::uint32_t* refId, std::int32_t* kind, LoadDoorTransitOut* out);
  };
  static_assert(sizeof(NativeBinding) == 40);

  NpcSimulationControl(Contract::SpawnControl& spawns, Contract::PuppetConfigurator& puppets,
                       Contract::MovementControl& movement, Gameplay::NpcFreeze& freeze,
                       Hly::ECS::Managers::AreaManager& areas, Corvale::KsrUeRegistry& registry,
                       Brig::Unreal::UFunctionCaller& functions, Core::KsrThreadGate& gate);
  NpcSimulationControl(const NpcSimulationControl&) = delete;
  NpcSimulationControl& operator=(const NpcSimulationControl&) = delete;

  // Game thread. True when the pawn's mode changed.
  bool SetSimulationMode(UObject* pawn, std::uint32_t refId, SimulationMode mode);
  // Game thread: a Remote pawn gets its controllers back; the entry goes.
  void ForgetPawn(UObject* pawn);
  // Game thread (the area-leave callback).
  void ForgetAll();
  void StartCombat(std::uint32_t attackerRefId, std::uint32_t targetRefId);
  std::uint32_t GetCombatTargetRefId(UObject* pawn);
  ByteLookup GetPawnSimulationState(UObject* pawn) override;
  ByteLookup GetRefSimulationState(std::uint32_t refId) override;
  // KSR thread only: the Local NPCs as of the last KSR tick.
  void GetLocalRefIds(std::vector<std::uint32_t>& out) const;
  void CollectRefIdsTargeting(std::uint32_t targetRefId, std::vector<std::uint32_t>& out) override;
  void QueueLoadDoorTransit(std::uint32_t refId, LoadDoorTransitKind kind);
  void QueueLoadDoorTransit(std::uint32_t refId, bool follows) override {
    QueueLoadDoorTransit(refId, follows ? LoadDoorTransitKind::FollowsPlayer : LoadDoorTransitKind::Stays);
  }
  void QueueLoadDoorTransitTo(std::uint32_t refId, LoadDoorDestination destination);
  void QueueLoadDoorTransitTo(std::uint32_t refId, const LoadDoorTransit& transit) override;
  bool TryPopLoadDoorTransit(std::uint32_t& refId, LoadDoorTransitKind& kind, LoadDoorDestination& destination);
  // Queues the KSR job that puts the reference into (true) or takes it out of the set simulated here.
  void KsrSetSimulatedLocally(std::uint32_t refId, bool local) override;
  // Whether SpawnControl tracks the pawn as an NPC (the binding's gate to SetSimulationMode).
  bool IsTrackedNpc(UObject* pawn);
  void GetNativeBinding(NativeBinding& block);

 private:
  struct Entry {
    SimulationMode Mode = SimulationMode::Local;
    PinnedObject OriginalController;
    PinnedObject PuppetController;
    std::uint32_t RefId = 0;
    std::uint32_t CombatTargetRefId = 0;
    bool LeftLoadedWorld = false;
    std::uint32_t CombatTargetOverride = 0;
    bool CombatResumed = false;
  };
  struct LocalSnapshot {
    UObject* Pawn;
    std::uint32_t RefId;
    std::uint32_t CombatTargetRefId;
    bool LeftLoadedWorld;
  };
  struct Transit {
    std::uint32_t RefId;
    LoadDoorTransitKind Kind;
    LoadDoorDestination Destination;
  };

  // Game thread, without the lock: the Unreal side of a switch.
  void EnterRemote(UObject* pawn);
  void EnterLocal(UObject* pawn, std::uint32_t refId, PinnedObject original, PinnedObject puppet);
  void RestoreIfStillPaired(UObject* pawn, std::uint32_t refId, const PinnedObject& original,
                            const PinnedObject& puppet);
  void KsrTick();
  void KsrMoveRefToPawn(std::uint32_t refId, const float* position);
  void KsrResumeCombat(std::uint32_t attackerRefId, std::uint32_t targetRefId);
  bool KsrCheckLoadDoor(LocalSnapshot& snapshot);

  Contract::SpawnControl& spawnControl_;
  Contract::PuppetConfigurator& puppetConfigurator_;
  Contract::MovementControl& movementControl_;
  Gameplay::NpcFreeze& npcFreeze_;
  Corvale::KsrUeRegistry& registry_;
  Brig::Unreal::UFunctionCaller& functions_;
  Core::KsrThreadGate& gate_;
  std::unordered_map<UObject*, Entry> entries_;
  // Guards entries_, transits_ and keptLocal_. Never held across an Unreal or script call: a
  // ProcessEvent callback that asks this control would otherwise wait on the game thread itself.
  mutable std::mutex mutex_;
  std::vector<LocalSnapshot> workList_;  // KSR thread only
  std::vector<Transit> transits_;
  std::unordered_set<std::uint32_t> keptLocal_;
  // Last: queued and recurring jobs stop reaching the control before anything else of it goes.
  Core::GateJobOwner<NpcSimulationControl> jobs_{this};
};

// The debug key's job (game thread): every paired pawn other than the local player's own, a puppet or
// one without a reference goes to one mode, Local and Remote by turns. `lastSetLocal` holds whether
// the last press set Local (false before the first).
void ToggleNpcSimulation(NpcSimulationControl& control, Corvale::KsrUeRegistry& registry, bool& lastSetLocal);

}  // namespace Keel::Control
