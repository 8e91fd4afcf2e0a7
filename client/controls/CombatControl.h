// Lets the local game's stealth and combat code treat other players' pawns as observers: per
// tracked main-character pawn, whether it sees the sneaking local player (the KSR-thread walk) and
// whether that player is detected in his own game (replicated).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/ObjectPins.h"

namespace Keel::Control {

class CombatControl final : public Contract::CombatControl {
 public:
  // Walks after the last sighting during which the player still counts as detected.
  static constexpr std::int32_t kDetectionGraceWalks = 30;

  CombatControl(Contract::SpawnControl& spawns, Core::KsrThreadGate& gate);
  ~CombatControl() override;
  CombatControl(const CombatControl&) = delete;
  CombatControl& operator=(const CombatControl&) = delete;

  // The local player is seen by a tracked pawn (held for the grace walks).
  bool DetectedFlag() override { return playerDetected_.load(); }
  bool AnyPawnDetected() override { return anyDetectedByOtherPlayer_.load(); }
  bool IsCombatTarget(std::uint32_t refId) override;
  bool KsrComputeDetection(void* actor, std::int32_t level, bool seen) override;
  bool KsrIsInCombatState(void* actor) override;
  ByteLookup TryGetPawnFlag(UObject* pawn) override;
  ByteLookup TryGetRefFlag(std::uint32_t refId) override;

  // Game thread (the player activity sync system).
  void SetDetectedByOtherPlayer(UObject* pawn, bool detected) override;

 private:
  struct PawnRecord {
    PinnedObject Pawn;
    std::uint32_t RefId = 0;
    bool SeesPlayer = true;
    bool DetectedByOtherPlayer = false;
  };
  struct WalkElement {
    UObject* Pawn;
    std::uint32_t RefId;
  };

  void OnPawnAdded(UObject* pawn, std::uint32_t refId);
  void OnPawnRemoved(UObject* pawn);
  void KsrUpdateDetection();
  void StoreSighting(UObject* pawn, bool sees);

  std::atomic<bool> playerDetected_{false};
  std::atomic<bool> anyDetectedByOtherPlayer_{false};
  // Never held across a game call: the hooked functions the walk calls read the flags back.
  std::shared_mutex lock_;
  std::unordered_set<std::uint32_t> detectedRefIds_;
  std::unordered_map<UObject*, PawnRecord> pawns_;
  // KSR thread only.
  std::vector<WalkElement> walkSnapshot_;
  std::int32_t detectionGraceTicks_ = 0;
  bool wasSneaking_ = false;
  Core::GateJobOwner<CombatControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
