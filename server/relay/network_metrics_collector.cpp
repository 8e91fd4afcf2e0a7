/*
 * Counts relay messages and bytes per code and per component, along with the durations of entity
 * updates, and turns the totals into one sample per window. The Record methods add to relaxed
 * atomics and take no lock, so they may run while a sample is taken. Sample drains those counters,
 * reports the wire counters as differences from the previous call, puts the result in a ring of
 * recent samples and publishes it to the subscribers. Its window start and wire baseline carry
 * over from call to call without a lock here, so calls of Sample must not overlap.
 */
#include "server/relay/network_metrics_collector.hpp"

#include <cmath>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "native/errors.hpp"

namespace Halyard::Relay {

namespace {

// Must agree with kNamedCodes, where 250 - 243 = 7 is the entry "EcsDelta"; it is the one code
// whose messages are also counted per component.
constexpr std::uint8_t kEcsDeltaCode = 250;

// Indexed by code - 243, so the order is fixed and the 13 entries must cover 243 to 255 without a
// gap.
constexpr const char* kNamedCodes[] = {
    "EcsInternedStrings", "EcsChangeScope",      "RequestSetActiveCellsEvent", "EcsChangeOwnership",
    "EcsDeleteEntity",    "EcsCreateEntity",     "EcsSnapshot",                "EcsDelta",
    "OtherPlayerAreaEvent", "OtherPlayerConnectionEvent", "AreaEvent",         "RequestAreaEvent",
    "HandshakeConnected"};

// A tick is 100 ns, so 25 ticks give 2 µs. Truncation also turns -5 ticks into 0, so only a
// duration of -10 ticks or less comes out negative.
std::int64_t toWholeMicros(std::int64_t ticks) noexcept {
  const double micros = static_cast<double>(ticks) / 10.0;
  if (std::isnan(micros)) return 0;
  if (micros >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(micros);  // truncates toward zero
}

// A missing value becomes empty text, so the field's name is still printed with nothing after its
// equals sign.
std::string optionalText(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : std::string();
}

}  // namespace

std::string NetworkMetricsWireSample::ToString() const {
  return fmt::format(
      "NetworkMetricsWireSample {{ InBytes = {}, OutBytes = {}, InPackets = {}, OutPackets = {}, PacketLoss = {}, "
      "PeerCount = {}, EstimatedLinkInBytes = {}, EstimatedLinkOutBytes = {} }}",
      InBytes, OutBytes, InPackets, OutPackets, PacketLoss, PeerCount, EstimatedLinkInBytes(), EstimatedLinkOutBytes());
}

std::string NetworkMetricsLoopSample::ToString() const {
  return fmt::format(
      "NetworkMetricsLoopSample {{ LoopTicks = {}, EcsUpdates = {}, EcsMeanMs = {}, EcsP50Ms = {}, EcsP99Ms = {}, "
      "EcsMaxMs = {} }}",
      LoopTicks, EcsUpdates, EcsMeanMs, EcsP50Ms, EcsP99Ms, EcsMaxMs);
}

std::string NetworkMetricsCodeEntry::ToString() const {
  return fmt::format("NetworkMetricsCodeEntry {{ Code = {}, InBytes = {}, InMessages = {}, OutBytes = {}, OutMessages = {} }}",
                     Code, InBytes, InMessages, OutBytes, OutMessages);
}

std::string NetworkMetricsComponentEntry::ToString() const {
  return fmt::format(
      "NetworkMetricsComponentEntry {{ Component = {}, ComponentId = {}, InBytes = {}, InMessages = {}, OutBytes = {}, "
      "OutMessages = {}, Amplification = {} }}",
      Component, ComponentId, InBytes, InMessages, OutBytes, OutMessages, optionalText(Amplification()));
}

// Lists are given by their length only, a null one as 0. The cast to microseconds makes %S print
// six decimals, and the offset is fixed text, so Timestamp has to be in UTC.
std::string NetworkMetricsSample::ToString() const {
  return fmt::format(
      "NetworkMetricsSample {{ Timestamp = {:%Y-%m-%dT%H:%M:%S}+00:00, DurationSeconds = {}, Wire = {}, Loop = {}, "
      "ByCode = NetworkMetricsCodeEntry[{}], ByComponent = NetworkMetricsComponentEntry[{}] }}",
      std::chrono::time_point_cast<std::chrono::microseconds>(Timestamp), DurationSeconds, Wire.ToString(),
      Loop.ToString(), ByCode ? ByCode->size() : 0, ByComponent ? ByComponent->size() : 0);
}

// A null clock is replaced by the system clock. The subscriber list is built before the body can
// check its capacity, so a capacity below 1 is passed on as 1 there and then refused by the throw
// below.
NetworkMetricsCollector::NetworkMetricsCollector(std::shared_ptr<const IComponentNameResolver> resolver,
                                                 std::shared_ptr<const Core::ITimeProvider> time, Core::Logger logger,
                                                 std::int32_t historyCapacity, std::int32_t subscriberChannelCapacity)
    : resolver_(std::move(resolver)),
      time_(time ? std::move(time) : std::make_shared<Core::SystemTimeProvider>()),
      logger_(std::move(logger)),
      historyCapacity_(historyCapacity),
      subscribers_(subscriberChannelCapacity > 0 ? static_cast<std::size_t>(subscriberChannelCapacity) : 1) {
  // Has to come before the ring is allocated: a negative capacity cast to size_t would ask for an
  // enormous array, and zero would make the modulo in Sample divide by zero.
  if (historyCapacity < 1)
    throw ArgumentOutOfRangeException("historyCapacity",
                                      fmt::format("History capacity must be at least 1. (Actual value was {}.)", historyCapacity));
  if (subscriberChannelCapacity < 1)
    throw ArgumentOutOfRangeException(
        "subscriberChannelCapacity",
        fmt::format("Subscriber channel capacity must be at least 1. (Actual value was {}.)", subscriberChannelCapacity));
  // One bucket per whole microsecond below the cap, and a last one for everything at or above it,
  // hence the + 1.
  histogram_.reset(new std::atomic<std::int32_t>[EcsHistogramCap + 1]{});
  // Slots start out null, which GetHistory skips.
  history_.reset(new std::atomic<NetworkMetricsSamplePtr>[static_cast<std::size_t>(historyCapacity)]);
  // The first window is measured from construction.
  previousTimestampNs_ = time_->GetTimestampNs();
}

// Returns false only for an empty message, which is then not counted at all. In a delta the
// component id is the byte at index 5, behind the code and four bytes that are not read here.
bool NetworkMetricsCollector::readHeader(std::span<const std::uint8_t> message, Header& header) const noexcept {
  if (message.empty()) {
    logger_.warning("Ignoring empty relay payload while recording network metrics");
    return false;
  }
  header.code = message[0];
  if (header.code != kEcsDeltaCode) return true;
  if (message.size() < 6) {
    logger_.warning("Ignoring ECS delta payload of {Length} byte(s): too short to carry a component id",
                    static_cast<std::int32_t>(message.size()));
    // Still true: a delta of 5 bytes or fewer counts under its code, just not under a component.
    return true;
  }
  header.component = message[5];
  header.hasComponent = true;
  return true;
}

// The size counted includes the code byte. A delta is counted twice, under its code and under its
// component, so the two tables must not be added together.
void NetworkMetricsCollector::RecordIngress(std::span<const std::uint8_t> message) noexcept {
  Header header;
  if (!readHeader(message, header)) return;
  const auto bytes = static_cast<std::int64_t>(message.size());
  auto& code = byCode_[header.code];
  code.inBytes.fetch_add(bytes, std::memory_order_relaxed);
  code.inMessages.fetch_add(1, std::memory_order_relaxed);
  if (!header.hasComponent) return;
  auto& component = byComponent_[header.component];
  component.inBytes.fetch_add(bytes, std::memory_order_relaxed);
  component.inMessages.fetch_add(1, std::memory_order_relaxed);
}

// One call stands for a copy to each recipient: 100 bytes to 3 recipients add 300 bytes and 3
// messages. Without recipients nothing is recorded, and an empty message is not warned about
// either.
void NetworkMetricsCollector::RecordEgress(std::span<const std::uint8_t> message, std::int32_t recipients) noexcept {
  if (recipients <= 0) return;
  Header header;
  if (!readHeader(message, header)) return;
  // Widened before the multiplication, so a large message to many recipients does not overflow 32
  // bits.
  const std::int64_t bytes = static_cast<std::int64_t>(message.size()) * recipients;
  auto& code = byCode_[header.code];
  code.outBytes.fetch_add(bytes, std::memory_order_relaxed);
  code.outMessages.fetch_add(recipients, std::memory_order_relaxed);
  if (!header.hasComponent) return;
  auto& component = byComponent_[header.component];
  component.outBytes.fetch_add(bytes, std::memory_order_relaxed);
  component.outMessages.fetch_add(recipients, std::memory_order_relaxed);
}

// The update is counted before its duration is checked, so a negative one raises EcsUpdates but
// leaves the total time, the histogram and the maximum alone.
void NetworkMetricsCollector::RecordEcsUpdate(std::int64_t durationTicks) noexcept {
  ecsUpdates_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t micros = toWholeMicros(durationTicks);
  if (micros < 0) {
    logger_.error("Negative ECS update duration {DurationMs} ms recorded; ignoring the sample",
                  static_cast<double>(durationTicks) / 10'000.0);
    return;
  }
  ecsMicros_.fetch_add(micros, std::memory_order_relaxed);
  histogram_[micros < EcsHistogramCap ? micros : EcsHistogramCap].fetch_add(1, std::memory_order_relaxed);
  // A failed exchange reloads max, so the loop ends once this duration is stored or another thread
  // has stored one at least as large.
  auto max = ecsMaxMicros_.load(std::memory_order_relaxed);
  while (micros > max && !ecsMaxMicros_.compare_exchange_weak(max, micros, std::memory_order_relaxed)) {
  }
}

// Every byte value has a name: up to 149 and up to 242 by number, the rest from the table, so 255
// reads index 12, its last entry.
std::string NetworkMetricsCollector::DescribeCode(std::uint8_t code) {
  if (code <= 149) return fmt::format("ClientRpc({})", code);
  if (code <= 242) return fmt::format("ServerRpc({})", code);
  return kNamedCodes[code - 243];
}

// Nearest rank: the bucket index, in microseconds, at which the running count reaches ceil(n * p).
// With 10 updates, p = 0.99 gives rank 10, the slowest one. Durations past the cap are reported as
// the cap, and an empty histogram gives 0.
std::int64_t NetworkMetricsCollector::HistogramPercentileUs(std::span<const std::int64_t> buckets, double p,
                                                            std::int64_t* total) {
  std::int64_t n = 0;
  for (const auto count : buckets) n += count;
  if (total) *total = n;
  if (n == 0) return 0;
  auto target = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * p));
  // Rank 0 would be met by the first bucket even when it is empty; rank 1 is the smallest recorded
  // duration.
  if (target < 1) target = 1;
  std::int64_t running = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    running += buckets[i];
    if (running >= target) return static_cast<std::int64_t>(i);
  }
  // Reached only when the rank exceeds the count, as with p above 1.
  return EcsHistogramCap;
}

