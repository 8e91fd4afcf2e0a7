// One sample of the network metrics: immutable values shared between the sampler, the history and
// the live subscribers. Equality compares stored members (arrays by identity, as the panel's
// records do); ToString lists every member, computed ones included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Halyard::Relay {

struct NetworkMetricsWireSample {
  std::int64_t InBytes = 0;
  std::int64_t OutBytes = 0;
  std::int64_t InPackets = 0;
  std::int64_t OutPackets = 0;
  std::int64_t PacketLoss = 0;
  std::int32_t PeerCount = 0;

  // The transport counts datagram payloads; a fixed 28 bytes of IP and UDP header per packet
  // estimates the link.
  std::int64_t EstimatedLinkInBytes() const noexcept { return InBytes + 28 * InPackets; }
  std::int64_t EstimatedLinkOutBytes() const noexcept { return OutBytes + 28 * OutPackets; }

  friend bool operator==(const NetworkMetricsWireSample&, const NetworkMetricsWireSample&) = default;
  std::string ToString() const;
};

struct NetworkMetricsLoopSample {
  std::int64_t LoopTicks = 0;
  std::int64_t EcsUpdates = 0;
  double EcsMeanMs = 0;
  double EcsP50Ms = 0;
  double EcsP99Ms = 0;
  double EcsMaxMs = 0;

  friend bool operator==(const NetworkMetricsLoopSample&, const NetworkMetricsLoopSample&) = default;
  std::string ToString() const;
};

struct NetworkMetricsCodeEntry {
  std::string Code;
  std::int64_t InBytes = 0;
  std::int64_t InMessages = 0;
  std::int64_t OutBytes = 0;
  std::int64_t OutMessages = 0;

  friend bool operator==(const NetworkMetricsCodeEntry&, const NetworkMetricsCodeEntry&) = default;
  std::string ToString() const;
};

struct NetworkMetricsComponentEntry {
  std::string Component;
  std::uint8_t ComponentId = 0;
  std::int64_t InBytes = 0;
  std::int64_t InMessages = 0;
  std::int64_t OutBytes = 0;
  std::int64_t OutMessages = 0;

  // How many bytes went out per byte that came in; none when nothing came in.
  std::optional<double> Amplification() const noexcept {
    if (InBytes == 0) return std::nullopt;
    return static_cast<double>(OutBytes) / static_cast<double>(InBytes);
  }

  friend bool operator==(const NetworkMetricsComponentEntry&, const NetworkMetricsComponentEntry&) = default;
  std::string ToString() const;
};

struct NetworkMetricsSample {
  std::chrono::system_clock::time_point Timestamp;
  double DurationSeconds = 0;
  NetworkMetricsWireSample Wire;
  NetworkMetricsLoopSample Loop;
  std::shared_ptr<const std::vector<NetworkMetricsCodeEntry>> ByCode;
  std::shared_ptr<const std::vector<NetworkMetricsComponentEntry>> ByComponent;

  friend bool operator==(const NetworkMetricsSample&, const NetworkMetricsSample&) = default;
  std::string ToString() const;
};

using NetworkMetricsSamplePtr = std::shared_ptr<const NetworkMetricsSample>;

}  // namespace Halyard::Relay
