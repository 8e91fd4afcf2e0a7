// Wire encodings on the hot path: every field of every component delta goes through these.
// Writers are reused (reset keeps their capacity), so the encoders run without allocating.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native/float_encoding.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/quantization.hpp"
#include "server/replication/relay_serializer.hpp"
#include "server/replication/var_int.hpp"

using namespace Halyard;
using namespace Halyard::Relay;

namespace {

// Values spread over all encoded lengths.
std::vector<std::uint32_t> sampleValues() {
  std::vector<std::uint32_t> v;
  std::uint32_t x = 12345;
  // The multiplier is one more than a multiple of four and the increment is odd, so the low five
  // bits of x run through all 32 values every 32 steps; over 1024 draws each shift below comes up
  // 32 times. Unsigned overflow wraps, which the generator relies on.
  for (int i = 0; i < 1024; ++i) {
    x = x * 1664525u + 1013904223u;
    // A shift of 0 to 31 leaves values of at most 32 bits down to at most 1. The first draw is
    // 87628868, whose low five bits are 4, so 5476804 is stored.
    v.push_back(x >> (x % 32));
  }
  return v;
}

void BM_VarUIntEncode(benchmark::State& state) {
  const auto values = sampleValues();
  // Made before the timed loop, with eight bytes a value or 8192 in all, to keep growth of the
  // buffer out of the figures.
  Core::ByteWriter w(8 * values.size());
  for (auto _ : state) {
    w.reset();
    for (std::uint32_t v : values) PutVarUInt(w, v);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_VarUIntEncode);

// Encodes once outside the timing; each pass then reads the same bytes from the start with a new
// reader until none are left.
void BM_VarUIntDecode(benchmark::State& state) {
  const auto values = sampleValues();
  Core::ByteWriter w;
  for (std::uint32_t v : values) PutVarUInt(w, v);
  for (auto _ : state) {
    Core::ByteReader r(w.bytes());
    std::uint32_t sum = 0;
    while (!r.atEnd()) sum += GetVarUInt(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_VarUIntDecode);

void BM_NetworkIdRoundTrip(benchmark::State& state) {
  Core::ByteWriter w(64);
  std::uint32_t n = 1;
  for (auto _ : state) {
    w.reset();
    NetworkId(n++, PlayerId(3)).Serialize(w);
    Core::ByteReader r(w.bytes());
    benchmark::DoNotOptimize(NetworkId::Deserialize(r));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkIdRoundTrip);

// Steps like sampleValues but reads the 32 bits as signed and divides by 4096, which gives a fixed
// sequence of values from -524288 to 524288. The first draw is 2307240148, or -1987727148 as
// signed, and yields about -485284.94.
std::vector<float> sampleFloats() {
  std::vector<float> v;
  std::uint32_t x = 777;
  for (int i = 0; i < 1024; ++i) {
    x = x * 1664525u + 1013904223u;
    v.push_back(static_cast<float>(static_cast<std::int32_t>(x)) / 4096.0f);
  }
  return v;
}

void BM_QuantizeEncode24(benchmark::State& state) {
  const auto values = sampleFloats();
  Core::ByteWriter w(4 * values.size());
  for (auto _ : state) {
    w.reset();
    // The samples span only half of the range of plus or minus 1048576, so none lies at or beyond
    // its ends.
    for (float f : values) Quantization::PutBits(w, Quantization::quantize(f, -1048576.0f, 1048576.0f, 24), 24);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_QuantizeEncode24);

void BM_QuantizeDecode24(benchmark::State& state) {
  const auto values = sampleFloats();
  Core::ByteWriter w;
  // Width and both bounds must equal those in the decoding loop below, which passes them again by
  // hand.
  for (float f : values) Quantization::PutBits(w, Quantization::quantize(f, -1048576.0f, 1048576.0f, 24), 24);
  for (auto _ : state) {
    Core::ByteReader r(w.bytes());
    float sum = 0;
    while (!r.atEnd()) sum += Quantization::Dequantize(Quantization::GetBits(r, 24), 24, -1048576.0f, 1048576.0f);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_QuantizeDecode24);

void BM_HalfEncode(benchmark::State& state) {
  const auto values = sampleFloats();
  Core::ByteWriter w(2 * values.size());
  for (auto _ : state) {
    w.reset();
    for (float f : values) Quantization::putHalf(w, f);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_HalfEncode);

void BM_HalfDecode(benchmark::State& state) {
  const auto values = sampleFloats();
  Core::ByteWriter w;
  for (float f : values) Quantization::putHalf(w, f);
  for (auto _ : state) {
    Core::ByteReader r(w.bytes());
    float sum = 0;
    while (!r.atEnd()) sum += Quantization::getHalf(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_HalfDecode);

// Both objects are built on the first call, and defaults comes first because instance takes its
// address. As function statics they are destroyed in reverse order, so instance does not outlive
// what it points to.
const RelaySerializer& serializer() {
  static DefaultRelaySerializerRegistration defaults;
  static const RelaySerializer instance{&defaults};
  return instance;
}

// A typical RPC payload: a small map of a player, a position, a name and a count.
RelayObject samplePayload() {
  RelayMap map;
  map.Add("player", PlayerId(7));
  map.Add("position", Vector3{1.5f, -20.0f, 300.25f});
  map.Add("name", "Iron Sword");
  map.Add("count", std::int32_t{3});
  return map;
}

void BM_RelayObjectEncode(benchmark::State& state) {
  const RelayObject payload = samplePayload();
  Core::ByteWriter w(256);
  for (auto _ : state) {
    w.reset();
    serializer().SerializeObject(w, payload);
    benchmark::DoNotOptimize(w.data());
  }
  // The size left by the last pass stands for all of them, as every pass starts with a reset and
  // writes the same payload.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.size()));
}
BENCHMARK(BM_RelayObjectEncode);

void BM_RelayObjectRoundTrip(benchmark::State& state) {
  const RelayObject payload = samplePayload();
  Core::ByteWriter w(256);
  for (auto _ : state) {
    w.reset();
    serializer().SerializeObject(w, payload);
    Core::ByteReader r(w.bytes());
    benchmark::DoNotOptimize(serializer().DeserializeObject(r));
  }
}
BENCHMARK(BM_RelayObjectRoundTrip);

void BM_RelayScalarRoundTrip(benchmark::State& state) {
  // A bare integer leaves out the map and its strings, which gives a figure for one value to set
  // beside BM_RelayObjectRoundTrip.
  const RelayObject payload = std::int32_t{5};
  Core::ByteWriter w(16);
  for (auto _ : state) {
    w.reset();
    serializer().SerializeObject(w, payload);
    Core::ByteReader r(w.bytes());
    benchmark::DoNotOptimize(serializer().DeserializeObject(r));
  }
}
BENCHMARK(BM_RelayScalarRoundTrip);

}  // namespace

BENCHMARK_MAIN();
