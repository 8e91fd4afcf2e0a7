/*
 * Tracks the pawns of main characters and works out, in a recurring KSR job, which of them see the
 * sneaking local player. Spawn callbacks fill and empty a map keyed by pawn; the job copies it,
 * asks the engine about each actor and writes the answers back for the lookups to read. A second
 * flag per pawn arrives through SetDetectedByOtherPlayer and feeds the set behind IsCombatTarget.
 * lock_ guards the map and the set, while the two summary flags are atomics that are read without
 * it.
 */
#include "client/controls/CombatControl.h"

#include <mutex>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

// Hooked by the combat hook group; their table rows come with it.

constexpr std::size_t kActorPosition = 0x64;
constexpr std::size_t kActorProcess = 0x138;
// Vtable byte offsets divided by the pointer size give slot indices: 0x178 / 8 is slot 47, and
// 0x5A8 / 8 below is slot 181.
constexpr std::size_t kDetectionUpdateSlot = 0x178 / 8;
constexpr std::size_t kMovementFlagsSlot = 0x5A8 / 8;
constexpr std::uint64_t kSneaking = 0x400;

const Game::GameGlobal<std::int32_t> kLineOfSightScratch{Offsets::LineOfSightScratch};
const Game::GameFn<std::uint8_t(void*, std::uint8_t, void*, std::uint8_t, std::int32_t*, std::uint8_t)> kCheckLineOfSight{
    Offsets::CheckLineOfSight};
const Game::GameFn<std::int32_t(void*, std::uint8_t, void*, std::uint8_t*, std::uint64_t, std::uint64_t)>
    kGetDetectionValue{Offsets::GetDetectionValue};
const Game::GameFn<float()> kDetectionDistanceLimit{Offsets::DetectionDistanceLimit};
const Game::GameFn<float()> kDetectionThreshold{Offsets::DetectionThreshold};
const Game::GameFn<float(float)> kDetectionFloor{Offsets::DetectionFloor};

void* ProcessOf(void* actor) { return actor != nullptr ? Game::Field<void*>{kActorProcess}.Read(actor) : nullptr; }

bool IsSneaking(void* actor) {
  void* process = ProcessOf(actor);
  return process != nullptr && (Game::VCall<std::uint64_t>(process, kMovementFlagsSlot) & kSneaking) != 0;
}

// Stays squared so that no root is needed; the caller compares with limit * limit. Offsets of (3,
// 4, 0) give 25, just within a limit of 5. Both actors must be non-null.
float DistanceSquared(void* a, void* b) {
  float sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const float d = Game::Field<float>{kActorPosition + 4 * i}.Read(a) - Game::Field<float>{kActorPosition + 4 * i}.Read(b);
    sum += d * d;
  }
  return sum;
}
}  // namespace

CombatControl::CombatControl(Contract::SpawnControl& spawns, Core::KsrThreadGate& gate) {
  gate.AddRecurring(jobs_.Job([](CombatControl& self) { self.KsrUpdateDetection(); }));
  spawns.AddActorAddedCallback(ActorTypeId::MainCharacter,
                               [this](UObject* pawn, std::uint32_t refId, bool) { OnPawnAdded(pawn, refId); });
  spawns.AddActorRemovedCallback(ActorTypeId::MainCharacter, [this](UObject* pawn, std::uint32_t, bool) { OnPawnRemoved(pawn); });
}

CombatControl::~CombatControl() = default;

void CombatControl::OnPawnAdded(UObject* pawn, std::uint32_t refId) {
  if (pawn == nullptr) {
    Core::Log(Core::kLogError, "[CombatControl] Attempted to add null actor.");
    return;
  }
  std::unique_lock lock(lock_);
  if (pawns_.contains(pawn)) return;
  PawnRecord& record = pawns_[pawn];
  record.Pawn = PinnedObject(pawn);
  record.RefId = refId;
}

void CombatControl::OnPawnRemoved(UObject* pawn) {
  if (pawn == nullptr) return;
  PawnRecord removed;
  {
    std::unique_lock lock(lock_);
    auto it = pawns_.find(pawn);
    if (it == pawns_.end()) return;
    removed = std::move(it->second);
    pawns_.erase(it);
  }
  // The pin goes with `removed`, outside the lock.
}

// The second member tells a tracked pawn that does not see the player (0, true) from one that is
// not tracked (empty result). A new record starts with SeesPlayer set, so 1 is reported until a
// walk stores an answer.
ByteLookup CombatControl::TryGetPawnFlag(UObject* pawn) {
  if (pawn == nullptr) return {};
  std::shared_lock lock(lock_);
  auto it = pawns_.find(pawn);
  if (it == pawns_.end()) return {};
  return {static_cast<std::uint8_t>(it->second.SeesPlayer ? 1 : 0), true};
}

