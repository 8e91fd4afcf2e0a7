// Summons in the shared world: a summon effect of a caster simulated here records a request for the
// managed client instead of letting the older engine create the creature, and takes the creature the
// managed client names back; summons of casters simulated elsewhere are tied to their master; the
// summons of players are held at aggression 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::Corvale {
class KsrUeRegistry;
}

namespace Keel::Control {

enum class SummonRequestState : std::uint8_t { Waiting = 0, Claimed = 1, Linked = 2 };

// One request as the managed client reads it (little-endian, 52 bytes).
struct SummonRequestRecord {
  std::uint32_t RequestId;
  std::uint32_t CasterRefId;
  std::uint32_t BaseFormId;
  float Position[3];  // Unreal units
  float Yaw;          // degrees
  std::uint16_t CasterLevel;
  std::uint8_t Reserved[2];
  std::int32_t IsExterior;
  std::int32_t CellX;
  std::int32_t CellY;
  std::int32_t HasDuration;
  float SecondsLeft;
};
static_assert(sizeof(SummonRequestRecord) == 52 && offsetof(SummonRequestRecord, Position) == 12 &&
              offsetof(SummonRequestRecord, Yaw) == 24 && offsetof(SummonRequestRecord, CasterLevel) == 28 &&
              offsetof(SummonRequestRecord, IsExterior) == 32 && offsetof(SummonRequestRecord, CellX) == 36 &&
              offsetof(SummonRequestRecord, CellY) == 40 && offsetof(SummonRequestRecord, HasDuration) == 44 &&
              offsetof(SummonRequestRecord, SecondsLeft) == 48);

class SummonControl final : public Contract::SummonControl {
 public:
  struct NativeBinding {
    void* Context;
    std::uint8_t (*TryPopSummonRecord)(void* ctx, SummonRequestRecord* out);
    std::uint8_t (*TryPopSummonId)(void* ctx, std::uint32_t* requestId);
    void (*Claim)(void* ctx, std::uint32_t requestId, std::int32_t ownRequest, std::uint32_t summonRefId,
                  std::uint32_t masterRefId);
    void (*Forget)(void* ctx, std::uint32_t summonRefId);
    void (*ApplyPlayerSummonAggression)(void* ctx, std::uint32_t refId);
  };
  static_assert(sizeof(NativeBinding) == 48);

  SummonControl(Contract::NpcSimulationControl& npcSimulation, Corvale::KsrUeRegistry& registry,
                Core::KsrThreadGate& gate);
  SummonControl(const SummonControl&) = delete;
  SummonControl& operator=(const SummonControl&) = delete;

  // The summon effect hooks (KSR thread).
  bool IsCasterSimulatedHere(void* caster) override;
  ByteLookup TryGetRequestState(void* effect) override;
  void RecordRequest(void* effect, void* caster, std::uint32_t baseFormId) override;
  void* LinkToEffect(void* effect) override;
  void ReleaseRequest(void* effect) override;
  void EndRequest(void* effect) override;

  // The managed client (game thread): each only queues a KSR job.
  void Claim(std::uint32_t requestId, bool ownRequest, std::uint32_t summonRefId, std::uint32_t masterRefId);
  void Forget(std::uint32_t summonRefId);
  void ApplyPlayerSummonAggression(std::uint32_t refId);

  bool TryPopSummonRecord(SummonRequestRecord& out);
  bool TryPopSummonId(std::uint32_t& requestId);
  void GetNativeBinding(NativeBinding& block);

 private:
  struct SummonEffectEntry {
    std::uint32_t RequestId = 0;
    SummonRequestState State = SummonRequestState::Waiting;
    std::uint32_t SummonRefId = 0;
    std::uint32_t CasterRefId = 0;
  };

  void KsrAdopt(std::uint32_t requestId, bool ownRequest, std::uint32_t summonRefId, std::uint32_t masterRefId);
  void KsrTick();
  bool IsPlayerPuppet(void* actor) const;

  Contract::NpcSimulationControl& npcSimulation_;
  Corvale::KsrUeRegistry& registry_;
  Core::KsrThreadGate& gate_;
  std::unordered_map<void*, SummonEffectEntry> requestsByEffect_;     // KSR thread only
  std::unordered_map<std::uint32_t, std::uint32_t> adopted_;         // summon -> master, KSR thread only
  std::mutex mutex_;                                                  // guards the two queues
  std::vector<SummonRequestRecord> pendingRecords_;
  std::vector<std::uint32_t> endedRequestIds_;
  std::uint32_t nextRequestId_ = 1;
  Core::GateJobOwner<SummonControl> jobs_{this};
};

}  // namespace Keel::Control
