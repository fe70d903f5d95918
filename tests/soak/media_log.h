// What the flarn programs' own logs say of the stream: the segments the publisher cut and the
// segments each viewer took into its playlist window, by the publisher's name for each, with
// the time of the line. A viewer writes " === Received segment: NAME - SEQ, N bytes" once it
// has added the segment to the window its playlist lists; the publisher writes "Received
// RTMP segment: name: NAME, ..., seq: SEQ" when its segmenter cuts one. Names are unique
// along a stream while its publisher runs, so they tie a viewer's segment to the cut.
//
// Times are milliseconds since the Unix epoch, read from the line's own stamp
// ("2024-05-01T12:00:00.123+0200" or "...Z").
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::soak {

struct SegmentLine {
  int64_t ms = 0;
  std::string name;
  uint64_t seq = 0;
};

// The stamp at the start of a log line, or nullopt when it has none.
std::optional<int64_t> LineTimeMs(std::string_view line);

// The publisher's cuts, and a viewer's segments, in the order of the text.
std::vector<SegmentLine> ParseCuts(std::string_view text);
std::vector<SegmentLine> ParseReceived(std::string_view text);

// A stretch of time, [from, to] in milliseconds since the epoch.
struct Span {
  int64_t from = 0;
  int64_t to = 0;
  bool Holds(int64_t ms) const { return ms >= from && ms <= to; }
};

// What one viewer has of the cuts made in `during`, leaving out those cut in `excused`:
// how many were due, how many it took, the ones it lacks, and the longest a cut it took
// came after its cut (its lateness).
struct Coverage {
  size_t due = 0;
  size_t got = 0;
  std::vector<SegmentLine> missing;
  int64_t worst_late_ms = 0;
};
Coverage CoverageOf(const std::vector<SegmentLine>& cuts, const std::vector<SegmentLine>& received,
                    Span during, const std::vector<Span>& excused = {});

}  // namespace corvex::soak
