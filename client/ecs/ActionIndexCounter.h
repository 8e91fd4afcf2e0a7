// Numbers actions per kind (0 spell release, 1 melee hit, 3 arrow shot) so that a remote client can
// match a replayed action with the one the owner numbered, and remembers each pawn's last number.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace Hly::State {

class ActionIndexCounter {
 public:
  // The kind's next number (the first is 1; wraps at 2^32); recorded as the pawn's last number of
  // that kind when a pawn is given. Any thread.
  std::uint32_t Next(const void* pawn, std::uint32_t kind);
  // Records a number received for a pawn; counters are not touched. A null pawn does nothing.
  void Set(const void* pawn, std::uint32_t kind, std::uint32_t value);
  // The pawn's last number of the kind; false (out untouched) when none is recorded.
  bool TryGet(const void* pawn, std::uint32_t kind, std::uint32_t* out) const;
  // Drops the pawn's records: called when its actor is released, so that a later pawn at the same
  // address starts without them and the records do not grow with every pawn ever seen.
  void Forget(const void* pawn);

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<const void*, std::unordered_map<std::uint32_t, std::uint32_t>> perPawn_;
  std::unordered_map<std::uint32_t, std::uint32_t> counters_;
};

}  // namespace Hly::State