// A counter that fell gives zero for one window only, since wirePart has already stored the lower
// value as the new baseline: 500, 120, 200 reports 0 and then 80.
std::int64_t NetworkMetricsCollector::wireDelta(const char* name, std::int64_t current, std::int64_t previous) const {
  if (current >= previous) return current - previous;
  logger_.error("Wire counter {Counter} went backwards ({Current} < {Previous}); reporting zero for this window",
                std::string(name),
                current, previous);
  return 0;
}

// The first call only takes the baseline and reports zeros, so traffic from before it does not
// show up as one huge window. PeerCount is a current level and is passed through as it is.
NetworkMetricsWireSample NetworkMetricsCollector::wirePart(const RelayWireCounters& wire) {
  NetworkMetricsWireSample sample;
  sample.PeerCount = wire.PeerCount;
  if (!baselineTaken_) {
    baselineTaken_ = true;
    previousWire_ = wire;
    return sample;
  }
  const RelayWireCounters previous = previousWire_;
  previousWire_ = wire;
  sample.InBytes = wireDelta("BytesIn", wire.BytesIn, previous.BytesIn);
  sample.OutBytes = wireDelta("BytesOut", wire.BytesOut, previous.BytesOut);
  sample.InPackets = wireDelta("PacketsIn", wire.PacketsIn, previous.PacketsIn);
  sample.OutPackets = wireDelta("PacketsOut", wire.PacketsOut, previous.PacketsOut);
  sample.PacketLoss = wireDelta("PacketLoss", wire.PacketLoss, previous.PacketLoss);
  return sample;
}

