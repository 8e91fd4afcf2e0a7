/*
 * Passes summon effects to the managed client as requests and ties the creatures it names back to
 * effects or masters. RecordRequest files an entry under the effect pointer and queues a record;
 * the client pops it and answers through Claim, after which LinkToEffect can hand the creature
 * over. ReleaseRequest and EndRequest both drop the entry, but only EndRequest reports its id. A
 * recurring tick refreshes adopted summons and corrects aggression. The request and adoption maps
 * stay on the KSR thread without a lock, while the two queues read by the client share mutex_.
 */
#include "client/controls/SummonControl.h"

#include <algorithm>
#include <exception>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/core/NoThrowCall.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

constexpr std::size_t kSummonRefParentCell = 0x80;
constexpr std::size_t kCellWorldSpace = 0xC8;
constexpr std::size_t kSummonCellGrid = 0xA0;
constexpr std::size_t kEffectElapsed = 0x08;
constexpr std::size_t kEffectDuration = 0x2C;
constexpr std::size_t kEffectDurationKind = 0x40;
constexpr std::size_t kEffectCreature = 0x68;
constexpr std::size_t kEffectPosition = 0x78;
constexpr std::size_t kEffectAngle = 0x8C;
// Virtual calls take a slot index, so the byte offset into the table is divided by the eight-byte
// pointer size: 0x360 / 8 is slot 108.
constexpr std::size_t kDeadSlot = 0x360 / 8;
constexpr std::size_t kReadActorValueSlot = 0x578 / 8;
constexpr std::size_t kChangeActorValueSlot = 0x5A0 / 8;
constexpr std::uint32_t kAggression = 33;
constexpr float kPlayerSummonAggression = 5.0f;
constexpr float kDegreesPerRadian = 57.295776f;

const Game::GameFn<std::uint16_t(void*)> kSummonActorLevel{Offsets::ActorGetLevel};
const Game::GameFn<void(void*, void*)> kSummonAttach{Offsets::SummonAttach};
const Game::GameFn<void(void*, void*)> kSummonRefresh{Offsets::SummonRefresh};

std::uint32_t SummonBaseFormId(void* actor) {
  void* base = Game::BaseFormOf(actor);
  return base != nullptr ? Game::FormIdOf(base) : 0;
}

bool SummonIsDead(void* actor) { return Game::VCall<std::uint8_t>(actor, kDeadSlot, std::int32_t{0}) != 0; }

// The engine call takes a change rather than a target, so the difference is passed: a reading of 2
// sends 3. The early return keeps the recurring tick from repeating the call and the log line once
// the value is 5.
void ApplySummonAggression(void* actor) {
  const float value = Game::VCall<float>(actor, kReadActorValueSlot, kAggression);
  if (value == kPlayerSummonAggression) return;
  Game::VCall<void>(actor, kChangeActorValueSlot, kAggression, kPlayerSummonAggression - value, std::uint64_t{0});
  Core::Log(Core::kLogDefault, "[Summon] refId=0x{:08X} aggression {} -> {} for a player summon", Game::FormIdOf(actor), value,
            kPlayerSummonAggression);
}

// Only the name of the failed entry point is logged; the exception text is dropped.
void SummonLogEscape(const char* slot, const char* /*what*/) { Core::Log(Core::kLogError, "[Summon] {} failed", slot); }

SummonControl& SummonSelf(void* ctx) { return *static_cast<SummonControl*>(ctx); }
}  // namespace

SummonControl::SummonControl(Contract::NpcSimulationControl& npcSimulation, Corvale::KsrUeRegistry& registry,
                             Core::KsrThreadGate& gate)
    : npcSimulation_(npcSimulation), registry_(registry), gate_(gate) {
  gate_.AddRecurring(jobs_.Job([](SummonControl& self) { self.KsrTick(); }));
}

// Either sign is enough: the puppet base form, or the registry's mark on the reference id.
bool SummonControl::IsPlayerPuppet(void* actor) const {
  return SummonBaseFormId(actor) == Game::kPuppetBaseFormId || registry_.KsrIsPuppet(Game::FormIdOf(actor));
}

