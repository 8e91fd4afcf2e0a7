// The server's one traffic meter. The relay records every message it receives or sends (per relay
// message code, and per networked component for entity deltas), every loop tick and the duration
// of every entity-world update. Recording is fixed-cost: arrays indexed by a byte, one relaxed
// atomic add per counter, no lock, no allocation. Once a second the sampler hands in the
// transport's cumulative counters and Sample() turns the window into an immutable sample, keeps it
// in a ring of recent samples and offers it to the live subscribers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/subscriber_map.hpp"
#include "server/core/time_provider.hpp"
#include "server/relay/network_metrics_records.hpp"

namespace Halyard::Relay {

// The transport's statistics since it started.
struct RelayWireCounters {
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t PacketsIn = 0;
  std::int64_t PacketsOut = 0;
  std::int64_t PacketLoss = 0;
  std::int32_t PeerCount = 0;
};

// The label of a networked component id (never empty).
class IComponentNameResolver {
 public:
  virtual ~IComponentNameResolver() = default;
  virtual std::string Resolve(std::uint8_t componentId) const = 0;
};

struct MessageCounters {
  std::uint64_t Messages = 0;
  std::uint64_t Bytes = 0;
};

class NetworkMetricsCollector {
 public:
  static constexpr std::int64_t EcsHistogramCap = 20'000;
  static constexpr std::int32_t kDefaultHistoryCapacity = 300;
  static constexpr std::int32_t kDefaultSubscriberChannelCapacity = 64;

  // Raises ArgumentOutOfRangeException for a capacity below 1. Null resolver or time provider: ids
  // read "Unregistered(<id>)" and the system clock is used.
  NetworkMetricsCollector(std::shared_ptr<const IComponentNameResolver> resolver = nullptr,
                          std::shared_ptr<const Core::ITimeProvider> time = nullptr, Core::Logger logger = {},
                          std::int32_t historyCapacity = kDefaultHistoryCapacity,
                          std::int32_t subscriberChannelCapacity = kDefaultSubscriberChannelCapacity);
  NetworkMetricsCollector(const NetworkMetricsCollector&) = delete;
  NetworkMetricsCollector& operator=(const NetworkMetricsCollector&) = delete;

  // One received message, code byte first.
  void RecordIngress(std::span<const std::uint8_t> message) noexcept;
  // One message sent to `recipients` peers: counts recipients messages and recipients × its bytes.
  void RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) noexcept;
  // One entity-world update, in ticks of 100 ns. Always counted; a negative duration enters neither
  // the time totals nor the histogram.
  void RecordEcsUpdate(std::int64_t durationTicks) noexcept;
  void RecordLoopTick() noexcept { loopTicks_.fetch_add(1, std::memory_order_relaxed); }

  // Closes the window (one caller at a time: the sampler).
  NetworkMetricsSamplePtr Sample(const RelayWireCounters& wire);
  // Oldest first, at most the history capacity.
  std::vector<NetworkMetricsSamplePtr> GetHistory() const;
  Core::Subscription<NetworkMetricsSamplePtr> Subscribe() { return subscribers_.Subscribe(); }
  void Unsubscribe(const Core::Guid& id) { subscribers_.Unsubscribe(id); }
  std::size_t SubscriberCount() const { return subscribers_.Count(); }

  static std::string DescribeCode(std::uint8_t code);
  // The microsecond value below which a share `p` of the histogram's updates lie (20,000 at most).
  static std::int64_t HistogramPercentileUs(std::span<const std::int64_t> buckets, double p, std::int64_t* total = nullptr);

  std::int32_t HistoryCapacity() const noexcept { return historyCapacity_; }

  // The current window, for tests and diagnostics.
  std::uint64_t EcsUpdates() const noexcept { return static_cast<std::uint64_t>(ecsUpdates_.load(std::memory_order_relaxed)); }
  std::uint64_t EcsUpdateTotalMicros() const noexcept { return static_cast<std::uint64_t>(ecsMicros_.load(std::memory_order_relaxed)); }
  std::uint64_t EcsUpdateMaxMicros() const noexcept { return static_cast<std::uint64_t>(ecsMaxMicros_.load(std::memory_order_relaxed)); }
  std::uint64_t EcsUpdateHistogram(std::int64_t micros) const noexcept;
  std::uint64_t LoopTicks() const noexcept { return static_cast<std::uint64_t>(loopTicks_.load(std::memory_order_relaxed)); }
  MessageCounters Ingress(std::uint8_t code) const noexcept;
  MessageCounters Egress(std::uint8_t code) const noexcept;

 private:
  struct Counters {
    std::atomic<std::int64_t> inBytes{0};
    std::atomic<std::int64_t> inMessages{0};
    std::atomic<std::int64_t> outBytes{0};
    std::atomic<std::int64_t> outMessages{0};
  };
  struct Header {
    std::uint8_t code = 0;
    std::uint8_t component = 0;
    bool hasComponent = false;
  };
  bool readHeader(std::span<const std::uint8_t> message, Header& header) const noexcept;
  NetworkMetricsWireSample wirePart(const RelayWireCounters& wire);
  NetworkMetricsLoopSample loopPart();
  std::int64_t wireDelta(const char* name, std::int64_t current, std::int64_t previous) const;

  std::shared_ptr<const IComponentNameResolver> resolver_;
  std::shared_ptr<const Core::ITimeProvider> time_;
  Core::Logger logger_;
  const std::int32_t historyCapacity_;

  std::array<Counters, 256> byCode_{};
  std::array<Counters, 256> byComponent_{};
  std::atomic<std::int64_t> loopTicks_{0};
  std::atomic<std::int64_t> ecsUpdates_{0};
  std::atomic<std::int64_t> ecsMicros_{0};
  std::atomic<std::int64_t> ecsMaxMicros_{0};
  std::unique_ptr<std::atomic<std::int32_t>[]> histogram_;

  std::unique_ptr<std::atomic<NetworkMetricsSamplePtr>[]> history_;
  std::atomic<std::int64_t> sampleCount_{0};
  std::int64_t previousTimestampNs_ = 0;
  RelayWireCounters previousWire_{};
  bool baselineTaken_ = false;
  Core::SubscriberMap<NetworkMetricsSamplePtr> subscribers_;
};

}  // namespace Halyard::Relay
