/*
 * Builds the JSON text of metrics samples, their history and log entries. Sample and History both
 * go through writeSample, so a live event and a history element have the same members and differ
 * only by the naming and escaping chosen for them. Entry writes its own object with fixed names.
 * Each call creates its own writer and takes the text after closing the outermost object. Optional
 * values that are absent are written as null, not left out, so a reader finds the same members
 * each time.
 */
#include "server/web/endpoints/stream_json.hpp"

#include "server/core/json/json_writer.hpp"
#include "server/web/date_time.hpp"

namespace Halyard::Web::StreamJson {

namespace {

// Ties the naming to the call, so writeSample states declared names only and serves both forms.
struct Names {
  WebJsonNaming naming;
  std::string operator()(std::string_view declared) const { return JsonPropertyName(declared, naming); }
};

// Writes one complete object, which can stand as the root in Sample or as an array element in
// History. The names passed in should use the same naming the writer was created for.
void writeSample(Core::JsonWriter& w, const Relay::NetworkMetricsSample& s, const Names& n) {
  w.writeStartObject();
  // Offset 0 writes sample times in UTC, while log entries carry their own offset.
  w.writeString(n("Timestamp"), OffsetText(s.Timestamp, 0));
  w.writeNumber(n("DurationSeconds"), s.DurationSeconds);
  w.writeStartObject(n("Wire"));
  w.writeNumber(n("InBytes"), s.Wire.InBytes);
  w.writeNumber(n("OutBytes"), s.Wire.OutBytes);
  w.writeNumber(n("InPackets"), s.Wire.InPackets);
  w.writeNumber(n("OutPackets"), s.Wire.OutPackets);
  w.writeNumber(n("PacketLoss"), s.Wire.PacketLoss);
  w.writeNumber(n("PeerCount"), s.Wire.PeerCount);
  w.writeNumber(n("EstimatedLinkInBytes"), s.Wire.EstimatedLinkInBytes());
  w.writeNumber(n("EstimatedLinkOutBytes"), s.Wire.EstimatedLinkOutBytes());
  w.writeEndObject();
  w.writeStartObject(n("Loop"));
  w.writeNumber(n("LoopTicks"), s.Loop.LoopTicks);
  w.writeNumber(n("EcsUpdates"), s.Loop.EcsUpdates);
  w.writeNumber(n("EcsMeanMs"), s.Loop.EcsMeanMs);
  w.writeNumber(n("EcsP50Ms"), s.Loop.EcsP50Ms);
  w.writeNumber(n("EcsP99Ms"), s.Loop.EcsP99Ms);
  w.writeNumber(n("EcsMaxMs"), s.Loop.EcsMaxMs);
  w.writeEndObject();
  w.writePropertyName(n("ByCode"));
  // An absent list becomes null, but a list that is present and empty becomes an empty array.
  // ByComponent below follows the same rule.
  if (s.ByCode) {
    w.writeStartArray();
    for (const auto& c : *s.ByCode) {
      w.writeStartObject();
      w.writeString(n("Code"), c.Code);
      w.writeNumber(n("InBytes"), c.InBytes);
      w.writeNumber(n("InMessages"), c.InMessages);
      w.writeNumber(n("OutBytes"), c.OutBytes);
      w.writeNumber(n("OutMessages"), c.OutMessages);
      w.writeEndObject();
    }
    w.writeEndArray();
  } else {
    w.writeNullValue();
  }
  w.writePropertyName(n("ByComponent"));
  if (s.ByComponent) {
    w.writeStartArray();
    for (const auto& c : *s.ByComponent) {
      w.writeStartObject();
      w.writeString(n("Component"), c.Component);
      w.writeNumber(n("ComponentId"), static_cast<std::int32_t>(c.ComponentId));
      w.writeNumber(n("InBytes"), c.InBytes);
      w.writeNumber(n("InMessages"), c.InMessages);
      w.writeNumber(n("OutBytes"), c.OutBytes);
      w.writeNumber(n("OutMessages"), c.OutMessages);
      w.writePropertyName(n("Amplification"));
      // The test is for the presence of a value, not its size, so an amplification of 0 is written
      // as a number and only a missing one as null.
      if (const auto a = c.Amplification()) {
        w.writeNumberValue(*a);
      } else {
        w.writeNullValue();
      }
      w.writeEndObject();
    }
    w.writeEndArray();
  } else {
    w.writeNullValue();
  }
  w.writeEndObject();
}

// The naming also decides the escaping. Any naming other than Http gets the Context options.
Core::JsonWriter writer(WebJsonNaming naming) {
  const auto& options = naming == WebJsonNaming::Http ? WebJsonOptions::Http() : WebJsonOptions::Context();
  return Core::JsonWriter(Core::JsonWriterOptions{false, options.Escaping, 1000});
}

}  // namespace

// Moves the clock reading by the offset and records that offset beside it, so the text still means
// the same instant. For 12:00:00 UTC and 7200 seconds the reading becomes 14:00:00 with an offset
// of 120 minutes.
std::string OffsetText(std::chrono::system_clock::time_point at, std::int32_t offsetSeconds) {
  auto value = DateTime::FromUnix(at);
  // Widened before multiplying, so the tick count is not worked out in 32 bits.
  value.Ticks += static_cast<std::int64_t>(offsetSeconds) * DateTime::TicksPerSecond;
  value.Kind = DateTimeKind::Local;
  value.OffsetMinutes = offsetSeconds / 60;
  return value.ToIsoText();
}

std::string Sample(const Relay::NetworkMetricsSample& sample, WebJsonNaming naming) {
  auto w = writer(naming);
  writeSample(w, sample, Names{naming});
  return w.take();
}

std::string Entry(const Relay::LogEntry& entry) {
  auto w = writer(WebJsonNaming::Context);
  w.writeStartObject();
  w.writeString("Timestamp", OffsetText(entry.Timestamp, entry.UtcOffsetSeconds));
  w.writeString("Level", entry.Level);
  w.writeString("Message", entry.Message);
  w.writePropertyName("Exception");
  if (entry.Exception) {
    w.writeStringValue(*entry.Exception);
  } else {
    w.writeNullValue();
  }
  w.writePropertyName("SourceContext");
  if (entry.SourceContext) {
    w.writeStringValue(*entry.SourceContext);
  } else {
    w.writeNullValue();
  }
  w.writeEndObject();
  return w.take();
}

// Keeps the samples in the order given, and an empty vector yields an empty array. The pointers
// are followed without a test, so none may be null.
std::string History(std::int32_t sampleIntervalMs, const std::vector<Relay::NetworkMetricsSamplePtr>& samples) {
  auto w = writer(WebJsonNaming::Http);
  const Names n{WebJsonNaming::Http};
  w.writeStartObject();
  w.writeNumber(n("SampleIntervalMs"), sampleIntervalMs);
  w.writeStartArray(n("Samples"));
  for (const auto& s : samples) writeSample(w, *s, n);
  w.writeEndArray();
  w.writeEndObject();
  return w.take();
}

}  // namespace Halyard::Web::StreamJson
