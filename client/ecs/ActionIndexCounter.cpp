/*
 * Keeps one running counter per action kind, shared by all pawns, beside the last number of each
 * pawn and kind. If pawn A draws 1 and pawn B then draws 2 of the same kind, A's record stays 1.
 * Writers lock exclusively, while TryGet shares the lock.
 */
#include "client/ecs/ActionIndexCounter.h"

#include <mutex>

namespace Hly::State {

std::uint32_t ActionIndexCounter::Next(const void* pawn, std::uint32_t kind) {
  std::unique_lock lock(lock_);
  const std::uint32_t value = ++counters_[kind];  // unsigned: wraps at 2^32
  if (pawn != nullptr) perPawn_[pawn][kind] = value;
  return value;
}

void ActionIndexCounter::Set(const void* pawn, std::uint32_t kind, std::uint32_t value) {
  if (pawn == nullptr) return;
  std::unique_lock lock(lock_);
  perPawn_[pawn][kind] = value;
}

// Uses find, not operator[], which would insert missing entries under a merely shared lock.
bool ActionIndexCounter::TryGet(const void* pawn, std::uint32_t kind, std::uint32_t* out) const {
  std::shared_lock lock(lock_);
  const auto pawnEntry = perPawn_.find(pawn);
  if (pawnEntry == perPawn_.end()) return false;
  const auto value = pawnEntry->second.find(kind);
  if (value == pawnEntry->second.end()) return false;
  *out = value->second;
  return true;
}

void ActionIndexCounter::Forget(const void* pawn) {
  if (pawn == nullptr) return;
  std::unique_lock lock(lock_);
  perPawn_.erase(pawn);
}

}  // namespace Hly::State
