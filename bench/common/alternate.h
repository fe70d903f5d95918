// Alternate: the two sides of a comparison run in turn inside one benchmark, slice after
// slice (A, B, A, B, ...), each side's slices timed on their own, so that whatever else
// the machine does in the meantime weighs on both alike.
//
//   void BM_EncodeVsMemcpy(benchmark::State& st) {
//     corvex::bench::Alternate(st, [&] { Encode(); }, [&] { Copy(); });
//   }
//   ... then, after the run, TimesReporter::Counter("BM_EncodeVsMemcpy", "ratio").
//
// Each slice makes `reps` calls of one side, `reps` chosen from the first calls of side A
// so that a slice lasts about `slice_seconds`. The counters set are "a_ns" and "b_ns"
// (nanoseconds per call of each side) and "ratio" (a_ns / b_ns: above 1 means A is
// slower). Both sides are called once before timing starts.
//
// Thread safety: runs on the benchmark's thread; the sides need not be thread-safe.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace corvex::bench {

template <typename SideA, typename SideB>
void Alternate(benchmark::State& st, SideA&& a, SideB&& b, double slice_seconds = 50e-6) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  b();
  size_t reps = 1;
  for (;;) {  // doubles the calls until a slice of A is long enough to time
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) a();
    if (seconds(Clock::now() - t0) >= slice_seconds / 4 || reps >= (size_t{1} << 24)) break;
    reps *= 2;
  }
  reps *= 4;  // the last try took at least a quarter of a slice
  double a_s = 0, b_s = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) a();
    auto t1 = Clock::now();
    for (size_t i = 0; i < reps; ++i) b();
    auto t2 = Clock::now();
    a_s += seconds(t1 - t0);
    b_s += seconds(t2 - t1);
  }
  const double calls = static_cast<double>(st.iterations()) * static_cast<double>(reps);
  if (calls == 0 || b_s == 0) return;
  st.counters["a_ns"] = a_s / calls * 1e9;
  st.counters["b_ns"] = b_s / calls * 1e9;
  st.counters["ratio"] = a_s / b_s;
}

}  // namespace corvex::bench