// The local player is settled before the puppet test. For other actors an absent simulation state
// counts as simulated here; only a state that is found and nonzero means elsewhere.
bool SummonControl::IsCasterSimulatedHere(void* caster) {
  if (caster == nullptr) return false;
  if (caster == KsrPlayerCharacter()) return true;
  if (IsPlayerPuppet(caster)) return false;
  const ByteLookup state = npcSimulation_.GetRefSimulationState(Game::FormIdOf(caster));
  return !(state.Found && state.Value != 0);
}

// Waiting has the value 0, so a caller must look at Found, not Value, to tell a waiting request
// from no request.
ByteLookup SummonControl::TryGetRequestState(void* effect) {
  auto it = requestsByEffect_.find(effect);
  if (it == requestsByEffect_.end()) return {};
  return {static_cast<std::uint8_t>(it->second.State), true};
}

// Both pointers must be valid, since the record is a snapshot read from the effect and its caster
// at this moment. Later changes to either do not reach the client.
void SummonControl::RecordRequest(void* effect, void* caster, std::uint32_t baseFormId) {
  const std::uint32_t requestId = nextRequestId_++;
  SummonRequestRecord record{};  // the reserved bytes reach the managed client as zeros
  record.RequestId = requestId;
  record.CasterRefId = Game::FormIdOf(caster);
  record.BaseFormId = baseFormId;
  record.Position[0] = Game::Read<float>(effect, kEffectPosition) * Game::kUnrealUnitsPerKsrUnit;
  // The Y axis points the other way in Unreal space, so this component alone changes sign as it is
  // scaled.
  record.Position[1] = Game::Read<float>(effect, kEffectPosition + 4) * -Game::kUnrealUnitsPerKsrUnit;
  record.Position[2] = Game::Read<float>(effect, kEffectPosition + 8) * Game::kUnrealUnitsPerKsrUnit;
  // Radians become degrees and the heading turns back a quarter: 0 gives -90 and half pi gives
  // about 0. The result is not wrapped into a fixed range.
  record.Yaw = Game::Read<float>(effect, kEffectAngle) * kDegreesPerRadian - 90.0f;
  record.CasterLevel = kSummonActorLevel(caster);
  void* cell = Game::Field<void*>{kSummonRefParentCell}.Read(caster);
  // A cell counts as exterior only if it has a world space. Otherwise, or when the grid pointer is
  // null, CellX and CellY keep their zeros, so they mean nothing unless IsExterior is set.
  const bool exterior = cell != nullptr && Game::Field<void*>{kCellWorldSpace}.Read(cell) != nullptr;
  record.IsExterior = exterior ? 1 : 0;
  if (exterior) {
    if (const void* grid = Game::Field<void*>{kSummonCellGrid}.Read(cell); grid != nullptr) {
      record.CellX = Game::Field<std::int32_t>{0}.Read(grid);
      record.CellY = Game::Field<std::int32_t>{4}.Read(grid);
    }
  }
  const std::int32_t durationKind = Game::Read<std::int32_t>(effect, kEffectDurationKind);
  // Kinds 1 and 4 are reported as having no duration and leave SecondsLeft at 0. For the others, a
  // duration of 60 with 12.5 elapsed gives 47.5, and an overrun is held at 0.
  record.HasDuration = durationKind != 1 && durationKind != 4 ? 1 : 0;
  if (record.HasDuration != 0) {
    record.SecondsLeft =
        std::max(0.0f, Game::Read<float>(effect, kEffectDuration) - Game::Read<float>(effect, kEffectElapsed));
  }
  // Assignment replaces an earlier entry for the same effect pointer. The caster's id is kept so
  // that the tick can find the caster without reading the effect.
  requestsByEffect_[effect] = SummonEffectEntry{requestId, SummonRequestState::Waiting, 0, record.CasterRefId};
  {
    std::lock_guard lock(mutex_);
    pendingRecords_.push_back(record);
  }
  Core::Log(Core::kLogDefault, "[Summon] request {} by refId=0x{:08X}: base 0x{:08X} at level {}, {:.1f} s left",
            requestId, record.CasterRefId, baseFormId, record.CasterLevel, record.SecondsLeft);
}