// The counters are drained one after another, so an update recorded meanwhile may have its parts
// split between two windows.
NetworkMetricsLoopSample NetworkMetricsCollector::loopPart() {
  NetworkMetricsLoopSample loop;
  loop.LoopTicks = loopTicks_.exchange(0, std::memory_order_relaxed);
  loop.EcsUpdates = ecsUpdates_.exchange(0, std::memory_order_relaxed);
  const std::int64_t totalUs = ecsMicros_.exchange(0, std::memory_order_relaxed);
  const std::int64_t maxUs = ecsMaxMicros_.exchange(0, std::memory_order_relaxed);
  // A copy of the histogram, so both percentiles read one state; the buckets are then cleared.
  std::vector<std::int64_t> buckets(static_cast<std::size_t>(EcsHistogramCap + 1));
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = histogram_[i].load(std::memory_order_relaxed);
  std::int64_t n = 0;
  const std::int64_t p50 = HistogramPercentileUs(buckets, 0.5, &n);
  const std::int64_t p99 = HistogramPercentileUs(buckets, 0.99);
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // Subtracts what was read instead of storing zero, so updates recorded since the copy stay for
    // the next window: a bucket read as 4 that has grown to 5 keeps 1.
    if (buckets[i] != 0) histogram_[i].fetch_sub(static_cast<std::int32_t>(buckets[i]), std::memory_order_relaxed);
  }
  // Divides by the histogram's count, not by EcsUpdates, because negative durations are missing
  // from the total time.
  const double mean = n != 0 ? static_cast<double>(totalUs) / static_cast<double>(n) : 0.0;
  loop.EcsMeanMs = mean / 1000.0;
  loop.EcsP50Ms = static_cast<double>(p50) / 1000.0;
  loop.EcsP99Ms = static_cast<double>(p99) / 1000.0;
  loop.EcsMaxMs = static_cast<double>(maxUs) / 1000.0;
  return loop;
}

