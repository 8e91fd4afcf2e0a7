#include "server/relay/network_metrics_collector.hpp"

namespace Halyard::Relay {

void NetworkMetricsCollector::RecordIngress(std::span<const std::uint8_t> message) noexcept {
  if (message.empty()) return;
  auto& slot = ingress_[message[0]];
  slot.messages.fetch_add(1, std::memory_order_relaxed);
  slot.bytes.fetch_add(message.size(), std::memory_order_relaxed);
}

void NetworkMetricsCollector::RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) noexcept {
  if (recipients <= 0 || message.empty()) return;
  auto& slot = egress_[message[0]];
  const auto n = static_cast<std::uint64_t>(recipients);
  slot.messages.fetch_add(n, std::memory_order_relaxed);
  slot.bytes.fetch_add(message.size() * n, std::memory_order_relaxed);
}

bool NetworkMetricsCollector::RecordEcsUpdate(std::int64_t durationTicks) noexcept {
  if (durationTicks < 0) return false;
  const std::int64_t micros = durationTicks / 10;
  ecsUpdates_.fetch_add(1, std::memory_order_relaxed);
  ecsMicros_.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_relaxed);
  ecsHistogram_[micros < EcsHistogramCap ? micros : EcsHistogramCap].fetch_add(1, std::memory_order_relaxed);
  auto max = ecsMaxMicros_.load(std::memory_order_relaxed);
  while (static_cast<std::uint64_t>(micros) > max &&
         !ecsMaxMicros_.compare_exchange_weak(max, static_cast<std::uint64_t>(micros), std::memory_order_relaxed)) {
  }
  return true;
}

std::uint64_t NetworkMetricsCollector::EcsUpdateHistogram(std::int64_t micros) const noexcept {
  if (micros < 0) return 0;
  return ecsHistogram_[micros < EcsHistogramCap ? micros : EcsHistogramCap].load(std::memory_order_relaxed);
}

MessageCounters NetworkMetricsCollector::Ingress(std::uint8_t code) const noexcept {
  return {ingress_[code].messages.load(std::memory_order_relaxed), ingress_[code].bytes.load(std::memory_order_relaxed)};
}

MessageCounters NetworkMetricsCollector::Egress(std::uint8_t code) const noexcept {
  return {egress_[code].messages.load(std::memory_order_relaxed), egress_[code].bytes.load(std::memory_order_relaxed)};
}

}  // namespace Halyard::Relay
