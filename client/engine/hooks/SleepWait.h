// The sleep/wait menu's Wait button becomes a group time-skip request: the target clock and the
// cached answer to "is this call the Wait button".
#pragma once

#include <cstdint>
#include <unordered_map>

namespace Keel::Hooks {

struct WaitTarget {
  float hour;  // 0 to under 24
  float days;
};

// `hours` waited from `gameHour` on day `daysPassed`, in single precision as the game keeps it.
WaitTarget ComputeWaitTarget(std::int32_t hours, float gameHour, float daysPassed);

// Verdicts per (class name, function name): the same function name on another class may be
// another button. Game thread only.
class WaitButtonVerdicts {
 public:
  template <typename Compute>
  bool Lookup(std::uint32_t classNameIndex, std::uint32_t functionNameIndex, Compute&& compute) {
    const std::uint64_t key = (static_cast<std::uint64_t>(classNameIndex) << 32) | functionNameIndex;
    const auto it = verdicts_.find(key);
    if (it != verdicts_.end()) return it->second;
    const bool verdict = compute();
    verdicts_.emplace(key, verdict);
    return verdict;
  }
  void Clear() { verdicts_.clear(); }

 private:
  std::unordered_map<std::uint64_t, bool> verdicts_;
};

}  // namespace Keel::Hooks
