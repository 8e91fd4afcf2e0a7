// In-process network metrics: every message the relay receives or sends, counted by its code,
// and the relay loop's ticks. Atomic counters, safe from any thread. Master-server reporting and
// the administration panel read them; per-component classification plugs in beside the codes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace Halyard::Relay {

struct MessageCounters {
  std::uint64_t Messages = 0;
  std::uint64_t Bytes = 0;
};

class NetworkMetricsCollector {
 public:
  // One received message (its first byte is the code); an empty one is not counted.
  void RecordIngress(std::span<const std::uint8_t> message) noexcept;
  // One message sent to `recipients` players: adds bytes × recipients and recipients.
  void RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) noexcept;
  void IncrementLoopTicks() noexcept { loopTicks_.fetch_add(1, std::memory_order_relaxed); }
  // One entity-world group run, in ticks of 100 ns; false (nothing recorded) when negative.
  bool RecordEcsUpdate(std::int64_t durationTicks) noexcept;
  std::uint64_t EcsUpdates() const noexcept { return ecsUpdates_.load(std::memory_order_relaxed); }
  std::uint64_t EcsUpdateTotalMicros() const noexcept { return ecsMicros_.load(std::memory_order_relaxed); }
  std::uint64_t EcsUpdateMaxMicros() const noexcept { return ecsMaxMicros_.load(std::memory_order_relaxed); }
  // Runs that took `micros` whole microseconds (the last bucket holds everything from 20,000 on).
  std::uint64_t EcsUpdateHistogram(std::int64_t micros) const noexcept;
  static constexpr std::int64_t EcsHistogramCap = 20'000;

  std::uint64_t LoopTicks() const noexcept { return loopTicks_.load(std::memory_order_relaxed); }
  MessageCounters Ingress(std::uint8_t code) const noexcept;
  MessageCounters Egress(std::uint8_t code) const noexcept;

 private:
  struct Slot {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  std::atomic<std::uint64_t> loopTicks_{0};
  std::atomic<std::uint64_t> ecsUpdates_{0};
  std::atomic<std::uint64_t> ecsMicros_{0};
  std::atomic<std::uint64_t> ecsMaxMicros_{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> ecsHistogram_{new std::atomic<std::uint64_t>[EcsHistogramCap + 1]{}};
  std::array<Slot, 256> ingress_{};
  std::array<Slot, 256> egress_{};
};

}  // namespace Halyard::Relay