// Starts a new window each time, so a second caller would take counts away from the first one's
// samples.
NetworkMetricsSamplePtr NetworkMetricsCollector::Sample(const RelayWireCounters& wire) {
  auto sample = std::make_shared<NetworkMetricsSample>();
  const std::int64_t now = time_->GetTimestampNs();
  sample->DurationSeconds = static_cast<double>(now - previousTimestampNs_) / 1e9;
  previousTimestampNs_ = now;
  sample->Timestamp = time_->GetUtcNow();
  sample->Wire = wirePart(wire);
  sample->Loop = loopPart();

  auto byCode = std::make_shared<std::vector<NetworkMetricsCodeEntry>>();
  for (int code = 0; code < 256; ++code) {
    auto& c = byCode_[static_cast<std::size_t>(code)];
    const auto inBytes = c.inBytes.exchange(0, std::memory_order_relaxed);
    const auto inMessages = c.inMessages.exchange(0, std::memory_order_relaxed);
    const auto outBytes = c.outBytes.exchange(0, std::memory_order_relaxed);
    const auto outMessages = c.outMessages.exchange(0, std::memory_order_relaxed);
    // Codes without messages in this window get no entry, so the list may be empty but is not
    // null.
    if (inMessages == 0 && outMessages == 0) continue;
    byCode->push_back({DescribeCode(static_cast<std::uint8_t>(code)), inBytes, inMessages, outBytes, outMessages});
  }
  auto byComponent = std::make_shared<std::vector<NetworkMetricsComponentEntry>>();
  for (int id = 0; id < 256; ++id) {
    auto& c = byComponent_[static_cast<std::size_t>(id)];
    const auto inBytes = c.inBytes.exchange(0, std::memory_order_relaxed);
    const auto inMessages = c.inMessages.exchange(0, std::memory_order_relaxed);
    const auto outBytes = c.outBytes.exchange(0, std::memory_order_relaxed);
    const auto outMessages = c.outMessages.exchange(0, std::memory_order_relaxed);
    if (inMessages == 0 && outMessages == 0) continue;
    const auto componentId = static_cast<std::uint8_t>(id);
    // Without a resolver the id itself makes the label, such as "Unregistered(7)".
    std::string label = resolver_ ? resolver_->Resolve(componentId) : fmt::format("Unregistered({})", id);
    byComponent->push_back({std::move(label), componentId, inBytes, inMessages, outBytes, outMessages});
  }
  sample->ByCode = std::move(byCode);
  sample->ByComponent = std::move(byComponent);

  NetworkMetricsSamplePtr result = std::move(sample);
  // The number of samples so far picks the slot, so the newest overwrites the oldest: with a
  // capacity of 3, the sample numbered 4 goes to slot 1.
  const std::int64_t n = sampleCount_.fetch_add(1, std::memory_order_acq_rel);
  history_[static_cast<std::size_t>(n % historyCapacity_)].store(result, std::memory_order_release);
  // Published after it is stored, so a subscriber that receives the sample can already find it in
  // the history.
  subscribers_.Publish(result, [&](const Core::Guid& id) {
    logger_.warning("Dropping metrics subscriber {SubscriberId}: channel full", id);
  });
  return result;
}

