// A player's share of what the relay fans out for it: two token buckets, bytes and copies (each
// counted once per recipient), that refill continuously and hold one second's worth. A new share
// starts full. The relay's client events and the loop's entity messages each keep one.
#pragma once

#include <algorithm>
#include <cstdint>

namespace Halyard::Relay {

struct FanOutShare {
  double bytes = 0;  // tokens left; a charge may overdraw them
  double copies = 0;
  std::int64_t refillUs = 0;
  bool started = false;

  // Refills for the time passed until `nowUs` and returns it in seconds (at most one).
  double refill(std::int64_t nowUs, double bytesPerSecond, double copiesPerSecond) {
    const double elapsed =
        started ? static_cast<double>(std::clamp<std::int64_t>(nowUs - refillUs, 0, 1'000'000)) / 1e6 : 1.0;
    started = true;
    refillUs = nowUs;
    bytes = std::min(bytesPerSecond, bytes + elapsed * bytesPerSecond);
    copies = std::min(copiesPerSecond, copies + elapsed * copiesPerSecond);
    return elapsed;
  }
  void charge(double byteCost, double copyCost) {
    bytes -= byteCost;
    copies -= copyCost;
  }
};

}  // namespace Halyard::Relay
