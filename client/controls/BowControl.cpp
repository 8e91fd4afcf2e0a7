/*
 * Reads and sets the arrow count in a pawn's quiver and stores or replays bow attacks, reaching
 * the game through property lookups and script function calls by name. Both arrow methods first
 * find the quiver through the pawn's pairing component. Recorded attacks live in a map keyed by
 * pawn, which sending an attack neither reads nor changes.
 */
#include "client/controls/BowControl.h"

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
std::string BowPawnName(const UObject* object) { return hly::U8(GetObjectNameOrNull(object)); }
}  // namespace

// Follows pawn to component to quiver and gives null as soon as one link is missing, so callers
// need a single null check.
UObject* BowControl::QuiverOf(UObject* pawn) {
  if (pawn == nullptr) return nullptr;
  UObject* component = properties_.GetObjectValue(pawn, HLY_W("WeaponsPairingComponent"));
  if (component == nullptr) return nullptr;
  return properties_.GetObjectValue(component, HLY_W("QuiverActor"));
}

bool BowControl::ReadArrowCount(UObject* quiver, std::int32_t& count) {
  // The call writes its return value into this block; count is assigned only after success, so a
  // failed call leaves the caller's value alone.
  struct {
    std::int32_t Result = 0;
  } params;
  if (!functions_.CallWithParams(quiver, HLY_W("GetArrowCount"), &params)) return false;
  count = params.Result;
  return true;
}

BowState BowControl::ReadState(UObject* pawn) {
  UObject* quiver = QuiverOf(pawn);
  if (quiver == nullptr) return {};
  BowState state{true, 0};
  if (!ReadArrowCount(quiver, state.ArrowCount)) {
    Core::Log(Core::kLogError, "[BowControl] ReadState: GetArrowCount invoke failed for {}", BowPawnName(pawn));
    state.ArrowCount = 0;
  }
  return state;
}

bool BowControl::ApplyArrowCount(UObject* pawn, std::int32_t count) {
  UObject* quiver = QuiverOf(pawn);
  if (quiver == nullptr) return false;
  std::int32_t current = 0;
  // Setting 12 on a quiver that already holds 12 succeeds without raising the change function. A
  // failed read is no obstacle: the change is then attempted anyway.
  if (ReadArrowCount(quiver, current) && current == count) return true;
  struct {
    std::int32_t Count;
  } params{count};
  if (functions_.CallWithParams(quiver, HLY_W("OnArrowCountChange"), &params)) return true;
  Core::Log(Core::kLogError, "[BowControl] ApplyArrowCount: OnArrowCountChange invoke failed for {}", BowPawnName(pawn));
  return false;
}

void BowControl::RecordBowAttack(UObject* pawn, float value, bool flag) {
  // One entry per pawn: a newer attack overwrites the older one.
  bowAttacks_[pawn] = {value, static_cast<std::uint8_t>(flag ? 1 : 0)};
}

bool BowControl::TryGetBowAttack(UObject* pawn, float* value, bool* flag) {
  auto it = bowAttacks_.find(pawn);
  if (it == bowAttacks_.end()) return false;
  // Either output pointer may be null when the caller wants just the other value.
  if (value != nullptr) *value = it->second.Value;
  if (flag != nullptr) *flag = it->second.Flag != 0;
  return true;
}

void BowControl::SendBowAttack(UObject* pawn, float value, bool flag) {
  struct {
    float Value;
    std::uint8_t Flag;
  } params{value, static_cast<std::uint8_t>(flag ? 1 : 0)};
  bowFlag_ = true;
  // Whatever the call does, the flag must not stay up: the bow hook would let the game's own
  // attacks of remote pawns through.
  bool called = false;
  try {
    called = functions_.CallWithParams(pawn, HLY_W("SendBowAttack"), &params);
  } catch (...) {
    bowFlag_ = false;
    throw;
  }
  bowFlag_ = false;
  if (!called) Core::Log(Core::kLogError, "[BowControl] Failed to invoke SendBowAttack!");
}

}  // namespace Keel::Control