// Oldest first. With 5 samples taken and a capacity of 3, the slots are read in the order 2, 0, 1,
// which hold the samples numbered 2, 3 and 4.
std::vector<NetworkMetricsSamplePtr> NetworkMetricsCollector::GetHistory() const {
  const std::int64_t c = sampleCount_.load(std::memory_order_acquire);
  const std::int64_t m = std::min<std::int64_t>(historyCapacity_, c);
  std::vector<NetworkMetricsSamplePtr> result;
  result.reserve(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    auto sample = history_[static_cast<std::size_t>((c + i - m) % historyCapacity_)].load(std::memory_order_acquire);
    // Sample raises the count before it fills the slot, so a reader in between can meet a slot
    // that is still null.
    if (sample) result.push_back(std::move(sample));
  }
  return result;
}

// Counts only what the next Sample has yet to drain. Every duration at or above the cap reads the
// same last bucket.
std::uint64_t NetworkMetricsCollector::EcsUpdateHistogram(std::int64_t micros) const noexcept {
  if (micros < 0) return 0;
  return static_cast<std::uint64_t>(histogram_[micros < EcsHistogramCap ? micros : EcsHistogramCap].load(std::memory_order_relaxed));
}

// Messages first, then bytes, both since the last Sample, which resets them; they are not lifetime
// totals.
MessageCounters NetworkMetricsCollector::Ingress(std::uint8_t code) const noexcept {
  return {static_cast<std::uint64_t>(byCode_[code].inMessages.load(std::memory_order_relaxed)),
          static_cast<std::uint64_t>(byCode_[code].inBytes.load(std::memory_order_relaxed))};
}

MessageCounters NetworkMetricsCollector::Egress(std::uint8_t code) const noexcept {
  return {static_cast<std::uint64_t>(byCode_[code].outMessages.load(std::memory_order_relaxed)),
          static_cast<std::uint64_t>(byCode_[code].outBytes.load(std::memory_order_relaxed))};
}

}  // namespace Halyard::Relay
