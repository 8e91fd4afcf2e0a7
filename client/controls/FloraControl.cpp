/*
 * Brings flora references to the harvested state last queued for them. The game thread drops
 * repeats and appends changes to pending_ under lock_; KsrTick takes the whole batch and either
 * finishes a harvest held back for that reference or just sets the flag. A flora actor that
 * appears has its last state queued again, because a change whose reference was not found is not
 * retried by itself.
 */
#include "client/controls/FloraControl.h"

#include "client/controls/ItemStacks.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

constexpr std::size_t kRefFlagsField = 0x0C;
constexpr std::uint32_t kHarvestedBit = 0x2000;

const Game::GameFn<void(void*, bool)> kSetHarvested{Offsets::SetHarvested};
const Game::GameFn<bool(void*, void*, void*)> kFloraHarvest{Offsets::FloraHarvest};
const Game::GameGlobal<void*> kPlayerReference{Offsets::PlayerCharacter};

// Raised around the control's own harvest call: the harvest hook lets that one through.
thread_local std::int32_t t_floraCompletionDepth = 0;

}  // namespace

FloraControl::FloraControl(Contract::SpawnControl& spawns, Core::KsrThreadGate& gate) {
  spawns.AddActorAddedCallback(ActorTypeId::Flora, jobs_.Job([](FloraControl& self, UObject*, std::uint32_t refId, bool) {
                                 self.RequeueHarvestState(refId);
                               }));
  gate.AddRecurring(jobs_.Job([](FloraControl& self) { self.KsrTick(); }));
}

FloraControl::~FloraControl() = default;

void FloraControl::QueueHarvestState(std::uint32_t refId, bool harvested, bool byThisPlayer) {
  const HarvestState state{static_cast<std::uint8_t>(harvested ? 1 : 0), static_cast<std::uint8_t>(byThisPlayer ? 1 : 0)};
  auto [it, created] = lastQueued_.try_emplace(refId);
  // The created test matters for a first state of not harvested: it equals the default entry and
  // would otherwise be dropped as a repeat.
  if (!created && it->second == state) return;
  it->second = state;
  std::lock_guard lock(lock_);
  pending_.push_back({refId, state});
}

void FloraControl::RequeueHarvestState(std::uint32_t refId) {
  auto it = lastQueued_.find(refId);
  if (it == lastQueued_.end()) return;
  std::lock_guard lock(lock_);
  pending_.push_back({refId, it->second});
}

std::uint32_t FloraControl::FloraApplyDepth() {
  return t_floraCompletionDepth > 0 ? static_cast<std::uint32_t>(t_floraCompletionDepth) : 0;
}

void FloraControl::StorePendingRef(std::uint32_t refId, void* context) { pendingHarvests_[refId] = context; }

ByteLookup FloraControl::TryGetState(std::uint32_t refId) {
  auto it = applied_.find(refId);
  if (it == applied_.end()) return {};
  return {it->second.Harvested, true};
}

void FloraControl::KsrTick() {
  {
    std::lock_guard lock(lock_);
    // Swapping keeps the lock short, so the game calls run without it. draining_ must be empty
    // here, or changes already applied would return to pending_.
    pending_.swap(draining_);
  }
  for (const HarvestChange& change : draining_) KsrApplyHarvest(change);
  draining_.clear();
}

void FloraControl::KsrApplyHarvest(const HarvestChange& change) {
  // Recorded before the lookup, so IsManagedFlora and TryGetState know the state even when the
  // reference is not found.
  applied_[change.RefId] = change.State;
  void* reference = Game::ReferenceById(change.RefId);
  if (reference == nullptr) return;
  const bool harvestedNow = (Game::Field<std::uint32_t>{kRefFlagsField}.Read(reference) & kHarvestedBit) != 0;
  const bool harvested = change.State.Harvested != 0;
  auto held = pendingHarvests_.find(change.RefId);
  if (harvested && !harvestedNow && held != pendingHarvests_.end()) {
    void* context = held->second;
    pendingHarvests_.erase(held);
    const bool mine = change.State.ByThisPlayer != 0;
    // When someone else got the harvest, the flag is set first, so the held call meets a plant
    // that is already harvested.
    if (!mine) kSetHarvested(reference, true);
    ++t_floraCompletionDepth;
    kFloraHarvest(context, reference, *kPlayerReference);
    --t_floraCompletionDepth;
    Core::Log(Core::kLogDefault, "[Flora] ref 0x{:08X} harvested by {}", change.RefId, mine ? "this player" : "someone else");
    return;
  }
  // Reached without a held harvest to finish, or when the plant is to become unharvested; an equal
  // state causes no game call.
  if (harvested != harvestedNow) kSetHarvested(reference, harvested);
}

}  // namespace Keel::Control
