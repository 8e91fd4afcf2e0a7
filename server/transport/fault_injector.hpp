// Fault injection for outgoing datagrams, used by tests to prove reliability under a hostile
// network: loss, duplication, reordering (a random extra hold) and a fixed delay with jitter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "server/transport/net_address.hpp"

namespace Halyard::Relay::Transport {

struct FaultInjectionSettings {
  double lossRate = 0.0;        // share of datagrams dropped
  double duplicateRate = 0.0;   // share of datagrams sent twice
  double reorderRate = 0.0;     // share of datagrams held back by up to reorderHoldUs
  std::int64_t reorderHoldUs = 3000;
  std::int64_t delayUs = 0;     // added to every datagram
  std::int64_t jitterUs = 0;    // up to this much more
  std::uint32_t seed = 1;

  bool enabled() const noexcept {
    return lossRate > 0 || duplicateRate > 0 || reorderRate > 0 || delayUs > 0 || jitterUs > 0;
  }
};

class FaultInjector {
 public:
  using Emit = std::function<void(std::span<const std::uint8_t>, const NetAddress&)>;

  explicit FaultInjector(const FaultInjectionSettings& settings);

  // Routes one outgoing datagram: dropped, emitted now, or held until a later release().
  void route(std::span<const std::uint8_t> data, const NetAddress& to, std::int64_t nowUs, const Emit& emit);
  // Emits held datagrams whose time has come.
  void release(std::int64_t nowUs, const Emit& emit);
  // Earliest release time, or -1 when nothing is held.
  std::int64_t nextReleaseUs() const noexcept;

  std::uint64_t dropped() const noexcept { return dropped_; }
  std::uint64_t duplicated() const noexcept { return duplicated_; }

 private:
  struct Held {
    std::int64_t dueUs;
    NetAddress to;
    std::vector<std::uint8_t> data;
  };
  void hold(std::span<const std::uint8_t> data, const NetAddress& to, std::int64_t dueUs);
  double roll() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  FaultInjectionSettings settings_;
  std::mt19937 rng_;
  std::vector<Held> held_;  // kept as a min-heap on dueUs
  std::uint64_t dropped_ = 0;
  std::uint64_t duplicated_ = 0;
};

}  // namespace Halyard::Relay::Transport
