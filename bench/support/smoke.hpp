// CTest's smoke run of a benchmark (hly_bench sets HLY_BENCH_SMOKE) only shows that it still runs
// and that its own checks pass, so there fixed iteration counts drop to one and set-ups (worlds,
// files, payloads, connections) shrink to a token size; a measurement run keeps the counts and
// sizes its figures are quoted at.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace Halyard::Bench {

inline bool smokeRun() { return std::getenv("HLY_BENCH_SMOKE") != nullptr; }

inline benchmark::IterationCount iterationsOr(benchmark::IterationCount measured) {
  return smokeRun() ? 1 : measured;
}

// A set-up size: `measured` in a measurement run, `smoke` in the smoke run.
template <class T>
T sizeOr(T measured, T smoke) {
  return smokeRun() ? smoke : measured;
}

}  // namespace Halyard::Bench
