// JSON writer and reader throughput, and the cost of a log call below the minimum level.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/test_log_sink.hpp"

using namespace Halyard::Core;

namespace {

// One entity record as a save writes it: ids, indices and a few numbers.
void writeRecord(JsonWriter& w, int i) {
  // The object has no name, so the caller must have an array open or be at the root.
  // BM_JsonParseRecords reads X back through components[0].data, so a change of this shape must be
  // made there too.
  w.writeStartObject();
  w.writeString("id", "0123456789abcdef0123456789abcdef");
  w.writeNumber("archetype", i & 3);
  w.writeStartArray("components");
  w.writeStartObject();
  w.writeNumber("type", 1);
  w.writeNumber("version", 1);
  w.writeStartObject("data");
  // X is exact in a float, 1123.5 for i = 99, while Yaw is a multiple of 0.1f, which binary cannot
  // hold exactly.
  w.writeNumber("X", 1024.5f + static_cast<float>(i));
  w.writeNumber("Y", -77.125f);
  w.writeNumber("Yaw", 0.1f * static_cast<float>(i));
  w.writeString("Name", "Caf\xC3\xA9 <Inn>");
  w.writeEndObject();
  w.writeEndObject();
  w.writeEndArray();
  w.writeEndObject();
}

void BM_JsonWriteIndentedRecords(benchmark::State& state) {
  JsonWriter w({.indented = true});
  std::size_t bytes = 0;
  for (auto _ : state) {
    w.reset();
    w.writeStartArray();
    for (int i = 0; i < 100; ++i) writeRecord(w, i);
    w.writeEndArray();
    // Counts the bytes really produced, indentation included, so the throughput follows any change
    // of the record.
    bytes += w.written().size();
    benchmark::DoNotOptimize(w.written().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_JsonWriteIndentedRecords);

void BM_JsonWriteDouble(benchmark::State& state) {
  JsonWriter w;
  double v = 0.1;
  for (auto _ : state) {
    w.reset();
    w.writeNumberValue(v);
    // A new value each pass (0.1, 1.47, 2.84) keeps the result from resting on the digits of one
    // number.
    v += 1.37;
    benchmark::DoNotOptimize(w.written().data());
  }
}
BENCHMARK(BM_JsonWriteDouble);

void BM_JsonParseRecords(benchmark::State& state) {
  JsonWriter w({.indented = true});
  w.writeStartArray();
  for (int i = 0; i < 100; ++i) writeRecord(w, i);
  w.writeEndArray();
  // The text is built once before the loop, so only reading is timed.
  const std::string text(w.written());
  for (auto _ : state) {
    const auto doc = JsonDocument::parse(text);
    double sum = 0;
    for (auto record : doc.root().elements()) {
      // Converting one nested number per record makes the lookups part of the cost; the sum should
      // be 100 * 1024.5 + 4950 = 107400.
      sum += record.getProperty("components")[0].getProperty("data").getProperty("X").getSingle();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseRecords);

void BM_LogBelowMinimumLevel(benchmark::State& state) {
  Logger log = LoggerConfiguration().minimumLevel(LogLevel::Information).writeTo(std::make_shared<TestLogSink>()).createLogger();
  // Built outside the loop so that constructing the string is not charged to the log call; ++id is
  // still evaluated each time.
  const std::string archetype = "Player";
  int id = 0;
  for (auto _ : state) {
    log.debug("Network entity {Archetype} {NetId} created (locally)", archetype, ++id);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowMinimumLevel);

void BM_LogWrittenToSink(benchmark::State& state) {
  struct NullSink : ILogSink {
    // The sink only takes the event's address, so the loop measures the way to a sink without any
    // output cost.
    void emit(const LogEvent& e) override { benchmark::DoNotOptimize(&e); }
  };
  Logger log = LoggerConfiguration().writeTo(std::make_shared<NullSink>()).createLogger().forContext("RelayServer");
  int id = 0;
  for (auto _ : state) log.information("Network entity {Archetype} {NetId} created (locally)", "Player", ++id);
}
BENCHMARK(BM_LogWrittenToSink);

}  // namespace

BENCHMARK_MAIN();
