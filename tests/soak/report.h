// The soak's report folder:
//   summary.md    the run (seed, length, machine load), the verdict with every finding, per
//                 program the start, peak and end of each figure, per fault what it was,
//                 when, and what each viewer saw of the segments cut meanwhile
//   samples.csv   every reading:
//   ms,seconds,program,pid,threads,resident_bytes,descriptors,cpu_seconds faults.csv    every
//   fault: index,kind,hostile,target,from_seconds,to_seconds load.csv      the machine's load:
//   seconds,load1 plots/        PNGs of threads and resident memory per program, fault windows
//   shaded
//                 (made by plot.py from the CSV files)
//   logs/         every program's output
// Seconds count from the start of the schedule.
//
// Thread safety: plain functions; one thread writes one folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/soak/levels.h"
#include "tests/soak/media_log.h"
#include "tests/soak/schedule.h"

namespace corvex::soak {

struct FaultRecord {
  std::string kind;
  bool hostile = false;
  std::string target;  // the program it was aimed at, and how ("viewer3", "chain-a:7001")
  Span span;           // when it ran, as it came
  std::string note;    // what came of it: a hostile peer's summary line, a delay
  std::map<std::string, Coverage> seen;  // by viewer: the segments cut during the span
};

struct RunRecord {
  Schedule schedule;
  int64_t start_ms = 0;  // the schedule's start
  int64_t end_ms = 0;
  Span baseline;  // where the levels after warm-up are read
  Span end;       // where the end levels are read
  int cpus = 0;   // the processors this run may use
  Series series;
  std::vector<std::pair<int64_t, double>> load;  // ms, one-minute load average
  std::map<std::string, int> processes;          // by program: the processes it ran as
  std::vector<FaultRecord> faults;
  std::map<std::string, Coverage> coverage;  // by viewer: the whole run, less its faults
  std::vector<std::string> notes;            // what was skipped, and why
  std::string chain;                         // the votes the driver asked for and their count
  std::vector<Finding> findings;
  std::vector<std::string> plots;  // file names under plots/
  std::string plot_note;           // why there are none, when there are none
};

// The CSV files of `run` in `dir`.
void WriteData(const std::filesystem::path& dir, const RunRecord& run);
// summary.md in `dir`.
void WriteSummary(const std::filesystem::path& dir, const RunRecord& run);

}  // namespace corvex::soak
