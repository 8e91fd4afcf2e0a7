/*
 * Keeps one value per tracked main character and refreshes them all in a recurring job on the
 * gate. Spawn callbacks add and drop entries, KsrTick fills them and GetVisibility reads them,
 * with mutex_ guarding the shared map. The engine is queried outside the lock, so readers do not
 * wait for its calls.
 */
#include "client/controls/VisibilityControl.h"

#include <algorithm>

#include "client/controls/KsrActors.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {
constexpr std::size_t kActorGetActorValueSlot = 176;
constexpr std::uint32_t kChameleon = 46;
constexpr std::uint32_t kInvisibility = 47;

// Any nonzero invisibility wins over chameleon, which is a percentage: 35 gives 0.35 and 150 is
// clamped to 1. A reference without an actor gives 0.
float VisibilityOf(std::uint32_t refId) {
  void* actor = Game::KsrActorByRefId(refId);
  if (actor == nullptr) return 0.0f;
  if (Game::VCall<float>(actor, kActorGetActorValueSlot, kInvisibility) != 0.0f) return 1.0f;
  return std::clamp(Game::VCall<float>(actor, kActorGetActorValueSlot, kChameleon) / 100.0f, 0.0f, 1.0f);
}
}  // namespace

VisibilityControl::VisibilityControl(Core::KsrThreadGate& gate, Contract::SpawnControl& spawns) {
  gate.AddRecurring(jobs_.Job([](VisibilityControl& self) { self.KsrTick(); }));
  spawns.AddActorAddedCallback(ActorTypeId::MainCharacter,
                               [this](UObject*, std::uint32_t refId, bool) { StartMeasuring(refId); });
  // The record still holds the reference id while the removed callbacks run.
  spawns.AddActorRemovedCallback(ActorTypeId::MainCharacter, [this, &spawns](UObject* actor, std::uint32_t, bool) {
    const SpawnLookup found = spawns.LookupActor(actor);
    if (found.Found) StopMeasuring(found.RefId);
  });
}

VisibilityControl::~VisibilityControl() = default;

// A second add of the same id keeps the value already measured, as try_emplace leaves an existing
// entry alone.
void VisibilityControl::StartMeasuring(std::uint32_t refId) {
  if (refId == 0) return;
  std::lock_guard lock(mutex_);
  visibilityByRef_.try_emplace(refId, 0.0f);
}

void VisibilityControl::StopMeasuring(std::uint32_t refId) {
  std::lock_guard lock(mutex_);
  visibilityByRef_.erase(refId);
}

float VisibilityControl::GetVisibility(std::uint32_t refId) {
  if (refId == 0) return 0.0f;
  std::lock_guard lock(mutex_);
  auto it = visibilityByRef_.find(refId);
  return it == visibilityByRef_.end() ? 0.0f : it->second;
}

// Copies the ids under the lock into a vector reused between ticks, then takes the lock again
// briefly to store each result.
void VisibilityControl::KsrTick() {
  {
    std::lock_guard lock(mutex_);
    refSnapshot_.clear();
    refSnapshot_.reserve(visibilityByRef_.size());
    for (const auto& entry : visibilityByRef_) refSnapshot_.push_back(entry.first);
  }
  for (std::uint32_t refId : refSnapshot_) {
    const float value = VisibilityOf(refId);
    std::lock_guard lock(mutex_);
    // A character untracked meanwhile is not brought back.
    if (auto it = visibilityByRef_.find(refId); it != visibilityByRef_.end()) it->second = value;
  }
}

}  // namespace Keel::Control
