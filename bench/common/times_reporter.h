// TimesReporter: the console reporter of benchmarks that print a ratio after their rows.
// It keeps each run's adjusted real time (in the run's unit) and counters by benchmark name, and
// the fastest processor time of each benchmark function over its repetitions, so the final lines
// compare rows measured in the same run.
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
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const auto& [key, c] : r.counters) counters_[r.benchmark_name()][key] = c.value;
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
  // A counter of the named row (as the row reports it, rates already divided), when it ran.
  std::optional<double> Counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return std::nullopt;
    auto c = it->second.find(key);
    if (c == it->second.end()) return std::nullopt;
    return c->second;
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
int RunAndReport(int argc, char** argv, After after, int repetitions = 0) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  if (repetitions > 0) args.insert(args.begin() + 1, reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  after(static_cast<const TimesReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvex::bench
