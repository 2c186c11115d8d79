// Pieces shared by the engine's native benchmarks (bench/mls, bench/mls-state).
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine.h"

namespace mls_bench {

using Clock = std::chrono::steady_clock;

// The mean time of one of `iters` calls of `fn(i)`, in `Unit` (std::micro,
// std::milli).
template <class Unit>
double per_call(int iters, const std::function<void(int)>& fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) fn(i);
  return std::chrono::duration<double, Unit>(Clock::now() - t0).count() / iters;
}

// The data of a successful result; any failure ends the benchmark.
inline std::string must(const zmls::MlsResult& r) {
  if (!r.success) {
    std::fprintf(stderr, "%s\n", r.error->c_str());
    std::exit(1);
  }
  return *r.data;
}

}  // namespace mls_bench