// Hands the creature out once: a Waiting or already Linked entry yields null. Nothing is written
// to the effect here; the caller receives the reference.
void* SummonControl::LinkToEffect(void* effect) {
  auto it = requestsByEffect_.find(effect);
  if (it == requestsByEffect_.end() || it->second.State != SummonRequestState::Claimed) return nullptr;
  SummonEffectEntry& entry = it->second;
  void* reference = Game::ReferenceById(entry.SummonRefId);
  if (reference == nullptr) {
    Core::Log(Core::kLogWarning, "[Summon] request {} refId=0x{:08X} is gone before its effect could take it",
              entry.RequestId, entry.SummonRefId);
    // The entry stays Claimed, so a later call tries the lookup again.
    return nullptr;
  }
  entry.State = SummonRequestState::Linked;
  Core::Log(Core::kLogDefault, "[Summon] request {} linked refId=0x{:08X} to its effect", entry.RequestId,
            entry.SummonRefId);
  return reference;
}

// Unlike EndRequest, this queues no id for the client and writes to the effect, which must
// therefore still be alive.
void SummonControl::ReleaseRequest(void* effect) {
  auto it = requestsByEffect_.find(effect);
  if (it == requestsByEffect_.end()) return;
  // Copied out first, because erasing the entry invalidates the iterator.
  const std::uint32_t requestId = it->second.RequestId;
  Game::Field<void*>{kEffectCreature}.Write(effect, nullptr);
  requestsByEffect_.erase(it);
  Core::Log(Core::kLogDefault, "[Summon] request {} let go, its caster is simulated elsewhere now", requestId);
}

// The effect pointer serves only as a map key here and is not read.
void SummonControl::EndRequest(void* effect) {
  auto it = requestsByEffect_.find(effect);
  if (it == requestsByEffect_.end()) return;
  const std::uint32_t requestId = it->second.RequestId;
  requestsByEffect_.erase(it);
  {
    std::lock_guard lock(mutex_);
    endedRequestIds_.push_back(requestId);
  }
  Core::Log(Core::kLogDefault, "[Summon] request {} ended with its effect", requestId);
}

void SummonControl::Claim(std::uint32_t requestId, bool ownRequest, std::uint32_t summonRefId,
                          std::uint32_t masterRefId) {
  gate_.Enqueue(jobs_.Job([requestId, ownRequest, summonRefId, masterRefId](SummonControl& self) {
    self.KsrAdopt(requestId, ownRequest, summonRefId, masterRefId);
  }));
}

// Ends an adoption only; request entries are untouched, and an unknown id does nothing.
void SummonControl::Forget(std::uint32_t summonRefId) {
  gate_.Enqueue(jobs_.Job([summonRefId](SummonControl& self) { self.adopted_.erase(summonRefId); }));
}

void SummonControl::ApplyPlayerSummonAggression(std::uint32_t refId) {
  gate_.Enqueue(jobs_.Job([refId](SummonControl&) {
    // The actor is looked up inside the job, since it may be gone or dead by the time the job
    // runs.
    void* actor = Game::KsrActorByRefId(refId);
    if (actor != nullptr && !SummonIsDead(actor)) ApplySummonAggression(actor);
  }));
}

// Settles a claim in one of two ways: a request still on file gets its creature recorded for
// LinkToEffect, and anything else is adopted under its master. An own request whose entry has
// already been dropped also falls through to adoption.
void SummonControl::KsrAdopt(std::uint32_t requestId, bool ownRequest, std::uint32_t summonRefId,
                             std::uint32_t masterRefId) {
  if (ownRequest) {
    for (auto& [effect, entry] : requestsByEffect_) {
      if (entry.RequestId != requestId) continue;
      // Only the first claim counts; a repeated one cannot swap the creature of a Claimed or
      // Linked request.
      if (entry.State == SummonRequestState::Waiting) {
        entry.State = SummonRequestState::Claimed;
        entry.SummonRefId = summonRefId;
      }
      return;
    }
  }
  // An adopted summon keeps its first master until Forget or the tick removes it.
  if (adopted_.contains(summonRefId)) return;
  void* summon = Game::KsrActorByRefId(summonRefId);
  void* master = Game::KsrActorByRefId(masterRefId);
  if (summon == nullptr || master == nullptr) {
    Core::Log(Core::kLogWarning, "[Summon] cannot adopt refId=0x{:08X} for master refId=0x{:08X}, an actor is missing",
              summonRefId, masterRefId);
    return;
  }
  kSummonAttach(summon, master);
  adopted_[summonRefId] = masterRefId;
  Core::Log(Core::kLogDefault, "[Summon] adopted refId=0x{:08X} for master refId=0x{:08X}", summonRefId, masterRefId);
}

