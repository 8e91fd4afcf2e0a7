/*
 * Brings the state of containers, dropped items and plants from their components into the local
 * game, skipping entities whose reference id is 0. Containers and plants are handed straight to
 * their controls. Dropped items take two steps: Update records the wanted values in pending_ under
 * the lock, and a recurring gate job swaps that map out and applies it through engine functions.
 */
#include "client/sync/WorldObjectSync.h"

#include <cstring>
#include <utility>

#include "client/controls/FloraControl.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Hly::ECS::Systems {

namespace {

namespace Offsets = Keel::Game::Offsets;
using Keel::Game::GameFn;

// Getters and setters come in pairs, so that KsrApplyPending can read a value first and skip a
// write that would change nothing.
const GameFn<float(void*)> kListItemHealth{Offsets::StackExtraValue1};
const GameFn<void(void*, float)> kSetListItemHealth{Offsets::SetDurabilityExtra};
const GameFn<float(void*)> kListCharge{Offsets::StackExtraValue2};
const GameFn<void(void*, float)> kSetListCharge{Offsets::SetChargeExtra};
const GameFn<std::int16_t(void*)> kListStackCount{Offsets::ExtraListStackCount};
const GameFn<void(void*, std::int32_t)> kSetListStackCount{Offsets::SetExtraListStackCount};

// Added in bytes to a reference's address to reach its extra list, so it must match the engine's
// object layout.
constexpr std::size_t kReferenceExtraList = 0x88;

}  // namespace

ContainerItemsSyncSystem::ContainerItemsSyncSystem(Keel::Control::ContainerControl& containers)
    : NativeQuerySystem(this), containers_(containers) {}

void ContainerItemsSyncSystem::Update(MetadataComponent*, LocalRefIdComponent* refId,
                                      LocalContainerItemsComponent* items, EntityHandle) {
  if (refId->RefId == 0) return;
  // The vector is reused to keep its capacity. An empty item list is still passed on, as an empty
  // container is a valid wanted state.
  desired_.clear();
  for (const LocalContainerEntry& entry : items->Items) {
    desired_.push_back({entry.FormId, entry.Count, entry.Health, entry.Charge});
  }
  containers_.SetDesiredItems(refId->RefId, desired_);
}

DroppedItemExtraDataSyncSystem::DroppedItemExtraDataSyncSystem(Keel::Core::KsrThreadGate& gate)
    : NativeQuerySystem(this) {
  gate.AddRecurring(jobs_.Job([](DroppedItemExtraDataSyncSystem& self) { self.KsrApplyPending(); }));
}

void DroppedItemExtraDataSyncSystem::Update(MetadataComponent*, LocalRefIdComponent* refId,
                                            DroppedItemExtraDataComponent* extra, StackCountComponent* stack,
                                            EntityHandle) {
  if (refId->RefId == 0) return;
  std::lock_guard lock(lock_);
  // Recorded on every update, changed or not; the comparison with the game is left to the engine
  // thread. A later record for the same reference replaces the earlier one.
  pending_[refId->RefId] = {extra->_durability, extra->_charge, stack->_count};
}

void DroppedItemExtraDataSyncSystem::KsrApplyPending() {
  {
    std::lock_guard lock(lock_);
    // Swapping keeps the lock short, since the engine calls below run without it. working_ was
    // emptied at the end of the last run, so pending_ starts empty again.
    std::swap(pending_, working_);
  }
  for (const auto& entry : working_) {
    void* reference = Keel::Game::ReferenceById(entry.first);
    // The record is dropped, not kept for a retry; the next Update of the entity writes a new one.
    if (reference == nullptr) continue;
    void* list = static_cast<std::uint8_t*>(reference) + kReferenceExtraList;
    const PendingExtra& want = entry.second;
    // The exact comparison with -1 works because that value is a marker, not a computed result.
    // Durability -1 with charge 40 leaves the item's health alone and sets only the charge.
    if (want.Durability != kNoInstanceOverride && want.Durability != kListItemHealth(list)) {
      kSetListItemHealth(list, want.Durability);
    }
    if (want.Charge != kNoInstanceOverride && want.Charge != kListCharge(list)) kSetListCharge(list, want.Charge);
    // Counts below 1 are ignored, so a zero or negative count never reaches the game.
    if (want.StackCount >= 1 && want.StackCount != static_cast<std::int32_t>(kListStackCount(list))) {
      kSetListStackCount(list, want.StackCount);
    }
  }
  working_.clear();
}

FloraSyncSystem::FloraSyncSystem(Keel::Control::FloraControl& flora, const SessionStateBlock& session)
    : NativeQuerySystem(this), flora_(flora), session_(session) {}

void FloraSyncSystem::Update(MetadataComponent*, LocalRefIdComponent* refId, FloraComponent* flora, EntityHandle) {
  if (refId->RefId == 0) return;
  std::uint16_t harvestedBy;
  // The packed layout puts this 16-bit field at the odd offset 3, so it is copied out bytewise
  // instead of being read through a pointer that may be misaligned.
  std::memcpy(&harvestedBy, reinterpret_cast<const std::uint8_t*>(flora) + offsetof(FloraComponent, _harvestedBy),
              sizeof harvestedBy);
  flora_.QueueHarvestState(refId->RefId, flora->_isHarvested != 0, harvestedBy == session_.ReadLocalPlayerId());
}

}  // namespace Hly::ECS::Systems
