// Hash and equality of the fixed inline strings, the per-lookup cost of native dictionaries keyed by
// them and of component change tests.
#include <benchmark/benchmark.h>

#include <string>

#include "native/native_string.hpp"

using namespace Quenby::Native::Container;

namespace {

template <typename S>
S make(std::size_t bytes, bool utf16, char last = 'x') {
  std::string text(utf16 ? bytes / 2 : bytes, 'a');
  if (!text.empty()) text.back() = last;
  return S(text, utf16);
}

// Through the hash policy, as the native dictionaries call it.
void BM_HashPolicy(benchmark::State& state) {
  const auto s = make<NativeString256>(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&s);
    benchmark::DoNotOptimize(NativeStringHash256::ComputeHash(s));
  }
}

template <typename S>
void BM_HashMember(benchmark::State& state) {
  const S s = make<S>(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&s);
    benchmark::DoNotOptimize(s.GetHashCode());
  }
}

// Equal strings compare every significant byte: the worst case.
template <typename S>
void BM_EqualsSame(benchmark::State& state) {
  const S a = make<S>(static_cast<std::size_t>(state.range(0)), false);
  const S b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    benchmark::DoNotOptimize(a == b);
  }
}

// Strings of equal length differing in the last byte.
template <typename S>
void BM_EqualsLastByteDiffers(benchmark::State& state) {
  const S a = make<S>(static_cast<std::size_t>(state.range(0)), false, 'x');
  const S b = make<S>(static_cast<std::size_t>(state.range(0)), false, 'y');
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    benchmark::DoNotOptimize(a == b);
  }
}

}  // namespace

BENCHMARK(BM_HashMember<NativeString256>)->Arg(8)->Arg(32)->Arg(254);
BENCHMARK(BM_HashPolicy)->Arg(32);
BENCHMARK(BM_HashMember<NativeString64>)->Arg(8)->Arg(62);
BENCHMARK(BM_EqualsSame<NativeString256>)->Arg(8)->Arg(32)->Arg(254);
BENCHMARK(BM_EqualsLastByteDiffers<NativeString256>)->Arg(32)->Arg(254);
BENCHMARK(BM_EqualsSame<NativeString64>)->Arg(8)->Arg(62);
BENCHMARK(BM_EqualsLastByteDiffers<NativeString64>)->Arg(62);

BENCHMARK_MAIN();
