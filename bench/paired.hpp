#pragma once
// Paired timing in one run: a measured step and its yardstick run alternately in each iteration,
// each going first in turn, so that neither always follows the other's work (a clean-up write, a
// warm cache). The "ratio" counter is the measured seconds over the yardstick's.

#include <chrono>
#include <utility>

#include <benchmark/benchmark.h>

namespace zorv::bench {

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `measured` and `yardstick` each answer the seconds they count, so a step may do untimed work
// around its timed part.
template <class Measured, class Yardstick>
void run_paired(benchmark::State& state, Measured&& measured, Yardstick&& yardstick) {
  double measured_s = 0, yardstick_s = 0;
  bool measured_first = false;
  for (auto _ : state) {
    if (measured_first) {
      measured_s += measured();
      yardstick_s += yardstick();
    } else {
      yardstick_s += yardstick();
      measured_s += measured();
    }
    measured_first = !measured_first;
  }
  state.counters["ratio"] = measured_s / yardstick_s;
}

}  // namespace zorv::bench
