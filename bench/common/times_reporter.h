// TimesReporter: the console reporter of benchmarks that print a ratio after their rows.
// It keeps each run's adjusted real time (in the run's unit) by benchmark name, so the
// final lines compare rows measured in the same run.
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
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the named row, when it ran.
  std::optional<double> Time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the rows the command line selects, then `after` with their times.
template <typename After>
int RunAndReport(int argc, char** argv, After after) {
  benchmark::Initialize(&argc, argv);
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  after(static_cast<const TimesReporter&>(reporter));
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvex::bench
