// Hot paths of the native containers as component readers and setters use them.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "native/native_dictionary.hpp"
#include "native/native_list.hpp"

namespace {

using Quenby::Native::Container::ByteHash;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::UIntHash;
using Quenby::Native::LowLevel::AllocatorKind;

// A snapshot reader's refill of an existing list: Clear, then Add; no allocation once grown.
void BM_ListRefill(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  NativeList<std::uint32_t> list;
  list.TryCreate(AllocatorKind::Cpp);
  for (auto _ : state) {
    list.Clear();
    for (std::int32_t i = 0; i < n; ++i) list.Add(static_cast<std::uint32_t>(i));
    benchmark::DoNotOptimize(list.Data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  list.Dispose();
}
BENCHMARK(BM_ListRefill)->Arg(8)->Arg(256);

void BM_ListTrySet(benchmark::State& state) {
  NativeList<float> list(64, AllocatorKind::Cpp);
  for (int i = 0; i < 64; ++i) list.Add(static_cast<float>(i));
  std::int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.TrySet(i, static_cast<float>(i)));
    i = (i + 1) & 63;
  }
  list.Dispose();
}
BENCHMARK(BM_ListTrySet);

void BM_DictionaryTrySetExisting(benchmark::State& state) {
  NativeDictionary<std::uint8_t, float, ByteHash> map(33, AllocatorKind::Cpp);
  for (int k = 0; k < 32; ++k) map.TryAdd(static_cast<std::uint8_t>(k), 1.0f);
  std::uint8_t k = 0;
  float v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.TrySet(k, v));
    k = static_cast<std::uint8_t>((k + 1) & 31);
    v += 1.0f;
  }
  map.Dispose();
}
BENCHMARK(BM_DictionaryTrySetExisting);

// Fill from empty through the prime sizes, as a delta reader does for a fresh dictionary.
void BM_DictionaryFill(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    NativeDictionary<std::uint32_t, std::uint32_t, UIntHash> map;
    map.TryCreate(AllocatorKind::Cpp);
    for (std::uint32_t k = 0; k < n; ++k) map.TryAdd(k * 2654435761u, k);
    benchmark::DoNotOptimize(map.Count());
    map.Dispose();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DictionaryFill)->Arg(100)->Arg(10000);

}  // namespace
BENCHMARK_MAIN();