ByteLookup CombatControl::TryGetRefFlag(std::uint32_t refId) {
  std::shared_lock lock(lock_);
  for (const auto& entry : pawns_) {
    if (entry.second.RefId == refId) return {static_cast<std::uint8_t>(entry.second.SeesPlayer ? 1 : 0), true};
  }
  return {};
}

bool CombatControl::IsCombatTarget(std::uint32_t refId) {
  std::shared_lock lock(lock_);
  return detectedRefIds_.contains(refId);
}

void CombatControl::SetDetectedByOtherPlayer(UObject* pawn, bool detected) {
  if (pawn == nullptr) return;
  std::unique_lock lock(lock_);
  auto it = pawns_.find(pawn);
  if (it == pawns_.end() || it->second.DetectedByOtherPlayer == detected) return;
  it->second.DetectedByOtherPlayer = detected;
  if (detected) {
    detectedRefIds_.insert(it->second.RefId);
  } else {
    detectedRefIds_.erase(it->second.RefId);
  }
  // Recomputed from the whole set, still under the lock, so clearing one pawn leaves the flag up
  // while another is still detected.
  anyDetectedByOtherPlayer_.exchange(!detectedRefIds_.empty());
}

bool CombatControl::KsrIsInCombatState(void* actor) { return actor != nullptr && IsSneaking(actor); }

bool CombatControl::KsrComputeDetection(void* actor, std::int32_t level, bool seen) {
  if (Core::g_GameBase == 0) return false;
  void* player = KsrPlayerCharacter();
  void* process = ProcessOf(actor);
  if (player == nullptr || process == nullptr) return false;
  // The bounds are strict. With a threshold of 50 and a floor of 20, level 51 gives state 3, level
  // 30 gives state 2 and level 20 gives state 0.
  const float threshold = kDetectionThreshold();
  const float floor = kDetectionFloor(threshold);
  const auto f = static_cast<float>(level);
  std::int32_t state = 0;
  if (f > threshold) {
    state = 3;
  } else if (f < threshold && floor < f) {
    state = 2;
  }
  return Game::VCall<void*>(process, kDetectionUpdateSlot, player, state, static_cast<std::uint8_t>(seen ? 1 : 0), level) !=
         nullptr;
}

void CombatControl::StoreSighting(UObject* pawn, bool sees) {
  std::unique_lock lock(lock_);
  auto it = pawns_.find(pawn);
  // The walk works from a snapshot, so the pawn may have been removed by now; its answer is then
  // dropped.
  if (it != pawns_.end()) it->second.SeesPlayer = sees;
}

void CombatControl::KsrUpdateDetection() {
  if (Core::g_GameBase == 0) return;
  void* player = KsrPlayerCharacter();
  if (player == nullptr) return;
  const bool sneaking = IsSneaking(player);
  bool sighting = false;
  // One more walk runs on the tick after sneaking ends. It checks no line of sight and stores
  // false for the pawns it reaches, which clears their old sightings.
  if (sneaking || wasSneaking_) {
    walkSnapshot_.clear();
    {
      std::shared_lock lock(lock_);
      for (const auto& entry : pawns_) walkSnapshot_.push_back({entry.first, entry.second.RefId});
    }
    const float limit = sneaking ? kDetectionDistanceLimit() : 0.0f;
    for (const WalkElement& element : walkSnapshot_) {
      void* actor = Game::KsrActorByRefId(element.RefId);
      if (actor == nullptr || actor == player || ProcessOf(actor) == nullptr) continue;
      bool sees = false;
      if (sneaking && DistanceSquared(actor, player) <= limit * limit) {
        // The game's global is zeroed for the check and put back afterwards, so the value it held
        // survives.
        const std::int32_t saved = *kLineOfSightScratch;
        *kLineOfSightScratch = 0;
        std::int32_t three = 3;
        sees = kCheckLineOfSight(actor, 1, player, 1, &three, 0) != 0;
        *kLineOfSightScratch = saved;
      }
      StoreSighting(element.Pawn, sees);
      sighting = sighting || sees;
      // The new sighting is stored before this call because hooked functions reached from the walk
      // read the flags back. The returned value and `out` are not needed here.
      std::uint8_t out = 0;
      kGetDetectionValue(actor, 1, player, &out, 0, 0);
    }
  }
  wasSneaking_ = sneaking;
  if (sighting) {
    detectionGraceTicks_ = kDetectionGraceWalks;
    playerDetected_.exchange(true);
  } else if (detectionGraceTicks_ > 0) {
    // The old value is compared, then lowered. After a sighting sets 30, the next 29 ticks without
    // one read 30 down to 2 and keep the flag; the 30th reads 1 and clears it.
    playerDetected_.exchange(detectionGraceTicks_-- != 1);
  } else {
    playerDetected_.exchange(false);
  }
}

}  // namespace Keel::Control