void SummonControl::KsrTick() {
  void* player = KsrPlayerCharacter();
  for (const auto& [effect, entry] : requestsByEffect_) {
    // A waiting entry has no creature yet; its SummonRefId is still 0.
    if (entry.State == SummonRequestState::Waiting) continue;
    void* caster = Game::KsrActorByRefId(entry.CasterRefId);
    // Summons of ordinary NPC casters keep their own aggression.
    if (caster == nullptr || (caster != player && SummonBaseFormId(caster) != Game::kPuppetBaseFormId)) continue;
    void* summon = Game::KsrActorByRefId(entry.SummonRefId);
    if (summon != nullptr && !SummonIsDead(summon)) ApplySummonAggression(summon);
  }
  for (auto it = adopted_.begin(); it != adopted_.end();) {
    void* summon = Game::KsrActorByRefId(it->first);
    void* master = Game::KsrActorByRefId(it->second);
    // The null tests come first, so the death check runs only on a summon that was found.
    bool drop = summon == nullptr || master == nullptr || SummonIsDead(summon);
    if (!drop && summon != player) {
      const ByteLookup state = npcSimulation_.GetRefSimulationState(it->first);
      // An adoption also ends once the summon is a player puppet or is simulated elsewhere.
      drop = IsPlayerPuppet(summon) || (state.Found && state.Value != 0);
    }
    if (drop) {
      // Erasing returns the next element, so the increment below must be skipped.
      it = adopted_.erase(it);
      continue;
    }
    kSummonRefresh(summon, master);
    // The refresh above is an engine call, so death is tested again before aggression is changed.
    if ((master == player || SummonBaseFormId(master) == Game::kPuppetBaseFormId) && !SummonIsDead(summon)) {
      ApplySummonAggression(summon);
    }
    ++it;
  }
}

// Takes the newest record first: after requests 1, 2 and 3 the first pop gives 3. When the queue
// is empty, out is left untouched.
bool SummonControl::TryPopSummonRecord(SummonRequestRecord& out) {
  std::lock_guard lock(mutex_);
  if (pendingRecords_.empty()) return false;
  out = pendingRecords_.back();
  pendingRecords_.pop_back();
  return true;
}

// This queue is drained independently of the records, so a request's end can be popped before its
// record.
bool SummonControl::TryPopSummonId(std::uint32_t& requestId) {
  std::lock_guard lock(mutex_);
  if (endedRequestIds_.empty()) return false;
  requestId = endedRequestIds_.back();
  endedRequestIds_.pop_back();
  return true;
}

// Lambdas without captures convert to plain function pointers, so the object travels as Context
// and must outlive the use of the block. NoThrowCall keeps exceptions from crossing into the
// managed caller.
void SummonControl::GetNativeBinding(NativeBinding& block) {
  block.Context = this;
  block.TryPopSummonRecord = [](void* ctx, SummonRequestRecord* out) -> std::uint8_t {
    return Core::NoThrowCall(SummonLogEscape, "TryPopSummonRecord",
                             [&]() -> std::uint8_t { return SummonSelf(ctx).TryPopSummonRecord(*out); });
  };
  block.TryPopSummonId = [](void* ctx, std::uint32_t* requestId) -> std::uint8_t {
    return Core::NoThrowCall(SummonLogEscape, "TryPopSummonId",
                             [&]() -> std::uint8_t { return SummonSelf(ctx).TryPopSummonId(*requestId); });
  };
  block.Claim = [](void* ctx, std::uint32_t requestId, std::int32_t ownRequest, std::uint32_t summonRefId,
                   std::uint32_t masterRefId) {
    Core::NoThrowCall(SummonLogEscape, "Claim",
                      [&] { SummonSelf(ctx).Claim(requestId, ownRequest != 0, summonRefId, masterRefId); });
  };
  block.Forget = [](void* ctx, std::uint32_t summonRefId) {
    Core::NoThrowCall(SummonLogEscape, "Forget", [&] { SummonSelf(ctx).Forget(summonRefId); });
  };
  block.ApplyPlayerSummonAggression = [](void* ctx, std::uint32_t refId) {
    Core::NoThrowCall(SummonLogEscape, "ApplyPlayerSummonAggression",
                      [&] { SummonSelf(ctx).ApplyPlayerSummonAggression(refId); });
  };
}

}  // namespace Keel::Control
