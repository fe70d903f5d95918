// TimesReporter: the one console reporter of the benchmarks, which print their ratios
// after their rows. It keeps each run's adjusted real time (in the run's unit) and its
// counters by benchmark name, and the fastest processor time of each benchmark function
// over its repetitions, so the final lines compare rows measured in the same run. Pairs of
// sides are best measured in one row with Alternate (alternate.h) and read back here with
// Counter(row, "ratio").
//
//   int main(int argc, char** argv) {
//     return corvex::bench::RunAndReport(argc, argv, [](const TimesReporter& t) {
//       if (auto a = t.Time("BM_A"), b = t.Time("BM_B"); a && b) std::printf("%.2f\n", *a / *b);
//     });
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvex::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit TimesReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const auto& [key, counter] : r.counters) {
        counters_[r.benchmark_name()][key] = counter.value;
      }
      if (r.run_type != Run::RT_Iteration) continue;
      double cpu = r.GetAdjustedCPUTime();
      auto [it, fresh] = fastest_cpu_.emplace(r.run_name.function_name, cpu);
      if (!fresh && cpu < it->second) it->second = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the named row, when it ran.
  std::optional<double> Time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  // The named user counter of the named row (after the benchmark's own rate conversion),
  // when the row ran and set it: e.g. a ratio measured inside an alternating benchmark.
  std::optional<double> Counter(const std::string& name, const std::string& key) const {
    auto row = counters_.find(name);
    if (row == counters_.end()) return std::nullopt;
    auto it = row->second.find(key);
    if (it == row->second.end()) return std::nullopt;
    return it->second;
  }
  // The fastest processor time of the named function's runs (0 when it did not run): a
  // shared machine's load comes in bursts, so the fastest repetition is the fair one.
  double FastestCpu(const std::string& function) const {
    auto it = fastest_cpu_.find(function);
    return it == fastest_cpu_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::map<std::string, double> fastest_cpu_;
};

// Runs the rows the command line selects, then `after` with their times. With
// repetitions above 0, each row runs that many times unless the command line says
// otherwise.
template <typename After>
int RunAndReport(int argc, char** argv, After after, int repetitions,
                 benchmark::ConsoleReporter::OutputOptions options) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  if (repetitions > 0) args.insert(args.begin() + 1, reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  TimesReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  after(static_cast<const TimesReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

// The same with the console's default output options.
template <typename After>
int RunAndReport(int argc, char** argv, After after, int repetitions = 0) {
  return RunAndReport(argc, argv, after, repetitions, benchmark::ConsoleReporter::OO_Defaults);
}

// For a peer that runs outside this process (another program timing itself): `rounds`
// rounds, each of them every selected row once and then `peer_round(round)`, which times
// one round of the peer's side; so the two sides alternate (ours, theirs, ours, ...) and a
// burst of load falls on both alike. FastestCpu then holds the fastest of our rounds; the
// peer's side keeps its own fastest. `after` runs once, at the end.
template <typename PeerRound, typename After>
int RunAlternating(int argc, char** argv, int rounds, PeerRound peer_round, After after) {
  benchmark::Initialize(&argc, argv);
  TimesReporter reporter;
  for (int round = 0; round < rounds; ++round) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    peer_round(round);
  }
  after(static_cast<const TimesReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvex::bench
