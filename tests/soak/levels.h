// The soak's figures of each program over time, and the two checks made on them:
//   growth   a program's threads, resident memory and descriptors at the end of the run are
//            within a margin of the level it settled at after warm-up
//   hostile  while a hostile peer runs, and for a while after, no program's figure rises
//            past a bound above that same level
// A level is the median of the samples in a span, so that one sample taken while a
// connection came and went does not decide it; a peak is the largest sample.
//
// A program keeps its name across restarts (the samples carry the process ID), so its
// levels after warm-up and at the end may come from two processes: a fresh process that
// settles higher than the one it replaced grew too.
//
// Thread safety: plain values and functions of their arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testkit/resource_probe.h"
#include "tests/soak/media_log.h"

namespace corvex::soak {

// One reading of one program: when (milliseconds since the epoch), which process, what.
struct Point {
  int64_t ms = 0;
  pid_t pid = 0;
  testkit::ResourceUsage usage;
};

// Every reading, by program.
using Series = std::map<std::string, std::vector<Point>>;

// The three figures the checks bound.
struct Level {
  uint64_t threads = 0;
  uint64_t resident_bytes = 0;
  uint64_t descriptors = 0;
};

// The median of each figure over the samples in `span`, or nullopt when it holds none.
std::optional<Level> MedianLevel(const std::vector<Point>& points, Span span);
// The largest of each figure in `span`, and when each was read.
struct Peak {
  Level level;
  int64_t threads_ms = 0, resident_ms = 0, descriptors_ms = 0;
};
std::optional<Peak> PeakLevel(const std::vector<Point>& points, Span span);

// How far a figure may stand above its level: the larger of its floor and `percent` of the
// level.
struct Allowance {
  uint64_t threads = 0;
  uint64_t resident_bytes = 0;
  uint64_t descriptors = 0;
  uint64_t percent = 0;
  Level Above(const Level& base) const;
};

// What the soak allows. At the end the programs run as they did after warm-up: the same
// stream, the same peers, most of the time the same connections. A flarn program's threads
// and descriptors follow its peer connections (each brings some 24 threads and 3
// descriptors with its streams), and the overlay may end with a viewer holding a peer more
// or less than it did: the share leaves room for about one more. A small program (the
// chain nodes, some 16 threads and 28 descriptors) gets the floors: a connection caught
// coming or going, not one descriptor or thread more per minute. Memory settles more slowly
// (caches and allocator arenas fill over the first minutes), so it gets room of its own.
inline constexpr Allowance kGrowth{
    .threads = 3, .resident_bytes = 48ull << 20, .descriptors = 3, .percent = 20};
// During a hostile minute and the settling after it: a flood may cost some threads of a
// bounded pool, its connections' descriptors and buffers, and a fault of the other track
// may add or take a peer meanwhile; no more.
inline constexpr Allowance kHostile{
    .threads = 48, .resident_bytes = 256ull << 20, .descriptors = 96, .percent = 35};

// How long after a hostile minute its peaks still count: a program lets a flood's work go
// within this.
inline constexpr int64_t kHostileSettleMs = 10'000;

struct Finding {
  std::string check;    // "growth", "hostile", "segments", "ended", "chain", "schedule"
  std::string program;  // the program it names, "" for the run as a whole
  std::string text;     // the whole line: the program, the figure, the numbers
};

// Each figure of each program whose level in `end` stands past the allowance above its
// level in `baseline`. A program without samples in either span is named too.
std::vector<Finding> CheckGrowth(const Series& series, Span baseline, Span end,
                                 const Allowance& allowance = kGrowth);

// A hostile peer's minute, for the check and the report.
struct HostileWindow {
  std::string name;
  Span span;  // from its start to its end
};
// Each figure of each program whose peak during a window (and kHostileSettleMs after it)
// stands past the allowance above the program's level in `baseline`.
std::vector<Finding> CheckHostile(const Series& series, Span baseline,
                                  const std::vector<HostileWindow>& windows,
                                  const Allowance& allowance = kHostile);

// "12.5 MiB" and the like, for findings and the report.
std::string Bytes(uint64_t n);

}  // namespace corvex::soak
