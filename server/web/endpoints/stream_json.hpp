// JSON of the metrics samples and log entries, written by hand: their computed members
// (estimated link bytes, amplification) and date-times with offsets are beyond the record tables.
// The event streams use the declared names, the history answer the HTTP names; both through the
// serializer's naming rule (JsonPropertyName).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/relay/network_metrics_records.hpp"
#include "server/relay/server_logging.hpp"
#include "server/web/web_json.hpp"

namespace Halyard::Web::StreamJson {

std::string Sample(const Relay::NetworkMetricsSample& sample, WebJsonNaming naming);
std::string Entry(const Relay::LogEntry& entry);
std::string History(std::int32_t sampleIntervalMs, const std::vector<Relay::NetworkMetricsSamplePtr>& samples);
// A point in time with its offset, in the round-trip form with trailing fraction zeros dropped.
std::string OffsetText(std::chrono::system_clock::time_point at, std::int32_t offsetSeconds);

}  // namespace Halyard::Web::StreamJson
