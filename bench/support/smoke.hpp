// Fixed iteration counts of benchmarks whose iterations are long. CTest's smoke run (hly_bench sets
// HLY_BENCH_SMOKE) only shows that a benchmark still runs, so there each runs once; a measurement
// run keeps the count its figures are quoted at.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace Halyard::Bench {

inline benchmark::IterationCount iterationsOr(benchmark::IterationCount measured) {
  return std::getenv("HLY_BENCH_SMOKE") != nullptr ? 1 : measured;
}

}  // namespace Halyard::Bench
